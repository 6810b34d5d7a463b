// Files through the C library: whole reads, atomic and in-place writes,
// directory listings, digests of file contents.
#pragma once

#include "../runtime/ref.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cache {

// Names the temporary file an entry is written to before it is renamed.
constexpr const char* kTempPrefix = ".tmp-";

struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
};

struct Dir {
    DIR* handle = nullptr;
    ~Dir() {
        if (handle != nullptr)
            closedir(handle);
    }
};

// os.fsencode(path); a null path (its error set) passes through.
rt::Ref fs_bytes(PyObject* path);
bool write_all(int fd, const char* data, Py_ssize_t size);
// The size bytes of the open regular file; null (no error set) when they
// cannot be read.
rt::Ref read_open_file(int fd, const struct stat& info);
// The whole regular file as bytes; null (no error set) when it cannot be read
// or is no regular file (a FIFO or device is never waited on).
rt::Ref read_file(PyObject* path);
// The same for a path that an entry names: a symbolic link there (it could
// point anywhere) is not followed, and cannot be read.
rt::Ref read_named_file(PyObject* path);
// Replaces target with data (a build-directory file: no temporary beside it
// that a later wheel could pick up).
bool write_in_place(PyObject* target, PyObject* data, mode_t mode);
long long mtime_ns(const struct stat& info);
// {name: (regular, mode, size, mtime_ns, inode)} for the entries of dir.
rt::Ref snapshot(PyObject* dir);
// The SHA-256 of a regular file's contents, read as read_file does (or as
// read_named_file, when not to follow); null with an error otherwise (a null
// path, its error set, passes through).
rt::Ref file_digest(PyObject* path, bool follow = true);

} // namespace cache
