// How an entry travels to and from the remote cache: a header line naming
// the SHA-256 of the key and the entry, and their HMAC-SHA256 under
// KOLVEX_CACHE_SIGNING_KEY when that is set, then the entry's bytes.
#pragma once

#include "../runtime/ref.hpp"

namespace cache {

// The value to store for entry under key (hex str). Null with an error set.
rt::Ref seal(PyObject* key, PyObject* entry);

// The entry in a value read back for key: 1 with entry set; 0 when the value
// is to be refused, with problem saying why (no signature where one is
// wanted, one that does not verify, a damaged or foreign value); -1 with an
// error set.
int unseal(PyObject* key, PyObject* value, rt::Ref& entry, const char*& problem);

} // namespace cache
