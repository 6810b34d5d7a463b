#include "load_module.hpp"

#include "../../runtime/blocks.hpp"
#include "../../runtime/expressions.hpp"
#include "../../runtime/function.hpp"
#include "../../runtime/imports.hpp"
#include "../../runtime/names.hpp"
#include "common.hpp"
#include "read_failures.hpp"

using rt::Ref;

namespace modules::setup_driver {

namespace {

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

} // namespace

Ref run_source(PyObject* globals, PyObject* name, PyObject* file, PyObject* package_dir) {
    // spec = importlib.util.spec_from_file_location(
    //     name, str(file), submodule_search_locations=[str(package_dir)])
    // The search location makes the module a package, so its relative imports resolve.
    Ref spec_from_file_location =
        rt::attr(importlib_util(globals).get(), RT_STR("spec_from_file_location"));
    if (!spec_from_file_location)
        return {};
    Ref location = rt::str(file);
    if (!location)
        return {};
    Ref spec;
    if (package_dir != nullptr) {
        Ref search = rt::str(package_dir);
        Ref locations = search ? Ref::steal(Py_BuildValue("[O]", search.get())) : Ref();
        if (!locations)
            return {};
        PyObject* spec_args[] = {name, location.get(), locations.get()};
        spec = Ref::steal(PyObject_Vectorcall(spec_from_file_location.get(), spec_args, 2,
                                              RT_NAMES("submodule_search_locations")));
    } else {
        spec = rt::call(spec_from_file_location.get(), {name, location.get()});
    }
    if (!spec)
        return {};

    // module = importlib.util.module_from_spec(spec)
    Ref module_from_spec = rt::attr(importlib_util(globals).get(), RT_STR("module_from_spec"));
    Ref module = rt::call(module_from_spec.get(), {spec.get()});
    if (!module)
        return {};

    // sys.modules[name] is the module only while its code runs; afterwards
    // the build process has the modules it had before, and none it imported.
    forget_stopped_import();
    ImportState state;
    if (save_import_state(state) < 0)
        return {};
    // try: sys.modules[name] = module; spec.loader.exec_module(module)
    // except ImportError: pass  (it may import what the build machine lacks;
    //                            what it bound before that still counts)
    Ref done;
    if (PyDict_SetItem(PyImport_GetModuleDict(), name, module.get()) == 0) {
        Ref exec_module =
            rt::attr(rt::attr(spec.get(), RT_STR("loader")).get(), RT_STR("exec_module"));
        done = rt::call(exec_module.get(), {module.get()});
    }
    if (!done && PyErr_ExceptionMatches(PyExc_ImportError)) {
        // Told if it leaves the project without a version.
        if (remember_stopped_import(location.get()) == 0)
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
    return done ? module : Ref();
}

// load_module(package: str, src_directory: Path = SOURCE_PATH) -> ModuleType
PyObject* load_module(PyObject* function, PyObject* const* args) {
    // module_init_path = src_directory / package / "__init__.py"
    Ref package_dir = rt::truediv(args[1], args[0]);
    Ref module_init_path = rt::truediv(package_dir.get(), RT_STR("__init__.py"));
    if (!module_init_path)
        return nullptr;
    return run_source(rt::function_globals(function), args[0], module_init_path.get(),
                      package_dir.get())
        .release();
}

} // namespace modules::setup_driver
