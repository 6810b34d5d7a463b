// Text that came from outside (a server's error or reason phrase, the
// warnings an entry replays), made safe to print: no character in it may
// steer a terminal or hide what the line says.
#pragma once

#include "../runtime/ref.hpp"

namespace cache {

// text (a str) with every control character (tab and newline included), every
// Unicode format character (bidirectional overrides, zero-width and tag
// characters), line and paragraph separator and lone surrogate replaced by
// "?". Null with an error set.
rt::Ref printable(PyObject* text);

} // namespace cache
