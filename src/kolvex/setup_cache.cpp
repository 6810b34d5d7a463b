// The result cache of compiled packages.
//
// Nuitka's build command compiles each top-level package by running
// `python -m nuitka ...` through the helper `check_call` of its command
// module, with the build directory as working directory. While kolvex's
// compiling setup() runs, that helper is replaced by `cached_check_call`,
// which keys the call on everything that can change what the compiler
// writes (the command line, the package's file contents, the files the
// options name, the steering environment, the interpreter's ABI, Nuitka's
// version and the C toolchain's identity) and, on a hit, writes the module
// and the compilation report from the cache instead of compiling. Anything
// it cannot account for is a miss.
//
// An entry is one file `<key>.entry` in the cache directory: a magic line,
// a JSON header naming each output with its mode, size and SHA-256, a
// newline, then the outputs and the report back to back. Entries are written
// to a temporary file and renamed into place, so a reader sees a whole entry
// or none; one that fails any check is deleted and counts as a miss.
#include "setup_cache.hpp"

#include "../runtime/expressions.hpp"
#include "../runtime/imports.hpp"
#include "../runtime/names.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

using rt::Ref;

namespace modules {

namespace {

constexpr char kMagic[] = "kolvex-compiled 1\n";
// Stands for the build directory in a stored report; XML never holds a NUL.
constexpr char kCwdMark[] = "\0kolvex-cwd\0";
constexpr Py_ssize_t kCwdMarkLength = sizeof(kCwdMark) - 1;
constexpr long long kDefaultMaxMegabytes = 1024;
constexpr const char* kEntrySuffix = ".entry";
constexpr const char* kTempPrefix = ".tmp-";
// A temporary file this old was left by a build that died.
constexpr time_t kStaleTempSeconds = 3600;

// Environment variables that steer the C compiler, the linker or Nuitka.
constexpr const char* kSteeringNames[] = {
    "CC",
    "CXX",
    "CPP",
    "CFLAGS",
    "CXXFLAGS",
    "CPPFLAGS",
    "LDFLAGS",
    "LDSHARED",
    "LDLIBS",
    "LIBS",
    "AR",
    "ARFLAGS",
    "RANLIB",
    "CPATH",
    "C_INCLUDE_PATH",
    "CPLUS_INCLUDE_PATH",
    "LIBRARY_PATH",
    "GCC_EXEC_PREFIX",
    "COMPILER_PATH",
    "SOURCE_DATE_EPOCH",
    "PYTHONHASHSEED",
    "PYTHONOPTIMIZE",
};
constexpr const char* kSteeringPrefixes[] = {"NUITKA_", "SCONS"};
// The toolchain whose identity goes into the key, besides $CC.
constexpr const char* kTools[] = {"gcc", "cc", "clang", "ld", "as"};

using rt::text;

// module.func(*args), the module imported (or taken from sys.modules) first;
// a null argument (its error set) passes through before anything is imported.
Ref call_in(const char* module, const char* func, std::initializer_list<PyObject*> args) {
    for (PyObject* arg : args) {
        if (arg == nullptr)
            return {};
    }
    return rt::call(rt::imported_attr(module, func).get(), args);
}

// callable(*args, **kwargs); a null callable (its error set) passes through.
Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwargs) {
    if (callable == nullptr)
        return {};
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
    if (!tuple)
        return {};
    Py_ssize_t i = 0;
    for (PyObject* arg : args)
        PyTuple_SET_ITEM(tuple.get(), i++, Py_NewRef(arg));
    return Ref::steal(PyObject_Call(callable, tuple.get(), kwargs));
}

// list.append(item); a null item (its error set) passes through as -1.
int append(PyObject* list, PyObject* item) {
    return item ? PyList_Append(list, item) : -1;
}

// (first, obj.name, ...); a null first or obj (its error set) passes through.
Ref attr_tuple(PyObject* first, PyObject* obj, std::initializer_list<const char*> names) {
    if (first == nullptr || obj == nullptr)
        return {};
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size()) + 1));
    if (!tuple)
        return {};
    PyTuple_SET_ITEM(tuple.get(), 0, Py_NewRef(first));
    Py_ssize_t i = 1;
    for (const char* name : names) {
        Ref value = rt::attr(obj, name);
        if (!value)
            return {};
        PyTuple_SET_ITEM(tuple.get(), i++, value.release());
    }
    return tuple;
}

// An internal step failed: an ordinary exception means "cannot tell", so
// clear it and report true; anything else (KeyboardInterrupt) stays set.
bool doubt() {
    if (!PyErr_ExceptionMatches(PyExc_Exception))
        return false;
    PyErr_Clear();
    return true;
}

int truth(const Ref& value) {
    return value ? PyObject_IsTrue(value.get()) : -1;
}

// --- files, through the C library ------------------------------------------

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
};

struct Buffer {
    char* data = nullptr;
    ~Buffer() { PyMem_Free(data); }
};

struct Dir {
    DIR* handle = nullptr;
    ~Dir() {
        if (handle != nullptr)
            closedir(handle);
    }
};

