// The remote cache: one server (Redis, or HTTP with GET, HEAD and PUT of
// <url>/<key>, as ccache's HTTP storage) that the machines of a CI fleet
// share, set by the machine's environment, KOLVEX_REMOTE_CACHE, in ccache's
// syntax: the URL, then `|`-separated attributes. A lookup that misses the
// local cache asks it next, and a hit is kept locally; a compile's entry is
// sent to it unless the URL says `read-only`. Entries travel as opaque bytes
// sealed with their key: an HMAC-SHA256 under KOLVEX_CACHE_SIGNING_KEY when
// that is set, else a SHA-256 digest (integrity only). A server that fails in
// any way turns the remote off for the rest of the build, after one line on
// stderr that names it without credentials; the build goes on without it.
#pragma once

#include "key.hpp"

namespace cache {

// Reads KOLVEX_REMOTE_CACHE before anything compiles: 0 when it can be
// used or is to be passed over (said once on stderr), -1 with the backend's
// error set for an attribute that kolvex does not know or a value that the
// attribute does not take: such a setting stops the build.
int check_remote_setting();

// Puts the remote's entry for job.key in the local cache: 1 when it is there
// now, 0 when not (no remote, a miss, a rejected entry, a failing server),
// -1 with an error that is not an ordinary exception.
int fetch_remote(const Job& job);

// Sends the entry just stored locally for job.key (bytes): 0, or -1 with an
// error that is not an ordinary exception.
int publish_remote(const Job& job, PyObject* entry);

// What ccache is given as CCACHE_REMOTE_STORAGE for the same server: the URL
// with the attributes ccache knows; None when there is no remote, when it has
// failed in this build, or when entries are signed (ccache's objects carry no
// signature, so a signing fleet does not take objects from the server). Null
// with an error set.
rt::Ref ccache_remote_storage();

} // namespace cache
