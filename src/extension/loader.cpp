// kolvex_module_loader: the finder and loader operations through which the
// import system and the standard library's tools reach the module table.
#include "loader.hpp"

#include "extension_files.hpp"
#include "../runtime/imports.hpp"
#include "../runtime/names.hpp"

#include <cstdio>

using rt::Ref;

namespace extension {

namespace {

struct LoaderObject {
    PyObject ob_base; // PyObject_HEAD
    ModuleRow* row;
};

PyObject* loader_type = nullptr;

ModuleRow* row_of(PyObject* self) {
    return self != nullptr ? reinterpret_cast<LoaderObject*>(self)->row : nullptr;
}

PyObject* spec_for_row(PyObject* fullname, const ModuleRow* row) {
    Ref origin = Ref::steal(row_path(row));
    if (!origin)
        return nullptr;
    return new_module_spec(fullname, origin.get(), row->is_package ? Py_True : Py_False).release();
}

// What an operation's first argument names its module by.
enum class NameFrom {
    Argument,   // the argument is the name
    SpecName,   // a module spec: its `name`
    ModuleName, // a module: its `__name__`
};

struct NamedModule {
    // The first argument, held: one given by keyword has no other holder but
    // the call's dict, which code run by the operation can empty.
    Ref argument;
    Ref name;                 // the module's name, a str
    ModuleRow* row = nullptr; // the row of exactly that name, or null
};

// The argument parsing of every operation that names a module: the first
// argument, then at most two that are accepted and ignored. Finds the row of
// the name, the one place where a caller's name meets the table. False with
// the error set.
bool parse_named(PyObject* args, PyObject* kwargs, const char* operation, char** kwlist,
                 NameFrom from, NamedModule& out) {
    int ignored_count = 0;
    while (kwlist[1 + ignored_count] != nullptr)
        ++ignored_count;
    char format[64];
    std::snprintf(format, sizeof format, "%c%s%.*s:%s", from == NameFrom::Argument ? 'U' : 'O',
                  ignored_count > 0 ? "|" : "", ignored_count, "OO", operation);
    PyObject* argument = nullptr;
    PyObject* ignored[2] = {nullptr, nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, kwlist, &argument, &ignored[0],
                                     &ignored[1]))
        return false;
    out.argument = Ref::borrow(argument);
    switch (from) {
    case NameFrom::Argument:
        out.name = out.argument;
        break;
    case NameFrom::SpecName:
        out.name = Ref::steal(PyObject_GetAttr(out.argument.get(), RT_STR("name")));
        break;
    case NameFrom::ModuleName:
        out.name = Ref::steal(PyObject_GetAttr(out.argument.get(), RT_STR("__name__")));
        break;
    }
    if (!out.name)
        return false;
    if (!PyUnicode_Check(out.name.get())) {
        PyErr_Format(PyExc_TypeError, "module name must be str, not %.200s",
                     Py_TYPE(out.name.get())->tp_name);
        return false;
    }
    // A str subclass's own __eq__ and __hash__ play no part in finding the
    // row, and the module object needs an exact str as its name.
    out.name = rt::exact_str(out.name.get());
    if (!out.name)
        return false;
    return find_row(out.name.get(), &out.row) >= 0;
}

// Keyword names for argument parsing, spelled as the API of every supported version accepts.
#define KWLIST(...)                                                                                \
    static const char* const kwlist_names[] = {__VA_ARGS__, nullptr};                              \
    char** kwlist = const_cast<char**>(kwlist_names)

// The spec of a table row, else of an extension file below the package, else None.
PyObject* spec_for(const NamedModule& named) {
    if (named.row != nullptr)
        return spec_for_row(named.name.get(), named.row);
    return find_extension_spec(named.name.get());
}

// Runs a table row on a module object, as exec_module and load_module do.
PyObject* run_row(PyObject* module, PyObject* name, ModuleRow* row) {
    PyObject* modules = PyImport_GetModuleDict();
    if (PyObject_SetItem(modules, name, module) < 0)
        return nullptr;
    Ref result = Ref::steal(row->routine(module, row));
    if (!result)
        return nullptr;
    // getattr(module, "__spec__", None), then hasattr(spec, "_initializing"):
    // only an AttributeError means there is none.
    Ref spec;
    int found = rt::optional_attr(module, RT_STR("__spec__"), spec);
    if (found < 0)
        return nullptr;
    if (found > 0 && spec.get() != Py_None) {
        Ref initializing;
        found = rt::optional_attr(spec.get(), RT_STR("_initializing"), initializing);
        if (found < 0)
            return nullptr;
        if (found > 0 && PyObject_SetAttr(spec.get(), RT_STR("_initializing"), Py_False) < 0)
            return nullptr;
    }
    return PyObject_GetItem(modules, name);
}

PyObject* find_spec(PyObject*, PyObject* args, PyObject* kwargs) {
    KWLIST("fullname", "path", "target");
    NamedModule named;
    if (!parse_named(args, kwargs, "find_spec", kwlist, NameFrom::Argument, named))
        return nullptr;
    return spec_for(named);
}

PyObject* create_module(PyObject*, PyObject* args, PyObject* kwargs) {
    KWLIST("spec");
    NamedModule named;
    if (!parse_named(args, kwargs, "create_module", kwlist, NameFrom::SpecName, named))
        return nullptr;
    Ref loader;
    int found = extension_file_loader(named.name.get(), loader);
    if (found < 0)
        return nullptr;
    if (found > 0)
        return PyObject_CallMethod(loader.get(), "create_module", "O", named.argument.get());
    return PyModule_NewObject(named.name.get());
}

PyObject* exec_module(PyObject*, PyObject* args, PyObject* kwargs) {
    KWLIST("module");
    NamedModule named;
    if (!parse_named(args, kwargs, "exec_module", kwlist, NameFrom::ModuleName, named))
        return nullptr;
    if (named.row != nullptr) {
        // Checked before sys.modules is touched: a row runs only on a module object.
        if (!PyModule_Check(named.argument.get())) {
            PyErr_Format(PyExc_TypeError, "exec_module() argument must be a module, not %.200s",
                         Py_TYPE(named.argument.get())->tp_name);
            return nullptr;
        }
        return run_row(named.argument.get(), named.name.get(), named.row);
    }
    Ref loader;
    int found = extension_file_loader(named.name.get(), loader);
    if (found < 0)
        return nullptr;
    if (found > 0) {
        Ref done =
            Ref::steal(PyObject_CallMethod(loader.get(), "exec_module", "O", named.argument.get()));
        if (!done)
            return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* is_package(PyObject*, PyObject* args, PyObject* kwargs) {
    KWLIST("fullname");
    NamedModule named;
    if (!parse_named(args, kwargs, "is_package", kwlist, NameFrom::Argument, named))
        return nullptr;
    if (named.row == nullptr)
        Py_RETURN_NONE;
    return PyBool_FromLong(named.row->is_package);
}

PyObject* find_module(PyObject*, PyObject* args, PyObject* kwargs) {
    KWLIST("fullname", "path");
    NamedModule named;
    if (!parse_named(args, kwargs, "find_module", kwlist, NameFrom::Argument, named))
        return nullptr;
    // Like the standard finders: None for what this finder does not serve.
    return Py_NewRef(named.row != nullptr ? loader_type : Py_None);
}

PyObject* load_module(PyObject*, PyObject* args, PyObject* kwargs) {
    KWLIST("fullname", "path");
    NamedModule named;
    if (!parse_named(args, kwargs, "load_module", kwlist, NameFrom::Argument, named))
        return nullptr;
    Ref existing;
    int found = rt::dict_get(PyImport_GetModuleDict(), named.name.get(), existing);
    if (found != 0)
        return existing.release();
    Ref spec = Ref::steal(spec_for(named));
    if (!spec)
        return nullptr;
    if (spec.get() == Py_None) {
        rt::raise_import_error(named.name.get(), nullptr, "No module named %R", named.name.get());
        return nullptr;
    }
    // The standard library's legacy shim: create, register and execute under the import lock.
    PyObject* bootstrap = importlib_bootstrap();
    if (bootstrap == nullptr)
        return nullptr;
    return PyObject_CallMethod(bootstrap, "_load", "O", spec.get());
}

// A name that is neither a row nor an extension file below the package, as
// the standard loaders refuse one in get_code and get_source.
PyObject* not_served(PyObject* name) {
    rt::raise_import_error(name, nullptr, "kolvex_module_loader cannot handle %R", name);
    return nullptr;
}

// None for a name an extension file below the package serves (it has no
// code or source), ImportError for a name nothing here serves.
PyObject* none_for_extension_file(PyObject* name) {
    Ref loader;
    int found = extension_file_loader(name, loader);
    if (found < 0)
        return nullptr;
    if (found > 0)
        Py_RETURN_NONE;
    return not_served(name);
}

// The code runpy executes for `python -m <row>`: one call that runs the row's
// statements in the namespace the code runs in, which runpy makes __main__'s.
// A row has no source, so the code is this call, compiled under the row's path.
PyObject* get_code(PyObject*, PyObject* args, PyObject* kwargs) {
    KWLIST("fullname");
    NamedModule named;
    if (!parse_named(args, kwargs, "get_code", kwlist, NameFrom::Argument, named))
        return nullptr;
    // An extension file has no code object, as the standard loader says.
    if (named.row == nullptr)
        return none_for_extension_file(named.name.get());
    Ref origin = Ref::steal(row_path(named.row));
    if (!origin)
        return nullptr;
    Ref text = Ref::steal(
        PyUnicode_FromFormat("__loader__.exec_in_namespace(%R, globals())\n", named.name.get()));
    if (!text)
        return nullptr;
    Ref compile = rt::imported_attr("builtins", "compile");
    if (!compile)
        return nullptr;
    return PyObject_CallFunction(compile.get(), "OOs", text.get(), origin.get(), "exec");
}

// No row ships its source: None, as for a module whose loader has none.
PyObject* get_source(PyObject*, PyObject* args, PyObject* kwargs) {
    KWLIST("fullname");
    NamedModule named;
    if (!parse_named(args, kwargs, "get_source", kwlist, NameFrom::Argument, named))
        return nullptr;
    if (named.row != nullptr)
        Py_RETURN_NONE;
    return none_for_extension_file(named.name.get());
}

// What get_code's code calls: the row's statements on the module that owns
// `namespace`, under that module's own name (__main__ for runpy), which
// therefore does not enter sys.modules under the row's name.
PyObject* exec_in_namespace(PyObject*, PyObject* args, PyObject* kwargs) {
    KWLIST("fullname", "namespace");
    PyObject* fullname;
    PyObject* ns;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UO!:exec_in_namespace", kwlist, &fullname,
                                     &PyDict_Type, &ns))
        return nullptr;
    Ref held = Ref::borrow(ns);
    ModuleRow* row = nullptr;
    if (find_row(fullname, &row) < 0)
        return nullptr;
    if (row == nullptr)
        return not_served(fullname);
    Ref name;
    int found = rt::dict_get(ns, RT_STR("__name__"), name);
    if (found < 0)
        return nullptr;
    Ref module;
    if (found > 0 && rt::dict_get(PyImport_GetModuleDict(), name.get(), module) < 0)
        return nullptr;
    // The routines fill a module object: the namespace must be one's own.
    if (!module || !PyModule_Check(module.get()) || PyModule_GetDict(module.get()) != ns) {
        PyErr_Format(PyExc_TypeError,
                     "the code of %U runs only in the namespace of a module in sys.modules",
                     fullname);
        return nullptr;
    }
    Ref result = Ref::steal(row->routine(module.get(), row));
    if (!result)
        return nullptr;
    Ref spec;
    found = rt::optional_attr(module.get(), RT_STR("__spec__"), spec);
    if (found < 0)
        return nullptr;
    if (found > 0 && spec.get() != Py_None &&
        PyObject_SetAttr(spec.get(), RT_STR("_initializing"), Py_False) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// A path as the standard library's extension-file loader reads it: through
// io.open_code, which takes text; never a file descriptor.
PyObject* get_data(PyObject*, PyObject* args, PyObject* kwargs) {
    KWLIST("filename");
    PyObject* filename;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:get_data", kwlist, &filename))
        return nullptr;
    Ref path = Ref::steal(PyOS_FSPath(filename));
    if (!path)
        return nullptr;
    if (PyBytes_Check(path.get())) {
        path = Ref::steal(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(path.get()),
                                                           PyBytes_GET_SIZE(path.get())));
        if (!path)
            return nullptr;
    }
    Ref file = Ref::steal(PyFile_OpenCodeObject(path.get()));
    if (!file)
        return nullptr;
    Ref data = Ref::steal(PyObject_CallMethod(file.get(), "read", nullptr));
    rt::SavedError pending;
    Ref closed = Ref::steal(PyObject_CallMethod(file.get(), "close", nullptr));
    if (!data) {
        pending.restore();
        return nullptr;
    }
    if (!closed)
        return nullptr;
    return data.release();
}

PyObject* module_repr(PyObject*, PyObject* args, PyObject* kwargs) {
    KWLIST("module");
    PyObject* argument;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:module_repr", kwlist, &argument))
        return nullptr;
    // Held across the reads, which run code (see NamedModule).
    Ref module = Ref::borrow(argument);
    Ref name = Ref::steal(PyObject_GetAttr(module.get(), RT_STR("__name__")));
    if (!name)
        return nullptr;
    Ref file;
    int found = rt::optional_attr(module.get(), RT_STR("__file__"), file);
    if (found < 0)
        return nullptr;
    if (found == 0) {
        file = Ref::steal(PyUnicode_FromString("unknown location"));
        if (!file)
            return nullptr;
    }
    return PyUnicode_FromFormat("<module '%S' from %R>", name.get(), file.get());
}

PyObject* get_resource_reader(PyObject*, PyObject* args, PyObject* kwargs) {
    KWLIST("fullname");
    NamedModule named;
    if (!parse_named(args, kwargs, "get_resource_reader", kwlist, NameFrom::Argument, named))
        return nullptr;
    if (named.row == nullptr) {
        PyErr_Format(PyExc_RuntimeError, "Requested resource reader for unhandled module %U",
                     named.name.get());
        return nullptr;
    }
    // What the standard file loaders give: resources from the module's directory.
    Ref file_reader = rt::imported_attr("importlib.resources.readers", "FileReader");
    if (!file_reader)
        return nullptr;
    Ref loader = Ref::steal(new_loader(named.row));
    if (!loader)
        return nullptr;
    return PyObject_CallOneArg(file_reader.get(), loader.get());
}

PyObject* find_distributions(PyObject*, PyObject* args, PyObject* kwargs) {
    KWLIST("context");
    PyObject* context = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:find_distributions", kwlist, &context))
        return nullptr;
    // The extension carries no distribution metadata.
    Ref empty = Ref::steal(PyTuple_New(0));
    if (!empty)
        return nullptr;
    return PyObject_GetIter(empty.get());
}

// A path hook answers ImportError for every entry it does not serve, as the
// standard hooks do; it serves only the package directories of the table.
PyObject* sys_path_hook(PyObject*, PyObject* args, PyObject* kwargs) {
    KWLIST("path");
    PyObject* path;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:sys_path_hook", kwlist, &path))
        return nullptr;
    if (PyUnicode_Check(path)) {
        for (ModuleRow* row = module_table; row->name != nullptr; ++row) {
            if (!row->is_package)
                continue;
            Ref package_dir = Ref::steal(row_directory(row));
            if (!package_dir)
                return nullptr;
            int same = PyUnicode_Compare(package_dir.get(), path);
            if (same == 0)
                return new_loader(row);
            if (PyErr_Occurred())
                return nullptr;
        }
    }
    PyErr_SetString(PyExc_ImportError, "kolvex_module_loader handles no such path");
    return nullptr;
}

// The pkgutil protocol of the standard file finders: (prefixed name, is package) pairs.
PyObject* iter_modules(PyObject* self, PyObject* args, PyObject* kwargs) {
    KWLIST("prefix");
    PyObject* argument = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:iter_modules", kwlist, &argument))
        return nullptr;
    // Held across its truth test, which runs code (see NamedModule).
    Ref prefix = Ref::borrow(argument);
    int use_prefix = prefix ? PyObject_IsTrue(prefix.get()) : 0;
    if (use_prefix < 0)
        return nullptr;
    const ModuleRow* parent = row_of(self);
    Ref result = Ref::steal(PyList_New(0));
    if (!result)
        return nullptr;
    for (ModuleRow* row = module_table; row->name != nullptr; ++row) {
        const char* child = child_name(row, parent);
        if (child == nullptr)
            continue;
        Ref name = Ref::steal(PyUnicode_FromString(child));
        if (name && use_prefix)
            name = Ref::steal(PyUnicode_Concat(prefix.get(), name.get()));
        if (!name)
            return nullptr;
        Ref pair =
            Ref::steal(Py_BuildValue("(OO)", name.get(), row->is_package ? Py_True : Py_False));
        if (!pair || PyList_Append(result.get(), pair.get()) < 0)
            return nullptr;
    }
    return result.release();
}

// The finder has no row: like a spec's unset attributes, its name and path are None.
PyObject* get_row_name(PyObject* self, void*) {
    const ModuleRow* row = row_of(self);
    if (row == nullptr)
        Py_RETURN_NONE;
    return PyUnicode_FromString(row->name);
}

PyObject* get_row_path(PyObject* self, void*) {
    const ModuleRow* row = row_of(self);
    if (row == nullptr)
        Py_RETURN_NONE;
    return row_path(row);
}

PyObject* loader_repr(PyObject* self) {
    Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(self)));
    if (!type_name)
        return nullptr;
    const ModuleRow* row = row_of(self);
    if (row == nullptr)
        return PyUnicode_FromFormat("<%U>", type_name.get());
    return PyUnicode_FromFormat("<%U for '%s'>", type_name.get(), row->name);
}

