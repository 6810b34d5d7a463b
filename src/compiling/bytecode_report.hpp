// The modules a compiled wheel ships as bytecode. Unless told otherwise
// (`experimental = "no-unworthy"`), Nuitka keeps the modules of a large
// package it judges not worth compiling as bytecode inside the native
// module, and the wheel looks compiled all the same. Its compilation report
// gives each module's kind; while the scope lives, each report Nuitka's build
// command reads is read here too, and the modules kept as bytecode are named
// on stderr beside Nuitka's own warnings (a result-cache hit restores the
// report, so it says the same).
#pragma once

#include "../runtime/ref.hpp"
#include "../runtime/swap.hpp"

namespace modules {

// The line said for a parsed report (an Element, as Nuitka's own reader
// gives it): None when every module was compiled; null with the error set.
rt::Ref bytecode_line(PyObject* report);

class BytecodeReportScope {
  public:
    explicit BytecodeReportScope(PyObject* nuitka_commands);
    BytecodeReportScope(const BytecodeReportScope&) = delete;
    BytecodeReportScope& operator=(const BytecodeReportScope&) = delete;

    // False when installing failed; the error is then set.
    bool ok() const { return ok_; }

  private:
    rt::Swap parse_; // parseCompilationReport, in the compile step's globals
    bool ok_ = true;
};

} // namespace modules
