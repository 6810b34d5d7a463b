// kolvex_module_loader: finder and loader for the modules of the table, plus
// native extension files lying in the package's directories.
#include "loader.hpp"

#include "../runtime/names.hpp"

#include <cstring>
#include <sys/stat.h>

using rt::Ref;

namespace frame {

namespace {

// One type plays two roles. An instance with a null row is the finder that install_finder puts on
// sys.meta_path; an instance with a row is the loader of that module.
struct LoaderObject {
    PyObject ob_base; // PyObject_HEAD
    // Borrowed pointer into the static module_table, so it needs no release and stays valid for
    // the whole process. Null marks the finder.
    ModuleRow* row;
};

// Created on first use by ready_loader_type and kept from then on. Specs carry this type itself as
// their loader rather than an instance, which works because the methods importlib calls on it are
// static.
PyObject* loader_type = nullptr;

// Rewritten names of re-rooted rows live here.
char rerooted_names[kModuleCount][kNameCapacity];

// Extension files that find_spec resolved: full name -> file path.
PyObject* resolved_extensions = nullptr;

// Also accepts a null self, which is what a static method receives, and treats it like the finder:
// no row.
ModuleRow* row_of(PyObject* self) {
    return self != nullptr ? reinterpret_cast<LoaderObject*>(self)->row : nullptr;
}

// The returned bytes are cached inside the str object, so they are valid only as long as the
// caller keeps `name` alive. Null comes with an exception set, either for a non-str or for a str
// that has no UTF-8 form, such as one with a lone surrogate.
const char* utf8_name(PyObject* name) {
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "module name must be str, not %.200s",
                     Py_TYPE(name)->tp_name);
        return nullptr;
    }
    return PyUnicode_AsUTF8(name);
}

// The attribute read of spec.name / module.__name__, which must give a str.
Ref name_attribute(PyObject* obj, const char* attribute, const char** utf8) {
    // On success *utf8 points into the str that the returned Ref owns, so the caller must hold the
    // Ref while it uses the pointer. An empty Ref means an exception is set.
    Ref name = Ref::steal(PyObject_GetAttrString(obj, attribute));
    if (!name)
        return {};
    *utf8 = utf8_name(name.get());
    if (*utf8 == nullptr)
        return {};
    return name;
}

// D, "/", then the first `length` bytes of a dotted name with "/" for every ".".
PyObject* directory_of(const char* dotted, std::size_t length) {
    PyObject* directory = containing_directory();
    if (directory == nullptr)
        return nullptr;
    // The length lets a caller pass just the front of a longer name: "kolvex.build" with length 6
    // gives D/kolvex.
    Ref name = Ref::steal(PyUnicode_FromStringAndSize(dotted, static_cast<Py_ssize_t>(length)));
    Ref slashed =
        name ? Ref::steal(PyUnicode_Replace(name.get(), RT_STR("."), RT_STR("/"), -1)) : Ref();
    return slashed ? PyUnicode_FromFormat("%U/%U", directory, slashed.get()) : nullptr;
}

// The row's directory (its own name for a package, else its parent's), its
// file stem and ".py".
PyObject* row_path(const ModuleRow* row) {
    const char* name = row->name;
    const char* last_dot = std::strrchr(name, '.');
    // For the package "kolvex" the full 6 bytes are used and the stem is "__init__", giving
    // D/kolvex/__init__.py. For "kolvex.build" the last dot is at index 6, so the directory is
    // again D/kolvex and the stem is "build", giving D/kolvex/build.py.
    std::size_t length = row->is_package ? std::strlen(name)
                         : last_dot      ? static_cast<std::size_t>(last_dot - name)
                                         : 0;
    Ref directory = Ref::steal(directory_of(name, length));
    if (!directory)
        return nullptr;
    const char* stem = row->is_package ? "__init__" : (last_dot ? last_dot + 1 : name);
    return PyUnicode_FromFormat("%U/%s.py", directory.get(), stem);
}

Ref module_spec_class() {
    // Looked up once and held for the process. A failed lookup leaves the pointer null, so the
    // next call tries again.
    static PyObject* module_spec = nullptr;
    if (module_spec == nullptr) {
        PyObject* bootstrap = importlib_bootstrap();
        if (bootstrap == nullptr)
            return {};
        module_spec = PyObject_GetAttrString(bootstrap, "ModuleSpec");
        if (module_spec == nullptr)
            return {};
    }
    return Ref::borrow(module_spec);
}