// os.fsencode(path); a null path (its error set) passes through.
Ref fs_bytes(PyObject* path) {
    if (path == nullptr)
        return {};
    return Ref::steal(PyUnicode_EncodeFSDefault(path));
}

bool write_all(int fd, const char* data, Py_ssize_t size) {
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

// The whole regular file as bytes; null (no error set) when it cannot be read.
Ref read_file(PyObject* path) {
    Ref encoded = fs_bytes(path);
    if (!encoded) {
        PyErr_Clear();
        return {};
    }
    Fd file;
    file.fd = open(PyBytes_AS_STRING(encoded.get()), O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (file.fd < 0 || fstat(file.fd, &info) < 0 || !S_ISREG(info.st_mode))
        return {};
    Ref data = Ref::steal(PyBytes_FromStringAndSize(nullptr, info.st_size));
    if (!data) {
        PyErr_Clear();
        return {};
    }
    char* out = PyBytes_AS_STRING(data.get());
    Py_ssize_t done = 0;
    while (done < info.st_size) {
        ssize_t got = read(file.fd, out + done, static_cast<size_t>(info.st_size - done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return {}; // changed under us
        done += got;
    }
    return data;
}

// Writes data to a new temporary file in dir, then renames it to target.
bool write_atomically(PyObject* dir, PyObject* target, PyObject* data, mode_t mode) {
    Ref dir_bytes = fs_bytes(dir);
    if (!dir_bytes) {
        PyErr_Clear();
        return false;
    }
    Ref target_bytes = fs_bytes(target);
    if (!target_bytes) {
        PyErr_Clear();
        return false;
    }
    Py_ssize_t dir_length = PyBytes_GET_SIZE(dir_bytes.get());
    Buffer name;
    name.data = static_cast<char*>(PyMem_Malloc(static_cast<size_t>(dir_length) + 32));
    if (name.data == nullptr)
        return false;
    snprintf(name.data, static_cast<size_t>(dir_length) + 32, "%s/%sXXXXXX",
             PyBytes_AS_STRING(dir_bytes.get()), kTempPrefix);
    Fd file;
    file.fd = mkstemp(name.data);
    if (file.fd < 0)
        return false;
    bool ok = write_all(file.fd, PyBytes_AS_STRING(data), PyBytes_GET_SIZE(data)) &&
              fchmod(file.fd, mode) == 0 && fsync(file.fd) == 0;
    ok = close(file.fd) == 0 && ok;
    file.fd = -1;
    if (ok && rename(name.data, PyBytes_AS_STRING(target_bytes.get())) == 0)
        return true;
    unlink(name.data);
    return false;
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
    if (unlink(path) < 0 && errno != ENOENT)
        return false;
    Fd file;
    file.fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file.fd < 0)
        return false;
    bool ok = write_all(file.fd, PyBytes_AS_STRING(data), PyBytes_GET_SIZE(data)) &&
              fchmod(file.fd, mode) == 0;
    ok = close(file.fd) == 0 && ok;
    file.fd = -1;
    if (!ok)
        unlink(path);
    return ok;
}

void remove_file(PyObject* path) {
    Ref encoded = fs_bytes(path);
    if (encoded)
        unlink(PyBytes_AS_STRING(encoded.get()));
    else
        PyErr_Clear();
}

long long mtime_ns(const struct stat& info) {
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

// --- hashing, through hashlib ----------------------------------------------

// hashlib.sha256(data).hexdigest(); a null data (its error set) passes through.
Ref sha256_hex(PyObject* data) {
    return rt::call_method(call_in("hashlib", "sha256", {data}).get(), "hexdigest");
}

// The SHA-256 of a regular file's contents; null with an error otherwise (a
// null path, its error set, passes through).
Ref file_digest(PyObject* path) {
    if (path == nullptr)
        return {};
    Ref data = read_file(path);
    if (!data) {
        PyErr_Format(PyExc_OSError, "cannot read %R", path);
        return {};
    }
    return sha256_hex(data.get());
}

// --- the settings ------------------------------------------------------------

struct Settings {
    bool enabled = true;
    Ref dir;
    long long max_bytes = kDefaultMaxMegabytes * 1024 * 1024;
};

// os.environ.get(name, "").strip()
Ref setting(PyObject* name) {
    Ref environ = rt::imported_attr("os", "environ");
    return rt::call_method(rt::call_method(environ.get(), "get", {name, RT_STR("")}).get(),
                           "strip");
}

int read_settings(Settings& settings) {
    Ref lowered = rt::call_method(setting(RT_STR("KOLVEX_CACHE")).get(), "lower");
    if (!lowered)
        return -1;
    for (const char* off : {"0", "off", "false", "no"}) {
        if (PyUnicode_CompareWithASCIIString(lowered.get(), off) == 0) {
            settings.enabled = false;
            return 0;
        }
    }

    Ref limit = setting(RT_STR("KOLVEX_CACHE_MAX_MB"));
    if (!limit)
        return -1;
    if (PyUnicode_GET_LENGTH(limit.get()) > 0) {
        Ref number = Ref::steal(PyLong_FromUnicodeObject(limit.get(), 10));
        long long megabytes = number ? PyLong_AsLongLong(number.get()) : -1;
        if (megabytes < 0 || megabytes > (1LL << 40)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError,
                         "KOLVEX_CACHE_MAX_MB must be a whole number of megabytes, not %R",
                         limit.get());
            return -1;
        }
        settings.max_bytes = megabytes * 1024 * 1024;
    }

    // KOLVEX_CACHE_DIR, else $XDG_CACHE_HOME/kolvex (absolute only), else ~/.cache/kolvex.
    Ref dir = setting(RT_STR("KOLVEX_CACHE_DIR"));
    if (!dir)
        return -1;
    if (PyUnicode_GET_LENGTH(dir.get()) == 0) {
        Ref xdg = setting(RT_STR("XDG_CACHE_HOME"));
        int is_absolute = truth(call_in("os.path", "isabs", {xdg.get()}));
        if (is_absolute < 0)
            return -1;
        Ref base = is_absolute ? xdg : call_in("os.path", "expanduser", {RT_STR("~/.cache")});
        dir = call_in("os.path", "join", {base.get(), RT_STR("kolvex")});
    } else {
        dir = call_in("os.path", "expanduser", {dir.get()});
    }
    settings.dir = call_in("os.path", "abspath", {dir.get()});
    return settings.dir ? 0 : -1;
}

// --- the key -----------------------------------------------------------------

struct Job {
    Settings settings;
    Ref cwd;        // the build directory, absolute
    Ref output_dir; // where the module goes
    Ref report;     // the compilation report the build command reads afterwards
    Ref main;       // the package directory or module file compiled
    Ref sources;    // [[relative name, digest], ...] of main
    Ref key;        // hex digest
    Ref entry;      // the entry's path in the cache directory
};

// list.append((first, second)); a null item (its error set) passes through as -1.
int append_pair(PyObject* list, PyObject* first, PyObject* second) {
    if (first == nullptr || second == nullptr)
        return -1;
    return append(list, Ref::steal(PyTuple_Pack(2, first, second)).get());
}

// [[relative name, digest], ...] for every file below a package directory,
// or the one module file; None when the tree holds what cannot be accounted
// for (a symbolic link to a directory, a special file).
Ref source_digests(PyObject* main) {
    Ref digests = Ref::steal(PyList_New(0));
    if (!digests)
        return {};
    int dir = truth(call_in("os.path", "isdir", {main}));
    if (dir < 0)
        return {};
    if (!dir) {
        Ref name = call_in("os.path", "basename", {main});
        if (!name || append_pair(digests.get(), name.get(), file_digest(main).get()) < 0)
            return {};
        return digests;
    }
    Ref walk = call_in("os", "walk", {main});
    if (!walk)
        return {};
    Ref iter = Ref::steal(PyObject_GetIter(walk.get()));
    if (!iter)
        return {};
    while (Ref step = Ref::steal(PyIter_Next(iter.get()))) {
        Ref parts[3];
        if (rt::unpack(step.get(), 3, parts) < 0 || PyList_Sort(parts[1].get()) < 0 ||
            PyList_Sort(parts[2].get()) < 0)
            return {};
        // os.walk does not enter linked directories, which Nuitka would compile.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts[1].get()); ++i) {
            Ref path =
                call_in("os.path", "join", {parts[0].get(), PyList_GET_ITEM(parts[1].get(), i)});
            int link = truth(call_in("os.path", "islink", {path.get()}));
            if (link != 0)
                return link < 0 ? Ref() : Ref::borrow(Py_None);
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts[2].get()); ++i) {
            Ref path =
                call_in("os.path", "join", {parts[0].get(), PyList_GET_ITEM(parts[2].get(), i)});
            int regular = truth(call_in("os.path", "isfile", {path.get()}));
            if (regular <= 0)
                return regular < 0 ? Ref() : Ref::borrow(Py_None);
            Ref relative = call_in("os.path", "relpath", {path.get(), main});
            if (!relative ||
                append_pair(digests.get(), relative.get(), file_digest(path.get()).get()) < 0)
                return {};
        }
    }
    if (PyErr_Occurred())
        return {};
    return digests;
}

// The interpreter the module is built for: version, ABI, platform, headers.
Ref interpreter_identity() {
    Ref sys = rt::import_module("sys");
    if (!sys)
        return {};
    Ref identity = Ref::steal(PyList_New(0));
    if (!identity)
        return {};
    for (const char* name : {"version", "hexversion", "abiflags", "platform", "base_prefix"}) {
        if (append(identity.get(), rt::attr(sys.get(), name).get()) < 0)
            return {};
    }
    Ref cache_tag = rt::attr(rt::attr(sys.get(), "implementation").get(), "cache_tag");
    if (append(identity.get(), cache_tag.get()) < 0)
        return {};
    for (const char* name : {"SOABI", "EXT_SUFFIX"}) {
        Ref value = call_in("sysconfig", "get_config_var", {rt::text(name).get()});
        if (append(identity.get(), value.get()) < 0)
            return {};
    }
    Ref platform = call_in("sysconfig", "get_platform", {});
    if (append(identity.get(), platform.get()) < 0)
        return {};
    Ref config_h = call_in("sysconfig", "get_config_h_filename", {});
    if (append(identity.get(), file_digest(config_h.get()).get()) < 0)
        return {};
    return identity;
}

// Tool identities already asked for, by (real path, size, mtime): running
// `--version` once per build is enough.
PyObject* tool_memo = nullptr;

// [name, real path, exit status, output of `name --version`], or [name, None].
Ref tool_identity(PyObject* name, PyObject* search_path) {
    Ref which_kwargs = Ref::steal(Py_BuildValue("{sO}", "path", search_path));
    if (!which_kwargs)
        return {};
    Ref found = call_kw(rt::imported_attr("shutil", "which").get(), {name}, which_kwargs.get());
    if (!found)
        return {};
    if (found.get() == Py_None)
        return Ref::steal(PyTuple_Pack(2, name, Py_None));
    // (real, info.st_size, info.st_mtime_ns) with info = os.stat(real)
    Ref real = call_in("os.path", "realpath", {found.get()});
    Ref memo_key = attr_tuple(real.get(), call_in("os", "stat", {real.get()}).get(),
                              {"st_size", "st_mtime_ns"});
    if (!memo_key)
        return {};
    if (tool_memo == nullptr && (tool_memo = PyDict_New()) == nullptr)
        return {};
    Ref known;
    int status = rt::dict_get(tool_memo, memo_key.get(), known);
    if (status != 0)
        return status < 0 ? Ref() : Ref::steal(PyTuple_Pack(2, name, known.get()));

    // subprocess.run([found, "--version"], capture_output=True, stdin=subprocess.DEVNULL,
    //                text=True, errors="replace", timeout=60)
    Ref subprocess = rt::import_module("subprocess");
    Ref devnull = rt::attr(subprocess.get(), "DEVNULL");
    if (!devnull)
        return {};
    Ref run_kwargs =
        Ref::steal(Py_BuildValue("{sOsOsOsssi}", "capture_output", Py_True, "stdin", devnull.get(),
                                 "text", Py_True, "errors", "replace", "timeout", 60));
    if (!run_kwargs)
        return {};
    Ref argv = Ref::steal(Py_BuildValue("[Os]", found.get(), "--version"));
    if (!argv)
        return {};
    Ref done = call_kw(rt::attr(subprocess.get(), "run").get(), {argv.get()}, run_kwargs.get());
    Ref identity = attr_tuple(real.get(), done.get(), {"returncode", "stdout", "stderr"});
    if (!identity || PyDict_SetItem(tool_memo, memo_key.get(), identity.get()) < 0)
        return {};
    return Ref::steal(PyTuple_Pack(2, name, identity.get()));
}

// The C toolchain Nuitka may reach through $CC or PATH.
Ref toolchain_identity(PyObject* env) {
    Ref tools = Ref::steal(PyList_New(0));
    Ref search_path;
    if (!tools || rt::dict_get(env, RT_STR("PATH"), search_path) < 0)
        return {};
    if (!search_path)
        search_path = Ref::borrow(Py_None);
    Ref names = Ref::steal(PyList_New(0));
    Ref cc;
    if (!names || rt::dict_get(env, RT_STR("CC"), cc) < 0)
        return {};
    if (cc && PyUnicode_Check(cc.get())) {
        Ref words = call_in("shlex", "split", {cc.get()});
        if (!words)
            return {};
        if (PyList_Check(words.get()) && PyList_GET_SIZE(words.get()) > 0 &&
            PyList_Append(names.get(), PyList_GET_ITEM(words.get(), 0)) < 0)
            return {};
    }
    for (const char* tool : kTools) {
        Ref name = rt::text(tool);
        if (!name || PyList_Append(names.get(), name.get()) < 0)
            return {};
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
        Ref identity = tool_identity(PyList_GET_ITEM(names.get(), i), search_path.get());
        if (!identity || PyList_Append(tools.get(), identity.get()) < 0)
            return {};
    }
    return tools;
}

bool steering(PyObject* name) {
    for (const char* known : kSteeringNames) {
        if (PyUnicode_CompareWithASCIIString(name, known) == 0)
            return true;
    }
    for (const char* prefix : kSteeringPrefixes) {
        Ref start = rt::text(prefix);
        if (!start) {
            PyErr_Clear();
            return true;
        }
        if (PyUnicode_Tailmatch(name, start.get(), 0, PY_SSIZE_T_MAX, -1) == 1)
            return true;
    }
    return false;
}

// The text with the build directory written as ${cwd}: the compiler's output
// does not depend on where the tree lies.
Ref relative_to(PyObject* value, PyObject* cwd) {
    return Ref::steal(PyUnicode_Replace(value, cwd, RT_STR("${cwd}"), -1));
}

Ref steering_environment(PyObject* env, PyObject* cwd) {
    Ref chosen = Ref::steal(PyDict_New());
    if (!chosen)
        return {};
    PyObject *name, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(env, &pos, &name, &value)) {
        if (!PyUnicode_Check(name) || !PyUnicode_Check(value) || !steering(name))
            continue;
        Ref shown = relative_to(value, cwd);
        if (!shown || PyDict_SetItem(chosen.get(), name, shown.get()) < 0)
            return {};
    }
    return chosen;
}

