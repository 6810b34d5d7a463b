/*
 * Opens the cache directory under an ownership and permission check, and reads, writes, touches
 * and removes the entries in it. open_trusted_dir walks the path from the root, creates what is
 * missing and runs check_dir on the directories it made and on the last one; a rejection goes
 * through refuse, which prints the reason. The entry functions take the resulting TrustedDir and
 * name files relative to its descriptor, so a path that is swapped later does not redirect them.
 */
#include "trust.hpp"

#include "calls.hpp"
#include "files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

using rt::Ref;

namespace cache {

namespace {

// Directories already reported in this process: one line each is enough.
PyObject* reported = nullptr;

// Says why the cache is not used: one line, the directory and the fix.
// -1 only for an error that must not be swallowed.
int refuse(PyObject* dir, const char* problem, const char* fix) {
    if (reported == nullptr && (reported = PySet_New(nullptr)) == nullptr)
        return doubt() ? 0 : -1;
    // A directory already in the set returns 0 without a second message. The set is kept for the
    // life of the process.
    int known = PySet_Contains(reported, dir);
    if (known != 0)
        return known < 0 && !doubt() ? -1 : 0;
    if (PySet_Add(reported, dir) < 0)
        return doubt() ? 0 : -1;
    PySys_FormatStderr("kolvex: compiled modules are not cached: %U %s; %s\n", dir, problem, fix);
    PyErr_Clear();
    return 0;
}

constexpr const char* kOwnFix =
    "point KOLVEX_CACHE_DIR at a directory of your own that only you can write";

// refuse() for a failed system call.
int refuse_errno(PyObject* dir, int error) {
    char problem[160];
    snprintf(problem, sizeof problem, "cannot be used (%s)", strerror(error));
    return refuse(dir, problem, kOwnFix);
}

// The trust rule for a directory: 1 when trusted, else 0 after refuse().
int check_dir(int fd, PyObject* shown) {
    struct stat info;
    if (fstat(fd, &info) < 0)
        return refuse_errno(shown, errno);
    if (S_ISLNK(info.st_mode))
        return refuse(shown, "is a symbolic link", "name the real directory in KOLVEX_CACHE_DIR");
    if (!S_ISDIR(info.st_mode))
        return refuse(shown, "is not a directory", kOwnFix);
    if (info.st_uid != geteuid())
        return refuse(shown, "is owned by another user",
                      "chown it to yourself, or point KOLVEX_CACHE_DIR at a directory of your own");
    // Either write bit is enough to refuse: 0755 passes, while 0775 leaves 020 after the mask and
    // is turned down.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return refuse(shown, "is writable by other users",
                      "chmod go-w it, or use a directory only you can write");
    return 1;
}

// The first length bytes of path as str, for a message.
Ref prefix(const char* path, size_t length) {
    return Ref::steal(PyUnicode_DecodeFSDefaultAndSize(path, static_cast<Py_ssize_t>(length)));
}

} // namespace

TrustedDir::~TrustedDir() {
    if (fd >= 0)
        close(fd);
}

bool ours(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_uid == geteuid();
}

