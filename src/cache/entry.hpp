// The entry format. An entry is one file `<key>.entry` in the cache
// directory: a magic line, a JSON header naming each output with its mode,
// size and SHA-256 and each source from outside the package with its
// SHA-256 and holding what the compile said of the project's code (its
// warnings, a str), a newline, then the outputs and the report back to back.
#pragma once

#include "../runtime/ref.hpp"

namespace cache {

constexpr const char* kEntrySuffix = ".entry";
// A stubgen run's stubs (src/cache/stubs), kept under the same rules.
constexpr const char* kStubsSuffix = ".stubs";

// An output name the build command may be given back: a plain file name.
bool safe_name(PyObject* name);

// The checked contents of an entry's bytes, made for key: 1 with outputs
// ([(name, mode, bytes), ...]), report, inputs (the list encode_entry
// was given, not yet checked against the files) and output (the compile's
// words, a str) filled, 0 for an entry that fails a check, -1 on error.
int parse_entry(PyObject* data, PyObject* key, rt::Ref& outputs, rt::Ref& report, rt::Ref& inputs,
                rt::Ref& output);

// The whole entry for key: files is the header's list of [name, mode, size,
// digest], inputs the sources from outside the package with their digests,
// pieces the outputs' bytes in files' order, report the marked report,
// output the compile's marked words (a str). Null with an error set.
rt::Ref encode_entry(PyObject* key, PyObject* files, PyObject* inputs, PyObject* pieces,
                     PyObject* report, PyObject* output);

// data.replace(os.fsencode(cwd), MARK), or back the other way: a stored
// report does not name the build directory it came from.
rt::Ref swap_cwd(PyObject* data, PyObject* cwd, bool to_mark);

} // namespace cache
