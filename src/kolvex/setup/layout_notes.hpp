// The note an error carries when src/ does not hold exactly one top-level
// package: what kolvex found there instead, and what the project must do.
#pragma once

#include "../../runtime/ref.hpp"

namespace modules::setup_driver {

// except ValueError as error: error.add_note(layout_note(modules)); raise
void add_layout_note(PyObject* globals, PyObject* modules);

} // namespace modules::setup_driver
