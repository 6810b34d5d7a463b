// What every part of kolvex.setup's driver reads the same way: the module's
// own names, and one-entry tables of setup() keywords.
#pragma once

#include "../../runtime/names.hpp"

namespace modules::setup_driver {

// A module-level name, read anew at each use (the caller may replace it).
inline rt::Ref global(PyObject* globals, PyObject* name) {
    return rt::lookup_global(globals, name);
}

// {key: value}
inline rt::Ref single_entry(PyObject* key, PyObject* value) {
    rt::Ref dict = rt::Ref::steal(PyDict_New());
    if (!dict || PyDict_SetItem(dict.get(), key, value) < 0)
        return {};
    return dict;
}

} // namespace modules::setup_driver
