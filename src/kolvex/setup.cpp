// kolvex.setup: finds the project's packages, settles its metadata and makes
// the one setup() call of a build, plain or through Nuitka.
#include "../extension/prologue.hpp"
#include "../runtime/blocks.hpp"
#include "../runtime/classes.hpp"
#include "../runtime/expressions.hpp"
#include "../runtime/function.hpp"
#include "../runtime/imports.hpp"
#include "../runtime/names.hpp"
#include "kept_source.hpp"
#include "project.hpp"
#include "setup_cache.hpp"
#include "stubgen_child.hpp"

#include <string_view>

using rt::Ref;

namespace modules {

namespace {

extension::ModuleFile file = {"kolvex/setup.py", nullptr};

Ref global(PyObject* globals, PyObject* name) {
    return rt::lookup_global(globals, name);
}

// Hidden entries, caches and egg-info are no part of a package or a layout.
bool is_ignored_entry(std::string_view name) {
    return name.starts_with(".") || name == "__pycache__" || name.ends_with(".egg-info");
}

// for entry in sorted(directory.iterdir()) (none when it is no directory),
// hidden entries, caches and egg-info passed over: visit(entry, name, text,
// is_dir), 0 to go on or -1 with the error set, which ends the walk.
template <typename Visit> int for_each_entry(PyObject* directory, Visit visit) {
    int is_dir = rt::call_test(directory, RT_STR("is_dir"));
    if (is_dir <= 0)
        return is_dir;
    Ref listing = rt::call_method(directory, RT_STR("iterdir"));
    Ref entries = listing ? Ref::steal(PySequence_List(listing.get())) : Ref();
    if (!entries || PyList_Sort(entries.get()) < 0)
        return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
        PyObject* entry = PyList_GET_ITEM(entries.get(), i);
        Ref name = rt::attr(entry, RT_STR("name"));
        const char* utf8 = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
        if (utf8 == nullptr)
            return -1;
        std::string_view text(utf8);
        if (is_ignored_entry(text))
            continue;
        int entry_is_dir = rt::call_test(entry, RT_STR("is_dir"));
        if (entry_is_dir < 0 || visit(entry, name.get(), text, entry_is_dir != 0) < 0)
            return -1;
    }
    return 0;
}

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

// importlib.util, read anew at each use.
Ref importlib_util(PyObject* globals) {
    return rt::attr(global(globals, RT_STR("importlib")).get(), RT_STR("util"));
}

// What running a package's code changes in the build process: the modules it
// imports, the finders cached for their directories, the bytecode files it
// would write beside the sources, the import path and hooks (a package that
// puts its own directory on sys.path would have setuptools import its
// wheel.py), and the working directory.
struct ImportState {
    Ref modules, finders; // copies of sys.modules and sys.path_importer_cache
    Ref dont_write_bytecode;
    static constexpr const char* kLists[] = {"path", "meta_path", "path_hooks"};
    Ref lists[3], contents[3]; // each sys list object, and a copy of what it held
    Ref os, cwd;
};

Ref copy_of(PyObject* dict) {
    if (dict == nullptr || !PyDict_Check(dict)) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, "sys.path_importer_cache is not a dict");
        return {};
    }
    return Ref::steal(PyDict_Copy(dict));
}

int save_import_state(ImportState& state) {
    state.modules = copy_of(PyImport_GetModuleDict());
    if (!state.modules)
        return -1;
    state.finders = copy_of(PySys_GetObject("path_importer_cache"));
    if (!state.finders)
        return -1;
    for (int i = 0; i < 3; ++i) {
        state.lists[i] = Ref::borrow(PySys_GetObject(ImportState::kLists[i]));
        if (state.lists[i] &&
            !(state.contents[i] = Ref::steal(PySequence_List(state.lists[i].get()))))
            return -1;
    }
    state.os = rt::import_module("os");
    state.cwd = rt::call(rt::attr(state.os.get(), RT_STR("getcwd")).get());
    if (!state.cwd)
        return -1;
    state.dont_write_bytecode = Ref::borrow(PySys_GetObject("dont_write_bytecode"));
    return PySys_SetObject("dont_write_bytecode", Py_True);
}

// The mapping as it was: what came in goes, what was replaced or removed comes back.
int restore_dict(PyObject* dict, PyObject* before) {
    Ref names = Ref::steal(PyDict_Keys(dict));
    if (!names)
        return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
        PyObject* name = PyList_GET_ITEM(names.get(), i);
        int known = PyDict_Contains(before, name);
        if (known < 0 || (!known && PyDict_DelItem(dict, name) < 0))
            return -1;
    }
    Py_ssize_t pos = 0;
    PyObject *name, *value;
    while (PyDict_Next(before, &pos, &name, &value)) {
        Ref now;
        int found = rt::dict_get(dict, name, now);
        if (found < 0)
            return -1;
        if ((!found || now.get() != value) && PyDict_SetItem(dict, name, value) < 0)
            return -1;
    }
    return 0;
}

// sys.<name> = before; before[:] = contents: the same list object, holding what it held.
int restore_list(const char* name, PyObject* before, PyObject* contents) {
    if (before == nullptr)
        return 0;
    if (PySys_GetObject(name) != before && PySys_SetObject(name, before) < 0)
        return -1;
    return PySequence_SetSlice(before, 0, PY_SSIZE_T_MAX, contents);
}

int restore_import_state(const ImportState& state) {
    PyObject* finders = PySys_GetObject("path_importer_cache");
    if (restore_dict(PyImport_GetModuleDict(), state.modules.get()) < 0 ||
        (finders != nullptr && PyDict_Check(finders) &&
         restore_dict(finders, state.finders.get()) < 0))
        return -1;
    for (int i = 0; i < 3; ++i) {
        if (restore_list(ImportState::kLists[i], state.lists[i].get(), state.contents[i].get()) < 0)
            return -1;
    }
    if (!rt::call(rt::attr(state.os.get(), RT_STR("chdir")).get(), {state.cwd.get()}))
        return -1;
    PyObject* flag = state.dont_write_bytecode ? state.dont_write_bytecode.get() : Py_False;
    return PySys_SetObject("dont_write_bytecode", flag);
}

// load_module(package: str, src_directory: Path = SOURCE_PATH) -> ModuleType
PyObject* load_module(PyObject* function, PyObject* const* args) {
    PyObject* globals = rt::function_globals(function);
    PyObject* package = args[0];
    // module_init_path = src_directory / package / "__init__.py"
    Ref package_dir = rt::truediv(args[1], package);
    Ref module_init_path = rt::truediv(package_dir.get(), RT_STR("__init__.py"));
    if (!module_init_path)
        return nullptr;

    // spec = importlib.util.spec_from_file_location(
    //     package, str(module_init_path), submodule_search_locations=[str(package_dir)])
    // The search location makes the module a package, so its relative imports resolve.
    Ref spec_from_file_location =
        rt::attr(importlib_util(globals).get(), RT_STR("spec_from_file_location"));
    if (!spec_from_file_location)
        return nullptr;
    Ref location = rt::str(module_init_path.get());
    if (!location)
        return nullptr;
    Ref search = rt::str(package_dir.get());
    Ref locations = search ? Ref::steal(Py_BuildValue("[O]", search.get())) : Ref();
    if (!locations)
        return nullptr;
    PyObject* spec_args[] = {package, location.get(), locations.get()};
    Ref spec = Ref::steal(PyObject_Vectorcall(spec_from_file_location.get(), spec_args, 2,
                                              RT_NAMES("submodule_search_locations")));
    if (!spec)
        return nullptr;

    // module = importlib.util.module_from_spec(spec)
    Ref module_from_spec = rt::attr(importlib_util(globals).get(), RT_STR("module_from_spec"));
    Ref module = rt::call(module_from_spec.get(), {spec.get()});
    if (!module)
        return nullptr;

    // sys.modules[package] is the module only while its code runs; afterwards
    // the build process has the modules it had before, and none it imported.
    ImportState state;
    if (save_import_state(state) < 0)
        return nullptr;
    // try: sys.modules[package] = module; spec.loader.exec_module(module)
    // except ImportError: pass  (it may import what the build machine lacks;
    //                            what it bound before that still counts)
    Ref done;
    if (PyDict_SetItem(PyImport_GetModuleDict(), package, module.get()) == 0) {
        Ref exec_module =
            rt::attr(rt::attr(spec.get(), RT_STR("loader")).get(), RT_STR("exec_module"));
        done = rt::call(exec_module.get(), {module.get()});
    }
    if (!done && PyErr_ExceptionMatches(PyExc_ImportError)) {
        PyErr_Clear();
        done = Ref::borrow(Py_None);
    } else if (!done && PyErr_ExceptionMatches(PyExc_SystemExit)) {
        // It would end the front end's hook process with no word of why.
        rt::ExceptBlock exit;
        Ref code = rt::attr(exit.exception(), RT_STR("code"));
        if (code)
            PyErr_Format(PyExc_Exception,
                         "%U called sys.exit(%R) while kolvex ran it to read the project's "
                         "metadata; a package must not exit when it is imported",
                         location.get(), code.get());
    }
    // finally: the import state as it was
    done = rt::try_finally(done, [&] { return restore_import_state(state); });
    return done ? module.release() : nullptr;
}

