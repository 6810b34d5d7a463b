// The messages and small calls every step of the check uses.
#include "common.hpp"

#include "../../runtime/names.hpp"

#include <cstdarg>

using rt::Ref;

namespace modules::check {

namespace {

// The message is formatted first and then written through %U, so that a percent sign in a path or
// a log is not read as a format.
int print_line(const char* format, va_list args) {
    // Its %S and %R run Python code, which an error still raised would turn
    // into a SystemError: that error is the line's failure.
    if (rt::error_pending())
        return -1;
    Ref message = Ref::steal(PyUnicode_FromFormatV(format, args));
    if (!message)
        return -1;
    PySys_FormatStderr("kolvex check: %U\n", message.get());
    return PyErr_Occurred() ? -1 : 0;
}

} // namespace

// Lets a step print its reason and return in one statement. A caller that needs another result
// compares with kStop, since -1 means a raised error.
int stop(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int printed = print_line(format, args);
    va_end(args);
    return printed < 0 ? -1 : kStop;
}

int progress(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int printed = print_line(format, args);
    va_end(args);
    return printed;
}

Ref call_kw(PyObject* func, std::initializer_list<PyObject*> args,
            std::initializer_list<std::pair<const char*, PyObject*>> kwargs) {
    if (func == nullptr || rt::error_pending())
        return {};
    Ref positional = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
    if (!positional)
        return {};
    Py_ssize_t i = 0;
    for (PyObject* arg : args) {
        if (arg == nullptr)
            return {};
        // PyTuple_SET_ITEM takes over a reference, and the caller only lends its own, hence
        // Py_NewRef.
        PyTuple_SET_ITEM(positional.get(), i++, Py_NewRef(arg));
    }
    Ref keywords = Ref::steal(PyDict_New());
    if (!keywords)
        return {};
    for (const auto& [name, value] : kwargs)
        if (value == nullptr || PyDict_SetItemString(keywords.get(), name, value) < 0)
            return {};
    return Ref::steal(PyObject_Call(func, positional.get(), keywords.get()));
}

// The fallback also covers a mapping that is null or no dict, so nested tables can be read in a
// chain: a missing "tool" gives None, and looking up "pytest" in that None gives None again.
Ref get_or(PyObject* mapping, const char* key, PyObject* fallback) {
    if (mapping != nullptr && PyDict_Check(mapping)) {
        PyObject* value = PyDict_GetItemString(mapping, key);
        if (value != nullptr)
            return Ref::borrow(value);
    }
    return Ref::borrow(fallback);
}

Ref str_list(std::initializer_list<PyObject*> items) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list)
        return {};
    for (PyObject* item : items) {
        // Tested per item, because str() may run Python code, which must not start with an error
        // raised.
        if (item == nullptr || rt::error_pending())
            return {};
        Ref text = Ref::steal(PyObject_Str(item));
        if (!text || PyList_Append(list.get(), text.get()) < 0)
            return {};
    }
    return list;
}

} // namespace modules::check
