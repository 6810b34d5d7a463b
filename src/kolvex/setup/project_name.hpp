// The project's name when several top-level packages leave it open.
#pragma once

#include "../../runtime/ref.hpp"

namespace modules::setup_driver {

// The element of modules that is the same project name as name (a str), up
// to case, "-", "_" and ".": 1 with out set, 0 when none is, -1 with the
// error set.
int package_named(PyObject* modules, PyObject* name, rt::Ref& out);

// With several top-level packages and no name in setup.cfg, a static
// [project] name chooses: 1 with name set (and package, when one of modules
// has that name), 0 when pyproject.toml names nothing, -1 with the error set.
int project_name_choice(PyObject* globals, PyObject* modules, rt::Ref& name, rt::Ref& package);

} // namespace modules::setup_driver
