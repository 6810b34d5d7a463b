// The import statement forms: `import a.b`, `from m import x`, relative imports.
#pragma once

#include "ref.hpp"

#include <initializer_list>

namespace rt {

// The builtin __import__ with five positional arguments; fromlist may be null for None.
Ref import_name(const char* name, PyObject* globals, PyObject* fromlist, int level);
// The same with the module name as an interned object (RT_STR).
Ref import_name(PyObject* name, PyObject* globals, PyObject* fromlist, int level);

// One name of a from-import, read from the module __import__ returned.
Ref import_from(PyObject* module, PyObject* name);

// `from <module> import a, b, ...`: each name read and bound in ns before the next.
int import_names_into(PyObject* ns, PyObject* module, PyObject* names);

// `from <module> import <names>` through __import__ at the given level,
// binding each name in ns.
int from_import(PyObject* ns, const char* module, std::initializer_list<const char*> names,
                int level = 0);
// The same with the module imported straight through the interpreter's import function.
int from_import_direct(PyObject* ns, const char* module, std::initializer_list<const char*> names);

// A tuple of interned names, for a from-list.
Ref name_tuple(std::initializer_list<const char*> names);

// Import straight through the interpreter's import function (no __import__ lookup).
Ref import_module(const char* name);
// module.attribute of a module imported as import_module does it.
Ref imported_attr(const char* module, const char* attribute);

// Raises ImportError with a message formatted as PyUnicode_FromFormat does
// and its name and path attributes (None where null).
void raise_import_error(PyObject* name, PyObject* path, const char* format, ...);
Ref import_module(PyObject* name);

} // namespace rt
