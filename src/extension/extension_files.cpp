// Native extension files lying in the package's directories: found with the
// interpreter's extension suffixes, loaded by the standard library's loader.
#include "extension_files.hpp"

#include "loader.hpp"
#include "module_table.hpp"
#include "../runtime/imports.hpp"
#include "../runtime/names.hpp"

#include <cstring>

#include <sys/stat.h>

using rt::Ref;

namespace extension {

namespace {

// Extension files that find_extension_spec resolved: full name -> file path.
PyObject* resolved_extensions = nullptr;

bool holds_char(PyObject* text, Py_UCS4 ch) {
    return PyUnicode_FindChar(text, ch, 0, PyUnicode_GET_LENGTH(text), 1) >= 0;
}

// A path that the file system cannot take whole (not encodable, or holding a
// NUL that would cut it short) names no file.
bool is_regular_file(PyObject* path) {
    Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(path));
    if (!encoded) {
        PyErr_Clear();
        return false;
    }
    const char* bytes = PyBytes_AS_STRING(encoded.get());
    if (std::strlen(bytes) != static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())))
        return false;
    struct stat info;
    return stat(bytes, &info) == 0 && S_ISREG(info.st_mode);
}

// The package module a name lies directly below, or none; its last name
// component goes to `leaf`.
int parent_package(PyObject* fullname, Ref& package, Ref& leaf) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(fullname);
    const Py_ssize_t last_dot = PyUnicode_FindChar(fullname, '.', 0, length, -1);
    if (last_dot < 0)
        return last_dot == -1 ? 0 : -1;
    Ref parent = Ref::steal(PyUnicode_Substring(fullname, 0, last_dot));
    if (!parent)
        return -1;
    ModuleRow* row = nullptr;
    int found = find_row(parent.get(), &row);
    if (found <= 0 || !row->is_package)
        return found < 0 ? -1 : 0;
    leaf = Ref::steal(PyUnicode_Substring(fullname, last_dot + 1, length));
    if (!leaf)
        return -1;
    // A component that cannot be one directory entry names no file.
    if (holds_char(leaf.get(), '\0') || holds_char(leaf.get(), '/'))
        return 0;
    return rt::dict_get(PyImport_GetModuleDict(), parent.get(), package);
}

// entry/leaf+suffix for the first suffix that names a regular file.
int find_in_entry(PyObject* entry, PyObject* leaf, PyObject* suffixes, Ref& file) {
    Ref suffix_iter = Ref::steal(PyObject_GetIter(suffixes));
    if (!suffix_iter)
        return -1;
    while (Ref suffix = Ref::steal(PyIter_Next(suffix_iter.get()))) {
        Ref candidate = Ref::steal(PyUnicode_FromFormat("%U/%U%S", entry, leaf, suffix.get()));
        if (!candidate)
            return -1;
        if (is_regular_file(candidate.get())) {
            file = candidate;
            return 1;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

PyObject* spec_for_file(PyObject* fullname, PyObject* file) {
    if (resolved_extensions == nullptr) {
        resolved_extensions = PyDict_New();
        if (resolved_extensions == nullptr)
            return nullptr;
    }
    if (PyDict_SetItem(resolved_extensions, fullname, file) < 0)
        return nullptr;
    Ref spec = new_module_spec(fullname, file, nullptr);
    if (!spec || PyObject_SetAttrString(spec.get(), "has_location", Py_True) < 0)
        return nullptr;
    return spec.release();
}

} // namespace

// Searched in the package's __path__ as the standard path finder does.
PyObject* find_extension_spec(PyObject* fullname) {
    Ref package, leaf;
    int found = parent_package(fullname, package, leaf);
    if (found <= 0)
        return found < 0 ? nullptr : Py_NewRef(Py_None);
    Ref search_path;
    found = rt::optional_attr(package.get(), RT_STR("__path__"), search_path);
    if (found <= 0)
        return found < 0 ? nullptr : Py_NewRef(Py_None);
    Ref suffixes = rt::imported_attr("importlib.machinery", "EXTENSION_SUFFIXES");
    if (!suffixes)
        return nullptr;
    Ref entries = Ref::steal(PyObject_GetIter(search_path.get()));
    if (!entries)
        return nullptr;
    while (Ref entry = Ref::steal(PyIter_Next(entries.get()))) {
        // Only text that the file system can take whole names a directory.
        if (!PyUnicode_Check(entry.get()) || holds_char(entry.get(), '\0'))
            continue;
        // An empty entry is the working directory, as to the path finder;
        // one that is gone holds nothing.
        if (PyUnicode_GET_LENGTH(entry.get()) == 0) {
            Ref getcwd = rt::imported_attr("os", "getcwd");
            if (!getcwd)
                return nullptr;
            entry = Ref::steal(PyObject_CallNoArgs(getcwd.get()));
            if (!entry) {
                if (!PyErr_ExceptionMatches(PyExc_OSError))
                    return nullptr;
                PyErr_Clear();
                continue;
            }
            if (!PyUnicode_Check(entry.get()))
                continue;
        }
        Ref file;
        found = find_in_entry(entry.get(), leaf.get(), suffixes.get(), file);
        if (found < 0)
            return nullptr;
        if (found > 0)
            return spec_for_file(fullname, file.get());
    }
    if (PyErr_Occurred())
        return nullptr;
    Py_RETURN_NONE;
}

int extension_file_loader(PyObject* name, Ref& loader) {
    if (resolved_extensions == nullptr)
        return 0;
    Ref path;
    int found = rt::dict_get(resolved_extensions, name, path);
    if (found <= 0)
        return found;
    Ref loader_class = rt::imported_attr("importlib.machinery", "ExtensionFileLoader");
    if (!loader_class)
        return -1;
    PyObject* args[] = {name, path.get()};
    loader = Ref::steal(PyObject_Vectorcall(loader_class.get(), args, 2, nullptr));
    return loader ? 1 : -1;
}

} // namespace extension