// cfg = ConfigParser(); cfg.read(config). A file that is not UTF-8 text is
// an error that names it (setuptools reads it as UTF-8 as well).
Ref read_config(PyObject* globals, PyObject* config, bool keep_case = false) {
    Ref cfg = rt::call(global(globals, RT_STR("ConfigParser")).get());
    if (!cfg)
        return {};
    // cfg.optionxform = str: package names keep their case, as setuptools reads them.
    if (keep_case && PyObject_SetAttr(cfg.get(), RT_STR("optionxform"),
                                      reinterpret_cast<PyObject*>(&PyUnicode_Type)) < 0)
        return {};
    if (rt::call_method(cfg.get(), RT_STR("read"), {config}))
        return cfg;
    if (PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
        rt::ExceptBlock error;
        PyErr_Format(PyExc_Exception, "%S is not valid UTF-8 text (%S); save it as UTF-8", config,
                     error.exception());
    }
    return {};
}

// The project's pyproject.toml, parsed; None when the project has none.
Ref read_pyproject(PyObject* globals) {
    Ref path = rt::truediv(global(globals, RT_STR("ROOT_PATH")).get(), RT_STR("pyproject.toml"));
    int exists = path ? rt::call_test(path.get(), RT_STR("is_file")) : -1;
    if (exists <= 0)
        return exists < 0 ? Ref() : Ref::borrow(Py_None);
    Ref tomllib = rt::import_module(RT_STR("tomllib"));
    return tomllib ? project::parse(tomllib.get(), path.get()) : Ref();
}

// cfg.<method>("metadata", option)
Ref metadata_option(PyObject* cfg, PyObject* method, PyObject* option) {
    return rt::call_method(cfg, method, {RT_STR("metadata"), option});
}

int has_option(PyObject* cfg, PyObject* option) {
    Ref found = metadata_option(cfg, RT_STR("has_option"), option);
    return found ? PyObject_IsTrue(found.get()) : -1;
}

// separator.join(items)
Ref joined(PyObject* separator, PyObject* items) {
    return Ref::steal(PyUnicode_Join(separator, items));
}

// items.append(format % value)
int append_format(PyObject* items, const char* format, PyObject* value, PyObject* more = nullptr) {
    Ref item = Ref::steal(PyUnicode_FromFormat(format, value, more));
    return item ? PyList_Append(items, item.get()) : -1;
}

// A directory's entries by kind, each list sorted: packages (with an
// __init__.py), other directories, and module files. Hidden entries, caches
// and egg-info are no part of a layout.
struct Survey {
    Ref packages, directories, modules;
};

int survey(PyObject* directory, Survey& found) {
    for (Ref* kind : {&found.packages, &found.directories, &found.modules}) {
        *kind = Ref::steal(PyList_New(0));
        if (!*kind)
            return -1;
    }
    return for_each_entry(directory, [&](PyObject* entry, PyObject* name, std::string_view text,
                                         bool is_dir) {
        PyObject* kind = nullptr;
        if (is_dir) {
            int is_package =
                rt::call_test(rt::truediv(entry, RT_STR("__init__.py")).get(), RT_STR("is_file"));
            if (is_package < 0)
                return -1;
            kind = is_package ? found.packages.get() : found.directories.get();
        } else if (text.ends_with(".py")) {
            kind = found.modules.get();
        }
        return kind != nullptr ? PyList_Append(kind, name) : 0;
    });
}

// Two or more top-level packages and no name to choose between them.
Ref too_many_packages_note(PyObject* source, PyObject* modules) {
    Ref names = Ref::steal(PySequence_List(modules));
    if (!names || PyList_Sort(names.get()) < 0)
        return {};
    Ref listed = joined(RT_STR(", "), names.get());
    if (!listed)
        return {};
    return Ref::steal(PyUnicode_FromFormat(
        "kolvex found %zd top-level packages under %U/: %U. Without a name in the [metadata] "
        "section of setup.cfg or a static name in the [project] table of pyproject.toml the "
        "project must have exactly one top-level package there besides tests: keep one (the "
        "others can become its subpackages), or name the project; a name equal to one of the "
        "packages, such as \"name = %U\" in setup.cfg or name = \"%U\" in [project] (the "
        "spelling may differ in case, \"-\" and \"_\"), takes the version, author and "
        "description from that package.",
        PyList_GET_SIZE(names.get()), source, listed.get(), PyList_GET_ITEM(names.get(), 0),
        PyList_GET_ITEM(names.get(), 0)));
}

// No src/ directory: the packages may sit in the project root (a flat layout).
Ref no_source_directory_note(PyObject* globals, PyObject* source) {
    Survey root;
    if (survey(global(globals, RT_STR("ROOT_PATH")).get(), root) < 0)
        return {};
    if (PyList_GET_SIZE(root.packages.get()) == 0)
        return Ref::steal(PyUnicode_FromFormat(
            "kolvex found no %U/ directory. kolvex builds the packages under %U/: put the "
            "project's package there, as %U/<name>/__init__.py.",
            source, source, source));
    Ref listed = joined(RT_STR(", "), root.packages.get());
    if (!listed)
        return {};
    return Ref::steal(PyUnicode_FromFormat(
        "kolvex found no %U/ directory, and the package %U in the project root (a flat "
        "layout). kolvex builds the packages under %U/ only: move the project's package "
        "there, as %U/%U/__init__.py.",
        source, listed.get(), source, source, PyList_GET_ITEM(root.packages.get(), 0)));
}

// A src/ directory without a package of the project's own.
Ref no_package_note(PyObject* source_path, PyObject* source) {
    Survey found;
    if (survey(source_path, found) < 0)
        return {};
    Ref seen = Ref::steal(PyList_New(0));
    if (!seen)
        return {};
    Ref advice = Ref::steal(PyList_New(0));
    if (!advice)
        return {};
    PyObject* tests = RT_STR("tests");
    if (PyList_GET_SIZE(found.packages.get()) > 0) {
        Ref listed = joined(RT_STR(", "), found.packages.get());
        int has_tests = listed ? PySequence_Contains(found.packages.get(), tests) : -1;
        if (has_tests < 0 || append_format(seen.get(), "the package %U", listed.get()) < 0)
            return {};
        if (has_tests && append_format(advice.get(),
                                       " A package named %U is never taken for the project's "
                                       "own package; it ships beside it.",
                                       tests) < 0)
            return {};
    }
    if (PyList_GET_SIZE(found.modules.get()) > 0) {
        Ref listed = joined(RT_STR(", "), found.modules.get());
        if (!listed || append_format(seen.get(), "the module file %U", listed.get()) < 0 ||
            append_format(advice.get(),
                          " kolvex builds packages, not single modules: make a module file "
                          "such as %U a package directory with an __init__.py.",
                          PyList_GET_ITEM(found.modules.get(), 0)) < 0)
            return {};
    }
    if (PyList_GET_SIZE(found.directories.get()) > 0) {
        Ref listed = joined(RT_STR(", "), found.directories.get());
        if (!listed ||
            append_format(seen.get(), "the directory %U without an __init__.py", listed.get()) <
                0 ||
            append_format(advice.get(),
                          " A directory is a package only with an __init__.py in it, as "
                          "%U/%U/__init__.py.",
                          source, PyList_GET_ITEM(found.directories.get(), 0)) < 0)
            return {};
    }
    Ref listing = PyList_GET_SIZE(seen.get()) > 0 ? joined(RT_STR("; "), seen.get())
                                                  : Ref::borrow(RT_STR("nothing"));
    Ref advised = joined(RT_STR(""), advice.get());
    if (!listing || !advised)
        return {};
    return Ref::steal(PyUnicode_FromFormat(
        "kolvex found %U under %U/, and no package of the project's own. The project's "
        "package goes there, as %U/<name>/__init__.py.%U",
        listing.get(), source, source, advised.get()));
}

