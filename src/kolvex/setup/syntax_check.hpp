// A compiled build stops on a module that does not compile: Nuitka only
// warns and turns it into a native module that raises SyntaxError when
// imported, and a result-cache hit would not even warn.
#pragma once

#include "../../runtime/ref.hpp"

namespace modules::setup_driver {

// Compiles every module the build_py command `command` ships (by its
// find_all_modules(); none without it), but those of `kept` (dotted names
// kept as source, each with what lies inside it), with this interpreter's
// compile(): 0, or -1 with kolvex's error naming the file, the line and the
// message.
int check_syntax(PyObject* command, PyObject* kept);

} // namespace modules::setup_driver
