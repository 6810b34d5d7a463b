// A Redis server, spoken to in its own protocol (RESP) over a link of
// remote_link, so that every reply is bounded by the operation's deadline
// and a value is refused from its announced length. Entries live under
// "kolvex:<key>", beside ccache's "ccache:<key>".
#include "calls.hpp"
#include "remote_backends.hpp"
#include "remote_link.hpp"

#include "../runtime/blocks.hpp"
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

// The number a Redis length is: "-1", or one to eighteen ASCII digits, no
// sign, space or underscore; false for anything else.
bool plain_length(const char* text, Py_ssize_t size, long long& length) {
    if (size == 2 && text[0] == '-' && text[1] == '1') {
        length = -1;
        return true;
    }
    if (size < 1 || size > 18)
        return false;
    length = 0;
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        length = length * 10 + (text[i] - '0');
    }
    return true;
}

// One reply to command read from file. For GET (bound >= 0): 1 with value,
// a bulk string of at most bound bytes, 0 for a nil one; for a command that
// answers with a status (bound < 0): 1 with value, the status. -1 with an
// error set: the server's error reply (its text), or any other reply than
// the one expected.
int reply(PyObject* file, const char* command, Py_ssize_t bound, Ref& value) {
    Ref limit = Ref::steal(PyLong_FromSsize_t(kLongestLine));
    Ref line = limit ? rt::call_method(file, "readline", {limit.get()}) : Ref();
    if (!line || !PyBytes_Check(line.get()))
        return -1;
    const char* text = PyBytes_AS_STRING(line.get());
    Py_ssize_t size = PyBytes_GET_SIZE(line.get());
    if (size == 0) {
        remote_failure("the connection closed without a reply to %s", command);
        return -1;
    }
    if (size < 3 || text[size - 2] != '\r' || text[size - 1] != '\n') {
        remote_failure("an answer to %s that is no Redis reply (expected a line of at most %zd "
                       "bytes ending in CRLF)",
                       command, kLongestLine);
        return -1;
    }
    const char* rest = text + 1;
    Py_ssize_t rest_size = size - 3;
    if (text[0] == '-') {
        Ref shown = Ref::steal(PyUnicode_DecodeASCII(rest, rest_size, "replace"));
        if (shown)
            remote_failure("Redis: %U", shown.get());
        return -1;
    }
    if (bound < 0) {
        if (text[0] != '+') {
            remote_failure("an answer to %s that is no status reply (expected +OK or an error)",
                           command);
            return -1;
        }
        value = Ref::steal(PyBytes_FromStringAndSize(rest, rest_size));
        return value ? 1 : -1;
    }
    if (text[0] != '$') {
        remote_failure("an answer to %s that is no bulk string (expected $ and a length, or an "
                       "error)",
                       command);
        return -1;
    }
    long long length = 0;
    if (!plain_length(rest, rest_size, length)) {
        remote_failure("an answer to %s whose length is no plain decimal number (expected $-1, "
                       "or $ and one to eighteen digits)",
                       command);
        return -1;
    }
    if (length == -1)
        return 0;
    // Refused from its announced length: nothing of it is read.
    if (length > bound) {
        remote_failure("an entry of %lld bytes, more than the bound of %zd", length, bound);
        return -1;
    }
    Ref wanted = Ref::steal(PyLong_FromLongLong(length + 2));
    Ref data = wanted ? rt::call_method(file, "read", {wanted.get()}) : Ref();
    if (!data || !PyBytes_Check(data.get()))
        return -1;
    const char* bytes = PyBytes_AS_STRING(data.get());
    if (PyBytes_GET_SIZE(data.get()) < length + 2) {
        long long got = PyBytes_GET_SIZE(data.get());
        remote_failure("an answer cut short after %lld of %lld bytes", got < length ? got : length,
                       length);
        return -1;
    }
    if (bytes[length] != '\r' || bytes[length + 1] != '\n') {
        remote_failure("an answer to %s that is no Redis reply (expected CRLF after the %lld "
                       "bytes its length said)",
                       command, length);
        return -1;
    }
    value = Ref::steal(PyBytes_FromStringAndSize(bytes, static_cast<Py_ssize_t>(length)));
    return value ? 1 : -1;
}

// Sends one command and reads its reply, as reply() gives it.
int ask(PyObject* sock, PyObject* file, const char* command, std::initializer_list<PyObject*> args,
        Py_ssize_t bound, Ref& value) {
    Ref sent = frame(args);
    if (!sent || !rt::call_method(sock, "sendall", {sent.get()}))
        return -1;
    return reply(file, command, bound, value);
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
        status = !auth || !secret || (user != Py_None && !name) ? -1
                 : user != Py_None ? ask(link.socket(), file.get(), "AUTH",
                                         {auth.get(), name.get(), secret.get()}, -1, answer)
                                   : ask(link.socket(), file.get(), "AUTH",
                                         {auth.get(), secret.get()}, -1, answer);
    }
    long db = PyLong_AsLong(remote_field(remote, "db"));
    if (status >= 0 && db > 0) {
        Ref select = Ref::steal(PyBytes_FromString("SELECT"));
        Ref number = Ref::steal(PyBytes_FromFormat("%ld", db));
        status = select && number ? ask(link.socket(), file.get(), "SELECT",
                                        {select.get(), number.get()}, -1, answer)
                                  : -1;
    }
    if (status >= 0)
        status = body(link.socket(), file.get());
    status = link.finish(status);
    if (file) {
        rt::SavedError pending;
        if (!rt::call_method(file.get(), "close") && !PyErr_ExceptionMatches(PyExc_Exception))
            return -1; // an interrupt in place of the exchange's outcome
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
        int status = ask(sock, file, "GET", {get.get(), name.get()}, bound, value);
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
        return ask(sock, file, "SET", {set.get(), name.get(), value}, -1, answer) < 0 ? -1 : 0;
    });
}

} // namespace cache
