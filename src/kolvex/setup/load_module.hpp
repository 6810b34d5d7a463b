// Runs a package's __init__.py (or a module) to read its metadata, and leaves the build
// process's import state as it found it.
#pragma once

#include "../../runtime/ref.hpp"

namespace modules::setup_driver {

// load_module(package: str, src_directory: Path = SOURCE_PATH) -> ModuleType
PyObject* load_module(PyObject* function, PyObject* const* args);

// Runs the source file `file` (a path) from the tree as the module `name`,
// a package whose submodules are in `package_dir` when that is not null, as
// load_module runs a package: null with the error set.
rt::Ref run_source(PyObject* globals, PyObject* name, PyObject* file, PyObject* package_dir);

} // namespace modules::setup_driver
