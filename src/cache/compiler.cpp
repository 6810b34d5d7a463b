#include "compiler.hpp"

#include "calls.hpp"
#include "files.hpp"
#include "remote.hpp"
#include "remote_seal.hpp"
#include "trust.hpp"

#include "../runtime/blocks.hpp"
#include "../runtime/expressions.hpp"
#include "../runtime/imports.hpp"
#include "../runtime/names.hpp"

#include <cstdio>
#include <fcntl.h>

using rt::Ref;

namespace cache {

namespace {

// A non-empty str value of env[name]: 1, 0 when missing or empty, -1 on error.
int has_value(PyObject* env, PyObject* name) {
    Ref value;
    int found = rt::dict_get(env, name, value);
    if (found <= 0)
        return found;
    return PyUnicode_Check(value.get()) && PyUnicode_GET_LENGTH(value.get()) > 0 ? 1 : 0;
}

// KOLVEX_CCACHE set to 0, off, false or no.
int switched_off() {
    Ref environ = rt::imported_attr("os", "environ");
    Ref value = rt::call_method(environ.get(), "get", {RT_STR("KOLVEX_CCACHE"), RT_STR("")});
    Ref lowered = rt::call_method(rt::call_method(value.get(), "strip").get(), "lower");
    if (!lowered)
        return -1;
    for (const char* off : {"0", "off", "false", "no"}) {
        if (PyUnicode_CompareWithASCIIString(lowered.get(), off) == 0)
            return 1;
    }
    return 0;
}

// The ccache beside this interpreter's scripts (the compile extra's), else
// the first on the compile's PATH; None when there is none.
Ref find_ccache(PyObject* env) {
    Ref scripts = call_in("sysconfig", "get_path", {RT_STR("scripts")});
    Ref beside = scripts ? join(scripts.get(), RT_STR("ccache")) : Ref();
    int usable = truth(call_in("os.path", "isfile", {beside.get()}));
    if (usable < 0)
        return {};
    if (usable)
        return beside;
    Ref search_path;
    if (rt::dict_get(env, RT_STR("PATH"), search_path) < 0)
        return {};
    Ref kwargs =
        Ref::steal(Py_BuildValue("{sO}", "path", search_path ? search_path.get() : Py_None));
    if (!kwargs)
        return {};
    return call_kw(rt::imported_attr("shutil", "which").get(), {RT_STR("ccache")}, kwargs.get());
}

int set(PyObject* env, const char* name, PyObject* value) {
    return value ? PyDict_SetItemString(env, name, value) : -1;
}

// Remote storage set for ccache in its configuration files (the system's, or
// CCACHE_CONFIGPATH's, or one in the directory given it), as `ccache -k
// remote_storage` tells it in env: 1 when there is some or when ccache cannot
// say, 0 when none, -1 with an error set. Asked once per ccache and place.
PyObject* own_remote_memo = nullptr;

int configured_remote(PyObject* binary, PyObject* env) {
    Ref config_path, dir;
    if (rt::dict_get(env, RT_STR("CCACHE_CONFIGPATH"), config_path) < 0 ||
        rt::dict_get(env, RT_STR("CCACHE_DIR"), dir) < 0)
        return -1;
    Ref memo_key = Ref::steal(PyTuple_Pack(3, binary, config_path ? config_path.get() : Py_None,
                                           dir ? dir.get() : Py_None));
    if (!memo_key || (own_remote_memo == nullptr && (own_remote_memo = PyDict_New()) == nullptr))
        return -1;
    Ref known;
    int status = rt::dict_get(own_remote_memo, memo_key.get(), known);
    if (status != 0)
        return status < 0 ? -1 : PyObject_IsTrue(known.get());

    // subprocess.run([binary, "-k", "remote_storage"], env=env, capture_output=True,
    //                stdin=subprocess.DEVNULL, text=True, timeout=60)
    Ref subprocess = rt::import_module("subprocess");
    Ref devnull = rt::attr(subprocess.get(), "DEVNULL");
    Ref kwargs =
        devnull ? Ref::steal(Py_BuildValue("{sOsOsOsOsi}", "env", env, "capture_output", Py_True,
                                           "stdin", devnull.get(), "text", Py_True, "timeout", 60))
                : Ref();
    Ref argv = Ref::steal(Py_BuildValue("[Oss]", binary, "-k", "remote_storage"));
    if (!kwargs || !argv)
        return -1;
    Ref done = call_kw(rt::attr(subprocess.get(), "run").get(), {argv.get()}, kwargs.get());
    Ref code = rt::attr(done.get(), "returncode");
    Ref out = code ? rt::call_method(rt::attr(done.get(), "stdout").get(), "strip") : Ref();
    if (!code || !out)
        return doubt() ? 1 : -1;
    int own = !PyLong_Check(code.get()) || PyLong_AsLong(code.get()) != 0 ||
                      !PyUnicode_Check(out.get()) || PyUnicode_GET_LENGTH(out.get()) > 0
                  ? 1
                  : 0;
    if (PyDict_SetItem(own_remote_memo, memo_key.get(), own ? Py_True : Py_False) < 0)
        return -1;
    return own;
}

// 1 when the ccache at binary has remote storage for the scheme of url (its
// --version lists "<scheme>-storage" among its features: ccache 4.x has http,
// redis and redis+unix, and no https or rediss), 0 when not or when it
// cannot say, -1 with an error set. Asked once per ccache.
PyObject* features_memo = nullptr;

int speaks_scheme(PyObject* binary, PyObject* env, PyObject* url) {
    if (features_memo == nullptr && (features_memo = PyDict_New()) == nullptr)
        return -1;
    Ref features;
    int status = rt::dict_get(features_memo, binary, features);
    if (status < 0)
        return -1;
    if (status == 0) {
        // subprocess.run([binary, "--version"], env=env, capture_output=True,
        //                stdin=subprocess.DEVNULL, text=True, timeout=60)
        Ref subprocess = rt::import_module("subprocess");
        Ref devnull = rt::attr(subprocess.get(), "DEVNULL");
        Ref kwargs =
            devnull
                ? Ref::steal(Py_BuildValue("{sOsOsOsOsi}", "env", env, "capture_output", Py_True,
                                           "stdin", devnull.get(), "text", Py_True, "timeout", 60))
                : Ref();
        Ref argv = Ref::steal(Py_BuildValue("[Os]", binary, "--version"));
        if (!kwargs || !argv)
            return -1;
        Ref done = call_kw(rt::attr(subprocess.get(), "run").get(), {argv.get()}, kwargs.get());
        Ref out = rt::attr(done.get(), "stdout");
        features = Ref::steal(PyList_New(0));
        if (!out || !features) {
            if (!doubt())
                return -1;
            features = Ref::steal(PyList_New(0));
            if (!features)
                return -1;
        } else if (PyUnicode_Check(out.get())) {
            // The words after "Features:" on its line.
            Ref lines = rt::call_method(out.get(), "splitlines");
            if (!lines)
                return -1;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
                PyObject* line = PyList_GET_ITEM(lines.get(), i);
                if (PyUnicode_Tailmatch(line, RT_STR("Features:"), 0, PY_SSIZE_T_MAX, -1) != 1)
                    continue;
                Ref words = rt::call_method(
                    Ref::steal(PyUnicode_Substring(line, 9, PY_SSIZE_T_MAX)).get(), "split");
                if (!words)
                    return -1;
                features = words;
            }
        }
        if (PyDict_SetItem(features_memo, binary, features.get()) < 0)
            return -1;
    }
    Ref scheme =
        rt::call_method(rt::call_method(rt::call_method(url, "partition", {RT_STR(":")}).get(),
                                        "__getitem__", {Ref::steal(PyLong_FromLong(0)).get()})
                            .get(),
                        "lower");
    Ref wanted = scheme ? Ref::steal(PyUnicode_FromFormat("%U-storage", scheme.get())) : Ref();
    return wanted ? PySequence_Contains(features.get(), wanted.get()) : -1;
}

// The build's ccache configuration files: a private directory (str, or
// null before the first), and {path: base} for each file in it, base being
// the configuration (bytes) that it holds beside remote_storage.
PyObject* config_dir = nullptr;
PyObject* config_files = nullptr;

// Replaces the file at path by data, whole: a ccache starting meanwhile
// reads the old file or the new, never half of one. 0, or -1 with an error set.
int replace_file(PyObject* path, PyObject* data) {
    Ref temp = Ref::steal(PyUnicode_FromFormat("%U.new", path));
    Ref target = fs_bytes(path);
    Ref temp_bytes = temp ? fs_bytes(temp.get()) : Ref();
    if (!target || !temp_bytes)
        return -1;
    int fd = open(PyBytes_AS_STRING(temp_bytes.get()),
                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, temp.get());
        return -1;
    }
    bool written = write_all(fd, PyBytes_AS_STRING(data), PyBytes_GET_SIZE(data));
    if (close(fd) < 0 || !written ||
        rename(PyBytes_AS_STRING(temp_bytes.get()), PyBytes_AS_STRING(target.get())) < 0) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
        unlink(PyBytes_AS_STRING(temp_bytes.get()));
        return -1;
    }
    return 0;
}

