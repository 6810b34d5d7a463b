// The option names of [tool.kolvex.nuitka], checked against the installed
// Nuitka's own command line parser before anything is built: a misspelt
// option would otherwise stop Nuitka only after the whole setup() ran.
#pragma once

#include "../../runtime/ref.hpp"

namespace modules::setup_driver {

// Each key of kolvex_table["nuitka"] (a table apply_nuitka_table accepted)
// must name an option of Nuitka's parser, with the options of its plugins
// that are always on and of those the table enables, or be an abbreviation
// Nuitka takes for one. An unknown name is an error that names it and the
// nearest option Nuitka knows. Options of a user plugin, or of a plugin
// Nuitka does not know (it says so itself), cannot be known here: with one
// of those enabled unknown names pass. -1 with the error set.
int check_nuitka_option_names(PyObject* kolvex_table, PyObject* path);

} // namespace modules::setup_driver
