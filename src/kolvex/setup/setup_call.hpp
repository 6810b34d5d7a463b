// The setup() call of a build, plain or compiling, in a build directory of
// its own that holds the egg-info too, leaving the source tree as it was.
#pragma once

#include "../../runtime/ref.hpp"
#include "settle.hpp"

namespace modules::setup_driver {

// setup(name=..., author=..., version=..., description=..., packages=...,
// [py_modules=...,] [cmdclass=...,] package_data=..., package_dir=...,
// command_options=... [, build_with_nuitka=True]): the plain call, or with
// the compiling keywords when cmdclass is given; py_modules only for a
// project with top-level modules. It stops before any command runs when
// setuptools is left with none of the project's code to build.
rt::Ref call_setup(PyObject* globals, PyObject* setup, PyObject* src_dir, const Project& project,
                   PyObject* package_data, PyObject* package_dir, PyObject* options,
                   PyObject* cmdclass = nullptr);

// {"": src_dir}
rt::Ref package_dir_of(PyObject* src_dir);

} // namespace modules::setup_driver