// What kolvex found under src/ instead of exactly one top-level package, and
// what the project must do: the note on the unpacking error.
Ref layout_note(PyObject* globals, PyObject* modules) {
    Ref source_path = global(globals, RT_STR("SOURCE_PATH"));
    Ref source = rt::str(source_path.get());
    Py_ssize_t count = source ? PyObject_Length(modules) : -1;
    if (count < 0)
        return {};
    if (count > 1)
        return too_many_packages_note(source.get(), modules);
    int has_source = rt::call_test(source_path.get(), RT_STR("is_dir"));
    if (has_source < 0)
        return {};
    if (!has_source)
        return no_source_directory_note(globals, source.get());
    return no_package_note(source_path.get(), source.get());
}

// except ValueError as error: error.add_note(layout_note(modules)); raise
void add_layout_note(PyObject* globals, PyObject* modules) {
    rt::ExceptBlock error;
    Ref note = layout_note(globals, modules);
    if (!note || !rt::call_method(error.exception(), RT_STR("add_note"), {note.get()}))
        return;
    error.reraise();
}

// getattr(module, name): 1 with out set, 0 when the module has no such
// attribute, -1 with the error set. An ImportError counts as missing as well
// as an AttributeError: a lazy __version__ that asks importlib.metadata about
// the distribution being built raises PackageNotFoundError, since that is not
// installed yet.
int metadata_attr(PyObject* module, PyObject* name, Ref& out) {
    int found = rt::optional_attr(module, name, out);
    if (found < 0 && PyErr_ExceptionMatches(PyExc_ImportError)) {
        PyErr_Clear();
        return 0;
    }
    return found;
}

// The names kolvex reads from the package.
constexpr const char* kMetadataNames[] = {"__version__", "__author__", "__desc__"};

// {name: value} for each of kMetadataNames that the package's __init__.py
// binds to a literal string at its top level (`__version__ = "1.0"`, also
// annotated or chained), read from its syntax tree without running it.
Ref literal_metadata(PyObject* globals, PyObject* package) {
    Ref init = rt::truediv(rt::truediv(global(globals, RT_STR("SOURCE_PATH")).get(), package).get(),
                           "__init__.py");
    int exists = init ? rt::call_test(init.get(), RT_STR("is_file")) : -1;
    if (exists <= 0)
        return exists < 0 ? Ref() : Ref::steal(PyDict_New());
    Ref source = rt::call_method(init.get(), RT_STR("read_bytes"));
    Ref filename = source ? rt::str(init.get()) : Ref();
    Ref ast = filename ? rt::import_module(RT_STR("ast")) : Ref();
    Ref tree =
        ast ? rt::call(rt::attr(ast.get(), RT_STR("parse")).get(), {source.get(), filename.get()})
            : Ref();
    Ref body = tree ? rt::attr(tree.get(), RT_STR("body")) : Ref();
    Ref statements = body ? Ref::steal(PySequence_List(body.get())) : Ref();
    if (!statements)
        return {};
    Ref assign = rt::attr(ast.get(), RT_STR("Assign"));
    Ref ann_assign = assign ? rt::attr(ast.get(), RT_STR("AnnAssign")) : Ref();
    Ref constant = ann_assign ? rt::attr(ast.get(), RT_STR("Constant")) : Ref();
    Ref name_node = constant ? rt::attr(ast.get(), RT_STR("Name")) : Ref();
    Ref found = name_node ? Ref::steal(PyDict_New()) : Ref();
    if (!found)
        return {};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(statements.get()); ++i) {
        PyObject* statement = PyList_GET_ITEM(statements.get(), i);
        // targets = statement.targets, or [statement.target] when annotated
        Ref targets;
        int plain = PyObject_IsInstance(statement, assign.get());
        int annotated = plain == 0 ? PyObject_IsInstance(statement, ann_assign.get()) : 0;
        if (plain < 0 || annotated < 0)
            return {};
        if (plain) {
            targets = rt::attr(statement, RT_STR("targets"));
        } else if (annotated) {
            Ref target = rt::attr(statement, RT_STR("target"));
            targets = target ? Ref::steal(PyTuple_Pack(1, target.get())) : Ref();
        } else {
            continue;
        }
        Ref value = targets ? rt::attr(statement, RT_STR("value")) : Ref();
        if (!value)
            return {};
        int is_constant = PyObject_IsInstance(value.get(), constant.get());
        if (is_constant < 0)
            return {};
        Ref literal = is_constant ? rt::attr(value.get(), RT_STR("value")) : Ref::borrow(Py_None);
        if (!literal)
            return {};
        if (!PyUnicode_Check(literal.get()))
            continue;
        Ref each = Ref::steal(PySequence_List(targets.get()));
        if (!each)
            return {};
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(each.get()); ++j) {
            PyObject* target = PyList_GET_ITEM(each.get(), j);
            int is_name = PyObject_IsInstance(target, name_node.get());
            if (is_name < 0)
                return {};
            Ref id = is_name ? rt::attr(target, RT_STR("id")) : Ref::borrow(Py_None);
            if (!id)
                return {};
            for (const char* wanted : kMetadataNames) {
                if (PyUnicode_Check(id.get()) &&
                    PyUnicode_CompareWithASCIIString(id.get(), wanted) == 0 &&
                    PyDict_SetItem(found.get(), id.get(), literal.get()) < 0)
                    return {};
            }
        }
    }
    return found;
}

// The package's metadata attributes, where one that running __init__.py did
// not bind (it stopped at an import the build environment lacks, before the
// assignment) comes from the literal in the file itself.
struct PackageMetadata {
    PyObject* globals;
    PyObject* package;
    PyObject* module;
    Ref literals; // literal_metadata(), read on first need

    // getattr(module, name, <literal>, fallback)
    Ref get(PyObject* name, PyObject* fallback) {
        Ref value;
        int found = metadata_attr(module, name, value);
        if (found != 0)
            return found < 0 ? Ref() : value;
        if (!literals && !(literals = literal_metadata(globals, package)))
            return {};
        int listed = rt::dict_get(literals.get(), name, value);
        if (listed < 0)
            return {};
        return listed ? value : Ref::borrow(fallback);
    }
};

// The next character of a name in its PEP 503 form (lower case, each run of
// "-", "_" and "." one "-"), from position i on; 0 at the end.
char next_normalized(std::string_view name, size_t& i) {
    if (i >= name.size())
        return 0;
    char c = name[i++];
    if (c == '-' || c == '_' || c == '.') {
        while (i < name.size() && (name[i] == '-' || name[i] == '_' || name[i] == '.'))
            ++i;
        return '-';
    }
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether two names are the same project name (PEP 503).
bool same_name(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    for (;;) {
        char x = next_normalized(a, i), y = next_normalized(b, j);
        if (x != y)
            return false;
        if (x == 0)
            return true;
    }
}

// The element of modules that is the same project name as name: 1 with out
// set, 0 when none is, -1 with the error set.
int package_named(PyObject* modules, PyObject* name, Ref& out) {
    const char* wanted = PyUnicode_AsUTF8(name);
    Ref listed = wanted ? Ref::steal(PySequence_List(modules)) : Ref();
    if (!listed)
        return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed.get()); ++i) {
        PyObject* package = PyList_GET_ITEM(listed.get(), i);
        const char* text = PyUnicode_Check(package) ? PyUnicode_AsUTF8(package) : "";
        if (text == nullptr)
            return -1;
        if (same_name(text, wanted)) {
            out = Ref::borrow(package);
            return 1;
        }
    }
    return 0;
}