Ref join(PyObject* base, PyObject* leaf) {
    return call_in("os.path", "abspath", {call_in("os.path", "join", {base, leaf}).get()});
}

bool has_markup(PyObject* path) {
    for (Py_UCS4 c : {U'&', U'<', U'>', U'"', U'\''}) {
        if (PyUnicode_FindChar(path, c, 0, PY_SSIZE_T_MAX, 1) != -1)
            return true;
    }
    return false;
}

// Works out the job of one compile call: 1 when it can be cached, 0 when
// not (a call of another shape, or inputs that cannot be accounted for), -1
// on error.
int describe(PyObject* args, PyObject* kwargs, Job& job) {
    if (PyTuple_GET_SIZE(args) != 1 || kwargs == nullptr)
        return 0;
    PyObject* command = PyTuple_GET_ITEM(args, 0);
    if (!PyList_Check(command) || PyList_GET_SIZE(command) < 4)
        return 0;
    Py_ssize_t n = PyList_GET_SIZE(command);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!PyUnicode_Check(PyList_GET_ITEM(command, i)))
            return 0;
    }
    if (PyUnicode_CompareWithASCIIString(PyList_GET_ITEM(command, 1), "-m") != 0 ||
        PyUnicode_CompareWithASCIIString(PyList_GET_ITEM(command, 2), "nuitka") != 0)
        return 0;
    Ref cwd, env;
    if (rt::dict_get(kwargs, RT_STR("cwd"), cwd) < 0 ||
        rt::dict_get(kwargs, RT_STR("env"), env) < 0)
        return -1;
    if (!cwd || !PyUnicode_Check(cwd.get()) || !env || !PyDict_Check(env.get()) ||
        PyDict_GET_SIZE(kwargs) != 2)
        return 0;
    job.cwd = call_in("os.path", "abspath", {cwd.get()});
    if (!job.cwd)
        return -1;
    if (PyUnicode_GET_LENGTH(job.cwd.get()) < 2 || has_markup(job.cwd.get()))
        return 0;

    // The interpreter's own path stands for the interpreter, keyed below by
    // its identity: isolated builds run from a new environment each time.
    Ref normalized = Ref::steal(PyList_New(n));
    if (!normalized)
        return -1;
    Ref named_files = Ref::steal(PyList_New(0));
    if (!named_files)
        return -1;
    PyList_SET_ITEM(normalized.get(), 0, Py_NewRef(RT_STR("<python>")));
    for (Py_ssize_t i = 1; i < n; ++i) {
        PyObject* arg = PyList_GET_ITEM(command, i);
        Ref shown = relative_to(arg, job.cwd.get());
        if (!shown)
            return -1;
        PyList_SET_ITEM(normalized.get(), i, Ref(shown).release());
        if (i < 3 || i == n - 1 || PyUnicode_Tailmatch(arg, RT_STR("--"), 0, 2, -1) != 1 ||
            PyUnicode_FindChar(arg, '=', 0, PY_SSIZE_T_MAX, 1) < 0)
            continue;
        Ref split = rt::call_method(arg, "partition", {RT_STR("=")});
        if (!split)
            return -1;
        PyObject* option = PyTuple_GET_ITEM(split.get(), 0);
        Ref path = join(job.cwd.get(), PyTuple_GET_ITEM(split.get(), 2));
        if (!path)
            return -1;
        if (PyUnicode_CompareWithASCIIString(option, "--output-dir") == 0) {
            job.output_dir = path;
            continue;
        }
        if (PyUnicode_CompareWithASCIIString(option, "--report") == 0) {
            job.report = path;
            continue;
        }
        // A file an option names is an input; a directory is more than this
        // cache accounts for.
        int is_file = truth(call_in("os.path", "isfile", {path.get()}));
        if (is_file < 0)
            return -1;
        if (is_file) {
            if (append_pair(named_files.get(), shown.get(), file_digest(path.get()).get()) < 0)
                return -1;
            continue;
        }
        int exists = truth(call_in("os.path", "lexists", {path.get()}));
        if (exists != 0)
            return exists < 0 ? -1 : 0;
    }
    if (!job.output_dir || !job.report)
        return 0;
    job.main = join(job.cwd.get(), PyList_GET_ITEM(command, n - 1));
    if (!job.main)
        return -1;
    job.sources = source_digests(job.main.get());
    if (!job.sources)
        return -1;
    if (job.sources.get() == Py_None)
        return 0;

    Ref nuitka_version =
        rt::call_method(rt::import_module("nuitka.Version").get(), "getNuitkaVersion");
    if (!nuitka_version)
        return -1;
    Ref interpreter = interpreter_identity();
    if (!interpreter)
        return -1;
    Ref toolchain = toolchain_identity(env.get());
    if (!toolchain)
        return -1;
    Ref environment = steering_environment(env.get(), job.cwd.get());
    if (!environment)
        return -1;
    Ref cpus = call_in("os", "cpu_count", {});
    if (!cpus)
        return -1;
    Ref material = Ref::steal(
        Py_BuildValue("{sisOsOsOsOsOsOsOsO}", "format", 1, "command", normalized.get(),
                      "named_files", named_files.get(), "sources", job.sources.get(), "nuitka",
                      nuitka_version.get(), "interpreter", interpreter.get(), "toolchain",
                      toolchain.get(), "environment", environment.get(), "cpus", cpus.get()));
    if (!material)
        return -1;
    // sha256(json.dumps(material, sort_keys=True).encode()).hexdigest()
    Ref dump_kwargs = Ref::steal(Py_BuildValue("{sO}", "sort_keys", Py_True));
    if (!dump_kwargs)
        return -1;
    Ref dumped =
        call_kw(rt::imported_attr("json", "dumps").get(), {material.get()}, dump_kwargs.get());
    job.key = sha256_hex(rt::call_method(dumped.get(), "encode").get());
    if (!job.key)
        return -1;

    // os.makedirs(dir, mode=0o700, exist_ok=True)
    Ref makedirs_kwargs = Ref::steal(Py_BuildValue("{sisO}", "mode", 0700, "exist_ok", Py_True));
    if (!makedirs_kwargs)
        return -1;
    Ref made = call_kw(rt::imported_attr("os", "makedirs").get(), {job.settings.dir.get()},
                       makedirs_kwargs.get());
    if (!made)
        return -1;
    Ref leaf = Ref::steal(PyUnicode_FromFormat("%U%s", job.key.get(), kEntrySuffix));
    job.entry = join(job.settings.dir.get(), leaf.get());
    return job.entry ? 1 : -1;
}

