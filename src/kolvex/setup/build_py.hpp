// The build_py command of a compiled build: stubs for the sources when
// Nuitka builds, then setuptools' own work.
#pragma once

#include "../../runtime/ref.hpp"

namespace modules::setup_driver {

// class BuildPy(build_py) with its run(self), which reads the Nuitka
// command module and stubgen (mypy's module, None to run it in a child, or
// False for no stubs); null with the error set.
rt::Ref build_py_class(PyObject* globals, PyObject* nuitka_commands, PyObject* stubgen);

} // namespace modules::setup_driver