// With several top-level packages and no name in setup.cfg, a static
// [project] name chooses: 1 with name set (and package, when one of modules
// has that name), 0 when pyproject.toml names nothing, -1 with the error set.
int project_name_choice(PyObject* globals, PyObject* modules, Ref& name, Ref& package) {
    Ref count = Ref::steal(PySequence_List(modules));
    if (!count)
        return -1;
    if (PyList_GET_SIZE(count.get()) < 2)
        return 0;
    Ref pyproject = read_pyproject(globals);
    if (!pyproject)
        return -1;
    Ref project_name = project::static_name(pyproject.get());
    if (!project_name)
        return 0;
    name = project_name;
    return package_named(modules, name.get(), package) < 0 ? -1 : 1;
}

// load_setup_meta(config: Path, modules: List[str]) -> Tuple[str, str, str, str]
PyObject* load_setup_meta(PyObject* function, PyObject* const* args) {
    PyObject* globals = rt::function_globals(function);
    PyObject* config = args[0];
    PyObject* modules = args[1];
    // cfg = ConfigParser(); cfg.read(config)
    Ref cfg = read_config(globals, config);
    if (!cfg)
        return nullptr;

    // The project's name, and the package its metadata comes from, if any.
    Ref name, package;
    int has_name = has_option(cfg.get(), RT_STR("name"));
    if (has_name < 0)
        return nullptr;
    if (has_name) {
        name = metadata_option(cfg.get(), RT_STR("get"), RT_STR("name"));
        if (!name)
            return nullptr;
        int is_project_package = PySequence_Contains(modules, name.get());
        if (is_project_package < 0)
            return nullptr;
        if (is_project_package)
            package = name;
    } else {
        // name, = modules
        int unpacked = rt::unpack(modules, 1, &name);
        if (unpacked == rt::kWrongCount) {
            // Unless a static [project] name chooses among several packages.
            rt::SavedError error;
            int chosen = project_name_choice(globals, modules, name, package);
            if (chosen < 0)
                return nullptr;
            if (chosen == 0) {
                error.restore();
                add_layout_note(globals, modules);
                return nullptr;
            }
        } else if (unpacked < 0) {
            return nullptr;
        } else {
            package = name;
        }
    }

    PyObject* empty = RT_STR("");
    Ref version = Ref::borrow(empty), author = version, desc = version;
    if (package) {
        Ref module = rt::call(global(globals, RT_STR("load_module")).get(), {package.get()});
        if (!module)
            return nullptr;
        PackageMetadata read{globals, package.get(), module.get(), {}};
        int present = has_option(cfg.get(), RT_STR("version"));
        if (present < 0)
            return nullptr;
        if (!present && !(version = read.get(RT_STR("__version__"), empty)))
            return nullptr;
        present = has_option(cfg.get(), RT_STR("author"));
        if (present < 0)
            return nullptr;
        if (!present && !(author = read.get(RT_STR("__author__"), empty)))
            return nullptr;
        present = has_option(cfg.get(), RT_STR("description"));
        if (present < 0)
            return nullptr;
        if (!present) {
            Ref doc;
            int has_doc = metadata_attr(module.get(), RT_STR("__doc__"), doc);
            if (has_doc < 0)
                return nullptr;
            if (!has_doc)
                doc = Ref::borrow(empty);
            if (!(desc = read.get(RT_STR("__desc__"), doc.get())))
                return nullptr;
        }
    }
    return PyTuple_Pack(4, name.get(), version.get(), author.get(), desc.get());
}

// What both setup() calls share: the packages below src_dir and the metadata.
struct Project {
    Ref all_packages, packages, name, version, author, desc;
};

// A valid distribution name (PEP 508): ASCII letters and digits, with ".",
// "_" and "-" between them.
bool is_distribution_name(std::string_view name) {
    auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (name.empty() || !alnum(name.front()) || !alnum(name.back()))
        return false;
    for (char c : name) {
        if (!alnum(c) && c != '.' && c != '_' && c != '-')
            return false;
    }
    return true;
}

// What setup() would otherwise build without a word: a project without a
// version anywhere (setuptools would call it 0.0.0), or one whose name is no
// distribution name. setup.cfg and pyproject.toml are read only then.
int check_name_and_version(PyObject* globals, const Project& project) {
    PyObject* name = project.name.get();
    PyObject* version = project.version.get();
    bool no_version = PyUnicode_Check(version) && PyUnicode_GET_LENGTH(version) == 0;
    const char* name_text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : "";
    if (name_text == nullptr)
        return -1;
    bool bad_name = PyUnicode_Check(name) && !is_distribution_name(name_text);
    if (!no_version && !bad_name)
        return 0;
    Ref setup_cfg = global(globals, RT_STR("SETUP_CFG"));
    Ref cfg = setup_cfg ? read_config(globals, setup_cfg.get()) : Ref();
    Ref pyproject = cfg ? read_pyproject(globals) : Ref();
    if (!pyproject)
        return -1;
    if (bad_name && !project::static_name(pyproject.get())) {
        int in_cfg = has_option(cfg.get(), RT_STR("name"));
        if (in_cfg < 0)
            return -1;
        PyErr_Format(PyExc_Exception,
                     "the project's name %R (%s) is no valid distribution name, which has only "
                     "ASCII letters, digits and \".\", \"_\", \"-\" between them; set one as name "
                     "= \"...\" in the [project] table of pyproject.toml%s",
                     name,
                     in_cfg ? "from the [metadata] section of setup.cfg"
                            : "the name of its package under src/",
                     in_cfg ? ", or mend it in setup.cfg"
                            : " or in the [metadata] section of setup.cfg");
        return -1;
    }
    if (!no_version)
        return 0;
    int in_cfg = has_option(cfg.get(), RT_STR("version"));
    if (in_cfg != 0)
        return in_cfg < 0 ? -1 : 0;
    if (project::declares_version(pyproject.get()))
        return 0;
    PyErr_Format(PyExc_Exception,
                 "kolvex found no version for the project %R; set it in one of three places: "
                 "version in the [metadata] section of setup.cfg; a static version = \"...\" in "
                 "the [project] table of pyproject.toml, or version under "
                 "[tool.setuptools.dynamic] there; or __version__ = \"...\" in the package's "
                 "src/<package>/__init__.py, where kolvex reads it when the project's name is "
                 "the package's",
                 name);
    return -1;
}

int settle_project(PyObject* globals, PyObject* src_dir, Project& project) {
    // all_packages, packages = get_packages(src_dir)
    Ref found = rt::call(global(globals, RT_STR("get_packages")).get(), {src_dir});
    Ref lists[2];
    if (!found || rt::unpack(found.get(), 2, lists) < 0)
        return -1;
    project.all_packages = lists[0];
    project.packages = lists[1];

    // name, version, author, desc = load_setup_meta(SETUP_CFG, packages)
    Ref load_setup_meta_func = global(globals, RT_STR("load_setup_meta"));
    if (!load_setup_meta_func)
        return -1;
    Ref setup_cfg = global(globals, RT_STR("SETUP_CFG"));
    Ref meta = rt::call(load_setup_meta_func.get(), {setup_cfg.get(), project.packages.get()});
    Ref fields[4];
    if (!meta || rt::unpack(meta.get(), 4, fields) < 0)
        return -1;
    project.name = fields[0];
    project.version = fields[1];
    project.author = fields[2];
    project.desc = fields[3];
    return check_name_and_version(globals, project);
}

// setuptools' reading of a list in setup.cfg: one item a line, or split at
// commas on one line; items stripped, empty ones dropped.
Ref cfg_list(PyObject* value) {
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
        Ref files;
        int known = rt::dict_get(data.get(), package.get(), files);
        int has_typed = known > 0 ? PySequence_Contains(files.get(), RT_STR("py.typed")) : 0;
        if (known < 0 || has_typed < 0 ||
            (!has_typed && add_patterns(data.get(), package.get(), typed.get()) < 0))
            return {};
    }
    if (PyErr_Occurred())
        return {};
    return data;
}

