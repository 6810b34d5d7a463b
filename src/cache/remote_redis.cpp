// A Redis server, through the redis client package (kolvex's remote extra).
// Entries live under "kolvex:<key>", beside ccache's "ccache:<key>".
#include "calls.hpp"
#include "remote_backends.hpp"

#include "../runtime/expressions.hpp"
#include "../runtime/imports.hpp"
#include "../runtime/names.hpp"

using rt::Ref;

namespace cache {

namespace {

// redis.Redis(...) for the remote, with the timeouts and no retries: a
// server that does not answer in time is not asked again.
Ref client(PyObject* remote) {
    Ref redis = rt::import_module("redis");
    if (!redis) {
        // Only a failed import becomes an ordinary server failure with advice on what to install;
        // any other exception is passed on as it is.
        if (PyErr_ExceptionMatches(PyExc_ImportError)) {
            PyErr_Clear();
            remote_failure("the redis package is not installed in the build environment "
                           "(require kolvex[remote])");
        }
        return {};
    }
    // The retry count of 0 turns repeats off, and NoBackoff fills the argument that Retry requires
    // for the pause between them.
    Ref backoff = rt::call(rt::imported_attr("redis.backoff", "NoBackoff").get());
    Ref retry = backoff ? rt::call(rt::imported_attr("redis.retry", "Retry").get(),
                                   {backoff.get(), Ref::steal(PyLong_FromLong(0)).get()})
                        : Ref();
    if (!retry)
        return {};
    Ref kwargs = Ref::steal(
        Py_BuildValue("{sOsOsOsOsOsO}", "db", remote_field(remote, "db"), "username",
                      remote_field(remote, "user"), "password", remote_field(remote, "password"),
                      "socket_connect_timeout", remote_field(remote, "connect"), "socket_timeout",
                      remote_field(remote, "operation"), "retry", retry.get()));
    if (!kwargs)
        return {};
    bool unix_socket =
        PyUnicode_CompareWithASCIIString(remote_field(remote, "scheme"), "redis+unix") == 0;
    // For redis+unix the URL's path is the socket file and host and port are left out; for the
    // other schemes host and port are used and the path is not.
    if (unix_socket
            ? PyDict_SetItemString(kwargs.get(), "unix_socket_path", remote_field(remote, "path")) <
                  0
            : PyDict_SetItemString(kwargs.get(), "host", remote_field(remote, "host")) < 0 ||
                  PyDict_SetItemString(kwargs.get(), "port", remote_field(remote, "port")) < 0)
        return {};
    // Building the client opens no connection. The first command does, so an unreachable server
    // shows up as an error in the body given to with_client.
    return call_kw(rt::attr(redis.get(), "Redis").get(), {}, kwargs.get());
}

// Both get and put build the name here: the key "ab12" becomes "kolvex:ab12".
Ref name_of(PyObject* key) {
    return Ref::steal(PyUnicode_FromFormat("kolvex:%U", key));
}

// body(client), then the client closed, the body's error kept.
template <class Body> int with_client(PyObject* remote, Body body) {
    Ref made = client(remote);
    if (!made)
        return -1;
    int status = body(made.get());
    // Set aside before close, so that close neither runs with the body's error pending nor
    // replaces it. The status returned is still the body's.
    rt::SavedError pending;
    if (!rt::call_method(made.get(), "close"))
        PyErr_Clear();
    pending.restore();
    return status;
}

} // namespace

int redis_get(PyObject* remote, PyObject* key, Py_ssize_t bound, Ref& value) {
    return with_client(remote, [&](PyObject* redis) {
        // GETRANGE name 0 bound: one byte past the bound tells a value too large.
        Ref name = name_of(key);
        // The end index is inclusive: a bound of 100 asks for bytes 0 to 100, which is up to 101
        // bytes, and a reply of 101 is refused below.
        Ref end = Ref::steal(PyLong_FromSsize_t(bound));
        // value is filled before it is checked and can hold a refused or empty answer, so callers
        // may use it only when the result is 1.
        value = name && end
                    ? rt::call_method(redis, "getrange",
                                      {name.get(), Ref::steal(PyLong_FromLong(0)).get(), end.get()})
                    : Ref();
        if (!value)
            return -1;
        if (!PyBytes_Check(value.get())) {
            remote_failure("an answer that is no bytes");
            return -1;
        }
        if (PyBytes_GET_SIZE(value.get()) > bound) {
            remote_failure("an entry of more than the bound of %zd bytes", bound);
            return -1;
        }
        // GETRANGE answers a missing name with an empty string, not an error, so empty means a
        // miss. A sealed entry starts with its header and is never empty.
        return PyBytes_GET_SIZE(value.get()) > 0 ? 1 : 0;
    });
}

int redis_put(PyObject* remote, PyObject* key, PyObject* value) {
    return with_client(remote, [&](PyObject* redis) {
        Ref name = name_of(key);
        // Any reply that is not an exception counts as stored. No expiry is passed, so how long
        // the entry stays is up to the server, and an earlier value under the name is overwritten.
        return name && rt::call_method(redis, "set", {name.get(), value}) ? 0 : -1;
    });
}

} // namespace cache
