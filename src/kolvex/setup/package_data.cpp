/*
 * Builds the table of file patterns per package and extends the package list with directories that
 * exist only to hold data. Patterns from setup.cfg go in first, those from pyproject.toml are
 * appended to them, and py.typed is added last where a package lacks it. The second entry point
 * takes a table of that shape and changes the caller's package list in place. Both stop at the
 * first Python error.
 */
#include "package_data.hpp"

#include "../../runtime/expressions.hpp"
#include "../../runtime/names.hpp"
#include "../project.hpp"
#include "common.hpp"
#include "discovery.hpp"
#include "config.hpp"

using rt::Ref;

namespace modules::setup_driver {

namespace {

// setuptools' reading of a list in setup.cfg: one item a line, or split at
// commas on one line; items stripped, empty ones dropped.
Ref cfg_list(PyObject* value) {
    // One newline anywhere turns comma splitting off: "a.txt, b.txt" gives two items, while
    // "\na.txt, b.txt\nc.txt" gives "a.txt, b.txt" and "c.txt".
    int multiline = PySequence_Contains(value, RT_STR("\n"));
    if (multiline < 0)
        return {};
    Ref parts = multiline ? rt::call_method(value, RT_STR("splitlines"))
                          : rt::call_method(value, RT_STR("split"), {RT_STR(",")});
    Ref items = parts ? Ref::steal(PyList_New(0)) : Ref();
    if (!items)
        return {};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.get()); ++i) {
        Ref item = rt::call_method(PyList_GET_ITEM(parts.get(), i), RT_STR("strip"));
        if (!item ||
            (PyUnicode_GET_LENGTH(item.get()) > 0 && PyList_Append(items.get(), item.get()) < 0))
            return {};
    }
    return items;
}

// data.setdefault(package, []).extend(patterns), with "*" meaning every
// package, as setuptools reads it ("").
int add_patterns(PyObject* data, PyObject* package, PyObject* patterns) {
    if (PyUnicode_Check(package) && PyUnicode_CompareWithASCIIString(package, "*") == 0)
        package = RT_STR("");
    // A new list is stored in `data` before it is filled, so both cases end by growing the list
    // the table holds. Only the items of `patterns` are copied in; the caller's list is neither
    // kept nor changed.
    Ref files;
    int known = rt::dict_get(data, package, files);
    if (known < 0)
        return -1;
    if (!known) {
        files = Ref::steal(PyList_New(0));
        if (!files || PyDict_SetItem(data, package, files.get()) < 0)
            return -1;
    }
    Py_ssize_t end = PyList_GET_SIZE(files.get());
    return PyList_SetSlice(files.get(), end, end, patterns);
}

} // namespace

