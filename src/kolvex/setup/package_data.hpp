// The package_data keyword of setup(): the project's own patterns and
// py.typed in every top-level package.
#pragma once

#include "../../runtime/ref.hpp"

namespace modules::setup_driver {

// The project's own package data ([options.package_data] of setup.cfg and
// [tool.setuptools.package-data] of pyproject.toml), and "py.typed" in every
// top-level package: {package: [pattern, ...]}, each list of its own.
// setup.cfg's section reaches setuptools only through this keyword, which
// takes its place.
rt::Ref package_data_of(PyObject* globals, PyObject* packages);

} // namespace modules::setup_driver
