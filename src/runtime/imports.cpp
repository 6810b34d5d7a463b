#include "imports.hpp"

#include "names.hpp"

#include <cstdarg>

namespace rt {

// Read from the builtins at every import statement, as the interpreter does,
// so that a replacement installed later is the one called.
static Ref builtin_import() {
    PyObject* builtins = builtins_dict();
    if (builtins == nullptr)
        return {};
    Ref func;
    // Only 0 means the key is absent; on -1 the lookup's own error is kept. In both cases func is
    // empty.
    if (dict_get(builtins, RT_STR("__import__"), func) == 0)
        PyErr_SetString(PyExc_ImportError, "__import__ not found");
    return func;
}

Ref import_name(PyObject* name, PyObject* globals, PyObject* fromlist, int level) {
    if (error_pending())
        return {};
    Ref import_func = builtin_import();
    if (!import_func)
        return {};
    Ref level_obj = Ref::steal(PyLong_FromLong(level));
    if (!level_obj)
        return {};
    PyObject* args[] = {name, globals, Py_None, fromlist ? fromlist : Py_None, level_obj.get()};
    return Ref::steal(PyObject_Vectorcall(import_func.get(), args, 5, nullptr));
}

Ref import_name(const char* name, PyObject* globals, PyObject* fromlist, int level) {
    Ref name_obj = Ref::steal(PyUnicode_FromString(name));
    if (!name_obj)
        return {};
    return import_name(name_obj.get(), globals, fromlist, level);
}

Ref import_from(PyObject* module, PyObject* name) {
    Ref value;
    // 1 returns the attribute and -1 an empty Ref with the error set; only 0, a missing attribute,
    // goes on to the sys.modules lookup.
    if (optional_attr(module, name, value) != 0)
        return value;

    // A submodule that is imported but not yet bound on its package, as the
    // interpreter's own from-import resolves it.
    Ref pkgname;
#if PY_VERSION_HEX >= 0x030D0000
    // Since 3.13 the statement lets every error of this read through but AttributeError.
    if (optional_attr(module, RT_STR("__name__"), pkgname) < 0)
        return {};
#else
    pkgname = Ref::steal(PyObject_GetAttr(module, RT_STR("__name__")));
    PyErr_Clear();
#endif
    // The %U below needs a str, so a __name__ of another type is treated as unknown.
    if (pkgname && !PyUnicode_Check(pkgname.get()))
        pkgname = {};
    if (pkgname) {
        Ref fullname = Ref::steal(PyUnicode_FromFormat("%U.%U", pkgname.get(), name));
        if (!fullname)
            return {};
        Ref found;
        int status = dict_get(PyImport_GetModuleDict(), fullname.get(), found);
        if (status != 0)
            return found;
    }

    // The statement's ImportError: name and path are None where they are unknown.
    Ref filename =
        Ref::steal(PyModule_Check(module) ? PyModule_GetFilenameObject(module) : nullptr);
    // A module without a usable __file__ leaves an error from the filename read; it must not stay
    // pending while the message is built.
    PyErr_Clear();
    Ref shown_name = pkgname ? pkgname : Ref::steal(PyUnicode_FromString("<unknown module name>"));
    Ref shown_file = filename ? filename : Ref::steal(PyUnicode_FromString("unknown location"));
    if (!shown_name || !shown_file)
        return {};
    raise_import_error(pkgname.get(), filename.get(), "cannot import name %R from %R (%S)", name,
                       shown_name.get(), shown_file.get());
    return {};
}

// Stops at the first failure, and names bound before it stay bound in ns. names must be a tuple,
// since the size and item macros do not check.
int import_names_into(PyObject* ns, PyObject* module, PyObject* names) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
        PyObject* name = PyTuple_GET_ITEM(names, i);
        Ref value = import_from(module, name);
        if (!value || PyObject_SetItem(ns, name, value.get()) < 0)
            return -1;
    }
    return 0;
}

int from_import(PyObject* ns, const char* module, std::initializer_list<const char*> names,
                int level) {
    Ref fromlist = name_tuple(names);
    if (!fromlist)
        return -1;
    // ns doubles as the globals, from which a relative level finds its package. With a non-empty
    // from-list, importing a.b gives a.b itself and not a.
    Ref imported = import_name(module, ns, fromlist.get(), level);
    if (!imported)
        return -1;
    return import_names_into(ns, imported.get(), fromlist.get());
}

int from_import_direct(PyObject* ns, const char* module, std::initializer_list<const char*> names) {
    Ref fromlist = name_tuple(names);
    if (!fromlist)
        return -1;
    // The names are not handed to the import, so a submodule among them is found only if it is an
    // attribute or in sys.modules once the module is loaded.
    Ref imported = import_module(module);
    if (!imported)
        return -1;
    return import_names_into(ns, imported.get(), fromlist.get());
}

Ref name_tuple(std::initializer_list<const char*> names) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!tuple)
        return {};
    Py_ssize_t i = 0;
    for (const char* name : names) {
        PyObject* item = PyUnicode_InternFromString(name);
        if (item == nullptr)
            return {};
        // The tuple takes over the reference to item, so there is no decref here.
        PyTuple_SET_ITEM(tuple.get(), i++, item);
    }
    return tuple;
}

Ref import_module(const char* name) {
    // An error already raised passes through, as it does through the
    // expression helpers: an import would lose it.
    if (error_pending())
        return {};
    return Ref::steal(PyImport_ImportModule(name));
}

Ref imported_attr(const char* module, const char* attribute) {
    Ref imported = import_module(module);
    if (!imported)
        return {};
    return Ref::steal(PyObject_GetAttrString(imported.get(), attribute));
}

void raise_import_error(PyObject* name, PyObject* path, const char* format, ...) {
    va_list vargs;
    va_start(vargs, format);
    // If formatting fails, its own error stays set in place of the ImportError.
    Ref message = Ref::steal(PyUnicode_FromFormatV(format, vargs));
    va_end(vargs);
    if (message)
        PyErr_SetImportError(message.get(), name, path);
}

Ref import_module(PyObject* name) {
    return name && !error_pending() ? Ref::steal(PyImport_Import(name)) : Ref();
}

} // namespace rt
