// The project's code: setuptools' find_packages under src/, with the
// namespace subpackages and namespace members it leaves out, the top-level
// ones among them, and the top-level modules.
#pragma once

#include "../../runtime/ref.hpp"

namespace modules::setup_driver {

// get_packages(src_directory: str = SOURCE_DIRECTORY) -> Tuple[List[str], List[str]]
// The second list holds the top-level packages and the members of namespace
// families (such as "ns.lib"), without "tests".
PyObject* get_packages(PyObject* function, PyObject* const* args);

// root / "a/b/c" for the dotted name a.b.c.
rt::Ref package_directory(PyObject* root, PyObject* dotted);

// The top-level modules under src_directory (a str or a path): the stems
// of its *.py files that are identifiers, sorted. null with the error set.
rt::Ref top_level_modules(PyObject* globals, PyObject* src_directory);

// The modules that lie loose in the namespace directories under
// src_directory (src/ns/tool.py is "ns.tool"), in the order of the walk.
// null with the error set.
rt::Ref namespace_modules(PyObject* globals, PyObject* src_directory);

// The modules outside packages that ship: the top-level ones, then those
// loose in a namespace directory. null with the error set.
rt::Ref lone_modules(PyObject* globals, PyObject* src_directory);

} // namespace modules::setup_driver
