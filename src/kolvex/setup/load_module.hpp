// Runs a package's __init__.py to read its metadata, and leaves the build
// process's import state as it found it.
#pragma once

#include "../../runtime/ref.hpp"

namespace modules::setup_driver {

// load_module(package: str, src_directory: Path = SOURCE_PATH) -> ModuleType
PyObject* load_module(PyObject* function, PyObject* const* args);

} // namespace modules::setup_driver
