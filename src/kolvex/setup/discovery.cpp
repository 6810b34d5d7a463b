#include "discovery.hpp"

#include "../../runtime/expressions.hpp"
#include "../../runtime/function.hpp"
#include "../../runtime/names.hpp"
#include "common.hpp"
#include "entries.hpp"

#include <string_view>

using rt::Ref;

namespace modules::setup_driver {

namespace {

// The subpackages of the package `dotted` in `directory` that find_packages
// leaves out: directories without an __init__.py (PEP 420 namespace
// packages), and everything below them, each appended to `found` after the
// package that holds it, unless `known` has it. A directory counts when its
// name is an identifier and it holds a module at some depth; symbolic links
// are not followed, so a link to a parent cannot loop. 1 when `directory`
// holds a module at any depth, 0 when not, -1 with the error set.
int namespace_subpackages(PyObject* directory, PyObject* dotted, PyObject* known, PyObject* found) {
    int has_module = 0;
    int walked = for_each_entry(
        directory, [&](PyObject* entry, PyObject* name, std::string_view text, bool is_dir) {
            if (!is_dir) {
                if (text.ends_with(".py"))
                    has_module = 1;
                return 0;
            }
            int is_link = rt::call_test(entry, RT_STR("is_symlink"));
            if (is_link != 0 || !PyUnicode_IsIdentifier(name))
                return is_link < 0 ? -1 : 0;
            Ref sub = Ref::steal(PyUnicode_FromFormat("%U.%U", dotted, name));
            if (!sub)
                return -1;
            Py_ssize_t position = PyList_GET_SIZE(found);
            int below = namespace_subpackages(entry, sub.get(), known, found);
            if (below <= 0)
                return below;
            has_module = 1;
            int listed = PySet_Contains(known, sub.get());
            if (listed < 0 || (!listed && PyList_Insert(found, position, sub.get()) < 0))
                return -1;
            return 0;
        });
    return walked < 0 ? -1 : has_module;
}

// all_packages += the namespace subpackages inside each top-level package of
// it; the list itself grows when find_packages gave a list.
Ref with_namespace_subpackages(PyObject* globals, PyObject* src_directory, Ref all_packages,
                               PyObject* top_level) {
    Ref known = Ref::steal(PySet_New(all_packages.get()));
    Ref found = known ? Ref::steal(PyList_New(0)) : Ref();
    Ref root = found ? rt::call(global(globals, RT_STR("Path")).get(), {src_directory}) : Ref();
    if (!root)
        return {};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(top_level); ++i) {
        PyObject* package = PyList_GET_ITEM(top_level, i);
        Ref directory = rt::truediv(root.get(), package);
        if (!directory ||
            namespace_subpackages(directory.get(), package, known.get(), found.get()) < 0)
            return {};
    }
    if (PyList_GET_SIZE(found.get()) == 0)
        return all_packages;
    if (PyList_CheckExact(all_packages.get())) {
        Py_ssize_t end = PyList_GET_SIZE(all_packages.get());
        if (PyList_SetSlice(all_packages.get(), end, end, found.get()) < 0)
            return {};
        return all_packages;
    }
    Ref listed = Ref::steal(PySequence_List(all_packages.get()));
    if (!listed || PyList_SetSlice(listed.get(), PyList_GET_SIZE(listed.get()),
                                   PyList_GET_SIZE(listed.get()), found.get()) < 0)
        return {};
    return listed;
}

// A package directory under src/ whose name is no identifier cannot be
// imported under that name, compiled or not: an error, not a wheel that
// ships it.
int check_importable(PyObject* src_directory, PyObject* top_level) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(top_level); ++i) {
        PyObject* name = PyList_GET_ITEM(top_level, i);
        if (!PyUnicode_Check(name) || PyUnicode_IsIdentifier(name))
            continue;
        PyErr_Format(PyExc_Exception,
                     "%S/%U has an __init__.py, but %R is no Python identifier, so it cannot be "
                     "imported as a package; rename the directory to an identifier (letters, "
                     "digits and underscores) or move it out of %S",
                     src_directory, name, name, src_directory);
        return -1;
    }
    return 0;
}

} // namespace

// get_packages(src_directory: str = SOURCE_DIRECTORY) -> Tuple[List[str], List[str]]
PyObject* get_packages(PyObject* function, PyObject* const* args) {
    PyObject* globals = rt::function_globals(function);
    // all_packages = find_packages(where=src_directory)
    Ref find_packages = global(globals, RT_STR("find_packages"));
    if (!find_packages)
        return nullptr;
    PyObject* call_args[] = {args[0]};
    Ref all_packages =
        Ref::steal(PyObject_Vectorcall(find_packages.get(), call_args, 0, RT_NAMES("where")));
    if (!all_packages)
        return nullptr;

    // packages = [name for name in all_packages if "." not in name]
    Ref packages = Ref::steal(PyList_New(0));
    Ref iter = Ref::steal(PyObject_GetIter(all_packages.get()));
    if (!packages || !iter)
        return nullptr;
    while (Ref name = Ref::steal(PyIter_Next(iter.get()))) {
        int dotted = PySequence_Contains(name.get(), RT_STR("."));
        if (dotted < 0)
            return nullptr;
        if (!dotted && PyList_Append(packages.get(), name.get()) < 0)
            return nullptr;
    }
    if (PyErr_Occurred())
        return nullptr;
    if (check_importable(args[0], packages.get()) < 0)
        return nullptr;
    // Inside a package, a directory of modules without __init__.py is a
    // subpackage too (PEP 420), which find_packages does not report.
    all_packages = with_namespace_subpackages(globals, args[0], all_packages, packages.get());
    if (!all_packages)
        return nullptr;

    // return all_packages, list(set(packages) - PACKAGE_BLACKLIST)
    Ref distinct = Ref::steal(PySet_New(packages.get()));
    if (!distinct)
        return nullptr;
    Ref blacklist = global(globals, RT_STR("PACKAGE_BLACKLIST"));
    if (!blacklist)
        return nullptr;
    Ref kept = Ref::steal(PyNumber_Subtract(distinct.get(), blacklist.get()));
    if (!kept)
        return nullptr;
    Ref top_level = Ref::steal(PySequence_List(kept.get()));
    if (!top_level)
        return nullptr;
    return PyTuple_Pack(2, all_packages.get(), top_level.get());
}

} // namespace modules::setup_driver