int open_trusted_dir(PyObject* path, TrustedDir& dir) {
    Ref encoded = fs_bytes(path);
    if (!encoded)
        return doubt() ? 0 : -1;
    const char* whole = PyBytes_AS_STRING(encoded.get());
    size_t length = strlen(whole);
    // strlen stops at the first NUL, so a path with one inside has a differing length and is
    // refused, as is an empty or relative path.
    if (length != static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())) || whole[0] != '/')
        return 0; // not a path kolvex made
    // Walk from the root one name at a time, so that what is checked is what
    // is used: the parents as they are (links allowed), the directories made
    // here and the cache directory itself not followed if links.
    Fd at;
    at.fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at.fd < 0)
        return 0;
    size_t start = 1;
    while (start < length && whole[start] == '/')
        ++start;
    if (start >= length) { // the root itself
        Ref shown = prefix(whole, 1);
        if (!shown)
            return doubt() ? 0 : -1;
        dir.fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir.fd < 0 || check_dir(dir.fd, shown.get()) <= 0)
            return PyErr_Occurred() ? -1 : 0;
        dir.path = Ref::borrow(path);
        return 1;
    }
    for (;;) {
        // One round handles the name in [start, end), and next skips the slashes after it. For
        // "/home/u/.cache/" the rounds cover 1 to 5, 6 to 7 and 8 to 14; in the third, next is 15,
        // the length, so last is true despite the trailing slash.
        size_t end = start;
        while (end < length && whole[end] != '/')
            ++end;
        size_t next = end;
        while (next < length && whole[next] == '/')
            ++next;
        bool last = next >= length;
        Ref shown = prefix(whole, end);
        if (!shown)
            return doubt() ? 0 : -1;
        char name[NAME_MAX + 1];
        if (end - start > NAME_MAX)
            return refuse_errno(shown.get(), ENAMETOOLONG);
        memcpy(name, whole + start, end - start);
        name[end - start] = '\0';

        bool made = false;
        // Creating first and accepting EEXIST leaves no gap between a test and the creation, and
        // tells which directories were made here. What already exists may be of another type;
        // O_DIRECTORY rejects that below.
        if (mkdirat(at.fd, name, 0700) == 0)
            made = true;
        else if (errno != EEXIST)
            return refuse_errno(shown.get(), errno);
        int flags = O_DIRECTORY | O_CLOEXEC;
        flags |= last ? O_RDONLY : O_PATH;
        // A directory just made is opened without following links too, in case its name was
        // replaced between mkdirat and openat.
        if (made || last)
            flags |= O_NOFOLLOW;
        Fd step;
        step.fd = openat(at.fd, name, flags);
        if (step.fd < 0) {
            // errno is saved first because fstatat may overwrite it. The lookup is there to give a
            // link its own message.
            int error = errno;
            struct stat info;
            if (fstatat(at.fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode) &&
                (made || last))
                return refuse(shown.get(), "is a symbolic link",
                              "name the real directory in KOLVEX_CACHE_DIR");
            return refuse_errno(shown.get(), error);
        }
        if ((made || last) && check_dir(step.fd, shown.get()) <= 0)
            return PyErr_Occurred() ? -1 : 0;
        if (last) {
            // Clearing step.fd leaves dir as the one owner of the descriptor.
            dir.fd = step.fd;
            step.fd = -1;
            dir.path = Ref::borrow(path);
            return 1;
        }
        close(at.fd);
        at.fd = step.fd;
        step.fd = -1;
        start = next;
    }
}

int read_entry(const TrustedDir& dir, const char* name, Ref& data) {
    Fd file;
    // Non-blocking: a planted FIFO must not hang the build.
    file.fd = openat(dir.fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info;
    // The test runs on the opened file, not on its name, so the file checked is the file read.
    if (file.fd < 0 || fstat(file.fd, &info) < 0 || !ours(info))
        return 0;
    data = read_open_file(file.fd, info);
    return data ? 1 : 0;
}

bool write_entry(const TrustedDir& dir, const char* name, PyObject* data) {
    struct stat info;
    if (fstatat(dir.fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && !ours(info))
        return false;
    char temp[64];
    Fd file;
    for (int attempt = 0; attempt < 16 && file.fd < 0; ++attempt) {
        unsigned char noise[8];
        if (getrandom(noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise))
            return false;
        int used = snprintf(temp, sizeof temp, "%s", kTempPrefix);
        for (unsigned char byte : noise)
            used += snprintf(temp + used, sizeof temp - static_cast<size_t>(used), "%02x", byte);
        // O_EXCL makes an existing name fail with EEXIST, which leads to another random name, up
        // to 16 tries; other errors give up at once.
        file.fd = openat(dir.fd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file.fd < 0 && errno != EEXIST)
            return false;
    }
    if (file.fd < 0)
        return false;
    // fchmod sets exactly 0600 whatever the umask removed at creation. fsync comes before the
    // rename so that a crash does not leave the entry's name on data that never reached the disk.
    bool ok = write_all(file.fd, PyBytes_AS_STRING(data), PyBytes_GET_SIZE(data)) &&
              fchmod(file.fd, 0600) == 0 && fsync(file.fd) == 0;
    // close stands first so that it runs even when ok is already false; its own failure also
    // prevents the rename.
    ok = close(file.fd) == 0 && ok;
    file.fd = -1;
    if (ok && renameat(dir.fd, temp, dir.fd, name) == 0)
        return true;
    unlinkat(dir.fd, temp, 0);
    return false;
}

void touch_entry(const TrustedDir& dir, const char* name) {
    utimensat(dir.fd, name, nullptr, AT_SYMLINK_NOFOLLOW);
}

void remove_entry(const TrustedDir& dir, const char* name) {
    struct stat info;
    if (fstatat(dir.fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && ours(info))
        unlinkat(dir.fd, name, 0);
}

} // namespace cache
