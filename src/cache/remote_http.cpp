// An HTTP server as ccache's HTTP storage uses it (nginx with WebDAV's PUT,
// or a storage server of ccache's): GET and PUT of <url>/kolvex/<key>, the
// folder keeping kolvex's entries apart from ccache's objects.
#include "calls.hpp"
#include "remote_backends.hpp"
#include "remote_link.hpp"

#include "../runtime/expressions.hpp"
#include "../runtime/imports.hpp"
#include "../runtime/names.hpp"

using rt::Ref;

namespace cache {

namespace {

// The most a single read in read_body asks for. The bound is checked after each chunk, so at most
// 65536 bytes beyond it are ever counted before the body is refused.
constexpr Py_ssize_t kChunk = 1 << 16;

// A path of "/store" and the key "ab12" give "/store/kolvex/ab12". GET and PUT both take their
// path from here, so they agree on where an entry lives.
Ref target(PyObject* remote, PyObject* key) {
    return Ref::steal(PyUnicode_FromFormat("%U/kolvex/%U", remote_field(remote, "path"), key));
}

// {"User-Agent": "kolvex"}, with the URL's user and password as Basic
// authentication and a bearer-token attribute as a Bearer token.
Ref headers(PyObject* remote) {
    Ref given = Ref::steal(Py_BuildValue("{ss}", "User-Agent", "kolvex"));
    if (!given)
        return {};
    PyObject* user = remote_field(remote, "user");
    PyObject* password = remote_field(remote, "password");
    PyObject* token = remote_field(remote, "token");
    // Either half alone is enough, and the absent one becomes empty: user "ci" without a password
    // is encoded from "ci:".
    if (user != Py_None || password != Py_None) {
        // base64.b64encode(f"{user}:{password}".encode()).decode()
        Ref pair = Ref::steal(PyUnicode_FromFormat("%U:%U", user == Py_None ? RT_STR("") : user,
                                                   password == Py_None ? RT_STR("") : password));
        Ref encoded = rt::call_method(
            call_in("base64", "b64encode", {rt::call_method(pair.get(), "encode").get()}).get(),
            "decode");
        Ref value = encoded ? Ref::steal(PyUnicode_FromFormat("Basic %U", encoded.get())) : Ref();
        if (!value || PyDict_SetItemString(given.get(), "Authorization", value.get()) < 0)
            return {};
    }
    // This writes the same dict key as the Basic branch, so when the URL has both a password and a
    // token, the token is the one sent.
    if (token != Py_None) {
        Ref value = Ref::steal(PyUnicode_FromFormat("Bearer %U", token));
        if (!value || PyDict_SetItemString(given.get(), "Authorization", value.get()) < 0)
            return {};
    }
    return given;
}

// An http.client connection on the link's socket: its own connect() is
// never called.
Ref connection_on(PyObject* remote, const Link& link) {
    bool secure = PyUnicode_CompareWithASCIIString(remote_field(remote, "scheme"), "https") == 0;
    PyObject* port = remote_field(remote, "port");
    Ref connection = rt::call(
        rt::imported_attr("http.client", secure ? "HTTPSConnection" : "HTTPConnection").get(),
        {remote_field(remote, "host"), port});
    if (!connection || PyObject_SetAttrString(connection.get(), "sock", link.socket()) < 0)
        return {};
    return connection;
}

// conn.request(method, target, body=body, headers=headers); conn.getresponse()
Ref ask(PyObject* remote, PyObject* connection, const char* method, PyObject* key, PyObject* body) {
    Ref path = target(remote, key);
    Ref sent = headers(remote);
    if (!path || !sent)
        return {};
    // The dict was made for this request alone, so adding to it affects no other. A GET passes a
    // null body and goes without a Content-Type.
    if (body != nullptr &&
        PyDict_SetItemString(sent.get(), "Content-Type", RT_STR("application/octet-stream")) < 0)
        return {};
    Ref kwargs =
        Ref::steal(Py_BuildValue("{sOsO}", "body", body ? body : Py_None, "headers", sent.get()));
    if (!kwargs || !call_kw(rt::attr(connection, "request").get(),
                            {rt::text(method).get(), path.get()}, kwargs.get()))
        return {};
    return rt::call_method(connection, "getresponse");
}

// Gives -1 with an error set when the status is missing or is no integer. Real status codes are
// positive, so callers take any negative value as a failure.
long status_of(PyObject* response) {
    Ref status = rt::attr(response, "status");
    long code = status ? PyLong_AsLong(status.get()) : -1;
    return code;
}

// Sets an error such as "HTTP 503 Service Unavailable". A reason that is missing or no str becomes
// empty text, since %U needs a str, and the failed lookup's own error is dropped first.
void http_error(PyObject* response, long code) {
    Ref reason = rt::attr(response, "reason");
    PyErr_Clear();
    remote_failure("HTTP %ld %U", code,
                   reason && PyUnicode_Check(reason.get()) ? reason.get() : RT_STR(""));
}

// A Content-Length as HTTP writes it: one to eighteen ASCII digits, nothing
// else (no sign, space, underscore, or a second header joined to it).
bool plain_size(PyObject* text, long long& size) {
    if (!PyUnicode_Check(text))
        return false;
    Py_ssize_t count = PyUnicode_GET_LENGTH(text);
    if (count < 1 || count > 18)
        return false;
    size = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_UCS4 ch = PyUnicode_READ_CHAR(text, i);
        if (ch < '0' || ch > '9')
            return false;
        size = size * 10 + static_cast<long long>(ch - '0');
    }
    return true;
}

// The body of a 200 answer (the link bounds its time): at most bound bytes,
// and all that Content-Length promised. 1 with value, -1 with an error set.
int read_body(PyObject* response, Py_ssize_t bound, Ref& value) {
    Ref length_text = rt::call_method(response, "getheader", {RT_STR("Content-Length")});
    if (!length_text)
        return -1;
    long long length = -1;
    if (length_text.get() != Py_None) {
        if (!plain_size(length_text.get(), length)) {
            remote_failure("an answer whose Content-Length is no plain decimal number (expected "
                           "one to eighteen digits, once)");
            return -1;
        }
        // Refused from its announced length: nothing of it is read.
        if (length > bound) {
            remote_failure("an entry of %lld bytes, more than the bound of %zd", length, bound);
            return -1;
        }
    }
    Ref chunks = Ref::steal(PyList_New(0));
    Ref size = Ref::steal(PyLong_FromSsize_t(kChunk));
    if (!chunks || !size)
        return -1;
    Py_ssize_t total = 0;
    for (;;) {
        Ref chunk = rt::call_method(response, "read1", {size.get()});
        if (!chunk || !PyBytes_Check(chunk.get())) {
            if (chunk)
                PyErr_SetString(PyExc_TypeError, "read1() gave no bytes");
            return -1;
        }
        if (PyBytes_GET_SIZE(chunk.get()) == 0)
            break;
        total += PyBytes_GET_SIZE(chunk.get());
        if (total > bound) {
            remote_failure("an entry of more than the bound of %zd bytes", bound);
            return -1;
        }
        if (PyList_Append(chunks.get(), chunk.get()) < 0)
            return -1;
    }
    if (length >= 0 && total != length) {
        remote_failure("an answer cut short after %zd of %lld bytes", total, length);
        return -1;
    }
    value = rt::call_method(Ref::steal(PyBytes_FromString("")).get(), "join", {chunks.get()});
    return value ? 1 : -1;
}

// body(connection) on a new link, then the link closed, the body's error
// kept (a deadline that passed said as such).
template <class Body> int with_connection(PyObject* remote, Body body) {
    Link link;
    int status = link.open(remote);
    Ref connection = status == 0 ? connection_on(remote, link) : Ref();
    status = connection ? body(connection.get()) : -1;
    status = link.finish(status);
    return status;
}

} // namespace

int http_get(PyObject* remote, PyObject* key, Py_ssize_t bound, Ref& value) {
    return with_connection(remote, [&](PyObject* connection) {
        Ref response = ask(remote, connection, "GET", key, nullptr);
        long code = response ? status_of(response.get()) : -1;
        if (code < 0)
            return -1;
        if (code == 404)
            return 0;
        if (code != 200) {
            http_error(response.get(), code);
            return -1;
        }
        return read_body(response.get(), bound, value);
    });
}

int http_put(PyObject* remote, PyObject* key, PyObject* value) {
    return with_connection(remote, [&](PyObject* connection) {
        Ref response = ask(remote, connection, "PUT", key, value);
        long code = response ? status_of(response.get()) : -1;
        // The answer's body means nothing: a little of it is read, no more.
        Ref size = Ref::steal(PyLong_FromSsize_t(kChunk));
        if (code < 0 || !size || !rt::call_method(response.get(), "read", {size.get()}))
            return -1;
        if (code < 200 || code > 299) {
            http_error(response.get(), code);
            return -1;
        }
        return 0;
    });
}

} // namespace cache
