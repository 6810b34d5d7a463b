// The modules this extension carries, and the frame every one of them runs in.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

namespace extension {

struct ModuleRow;

// A module execution routine: fills `module` (its table row, or null) and
// returns it as a new reference, or null with an exception set.
using ModuleRoutine = PyObject* (*)(PyObject* module, ModuleRow* row);

struct ModuleRow {
    const char* name; // full dotted name as served; null ends the table
    // The name the row was built with. Re-rooting changes only `name`: the
    // module's files stay where this name puts them.
    const char* home_name;
    ModuleRoutine routine;
    bool is_package;
};

// Names are built in buffers of this size; a re-rooted name must stay shorter.
constexpr std::size_t kNameCapacity = 2048;

// Process-wide and writable: re-rooting rewrites the names once. The last
// of its rows has a null name.
constexpr std::size_t kModuleCount = 4;
extern ModuleRow module_table[kModuleCount + 1];

// The row whose name is exactly `name` (a str), length and bytes alike:
// 1 with *row set, 0 when there is none (also for a str that has no UTF-8
// form), -1 with an error set.
int find_row(PyObject* name, ModuleRow** row);

// The package row that the extension's exec step runs a package module named
// `name` (a str) under: before the names are settled, the package row whatever
// the name; afterwards only under the name it serves. Null with an ImportError
// otherwise.
ModuleRow* package_row_for(PyObject* name);

// Settles the names once: every row under the last component of a dotted
// package name gets the name's prefix. With apply false only checks that the
// name can be served, so that a failure leaves nothing changed.
int reroot(PyObject* package_name, bool apply);

// For a row directly below `parent` (or at the top for a null parent), its
// last name component; null for any other row.
const char* child_name(const ModuleRow* row, const ModuleRow* parent);

// D/<directory of the row>/<stem>.py, from the row's home name; a new str.
PyObject* row_path(const ModuleRow* row);
// D/<the row's home name with "/" for ".">: a package row's directory; a new str.
PyObject* row_directory(const ModuleRow* row);

// The directory holding the extension file (borrowed, process lifetime), or null with an error.
PyObject* containing_directory();

} // namespace extension

// The table's routines, one per module unit: the modules' own statements.
namespace modules {
PyObject* exec_kolvex(PyObject* module, extension::ModuleRow* row);
PyObject* exec_kolvex_build(PyObject* module, extension::ModuleRow* row);
PyObject* exec_kolvex_setup(PyObject* module, extension::ModuleRow* row);
PyObject* exec_kolvex_check(PyObject* module, extension::ModuleRow* row);
} // namespace modules
