// The class statement: bases resolved through __mro_entries__, the most
// derived metaclass, __prepare__, the body filling the namespace, the call.
#pragma once

#include "ref.hpp"

namespace rt {

// Fills the class namespace in the order the class body would; -1 on error.
using ClassBody = int (*)(PyObject* ns, void* context);

// Creates the class `name` with the given bases tuple and no class keywords.
Ref build_class(const char* name, PyObject* bases, ClassBody body, void* context);

} // namespace rt
