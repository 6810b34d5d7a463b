// The project's packages: setuptools' find_packages under src/, with the
// namespace subpackages it leaves out, and the top-level ones among them.
#pragma once

#include "../../runtime/ref.hpp"

namespace modules::setup_driver {

// get_packages(src_directory: str = SOURCE_DIRECTORY) -> Tuple[List[str], List[str]]
PyObject* get_packages(PyObject* function, PyObject* const* args);

} // namespace modules::setup_driver