// The project's own package data ([options.package_data] of setup.cfg and
// [tool.setuptools.package-data] of pyproject.toml), and "py.typed" in every
// top-level package: {package: [pattern, ...]}, each list of its own.
// setup.cfg's section reaches setuptools only through this keyword, which
// takes its place.
Ref package_data_of(PyObject* globals, PyObject* packages) {
    Ref data = Ref::steal(PyDict_New());
    Ref setup_cfg = data ? global(globals, RT_STR("SETUP_CFG")) : Ref();
    Ref cfg = setup_cfg ? read_config(globals, setup_cfg.get(), true) : Ref();
    PyObject* section = RT_STR("options.package_data");
    Ref has_section = cfg ? rt::call_method(cfg.get(), RT_STR("has_section"), {section}) : Ref();
    // A null from any step above ends up here as -1, so one test covers the whole chain.
    int declared = has_section ? PyObject_IsTrue(has_section.get()) : -1;
    if (declared < 0)
        return {};
    if (declared) {
        Ref items = rt::call_method(cfg.get(), RT_STR("items"), {section});
        Ref pairs = items ? Ref::steal(PySequence_List(items.get())) : Ref();
        if (!pairs)
            return {};
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
            Ref pair[2];
            if (rt::unpack(PyList_GET_ITEM(pairs.get(), i), 2, pair) < 0)
                return {};
            Ref patterns = cfg_list(pair[1].get());
            if (!patterns || add_patterns(data.get(), pair[0].get(), patterns.get()) < 0)
                return {};
        }
    }
    Ref pyproject = read_pyproject(globals);
    if (!pyproject)
        return {};
    if (Ref table = project::package_data(pyproject.get())) {
        PyObject *package, *patterns;
        Py_ssize_t pos = 0;
        while (PyDict_Next(table.get(), &pos, &package, &patterns)) {
            // A value that is not a list is passed over without an error.
            if (PyList_Check(patterns) && add_patterns(data.get(), package, patterns) < 0)
                return {};
        }
    }
    Ref iter = Ref::steal(PyObject_GetIter(packages));
    if (!iter)
        return {};
    while (Ref package = Ref::steal(PyIter_Next(iter.get()))) {
        Ref typed = Ref::steal(PyList_New(1));
        if (!typed)
            return {};
        PyList_SET_ITEM(typed.get(), 0, Py_NewRef(RT_STR("py.typed")));
        // The lookup uses the package's own key, so a py.typed listed under "" does not count and
        // the package still gets its own entry. One already listed for the package is not
        // repeated.
        Ref files;
        int known = rt::dict_get(data.get(), package.get(), files);
        int has_typed = known > 0 ? PySequence_Contains(files.get(), RT_STR("py.typed")) : 0;
        if (known < 0 || has_typed < 0 ||
            (!has_typed && add_patterns(data.get(), package.get(), typed.get()) < 0))
            return {};
    }
    // PyIter_Next returns null both at the end and on failure; only the error indicator tells them
    // apart.
    if (PyErr_Occurred())
        return {};
    return data;
}

int add_data_packages(PyObject* globals, PyObject* src_dir, PyObject* all_packages,
                      PyObject* package_data) {
    if (!PyList_Check(all_packages))
        return 0;
    // Sorting puts a parent before its children: "pkg.assets" is appended before
    // "pkg.assets.icons" is looked at, which then finds its parent in the list. Unsorted, the
    // nested one could be missed.
    Ref keys = Ref::steal(PyDict_Keys(package_data));
    Ref root = keys && PyList_Sort(keys.get()) == 0
                   ? rt::call(global(globals, RT_STR("Path")).get(), {src_dir})
                   : Ref();
    if (!root)
        return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        if (!PyUnicode_Check(key))
            continue;
        // "pkg.assets" splits into "pkg" and "assets". A key without a dot, "" included, has an
        // empty parent and is skipped, as is one like "pkg.my-data", whose last part is no
        // identifier.
        Ref parts = Ref::steal(PyUnicode_RPartition(key, RT_STR(".")));
        if (!parts)
            return -1;
        PyObject* parent = PyTuple_GET_ITEM(parts.get(), 0);
        if (PyUnicode_GET_LENGTH(parent) == 0 ||
            !PyUnicode_IsIdentifier(PyTuple_GET_ITEM(parts.get(), 2)))
            continue;
        // The key itself is looked up only when its parent is listed; a key already in the list is
        // left alone, so no package appears twice.
        int inside = PySequence_Contains(all_packages, parent);
        int known = inside > 0 ? PySequence_Contains(all_packages, key) : 0;
        if (inside < 0 || known < 0)
            return -1;
        if (!inside || known)
            continue;
        Ref directory = package_directory(root.get(), key);
        // A key with no directory behind it is skipped silently. On an error, packages appended in
        // earlier rounds stay in the caller's list.
        int is_dir = directory ? rt::call_test(directory.get(), RT_STR("is_dir")) : -1;
        if (is_dir < 0 || (is_dir && PyList_Append(all_packages, key) < 0))
            return -1;
    }
    return 0;
}

} // namespace modules::setup_driver
