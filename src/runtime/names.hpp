// Name binding and lookup as Python statements do it: module globals with the
// builtins as fallback, class bodies with their namespace in front.
#pragma once

#include "ref.hpp"

#include <initializer_list>

namespace rt {

// The builtins module's dict (borrowed, process lifetime); null with an error set on failure.
PyObject* builtins_dict();

// dict[key] as 1 (found, out set), 0 (missing) or -1 (error), on every supported version.
// A null dict or key is the failure of the call that made it: -1, its error kept.
int dict_get(PyObject* dict, PyObject* key, Ref& out);

// Module-level name lookup: globals, then builtins; NameError when neither has it.
Ref lookup_global(PyObject* globals, PyObject* name);
// Class-body name lookup: the namespace mapping, then globals, then builtins.
Ref lookup_class_name(PyObject* ns, PyObject* globals, PyObject* name);

// getattr(obj, name) where a missing attribute is no error: 1 with out set,
// 0 when obj has none (only an AttributeError says so), -1 with the error set.
int optional_attr(PyObject* obj, PyObject* name, Ref& out);

// obj.name(*args): the attribute read anew, then called by position; a null
// obj or argument (its error set) passes through.
Ref call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args = {});
// The same by an interned name (RT_STR), which skips making a string and
// binding a method object for each call.
Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args = {});

// bool(obj.name()), as a test such as path.is_file() reads: 1 or 0, or -1
// with the error set; a null obj (its error set) passes through.
int call_test(PyObject* obj, PyObject* name);

// getattr(obj, name, fallback): only an AttributeError gives the fallback.
Ref getattr_or(PyObject* obj, PyObject* name, PyObject* fallback);

// ns[name] = value for a C-string name; -1 with the error set on failure. A
// null ns or value is the failure of the call that made it: -1, its error kept.
int bind(PyObject* ns, const char* name, PyObject* value);
// The same for an interned name object.
int bind(PyObject* ns, PyObject* name, PyObject* value);

// `a, b, ... = value` into exactly n targets, with the interpreter's errors:
// 0, or -1 with the error set; kWrongCount when the ValueError set says that
// value held too few or too many items.
constexpr int kWrongCount = -2;
int unpack(PyObject* value, Py_ssize_t n, Ref* out);

// A str (or str subclass) as an exact str with the same characters, made
// without running any of the subclass's methods: what C API calls that need
// an exact str (a module's name) are given. Null with an error set.
Ref exact_str(PyObject* text);

// Raises NameError "name '...' is not defined" with its name attribute set.
void raise_name_error(PyObject* name);

// Holds the pending exception across calls that may raise and clear their own.
class SavedError {
  public:
    SavedError() noexcept;
    ~SavedError();
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;
    // Makes the saved exception current again.
    void restore() noexcept;
    // Whether an exception was raised when this was made (and is not restored yet).
    bool holds() const noexcept;

  private:
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc_ = nullptr;
#else
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* tb_ = nullptr;
#endif
    bool restored_ = false;
};

} // namespace rt
