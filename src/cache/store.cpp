#include "store.hpp"

#include "calls.hpp"
#include "entry.hpp"
#include "files.hpp"
#include "inputs.hpp"
#include "remote.hpp"
#include "shown.hpp"
#include "trust.hpp"

#include "../runtime/expressions.hpp"
#include "../runtime/names.hpp"

#include <cstring>
#include <ctime>
#include <initializer_list>
#include <fcntl.h>
#include <sys/time.h>

using rt::Ref;

namespace cache {

namespace {

// A temporary file this old was left by a build that died.
constexpr time_t kStaleTempSeconds = 3600;

// The compile's words (a str) with the build directory made the mark, or
// the mark made this build's directory.
Ref swap_cwd_text(PyObject* text, PyObject* cwd, bool to_mark) {
    Ref bytes = Ref::steal(PyUnicode_AsEncodedString(text, "utf-8", "replace"));
    Ref swapped = bytes ? swap_cwd(bytes.get(), cwd, to_mark) : Ref();
    if (!swapped || !PyBytes_Check(swapped.get()))
        return {};
    return Ref::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(swapped.get()),
                                           PyBytes_GET_SIZE(swapped.get()), "replace"));
}

// What a hit replays at most: an entry (from a shared cache, perhaps a
// keyless build's that nobody vouches for) cannot flood the terminal.
constexpr Py_ssize_t kReplayedLines = 200;
constexpr Py_ssize_t kReplayedChars = Py_ssize_t{64} * 1024;

// True when text[start:end] is a line of Nuitka's warnings as the compile
// keeps them: "Nuitka", a logger's name going on in letters, digits, "-" or
// "_", then ":WARNING: "; never its C build's (Nuitka-Scons).
bool nuitka_warning(PyObject* text, Py_ssize_t start, Py_ssize_t end) {
    static const char kHead[] = "Nuitka";
    static const char kMark[] = ":WARNING: ";
    static const char kScons[] = "Nuitka-Scons:";
    Py_ssize_t i = start;
    for (const char* c = kHead; *c != '\0'; ++c, ++i) {
        if (i >= end || PyUnicode_READ_CHAR(text, i) != static_cast<Py_UCS4>(*c))
            return false;
    }
    bool scons = true;
    for (Py_ssize_t k = 0; kScons[k] != '\0'; ++k) {
        if (start + k >= end ||
            PyUnicode_READ_CHAR(text, start + k) != static_cast<Py_UCS4>(kScons[k])) {
            scons = false;
            break;
        }
    }
    if (scons)
        return false;
    for (; i < end; ++i) {
        Py_UCS4 ch = PyUnicode_READ_CHAR(text, i);
        bool name = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
        if (!name)
            break;
    }
    for (const char* c = kMark; *c != '\0'; ++c, ++i) {
        if (i >= end || PyUnicode_READ_CHAR(text, i) != static_cast<Py_UCS4>(*c))
            return false;
    }
    return true;
}

// Says on sys.stderr what the compile that made the entry said: the lines
// that are Nuitka's warnings and nothing else, at most kReplayedLines of
// them and kReplayedChars in all, each printable (shown.hpp). 0, or -1 with
// an error that is not an ordinary exception.
int replay(PyObject* output, PyObject* cwd) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(output);
    Ref kept = Ref::steal(PyList_New(0));
    if (!kept)
        return doubt() ? 0 : -1;
    Py_ssize_t chars = 0;
    Py_ssize_t left_out = 0;
    for (Py_ssize_t start = 0; start < length;) {
        Py_ssize_t newline = PyUnicode_FindChar(output, '\n', start, length, 1);
        if (newline == -2)
            return doubt() ? 0 : -1;
        Py_ssize_t end = newline < 0 ? length : newline;
        Py_ssize_t line_end =
            end > start && PyUnicode_READ_CHAR(output, end - 1) == '\r' ? end - 1 : end;
        if (nuitka_warning(output, start, line_end)) {
            if (PyList_GET_SIZE(kept.get()) >= kReplayedLines ||
                chars + (line_end - start) > kReplayedChars) {
                ++left_out;
            } else {
                Ref line = Ref::steal(PyUnicode_Substring(output, start, line_end));
                Ref here = line ? swap_cwd_text(line.get(), cwd, false) : Ref();
                Ref shown = here ? printable(here.get()) : Ref();
                if (!shown || PyList_Append(kept.get(), shown.get()) < 0)
                    return doubt() ? 0 : -1;
                chars += line_end - start;
            }
        }
        start = end + 1;
    }
    if (PyList_GET_SIZE(kept.get()) == 0)
        return 0;
    Ref text = Ref::steal(PyUnicode_Join(RT_STR("\n"), kept.get()));
    Ref clean = text ? Ref::steal(PyUnicode_FromFormat("%U\n", text.get())) : Ref();
    if (clean && left_out > 0)
        clean = Ref::steal(PyUnicode_FromFormat(
            "%Ukolvex: %zd more lines of the cached compile's warnings are not shown\n",
            clean.get(), left_out));
    PyObject* err = clean ? PySys_GetObject("stderr") : nullptr;
    if (err != nullptr && err != Py_None &&
        (!rt::call_method(err, "write", {clean.get()}) || !rt::call_method(err, "flush")))
        return doubt() ? 0 : -1;
    return clean || doubt() ? 0 : -1;
}

} // namespace

