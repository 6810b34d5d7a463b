// The table of the modules the extension carries: their names, how a name
// finds its row, the re-rooting under a dotted package name, and where each
// module's files lie.
#include "module_table.hpp"

#include "../runtime/imports.hpp"

#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <libgen.h>
#include <string_view>

using rt::Ref;

namespace extension {

ModuleRow module_table[kModuleCount + 1] = {
    {"kolvex", "kolvex", modules::exec_kolvex, true},
    {"kolvex.build", "kolvex.build", modules::exec_kolvex_build, false},
    {"kolvex.setup", "kolvex.setup", modules::exec_kolvex_setup, false},
    // Imported only by `kolvex check` and `python -m kolvex.check`, never by the package.
    {"kolvex.check", "kolvex.check", modules::exec_kolvex_check, false},
    {nullptr, nullptr, nullptr, false},
};

namespace {

// The package's row, the one the extension file's exec step runs.
ModuleRow& package_row = module_table[0];

// Rewritten names of re-rooted rows live here.
char rerooted_names[kModuleCount][kNameCapacity];

// Set once the package's name is recorded and the rows are named after it.
bool names_settled = false;

// A str's UTF-8 bytes, embedded NULs included; false with the error set.
bool utf8_of(PyObject* name, std::string_view& out) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(name, &size);
    if (data == nullptr)
        return false;
    out = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

// D, "/", then a dotted name with "/" for every ".".
PyObject* directory_of(std::string_view dotted) {
    PyObject* directory = containing_directory();
    if (directory == nullptr)
        return nullptr;
    Ref name = Ref::steal(
        PyUnicode_FromStringAndSize(dotted.data(), static_cast<Py_ssize_t>(dotted.size())));
    if (!name)
        return nullptr;
    Ref slashed = Ref::steal(PyUnicode_Replace(name.get(), RT_STR("."), RT_STR("/"), -1));
    if (!slashed)
        return nullptr;
    return PyUnicode_FromFormat("%U/%U", directory, slashed.get());
}

} // namespace

int find_row(PyObject* name, ModuleRow** row) {
    *row = nullptr;
    std::string_view wanted;
    if (!utf8_of(name, wanted)) {
        // Every row's name is UTF-8, so a str with lone surrogates names none.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
            return -1;
        PyErr_Clear();
        return 0;
    }
    // Compared as views, so "kolvex\0anything" is not "kolvex".
    for (ModuleRow* candidate = module_table; candidate->name != nullptr; ++candidate) {
        if (wanted == std::string_view(candidate->name)) {
            *row = candidate;
            return 1;
        }
    }
    return 0;
}

ModuleRow* package_row_for(PyObject* name) {
    if (!names_settled)
        return &package_row;
    ModuleRow* row = nullptr;
    int found = find_row(name, &row);
    if (found < 0)
        return nullptr;
    if (row == &package_row)
        return row;
    // The rows answer to one name per process; a second name would find none of them.
    rt::raise_import_error(name, nullptr,
                           "cannot import %R: this kolvex extension already serves its modules "
                           "as '%s' in this process",
                           name, package_row.name);
    return nullptr;
}

int reroot(PyObject* package_name, bool apply) {
    std::string_view full;
    if (!utf8_of(package_name, full))
        return -1;
    if (full.find('\0') != std::string_view::npos) {
        rt::raise_import_error(package_name, nullptr,
                               "cannot import the package as %R: the name holds a NUL",
                               package_name);
        return -1;
    }
    const std::size_t last_dot = full.rfind('.');
    if (last_dot == std::string_view::npos) {
        names_settled = names_settled || apply;
        return 0;
    }
    const std::string_view prefix(full.data(), last_dot + 1);
    const std::string_view last(full.data() + last_dot + 1, full.size() - last_dot - 1);
    auto matches = [&](std::string_view name) {
        return name.starts_with(last) && (name.size() == last.size() || name[last.size()] == '.');
    };
    for (ModuleRow* row = module_table; row->name != nullptr; ++row) {
        if (matches(row->name) && prefix.size() + std::strlen(row->name) >= kNameCapacity) {
            rt::raise_import_error(
                package_name, nullptr,
                "cannot import the package as %R: its submodule names would exceed %zu bytes",
                package_name, kNameCapacity - 1);
            return -1;
        }
    }
    if (!apply)
        return 0;
    std::size_t i = 0;
    for (ModuleRow* row = module_table; row->name != nullptr; ++row, ++i) {
        if (!matches(row->name))
            continue;
        char* buffer = rerooted_names[i];
        std::memcpy(buffer, prefix.data(), prefix.size());
        std::memcpy(buffer + prefix.size(), row->name, std::strlen(row->name) + 1);
        row->name = buffer;
    }
    names_settled = true;
    return 0;
}

const char* child_name(const ModuleRow* row, const ModuleRow* parent) {
    std::string_view rest = row->name;
    if (parent != nullptr) {
        const std::string_view parent_name = parent->name;
        if (!rest.starts_with(parent_name) || rest.size() <= parent_name.size() ||
            rest[parent_name.size()] != '.')
            return nullptr;
        rest.remove_prefix(parent_name.size() + 1);
    }
    if (rest.find('.') != std::string_view::npos)
        return nullptr;
    return rest.data();
}

PyObject* row_directory(const ModuleRow* row) {
    return directory_of(row->home_name);
}

// The row's directory (its own name for a package, else its parent's), its
// file stem and ".py", all from the home name.
PyObject* row_path(const ModuleRow* row) {
    const std::string_view name = row->home_name;
    const std::size_t last_dot = name.rfind('.');
    const bool dotted = last_dot != std::string_view::npos;
    std::string_view directory = name;
    std::string_view stem = "__init__";
    if (!row->is_package) {
        directory = dotted ? std::string_view(name.data(), last_dot) : std::string_view();
        stem = dotted ? std::string_view(name.data() + last_dot + 1) : name;
    }
    Ref directory_path = Ref::steal(directory_of(directory));
    if (!directory_path)
        return nullptr;
    Ref stem_str =
        Ref::steal(PyUnicode_FromStringAndSize(stem.data(), static_cast<Py_ssize_t>(stem.size())));
    if (!stem_str)
        return nullptr;
    return PyUnicode_FromFormat("%U/%U.py", directory_path.get(), stem_str.get());
}

PyObject* containing_directory() {
    static PyObject* directory = nullptr;
    if (directory != nullptr)
        return directory;
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&containing_directory), &info) == 0 ||
        info.dli_fname == nullptr) {
        PyErr_SetString(PyExc_ImportError, "kolvex: cannot locate its own extension file");
        return nullptr;
    }
    // dirname may modify its argument, so it gets a copy.
    char copy[PATH_MAX];
    std::size_t length = std::strlen(info.dli_fname);
    if (length >= sizeof copy) {
        PyErr_SetString(PyExc_ImportError, "kolvex: the extension file's path is too long");
        return nullptr;
    }
    std::memcpy(copy, info.dli_fname, length + 1);
    directory = PyUnicode_DecodeFSDefault(dirname(copy));
    return directory;
}

} // namespace extension
