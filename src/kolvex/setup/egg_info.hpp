// The egg-info of a build: setuptools writes it under the build's own
// directory instead of beside the sources, so that builds of one tree at
// once do not share it and the tree stays as it was; an sdist still holds
// it where setuptools would have put it (the package directory's parent),
// with the same SOURCES.txt. The sdist's release tree (<name>-<version>/,
// which setuptools makes in the project's root) goes there too.
#pragma once

#include "../../runtime/ref.hpp"
#include "../../runtime/swap.hpp"

namespace modules::setup_driver {

// command_options["egg_info"]["egg_base"] = ("kolvex", build_dir); -1 with
// the error set.
int egg_info_under(PyObject* command_options, PyObject* build_dir);

// While it lives, setuptools' sdist makes its release tree under build_dir
// (archived from there, under the same names) and puts the egg-info made
// under build_dir into it at src_dir/<name>.egg-info. Without that seam
// nothing is changed.
class SdistEggInfoScope {
  public:
    SdistEggInfoScope(PyObject* build_dir, PyObject* src_dir);
    SdistEggInfoScope(const SdistEggInfoScope&) = delete;
    SdistEggInfoScope& operator=(const SdistEggInfoScope&) = delete;

    // False when installing failed; the error is then set.
    bool ok() const { return ok_; }

  private:
    rt::Swap release_tree_; // setuptools' sdist.make_release_tree
    rt::Swap archive_;      // and its make_archive
    bool ok_ = true;
};

} // namespace modules::setup_driver