PyObject* spec_for_row(PyObject* fullname, const ModuleRow* row) {
    Ref spec_class = module_spec_class();
    Ref origin = Ref::steal(row_path(row));
    if (!spec_class || !origin)
        return nullptr;
    Ref kwnames = Ref::steal(Py_BuildValue("(ss)", "is_package", "origin"));
    if (!kwnames)
        return nullptr;
    // Vectorcall layout: the first two entries are positional (name and loader), and the rest pair
    // up in order with the names in kwnames. Reordering one without the other would swap
    // is_package and origin. A true is_package makes ModuleSpec give the spec a submodule search
    // list, which is how importlib recognises a package.
    PyObject* args[] = {fullname, loader_type, row->is_package ? Py_True : Py_False, origin.get()};
    return PyObject_Vectorcall(spec_class.get(), args, 2, kwnames.get());
}

// Answers false rather than failing when the path cannot be encoded for the file system, so the
// search moves on to the next candidate. stat follows symbolic links, so a link to a regular file
// counts.
bool is_regular_file(PyObject* path) {
    Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(path));
    if (!encoded) {
        PyErr_Clear();
        return false;
    }
    struct stat info;
    return stat(PyBytes_AS_STRING(encoded.get()), &info) == 0 && S_ISREG(info.st_mode);
}

