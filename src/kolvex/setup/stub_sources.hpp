// The sources stubgen writes stubs for: every module that ships and has no
// stub of its own beside it (setuptools ships the project's own stubs as
// package data), by the directory of the build its stubs go to.
#pragma once

#include "../../runtime/ref.hpp"

namespace modules::setup_driver {

// [(where, [source, ...]), ...]: `where` is "" for the top of the build
// directory and "ns/sub" for the members of the namespace ns.sub (stubgen
// names a member's modules from below the namespace, as lib.core for
// ns/lib/core.py); each source a str under SOURCE_PATH, sorted, with a
// group only where there are sources. py_modules are the modules that ship
// outside packages (a sequence, or None): top-level ones, and those loose in
// a namespace directory by their dotted names. null with the error set.
rt::Ref stub_sources(PyObject* globals, PyObject* py_modules);

} // namespace modules::setup_driver
