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

// all_packages + found; the list itself grows when find_packages gave a list.
Ref extended(Ref all_packages, PyObject* found) {
    if (PyList_GET_SIZE(found) == 0)
        return all_packages;
    Ref listed = PyList_CheckExact(all_packages.get())
                     ? all_packages
                     : Ref::steal(PySequence_List(all_packages.get()));
    Py_ssize_t end = listed ? PyList_GET_SIZE(listed.get()) : 0;
    if (!listed || PyList_SetSlice(listed.get(), end, end, found) < 0)
        return {};
    return listed;
}

// all_packages += the namespace subpackages inside each of roots (the
// top-level packages and the namespace members).
Ref with_namespace_subpackages(PyObject* root, const Ref& all_packages, PyObject* roots) {
    Ref known = Ref::steal(PySet_New(all_packages.get()));
    Ref found = known ? Ref::steal(PyList_New(0)) : Ref();
    if (!found)
        return {};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(roots); ++i) {
        PyObject* package = PyList_GET_ITEM(roots, i);
        Ref directory = package_directory(root, package);
        if (!directory ||
            namespace_subpackages(directory.get(), package, known.get(), found.get()) < 0)
            return {};
    }
    return extended(all_packages, found.get());
}

// The members of a namespace (PEP 420) in `directory`, a directory without
// __init__.py named `dotted`: each package directory reached through
// directories without one (src/ns/lib/__init__.py is ns.lib, a member of the
// family ns that other distributions share), appended to `members`, and it
// with find_packages' subpackages of it to `found`. The namespace itself is
// no package of the project, so nothing of it ships but the modules that lie
// in it loose (src/ns/tool.py is ns.tool), appended to `modules`. Symbolic
// links to directories without __init__.py are not followed, as inside a
// package.
int namespace_members(PyObject* globals, PyObject* directory, PyObject* dotted, PyObject* found,
                      PyObject* members, PyObject* modules) {
    return for_each_entry(directory, [&](PyObject* entry, PyObject* name, std::string_view text,
                                         bool is_dir) {
        if (!is_dir) {
            if (!text.ends_with(".py"))
                return 0;
            Ref stem = rt::attr(entry, RT_STR("stem"));
            if (!stem || !PyUnicode_IsIdentifier(stem.get()))
                return stem ? 0 : -1;
            Ref module = Ref::steal(PyUnicode_FromFormat("%U.%U", dotted, stem.get()));
            return module ? PyList_Append(modules, module.get()) : -1;
        }
        if (!PyUnicode_IsIdentifier(name))
            return 0;
        Ref member = Ref::steal(PyUnicode_FromFormat("%U.%U", dotted, name));
        int is_package = member ? rt::call_test(rt::truediv(entry, RT_STR("__init__.py")).get(),
                                                RT_STR("is_file"))
                                : -1;
        if (is_package < 0)
            return -1;
        if (!is_package) {
            int is_link = rt::call_test(entry, RT_STR("is_symlink"));
            if (is_link != 0)
                return is_link < 0 ? -1 : 0;
            return namespace_members(globals, entry, member.get(), found, members, modules);
        }
        if (PyList_Append(members, member.get()) < 0 || PyList_Append(found, member.get()) < 0)
            return -1;
        // find_packages(where=str(entry)), each below the member
        Ref where = rt::str(entry);
        Ref find_packages = where ? global(globals, RT_STR("find_packages")) : Ref();
        if (!find_packages)
            return -1;
        PyObject* call_args[] = {where.get()};
        Ref below =
            Ref::steal(PyObject_Vectorcall(find_packages.get(), call_args, 0, RT_NAMES("where")));
        Ref iter = below ? Ref::steal(PyObject_GetIter(below.get())) : Ref();
        if (!iter)
            return -1;
        while (Ref sub = Ref::steal(PyIter_Next(iter.get()))) {
            Ref dotted_sub = Ref::steal(PyUnicode_FromFormat("%U.%S", member.get(), sub.get()));
            if (!dotted_sub || PyList_Append(found, dotted_sub.get()) < 0)
                return -1;
        }
        return PyErr_Occurred() ? -1 : 0;
    });
}