// --- entries -----------------------------------------------------------------

// An output name the build command may be given back: a plain file name.
bool safe_name(PyObject* name) {
    if (!PyUnicode_Check(name) || PyUnicode_GET_LENGTH(name) == 0)
        return false;
    if (PyUnicode_CompareWithASCIIString(name, ".") == 0 ||
        PyUnicode_CompareWithASCIIString(name, "..") == 0)
        return false;
    return PyUnicode_FindChar(name, '/', 0, PY_SSIZE_T_MAX, 1) == -1 &&
           PyUnicode_FindChar(name, '\0', 0, PY_SSIZE_T_MAX, 1) == -1;
}

bool read_size(PyObject* value, Py_ssize_t& out) {
    if (!PyLong_CheckExact(value))
        return false;
    out = PyLong_AsSsize_t(value);
    if (out < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

struct Output {
    Ref name, data;
    long mode = 0;
};

// The checked contents of an entry: 1 with outputs and report filled, 0 for
// an entry that is missing or fails a check, -1 on error.
int load_entry(const Job& job, Ref& outputs, Ref& report) {
    Ref data = read_file(job.entry.get());
    if (!data)
        return 0;
    const char* base = PyBytes_AS_STRING(data.get());
    Py_ssize_t size = PyBytes_GET_SIZE(data.get());
    constexpr Py_ssize_t magic_length = sizeof(kMagic) - 1;
    if (size < magic_length || memcmp(base, kMagic, magic_length) != 0)
        return 0;
    const void* newline = memchr(base + magic_length, '\n', size - magic_length);
    if (newline == nullptr)
        return 0;
    Py_ssize_t header_end = static_cast<const char*>(newline) - base;
    Ref header_bytes =
        Ref::steal(PyBytes_FromStringAndSize(base + magic_length, header_end - magic_length));
    Ref header = call_in("json", "loads", {header_bytes.get()});
    if (!header)
        return doubt() ? 0 : -1; // not JSON
    if (!PyDict_Check(header.get()))
        return 0;
    Ref key, files, report_fields;
    if (rt::dict_get(header.get(), RT_STR("key"), key) <= 0 ||
        rt::dict_get(header.get(), RT_STR("files"), files) <= 0 ||
        rt::dict_get(header.get(), RT_STR("report"), report_fields) <= 0)
        return PyErr_Occurred() ? -1 : 0;
    if (!PyUnicode_Check(key.get()) || PyUnicode_Compare(key.get(), job.key.get()) != 0 ||
        !PyList_Check(files.get()) || PyList_GET_SIZE(files.get()) == 0 ||
        !PyList_Check(report_fields.get()) || PyList_GET_SIZE(report_fields.get()) != 2)
        return PyErr_Occurred() ? -1 : 0;

    // Every piece must be there, whole, with the digest the header gives.
    Py_ssize_t offset = header_end + 1;
    auto piece = [&](PyObject* size_value, PyObject* digest, Ref& out) -> int {
        Py_ssize_t length;
        if (!read_size(size_value, length) || !PyUnicode_Check(digest) || length > size - offset)
            return 0;
        out = Ref::steal(PyBytes_FromStringAndSize(base + offset, length));
        Ref actual = sha256_hex(out.get());
        if (!actual)
            return -1;
        offset += length;
        return PyUnicode_Compare(actual.get(), digest) == 0 ? 1 : 0;
    };
    outputs = Ref::steal(PyList_New(0));
    if (!outputs)
        return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(files.get()); ++i) {
        PyObject* fields = PyList_GET_ITEM(files.get(), i);
        if (!PyList_Check(fields) || PyList_GET_SIZE(fields) != 4 ||
            !safe_name(PyList_GET_ITEM(fields, 0)) ||
            !PyLong_CheckExact(PyList_GET_ITEM(fields, 1)))
            return 0;
        long mode = PyLong_AsLong(PyList_GET_ITEM(fields, 1));
        if (mode < 0 || mode > 07777) {
            PyErr_Clear();
            return 0;
        }
        Ref bytes;
        int status = piece(PyList_GET_ITEM(fields, 2), PyList_GET_ITEM(fields, 3), bytes);
        if (status <= 0)
            return status;
        Ref item =
            Ref::steal(Py_BuildValue("(OlO)", PyList_GET_ITEM(fields, 0), mode, bytes.get()));
        if (!item || PyList_Append(outputs.get(), item.get()) < 0)
            return -1;
    }
    int status = piece(PyList_GET_ITEM(report_fields.get(), 0),
                       PyList_GET_ITEM(report_fields.get(), 1), report);
    if (status <= 0)
        return status;
    return offset == size ? 1 : 0;
}

// data.replace(os.fsencode(cwd), MARK), or back the other way: a stored
// report does not name the build directory it came from.
Ref swap_cwd(PyObject* data, PyObject* cwd, bool to_mark) {
    Ref cwd_bytes = fs_bytes(cwd);
    if (!cwd_bytes)
        return {};
    Ref mark = Ref::steal(PyBytes_FromStringAndSize(kCwdMark, kCwdMarkLength));
    if (!mark)
        return {};
    if (to_mark)
        return rt::call_method(data, "replace", {cwd_bytes.get(), mark.get()});
    return rt::call_method(data, "replace", {mark.get(), cwd_bytes.get()});
}

// Writes the cached outputs into the build: 1 on a hit, 0 on a miss, -1 on error.
int restore(const Job& job) {
    Ref outputs, report;
    int status = load_entry(job, outputs, report);
    if (status <= 0) {
        if (status == 0)
            remove_file(job.entry.get()); // corrupt or stale: make room for a good one
        return status;
    }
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
    Ref entry_bytes = fs_bytes(job.entry.get());
    if (!entry_bytes)
        return -1;
    utimes(PyBytes_AS_STRING(entry_bytes.get()), nullptr);
    return 1;
}

// Drops the oldest entries until the directory fits its bound, and
// temporary files that a dead build left behind.
void evict(const Settings& settings) {
    Ref encoded = fs_bytes(settings.dir.get());
    if (!encoded) {
        PyErr_Clear();
        return;
    }
    Ref entries = Ref::steal(PyList_New(0));
    if (!entries) {
        PyErr_Clear();
        return;
    }
    Dir opened;
    opened.handle = opendir(PyBytes_AS_STRING(encoded.get()));
    if (opened.handle == nullptr)
        return;
    int dir_fd = dirfd(opened.handle);
    time_t now = time(nullptr);
    size_t suffix_length = strlen(kEntrySuffix);
    long long total = 0;
    while (struct dirent* item = readdir(opened.handle)) {
        struct stat info;
        size_t length = strlen(item->d_name);
        bool temp = strncmp(item->d_name, kTempPrefix, strlen(kTempPrefix)) == 0;
        bool entry = length > suffix_length &&
                     strcmp(item->d_name + length - suffix_length, kEntrySuffix) == 0;
        if ((!temp && !entry) || fstatat(dir_fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) < 0 ||
            !S_ISREG(info.st_mode))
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
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()) && total > settings.max_bytes; ++i) {
        PyObject* row = PyList_GET_ITEM(entries.get(), i);
        if (unlinkat(dir_fd, PyBytes_AS_STRING(PyTuple_GET_ITEM(row, 2)), 0) == 0)
            total -= PyLong_AsLongLong(PyTuple_GET_ITEM(row, 1));
    }
}

