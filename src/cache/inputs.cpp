#include "inputs.hpp"

#include "calls.hpp"
#include "files.hpp"

#include "../runtime/expressions.hpp"
#include "../runtime/imports.hpp"
#include "../runtime/names.hpp"

using rt::Ref;

namespace cache {

namespace {

bool starts_with(PyObject* text, const char* prefix) {
    Ref start = rt::text(prefix);
    if (!start) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_Tailmatch(text, start.get(), 0, PY_SSIZE_T_MAX, -1) == 1;
}

// base + written[len(variable):]
Ref replace_variable(PyObject* written, Py_ssize_t variable_length, PyObject* base) {
    if (base == nullptr || !PyUnicode_Check(base))
        return {};
    Ref rest = Ref::steal(PyUnicode_Substring(written, variable_length, PY_SSIZE_T_MAX));
    if (!rest)
        return {};
    return Ref::steal(PyUnicode_Concat(base, rest.get()));
}

int exists(PyObject* path) {
    return truth(call_in("os.path", "exists", {path}));
}

// The file a report path names, with the variables Nuitka writes for the
// build directory and the interpreter's prefixes filled in; None when the
// path is of a form not known here. Null with an error set.
Ref expand(PyObject* written, const Job& job) {
    if (starts_with(written, "${cwd}/"))
        return replace_variable(written, 6, job.cwd.get());
    if (starts_with(written, "${sys.prefix}/"))
        return replace_variable(written, 13, rt::imported_attr("sys", "prefix").get());
    if (starts_with(written, "${sys.real_prefix}/")) {
        // The installation a virtual environment was made from, as its
        // prefix is written or with links resolved.
        Ref base = rt::imported_attr("sys", "base_prefix");
        Ref plain = replace_variable(written, 18, base.get());
        int found = plain ? exists(plain.get()) : -1;
        if (found != 0)
            return found < 0 ? Ref() : plain;
        Ref real = call_in("os.path", "realpath", {base.get()});
        return replace_variable(written, 18, real.get());
    }
    if (!starts_with(written, "/"))
        return Ref::borrow(Py_None);
    return Ref::borrow(written);
}

// Whether path lies in the package directory (or is the module) compiled.
int inside_package(PyObject* path, const Job& job) {
    if (PyUnicode_Compare(path, job.main.get()) == 0)
        return 1;
    Ref below = Ref::steal(PyUnicode_FromFormat("%U/", job.main.get()));
    if (!below)
        return -1;
    // -1, 0 or 1.
    return static_cast<int>(PyUnicode_Tailmatch(path, below.get(), 0, PY_SSIZE_T_MAX, -1));
}

} // namespace

Ref followed_sources(PyObject* report, const Job& job) {
    Ref root = call_in("xml.etree.ElementTree", "fromstring", {report});
    Ref modules = rt::call_method(root.get(), "iter", {RT_STR("module")});
    Ref iter = Ref::steal(modules ? PyObject_GetIter(modules.get()) : nullptr);
    if (!iter)
        return {};
    Ref inputs = Ref::steal(PyList_New(0));
    if (!inputs)
        return {};
    while (Ref module = Ref::steal(PyIter_Next(iter.get()))) {
        Ref written = rt::call_method(module.get(), "get", {RT_STR("source_path")});
        if (!written)
            return {};
        if (written.get() == Py_None)
            continue; // no file of its own, such as a namespace package
        if (!PyUnicode_Check(written.get()))
            return Ref::borrow(Py_None);
        Ref path = expand(written.get(), job);
        if (!path)
            return {};
        if (path.get() == Py_None)
            return path;
        int inside = inside_package(path.get(), job);
        if (inside < 0)
            return {};
        if (inside)
            continue; // the package's own files are in the key
        Ref digest = file_digest(path.get());
        if (!digest)
            return doubt() ? Ref::borrow(Py_None) : Ref();
        Ref fields = Ref::steal(Py_BuildValue("[OO]", written.get(), digest.get()));
        if (append(inputs.get(), fields.get()) < 0)
            return {};
    }
    if (PyErr_Occurred())
        return {};
    return inputs;
}

int inputs_unchanged(PyObject* inputs, const Job& job) {
    if (!PyList_Check(inputs))
        return 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(inputs); ++i) {
        PyObject* fields = PyList_GET_ITEM(inputs, i);
        if (!PyList_Check(fields) || PyList_GET_SIZE(fields) != 2 ||
            !PyUnicode_Check(PyList_GET_ITEM(fields, 0)) ||
            !PyUnicode_Check(PyList_GET_ITEM(fields, 1)))
            return 0;
        Ref path = expand(PyList_GET_ITEM(fields, 0), job);
        if (!path)
            return doubt() ? 0 : -1;
        if (path.get() == Py_None)
            return 0;
        Ref digest = file_digest(path.get());
        if (!digest)
            return doubt() ? 0 : -1;
        int same = PyObject_RichCompareBool(digest.get(), PyList_GET_ITEM(fields, 1), Py_EQ);
        if (same <= 0)
            return same < 0 && !doubt() ? -1 : 0;
    }
    return 1;
}

} // namespace cache
