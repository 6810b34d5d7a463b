// A build that would ship none of the project's code stops instead: while
// setup() runs, the distribution's commands run only when setuptools, with
// every setting of setup.cfg and pyproject.toml applied, has a package or a
// module to build.
#pragma once

#include "../../runtime/ref.hpp"
#include "settle.hpp"

namespace modules::setup_driver {

class CodeCheckScope {
  public:
    // src_dir and project: what kolvex looked under and found, for the message.
    CodeCheckScope(PyObject* src_dir, const Project& project);
    ~CodeCheckScope();
    CodeCheckScope(const CodeCheckScope&) = delete;
    CodeCheckScope& operator=(const CodeCheckScope&) = delete;

    // False when installing failed; the error is then set.
    bool ok() const { return ok_; }

  private:
    rt::Ref class_;    // setuptools' Distribution
    rt::Ref original_; // its own run_commands, or null when inherited
    rt::Ref wrapper_;
    bool ok_ = true;
};

} // namespace modules::setup_driver