// The configuration ccache reads in env when kolvex sets none: the file
// CCACHE_CONFIGPATH names, else ccache.conf in its directory (bytes, empty
// when there is none). Null with an error set.
Ref base_config(PyObject* env) {
    Ref given;
    if (rt::dict_get(env, RT_STR("CCACHE_CONFIGPATH"), given) < 0)
        return {};
    Ref dir;
    if (!given || !PyUnicode_Check(given.get()) || PyUnicode_GET_LENGTH(given.get()) == 0) {
        if (rt::dict_get(env, RT_STR("CCACHE_DIR"), dir) <= 0)
            return PyErr_Occurred() ? Ref() : Ref::steal(PyBytes_FromString(""));
        given = join(dir.get(), RT_STR("ccache.conf"));
        if (!given)
            return {};
    }
    Ref data = read_file(given.get());
    return data ? data : Ref::steal(PyBytes_FromString(""));
}

// A configuration file for ccache in env: its base with url as its remote
// storage; the file's path, or None when url cannot be written in one
// (a line break in it). Null with an error set.
Ref config_with_remote(PyObject* env, PyObject* url) {
    for (Py_UCS4 ch : {Py_UCS4{0x0a}, Py_UCS4{0x0d}, Py_UCS4{0}}) {
        if (PyUnicode_FindChar(url, ch, 0, PY_SSIZE_T_MAX, 1) != -1)
            return Ref::borrow(Py_None);
    }
    Ref base = base_config(env);
    if (!base)
        return {};
    if (config_dir == nullptr) {
        Ref kwargs = Ref::steal(Py_BuildValue("{ss}", "prefix", "kolvex-ccache-"));
        Ref made = kwargs
                       ? call_kw(rt::imported_attr("tempfile", "mkdtemp").get(), {}, kwargs.get())
                       : Ref();
        Ref files = made ? Ref::steal(PyDict_New()) : Ref();
        if (!files)
            return {};
        config_dir = made.release();
        config_files = files.release();
    }
    Ref leaf = Ref::steal(PyUnicode_FromFormat("ccache-%zd.conf", PyDict_GET_SIZE(config_files)));
    Ref path = leaf ? join(config_dir, leaf.get()) : Ref();
    Ref line = path ? Ref::steal(PyUnicode_FromFormat("\nremote_storage = %U\n", url)) : Ref();
    Ref encoded = line ? Ref::steal(PyUnicode_AsUTF8String(line.get())) : Ref();
    if (!encoded)
        return {};
    PyObject* whole = Py_NewRef(base.get());
    PyBytes_Concat(&whole, encoded.get());
    Ref contents = Ref::steal(whole);
    if (!contents || replace_file(path.get(), contents.get()) < 0 ||
        PyDict_SetItem(config_files, path.get(), base.get()) < 0)
        return {};
    return path;
}