int restore(const Job& job) {
    const char* leaf = PyBytes_AS_STRING(job.leaf.get());
    Ref data;
    if (read_entry(job.dir, leaf, data) <= 0) {
        // Not here: the remote's, checked and kept here first.
        int fetched = fetch_remote(job);
        if (fetched <= 0 || read_entry(job.dir, leaf, data) <= 0)
            return fetched < 0 ? -1 : 0;
        evict(job.dir, job.settings.max_bytes);
    }
    Ref outputs, report, inputs, output;
    int status = parse_entry(data.get(), job.key.get(), outputs, report, inputs, output);
    if (status <= 0) {
        if (status == 0)
            remove_entry(job.dir, leaf); // corrupt: make room for a good one
        return status;
    }
    // Kept when outside sources differ: they may be as they were again (a
    // branch checked out back), and a new entry for this key replaces it.
    status = inputs_unchanged(inputs.get(), job);
    if (status <= 0)
        return status;
    Ref report_here = swap_cwd(report.get(), job.cwd.get(), false);
    if (!report_here)
        return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(outputs.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(outputs.get(), i);
        Ref target = join(job.output_dir.get(), PyTuple_GET_ITEM(item, 0));
        if (!target)
            return -1;
        mode_t mode = static_cast<mode_t>(PyLong_AsLong(PyTuple_GET_ITEM(item, 1)));
        if (!write_in_place(target.get(), PyTuple_GET_ITEM(item, 2), mode))
            return 0;
    }
    if (!write_in_place(job.report.get(), report_here.get(), 0644))
        return 0;
    // Recently used entries are the last to go.
    touch_entry(job.dir, leaf);
    // A hit tells what the compile told, as ccache replays a compiler's warnings.
    return replay(output.get(), job.cwd.get()) < 0 ? -1 : 1;
}

void evict(const TrustedDir& dir, long long max_bytes) {
    Ref entries = Ref::steal(PyList_New(0));
    if (!entries) {
        PyErr_Clear();
        return;
    }
    // An open file description of its own: a dup() would share the read
    // position with dir.fd (a second listing would start at the end) and
    // lose close-on-exec.
    int listing_fd = openat(dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0)
        return;
    Dir opened;
    opened.handle = fdopendir(listing_fd);
    if (opened.handle == nullptr) {
        close(listing_fd);
        return;
    }
    int dir_fd = dir.fd;
    time_t now = time(nullptr);
    long long total = 0;
    while (struct dirent* item = readdir(opened.handle)) {
        struct stat info;
        size_t length = strlen(item->d_name);
        bool temp = strncmp(item->d_name, kTempPrefix, strlen(kTempPrefix)) == 0;
        bool entry = false;
        for (const char* suffix : {kEntrySuffix, kStubsSuffix}) {
            size_t suffix_length = strlen(suffix);
            entry |= length > suffix_length &&
                     strcmp(item->d_name + length - suffix_length, suffix) == 0;
        }
        // What is not ours is neither counted nor removed.
        if ((!temp && !entry) || fstatat(dir_fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) < 0 ||
            !ours(info))
            continue;
        if (temp) {
            if (now - info.st_mtim.tv_sec > kStaleTempSeconds)
                unlinkat(dir_fd, item->d_name, 0);
            continue;
        }
        total += static_cast<long long>(info.st_size);
        Ref row = Ref::steal(Py_BuildValue("(LLy)", mtime_ns(info),
                                           static_cast<long long>(info.st_size), item->d_name));
        if (!row || PyList_Append(entries.get(), row.get()) < 0) {
            PyErr_Clear();
            return;
        }
    }
    if (PyList_Sort(entries.get()) < 0)
        PyErr_Clear();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()) && total > max_bytes; ++i) {
        PyObject* row = PyList_GET_ITEM(entries.get(), i);
        if (unlinkat(dir_fd, PyBytes_AS_STRING(PyTuple_GET_ITEM(row, 2)), 0) == 0)
            total -= PyLong_AsLongLong(PyTuple_GET_ITEM(row, 1));
    }
}