// Keeps what the compile call wrote: 0, or -1 with an error that is not an
// ordinary exception. Whatever it cannot account for is not stored.
int store(const Job& job, PyObject* before) {
    Ref after = snapshot(job.output_dir.get());
    if (!after)
        return doubt() ? 0 : -1;
    Ref files = Ref::steal(PyList_New(0));
    if (!files)
        return doubt() ? 0 : -1;
    Ref parts =
        Ref::steal(Py_BuildValue("[y#]", kMagic, static_cast<Py_ssize_t>(sizeof(kMagic) - 1)));
    if (!parts)
        return doubt() ? 0 : -1;
    PyObject *name, *state;
    Py_ssize_t pos = 0;
    while (PyDict_Next(after.get(), &pos, &name, &state)) {
        Ref old;
        if (rt::dict_get(before, name, old) < 0)
            return doubt() ? 0 : -1;
        if (old && PyObject_RichCompareBool(old.get(), state, Py_EQ) == 1)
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
            PyList_Append(parts.get(), data.get()) < 0)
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
    Ref marked = swap_cwd(report.get(), job.cwd.get(), true);
    Ref report_digest = sha256_hex(marked.get());
    if (!report_digest)
        return doubt() ? 0 : -1;
    Ref header =
        Ref::steal(Py_BuildValue("{sOsOs[nO]}", "key", job.key.get(), "files", files.get(),
                                 "report", PyBytes_GET_SIZE(marked.get()), report_digest.get()));
    Ref header_bytes = rt::call_method(call_in("json", "dumps", {header.get()}).get(), "encode");
    if (!header_bytes)
        return doubt() ? 0 : -1;
    Ref newline = Ref::steal(PyBytes_FromString("\n"));
    if (!newline || PyList_Insert(parts.get(), 1, header_bytes.get()) < 0 ||
        PyList_Insert(parts.get(), 2, newline.get()) < 0 ||
        PyList_Append(parts.get(), marked.get()) < 0)
        return doubt() ? 0 : -1;
    // b"".join(parts)
    Ref whole = rt::call_method(Ref::steal(PyBytes_FromString("")).get(), "join", {parts.get()});
    if (!whole)
        return doubt() ? 0 : -1;
    if (write_atomically(job.settings.dir.get(), job.entry.get(), whole.get(), 0644))
        evict(job.settings);
    return 0;
}

