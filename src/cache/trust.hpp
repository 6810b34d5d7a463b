// What the cache trusts: only what the current user owns. A directory that
// someone else can write lets them plant an entry that a later build would
// ship, so, like ssh with ~/.ssh, the cache directory (and every directory
// made on the way to it) must be the user's own, writable by no one else and
// no symbolic link; an entry must be a regular file of the user's, and one
// that is not is a miss, left alone. Nothing here follows a symbolic link
// inside the cache.
#pragma once

#include "../runtime/ref.hpp"

#include <sys/stat.h>

namespace cache {

// A directory opened and found trustworthy; closed with the object.
struct TrustedDir {
    int fd = -1;
    rt::Ref path; // str, for messages
    TrustedDir() = default;
    ~TrustedDir();
    TrustedDir(const TrustedDir&) = delete;
    TrustedDir& operator=(const TrustedDir&) = delete;
};

// Opens the directory at path (absolute str), making it and any missing
// parents with mode 0700. 1 when it and every directory made on the way are
// owned by the current user, writable by no one else and not a symbolic link
// (dir.fd is then open on it); 0 when not, after saying on stderr, once per
// directory and process, which directory and what to do about it; -1 with an
// error set (only an error that is not an ordinary exception).
int open_trusted_dir(PyObject* path, TrustedDir& dir);

// A file the cache may read or remove: a regular file of the current user.
bool ours(const struct stat& info);

// The bytes of the entry name in dir: 1 with data, 0 when it is missing,
// not ours or cannot be read (nothing is removed).
int read_entry(const TrustedDir& dir, const char* name, rt::Ref& data);

// Puts data in place as the entry name (a new 0600 file renamed over it);
// false, with nothing changed, when that fails or when name is held by a
// file that is not ours.
bool write_entry(const TrustedDir& dir, const char* name, PyObject* data);

// Marks the entry name as just used (its modification time, not a link's
// target's).
void touch_entry(const TrustedDir& dir, const char* name);

// Removes the entry name if it is ours.
void remove_entry(const TrustedDir& dir, const char* name);

} // namespace cache