// A native extension file directly below a package row, searched in the
// package's __path__ with the interpreter's extension suffixes, as the
// standard path finder does.
PyObject* spec_for_extension(PyObject* fullname, const char* utf8) {
    // Splits "kolvex.fast" into the parent "kolvex" and the leaf "fast". A name without a dot has
    // no parent package, so the answer is None, which tells the import system to ask the next
    // finder.
    const char* last_dot = std::strrchr(utf8, '.');
    if (last_dot == nullptr)
        Py_RETURN_NONE;
    Ref parent =
        Ref::steal(PyUnicode_FromStringAndSize(utf8, static_cast<Py_ssize_t>(last_dot - utf8)));
    if (!parent)
        return nullptr;
    const char* parent_name = PyUnicode_AsUTF8(parent.get());
    if (parent_name == nullptr)
        return nullptr;
    // Limits the search to direct children of packages in the table; other names are left to the
    // remaining finders.
    const ModuleRow* parent_row = find_row(parent_name);
    if (parent_row == nullptr || !parent_row->is_package)
        Py_RETURN_NONE;
    Ref package;
    // The parent is read from sys.modules and not imported here, because the import system imports
    // a parent before it looks for its child. When it is absent the answer is None, not an error.
    int found = rt::dict_get(PyImport_GetModuleDict(), parent.get(), package);
    if (found <= 0)
        return found < 0 ? nullptr : Py_NewRef(Py_None);
    Ref search_path = Ref::steal(PyObject_GetAttrString(package.get(), "__path__"));
    if (!search_path) {
        // A parent without __path__ has nowhere to search and yields None. Errors other than
        // AttributeError are passed on, since they come from the attribute access itself.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return nullptr;
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    Ref machinery = Ref::steal(PyImport_ImportModule("importlib.machinery"));
    if (!machinery)
        return nullptr;
    Ref suffixes = Ref::steal(PyObject_GetAttrString(machinery.get(), "EXTENSION_SUFFIXES"));
    Ref entries = Ref::steal(PyObject_GetIter(search_path.get()));
    if (!suffixes || !entries)
        return nullptr;
    // Directories form the outer loop and suffixes the inner one, so an earlier __path__ entry
    // wins over a later one whatever its suffix. PyIter_Next returns null both at the end and on
    // failure, which is why PyErr_Occurred is checked after both loops.
    while (Ref entry = Ref::steal(PyIter_Next(entries.get()))) {
        if (!PyUnicode_Check(entry.get()))
            continue;
        Ref suffix_iter = Ref::steal(PyObject_GetIter(suffixes.get()));
        if (!suffix_iter)
            return nullptr;
        while (Ref suffix = Ref::steal(PyIter_Next(suffix_iter.get()))) {
            // For the entry "/opt/kolvex", the name "kolvex.fast" and the suffix ".so", the
            // candidate is "/opt/kolvex/fast.so".
            Ref candidate = Ref::steal(
                PyUnicode_FromFormat("%U/%s%S", entry.get(), last_dot + 1, suffix.get()));
            if (!candidate)
                return nullptr;
            if (!is_regular_file(candidate.get()))
                continue;
            if (resolved_extensions == nullptr) {
                resolved_extensions = PyDict_New();
                if (resolved_extensions == nullptr)
                    return nullptr;
            }
            // Recorded before the spec is handed out, because create_module and exec_module look
            // the file up by module name through extension_loader. Finding the same name again
            // replaces the stored path.
            if (PyDict_SetItem(resolved_extensions, fullname, candidate.get()) < 0)
                return nullptr;
            Ref spec_class = module_spec_class();
            if (!spec_class)
                return nullptr;
            Ref kwnames = Ref::steal(Py_BuildValue("(s)", "origin"));
            if (!kwnames)
                return nullptr;
            PyObject* args[] = {fullname, loader_type, candidate.get()};
            Ref spec = Ref::steal(PyObject_Vectorcall(spec_class.get(), args, 2, kwnames.get()));
            // With has_location set, importlib treats origin as a real file and copies it to the
            // module's __file__.
            if (!spec || PyObject_SetAttrString(spec.get(), "has_location", Py_True) < 0)
                return nullptr;
            return spec.release();
        }
        if (PyErr_Occurred())
            return nullptr;
    }
    if (PyErr_Occurred())
        return nullptr;
    Py_RETURN_NONE;
}

// The standard library's loader for a resolved extension file, or none.
Ref extension_loader(PyObject* name) {
    // An empty result has two meanings: the name was not resolved to an extension file, or a step
    // failed and left an exception set. Callers therefore check PyErr_Occurred after an empty
    // result.
    if (resolved_extensions == nullptr)
        return {};
    Ref path;
    if (rt::dict_get(resolved_extensions, name, path) <= 0)
        return {};
    Ref machinery = Ref::steal(PyImport_ImportModule("importlib.machinery"));
    if (!machinery)
        return {};
    // A fresh loader is built on each call. It needs nothing beyond the name and path, so
    // create_module and exec_module need not share one.
    return Ref::steal(
        PyObject_CallMethod(machinery.get(), "ExtensionFileLoader", "OO", name, path.get()));
}

// Runs a table row on a module object, as exec_module and load_module do.
PyObject* run_row(PyObject* module, PyObject* name, ModuleRow* row) {
    PyObject* modules = PyImport_GetModuleDict();
    // Registered before the routine runs, so that a circular import made by the module's
    // statements finds this object instead of starting a second execution.
    if (PyObject_SetItem(modules, name, module) < 0)
        return nullptr;
    Ref result = Ref::steal(row->routine(module, row));
    if (!result)
        return nullptr;
    // A module's statements may have replaced or deleted __spec__, so a missing spec, a None spec
    // or one without the flag is tolerated. The flag tells other threads that the import is still
    // in progress, so it is lowered only after the routine has succeeded.
    Ref spec = Ref::steal(PyObject_GetAttrString(module, "__spec__"));
    if (!spec)
        PyErr_Clear();
    else if (spec.get() != Py_None) {
        Ref initializing = Ref::steal(PyObject_GetAttrString(spec.get(), "_initializing"));
        if (!initializing)
            PyErr_Clear();
        else if (PyObject_SetAttrString(spec.get(), "_initializing", Py_False) < 0)
            return nullptr;
    }
    // Read back from sys.modules instead of returning `module`, since the statements may have put
    // another object there under the same name.
    return PyObject_GetItem(modules, name);
}

// Keyword names for argument parsing, spelled as the API of every supported version accepts.
#define KWLIST(...)                                                                                \
    static const char* const kwlist_names[] = {__VA_ARGS__, nullptr};                              \
    char** kwlist = const_cast<char**>(kwlist_names)

PyObject* find_spec(PyObject*, PyObject* args, PyObject* kwargs) {
    KWLIST("fullname", "path", "target");
    PyObject *fullname, *path = Py_None, *target = Py_None;
    // `path` and `target` are accepted because importlib passes them, but the search does not use
    // them: spec_for_extension reads the parent's __path__ itself.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|OO:find_spec", kwlist, &fullname, &path,
                                     &target))
        return nullptr;
    const char* utf8 = utf8_name(fullname);
    if (utf8 == nullptr)
        return nullptr;
    // Table rows are tried first, so a carried module takes precedence over an extension file with
    // the same name.
    if (const ModuleRow* row = find_row(utf8))
        return spec_for_row(fullname, row);
    return spec_for_extension(fullname, utf8);
}

