#include "files.hpp"

#include "calls.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

using rt::Ref;

namespace cache {

// os.fsencode(path); a null path (its error set) passes through.
Ref fs_bytes(PyObject* path) {
    if (path == nullptr)
        return {};
    return Ref::steal(PyUnicode_EncodeFSDefault(path));
}

bool write_all(int fd, const char* data, Py_ssize_t size) {
    // write may take only part of the data: if 4 of 10 bytes go out, the loop goes on at data + 4
    // with 6 left.
    while (size > 0) {
        ssize_t written = write(fd, data, static_cast<size_t>(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

Ref read_open_file(int fd, const struct stat& info) {
    // The buffer starts uninitialised, so it is returned only once all st_size bytes have been
    // read.
    Ref data = Ref::steal(PyBytes_FromStringAndSize(nullptr, info.st_size));
    if (!data) {
        PyErr_Clear();
        return {};
    }
    char* out = PyBytes_AS_STRING(data.get());
    Py_ssize_t done = 0;
    while (done < info.st_size) {
        ssize_t got = read(fd, out + done, static_cast<size_t>(info.st_size - done));
        if (got < 0 && errno == EINTR)
            continue;
        // A 0 here is end of file before the expected size, so a file that shrank yields null
        // rather than a partly filled buffer.
        if (got <= 0)
            return {}; // changed under us
        done += got;
    }
    return data;
}

namespace {

// Non-blocking: a FIFO or a device must not hang the build (a regular
// file's reads do not care).
Ref read_opened(PyObject* path, int flags) {
    Ref encoded = fs_bytes(path);
    if (!encoded) {
        PyErr_Clear();
        return {};
    }
    Fd file;
    file.fd = open(PyBytes_AS_STRING(encoded.get()), O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags);
    struct stat info;
    if (file.fd < 0 || fstat(file.fd, &info) < 0 || !S_ISREG(info.st_mode))
        return {};
    return read_open_file(file.fd, info);
}

} // namespace

Ref read_file(PyObject* path) {
    return read_opened(path, 0);
}

Ref read_named_file(PyObject* path) {
    return read_opened(path, O_NOFOLLOW);
}

// Replaces target with data (a build-directory file: no temporary beside it
// that a later wheel could pick up).
bool write_in_place(PyObject* target, PyObject* data, mode_t mode) {
    Ref target_bytes = fs_bytes(target);
    if (!target_bytes) {
        PyErr_Clear();
        return false;
    }
    const char* path = PyBytes_AS_STRING(target_bytes.get());
    // Removing the old name first means a symlink or hard link there is replaced, not written
    // through; O_EXCL then fails if the name has reappeared.
    if (unlink(path) < 0 && errno != ENOENT)
        return false;
    Fd file;
    file.fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file.fd < 0)
        return false;
    // The file stays at 0600 until its contents are complete; fchmod then sets the mode regardless
    // of the umask.
    bool ok = write_all(file.fd, PyBytes_AS_STRING(data), PyBytes_GET_SIZE(data)) &&
              fchmod(file.fd, mode) == 0;
    // close comes first in the condition so that it runs even after a failed write, and its own
    // error counts. Setting fd to -1 keeps the destructor from closing it twice.
    ok = close(file.fd) == 0 && ok;
    file.fd = -1;
    if (!ok)
        unlink(path);
    return ok;
}

long long mtime_ns(const struct stat& info) {
    // Widened before multiplying; 2 s and 5 ns give 2000000005.
    return static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
}

// {name: (regular, mode, size, mtime_ns, inode)} for the entries of dir.
Ref snapshot(PyObject* dir) {
    Ref encoded = fs_bytes(dir);
    if (!encoded)
        return {};
    Ref listing = Ref::steal(PyDict_New());
    if (!listing)
        return {};
    Dir opened;
    opened.handle = opendir(PyBytes_AS_STRING(encoded.get()));
    if (opened.handle == nullptr) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, dir);
        return {};
    }
    int dir_fd = dirfd(opened.handle);
    while (struct dirent* item = readdir(opened.handle)) {
        if (strcmp(item->d_name, ".") == 0 || strcmp(item->d_name, "..") == 0)
            continue;
        struct stat info;
        if (fstatat(dir_fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) < 0)
            continue; // gone meanwhile
        Ref name = Ref::steal(PyUnicode_DecodeFSDefault(item->d_name));
        if (!name)
            return {};
        Ref value = Ref::steal(Py_BuildValue("(iiLLK)", S_ISREG(info.st_mode) ? 1 : 0,
                                             static_cast<int>(info.st_mode),
                                             static_cast<long long>(info.st_size), mtime_ns(info),
                                             static_cast<unsigned long long>(info.st_ino)));
        if (!value || PyDict_SetItem(listing.get(), name.get(), value.get()) < 0)
            return {};
    }
    return listing;
}
// The SHA-256 of a regular file's contents; null with an error otherwise (a
// null path, its error set, passes through).
Ref file_digest(PyObject* path, bool follow) {
    if (path == nullptr)
        return {};
    Ref data = follow ? read_file(path) : read_named_file(path);
    if (!data) {
        PyErr_Format(PyExc_OSError, "cannot read %R", path);
        return {};
    }
    return sha256_hex(data.get());
}

} // namespace cache
