// What both setup() calls share, settled once: the packages, the metadata,
// and the checks of the name and version setup() would take without a word.
#pragma once

#include "../../runtime/ref.hpp"

namespace modules::setup_driver {

// What both setup() calls share: the packages below src_dir, its top-level
// modules and the metadata.
struct Project {
    rt::Ref all_packages, packages, modules, name, version, author, desc;
};

// get_packages(src_dir) and the top-level modules, then
// load_setup_meta(SETUP_CFG, packages), both as the module binds them; then
// the checks. -1 with the error set.
int settle_project(PyObject* globals, PyObject* src_dir, Project& project);

} // namespace modules::setup_driver
