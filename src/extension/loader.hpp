// The finder and loader that serve the module table to the import system.
#pragma once

#include "module_table.hpp"
#include "../runtime/ref.hpp"

namespace extension {

// A new loader object bound to `row` (null for the finder).
PyObject* new_loader(ModuleRow* row);

// Once per process: the finder into sys.meta_path, its hook onto sys.path_hooks,
// and the table re-rooted under the package's name when that name is dotted.
int install_finder(PyObject* package_name);

// importlib._bootstrap, fetched once per process (borrowed), or null with an error.
PyObject* importlib_bootstrap();
// importlib._bootstrap.<name>, read once per process into `cache` (borrowed),
// or null with an error.
PyObject* bootstrap_attr(PyObject*& cache, const char* name);

// ModuleSpec(fullname, <the loader type>, origin=origin), with is_package
// given first when it is not null.
rt::Ref new_module_spec(PyObject* fullname, PyObject* origin, PyObject* is_package);

} // namespace extension
