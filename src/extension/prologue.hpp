// The attributes every module receives before its own statements run.
#pragma once

#include "module_table.hpp"

namespace extension {

struct ModuleFile {
    const char* relative_path; // below the containing directory
    PyObject* path;            // computed at the first execution, then reused
};

struct ModuleStatements {
    bool is_package;
    // The package's first statement (its __path__), run before the spec is completed.
    int (*path_statement)(PyObject* module, PyObject* dict);
    // The module's own statements, in order.
    int (*body)(PyObject* module, PyObject* dict);
};

// The common part of a module execution routine, then the module's statements.
PyObject* run_module(PyObject* module, ModuleRow* row, ModuleFile& file,
                     const ModuleStatements& statements);

} // namespace extension
