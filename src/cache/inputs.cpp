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
    Py_ssize_t matched = PyUnicode_Tailmatch(path, below.get(), 0, PY_SSIZE_T_MAX, -1);
    return matched < 0 ? -1 : matched > 0 ? 1 : 0;
}

// The compiler's module search path, as its interpreter makes it in its
// environment and build directory (the script's entry standing for the
// directory that `-m` puts first); None when it cannot be told.
Ref search_path(const Job& job) {
    // subprocess.run([python, "-c", ...], cwd=cwd, env=env, capture_output=True,
    //                stdin=subprocess.DEVNULL, text=True, timeout=60)
    Ref subprocess = rt::import_module("subprocess");
    Ref devnull = rt::attr(subprocess.get(), "DEVNULL");
    if (!devnull)
        return {};
    Ref kwargs = Ref::steal(Py_BuildValue("{sOsOsOsOsOsi}", "cwd", job.cwd.get(), "env",
                                          job.env.get(), "capture_output", Py_True, "stdin",
                                          devnull.get(), "text", Py_True, "timeout", 60));
    Ref argv = Ref::steal(Py_BuildValue("[Oss]", job.python.get(), "-c",
                                        "import json, sys; print(json.dumps(sys.path))"));
    if (!kwargs || !argv)
        return {};
    Ref done = call_kw(rt::attr(subprocess.get(), "run").get(), {argv.get()}, kwargs.get());
    Ref status = rt::attr(done.get(), "returncode");
    if (!status)
        return {};
    if (PyLong_Check(status.get()) && PyLong_AsLong(status.get()) != 0)
        return Ref::borrow(Py_None);
    Ref path = call_in("json", "loads", {rt::attr(done.get(), "stdout").get()});
    if (!path)
        return {};
    if (!PyList_Check(path.get()))
        return Ref::borrow(Py_None);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(path.get()); ++i) {
        PyObject* entry = PyList_GET_ITEM(path.get(), i);
        if (!PyUnicode_Check(entry))
            return Ref::borrow(Py_None);
        if (PyUnicode_GET_LENGTH(entry) == 0 &&
            PyList_SetItem(path.get(), i, Py_NewRef(job.cwd.get())) < 0)
            return {};
    }
    return path;
}

// 1 when the top-level module of name is found on path where file lies (in
// its package directory, or as that very file), else 0; -1 with an error.
int resolves_to(PyObject* name, PyObject* file, PyObject* path) {
    Ref top = rt::call_method(name, "partition", {RT_STR(".")});
    if (!top)
        return -1;
    Ref finder = rt::imported_attr("importlib.machinery", "PathFinder");
    Ref spec = rt::call_method(finder.get(), "find_spec", {PyTuple_GET_ITEM(top.get(), 0), path});
    if (!spec)
        return -1;
    if (spec.get() == Py_None)
        return 0;
    Ref locations = rt::attr(spec.get(), "submodule_search_locations");
    if (!locations)
        return -1;
    if (locations.get() == Py_None) {
        Ref origin = rt::attr(spec.get(), "origin");
        if (!origin)
            return -1;
        return PyUnicode_Check(origin.get()) && PyUnicode_Compare(origin.get(), file) == 0 ? 1 : 0;
    }
    Ref iter = Ref::steal(PyObject_GetIter(locations.get()));
    if (!iter)
        return -1;
    while (Ref location = Ref::steal(PyIter_Next(iter.get()))) {
        if (!PyUnicode_Check(location.get()))
            continue;
        Ref below = Ref::steal(PyUnicode_FromFormat("%U/", location.get()));
        if (!below)
            return -1;
        Py_ssize_t inside = PyUnicode_Tailmatch(file, below.get(), 0, PY_SSIZE_T_MAX, -1);
        if (inside != 0)
            return inside < 0 ? -1 : 1;
    }
    return PyErr_Occurred() ? -1 : 0;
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
        Ref name = rt::call_method(module.get(), "get", {RT_STR("name")});
        if (!written || !name)
            return {};
        if (!PyUnicode_Check(name.get()))
            return Ref::borrow(Py_None);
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
        // As a lookup will read it: a link there would be a miss every time.
        Ref digest = file_digest(path.get(), false);
        if (!digest)
            return doubt() ? Ref::borrow(Py_None) : Ref();
        Ref fields = Ref::steal(Py_BuildValue("[OOO]", name.get(), written.get(), digest.get()));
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
    if (PyList_GET_SIZE(inputs) == 0)
        return 1;
    Ref path = search_path(job);
    if (!path)
        return doubt() ? 0 : -1;
    if (path.get() == Py_None)
        return 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(inputs); ++i) {
        PyObject* fields = PyList_GET_ITEM(inputs, i);
        if (!PyList_Check(fields) || PyList_GET_SIZE(fields) != 3)
            return 0;
        PyObject* name = PyList_GET_ITEM(fields, 0);
        PyObject* written = PyList_GET_ITEM(fields, 1);
        PyObject* digest = PyList_GET_ITEM(fields, 2);
        if (!PyUnicode_Check(name) || !PyUnicode_Check(written) || !PyUnicode_Check(digest))
            return 0;
        Ref file = expand(written, job);
        if (!file)
            return doubt() ? 0 : -1;
        if (file.get() == Py_None)
            return 0;
        // The same contents, found for the same name: another directory
        // first on the search path would give the compiler other code.
        // Whatever is there now (a FIFO, a device, a link put in its place)
        // can neither stall the lookup nor redirect it.
        Ref now = file_digest(file.get(), false);
        if (!now)
            return doubt() ? 0 : -1;
        int same = PyObject_RichCompareBool(now.get(), digest, Py_EQ);
        if (same > 0)
            same = resolves_to(name, file.get(), path.get());
        if (same <= 0)
            return same < 0 && !doubt() ? -1 : 0;
    }
    return 1;
}

} // namespace cache
