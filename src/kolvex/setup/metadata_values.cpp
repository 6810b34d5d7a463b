/*
 * Turns raw attribute values into text for setup() and decides what a failed version read means.
 * One path accepts a string, or for the author a sequence of strings, and reports anything else
 * with its type and value. Another reduces a docstring to one line. The last runs while an
 * exception is set: it either lets pyproject.toml supply the version or raises a new error chained
 * to the first. Null or -1 means a Python error is set.
 */
#include "metadata_values.hpp"

#include "../../runtime/blocks.hpp"
#include "../../runtime/expressions.hpp"
#include "../../runtime/names.hpp"
#include "../project.hpp"
#include "config.hpp"
#include "read_failures.hpp"

using rt::Ref;

namespace modules::setup_driver {

namespace {

// ", ".join(value) for a list or tuple of strings only: 1 with out set, 0
// when value is no such sequence, -1 with the error set.
int joined_names(PyObject* value, Ref& out) {
    if (!PyList_Check(value) && !PyTuple_Check(value))
        return 0;
    Ref items = Ref::steal(PySequence_List(value));
    if (!items)
        return -1;
    // A single non-string item rejects the whole sequence with 0, so the caller reports it rather
    // than joining part of it. An empty sequence passes and joins to "".
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        if (!PyUnicode_Check(PyList_GET_ITEM(items.get(), i)))
            return 0;
    }
    out = Ref::steal(PyUnicode_Join(RT_STR(", "), items.get()));
    return out ? 1 : -1;
}

} // namespace

Ref metadata_text(PyObject* name, PyObject* value, PyObject* location) {
    if (PyUnicode_Check(value))
        return Ref::borrow(value);
    bool is_author = PyUnicode_CompareWithASCIIString(name, "__author__") == 0;
    if (is_author) {
        Ref names;
        int joined = joined_names(value, names);
        // Only 0 falls through to the type error below; -1 keeps the error already set.
        if (joined != 0)
            return joined < 0 ? Ref() : names;
    }
    PyErr_Format(PyExc_Exception,
                 "%U in %U is %s %R; kolvex takes it for the project's metadata only as a "
                 "string%s",
                 name, location, Py_TYPE(value)->tp_name, value,
                 is_author ? ", or a list or tuple of strings (the names, joined by \", \")" : "");
    return {};
}

Ref docstring_summary(PyObject* doc) {
    Ref lines = Ref::steal(PyUnicode_Splitlines(doc, 0));
    if (!lines)
        return {};
    // "\n  Fast maths.\nMore" skips the empty first line and gives "Fast maths.". A failed strip
    // leaves by the same return, as null.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
        Ref line = rt::call_method(PyList_GET_ITEM(lines.get(), i), RT_STR("strip"));
        if (!line || PyUnicode_GET_LENGTH(line.get()) > 0)
            return line;
    }
    return Ref::steal(PyUnicode_FromString(""));
}

int version_read_failed(PyObject* globals, PyObject* location) {
    rt::ExceptBlock error;
    // A static [project] version, [tool.setuptools.dynamic] or setuptools-scm.
    Ref pyproject = read_pyproject(globals);
    if (!pyproject)
        return -1;
    if (pyproject.get() != Py_None && project::declares_version(pyproject.get()))
        return 0;
    // An empty `where` is no failure: the message then drops " at " and the place.
    Ref where = raised_at(error.exception());
    Ref shown = where ? Ref::steal(PyObject_Repr(error.exception())) : Ref();
    if (!shown)
        return -1;
    Ref message = Ref::steal(PyUnicode_FromFormat(
        "reading __version__ of %U raised %U%s%U, and nothing else gives the project's version; "
        "make __version__ a string the package binds (kolvex counts only an AttributeError or "
        "ImportError as no __version__), or give the version in setup.cfg or pyproject.toml",
        location, shown.get(), PyUnicode_GET_LENGTH(where.get()) > 0 ? " at " : "", where.get()));
    Ref raised = message ? rt::call(PyExc_Exception, {message.get()}) : Ref();
    if (!raised)
        return -1;
    // raise Exception(message) from error
    PyException_SetCause(raised.get(), Py_NewRef(error.exception()));
    PyErr_SetObject(PyExc_Exception, raised.get());
    return -1;
}

} // namespace modules::setup_driver
