#include "key.hpp"

#include "calls.hpp"
#include "entry.hpp"
#include "remote_seal.hpp"
#include "files.hpp"

#include "../runtime/expressions.hpp"
#include "../runtime/imports.hpp"
#include "../runtime/names.hpp"

using rt::Ref;

namespace cache {

namespace {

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
    // how the compiler's interpreter makes its module search path (the path
    // itself is checked on lookup: a front end's isolated build puts a new
    // directory on PYTHONPATH each time)
    "PYTHONHOME",
    "PYTHONSAFEPATH",
    "PYTHONNOUSERSITE",
    "PYTHONUSERBASE",
    "PYTHONPLATLIBDIR",
};
// A variable is keyed when its name merely starts with one of these, so a new NUITKA_ option needs
// no entry in the list above. steering() makes its one exception before it gets here.
constexpr const char* kSteeringPrefixes[] = {"NUITKA_", "SCONS"};
// The toolchain whose identity goes into the key, besides $CC.
constexpr const char* kTools[] = {"gcc", "cc", "clang", "ld", "as"};

} // namespace

// Sorting the two name lists of a step in place does two jobs: it orders the rows, and because
// os.walk goes top down and descends by the very list it handed out, it also fixes the order of
// the directories. Without it the same tree could hash differently on two file systems.
Ref tree_files(PyObject* dir, std::initializer_list<const char*> suffixes, bool contents) {
    Ref found = Ref::steal(PyList_New(0));
    Ref walk = found ? call_in("os", "walk", {dir}) : Ref();
    Ref iter = walk ? Ref::steal(PyObject_GetIter(walk.get())) : Ref();
    if (!iter)
        return {};
    // PyIter_Next gives null both at the end and on an error, so leaving this loop says nothing
    // yet; the PyErr_Occurred test after it tells the two apart.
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
            PyObject* name = PyList_GET_ITEM(parts[2].get(), i);
            // An empty suffix list wants every name; otherwise one matching suffix is enough.
            bool wanted = suffixes.size() == 0;
            for (const char* suffix : suffixes)
                wanted |= ends_with(name, suffix);
            if (!wanted)
                continue;
            Ref path = call_in("os.path", "join", {parts[0].get(), name});
            // isfile follows links, so a link to a regular file counts with its target's contents,
            // while a dangling link, a socket or a pipe makes the whole tree None.
            int regular = truth(call_in("os.path", "isfile", {path.get()}));
            if (regular <= 0)
                return regular < 0 ? Ref() : Ref::borrow(Py_None);
            // Names are kept relative to dir, so two copies of a tree in different places give
            // equal rows.
            Ref relative = call_in("os.path", "relpath", {path.get(), dir});
            if (!relative)
                return {};
            if (!contents) {
                if (append_pair(found.get(), relative.get(), file_digest(path.get()).get()) < 0)
                    return {};
                continue;
            }
            Ref data = read_file(path.get());
            Ref info = data ? call_in("os", "stat", {path.get()}) : Ref();
            Ref mode = info ? rt::attr(info.get(), "st_mode") : Ref();
            // Data can be missing without an exception being set; that is answered with None, and
            // only a raised error with null.
            if (!data || !mode)
                return PyErr_Occurred() ? Ref() : Ref::borrow(Py_None);
            // The mask drops the file type and keeps the permission bits: 0100644 becomes 0644.
            // Rows are tuples of three here, not the pairs of the digest form.
            Ref row = Ref::steal(Py_BuildValue("(OlO)", relative.get(),
                                               PyLong_AsLong(mode.get()) & 07777, data.get()));
            if (!row || PyList_Append(found.get(), row.get()) < 0)
                return {};
        }
    }
    if (PyErr_Occurred())
        return {};
    return found;
}

