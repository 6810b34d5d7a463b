// How an entry travels to and from the remote cache: a header line naming
// the SHA-256 of the key and the entry, and their HMAC-SHA256 under
// KOLVEX_CACHE_SIGNING_KEY when that is set, then the entry's bytes.
#pragma once

#include "../runtime/ref.hpp"

namespace cache {

// os.fsencode of KOLVEX_CACHE_SIGNING_KEY without its surrounding blanks, or
// None when there is none. Set but empty or blank (a CI secret that did not
// reach the job) is no key too, said once on stderr so that a trusted build
// whose secret went missing is seen. The secret stays in this object: never
// shown, stored or sent. Null with an error set.
rt::Ref signing_key();

// What names the key's own room in the local cache: "" without a key, else
// "." and 16 hex digits of an HMAC of a fixed label under it (tells nothing
// of the key). A build with a key takes only entries and C objects kept under
// its tag: compiled by a build that had the key, or fetched and verified
// under it; a keyless build's fetch never lands there. Null with an error set.
rt::Ref trust_tag();

// The value to store for entry under key (hex str). Null with an error set.
rt::Ref seal(PyObject* key, PyObject* entry);

// The entry in a value read back for key: 1 with entry set; 0 when the value
// is to be refused, with problem saying why (no signature where one is
// wanted, one that does not verify, a damaged or foreign value); -1 with an
// error set.
int unseal(PyObject* key, PyObject* value, rt::Ref& entry, const char*& problem);

} // namespace cache
