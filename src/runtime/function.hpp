// A native function object that behaves like a `def`: positional-or-keyword
// parameters, defaults and annotations fixed at definition, binding as a
// method, and a signature that inspect and help() can show.
#pragma once

#include "ref.hpp"

#include <initializer_list>
#include <utility>

namespace rt {

// Receives the function object and one resolved argument per parameter (borrowed).
using FunctionImpl = PyObject* (*)(PyObject* function, PyObject* const* args);

constexpr Py_ssize_t kMaxParameters = 8;

struct FunctionDef {
    const char* name;
    const char* qualname;
    const char* const* params;
    Py_ssize_t nparams;
    FunctionImpl impl;
};

// Makes the function. globals is the defining module's namespace (its
// __name__ gives __module__); defaults is a tuple or null; annotations a dict
// or null; cells a tuple of values the body reads, or null. References are
// borrowed.
Ref make_function(const FunctionDef& def, PyObject* globals, PyObject* defaults,
                  PyObject* annotations, PyObject* cells = nullptr);

// The namespace the function was defined in (borrowed).
PyObject* function_globals(PyObject* function);
// Captured value i (borrowed); None until filled.
PyObject* function_cell(PyObject* function, Py_ssize_t i);
// Fills captured value i; used where a method needs the class made after it.
void function_set_cell(PyObject* function, Py_ssize_t i, PyObject* value);

// Builds an annotations dict from name/value pairs, in order; values borrowed.
Ref annotations(std::initializer_list<std::pair<const char*, PyObject*>> items);

} // namespace rt