// An empty field goes to setup() as None. Since setuptools 69 an empty
// version is rejected before setup.cfg is read, and an empty author is
// written as an empty "Author:" line; with None setuptools takes the field
// from setup.cfg or pyproject.toml, or leaves it out.
PyObject* setup_field(PyObject* value) {
    if (PyUnicode_Check(value) && PyUnicode_GET_LENGTH(value) == 0)
        return Py_None;
    return value;
}

// set(Path(src_dir).glob("*.egg-info"))
Ref egg_infos(PyObject* globals, PyObject* src_dir) {
    Ref directory = rt::call(global(globals, RT_STR("Path")).get(), {src_dir});
    Ref found = rt::call_method(directory.get(), RT_STR("glob"), {RT_STR("*.egg-info")});
    if (!found)
        return {};
    return Ref::steal(PySet_New(found.get()));
}

// for path in egg_infos(src_dir) - before: remove_tree(str(path), False)
int remove_new_egg_infos(PyObject* globals, PyObject* src_dir, PyObject* before) {
    Ref now = egg_infos(globals, src_dir);
    if (!now)
        return -1;
    Ref added = Ref::steal(PyNumber_Subtract(now.get(), before));
    if (!added)
        return -1;
    if (PySet_GET_SIZE(added.get()) == 0)
        return 0;
    // setuptools' own remove_tree, not shutil's: its mkpath remembers the
    // directories it made, and only remove_tree makes it forget them, so
    // the next build in this process makes the egg-info again.
    Ref fromlist = rt::name_tuple({"remove_tree"});
    if (!fromlist)
        return -1;
    Ref dir_util = rt::import_name(RT_STR("distutils.dir_util"), globals, fromlist.get(), 0);
    if (!dir_util)
        return -1;
    Ref remove_tree = rt::import_from(dir_util.get(), RT_STR("remove_tree"));
    if (!remove_tree)
        return -1;
    Ref iter = Ref::steal(PyObject_GetIter(added.get()));
    if (!iter)
        return -1;
    while (Ref path = Ref::steal(PyIter_Next(iter.get()))) {
        Ref path_text = rt::str(path.get());
        if (!path_text || !rt::call(remove_tree.get(), {path_text.get(), Py_False}))
            return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// setup(**kwargs) in a build directory of its own that starts empty and goes
// afterwards, so nothing of an earlier build (compiled modules, stubs, sources
// deleted since) reaches a wheel; the egg-info that setuptools writes beside
// the sources goes as well, leaving the source tree as it was:
//
//     before = set(Path(src_dir).glob("*.egg-info"))
//     try:
//         with tempfile.TemporaryDirectory(prefix="kolvex-build-") as build_dir:
//             command_options.setdefault("build", {})["build_base"] = ("kolvex", build_dir)
//             cwd = os.getcwd()
//             try:
//                 setup(**kwargs)
//             finally:
//                 os.chdir(cwd)
//     finally:
//         for path in set(Path(src_dir).glob("*.egg-info")) - before:
//             remove_tree(str(path), False)
//
// The sdist needs its egg-info under src_dir while it is written, so that one
// stays where setuptools puts it until the end.
Ref setup_in_own_build_dir(PyObject* globals, PyObject* setup, PyObject* src_dir,
                           PyObject* const* keywords, PyObject* kwnames,
                           PyObject* command_options) {
    Ref before = egg_infos(globals, src_dir);
    if (!before)
        return {};
    Ref temporary_directory =
        rt::attr(rt::import_name(RT_STR("tempfile"), globals, nullptr, 0).get(),
                 RT_STR("TemporaryDirectory"));
    if (!temporary_directory)
        return {};
    PyObject* prefix_arg[] = {RT_STR("kolvex-build-")};
    Ref manager = Ref::steal(
        PyObject_Vectorcall(temporary_directory.get(), prefix_arg, 0, RT_NAMES("prefix")));
    Ref result = rt::with_statement(manager.get(), [&](PyObject* build_dir) -> Ref {
        Ref empty = Ref::steal(PyDict_New());
        if (!empty)
            return {};
        PyObject* build = PyDict_SetDefault(command_options, RT_STR("build"), empty.get());
        if (build == nullptr)
            return {};
        Ref build_base = Ref::steal(PyTuple_Pack(2, RT_STR("kolvex"), build_dir));
        if (!build_base || PyObject_SetItem(build, RT_STR("build_base"), build_base.get()) < 0)
            return {};
        // Nuitka's build changes into the build directory and stays there
        // when the compile fails; the caller must not be left in a directory
        // that is removed next.
        Ref os_module = rt::import_name(RT_STR("os"), globals, nullptr, 0);
        Ref cwd = rt::call(rt::attr(os_module.get(), RT_STR("getcwd")).get());
        if (!cwd)
            return {};
        Ref done = Ref::steal(PyObject_Vectorcall(setup, keywords, 0, kwnames));
        return rt::try_finally(done, [&] {
            return rt::call(rt::attr(os_module.get(), RT_STR("chdir")).get(), {cwd.get()}) ? 0 : -1;
        });
    });
    return rt::try_finally(result,
                           [&] { return remove_new_egg_infos(globals, src_dir, before.get()); });
}

// setup(name=..., author=..., version=..., description=..., packages=...,
// [cmdclass=...,] package_data=..., package_dir=..., command_options=...
// [, build_with_nuitka=True]): the plain call, or with the compiling keywords
// when cmdclass is given.
Ref call_setup(PyObject* globals, PyObject* setup, PyObject* src_dir, const Project& project,
               PyObject* package_data, PyObject* package_dir, PyObject* options,
               PyObject* cmdclass = nullptr) {
    PyObject* version = setup_field(project.version.get());
    PyObject* author = setup_field(project.author.get());
    if (cmdclass == nullptr) {
        PyObject* keywords[] = {
            project.name.get(),         author,       version,     project.desc.get(),
            project.all_packages.get(), package_data, package_dir, options};
        PyObject* kwnames = RT_NAMES("name", "author", "version", "description", "packages",
                                     "package_data", "package_dir", "command_options");
        return setup_in_own_build_dir(globals, setup, src_dir, keywords, kwnames, options);
    }
    PyObject* keywords[] = {project.name.get(),
                            author,
                            version,
                            project.desc.get(),
                            project.all_packages.get(),
                            cmdclass,
                            package_data,
                            package_dir,
                            options,
                            Py_True};
    PyObject* kwnames =
        RT_NAMES("name", "author", "version", "description", "packages", "cmdclass", "package_data",
                 "package_dir", "command_options", "build_with_nuitka");
    return setup_in_own_build_dir(globals, setup, src_dir, keywords, kwnames, options);
}

// {key: value}
Ref single_entry(PyObject* key, PyObject* value) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || PyDict_SetItem(dict.get(), key, value) < 0)
        return {};
    return dict;
}

// {"": src_dir}
Ref package_dir_of(PyObject* src_dir) {
    return single_entry(RT_STR(""), src_dir);
}

// create_no_compile(src_dir: str = SOURCE_DIRECTORY) -> None
PyObject* create_no_compile(PyObject* function, PyObject* const* args) {
    PyObject* globals = rt::function_globals(function);
    PyObject* src_dir = args[0];
    Project project;
    if (settle_project(globals, src_dir, project) < 0)
        return nullptr;
    Ref setup = global(globals, RT_STR("setup"));
    if (!setup)
        return nullptr;
    Ref package_data = package_data_of(globals, project.packages.get());
    if (!package_data)
        return nullptr;
    Ref package_dir = package_dir_of(src_dir);
    if (!package_dir)
        return nullptr;
    Ref options = Ref::steal(PyDict_New());
    if (!options)
        return nullptr;
    Ref result = call_setup(globals, setup.get(), src_dir, project, package_data.get(),
                            package_dir.get(), options.get());
    if (!result)
        return nullptr;
    Py_RETURN_NONE;
}

