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

// Each directory that the package data names as a package of its own, such
// as "pkg.assets" for src/pkg/assets/ without an __init__.py, appended to
// all_packages (a list) when it lies in one of them: setuptools ships a
// package's data only for a package it builds. -1 with the error set.
int add_data_packages(PyObject* globals, PyObject* src_dir, PyObject* all_packages,
                      PyObject* package_data);

} // namespace modules::setup_driver
