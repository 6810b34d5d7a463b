// Which of stubgen's stubs reach a compiled wheel. stubgen reads every
// source, so that a compiled module's stub resolves what it takes from the
// rest of the package, but a stub only helps where the wheel holds no
// source: a type checker prefers a .pyi to the .py beside it, and a
// generated stub is coarser than annotated source. So the modules kept as
// source get none, nor do test packages, which no user imports for types.
#pragma once

#include "../../runtime/ref.hpp"

namespace modules::setup_driver {

// The stubs stubgen writes for groups (see stub_sources) that the wheel does
// not carry, each a path relative to the directory stubgen writes into
// ("pkg/__main__.pyi"): those of the modules kept as source (kept, dotted
// names, a package standing for all it holds) and of every module below a
// top-level package in PACKAGE_BLACKLIST. A sorted list of str; null with
// the error set.
rt::Ref unshipped_stubs(PyObject* globals, PyObject* groups, PyObject* kept);

} // namespace modules::setup_driver
