// The two builds a setup script asks for: compiled through Nuitka, or plain
// when Nuitka or mypy is missing.
#pragma once

#include "../../runtime/ref.hpp"

namespace modules::setup_driver {

// create_no_compile(src_dir: str = SOURCE_DIRECTORY) -> None
PyObject* create_no_compile(PyObject* function, PyObject* const* args);

// create(src_dir: str = SOURCE_DIRECTORY) -> None
PyObject* create(PyObject* function, PyObject* const* args);

} // namespace modules::setup_driver