// ccache is given the remote cache's server for its objects too, unless it
// has remote storage of the user's own or cannot speak to that server.
int hand_remote(PyObject* env, PyObject* binary) {
    int given = has_value(env, RT_STR("CCACHE_REMOTE_STORAGE"));
    if (given != 0)
        return given < 0 ? -1 : 0;
    Ref url = ccache_remote_storage();
    if (!url)
        return doubt() ? 0 : -1;
    if (url.get() == Py_None)
        return 0;
    int speaks = speaks_scheme(binary, env, url.get());
    if (speaks <= 0)
        return speaks < 0 && !doubt() ? -1 : 0;
    int own = configured_remote(binary, env);
    if (own != 0)
        return own < 0 && !doubt() ? -1 : 0;
    Ref config = config_with_remote(env, url.get());
    if (!config)
        return doubt() ? 0 : -1;
    return config.get() == Py_None ? 0 : set(env, "CCACHE_CONFIGPATH", config.get());
}

// kwargs with env copied and env[name] = value in the copy. Null with an error set.
Ref with_env_entry(PyObject* kwargs, PyObject* env, const char* name, PyObject* value) {
    Ref copied = Ref::steal(PyDict_Copy(env));
    Ref result = copied ? Ref::steal(PyDict_Copy(kwargs)) : Ref();
    if (!result || set(copied.get(), name, value) < 0 ||
        PyDict_SetItem(result.get(), RT_STR("env"), copied.get()) < 0)
        return {};
    return result;
}

} // namespace

