// The key of one compile call: everything that can change what the compiler
// writes (the command line, the package's file contents, the files the
// options name, the steering environment, the interpreter's ABI, Nuitka's
// version and the C toolchain's identity).
#pragma once

#include "settings.hpp"
#include "trust.hpp"

#include "../runtime/ref.hpp"

#include <initializer_list>

namespace cache {

struct Job {
    Settings settings;
    rt::Ref python;     // the interpreter the compiler runs on
    rt::Ref env;        // the compiler's environment
    rt::Ref cwd;        // the build directory, absolute
    rt::Ref output_dir; // where the module goes
    rt::Ref report;     // the compilation report the build command reads afterwards
    rt::Ref main;       // the package directory or module file compiled
    rt::Ref sources;    // [[relative name, digest], ...] of main
    rt::Ref key;        // hex digest
    rt::Ref entry;      // the entry's path in the cache directory
    rt::Ref leaf;       // bytes: the entry's name in dir
    TrustedDir dir;     // the cache directory, open
    rt::Ref foreign;    // tuple of "<name>." of outputs of compiles beside this one, or null
    rt::Ref output;     // str: what the compile said of the project's code, replayed on a hit
};

// The files below dir that end in one of suffixes (all of them when none is
// given), sorted, as [[relative name, digest], ...], or with contents as
// [(relative name, mode, bytes), ...]; None when the tree holds what cannot
// be accounted for (a symbolic link to a directory, a special file). Null
// with an error set.
rt::Ref tree_files(PyObject* dir, std::initializer_list<const char*> suffixes, bool contents);

// [[relative name, digest], ...] for every file below a package directory,
// or the one module file; None when the tree holds what cannot be accounted
// for (a symbolic link to a directory, a special file).
rt::Ref source_digests(PyObject* main);

// The interpreter a module is built for: version, ABI, platform, headers.
rt::Ref interpreter_identity();

// Works out the job of one compile call (check_call's arguments): 1 when it
// can be cached, 0 when not (a call of another shape, or inputs that cannot
// be accounted for), -1 on error.
int describe(PyObject* args, PyObject* kwargs, Job& job);

} // namespace cache
