#include "remote_link.hpp"

#include "calls.hpp"
#include "remote_backends.hpp"

#include "../runtime/blocks.hpp"
#include "../runtime/expressions.hpp"
#include "../runtime/imports.hpp"
#include "../runtime/names.hpp"

#include <cmath>
#include <sys/socket.h>

using rt::Ref;

namespace cache {

namespace {

// What the timer calls when the deadline passes: shutdown(2) of the socket
// whose descriptor is self[0], which wakes a read or write blocked on it,
// and a mark in self that it did. Its result does not matter: a socket the
// peer already closed is done anyway.
PyObject* cut(PyObject* self, PyObject*) {
    long fd = PyLong_AsLong(PyList_GET_ITEM(self, 0));
    if (fd >= 0)
        shutdown(static_cast<int>(fd), SHUT_RDWR);
    PyErr_Clear();
    if (PyList_Append(self, Py_True) < 0)
        PyErr_Clear();
    Py_RETURN_NONE;
}

PyMethodDef cut_def = {"cut", cut, METH_NOARGS, nullptr};

// Seconds this build has waited on the server so far.
double spent = 0;

double now() {
    Ref clock = call_in("time", "monotonic", {});
    return clock ? PyFloat_AsDouble(clock.get()) : -1;
}

bool is_scheme(PyObject* remote, const char* name) {
    return PyUnicode_CompareWithASCIIString(remote_field(remote, "scheme"), name) == 0;
}

// The port of the URL, else the scheme's own.
Ref port_of(PyObject* remote) {
    PyObject* port = remote_field(remote, "port");
    if (port != Py_None)
        return Ref::borrow(port);
    return Ref::steal(PyLong_FromLong(is_scheme(remote, "https") ? 443 : 80));
}

} // namespace

void reset_budget() {
    spent = 0;
}

int Link::open(PyObject* remote) {
    double connect = PyFloat_AsDouble(remote_field(remote, "connect"));
    double operation = PyFloat_AsDouble(remote_field(remote, "operation"));
    double start = now();
    if (start < 0 || PyErr_Occurred())
        return -1;
    double budget = connect + operation;
    double left = budget - spent;
    budget_ms_ = std::lround(budget * 1000);
    if (left <= 0) {
        by_budget_ = true;
        say_late();
        return -1;
    }
    start_ = start;
    by_budget_ = left < budget;
    deadline_ = start + (by_budget_ ? left : budget);
    Ref limit = Ref::steal(PyFloat_FromDouble(connect < left ? connect : left));
    if (!limit)
        return -1;
    if (is_scheme(remote, "redis+unix")) {
        Ref module = rt::import_module("socket");
        Ref family = rt::attr(module.get(), "AF_UNIX");
        sock_ = family ? rt::call(rt::attr(module.get(), "socket").get(), {family.get()}) : Ref();
        if (!sock_ || !rt::call_method(sock_.get(), "settimeout", {limit.get()}) ||
            !rt::call_method(sock_.get(), "connect", {remote_field(remote, "path")}))
            return -1;
    } else {
        Ref port = port_of(remote);
        Ref address =
            port ? Ref::steal(PyTuple_Pack(2, remote_field(remote, "host"), port.get())) : Ref();
        sock_ =
            address ? call_in("socket", "create_connection", {address.get(), limit.get()}) : Ref();
        if (!sock_)
            return -1;
    }
    // From here on, one deadline; each wait is bounded on its own as well.
    Ref fd = rt::call_method(sock_.get(), "fileno");
    cut_state_ = fd ? Ref::steal(PyList_New(0)) : Ref();
    Ref cutter = cut_state_ && PyList_Append(cut_state_.get(), fd.get()) == 0
                     ? Ref::steal(PyCFunction_New(&cut_def, cut_state_.get()))
                     : Ref();
    double remaining = deadline_ - now();
    Ref wait = cutter ? Ref::steal(PyFloat_FromDouble(remaining > 0 ? remaining : 0)) : Ref();
    timer_ =
        wait ? rt::call(rt::imported_attr("threading", "Timer").get(), {wait.get(), cutter.get()})
             : Ref();
    // A timer whose start() failed may run all the same (an interrupt after
    // its thread began): it stays, for the destructor to cancel.
    if (!timer_ || PyObject_SetAttrString(timer_.get(), "daemon", Py_True) < 0 ||
        !rt::call_method(timer_.get(), "start"))
        return -1;
    if (!rt::call_method(sock_.get(), "settimeout", {remote_field(remote, "operation")}))
        return -1;
    if (is_scheme(remote, "https") || is_scheme(remote, "rediss")) {
        // ssl.create_default_context(): the certificate and the host name checked.
        Ref context = call_in("ssl", "create_default_context", {});
        Ref kwargs =
            context
                ? Ref::steal(Py_BuildValue("{sO}", "server_hostname", remote_field(remote, "host")))
                : Ref();
        Ref wrapped = kwargs ? call_kw(rt::attr(context.get(), "wrap_socket").get(), {sock_.get()},
                                       kwargs.get())
                             : Ref();
        if (!wrapped)
            return -1;
        sock_ = wrapped;
    }
    return 0;
}

void Link::say_late() {
    if (by_budget_) {
        remote_failure("timed out: no whole answer within %ld ms, all of this build's requests to "
                       "it together: it is slow (connect-timeout and operation-timeout together "
                       "are what a build may wait on the server)",
                       budget_ms_);
        return;
    }
    remote_failure("timed out: no whole answer within %ld ms (connect-timeout and "
                   "operation-timeout together)",
                   budget_ms_);
}

int Link::finish(int status) {
    if (start_ >= 0) {
        rt::SavedError pending;
        double at = now();
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) {
            // An interrupt while timing the exchange ends it, in place of
            // whatever it gave.
            start_ = -1;
            return -1;
        }
        PyErr_Clear();
        spent += at >= start_ ? at - start_ : 0;
        start_ = -1;
        pending.restore();
    }
    bool cut_off = cut_state_ && PyList_GET_SIZE(cut_state_.get()) > 1;
    if (status >= 0) {
        if (!cut_off)
            return status;
        say_late();
        return -1;
    }
    if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_Exception))
        return status;
    rt::SavedError pending;
    double at = now();
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception))
        return status; // the interrupt in place of the exchange's error
    PyErr_Clear();
    if (!cut_off && at >= 0 && at < deadline_) {
        pending.restore();
        return status;
    }
    say_late();
    return status;
}

Link::~Link() {
    // Declared first: an interrupt is delivered again once the socket and
    // the timer are released, since in their __del__ it would be lost.
    rt::CleanupErrors errors;
    rt::SavedError pending;
    // The timer is gone before the socket is closed: its descriptor may be
    // another file's once closed. The cutter forgets the descriptor first,
    // which cannot fail, so that a timer whose cancel() an interrupt stopped
    // shuts nothing down when it fires; cancel() is tried once more then,
    // so that the timer's thread does not wait out the deadline.
    if (cut_state_ && PyList_GET_SIZE(cut_state_.get()) > 0)
        PyList_SetItem(cut_state_.get(), 0, Py_NewRef(Py_None));
    if (timer_) {
        bool cancelled = rt::call_method(timer_.get(), "cancel").get() != nullptr;
        if (!cancelled) {
            errors.drop();
            cancelled = rt::call_method(timer_.get(), "cancel").get() != nullptr;
        }
        if (!cancelled || !rt::call_method(timer_.get(), "join"))
            errors.drop();
    }
    if (sock_ && !rt::call_method(sock_.get(), "close"))
        errors.drop();
    timer_ = Ref();
    sock_ = Ref();
    pending.restore();
}

} // namespace cache
