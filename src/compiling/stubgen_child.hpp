// mypy's stubgen in a child process of the same interpreter, run while Nuitka
// compiles: the backend's own process never imports mypy, so it neither waits
// for stubgen before the compile nor for the collection of what mypy leaves
// when it exits.
#pragma once

#include "../cache/stubs.hpp"
#include "../runtime/ref.hpp"
#include "../runtime/swap.hpp"

namespace modules {

// How this process writes stubs: 1 with `stubgen` set to mypy's module when
// the process has mypy loaded already (it runs there, as ever); 0 when mypy
// is installed but not loaded (it runs in a child); -1 with the error set,
// an ImportError when mypy or its stubgen is missing.
int find_stubgen(PyObject* globals, rt::Ref& stubgen);

// except BaseException as error: error.add_note(<how to build without stubs>); raise
// For a stubgen that failed in this process; the child's failure says it in
// its message.
void add_stubs_off_note();

// For the lifetime of the object, Nuitka's build command waits for the
// child's stubs after its compile and puts them into the build directory; a
// child still running when the object goes is stopped and its directory
// removed. Without the expected seam the child is waited for at once.
class StubgenScope {
  public:
    explicit StubgenScope(PyObject* nuitka_commands);
    ~StubgenScope();
    StubgenScope(const StubgenScope&) = delete;
    StubgenScope& operator=(const StubgenScope&) = delete;

    // False when installing failed; the error is then set.
    bool ok() const { return ok_; }
    // Waits for a child that no build command waited for: 0, or -1 with
    // the error set (stubgen's own message when it failed).
    int finish();

    // The running child, its directory and output, and where its stubs go;
    // or, with restored set, the kept stubs in out_dir and no child.
    struct Job {
        rt::Ref process, out_dir, log, build_lib;
        rt::Ref unshipped; // stubs that stay out of build_lib (see drop_stubs)
        cache::StubJob cached;
        bool keep = false;     // what the child writes goes into the cache
        bool restored = false; // out_dir holds the cache's stubs
    };
    Job job_;
    // True when Nuitka's build command waits for the job after its compile.
    bool waits_ = false;

  private:
    rt::Swap run_; // Nuitka's build.run
    StubgenScope* outer_ = nullptr;
    bool ok_ = true;
};

// Starts stubgen writing into a directory of its own, whose stubs go into
// build_lib when the compile is done: for each (where, sources) of groups,
// the stubs of sources (a list of str) below `where` there (see
// stub_sources), but those of unshipped (paths relative to build_lib). 0, or
// -1 with the error set. With no scope in place it waits for the child at
// once. When the result cache holds the stubs of these groups, no child
// starts: the kept stubs go into build_lib at the same point.
int start_stubgen(PyObject* build_lib, PyObject* groups, PyObject* unshipped);

// Removes each stub of unshipped (a list of paths relative to dir) that
// stubgen wrote below dir: a link is removed, never followed. 0, or -1 with
// the error set.
int drop_stubs(PyObject* dir, PyObject* unshipped);

} // namespace modules