PyObject* create_module(PyObject*, PyObject* args, PyObject* kwargs) {
    KWLIST("spec");
    PyObject* spec;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:create_module", kwlist, &spec))
        return nullptr;
    const char* utf8 = nullptr;
    Ref name = name_attribute(spec, "name", &utf8);
    if (!name)
        return nullptr;
    // Names resolved to an extension file are delegated to the standard loader, which opens the
    // shared library. For the rest an empty module object is made here, to be filled by
    // exec_module.
    if (Ref loader = extension_loader(name.get()))
        return PyObject_CallMethod(loader.get(), "create_module", "O", spec);
    if (PyErr_Occurred())
        return nullptr;
    return PyModule_NewObject(name.get());
}

PyObject* exec_module(PyObject*, PyObject* args, PyObject* kwargs) {
    KWLIST("module");
    PyObject* module;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:exec_module", kwlist, &module))
        return nullptr;
    const char* utf8 = nullptr;
    Ref name = name_attribute(module, "__name__", &utf8);
    if (!name)
        return nullptr;
    // A row is run directly. Only names outside the table reach the extension loader, and a name
    // known to neither gets None without anything being run.
    if (ModuleRow* row = find_row(utf8))
        return run_row(module, name.get(), row);
    if (Ref loader = extension_loader(name.get())) {
        Ref done = Ref::steal(PyObject_CallMethod(loader.get(), "exec_module", "O", module));
        if (!done)
            return nullptr;
    }
    if (PyErr_Occurred())
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* is_package(PyObject*, PyObject* args, PyObject* kwargs) {
    KWLIST("fullname");
    PyObject* fullname;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U:is_package", kwlist, &fullname))
        return nullptr;
    const char* utf8 = utf8_name(fullname);
    if (utf8 == nullptr)
        return nullptr;
    // Three answers: True or False for a row, None for a name outside the table, including an
    // extension file that find_spec would serve.
    if (const ModuleRow* row = find_row(utf8))
        return PyBool_FromLong(row->is_package);
    Py_RETURN_NONE;
}

PyObject* find_module(PyObject*, PyObject* args, PyObject* kwargs) {
    KWLIST("fullname", "path");
    PyObject *fullname, *path = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|O:find_module", kwlist, &fullname, &path))
        return nullptr;
    const char* utf8 = utf8_name(fullname);
    if (utf8 == nullptr)
        return nullptr;
    // Like the standard finders: None for what this finder does not serve.
    return Py_NewRef(find_row(utf8) != nullptr ? loader_type : Py_None);
}

PyObject* load_module(PyObject*, PyObject* args, PyObject* kwargs) {
    KWLIST("fullname", "path");
    PyObject *fullname, *path = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|O:load_module", kwlist, &fullname, &path))
        return nullptr;
    Ref existing;
    int found = rt::dict_get(PyImport_GetModuleDict(), fullname, existing);
    // Covers both a module already in sys.modules, returned as it is without running again, and a
    // failed lookup, where `existing` is empty and the null goes out with the lookup's exception.
    if (found != 0)
        return existing.release();
    Ref find_args = Ref::steal(PyTuple_Pack(1, fullname));
    if (!find_args)
        return nullptr;
    // Calls the Python-level function directly; null self and null keywords are acceptable because
    // it is a static method that parses an ordinary argument tuple.
    Ref spec = Ref::steal(find_spec(nullptr, find_args.get(), nullptr));
    if (!spec)
        return nullptr;
    if (spec.get() == Py_None) {
        Ref message = Ref::steal(PyUnicode_FromFormat("No module named %R", fullname));
        if (message)
            PyErr_SetImportError(message.get(), fullname, nullptr);
        return nullptr;
    }
    // The standard library's legacy shim: create, register and execute under the import lock.
    PyObject* bootstrap = importlib_bootstrap();
    if (bootstrap == nullptr)
        return nullptr;
    return PyObject_CallMethod(bootstrap, "_load", "O", spec.get());
}

PyObject* get_data(PyObject*, PyObject* args, PyObject* kwargs) {
    KWLIST("filename");
    PyObject* filename;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:get_data", kwlist, &filename))
        return nullptr;
    // As the standard file loaders read data: unbuffered, binary.
    Ref io = Ref::steal(PyImport_ImportModule("io"));
    if (!io)
        return nullptr;
    Ref file = Ref::steal(PyObject_CallMethod(io.get(), "FileIO", "Os", filename, "r"));
    if (!file)
        return nullptr;
    Ref data = Ref::steal(PyObject_CallMethod(file.get(), "readall", nullptr));
    // The read's exception, if there is one, is set aside so that close does not run with it
    // pending. A failed read then reports its own error, even if close fails too; a failed close
    // after a good read is reported as the close error.
    rt::SavedError pending;
    Ref closed = Ref::steal(PyObject_CallMethod(file.get(), "close", nullptr));
    if (!data) {
        pending.restore();
        return nullptr;
    }
    if (!closed) {
        return nullptr;
    }
    return data.release();
}

PyObject* module_repr(PyObject*, PyObject* args, PyObject* kwargs) {
    KWLIST("module");
    PyObject* module;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:module_repr", kwlist, &module))
        return nullptr;
    Ref name = Ref::steal(PyObject_GetAttrString(module, "__name__"));
    if (!name)
        return nullptr;
    Ref file = Ref::steal(PyObject_GetAttrString(module, "__file__"));
    if (!file) {
        // Only a missing __file__ gets the placeholder. Because it is formatted with %R like a
        // real path, it appears in quotes: <module 'kolvex' from 'unknown location'>.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return nullptr;
        PyErr_Clear();
        file = Ref::steal(PyUnicode_FromString("unknown location"));
        if (!file)
            return nullptr;
    }
    return PyUnicode_FromFormat("<module '%S' from %R>", name.get(), file.get());
}

PyObject* get_resource_reader(PyObject*, PyObject* args, PyObject* kwargs) {
    KWLIST("fullname");
    PyObject* fullname;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U:get_resource_reader", kwlist, &fullname))
        return nullptr;
    const char* utf8 = utf8_name(fullname);
    if (utf8 == nullptr)
        return nullptr;
    // The reader takes its directory from the loader's `path` attribute, so it needs an instance
    // carrying the row; the bare type or the finder could not supply a path.
    ModuleRow* row = find_row(utf8);
    if (row == nullptr) {
        PyErr_Format(PyExc_RuntimeError, "Requested resource reader for unhandled module %s", utf8);
        return nullptr;
    }
    // What the standard file loaders give: resources from the module's directory.
    Ref readers = Ref::steal(PyImport_ImportModule("importlib.resources.readers"));
    Ref loader = Ref::steal(new_loader(row));
    if (!readers || !loader)
        return nullptr;
    return PyObject_CallMethod(readers.get(), "FileReader", "O", loader.get());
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
            Ref package_dir = Ref::steal(directory_of(row->name, std::strlen(row->name)));
            if (!package_dir)
                return nullptr;
            // The match is on exact text, so another spelling of the same directory, such as one
            // with a trailing slash, is declined. PyUnicode_Compare returns -1 both for "less
            // than" and for an error, so only PyErr_Occurred can tell them apart.
            int same = PyUnicode_Compare(package_dir.get(), path);
            // The loader carries the package's row, which makes its iter_modules list just the
            // modules directly below that package.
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
    PyObject* prefix = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:iter_modules", kwlist, &prefix))
        return nullptr;
    // An empty prefix or None counts as no prefix, so the name is then used as it is.
    int use_prefix = prefix != nullptr ? PyObject_IsTrue(prefix) : 0;
    if (use_prefix < 0)
        return nullptr;
    const ModuleRow* parent = row_of(self);
    const std::size_t parent_length = parent != nullptr ? std::strlen(parent->name) : 0;
    Ref result = Ref::steal(PyList_New(0));
    if (!result)
        return nullptr;
    for (ModuleRow* row = module_table; row->name != nullptr; ++row) {
        const char* rest = row->name;
        if (parent != nullptr) {
            // With the parent "kolvex" (length 6), the row "kolvex" itself has its terminator at
            // index 6 and is skipped, while "kolvex.build" has a dot there and leaves "build". The
            // strncmp must come first: it proves that the name has at least 6 characters, which
            // keeps the index in bounds.
            if (std::strncmp(row->name, parent->name, parent_length) != 0 ||
                row->name[parent_length] != '.')
                continue;
            rest = row->name + parent_length + 1;
        }
        // A remaining dot means the row lies deeper than one level, so it belongs to the listing
        // of a nearer package.
        if (std::strchr(rest, '.') != nullptr)
            continue;
        Ref name = Ref::steal(PyUnicode_FromString(rest));
        if (name && use_prefix)
            name = Ref::steal(PyUnicode_Concat(prefix, name.get()));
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
    // Reads the row at the time of the call, so a loader made before re-rooting reports the new
    // name afterwards.
    return PyUnicode_FromString(row->name);
}

PyObject* get_row_path(PyObject* self, void*) {
    const ModuleRow* row = row_of(self);
    if (row == nullptr)
        Py_RETURN_NONE;
    return row_path(row);
}

PyObject* loader_repr(PyObject* self) {
    // The type's short name, without its module part, giving for example <kolvex_module_loader for
    // 'kolvex.build'>, or <kolvex_module_loader> for the finder.
    Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(self)));
    if (!type_name)
        return nullptr;
    const ModuleRow* row = row_of(self);
    if (row == nullptr)
        return PyUnicode_FromFormat("<%U>", type_name.get());
    return PyUnicode_FromFormat("<%U for '%s'>", type_name.get(), row->name);
}

