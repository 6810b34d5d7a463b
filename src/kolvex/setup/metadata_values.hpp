// What the package's metadata attributes mean for setup(): strings as the
// author wrote them, the summary a docstring gives, and the errors of a read.
#pragma once

#include "../../runtime/ref.hpp"

namespace modules::setup_driver {

// The value of the attribute `name` (of the package file `location`) as a
// field's text: a string as it is; for __author__ also a list or tuple of
// strings, joined by ", ". Anything else is an error that names the
// attribute and its type; null with the error set.
rt::Ref metadata_text(PyObject* name, PyObject* value, PyObject* location);

// The summary a docstring gives, as help() and documentation tools take it:
// its first non-empty line, stripped; "" when it has none.
rt::Ref docstring_summary(PyObject* doc);

// Reading __version__ of `location` raised the error that is set. 0 with it
// cleared when pyproject.toml gives the version, for setuptools to read
// there; otherwise -1 with an error that names the attribute, the exception
// and where it was raised, caused by it.
int version_read_failed(PyObject* globals, PyObject* location);

} // namespace modules::setup_driver
