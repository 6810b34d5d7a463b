/*
 * Collects the Python sources that have no .pyi beside them, grouped by the namespace directory
 * they ship under. stub_sources walks the source root and hands package directories to
 * walk_package and other directories to walk_namespace, which in turn passes on the packages it
 * meets. They all file paths through add_source into the groups of one shared Walk. The groups are
 * sorted at the end and returned as a list of (where, [path text, ...]) pairs.
 */
#include "stub_sources.hpp"

#include "../../runtime/expressions.hpp"
#include "../../runtime/imports.hpp"
#include "../../runtime/names.hpp"
#include "common.hpp"
#include "entries.hpp"

using rt::Ref;

namespace modules::setup_driver {

namespace {

// State of one stub_sources call, passed by reference through the recursion.
struct Walk {
    // Borrowed from the caller, so it must outlive the walk; None means that no lone module ships.
    PyObject* py_modules;
    Ref groups; // {where: [path, ...]}
    Ref seen;   // the real paths of the directories walked: a link may lead back
};

// groups.setdefault(where, []).append(path), unless path.with_suffix(".pyi") exists.
int add_source(Walk& walk, PyObject* where, PyObject* path) {
    Ref stub = rt::call_method(path, RT_STR("with_suffix"), {RT_STR(".pyi")});
    int has_stub = stub ? rt::call_test(stub.get(), RT_STR("exists")) : -1;
    // A stub that exists counts as success, so the 1 becomes 0: a walk succeeds only with 0.
    if (has_stub != 0)
        return has_stub < 0 ? -1 : 0;
    Ref empty = Ref::steal(PyList_New(0));
    // The group is a borrowed reference that the dict keeps alive; the new list is dropped when
    // where already has one.
    PyObject* group = empty ? PyDict_SetDefault(walk.groups.get(), where, empty.get()) : nullptr;
    return group != nullptr ? PyList_Append(group, path) : -1;
}

// 1 when directory has an __init__.py, 0 when not, -1 with the error set.
int is_package(PyObject* directory) {
    return rt::call_test(rt::truediv(directory, RT_STR("__init__.py")).get(), RT_STR("is_file"));
}

// Every module in a package directory and below it: its subpackages, also
// through a link as find_packages takes them, and its namespace
// subpackages, not through a link, as discovery takes them.
int walk_package(Walk& walk, PyObject* directory, PyObject* where) {
    Ref text = rt::str(directory);
    Ref real =
        text ? rt::call(rt::imported_attr("os.path", "realpath").get(), {text.get()}) : Ref();
    int seen = real ? PySet_Contains(walk.seen.get(), real.get()) : -1;
    // The real path is recorded before the entries are visited, so a link back to a parent
    // directory ends here instead of recursing forever. A directory reachable by two paths is
    // listed once, under the path met first.
    if (seen != 0 || PySet_Add(walk.seen.get(), real.get()) < 0)
        return seen < 0 ? -1 : 0;
    return for_each_entry(
        directory, [&](PyObject* entry, PyObject* name, std::string_view file, bool is_dir) {
            // Inside a package every .py file counts, without a look at py_modules.
            if (!is_dir)
                return file.ends_with(".py") ? add_source(walk, where, entry) : 0;
            if (!PyUnicode_IsIdentifier(name))
                return 0;
            int package = is_package(entry);
            // The link test runs only for a directory without __init__.py, which lets linked
            // packages through and stops at linked namespaces.
            int is_link = package == 0 ? rt::call_test(entry, RT_STR("is_symlink")) : 0;
            if (package < 0 || is_link != 0)
                return package < 0 || is_link < 0 ? -1 : 0;
            // where stays the same however deep the package goes: ns/pkg/sub/x.py is filed under
            // "ns", not "ns/pkg/sub".
            return walk_package(walk, entry, where);
        });
}

// A module ships when the distribution builds it: py_modules holds its
// name, dotted below the namespace `dotted` when that is given.
int ships_as_module(PyObject* py_modules, PyObject* entry, PyObject* dotted = nullptr) {
    if (py_modules == Py_None)
        return 0;
    Ref stem = rt::attr(entry, RT_STR("stem"));
    // For mod.py the name is "mod" at the source root and "a.b.mod" below the namespace "a.b".
    Ref name = stem && dotted != nullptr
                   ? Ref::steal(PyUnicode_FromFormat("%U.%U", dotted, stem.get()))
                   : stem;
    return name ? PySequence_Contains(py_modules, name.get()) : -1;
}

// The members below a namespace directory `dotted`, not through a link, and
// the modules that ship from it.
int walk_namespace(Walk& walk, PyObject* directory, PyObject* dotted) {
    // The group key is a relative directory with slashes: "a.b" becomes "a/b".
    Ref where = Ref::steal(PyUnicode_Replace(dotted, RT_STR("."), RT_STR("/"), -1));
    if (!where)
        return -1;
    return for_each_entry(directory, [&](PyObject* entry, PyObject* name, std::string_view file,
                                         bool is_dir) {
        if (!is_dir) {
            // A loose module here needs its dotted name in py_modules; 0 skips it and -1 passes
            // the error on.
            int ships = file.ends_with(".py") ? ships_as_module(walk.py_modules, entry, dotted) : 0;
            return ships > 0 ? add_source(walk, where.get(), entry) : ships;
        }
        if (!PyUnicode_IsIdentifier(name))
            return 0;
        int package = is_package(entry);
        // Packages are tested before links, so a linked package is still walked, while a linked
        // plain directory is skipped below. That keeps this recursion free of loops without the
        // seen set.
        if (package != 0)
            return package < 0 ? -1 : walk_package(walk, entry, where.get());
        int is_link = rt::call_test(entry, RT_STR("is_symlink"));
        if (is_link != 0)
            return is_link < 0 ? -1 : 0;
        Ref deeper = Ref::steal(PyUnicode_FromFormat("%U.%U", dotted, name));
        return deeper ? walk_namespace(walk, entry, deeper.get()) : -1;
    });
}

} // namespace

Ref stub_sources(PyObject* globals, PyObject* py_modules) {
    Ref source = rt::str(global(globals, RT_STR("SOURCE_PATH")).get());
    Ref root = source ? rt::call(global(globals, RT_STR("Path")).get(), {source.get()}) : Ref();
    Walk walk{py_modules, Ref::steal(PyDict_New()), Ref::steal(PySet_New(nullptr))};
    if (!root || !walk.groups || !walk.seen)
        return {};
    // Top-level modules and everything in top-level packages share the empty key, as no namespace
    // directory lies above them.
    PyObject* top = RT_STR("");
    int walked = for_each_entry(
        root.get(), [&](PyObject* entry, PyObject* name, std::string_view file, bool is_dir) {
            if (!is_dir) {
                int ships = file.ends_with(".py") ? ships_as_module(py_modules, entry) : 0;
                return ships > 0 ? add_source(walk, top, entry) : ships;
            }
            if (!PyUnicode_IsIdentifier(name))
                return 0;
            int package = is_package(entry);
            if (package != 0)
                return package < 0 ? -1 : walk_package(walk, entry, top);
            int is_link = rt::call_test(entry, RT_STR("is_symlink"));
            if (is_link != 0)
                return is_link < 0 ? -1 : 0;
            // At the root the directory's own name is the whole dotted name; deeper levels append
            // to it.
            return walk_namespace(walk, entry, name);
        });
    Ref wheres = walked == 0 ? Ref::steal(PyDict_Keys(walk.groups.get())) : Ref();
    // Sorting the keys here, and the paths of each group below, makes the result independent of
    // the order in which directories were read.
    Ref result = wheres && PyList_Sort(wheres.get()) == 0 ? Ref::steal(PyList_New(0)) : Ref();
    if (!result)
        return {};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(wheres.get()); ++i) {
        PyObject* where = PyList_GET_ITEM(wheres.get(), i);
        PyObject* paths = PyDict_GetItemWithError(walk.groups.get(), where);
        // The paths are sorted as path objects, before they are turned into text.
        if (paths == nullptr || PyList_Sort(paths) < 0)
            return {};
        Ref texts = Ref::steal(PyList_New(PyList_GET_SIZE(paths)));
        for (Py_ssize_t j = 0; texts && j < PyList_GET_SIZE(paths); ++j) {
            Ref text = rt::str(PyList_GET_ITEM(paths, j));
            if (!text)
                return {};
            // The list slot takes over the reference, hence the release.
            PyList_SET_ITEM(texts.get(), j, text.release());
        }
        Ref pair = texts ? Ref::steal(PyTuple_Pack(2, where, texts.get())) : Ref();
        if (!pair || PyList_Append(result.get(), pair.get()) < 0)
            return {};
    }
    return result;
}

} // namespace modules::setup_driver