// A package goes through tree_files with no suffixes, so data files count as much as code. A lone
// module is listed under its base name: /a/b/mod.py gives one row with mod.py, whatever directory
// it lies in.
Ref source_digests(PyObject* main) {
    int dir = truth(call_in("os.path", "isdir", {main}));
    if (dir < 0)
        return {};
    if (dir)
        return tree_files(main, {}, false);
    Ref digests = Ref::steal(PyList_New(0));
    Ref name = digests ? call_in("os.path", "basename", {main}) : Ref();
    if (!name || append_pair(digests.get(), name.get(), file_digest(main).get()) < 0)
        return {};
    return digests;
}

// The result is a plain list whose positions carry the meaning, and it is hashed as it stands.
// Adding, dropping or reordering a value therefore changes the key of every compile.
Ref interpreter_identity() {
    Ref sys = rt::import_module("sys");
    if (!sys)
        return {};
    Ref identity = Ref::steal(PyList_New(0));
    if (!identity)
        return {};
    // Not where it is installed: machines of a fleet differ in that, and the
    // module does not depend on it.
    for (const char* name : {"version", "hexversion", "abiflags", "platform"}) {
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
    // The digest of pyconfig.h tells apart interpreters of one version that were configured
    // differently. Its path is left out, in keeping with the rule on install locations above.
    Ref config_h = call_in("sysconfig", "get_config_h_filename", {});
    if (append(identity.get(), file_digest(config_h.get()).get()) < 0)
        return {};
    return identity;
}

namespace {

// Tool identities already asked for, by (real path, size, mtime): running
// `--version` once per build is enough.
PyObject* tool_memo = nullptr;

// [name, real path, exit status, output of `name --version`], or [name, None].
Ref tool_identity(PyObject* name, PyObject* search_path) {
    // The search runs over the PATH the compiler will get, not this process's. With None,
    // shutil.which falls back to the PATH of this process.
    Ref which_kwargs = Ref::steal(Py_BuildValue("{sO}", "path", search_path));
    if (!which_kwargs)
        return {};
    Ref found = call_kw(rt::imported_attr("shutil", "which").get(), {name}, which_kwargs.get());
    if (!found)
        return {};
    // A tool that is not found is still recorded, so installing it later changes the key.
    if (found.get() == Py_None)
        return Ref::steal(PyTuple_Pack(2, name, Py_None));
    // (real, info.st_size, info.st_mtime_ns) with info = os.stat(real)
    Ref real = call_in("os.path", "realpath", {found.get()});
    // Links are resolved first, so two names for one binary share a single run. Size and
    // modification time are in the memo key so that a tool replaced during a long-lived process is
    // asked again. The name is added outside the memo, since it differs between such callers.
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
    // With no standard input a tool cannot sit waiting for an answer, and undecodable output is
    // replaced rather than raised. A tool that hangs raises after 60 seconds, which ends describe
    // with -1.
    Ref run_kwargs =
        Ref::steal(Py_BuildValue("{sOsOsOsssi}", "capture_output", Py_True, "stdin", devnull.get(),
                                 "text", Py_True, "errors", "replace", "timeout", 60));
    if (!run_kwargs)
        return {};
    Ref argv = Ref::steal(Py_BuildValue("[Os]", found.get(), "--version"));
    if (!argv)
        return {};
    // run is not told to check the exit status, so a tool that rejects --version is no error: its
    // status and messages simply become its identity.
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
        // CC may carry arguments or a wrapper, and just its first word is looked up: "ccache gcc
        // -pthread" adds ccache here. The full text still reaches the key through
        // steering_environment, and gcc is in kTools anyway. An unbalanced quote makes shlex
        // raise, and the error is passed up.
        Ref words = call_in("shlex", "split", {cc.get()});
        if (!words)
            return {};
        if (PyList_Check(words.get()) && PyList_GET_SIZE(words.get()) > 0 &&
            PyList_Append(names.get(), PyList_GET_ITEM(words.get(), 0)) < 0)
            return {};
    }
    // CC=gcc puts gcc in the list twice; the memo spares the second run, and the repeated row does
    // no harm to the key.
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

// Decides whether a variable is part of the key. The cache directory test has to come first,
// because those names also start with NUITKA_ and the prefix loop would accept them.
bool steering(PyObject* name) {
    // Where Nuitka keeps its own caches (NUITKA_CACHE_DIR and its per-kind
    // variants): a place of the machine's, which the module does not show.
    if (PyUnicode_Tailmatch(name, RT_STR("NUITKA_CACHE_DIR"), 0, PY_SSIZE_T_MAX, -1) == 1)
        return false;
    for (const char* known : kSteeringNames) {
        if (PyUnicode_CompareWithASCIIString(name, known) == 0)
            return true;
    }
    for (const char* prefix : kSteeringPrefixes) {
        Ref start = rt::text(prefix);
        // When the prefix cannot be made the variable is taken as steering: one too many costs a
        // miss, one too few could give a wrong hit.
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
    // The replacement is purely textual and covers every occurrence. With a build directory of
    // /tmp/b1, "--output-dir=/tmp/b1/out" becomes "--output-dir=${cwd}/out", the same text a build
    // in /tmp/b2 would give.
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
        // Held: hashing a str subclass's name runs its code, which may change env.
        Ref held_name = Ref::borrow(name);
        Ref shown = relative_to(value, cwd);
        if (!shown || PyDict_SetItem(chosen.get(), held_name.get(), shown.get()) < 0)
            return {};
    }
    return chosen;
}

// These are the five characters XML escapes, so a path holding one is spelled differently in an
// XML report than on disk. describe does not cache a build in such a directory.
bool has_markup(PyObject* path) {
    for (Py_UCS4 c : {U'&', U'<', U'>', U'"', U'\''}) {
        if (PyUnicode_FindChar(path, c, 0, PY_SSIZE_T_MAX, 1) != -1)
            return true;
    }
    return false;
}
} // namespace

int describe(PyObject* args, PyObject* kwargs, Job& job) {
    if (PyTuple_GET_SIZE(args) != 1 || kwargs == nullptr)
        return 0;
    PyObject* given = PyTuple_GET_ITEM(args, 0);
    if (!PyList_Check(given) || PyList_GET_SIZE(given) < 4)
        return 0;
    // A copy of its own: the caller's list may change while the files it
    // names are looked at, and its items are read all the way down.
    Ref copy = Ref::steal(PyList_GetSlice(given, 0, PY_SSIZE_T_MAX));
    if (!copy)
        return -1;
    PyObject* command = copy.get();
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
    job.python = Ref::borrow(PyList_GET_ITEM(command, 0));
    job.env = env;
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
        // The interpreter that runs the C build tool is this one, keyed by
        // its identity below, wherever it is installed.
        if (PyUnicode_CompareWithASCIIString(option, "--python-for-scons") == 0) {
            if (PyList_SetItem(normalized.get(), i,
                               rt::text("--python-for-scons=<python>").release()) < 0)
                return -1;
            continue;
        }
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
    Ref material =
        Ref::steal(Py_BuildValue("{sisOsOsOsOsOsOsO}", "format", 3, "command", normalized.get(),
                                 "named_files", named_files.get(), "sources", job.sources.get(),
                                 "nuitka", nuitka_version.get(), "interpreter", interpreter.get(),
                                 "toolchain", toolchain.get(), "environment", environment.get()));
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

    int trusted = open_trusted_dir(job.settings.dir.get(), job.dir);
    if (trusted <= 0)
        return trusted;
    // A build with a signing key keeps its entries apart: none that a keyless
    // build fetched unverified ever serves it.
    Ref tag = trust_tag();
    if (!tag)
        return -1;
    Ref leaf = Ref::steal(PyUnicode_FromFormat("%U%U%s", job.key.get(), tag.get(), kEntrySuffix));
    job.entry = join(job.settings.dir.get(), leaf.get());
    job.leaf = fs_bytes(leaf.get());
    return job.entry && job.leaf ? 1 : -1;
}

} // namespace cache