// The Nuitka options of a compiled build, a fresh table per call: the
// built-in ones with the project's [tool.kolvex.nuitka] laid over them. The
// project's [tool.kolvex] source list goes to `listed`, and the file it
// comes from to `pyproject`.
Ref nuitka_options(PyObject* globals, Ref& listed, Ref& pyproject) {
    Ref options = Ref::steal(PyDict_New());
    if (!options)
        return {};
    for (auto [key, value] : {std::pair{RT_STR("lto"), RT_STR("yes")},
                              {RT_STR("no-pyi-file"), Py_True},
                              {RT_STR("python-flag"), RT_STR("-OO")},
                              {RT_STR("warn-implicit-exceptions"), Py_True},
                              {RT_STR("warn-unusual-code"), Py_True}}) {
        if (PyDict_SetItem(options.get(), key, value) < 0)
            return {};
    }
    // Nuitka otherwise searches PATH for a Python to run its C build tool
    // with. The real path, not a virtual environment's link to it, keeps the
    // option the same from one isolated build environment to the next.
    Ref executable = rt::imported_attr("sys", "executable");
    if (!executable)
        return {};
    if (PyUnicode_Check(executable.get()) && PyUnicode_GET_LENGTH(executable.get()) > 0) {
        Ref real = rt::call(rt::imported_attr("os.path", "realpath").get(), {executable.get()});
        if (!real || PyDict_SetItem(options.get(), RT_STR("python-for-scons"), real.get()) < 0)
            return {};
    }

    // setuptools hands a setup.cfg [nuitka] section on as (file name, value)
    // pairs, and Nuitka takes the file name for one more value.
    Ref setup_cfg = global(globals, RT_STR("SETUP_CFG"));
    Ref cfg = setup_cfg ? read_config(globals, setup_cfg.get()) : Ref();
    if (!cfg)
        return {};
    Ref has_section = rt::call_method(cfg.get(), RT_STR("has_section"), {RT_STR("nuitka")});
    if (!has_section)
        return {};
    int rejected = PyObject_IsTrue(has_section.get());
    if (rejected < 0)
        return {};
    if (rejected) {
        PyErr_Format(PyExc_Exception,
                     "%S has a [nuitka] section, which does not reach Nuitka intact; "
                     "move its options to [tool.kolvex.nuitka] in pyproject.toml",
                     setup_cfg.get());
        return {};
    }

    // A project without pyproject.toml keeps the built-in options.
    Ref root = global(globals, RT_STR("ROOT_PATH"));
    if (!root)
        return {};
    pyproject = rt::truediv(root.get(), RT_STR("pyproject.toml"));
    if (!pyproject)
        return {};
    Ref exists = rt::call_method(pyproject.get(), RT_STR("is_file"));
    if (!exists)
        return {};
    int found = PyObject_IsTrue(exists.get());
    listed = found == 0 ? Ref::steal(PyList_New(0)) : Ref();
    if (found < 0 || (found == 0 && !listed))
        return {};
    if (found) {
        Ref tomllib = rt::import_module(RT_STR("tomllib"));
        if (!tomllib)
            return {};
        Ref parsed = project::parse(tomllib.get(), pyproject.get());
        if (!parsed)
            return {};
        Ref table = project::kolvex_table(parsed.get(), pyproject.get());
        if (!table || project::apply_nuitka_table(options.get(), table.get(), pyproject.get()) < 0)
            return {};
        listed = project::source_list(table.get(), pyproject.get());
        if (!listed)
            return {};
    }
    return single_entry(RT_STR("nuitka"), options.get());
}

// Values BuildPy.run reads, fixed when create makes the class.
enum RunCell { kNuitkaCommands, kStubgen, kBuildPy };

int dist_builds_with_nuitka(PyObject* self, PyObject* nuitka_commands) {
    // not self.dry_run
    Ref dry_run = rt::attr(self, RT_STR("dry_run"));
    int dry = dry_run ? PyObject_IsTrue(dry_run.get()) : -1;
    if (dry != 0)
        return dry < 0 ? -1 : 0;
    // and "build" in cmdclasses
    Ref cmdclasses = rt::attr(rt::attr(self, RT_STR("distribution")).get(), RT_STR("cmdclass"));
    PyObject* build = RT_STR("build");
    if (!cmdclasses)
        return -1;
    int registered = PySequence_Contains(cmdclasses.get(), build);
    if (registered <= 0)
        return registered;
    // and cmdclasses["build"] == NuitkaDistutilCommands.build
    Ref entry = Ref::steal(PyObject_GetItem(cmdclasses.get(), build));
    if (!entry)
        return -1;
    Ref nuitka_build = rt::attr(nuitka_commands, RT_STR("build"));
    if (!nuitka_build)
        return -1;
    Ref same = Ref::steal(PyObject_RichCompare(entry.get(), nuitka_build.get(), Py_EQ));
    return same ? PyObject_IsTrue(same.get()) : -1;
}

// Whether the module file `path` under `root` ships in a package: its top
// directory is a package, and no directory on the way is one that discovery
// passes over (hidden, a cache, egg-info, a name that is no identifier).
// Anything else would get a stub at the top of the wheel, under its bare name.
int is_package_module(PyObject* root, PyObject* path) {
    Ref relative = rt::call_method(path, RT_STR("relative_to"), {root});
    Ref parts = relative ? rt::attr(relative.get(), RT_STR("parts")) : Ref();
    if (!parts || !PyTuple_Check(parts.get()))
        return parts ? 0 : -1;
    Py_ssize_t count = PyTuple_GET_SIZE(parts.get());
    if (count < 2)
        return 0;
    for (Py_ssize_t i = 0; i + 1 < count; ++i) {
        PyObject* part = PyTuple_GET_ITEM(parts.get(), i);
        const char* utf8 = PyUnicode_AsUTF8(part);
        if (utf8 == nullptr)
            return -1;
        if (is_ignored_entry(utf8) || !PyUnicode_IsIdentifier(part))
            return 0;
    }
    Ref top = rt::truediv(root, PyTuple_GET_ITEM(parts.get(), 0));
    return rt::call_test(rt::truediv(top.get(), RT_STR("__init__.py")).get(), RT_STR("is_file"));
}

// The sources stubgen writes stubs for: every module under SOURCE_PATH that
// ships in a package and has no stub of its own beside it. The project's own stubs ship as they are
// (setuptools copies *.pyi files as package data).
//     [str(path) for path in sorted(Path(str(SOURCE_PATH)).rglob("*.py"))
//      if is_package_module(path) and not path.with_suffix(".pyi").exists()]
Ref unstubbed_sources(PyObject* globals) {
    Ref source = rt::str(global(globals, RT_STR("SOURCE_PATH")).get());
    if (!source)
        return {};
    Ref root = rt::call(global(globals, RT_STR("Path")).get(), {source.get()});
    Ref found = rt::call_method(root.get(), RT_STR("rglob"), {RT_STR("*.py")});
    if (!found)
        return {};
    Ref paths = Ref::steal(PySequence_List(found.get()));
    if (!paths || PyList_Sort(paths.get()) < 0)
        return {};
    Ref sources = Ref::steal(PyList_New(0));
    if (!sources)
        return {};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(paths.get()); ++i) {
        PyObject* path = PyList_GET_ITEM(paths.get(), i);
        int shipped = is_package_module(root.get(), path);
        if (shipped <= 0) {
            if (shipped < 0)
                return {};
            continue;
        }
        Ref stub = rt::call_method(path, RT_STR("with_suffix"), {RT_STR(".pyi")});
        int has_stub = stub ? rt::call_test(stub.get(), RT_STR("exists")) : -1;
        if (has_stub < 0)
            return {};
        if (has_stub)
            continue;
        Ref text = rt::str(path);
        if (!text || PyList_Append(sources.get(), text.get()) < 0)
            return {};
    }
    return sources;
}

// stubgen.generate_stubs(options) with os.environ["MYPY_CACHE_DIR"] set to
// os.devnull meanwhile and as it was afterwards: mypy would otherwise leave
// its cache in the working directory, which is the project's root.
Ref generate_stubs(PyObject* globals, PyObject* stubgen, PyObject* options) {
    Ref os = rt::import_name(RT_STR("os"), globals, nullptr, 0);
    Ref environ = rt::attr(os.get(), RT_STR("environ"));
    if (!environ)
        return {};
    Ref devnull = rt::attr(os.get(), RT_STR("devnull"));
    if (!devnull)
        return {};
    PyObject* key = RT_STR("MYPY_CACHE_DIR");
    Ref previous = rt::call_method(environ.get(), RT_STR("get"), {key});
    if (!previous || PyObject_SetItem(environ.get(), key, devnull.get()) < 0)
        return {};
    Ref written = rt::call_method(stubgen, RT_STR("generate_stubs"), {options});
    return rt::try_finally(written, [&] {
        if (previous.get() == Py_None)
            return PyObject_DelItem(environ.get(), key);
        return PyObject_SetItem(environ.get(), key, previous.get());
    });
}

