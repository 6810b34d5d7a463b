// The build_py command of a compiled build: when Nuitka builds, a syntax
// check of what it compiles and stubs for the sources; then setuptools' own
// work.
#pragma once

#include "../../runtime/ref.hpp"

namespace modules::setup_driver {

// class BuildPy(build_py) with its run(self), which reads the Nuitka
// command module, stubgen (mypy's module, None to run it in a child, or
// False for no stubs) and the modules kept as source (a list of dotted
// names, which the syntax check passes over); null with the error set.
rt::Ref build_py_class(PyObject* globals, PyObject* nuitka_commands, PyObject* stubgen,
                       PyObject* kept);

} // namespace modules::setup_driver
