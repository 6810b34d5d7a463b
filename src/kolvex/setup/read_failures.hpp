// How a failed read of the package is told: where an exception was raised,
// and the import that stopped the package's __init__.py before it bound
// its version.
#pragma once

#include "../../runtime/ref.hpp"

namespace modules::setup_driver {

// "<file>, line <n>" of the innermost frame of the exception's traceback,
// or "" without one; null with the error set.
rt::Ref raised_at(PyObject* exception);

// For the raised ImportError that stopped `location` (the package's
// __init__.py) while it ran: keeps what to tell of it, in place of any kept
// before, and clears the error: 0. Keeps no frames, only text. An interrupt
// while it is told stays raised: -1.
int remember_stopped_import(PyObject* location);

// Forgets it, when the package runs again.
void forget_stopped_import();

// A note on the import that stopped the package last time it ran, or null
// (no error set) when it ran to its end or the note cannot be made.
rt::Ref stopped_import_note();

} // namespace modules::setup_driver
