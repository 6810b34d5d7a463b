// The code a compile took in from outside the package: Nuitka follows
// imports into other modules (options such as follow-import-to, or modules
// of the build environment) and compiles them into the same extension
// module. The compilation report names each module compiled with its source
// path; an entry keeps the digest of each one outside the package, and a
// lookup checks them, so that a changed, missing or shadowed file is a miss.
#pragma once

#include "key.hpp"

namespace cache {

// [[module name, source path as the report writes it, digest], ...] for the modules the
// report (bytes) names outside the package; None when one of them cannot be
// accounted for. Null with an error set.
rt::Ref followed_sources(PyObject* report, const Job& job);

// 1 when every input (as followed_sources gives them, read back from an
// entry) still has its digest and is still what its name is found as on the
// compiler's module search path, 0 when one changed, is gone, is shadowed or
// is malformed, -1 on an error that is not an ordinary exception.
int inputs_unchanged(PyObject* inputs, const Job& job);

} // namespace cache