int store(const Job& job, PyObject* before) {
    Ref after = snapshot(job.output_dir.get());
    if (!after)
        return doubt() ? 0 : -1;
    Ref files = Ref::steal(PyList_New(0));
    if (!files)
        return doubt() ? 0 : -1;
    Ref pieces = Ref::steal(PyList_New(0));
    if (!pieces)
        return doubt() ? 0 : -1;
    PyObject *name, *state;
    Py_ssize_t pos = 0;
    while (PyDict_Next(after.get(), &pos, &name, &state)) {
        Ref old;
        if (rt::dict_get(before, name, old) < 0)
            return doubt() ? 0 : -1;
        int unchanged = old ? PyObject_RichCompareBool(old.get(), state, Py_EQ) : 0;
        if (unchanged < 0)
            return doubt() ? 0 : -1;
        if (unchanged)
            continue;
        // Another package's module or build directory, written meanwhile.
        Py_ssize_t theirs = 0;
        for (Py_ssize_t i = 0;
             job.foreign && theirs == 0 && i < PyTuple_GET_SIZE(job.foreign.get()); ++i)
            theirs = PyUnicode_Tailmatch(name, PyTuple_GET_ITEM(job.foreign.get(), i), 0,
                                         PY_SSIZE_T_MAX, -1);
        if (theirs < 0)
            return doubt() ? 0 : -1;
        if (theirs)
            continue;
        Ref path = join(job.output_dir.get(), name);
        if (!path)
            return doubt() ? 0 : -1;
        if (PyUnicode_Compare(path.get(), job.report.get()) == 0)
            continue;
        // A new directory or link is more than a module: do not keep this one.
        if (PyLong_AsLong(PyTuple_GET_ITEM(state, 0)) != 1 || !safe_name(name))
            return 0;
        Ref data = read_file(path.get());
        if (!data)
            return 0;
        Ref digest = sha256_hex(data.get());
        if (!digest)
            return doubt() ? 0 : -1;
        long mode = PyLong_AsLong(PyTuple_GET_ITEM(state, 1)) & 07777;
        Ref fields = Ref::steal(
            Py_BuildValue("[OlnO]", name, mode, PyBytes_GET_SIZE(data.get()), digest.get()));
        if (!fields || PyList_Append(files.get(), fields.get()) < 0 ||
            PyList_Append(pieces.get(), data.get()) < 0)
            return doubt() ? 0 : -1;
    }
    if (PyList_GET_SIZE(files.get()) == 0)
        return 0;

    // The sources must still be what the key was made from.
    Ref sources = source_digests(job.main.get());
    if (!sources)
        return doubt() ? 0 : -1;
    int same = PyObject_RichCompareBool(sources.get(), job.sources.get(), Py_EQ);
    if (same <= 0)
        return same < 0 && !doubt() ? -1 : 0;

    // The report, with the build directory made a mark to fill in on reuse.
    Ref report = read_file(job.report.get());
    if (!report)
        return 0;
    Ref real = call_in("os.path", "realpath", {job.cwd.get()});
    Ref real_bytes = fs_bytes(real.get());
    if (!real_bytes)
        return doubt() ? 0 : -1;
    if (PyUnicode_Compare(real.get(), job.cwd.get()) != 0) {
        int holds_real = PySequence_Contains(report.get(), real_bytes.get());
        if (holds_real != 0)
            return holds_real < 0 && !doubt() ? -1 : 0;
    }
    if (memchr(PyBytes_AS_STRING(report.get()), '\0', PyBytes_GET_SIZE(report.get())) != nullptr)
        return 0;
    // Whatever else went into the module, as the report names it.
    Ref inputs = followed_sources(report.get(), job);
    if (!inputs)
        return doubt() ? 0 : -1;
    if (inputs.get() == Py_None)
        return 0;
    // What the compile said goes with it; unknown, the entry would be silent on a hit.
    if (!job.output || !PyUnicode_Check(job.output.get()))
        return 0;
    Ref marked = swap_cwd(report.get(), job.cwd.get(), true);
    Ref said = marked ? swap_cwd_text(job.output.get(), job.cwd.get(), true) : Ref();
    Ref whole = said ? encode_entry(job.key.get(), files.get(), inputs.get(), pieces.get(),
                                    marked.get(), said.get())
                     : Ref();
    if (!whole)
        return doubt() ? 0 : -1;
    if (write_entry(job.dir, PyBytes_AS_STRING(job.leaf.get()), whole.get()))
        evict(job.dir, job.settings.max_bytes);
    return publish_remote(job, whole.get());
}

int available(const Job& job) {
    struct stat info;
    if (fstatat(job.dir.fd, PyBytes_AS_STRING(job.leaf.get()), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return 1;
    return fetch_remote(job);
}

} // namespace cache