// check_call(command, cwd=..., env=...) in front of Nuitka's own, which
// arrives as `self`.
PyObject* cached_check_call(PyObject* original, PyObject* args, PyObject* kwargs) {
    Job job;
    if (read_settings(job.settings) < 0)
        return nullptr;
    int cacheable = job.settings.enabled ? describe(args, kwargs, job) : 0;
    if (cacheable < 0 && !doubt())
        return nullptr;
    if (cacheable <= 0)
        return PyObject_Call(original, args, kwargs);

    int hit = restore(job);
    if (hit < 0 && !doubt())
        return nullptr;
    if (hit > 0)
        Py_RETURN_NONE;

    Ref before = snapshot(job.output_dir.get());
    if (!before && !doubt())
        return nullptr;
    Ref result = Ref::steal(PyObject_Call(original, args, kwargs));
    if (!result)
        return nullptr;
    if (before && store(job, before.get()) < 0)
        return nullptr;
    return result.release();
}

PyMethodDef cached_check_call_def = {
    "check_call",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(cached_check_call)),
    METH_VARARGS | METH_KEYWORDS, nullptr};

bool is_wrapper(PyObject* obj) {
    return PyCFunction_Check(obj) && PyCFunction_GET_FUNCTION(obj) == cached_check_call_def.ml_meth;
}

} // namespace

