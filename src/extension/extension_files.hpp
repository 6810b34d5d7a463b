// Native extension files lying in the package's directories, which the
// finder serves beside the modules of the table.
#pragma once

#include "../runtime/ref.hpp"

namespace extension {

// A spec for the extension file of `fullname` (a str) when the name lies
// directly below a package row and a directory of the package's __path__
// holds it; None when there is none; null with an error set.
PyObject* find_extension_spec(PyObject* fullname);

// The standard library's loader for a name that find_extension_spec
// resolved: 1 with `loader` set, 0 for any other name, -1 with an error set.
int extension_file_loader(PyObject* name, rt::Ref& loader);

} // namespace extension
