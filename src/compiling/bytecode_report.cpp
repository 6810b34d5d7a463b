#include "bytecode_report.hpp"

#include "../cache/calls.hpp"
#include "../runtime/expressions.hpp"
#include "../runtime/names.hpp"

using rt::Ref;

namespace modules {

namespace {

// node.attrib.get(key) when it is a str; null without an error otherwise.
Ref attribute(PyObject* node, const char* key) {
    Ref attrib = rt::attr(node, RT_STR("attrib"));
    if (!attrib || !PyDict_Check(attrib.get()))
        return {};
    PyObject* value = PyDict_GetItemString(attrib.get(), key);
    return value != nullptr && PyUnicode_Check(value) ? Ref::borrow(value) : Ref();
}

bool starts_with(PyObject* text, const char* prefix) {
    Ref head = rt::text(prefix);
    return head && PyUnicode_Tailmatch(text, head.get(), 0, PY_SSIZE_T_MAX, -1) == 1;
}

// parseCompilationReport(*args, **kwargs), then the line for its result.
PyObject* parse_and_say(PyObject* original, PyObject* args, PyObject* kwargs) {
    Ref report = Ref::steal(PyObject_Call(original, args, kwargs));
    if (!report)
        return nullptr;
    Ref line = bytecode_line(report.get());
    if (line && PyUnicode_Check(line.get()))
        PySys_FormatStderr("%U\n", line.get());
    // Saying it is no part of the build: one that cannot be said is not.
    if (PyErr_Occurred() && !cache::doubt())
        return nullptr;
    return report.release();
}

PyMethodDef parse_def = {
    "parseCompilationReport",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(parse_and_say)),
    METH_VARARGS | METH_KEYWORDS, nullptr};

} // namespace

Ref bytecode_line(PyObject* report) {
    Ref nodes = rt::call_method(report, RT_STR("findall"), {RT_STR("module")});
    Ref list = nodes ? Ref::steal(PySequence_List(nodes.get())) : Ref();
    Ref names = list ? Ref::steal(PyList_New(0)) : Ref();
    if (!names)
        return {};
    Ref root;
    Py_ssize_t total = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
        PyObject* node = PyList_GET_ITEM(list.get(), i);
        Ref kind = attribute(node, "kind");
        Ref name = kind ? attribute(node, "name") : Ref();
        if (!name) {
            if (PyErr_Occurred())
                return {};
            continue;
        }
        // CompiledPythonModule, UncompiledPythonPackage, ...: the project's
        // Python modules, not extension modules beside them.
        if (!cache::ends_with(kind.get(), "PythonModule") &&
            !cache::ends_with(kind.get(), "PythonPackage"))
            continue;
        ++total;
        if (!root)
            root = name;
        if (starts_with(kind.get(), "Uncompiled") && PyList_Append(names.get(), name.get()) < 0)
            return {};
    }
    Py_ssize_t count = PyList_GET_SIZE(names.get());
    if (count == 0)
        return Ref::borrow(Py_None);
    if (PyList_Sort(names.get()) < 0)
        return {};
    Ref joined = Ref::steal(PyUnicode_Join(RT_STR(", "), names.get()));
    if (!joined)
        return {};
    return Ref::steal(PyUnicode_FromFormat(
        "kolvex: %U: %zd of its %zd modules ship as bytecode inside the native module, not "
        "compiled, as Nuitka decided (experimental = \"no-unworthy\" in [tool.kolvex.nuitka] "
        "compiles them): %U",
        root.get(), count, total, joined.get()));
}

BytecodeReportScope::BytecodeReportScope(PyObject* nuitka_commands) {
    // The build command's compile loop reads each report through the reader
    // in its own module's namespace; without that seam nothing is said.
    int stood = rt::stand_in(nuitka_commands, RT_STR("parseCompilationReport"), parse_def, parse_);
    if (stood < 0)
        ok_ = stood == rt::kNoSeam && cache::doubt();
}

} // namespace modules
