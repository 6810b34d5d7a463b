// The platform tag of a compiled wheel: the package index refuses linux_*,
// so a wheel whose extension modules need nothing beyond a manylinux policy
// is renamed to the tag auditwheel gives it.
#pragma once

#include "../runtime/ref.hpp"

namespace wheel_tag {

// Whether the wheel file name `name` carries a linux_* platform tag: 1 or 0,
// -1 with the error set.
int is_linux(PyObject* name);

// The wheel `name` in `directory` under the platform tag auditwheel's
// analysis of its ELF files gives, written by wheel's own retagging (WHEEL
// and RECORD rewritten, each entry's date kept) in place of the old file; the
// new name, or `name` itself when the analysis gives linux_* or auditwheel or
// wheel cannot be imported here. Null with the error set when a tool fails.
rt::Ref manylinux_name(PyObject* directory, PyObject* name);

} // namespace wheel_tag