// BuildPy.run(self) -> None: stubs for the sources when Nuitka builds, then build_py's work.
PyObject* build_py_run(PyObject* function, PyObject* const* args) {
    PyObject* globals = rt::function_globals(function);
    PyObject* self = args[0];
    PyObject* stubgen = rt::function_cell(function, kStubgen);
    int write_stubs = dist_builds_with_nuitka(self, rt::function_cell(function, kNuitkaCommands));
    if (write_stubs < 0)
        return nullptr;
    if (write_stubs && stubgen == Py_None) {
        // mypy is not loaded here: stubgen runs in a child while Nuitka compiles.
        Ref build_lib = rt::str(rt::attr(self, RT_STR("build_lib")).get());
        Ref sources = build_lib ? unstubbed_sources(globals) : Ref();
        if (!sources)
            return nullptr;
        if (PyList_GET_SIZE(sources.get()) > 0 && start_stubgen(build_lib.get(), sources.get()) < 0)
            return nullptr;
    } else if (write_stubs) {
        // options = stubgen.parse_options(["-o", str(self.build_lib), *unstubbed_sources])
        Ref parse_options = rt::attr(stubgen, RT_STR("parse_options"));
        if (!parse_options)
            return nullptr;
        Ref build_lib = rt::str(rt::attr(self, RT_STR("build_lib")).get());
        if (!build_lib)
            return nullptr;
        Ref sources = unstubbed_sources(globals);
        if (!sources)
            return nullptr;
        Ref head = Ref::steal(PyList_New(2));
        if (head) {
            PyList_SET_ITEM(head.get(), 0, Py_NewRef(RT_STR("-o")));
            PyList_SET_ITEM(head.get(), 1, Py_NewRef(build_lib.get()));
        }
        Ref argv = head ? Ref::steal(PySequence_Concat(head.get(), sources.get())) : Ref();
        if (!argv)
            return nullptr;
        if (PyList_GET_SIZE(sources.get()) > 0) {
            Ref options = rt::call(parse_options.get(), {argv.get()});
            if (!options || !generate_stubs(globals, stubgen, options.get()))
                return nullptr;
        }
    }
    // return super(BuildPy, self).run()
    PyObject* cls = rt::function_cell(function, kBuildPy);
    Ref base = rt::call(global(globals, RT_STR("super")).get(), {cls, self});
    return rt::call_method(base.get(), RT_STR("run")).release();
}

const char* const run_params[] = {"self"};
const rt::FunctionDef run_def = {"run", "create.<locals>.BuildPy.run", run_params, 1, build_py_run};

struct BuildPyContext {
    PyObject* globals;
    PyObject* cells;
    Ref run;
};

int build_py_body(PyObject* ns, void* context) {
    BuildPyContext& ctx = *static_cast<BuildPyContext*>(context);
    Ref module_name = rt::lookup_class_name(ns, ctx.globals, RT_STR("__name__"));
    if (!module_name || rt::bind(ns, RT_STR("__module__"), module_name.get()) < 0)
        return -1;
    if (rt::bind(ns, RT_STR("__qualname__"), RT_STR("create.<locals>.BuildPy")) < 0)
        return -1;
    Ref annotations = rt::annotations({{"return", Py_None}});
    if (!annotations)
        return -1;
    ctx.run = rt::make_function(run_def, ctx.globals, nullptr, annotations.get(), ctx.cells);
    if (!ctx.run || rt::bind(ns, RT_STR("run"), ctx.run.get()) < 0)
        return -1;
    return 0;
}

// from <package>.distutils import <module>, null with the error set.
Ref import_nuitka_commands(PyObject* globals, PyObject* dotted, PyObject* module) {
    Ref top = rt::import_name(dotted, globals, nullptr, 0);
    Ref distutils = top ? rt::import_from(top.get(), RT_STR("distutils")) : Ref();
    return distutils ? rt::import_from(distutils.get(), module) : Ref();
}

// The Nuitka command module and mypy's stubgen, or -1 with the ImportError set.
int import_compilers(PyObject* globals, Ref& nuitka_commands, Ref& stubgen) {
    nuitka_commands = import_nuitka_commands(globals, RT_STR("nuitka.distutils.DistutilCommands"),
                                             RT_STR("DistutilCommands"));
    if (!nuitka_commands) {
        // Nuitka 4 renamed the module; without this every build would silently come out plain.
        if (!PyErr_ExceptionMatches(PyExc_ImportError))
            return -1;
        PyErr_Clear();
        nuitka_commands = import_nuitka_commands(
            globals, RT_STR("nuitka.distutils.DistutilsCommands"), RT_STR("DistutilsCommands"));
        if (!nuitka_commands)
            return -1;
    }
    // mypy's stubgen, here when mypy is loaded already, else in a child (None).
    int where = find_stubgen(globals, stubgen);
    if (where < 0)
        return -1;
    if (where == 0)
        stubgen = Ref::borrow(Py_None);
    return 0;
}

// except ImportError: return create_no_compile(src_dir)
// The ImportError is the handled exception while the plain build runs, so
// that an error of the fallback carries it as its context.
PyObject* fall_back(PyObject* globals, PyObject* src_dir) {
    rt::ExceptBlock handled;
    return rt::call(global(globals, RT_STR("create_no_compile")).get(), {src_dir}).release();
}

// create(src_dir: str = SOURCE_DIRECTORY) -> None
PyObject* create(PyObject* function, PyObject* const* args) {
    PyObject* globals = rt::function_globals(function);
    PyObject* src_dir = args[0];
    Ref nuitka_commands, stubgen;
    if (import_compilers(globals, nuitka_commands, stubgen) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError))
            return nullptr;
        return fall_back(globals, src_dir);
    }

    Project project;
    if (settle_project(globals, src_dir, project) < 0)
        return nullptr;

    // class BuildPy(build_py): def run(self) -> None: ...
    Ref base = global(globals, RT_STR("build_py"));
    if (!base)
        return nullptr;
    Ref bases = Ref::steal(PyTuple_Pack(1, base.get()));
    Ref cells =
        bases ? Ref::steal(PyTuple_Pack(3, nuitka_commands.get(), stubgen.get(), Py_None)) : Ref();
    if (!cells)
        return nullptr;
    BuildPyContext context{globals, cells.get(), {}};
    Ref build_py_class = rt::build_class("BuildPy", bases.get(), build_py_body, &context);
    if (!build_py_class)
        return nullptr;
    rt::function_set_cell(context.run.get(), kBuildPy, build_py_class.get());

    Ref setup = global(globals, RT_STR("setup"));
    if (!setup)
        return nullptr;
    Ref cmdclass = single_entry(RT_STR("build_py"), build_py_class.get());
    Ref package_data = cmdclass ? package_data_of(globals, project.packages.get()) : Ref();
    Ref package_dir = package_data ? package_dir_of(src_dir) : Ref();
    Ref listed, pyproject;
    Ref options = package_dir ? nuitka_options(globals, listed, pyproject) : Ref();
    if (!options)
        return nullptr;
    // Modules shipped as source stay out of the compile, so the option line
    // (and with it the cache key) names each of them.
    KeptSource kept;
    Ref nuitka_table;
    if (find_kept_source(globals, src_dir, project.all_packages.get(), listed.get(),
                         pyproject.get(), kept) < 0 ||
        rt::dict_get(options.get(), RT_STR("nuitka"), nuitka_table) <= 0 ||
        exclude_from_compile(nuitka_table.get(), kept) < 0)
        return nullptr;
    // Unchanged packages come from the result cache instead of the compiler.
    CompileCacheScope cache(nuitka_commands.get(), project.all_packages.get());
    if (!cache.ok())
        return nullptr;
    // Stubs written in a child join the build when Nuitka's compile is done.
    StubgenScope stubs(nuitka_commands.get());
    if (!stubs.ok())
        return nullptr;
    // Made after the cache, which finds its seam through the compile step's namespace.
    KeptSourceScope keep(nuitka_commands.get(), globals, src_dir, kept, project.packages.get());
    if (!keep.ok())
        return nullptr;
    Ref result = call_setup(globals, setup.get(), src_dir, project, package_data.get(),
                            package_dir.get(), options.get(), cmdclass.get());
    if (!result || stubs.finish() < 0)
        return nullptr;
    Py_RETURN_NONE;
}

