// The C compiler cache: ccache, the one the compile extra installs beside the
// interpreter or else the user's own from PATH, handed to Nuitka with its
// files in a directory under kolvex's cache root that the same ownership
// rules guard as the result cache. Nuitka's generated runtime files are the
// same for every project and an edit changes only its module's C file, so
// a rebuild after an edit compiles little. ccache gives back the object the
// compiler wrote for the same preprocessed input, so the wheel is the same.
#pragma once

#include "settings.hpp"

#include "../runtime/ref.hpp"

namespace cache {

// Nuitka's option that keeps it from wrapping the compiler in a ccache of
// its own finding, with its files in its own cache directory.
constexpr char kNuitkaNoCcache[] = "--disable-cache=ccache";

// The keyword arguments of a compile call (check_call's: cwd and env) with
// ccache's settings added to a copy of env when a ccache is found and its
// directory is trusted. nuitka_off comes back true when the compile must also
// get kNuitkaNoCcache: whenever kolvex hands Nuitka no ccache of its own
// (switched off by KOLVEX_CACHE or KOLVEX_CCACHE, no ccache found, an
// untrusted directory), so the only C objects a build reuses are those under
// kolvex's trust rules. Switched off, env also gets CCACHE_DISABLE, for a
// compiler that is itself a ccache. An environment that names a ccache
// set-up of its own (NUITKA_CCACHE_BINARY, CCACHE_DIR, CCACHE_DISABLE)
// keeps it unless a switch is off. Null with an error set.
rt::Ref with_compiler_cache(PyObject* kwargs, const Settings& settings, bool& nuitka_off);

// ccache reaches the remote cache's server through a configuration file of
// the build's own (CCACHE_CONFIGPATH: the one it would read otherwise, plus
// remote_storage), which it reads again at every compile. Once the remote is
// off, the file loses remote_storage, so compiles that start from then on
// send ccache nowhere (those already running finish as they started). 0, or
// -1 with an error set.
int cut_ccache_remote();

// Removes the build's configuration files for ccache, once nothing compiles.
void forget_ccache_remote();

} // namespace cache
