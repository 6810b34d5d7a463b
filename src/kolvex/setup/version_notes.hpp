// Notes on setuptools' own errors about the version, saying what the project
// must change in kolvex's terms.
#pragma once

#include "../../runtime/ref.hpp"

namespace modules::setup_driver {

// setup() raised the error that is set: adds a note to it when the project's
// version source explains it, then leaves it raised. A [project] table that
// neither gives the version nor lists it in dynamic; an attr: (in
// [tool.setuptools.dynamic] or setup.cfg) that names nothing setuptools can
// read.
void add_version_notes(PyObject* globals);

} // namespace modules::setup_driver