const char* const get_packages_params[] = {"src_directory"};
const rt::FunctionDef get_packages_def = {"get_packages", "get_packages", get_packages_params, 1,
                                          get_packages};
const char* const load_module_params[] = {"package", "src_directory"};
const rt::FunctionDef load_module_def = {"load_module", "load_module", load_module_params, 2,
                                         load_module};
const char* const src_dir_params[] = {"src_dir"};
const rt::FunctionDef create_no_compile_def = {"create_no_compile", "create_no_compile",
                                               src_dir_params, 1, create_no_compile};
const rt::FunctionDef create_def = {"create", "create", src_dir_params, 1, create};
const char* const load_setup_meta_params[] = {"config", "modules"};
const rt::FunctionDef load_setup_meta_def = {"load_setup_meta", "load_setup_meta",
                                             load_setup_meta_params, 2, load_setup_meta};

// The one-element defaults tuple of a module constant, evaluated now.
Ref defaults_of(PyObject* dict, PyObject* name) {
    Ref value = global(dict, name);
    return value ? Ref::steal(PyTuple_Pack(1, value.get())) : Ref();
}

// An annotation's generic alias: <name>[argument], such as List[str].
Ref generic(PyObject* dict, PyObject* name, PyObject* argument) {
    Ref alias = global(dict, name);
    return alias ? Ref::steal(PyObject_GetItem(alias.get(), argument)) : Ref();
}

// name = def name(...) with defaults and annotations evaluated now.
int define(PyObject* dict, const rt::FunctionDef& def, PyObject* defaults,
           std::initializer_list<std::pair<const char*, PyObject*>> annotations) {
    Ref annotation_dict = rt::annotations(annotations);
    if (!annotation_dict)
        return -1;
    Ref function = rt::make_function(def, dict, defaults, annotation_dict.get());
    return function ? rt::bind(dict, def.name, function.get()) : -1;
}

int body(PyObject*, PyObject* dict) {
    // import importlib.util
    Ref importlib = rt::import_name("importlib.util", dict, nullptr, 0);
    if (!importlib || rt::bind(dict, "importlib", importlib.get()) < 0)
        return -1;
    if (rt::from_import(dict, "configparser", {"ConfigParser"}) < 0 ||
        rt::from_import(dict, "pathlib", {"Path"}) < 0 ||
        rt::from_import_direct(dict, "types", {"ModuleType"}) < 0 ||
        rt::from_import_direct(dict, "typing", {"List", "Optional", "Tuple"}) < 0 ||
        rt::from_import(dict, "setuptools", {"setup", "find_packages"}) < 0 ||
        rt::from_import(dict, "setuptools.command.build_py", {"build_py"}) < 0)
        return -1;

    // ROOT_PATH = Path(".")
    Ref dot = rt::text(".");
    Ref root = dot ? rt::call(global(dict, RT_STR("Path")).get(), {dot.get()}) : Ref();
    if (!root || rt::bind(dict, "ROOT_PATH", root.get()) < 0)
        return -1;
    // PACKAGE_BLACKLIST = {"tests"}
    Ref tests = rt::text("tests");
    Ref blacklist = tests ? Ref::steal(PySet_New(nullptr)) : Ref();
    if (!blacklist || PySet_Add(blacklist.get(), tests.get()) < 0 ||
        rt::bind(dict, "PACKAGE_BLACKLIST", blacklist.get()) < 0)
        return -1;
    // SOURCE_DIRECTORY = "src"
    Ref source_directory = rt::text("src");
    if (!source_directory || rt::bind(dict, "SOURCE_DIRECTORY", source_directory.get()) < 0)
        return -1;
    // SOURCE_PATH = ROOT_PATH / SOURCE_DIRECTORY
    root = global(dict, RT_STR("ROOT_PATH"));
    if (!root)
        return -1;
    Ref source_path = rt::truediv(root.get(), global(dict, RT_STR("SOURCE_DIRECTORY")).get());
    if (!source_path || rt::bind(dict, "SOURCE_PATH", source_path.get()) < 0)
        return -1;
    // SETUP_CFG = ROOT_PATH / "setup.cfg"
    Ref setup_cfg = rt::truediv(global(dict, RT_STR("ROOT_PATH")).get(), "setup.cfg");
    if (!setup_cfg || rt::bind(dict, "SETUP_CFG", setup_cfg.get()) < 0)
        return -1;

    // def get_packages(src_directory: str = SOURCE_DIRECTORY) -> Tuple[List[str], List[str]]
    Ref defaults = defaults_of(dict, RT_STR("SOURCE_DIRECTORY"));
    if (!defaults)
        return -1;
    Ref str_type = global(dict, RT_STR("str"));
    if (!str_type)
        return -1;
    Ref list_str = generic(dict, RT_STR("List"), str_type.get());
    Ref pair = list_str ? Ref::steal(PyTuple_Pack(2, list_str.get(), list_str.get())) : Ref();
    Ref packages_type = pair ? generic(dict, RT_STR("Tuple"), pair.get()) : Ref();
    if (!packages_type ||
        define(dict, get_packages_def, defaults.get(),
               {{"src_directory", str_type.get()}, {"return", packages_type.get()}}) < 0)
        return -1;

    // def load_module(package: str, src_directory: Path = SOURCE_PATH) -> ModuleType
    defaults = defaults_of(dict, RT_STR("SOURCE_PATH"));
    if (!defaults)
        return -1;
    str_type = global(dict, RT_STR("str"));
    if (!str_type)
        return -1;
    Ref path_type = global(dict, RT_STR("Path"));
    if (!path_type)
        return -1;
    Ref module_type = global(dict, RT_STR("ModuleType"));
    if (!module_type || define(dict, load_module_def, defaults.get(),
                               {{"package", str_type.get()},
                                {"src_directory", path_type.get()},
                                {"return", module_type.get()}}) < 0)
        return -1;

    // def create_no_compile(src_dir: str = SOURCE_DIRECTORY) -> None, and create likewise
    for (const rt::FunctionDef* def : {&create_no_compile_def, &create_def}) {
        defaults = defaults_of(dict, RT_STR("SOURCE_DIRECTORY"));
        if (!defaults)
            return -1;
        str_type = global(dict, RT_STR("str"));
        if (!str_type || define(dict, *def, defaults.get(),
                                {{"src_dir", str_type.get()}, {"return", Py_None}}) < 0)
            return -1;
    }

    // def load_setup_meta(config: Path, modules: List[str]) -> Tuple[str, str, str, str]
    path_type = global(dict, RT_STR("Path"));
    if (!path_type)
        return -1;
    str_type = global(dict, RT_STR("str"));
    list_str = str_type ? generic(dict, RT_STR("List"), str_type.get()) : Ref();
    if (!list_str)
        return -1;
    Ref four =
        Ref::steal(PyTuple_Pack(4, str_type.get(), str_type.get(), str_type.get(), str_type.get()));
    Ref meta_type = four ? generic(dict, RT_STR("Tuple"), four.get()) : Ref();
    if (!meta_type || define(dict, load_setup_meta_def, nullptr,
                             {{"config", path_type.get()},
                              {"modules", list_str.get()},
                              {"return", meta_type.get()}}) < 0)
        return -1;
    return 0;
}

} // namespace

PyObject* exec_kolvex_setup(PyObject* module, extension::ModuleRow* row) {
    static const extension::ModuleStatements statements = {false, nullptr, body};
    return extension::run_module(module, row, file, statements);
}

} // namespace modules
