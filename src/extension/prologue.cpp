// The common prologue of every module, and the package's failure path.
#include "prologue.hpp"

#include "loader.hpp"
#include "../runtime/blocks.hpp"
#include "../runtime/names.hpp"

#include <frameobject.h>

using rt::Ref;

namespace extension {

namespace {

bool one_time_setup_done = false;

int set_attr(PyObject* obj, const char* name, PyObject* value) {
    return PyObject_SetAttrString(obj, name, value);
}

// __package__ of a submodule: its name up to the last ".", if it has one.
int set_submodule_package(PyObject* dict, PyObject* name) {
    Ref parts = Ref::steal(PyUnicode_RPartition(name, RT_STR(".")));
    if (!parts)
        return -1;
    if (PyUnicode_GET_LENGTH(PyTuple_GET_ITEM(parts.get(), 1)) == 0)
        return 0;
    return PyDict_SetItemString(dict, "__package__", PyTuple_GET_ITEM(parts.get(), 0));
}

int set_spec(PyObject* module, PyObject* dict, PyObject* loader, bool is_package) {
    static PyObject* spec_from_module = nullptr;
    if (bootstrap_attr(spec_from_module, "_spec_from_module") == nullptr)
        return -1;
    Ref spec = Ref::steal(PyObject_CallOneArg(spec_from_module, module));
    if (!spec)
        return -1;
    if (set_attr(spec.get(), "_initializing", Py_True) < 0)
        return -1;
    if (is_package && set_attr(spec.get(), "loader", loader) < 0)
        return -1;
    return PyDict_SetItemString(dict, "__spec__", spec.get());
}

// Steps that may run the module's own code; a failure here is the module's failure.
int run_statements(PyObject* module, PyObject* dict, PyObject* file_path,
                   const ModuleStatements& statements) {
    if (statements.is_package && statements.path_statement(module, dict) < 0)
        return -1;
    Ref spec = rt::lookup_global(dict, RT_STR("__spec__"));
    if (!spec || set_attr(spec.get(), "origin", file_path) < 0)
        return -1;
    spec = rt::lookup_global(dict, RT_STR("__spec__"));
    if (!spec || set_attr(spec.get(), "has_location", Py_True) < 0)
        return -1;
    if (statements.is_package) {
        spec = rt::lookup_global(dict, RT_STR("__spec__"));
        if (!spec)
            return -1;
        Ref path = rt::lookup_global(dict, RT_STR("__path__"));
        if (!path || set_attr(spec.get(), "submodule_search_locations", path.get()) < 0)
            return -1;
    }
    if (PyDict_SetItemString(dict, "__cached__", Py_None) < 0)
        return -1;
    return statements.body(module, dict);
}

// A frame naming the package's file, for its traceback; none when one cannot
// be made. Called with no exception pending.
Ref package_frame(PyObject* dict, PyObject* file_path) {
    // The code object decodes its file name as the file system does, so a
    // directory name that is not valid UTF-8 comes back as it was.
    Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(file_path));
    if (!encoded)
        return {};
    PyCodeObject* code = PyCode_NewEmpty(PyBytes_AS_STRING(encoded.get()), "<module>", 1);
    if (code == nullptr)
        return {};
    Ref frame = Ref::steal(
        reinterpret_cast<PyObject*>(PyFrame_New(PyThreadState_Get(), code, dict, nullptr)));
    Py_DECREF(code);
    return frame;
}

// The failed package leaves sys.modules; its exception reaches the importer
// unchanged, with a traceback entry naming the package's file when one can be
// made. Nothing here runs with that exception pending except the entry itself.
void fail_package(PyObject* dict, PyObject* name, PyObject* file_path) {
    rt::SavedError pending;
    Ref frame = package_frame(dict, file_path);
    rt::drop_cleanup_error();
    if (PyObject_DelItem(PyImport_GetModuleDict(), name) < 0)
        rt::drop_cleanup_error();
    pending.restore();
    if (frame)
        PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

} // namespace

PyObject* run_module(PyObject* module, ModuleRow* row, ModuleFile& file,
                     const ModuleStatements& statements) {
    if (rt::intern_names() < 0)
        return nullptr;
    PyObject* dict = PyModule_GetDict(module);
    if (dict == nullptr)
        return nullptr;
    Ref name;
    int found = rt::dict_get(dict, RT_STR("__name__"), name);
    if (found <= 0) {
        if (found == 0)
            PyErr_SetString(PyExc_ImportError, "kolvex: module has no __name__");
        return nullptr;
    }
    if (!PyUnicode_Check(name.get())) {
        PyErr_SetString(PyExc_TypeError, "kolvex: module __name__ must be a str");
        return nullptr;
    }
    name = rt::exact_str(name.get());
    if (!name)
        return nullptr;

    // 1. Once per process, at the package's first execution.
    if (statements.is_package && !one_time_setup_done) {
        if (install_finder(name.get()) < 0)
            return nullptr;
        one_time_setup_done = true;
    }
    // 2. The module's file path, once.
    if (file.path == nullptr) {
        PyObject* directory = containing_directory();
        if (directory == nullptr)
            return nullptr;
        file.path = PyUnicode_FromFormat("%U/%s", directory, file.relative_path);
        if (file.path == nullptr)
            return nullptr;
    }
    // 3. __package__
    if (statements.is_package) {
        if (PyDict_SetItemString(dict, "__package__", name.get()) < 0)
            return nullptr;
    } else if (set_submodule_package(dict, name.get()) < 0) {
        return nullptr;
    }
    // 4. __builtins__, unless already present.
    Ref existing;
    found = rt::dict_get(dict, RT_STR("__builtins__"), existing);
    if (found < 0)
        return nullptr;
    if (found == 0) {
        PyObject* builtins = rt::builtins_dict();
        if (builtins == nullptr || PyDict_SetItemString(dict, "__builtins__", builtins) < 0)
            return nullptr;
    }
    // 5. __loader__
    Ref loader = Ref::steal(new_loader(row));
    if (!loader || PyDict_SetItemString(dict, "__loader__", loader.get()) < 0)
        return nullptr;
    // 6. __spec__
    if (set_spec(module, dict, loader.get(), statements.is_package) < 0)
        return nullptr;
    // 7, 8. __doc__, __file__
    if (PyDict_SetItemString(dict, "__doc__", Py_None) < 0 ||
        PyDict_SetItemString(dict, "__file__", file.path) < 0)
        return nullptr;
    // 9 to 14.
    if (run_statements(module, dict, file.path, statements) < 0) {
        if (statements.is_package)
            fail_package(dict, name.get(), file.path);
        return nullptr;
    }
    return Py_NewRef(module);
}

} // namespace extension