// The namespace members under root: those of each top-level directory that
// has no __init__.py.
int find_namespace_members(PyObject* globals, PyObject* root, PyObject* found, PyObject* members,
                           PyObject* modules) {
    return for_each_entry(
        root, [&](PyObject* entry, PyObject* name, std::string_view, bool is_dir) {
            if (!is_dir || !PyUnicode_IsIdentifier(name))
                return 0;
            int is_package =
                rt::call_test(rt::truediv(entry, RT_STR("__init__.py")).get(), RT_STR("is_file"));
            int is_link = is_package == 0 ? rt::call_test(entry, RT_STR("is_symlink")) : 0;
            if (is_package != 0 || is_link != 0)
                return is_package < 0 || is_link < 0 ? -1 : 0;
            return namespace_members(globals, entry, name, found, members, modules);
        });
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
    // Below a top-level directory without __init__.py, the members of a
    // namespace family, which find_packages does not report either.
    Ref root = rt::call(global(globals, RT_STR("Path")).get(), {args[0]});
    Ref found = root ? Ref::steal(PyList_New(0)) : Ref();
    Ref members = found ? Ref::steal(PyList_New(0)) : Ref();
    Ref loose = members ? Ref::steal(PyList_New(0)) : Ref();
    if (!loose ||
        find_namespace_members(globals, root.get(), found.get(), members.get(), loose.get()) < 0)
        return nullptr;
    all_packages = extended(all_packages, found.get());
    // Inside a package, a directory of modules without __init__.py is a
    // subpackage too (PEP 420), which find_packages does not report.
    Ref roots = all_packages ? Ref::steal(PySequence_Concat(packages.get(), members.get())) : Ref();
    if (!roots)
        return nullptr;
    all_packages = with_namespace_subpackages(root.get(), all_packages, roots.get());
    if (!all_packages)
        return nullptr;

    // return all_packages, list(set(packages) - PACKAGE_BLACKLIST) + the
    // members outside it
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
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(members.get()); ++i) {
        PyObject* member = PyList_GET_ITEM(members.get(), i);
        Ref parts = Ref::steal(PyUnicode_Partition(member, RT_STR(".")));
        int excluded =
            parts ? PySequence_Contains(blacklist.get(), PyTuple_GET_ITEM(parts.get(), 0)) : -1;
        if (excluded < 0 || (!excluded && PyList_Append(top_level.get(), member) < 0))
            return nullptr;
    }
    return PyTuple_Pack(2, all_packages.get(), top_level.get());
}

Ref package_directory(PyObject* root, PyObject* dotted) {
    Ref relative = Ref::steal(PyUnicode_Replace(dotted, RT_STR("."), RT_STR("/"), -1));
    return relative ? rt::truediv(root, relative.get()) : Ref();
}

Ref top_level_modules(PyObject* globals, PyObject* src_directory) {
    Ref root = rt::call(global(globals, RT_STR("Path")).get(), {src_directory});
    Ref modules = root ? Ref::steal(PyList_New(0)) : Ref();
    if (!modules)
        return {};
    int walked = for_each_entry(root.get(), [&](PyObject* entry, PyObject*, std::string_view text,
                                                bool is_dir) {
        if (is_dir || !text.ends_with(".py"))
            return 0;
        Ref stem = rt::attr(entry, RT_STR("stem"));
        if (!stem)
            return -1;
        return PyUnicode_IsIdentifier(stem.get()) ? PyList_Append(modules.get(), stem.get()) : 0;
    });
    return walked < 0 ? Ref() : modules;
}

Ref namespace_modules(PyObject* globals, PyObject* src_directory) {
    Ref root = rt::call(global(globals, RT_STR("Path")).get(), {src_directory});
    Ref found = root ? Ref::steal(PyList_New(0)) : Ref();
    Ref members = found ? Ref::steal(PyList_New(0)) : Ref();
    Ref modules = members ? Ref::steal(PyList_New(0)) : Ref();
    if (!modules ||
        find_namespace_members(globals, root.get(), found.get(), members.get(), modules.get()) < 0)
        return {};
    return modules;
}

Ref lone_modules(PyObject* globals, PyObject* src_directory) {
    Ref found = top_level_modules(globals, src_directory);
    Ref loose = found ? namespace_modules(globals, src_directory) : Ref();
    Py_ssize_t end = loose ? PyList_GET_SIZE(found.get()) : 0;
    if (!loose || PyList_SetSlice(found.get(), end, end, loose.get()) < 0)
        return {};
    return found;
}

} // namespace modules::setup_driver
