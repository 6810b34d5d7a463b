// The extension's entry point and the table of the modules it carries.
#include "module_table.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <libgen.h>

namespace frame {

ModuleRow module_table[kModuleCount + 1] = {
    {"kolvex", exec_kolvex, true},
    {"kolvex.build", exec_kolvex_build, false},
    {"kolvex.setup", exec_kolvex_setup, false},
    {nullptr, nullptr, false},
};

ModuleRow* find_row(const char* name) {
    for (ModuleRow* row = module_table; row->name != nullptr; ++row) {
        if (std::strcmp(row->name, name) == 0)
            return row;
    }
    return nullptr;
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

namespace {

int exec_package(PyObject* module) {
    PyObject* result = exec_kolvex(module, find_row("kolvex"));
    if (result == nullptr)
        return 1;
    Py_DECREF(result);
    return 0;
}

PyModuleDef_Slot package_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_package)},
    {0, nullptr},
};

PyModuleDef package_def = {
    PyModuleDef_HEAD_INIT,
    nullptr, // m_name, stored by PyInit_kolvex
    nullptr, // no docstring
    0,
    nullptr, // no native functions of its own
    nullptr, // m_slots, stored by PyInit_kolvex
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

} // namespace frame

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_kolvex(void) {
    frame::package_def.m_name = "kolvex";
    frame::package_def.m_slots = frame::package_slots;
    return PyModuleDef_Init(&frame::package_def);
}
