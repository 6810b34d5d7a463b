// Expressions as Python writes them: attribute reads, calls, str(), `/`.
// Each passes a null operand through (its error is already set), so a chain
// of them needs one check at the end, as one Python statement raises once.
// attr, call and call_method pass on an error still set by an earlier,
// independent step too (two reads of one object, the first failed): run with
// it set, they would lose it or make a call the C API forbids.
#pragma once

#include "ref.hpp"

#include <initializer_list>

namespace rt {

// A str object for a literal.
Ref text(const char* literal);

// obj.name
Ref attr(PyObject* obj, const char* name);
// obj.name by an interned name (RT_STR), which the type's attribute cache keeps.
Ref attr(PyObject* obj, PyObject* name);

// func(*args) by position.
Ref call(PyObject* func, std::initializer_list<PyObject*> args = {});

// func(*args, **kwargs) with args a tuple and kwargs a dict; a null func,
// args or kwargs, each looked up or made in the caller's expression with its
// error set, passes through as null.
Ref call_with(PyObject* func, PyObject* args, PyObject* kwargs);

// str(obj)
Ref str(PyObject* obj);

// left / right, the path-join operator of pathlib.
Ref truediv(PyObject* left, PyObject* right);
Ref truediv(PyObject* left, const char* right);

} // namespace rt
