// The one walk over a directory's entries that package discovery, the
// layout notes and the stub sources share, and what it passes over.
#pragma once

#include "../../runtime/expressions.hpp"
#include "../../runtime/names.hpp"

#include <string_view>

namespace modules::setup_driver {

// Hidden entries, caches and egg-info are no part of a package or a layout.
inline bool is_ignored_entry(std::string_view name) {
    return name.starts_with(".") || name == "__pycache__" || name.ends_with(".egg-info");
}

// for entry in sorted(directory.iterdir()) (none when it is no directory),
// hidden entries, caches and egg-info passed over: visit(entry, name, text,
// is_dir), 0 to go on or -1 with the error set, which ends the walk.
template <typename Visit> int for_each_entry(PyObject* directory, Visit visit) {
    int is_dir = rt::call_test(directory, RT_STR("is_dir"));
    if (is_dir <= 0)
        return is_dir;
    rt::Ref listing = rt::call_method(directory, RT_STR("iterdir"));
    rt::Ref entries = listing ? rt::Ref::steal(PySequence_List(listing.get())) : rt::Ref();
    if (!entries || PyList_Sort(entries.get()) < 0)
        return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
        PyObject* entry = PyList_GET_ITEM(entries.get(), i);
        rt::Ref name = rt::attr(entry, RT_STR("name"));
        const char* utf8 = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
        if (utf8 == nullptr)
            return -1;
        std::string_view text(utf8);
        if (is_ignored_entry(text))
            continue;
        int entry_is_dir = rt::call_test(entry, RT_STR("is_dir"));
        if (entry_is_dir < 0 || visit(entry, name.get(), text, entry_is_dir != 0) < 0)
            return -1;
    }
    return 0;
}

} // namespace modules::setup_driver