int cut_ccache_remote() {
    if (config_files == nullptr)
        return 0;
    PyObject *path, *base;
    Py_ssize_t pos = 0;
    int status = 0;
    while (PyDict_Next(config_files, &pos, &path, &base)) {
        if (replace_file(path, base) == 0)
            continue;
        // Without its file, ccache reads no configuration, and no remote.
        Ref target = fs_bytes(path);
        if (target && unlink(PyBytes_AS_STRING(target.get())) == 0)
            PyErr_Clear();
        else
            status = -1;
    }
    return status;
}

void forget_ccache_remote() {
    rt::SavedError pending;
    if (config_dir != nullptr) {
        Ref kwargs = Ref::steal(Py_BuildValue("{sO}", "ignore_errors", Py_True));
        if (!kwargs ||
            !call_kw(rt::imported_attr("shutil", "rmtree").get(), {config_dir}, kwargs.get()))
            rt::drop_cleanup_error();
    }
    Py_CLEAR(config_dir);
    Py_CLEAR(config_files);
    pending.restore();
}

Ref with_compiler_cache(PyObject* kwargs, const Settings& settings, bool& nuitka_off) {
    // Nuitka finds a ccache on PATH by itself and keeps its objects in its
    // own directory, outside the trust rules: it is told not to, unless
    // kolvex hands it one or the environment sets up its own.
    nuitka_off = true;
    Ref unchanged = Ref::borrow(kwargs);
    int off = settings.enabled ? switched_off() : 1;
    if (off < 0)
        return {};
    if (kwargs == nullptr || !PyDict_Check(kwargs))
        return unchanged;
    Ref env, cwd;
    if (rt::dict_get(kwargs, RT_STR("env"), env) < 0 ||
        rt::dict_get(kwargs, RT_STR("cwd"), cwd) < 0)
        return {};
    bool env_usable = env && PyDict_Check(env.get());
    if (off)
        return env_usable ? with_env_entry(kwargs, env.get(), "CCACHE_DISABLE", RT_STR("1"))
                          : unchanged;
    if (!env_usable || !cwd || !PyUnicode_Check(cwd.get()))
        return unchanged;
    for (PyObject* own :
         {RT_STR("NUITKA_CCACHE_BINARY"), RT_STR("CCACHE_DIR"), RT_STR("CCACHE_DISABLE")}) {
        int given = has_value(env.get(), own);
        if (given != 0) {
            nuitka_off = false;
            return given < 0 ? Ref() : unchanged;
        }
    }
    Ref binary = find_ccache(env.get());
    if (!binary)
        return {};
    if (binary.get() == Py_None)
        return unchanged;

    Ref copied = Ref::steal(PyDict_Copy(env.get()));
    // A build with a signing key has objects of its own: those a keyless
    // build took from the server are never linked into its modules.
    Ref tag = copied ? trust_tag() : Ref();
    Ref leaf = tag ? Ref::steal(PyUnicode_FromFormat("ccache%U", tag.get())) : Ref();
    Ref dir = leaf ? join(settings.dir.get(), leaf.get()) : Ref();
    if (!dir)
        return {};
    // The root first: whoever may write there could swap the directory below.
    TrustedDir root, trusted;
    int status = open_trusted_dir(settings.dir.get(), root);
    if (status > 0)
        status = open_trusted_dir(dir.get(), trusted);
    if (status < 0)
        return {};
    if (status == 0) {
        // A directory others could write is no cache to take objects from.
        if (set(copied.get(), "CCACHE_DISABLE", RT_STR("1")) < 0)
            return {};
    } else {
        if (set(copied.get(), "NUITKA_CCACHE_BINARY", binary.get()) < 0 ||
            set(copied.get(), "CCACHE_DIR", dir.get()) < 0 ||
            // Paths below the build directory count as relative, so
            // builds in new temporary directories share the objects.
            set(copied.get(), "CCACHE_BASEDIR", call_in("os.path", "abspath", {cwd.get()}).get()) <
                0 ||
            hand_remote(copied.get(), binary.get()) < 0)
            return {};
        // Nuitka keeps its objects where CCACHE_DIR says: here only.
        nuitka_off = false;
    }
    Ref result = Ref::steal(PyDict_Copy(kwargs));
    if (!result || PyDict_SetItem(result.get(), RT_STR("env"), copied.get()) < 0)
        return {};
    return result;
}

} // namespace cache
