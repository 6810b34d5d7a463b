// The project's setup.cfg and pyproject.toml as the setup driver reads them.
#pragma once

#include "../../runtime/ref.hpp"

namespace modules::setup_driver {

// cfg = ConfigParser(); cfg.read(config). A file that is not UTF-8 text is
// an error that names it (setuptools reads it as UTF-8 as well).
rt::Ref read_config(PyObject* globals, PyObject* config, bool keep_case = false);

// The project's pyproject.toml, parsed; None when the project has none.
rt::Ref read_pyproject(PyObject* globals);

// cfg.<method>("metadata", option)
rt::Ref metadata_option(PyObject* cfg, PyObject* method, PyObject* option);

// cfg.has_option("metadata", option): 1 or 0, or -1 with the error set.
int has_option(PyObject* cfg, PyObject* option);

} // namespace modules::setup_driver
