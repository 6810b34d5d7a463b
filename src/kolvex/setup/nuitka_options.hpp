// The Nuitka options of a compiled build.
#pragma once

#include "../../runtime/ref.hpp"

namespace modules::setup_driver {

// The Nuitka options of a compiled build, a fresh table per call: the
// built-in ones with the project's [tool.kolvex.nuitka] laid over them. The
// project's [tool.kolvex] source list goes to `listed`, the file it comes
// from to `pyproject`, and whether stubgen writes stubs to `stubs`.
rt::Ref nuitka_options(PyObject* globals, rt::Ref& listed, rt::Ref& pyproject, int& stubs);

} // namespace modules::setup_driver
