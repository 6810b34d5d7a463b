// A Redis server, spoken to in its own protocol (RESP) over a link of
// remote_link, so that every reply is bounded by the operation's deadline
// and a value is refused from its announced length. Entries live under
// "kolvex:<key>", beside ccache's "ccache:<key>".
#include "calls.hpp"
#include "remote_backends.hpp"
#include "remote_link.hpp"

#include "../runtime/expressions.hpp"
#include "../runtime/imports.hpp"
#include "../runtime/names.hpp"

#include <cstring>

using rt::Ref;

namespace cache {

namespace {

// A status, error or length line is never longer than this.
constexpr Py_ssize_t kLongestLine = 4096;

// One command: the array of its arguments (bytes), as RESP frames it.
Ref frame(std::initializer_list<PyObject*> args) {
    Ref parts = Ref::steal(PyList_New(0));
    Ref head = Ref::steal(PyBytes_FromFormat("*%zu\r\n", args.size()));
    if (!parts || !head || PyList_Append(parts.get(), head.get()) < 0)
        return {};
    for (PyObject* arg : args) {
        Ref length = Ref::steal(PyBytes_FromFormat("$%zd\r\n", PyBytes_GET_SIZE(arg)));
        Ref end = Ref::steal(PyBytes_FromString("\r\n"));
        if (!length || !end || PyList_Append(parts.get(), length.get()) < 0 ||
            PyList_Append(parts.get(), arg) < 0 || PyList_Append(parts.get(), end.get()) < 0)
            return {};
    }
    return rt::call_method(Ref::steal(PyBytes_FromString("")).get(), "join", {parts.get()});
}

Ref encoded(PyObject* text) {
    return rt::call_method(text, "encode");
}

// One reply read from file: 1 with value (bytes for a status or a bulk
// string of at most bound bytes, int for an integer), 0 for a nil bulk
// string, -1 with an error set (the server's error reply included, as its
// text).
int reply(PyObject* file, Py_ssize_t bound, Ref& value) {
    Ref limit = Ref::steal(PyLong_FromSsize_t(kLongestLine));
    Ref line = limit ? rt::call_method(file, "readline", {limit.get()}) : Ref();
    if (!line || !PyBytes_Check(line.get()))
        return -1;
    const char* text = PyBytes_AS_STRING(line.get());
    Py_ssize_t size = PyBytes_GET_SIZE(line.get());
    if (size == 0) {
        remote_failure("the connection closed without a reply");
        return -1;
    }
    if (size < 3 || text[size - 2] != '\r' || text[size - 1] != '\n') {
        remote_failure("an answer that is no Redis reply");
        return -1;
    }
    Ref rest = Ref::steal(PyBytes_FromStringAndSize(text + 1, size - 3));
    if (!rest)
        return -1;
    if (text[0] == '+') {
        value = rest;
        return 1;
    }
    if (text[0] == '-') {
        Ref shown = Ref::steal(PyUnicode_DecodeASCII(text + 1, size - 3, "replace"));
        if (shown)
            remote_failure("Redis: %U", shown.get());
        return -1;
    }
    if (text[0] != ':' && text[0] != '$') {
        remote_failure("an answer that is no Redis reply");
        return -1;
    }
    Ref number = Ref::steal(PyLong_FromString(PyBytes_AS_STRING(rest.get()), nullptr, 10));
    if (!number) {
        PyErr_Clear();
        remote_failure("an answer that is no Redis reply");
        return -1;
    }
    if (text[0] == ':') {
        value = number;
        return 1;
    }
    Py_ssize_t length = PyLong_AsSsize_t(number.get());
    if (length == -1 && PyErr_Occurred())
        PyErr_Clear();
    if (length == -1)
        return 0;
    if (length < -1) {
        remote_failure("an answer that is no Redis reply");
        return -1;
    }
    // Refused from its announced length: nothing of it is read.
    if (length > bound) {
        remote_failure("an entry of %zd bytes, more than the bound of %zd", length, bound);
        return -1;
    }
    Ref wanted = Ref::steal(PyLong_FromSsize_t(length + 2));
    Ref data = wanted ? rt::call_method(file, "read", {wanted.get()}) : Ref();
    if (!data || !PyBytes_Check(data.get()))
        return -1;
    const char* bytes = PyBytes_AS_STRING(data.get());
    if (PyBytes_GET_SIZE(data.get()) < length + 2) {
        Py_ssize_t got = PyBytes_GET_SIZE(data.get());
        remote_failure("an answer cut short after %zd of %zd bytes", got < length ? got : length,
                       length);
        return -1;
    }
    if (bytes[length] != '\r' || bytes[length + 1] != '\n') {
        remote_failure("an answer that is no Redis reply");
        return -1;
    }
    value = Ref::steal(PyBytes_FromStringAndSize(bytes, length));
    return value ? 1 : -1;
}

// Sends one command and reads its reply, as reply() gives it.
int ask(PyObject* sock, PyObject* file, std::initializer_list<PyObject*> args, Py_ssize_t bound,
        Ref& value) {
    Ref sent = frame(args);
    if (!sent || !rt::call_method(sock, "sendall", {sent.get()}))
        return -1;
    return reply(file, bound, value);
}

// body(sock, file) on a new link after AUTH and SELECT as the URL asks, then
// the link closed, the body's error kept (a deadline that passed said as
// such).
template <class Body> int with_server(PyObject* remote, Body body) {
    Link link;
    int status = link.open(remote);
    Ref file = status == 0 ? rt::call_method(link.socket(), "makefile", {RT_STR("rb")}) : Ref();
    status = file ? 0 : -1;
    Ref answer;
    PyObject* user = remote_field(remote, "user");
    PyObject* password = remote_field(remote, "password");
    if (status == 0 && password != Py_None) {
        Ref auth = Ref::steal(PyBytes_FromString("AUTH"));
        Ref name = user != Py_None ? encoded(user) : Ref();
        Ref secret = encoded(password);
        status =
            !auth || !secret || (user != Py_None && !name) ? -1
            : user != Py_None
                ? ask(link.socket(), file.get(), {auth.get(), name.get(), secret.get()}, 0, answer)
                : ask(link.socket(), file.get(), {auth.get(), secret.get()}, 0, answer);
    }
    long db = PyLong_AsLong(remote_field(remote, "db"));
    if (status >= 0 && db > 0) {
        Ref select = Ref::steal(PyBytes_FromString("SELECT"));
        Ref number = Ref::steal(PyBytes_FromFormat("%ld", db));
        status = select && number
                     ? ask(link.socket(), file.get(), {select.get(), number.get()}, 0, answer)
                     : -1;
    }
    if (status >= 0)
        status = body(link.socket(), file.get());
    status = link.finish(status);
    if (file) {
        rt::SavedError pending;
        if (!rt::call_method(file.get(), "close"))
            PyErr_Clear();
        pending.restore();
    }
    return status;
}

Ref name_of(PyObject* key) {
    Ref text = Ref::steal(PyUnicode_FromFormat("kolvex:%U", key));
    return text ? encoded(text.get()) : Ref();
}

} // namespace

int redis_get(PyObject* remote, PyObject* key, Py_ssize_t bound, Ref& value) {
    return with_server(remote, [&](PyObject* sock, PyObject* file) {
        Ref get = Ref::steal(PyBytes_FromString("GET"));
        Ref name = name_of(key);
        if (!get || !name)
            return -1;
        int status = ask(sock, file, {get.get(), name.get()}, bound, value);
        if (status > 0 && !PyBytes_Check(value.get())) {
            remote_failure("an answer that is no value");
            return -1;
        }
        return status > 0 && PyBytes_GET_SIZE(value.get()) > 0 ? 1 : status < 0 ? -1 : 0;
    });
}

int redis_put(PyObject* remote, PyObject* key, PyObject* value) {
    return with_server(remote, [&](PyObject* sock, PyObject* file) {
        Ref set = Ref::steal(PyBytes_FromString("SET"));
        Ref name = name_of(key);
        Ref answer;
        if (!set || !name)
            return -1;
        int status = ask(sock, file, {set.get(), name.get(), value}, 0, answer);
        if (status == 0) {
            remote_failure("an answer that is no Redis reply");
            return -1;
        }
        return status < 0 ? -1 : 0;
    });
}

} // namespace cache
