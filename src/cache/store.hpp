// Store, restore and evict: the cache's traffic with its directory.
// Entries are written to a temporary file and renamed into place, so a
// reader sees a whole entry or none; one that fails any check is deleted
// and counts as a miss.
#pragma once

#include "key.hpp"

namespace cache {

// Writes the cached outputs of job into the build, from the local cache or
// else the remote one: 1 on a hit, 0 on a miss, -1 on error.
int restore(const Job& job);

// 1 when the local cache holds an entry for job (the remote's, fetched now,
// included), 0 when not, -1 with an error that is not an ordinary exception.
int available(const Job& job);

// Keeps what the compile call wrote (before: the output directory's
// snapshot from before the call), locally and on the remote: 0, or -1 with
// an error that is not an ordinary exception. Whatever it cannot account for
// is not stored.
int store(const Job& job, PyObject* before);

// Drops the oldest entries until the directory fits its bound, and
// temporary files that a dead build left behind.
void evict(const TrustedDir& dir, long long max_bytes);

} // namespace cache
