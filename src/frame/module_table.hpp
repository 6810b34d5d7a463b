// The modules this extension carries, and the frame every one of them runs in.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

namespace frame {

struct ModuleRow;

// A module execution routine: fills `module` (its table row, or null) and
// returns it as a new reference, or null with an exception set.
using ModuleRoutine = PyObject* (*)(PyObject* module, ModuleRow* row);

struct ModuleRow {
    const char* name; // full dotted name; null ends the table
    ModuleRoutine routine;
    bool is_package;
};

// Names are built in buffers of this size; a re-rooted name must stay shorter.
constexpr std::size_t kNameCapacity = 2048;

// Process-wide and writable: re-rooting rewrites the names once. The last
// of its rows has a null name.
constexpr std::size_t kModuleCount = 3;
extern ModuleRow module_table[kModuleCount + 1];

// The table's routines, one per module unit.
PyObject* exec_kolvex(PyObject* module, ModuleRow* row);
PyObject* exec_kolvex_build(PyObject* module, ModuleRow* row);
PyObject* exec_kolvex_setup(PyObject* module, ModuleRow* row);

// The first row of that name, or null.
ModuleRow* find_row(const char* name);

// The directory holding the extension file (borrowed, process lifetime), or null with an error.
PyObject* containing_directory();

} // namespace frame