CompileCacheScope::CompileCacheScope(PyObject* nuitka_commands) {
    // The build command's compile loop finds check_call in its own module's
    // namespace; without that seam, builds go on uncached.
    Ref build = rt::attr(nuitka_commands, RT_STR("build"));
    Ref compile_loop = rt::attr(build.get(), RT_STR("_build"));
    Ref globals = rt::attr(compile_loop.get(), RT_STR("__globals__"));
    if (!globals) {
        ok_ = doubt();
        return;
    }
    Ref original;
    if (!PyDict_Check(globals.get()) ||
        rt::dict_get(globals.get(), RT_STR("check_call"), original) <= 0) {
        ok_ = !PyErr_Occurred();
        return;
    }
    if (is_wrapper(original.get()) || !PyCallable_Check(original.get()))
        return;
    wrapper_ = Ref::steal(PyCFunction_NewEx(&cached_check_call_def, original.get(), nullptr));
    if (!wrapper_ || PyDict_SetItem(globals.get(), RT_STR("check_call"), wrapper_.get()) < 0) {
        wrapper_ = Ref();
        ok_ = false;
        return;
    }
    namespace_ = globals;
    original_ = original;
}

CompileCacheScope::~CompileCacheScope() {
    if (!namespace_)
        return;
    rt::SavedError pending;
    Ref current;
    if (rt::dict_get(namespace_.get(), RT_STR("check_call"), current) > 0 &&
        current.get() == wrapper_.get() &&
        PyDict_SetItem(namespace_.get(), RT_STR("check_call"), original_.get()) < 0)
        PyErr_WriteUnraisable(namespace_.get());
    PyErr_Clear();
    pending.restore();
}

} // namespace modules
