// The modules a compiled build ships as Python source beside the native
// module instead of compiling them: every package's __main__ (the compiled
// loader cannot hand runpy a code object), likewise every module with a
// top-level `if __name__ == "__main__":` block, every module that Nuitka's
// build command never compiles (one named "tests" below the top level), and
// the modules the project lists in [tool.kolvex] source (say, one it runs as
// a script by path).
#pragma once

#include "../runtime/ref.hpp"
#include "../runtime/swap.hpp"

namespace modules {

struct KeptSource {
    rt::Ref names;    // sorted dotted names, none inside another
    rt::Ref runnable; // top-level packages with a __main__ module
};

// Finds the kept modules of the packages under src_dir; listed is the
// project's source list (strings) and pyproject the file that names them, for
// the messages. -1 with the error set.
int find_kept_source(PyObject* globals, PyObject* src_dir, PyObject* all_packages, PyObject* listed,
                     PyObject* pyproject, KeptSource& kept);

// Whether the dotted name is one of kept (a list of dotted names; anything
// but a str in it is passed over) or lies inside one: 1, 0, or -1 with the
// error set.
int is_kept(PyObject* kept, PyObject* name);

// Adds each kept module to the Nuitka option "nofollow-import-to" of the
// option mapping, after what the project gave there. -1 with the error set.
int exclude_from_compile(PyObject* options, const KeptSource& kept);

// While it lives, Nuitka's build command runs its compile step (which
// deletes every .py of the build directory) with the kept modules moved out
// of the way once it has looked up the module of every entry point (so an
// entry point into a kept module resolves), so the compiles never meet
// them, and follows it with one that puts
// the kept modules back, gives each runnable top-level package an __init__.py that
// loads its native module (so that `python -m pkg` finds a package), and
// writes an empty py.typed into each of `typed` (top-level packages) that has
// none. Without that seam nothing is changed.
class KeptSourceScope {
  public:
    KeptSourceScope(PyObject* nuitka_commands, PyObject* globals, PyObject* src_dir,
                    const KeptSource& kept, PyObject* typed);
    ~KeptSourceScope();
    KeptSourceScope(const KeptSourceScope&) = delete;
    KeptSourceScope& operator=(const KeptSourceScope&) = delete;

    // False when installing failed; the error is then set.
    bool ok() const { return ok_; }

  private:
    rt::Swap build_; // the _build step of Nuitka's build command class
    bool ok_ = true;
};

} // namespace modules
