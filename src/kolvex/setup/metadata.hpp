// The project's name, version, author and description: setup.cfg's
// [metadata] first, else the package's own attributes.
#pragma once

#include "../../runtime/ref.hpp"

namespace modules::setup_driver {

// load_setup_meta(config: Path, modules: List[str]) -> Tuple[str, str, str, str]
PyObject* load_setup_meta(PyObject* function, PyObject* const* args);

} // namespace modules::setup_driver