int loader_traverse(PyObject* self, visitproc visit, void* arg) {
    // Instances of a heap type own a reference to that type, and the collector must be told of it.
    // The row is not a Python object, so there is nothing else to visit and no clear function is
    // needed.
    Py_VISIT(Py_TYPE(self));
    return 0;
}

void loader_dealloc(PyObject* self) {
    // The type is read before the memory is freed and released after it, since this instance's
    // reference may be what keeps the type, and so tp_free, alive. Untracking comes first so that
    // the collector cannot reach a half-destroyed object.
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// METH_STATIC makes a method callable on both the type and its instances, and passes a null self.
// The double cast goes through a plain function pointer because a function taking keywords has a
// different signature from PyCFunction.
#define STATIC_METHOD(name)                                                                        \
    {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(name)),                 \
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, nullptr}

// iter_modules is the one entry that is not static, because its result depends on the row of the
// instance it is called on.
PyMethodDef loader_methods[] = {
    STATIC_METHOD(find_spec),
    STATIC_METHOD(create_module),
    STATIC_METHOD(exec_module),
    STATIC_METHOD(is_package),
    STATIC_METHOD(find_module),
    STATIC_METHOD(load_module),
    STATIC_METHOD(get_data),
    STATIC_METHOD(module_repr),
    STATIC_METHOD(get_resource_reader),
    STATIC_METHOD(find_distributions),
    STATIC_METHOD(sys_path_hook),
    {"iter_modules", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(iter_modules)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Without setters both attributes are read-only from Python.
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

// Python code cannot call the type, so instances come from new_loader, which fills in the row;
// otherwise an object with an uninitialised row pointer could exist. The immutable flag keeps
// Python code from replacing the methods on the type.
PyType_Spec loader_spec = {
    "kolvex.kolvex_module_loader",
    sizeof(LoaderObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    loader_slots,
};

int ready_loader_type() {
    if (loader_type == nullptr)
        loader_type = PyType_FromSpec(&loader_spec);
    return loader_type != nullptr ? 0 : -1;
}

// P + name for every row under the package's last name component L. With
// apply false only checks that every new name fits.
int reroot(PyObject* package_name, bool apply) {
    const char* full = PyUnicode_AsUTF8(package_name);
    if (full == nullptr)
        return -1;
    const char* last_dot = std::strrchr(full, '.');
    // A package imported at the top level already has the names in the table, so nothing needs to
    // change.
    if (last_dot == nullptr)
        return 0;
    const std::size_t prefix_length = static_cast<std::size_t>(last_dot - full) + 1;
    const char* last = last_dot + 1;
    const std::size_t last_length = std::strlen(last);
    // Accepts the package itself and names below it, but not a name that merely starts alike: for
    // "kolvex", "kolvex.build" matches and "kolvexy" does not.
    auto matches = [&](const char* name) {
        return std::strncmp(name, last, last_length) == 0 &&
               (name[last_length] == '\0' || name[last_length] == '.');
    };
    for (ModuleRow* row = module_table; row->name != nullptr; ++row) {
        // The sum leaves out the terminator, so it must stay below the capacity: with 2048 bytes,
        // the longest name that fits has 2047. This pass runs over the whole table before the
        // first write, so a name that is too long leaves the rows as they were.
        if (matches(row->name) && prefix_length + std::strlen(row->name) >= kNameCapacity) {
            Ref message = Ref::steal(PyUnicode_FromFormat(
                "cannot import the package as %R: its submodule names would exceed %zu bytes",
                package_name, kNameCapacity - 1));
            if (message)
                PyErr_SetImportError(message.get(), package_name, nullptr);
            return -1;
        }
    }
    if (!apply)
        return 0;
    // Counts along with the row, skipped rows included, so that each row has its own buffer. The
    // buffers are static because row->name goes on pointing into them.
    std::size_t i = 0;
    for (ModuleRow* row = module_table; row->name != nullptr; ++row, ++i) {
        if (!matches(row->name))
            continue;
        char* buffer = rerooted_names[i];
        // For "vendor.kolvex" the prefix is the 7 bytes "vendor.", copied without a terminator;
        // strcpy then adds the old name and its terminator, making "vendor.kolvex.build" from
        // "kolvex.build".
        std::memcpy(buffer, full, prefix_length);
        std::strcpy(buffer + prefix_length, row->name);
        row->name = buffer;
    }
    return 0;
}

} // namespace

PyObject* importlib_bootstrap() {
    // The result is borrowed by callers, who must not release it; the one reference is held here
    // for the process.
    static PyObject* bootstrap = nullptr;
    if (bootstrap == nullptr)
        bootstrap = PyImport_ImportModule("importlib._bootstrap");
    return bootstrap;
}

PyObject* new_loader(ModuleRow* row) {
    if (ready_loader_type() < 0)
        return nullptr;
    LoaderObject* self =
        PyObject_GC_New(LoaderObject, reinterpret_cast<PyTypeObject*>(loader_type));
    if (self == nullptr)
        return nullptr;
    // PyObject_GC_New leaves this field uninitialised, so it is set before the object is tracked
    // and handed out.
    self->row = row;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(self));
    return reinterpret_cast<PyObject*>(self);
}

int install_finder(PyObject* package_name) {
    Ref finder = Ref::steal(new_loader(nullptr));
    if (!finder)
        return -1;
    // PySys_GetObject gives borrowed references and sets no exception when the name is missing, so
    // the error is raised here.
    PyObject* meta_path = PySys_GetObject("meta_path");
    PyObject* path_hooks = PySys_GetObject("path_hooks");
    if (meta_path == nullptr || path_hooks == nullptr) {
        PyErr_SetString(PyExc_ImportError, "kolvex: sys.meta_path or sys.path_hooks is missing");
        return -1;
    }
    Ref hook = Ref::steal(PyObject_GetAttrString(finder.get(), "sys_path_hook"));
    if (!hook)
        return -1;
    // A name that cannot be re-rooted fails the import before anything is installed.
    if (reroot(package_name, false) < 0)
        return -1;
    // By default the first two finders serve built-in and frozen modules. Index 2 places this one
    // right after them and ahead of the path-based finder, so carried modules win over files on
    // sys.path.
    Ref inserted = Ref::steal(
        PyObject_CallMethod(meta_path, "insert", "nO", static_cast<Py_ssize_t>(2), finder.get()));
    if (!inserted)
        return -1;
    Ref appended = Ref::steal(PyObject_CallMethod(path_hooks, "append", "O", hook.get()));
    if (!appended)
        return -1;
    // The names change only once both hooks are in place. From then on find_row matches the full
    // dotted names that importlib asks for.
    return reroot(package_name, true);
}

} // namespace frame
