#include "shipped_stubs.hpp"

#include "../../compiling/kept_source.hpp"
#include "../../runtime/expressions.hpp"
#include "../../runtime/imports.hpp"
#include "../../runtime/names.hpp"
#include "common.hpp"

using rt::Ref;

namespace modules::setup_driver {

namespace {

// 1 when the dotted name is one of kept or lies inside one, or its first
// part is in blacklist; 0 when not, -1 with the error set.
int unshipped(PyObject* name, PyObject* kept, PyObject* blacklist) {
    Ref parts = Ref::steal(PyUnicode_Partition(name, RT_STR(".")));
    int test_package =
        parts ? PySequence_Contains(blacklist, PyTuple_GET_ITEM(parts.get(), 0)) : -1;
    if (test_package != 0)
        return test_package;
    return modules::is_kept(kept, name);
}

// The module a source under the source root is ("pkg/sub/__init__.py" is
// pkg.sub), and where its stub goes below stubgen's output directory
// ("pkg/sub/__init__.pyi"): stubgen names a module after the directories
// above it, which is the path below the source root for every group.
int module_of(PyObject* relative, Ref& name, Ref& stub) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(relative);
    if (length < 3) {
        PyErr_Format(PyExc_ValueError, "no module source: %R", relative);
        return -1;
    }
    Ref stem = Ref::steal(PyUnicode_Substring(relative, 0, length - 3));
    Ref dotted =
        stem ? Ref::steal(PyUnicode_Replace(stem.get(), RT_STR("/"), RT_STR("."), -1)) : Ref();
    if (!dotted)
        return -1;
    name = dotted;
    Py_ssize_t init = PyUnicode_Tailmatch(dotted.get(), RT_STR(".__init__"), 0, PY_SSIZE_T_MAX, 1);
    if (init < 0)
        return -1;
    if (init)
        name = Ref::steal(
            PyUnicode_Substring(dotted.get(), 0, PyUnicode_GET_LENGTH(dotted.get()) - 9));
    stub = Ref::steal(PyUnicode_FromFormat("%Ui", relative));
    return name && stub ? 0 : -1;
}

} // namespace

Ref unshipped_stubs(PyObject* globals, PyObject* groups, PyObject* kept) {
    Ref source = rt::str(global(globals, RT_STR("SOURCE_PATH")).get());
    Ref blacklist = source ? global(globals, RT_STR("PACKAGE_BLACKLIST")) : Ref();
    Ref relpath = blacklist ? rt::imported_attr("os.path", "relpath") : Ref();
    Ref result = relpath ? Ref::steal(PyList_New(0)) : Ref();
    Ref kept_list = result ? Ref::steal(PySequence_List(kept)) : Ref();
    if (!kept_list)
        return {};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(groups); ++i) {
        PyObject* sources = PyTuple_GET_ITEM(PyList_GET_ITEM(groups, i), 1);
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(sources); ++j) {
            Ref relative = rt::call(relpath.get(), {PyList_GET_ITEM(sources, j), source.get()});
            Ref name, stub;
            if (!relative || module_of(relative.get(), name, stub) < 0)
                return {};
            int dropped = unshipped(name.get(), kept_list.get(), blacklist.get());
            if (dropped < 0 || (dropped && PyList_Append(result.get(), stub.get()) < 0))
                return {};
        }
    }
    return PyList_Sort(result.get()) == 0 ? result : Ref();
}

} // namespace modules::setup_driver
