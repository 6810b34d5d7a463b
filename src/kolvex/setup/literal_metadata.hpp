// The metadata literals of a package's __init__.py, read from its syntax
// tree without running it.
#pragma once

#include "../../runtime/ref.hpp"

namespace modules::setup_driver {

// {name: value} for each of "__version__", "__author__" and "__desc__" that
// the source file (a path: a package's __init__.py, or a module) binds to a literal string at its
// top level
// (`__version__ = "1.0"`, also annotated or chained).
rt::Ref literal_metadata(PyObject* file);

} // namespace modules::setup_driver
