// The result cache of compiled packages: while a compiling setup() runs,
// Nuitka's per-package compile step looks its result up first and keeps what
// it compiled, so that a rebuild of an unchanged package skips the compiler.
#pragma once

#include "../runtime/ref.hpp"
#include "../runtime/swap.hpp"

namespace modules {

// Puts the cache in front of the compile step of the Nuitka command module's
// build command for the lifetime of the object, and takes it away again on
// every path out. Without the expected seam nothing is changed.
class CompileCacheScope {
  public:
    // packages: every package of the build (dotted subpackages included).
    CompileCacheScope(PyObject* nuitka_commands, PyObject* packages);
    ~CompileCacheScope();
    CompileCacheScope(const CompileCacheScope&) = delete;
    CompileCacheScope& operator=(const CompileCacheScope&) = delete;

    // False when installing failed; the error is then set.
    bool ok() const { return ok_; }

  private:
    rt::Swap check_call_;   // in the globals the compile step looks its helper up in
    void* side_ = nullptr;  // the compiles started ahead of their turn
    void* outer_ = nullptr; // the scope's outer one's
    bool ok_ = true;
};

} // namespace modules
