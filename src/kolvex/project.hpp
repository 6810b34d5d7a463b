// The project's own settings, the table [tool.kolvex] of its pyproject.toml:
// read and checked in one place for kolvex.build and kolvex.setup, so both
// refuse the same mistakes with the same words.
#pragma once

#include "../runtime/ref.hpp"

namespace project {

// toml.loads(path.read_text()), with whatever module toml names.
rt::Ref parse(PyObject* toml, PyObject* path);

// cfg.get("tool", {}).get("kolvex", {}), both checked to be tables, and every
// key of the result one kolvex knows; path names the file in the messages.
rt::Ref kolvex_table(PyObject* cfg, PyObject* path);

// Lays the entries of [tool.kolvex.nuitka] over the option mapping `options`:
// a string, an integer, true or an array of strings sets the option, false
// drops it. kolvex_table is a result of kolvex_table(). -1 with the error set.
int apply_nuitka_table(PyObject* options, PyObject* kolvex_table, PyObject* path);

// kolvex_table.get("source", []): the modules a compiled build ships as
// source, checked to be an array of strings; null with the error set.
rt::Ref source_list(PyObject* kolvex_table, PyObject* path);

// kolvex_table.get("stubs", True): whether a compiled build writes stubs with
// stubgen; 1 or 0, or -1 with the error set when it is no boolean.
int stubs_enabled(PyObject* kolvex_table);

// What setuptools itself takes from pyproject.toml (cfg, parsed), which
// kolvex needs to know of. Malformed tables count as absent: setuptools
// reports them in its own words.

// [project] name when it is a string (static), else null with no error set.
rt::Ref static_name(PyObject* cfg);

// Whether setuptools finds a version in pyproject.toml: a static [project]
// version, version under [tool.setuptools.dynamic], or a [tool.setuptools_scm]
// table. 1 or 0; never fails.
int declares_version(PyObject* cfg);

// Whether [tool.setuptools_scm] is where the version comes from: the table
// is there, and neither a static version nor [tool.setuptools.dynamic] gives
// one. 1 or 0; never fails.
int only_scm_version(PyObject* cfg);

// Whether pyproject.toml has a [project] table; whether that has the key
// `field`; whether its dynamic array lists `field`. 1 or 0; never fail.
int has_project_table(PyObject* cfg);
int project_has(PyObject* cfg, const char* field);
int lists_dynamic(PyObject* cfg, const char* field);

// [tool.setuptools.dynamic] version = {attr = "..."}: the string, else null
// with no error set.
rt::Ref dynamic_version_attr(PyObject* cfg);

// [tool.setuptools.package-data] when it is a table, else null with no error set.
rt::Ref package_data(PyObject* cfg);

// The candidate nearest to name, as difflib's closest match finds it: 1
// with out set, 0 when none is near enough to be meant, -1 with the error
// set. candidates is a list of str.
int nearest_name(PyObject* name, PyObject* candidates, rt::Ref& out);

} // namespace project
