// The two builds a setup script asks for: compiled through Nuitka, or plain
// when Nuitka or mypy is missing.
#pragma once

#include "../../runtime/ref.hpp"

namespace modules::setup_driver {

// create_no_compile(src_dir: str = SOURCE_DIRECTORY) -> None
PyObject* create_no_compile(PyObject* function, PyObject* const* args);

// create(src_dir: str = SOURCE_DIRECTORY) -> None
PyObject* create(PyObject* function, PyObject* const* args);

// While one lives, a setup run of the backend's hooks is under way: setuptools
// has put the run's commands in sys.argv (and leaves them there afterwards,
// so sys.argv says nothing about a create() called on its own).
class HookSetupRun {
  public:
    HookSetupRun();
    ~HookSetupRun();
    HookSetupRun(const HookSetupRun&) = delete;
    HookSetupRun& operator=(const HookSetupRun&) = delete;
};

} // namespace modules::setup_driver
