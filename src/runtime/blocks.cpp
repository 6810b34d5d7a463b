#include "blocks.hpp"

namespace rt {

namespace {

PyObject* take_raised() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value != nullptr && tb != nullptr)
        PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

void give_raised(PyObject* exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc,
                  PyException_GetTraceback(exc));
#endif
}

// The handled exception of the running frame itself. sys.exception() falls
// back to an outer frame's when this one has none (a generator resumed inside
// its caller's except block), and writing that one back here would leave it
// behind after the caller's block. Clearing this frame's own and looking again
// tells the two apart: only when the same object shows both times did it come
// from further out.
PyObject* own_handled_exception() {
    PyObject* seen = PyErr_GetHandledException();
    if (seen == nullptr)
        return nullptr;
    PyErr_SetHandledException(nullptr);
    PyObject* further_out = PyErr_GetHandledException();
    Py_XDECREF(further_out);
    if (further_out == seen) {
        Py_DECREF(seen);
        return nullptr;
    }
    return seen;
}

} // namespace

namespace {

// An interrupt raised is cleared and delivered again (true); anything else
// stays raised (false).
bool redeliver_interrupt() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt))
        return false;
    PyErr_Clear();
    PyErr_SetInterrupt();
    return true;
}

} // namespace

void cleanup_error(PyObject* where) noexcept {
    if (PyErr_Occurred() != nullptr && !redeliver_interrupt())
        PyErr_WriteUnraisable(where);
}

void drop_cleanup_error() noexcept {
    if (PyErr_Occurred() != nullptr && !redeliver_interrupt())
        PyErr_Clear();
}

void CleanupErrors::drop() noexcept {
    if (PyErr_Occurred() == nullptr)
        return;
    interrupted_ = interrupted_ || PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
    PyErr_Clear();
}

CleanupErrors::~CleanupErrors() {
    if (interrupted_)
        PyErr_SetInterrupt();
}

int pass_over_error() noexcept {
    if (PyErr_Occurred() == nullptr)
        return 0;
    if (!PyErr_ExceptionMatches(PyExc_Exception))
        return -1;
    PyErr_Clear();
    return 0;
}

ExceptBlock::ExceptBlock() noexcept : exc_(take_raised()), outer_(own_handled_exception()) {
    PyErr_SetHandledException(exc_);
}

ExceptBlock::~ExceptBlock() {
    PyErr_SetHandledException(outer_);
    Py_XDECREF(outer_);
    Py_XDECREF(exc_);
}

void ExceptBlock::reraise() noexcept {
    if (exc_ != nullptr) {
        give_raised(exc_);
        exc_ = nullptr;
    }
}

Ref with_enter(PyObject* manager, Ref& exit) {
    if (manager == nullptr)
        return {};
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(manager));
    Ref enter = Ref::steal(PyObject_GetAttrString(type, "__enter__"));
    exit = enter ? Ref::steal(PyObject_GetAttrString(type, "__exit__")) : Ref();
    if (!exit) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError,
                         "'%.200s' object does not support the context manager protocol",
                         Py_TYPE(manager)->tp_name);
        }
        return {};
    }
    PyObject* args[] = {manager};
    return Ref::steal(PyObject_Vectorcall(enter.get(), args, 1, nullptr));
}

bool with_exit(PyObject* manager, PyObject* exit, bool raised) {
    if (!raised) {
        PyObject* args[] = {manager, Py_None, Py_None, Py_None};
        return Ref::steal(PyObject_Vectorcall(exit, args, 4, nullptr)).get() != nullptr;
    }
    ExceptBlock block;
    PyObject* exc = block.exception();
    Ref tb = Ref::steal(PyException_GetTraceback(exc));
    PyObject* args[] = {manager, reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc,
                        tb ? tb.get() : Py_None};
    Ref swallow = Ref::steal(PyObject_Vectorcall(exit, args, 4, nullptr));
    int truth = swallow ? PyObject_IsTrue(swallow.get()) : -1;
    if (truth < 0)
        return false;
    if (!truth)
        block.reraise();
    return truth == 1;
}

} // namespace rt
