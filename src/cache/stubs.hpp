// The stubs of one stubgen run, kept like a compiled module: stubgen's
// output is a function of the files it reads, its options, mypy's version
// and the interpreter, so a rebuild of unchanged sources takes the stubs
// from the cache and starts no stubgen. An entry is one file `<key>.stubs`
// beside the compiled ones, under the same trust rules and size bound: a
// magic line, a JSON header naming each stub with its mode, size and
// SHA-256, a newline, then the stubs back to back.
#pragma once

#include "settings.hpp"

#include "../runtime/ref.hpp"

namespace cache {

struct StubJob {
    Settings settings;
    rt::Ref tree; // [[relative name, digest], ...] of the Python files below the sources' root
    rt::Ref root; // the directory that holds every source
    rt::Ref key;  // hex digest
    rt::Ref leaf; // bytes: the entry's name in the cache directory
};

// Works out the key of stubgen run over sources (a list of str) with
// options (stubgen's other arguments, a list of str): 1 when it can be
// cached, 0 when not (the cache is off, or inputs that cannot be accounted
// for), -1 on an error that is not an ordinary exception.
int describe_stubs(PyObject* sources, PyObject* options, StubJob& job);

// Writes the kept stubs of job below build_lib: 1 on a hit, 0 on a miss, -1
// on an error that is not an ordinary exception.
int restore_stubs(const StubJob& job, PyObject* build_lib);

// Keeps the stubs stubgen wrote below out_dir: 0, or -1 on an error that is
// not an ordinary exception. Whatever it cannot account for is not kept.
int store_stubs(const StubJob& job, PyObject* out_dir);

} // namespace cache