int loader_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return 0;
}

void loader_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// clang-format 14 splits the stringized name from its brace.
// clang-format off
#define STATIC_METHOD(name)                                                                        \
    {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(name)),                 \
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, nullptr}
// clang-format on

PyMethodDef loader_methods[] = {
    STATIC_METHOD(find_spec),
    STATIC_METHOD(create_module),
    STATIC_METHOD(exec_module),
    STATIC_METHOD(is_package),
    STATIC_METHOD(find_module),
    STATIC_METHOD(load_module),
    STATIC_METHOD(get_data),
    STATIC_METHOD(get_code),
    STATIC_METHOD(get_source),
    STATIC_METHOD(exec_in_namespace),
    STATIC_METHOD(module_repr),
    STATIC_METHOD(get_resource_reader),
    STATIC_METHOD(find_distributions),
    STATIC_METHOD(sys_path_hook),
    {"iter_modules", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(iter_modules)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef loader_getset[] = {
    {"name", get_row_name, nullptr, nullptr, nullptr},
    {"path", get_row_path, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot loader_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(loader_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(loader_traverse)},
    {Py_tp_repr, reinterpret_cast<void*>(loader_repr)},
    {Py_tp_methods, loader_methods},
    {Py_tp_getset, loader_getset},
    {0, nullptr},
};

PyType_Spec loader_spec = {
    .name = "kolvex.kolvex_module_loader",
    .basicsize = sizeof(LoaderObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = loader_slots,
};

int ready_loader_type() {
    if (loader_type == nullptr)
        loader_type = PyType_FromSpec(&loader_spec);
    return loader_type != nullptr ? 0 : -1;
}

} // namespace

PyObject* importlib_bootstrap() {
    static PyObject* bootstrap = nullptr;
    if (bootstrap == nullptr)
        bootstrap = PyImport_ImportModule("importlib._bootstrap");
    return bootstrap;
}

PyObject* bootstrap_attr(PyObject*& cache, const char* name) {
    if (cache == nullptr) {
        PyObject* bootstrap = importlib_bootstrap();
        if (bootstrap == nullptr)
            return nullptr;
        cache = PyObject_GetAttrString(bootstrap, name);
    }
    return cache;
}

Ref new_module_spec(PyObject* fullname, PyObject* origin, PyObject* is_package) {
    static PyObject* module_spec = nullptr;
    Ref spec_class = Ref::borrow(bootstrap_attr(module_spec, "ModuleSpec"));
    if (!spec_class || ready_loader_type() < 0)
        return {};
    Ref kwnames = Ref::steal(is_package != nullptr ? Py_BuildValue("(ss)", "is_package", "origin")
                                                   : Py_BuildValue("(s)", "origin"));
    if (!kwnames)
        return {};
    PyObject* with_flag[] = {fullname, loader_type, is_package, origin};
    PyObject* without_flag[] = {fullname, loader_type, origin};
    return Ref::steal(PyObject_Vectorcall(
        spec_class.get(), is_package != nullptr ? with_flag : without_flag, 2, kwnames.get()));
}

PyObject* new_loader(ModuleRow* row) {
    if (ready_loader_type() < 0)
        return nullptr;
    LoaderObject* self =
        PyObject_GC_New(LoaderObject, reinterpret_cast<PyTypeObject*>(loader_type));
    if (self == nullptr)
        return nullptr;
    self->row = row;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(self));
    return reinterpret_cast<PyObject*>(self);
}

// sys.<name> as an owned reference, as a statement reads it at that moment.
static Ref sys_list(const char* name) {
    Ref value = Ref::borrow(PySys_GetObject(name));
    if (!value)
        PyErr_Format(PyExc_ImportError, "kolvex: sys.%s is missing", name);
    return value;
}

// Takes item (by identity) out of the list sys.<name>; whatever fails is ignored.
static void take_out(const char* name, PyObject* item) {
    Ref list = Ref::borrow(PySys_GetObject(name));
    if (list && PyList_Check(list.get())) {
        for (Py_ssize_t i = PyList_GET_SIZE(list.get()); i-- > 0;) {
            if (PyList_GET_ITEM(list.get(), i) == item) {
                PySequence_DelItem(list.get(), i);
                break;
            }
        }
    }
    PyErr_Clear();
}

int install_finder(PyObject* package_name) {
    Ref finder = Ref::steal(new_loader(nullptr));
    if (!finder)
        return -1;
    if (!sys_list("meta_path") || !sys_list("path_hooks"))
        return -1;
    Ref hook = Ref::steal(PyObject_GetAttrString(finder.get(), "sys_path_hook"));
    if (!hook)
        return -1;
    // A name that cannot be re-rooted fails the import before anything is installed.
    if (reroot(package_name, false) < 0)
        return -1;
    // Each list is read right before its call and held across it: the call may
    // run code that rebinds either of them.
    Ref meta_path = sys_list("meta_path");
    if (!meta_path)
        return -1;
    Ref inserted = Ref::steal(PyObject_CallMethod(meta_path.get(), "insert", "nO",
                                                  static_cast<Py_ssize_t>(2), finder.get()));
    if (!inserted)
        return -1;
    Ref path_hooks = sys_list("path_hooks");
    Ref appended = Ref::steal(
        path_hooks ? PyObject_CallMethod(path_hooks.get(), "append", "O", hook.get()) : nullptr);
    if (!appended || reroot(package_name, true) < 0) {
        // The import fails and may be tried again, which installs anew: take
        // out what this attempt put in, from whichever lists are bound now.
        rt::SavedError pending;
        take_out("meta_path", finder.get());
        if (appended)
            take_out("path_hooks", hook.get());
        pending.restore();
        return -1;
    }
    return 0;
}

} // namespace extension
