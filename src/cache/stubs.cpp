/*
 * Caches the .pyi files that one stubgen run writes, as a single entry file named by a hash of the
 * run's inputs. describe_stubs collects those inputs into a StubJob and must return 1 before the
 * job goes to restore_stubs or store_stubs, which rely on its key and entry name. restore_stubs
 * checks an entry and writes its stubs below the build directory; store_stubs packs fresh stubs
 * once it has seen that the source tree still matches the job. encode_stubs and parse_stubs are
 * the two halves of the entry format and must change together.
 */
#include "stubs.hpp"

#include "calls.hpp"
#include "entry.hpp"
#include "files.hpp"
#include "key.hpp"
#include "store.hpp"
#include "trust.hpp"

#include "../runtime/expressions.hpp"
#include "../runtime/imports.hpp"
#include "../runtime/names.hpp"

#include <cstring>
#include <initializer_list>

using rt::Ref;

namespace cache {

namespace {

constexpr char kMagic[] = "kolvex-stubs 1\n";

// The package __init__ files above root, nearest first, up to the first
// directory without one: stubgen names each module by climbing them.
Ref enclosing_inits(PyObject* root) {
    Ref inits = Ref::steal(PyList_New(0));
    Ref dir = inits ? call_in("os.path", "dirname", {root}) : Ref();
    if (!dir)
        return {};
    for (int level = 1;; ++level) {
        bool any = false;
        for (const char* name : {"__init__.py", "__init__.pyi"}) {
            Ref path = join(dir.get(), rt::text(name).get());
            int regular = truth(call_in("os.path", "isfile", {path.get()}));
            if (regular < 0)
                return {};
            if (!regular)
                continue;
            any = true;
            Ref row =
                Ref::steal(Py_BuildValue("(isN)", level, name, file_digest(path.get()).release()));
            if (!row || PyList_Append(inits.get(), row.get()) < 0)
                return {};
        }
        Ref up = any ? call_in("os.path", "dirname", {dir.get()}) : Ref();
        // There are two normal ends: a directory with neither file, and the filesystem root, where
        // dirname returns its argument and the climb would otherwise go on forever. A null up
        // while any is true means dirname failed, so null is returned.
        if (!any || !up || PyUnicode_Compare(up.get(), dir.get()) == 0)
            return !any || up ? inits : Ref();
        dir = up;
    }
}

// mypy's version as the files that say it and that write stubs, read
// without importing mypy here; None when mypy is not found.
Ref mypy_identity() {
    Ref spec = call_in("importlib.util", "find_spec", {RT_STR("mypy")});
    if (!spec || spec.get() == Py_None)
        return spec;
    Ref locations = rt::attr(spec.get(), "submodule_search_locations");
    if (!locations)
        return {};
    // A plain module has None here, a package its directories. With no directory to look in, mypy
    // counts as not found, unless taking the length raised.
    if (locations.get() == Py_None || PySequence_Length(locations.get()) < 1)
        return PyErr_Occurred() ? Ref() : Ref::borrow(Py_None);
    Ref first = Ref::steal(PySequence_GetItem(locations.get(), 0));
    Ref identity = first ? Ref::steal(PyList_New(0)) : Ref();
    if (!identity)
        return {};
    for (const char* name : {"version.py", "stubgen.py"}) {
        Ref path = join(first.get(), rt::text(name).get());
        if (append(identity.get(), file_digest(path.get()).get()) < 0)
            return {};
    }
    return identity;
}

// A stub's place below build_lib as an entry may name it: relative, each
// part a plain name, a .pyi file.
bool safe_stub_path(PyObject* path) {
    if (!PyUnicode_Check(path) || !ends_with(path, ".pyi"))
        return false;
    Ref parts = Ref::steal(PyUnicode_Split(path, RT_STR("/"), -1));
    if (!parts) {
        PyErr_Clear();
        return false;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.get()); ++i) {
        if (!safe_name(PyList_GET_ITEM(parts.get(), i)))
            return false;
    }
    return true;
}

// The stubs of an entry's bytes made for key, [(path, mode, bytes), ...];
// None for an entry that fails a check. Null with an error set.
Ref parse_stubs(PyObject* data, PyObject* key_wanted) {
    const char* base = PyBytes_AS_STRING(data);
    Py_ssize_t size = PyBytes_GET_SIZE(data);
    constexpr Py_ssize_t magic_length = sizeof(kMagic) - 1;
    Ref none = Ref::borrow(Py_None);
    if (size < magic_length || memcmp(base, kMagic, magic_length) != 0)
        return none;
    // The first newline after the magic ends the header, because json.dumps without an indent
    // writes one line and escapes newlines inside strings. The magic is 15 bytes, so a 100-byte
    // header has its newline at offset 115 and the first stub at 116.
    const void* newline = memchr(base + magic_length, '\n', size - magic_length);
    if (newline == nullptr)
        return none;
    Py_ssize_t offset = static_cast<const char*>(newline) - base;
    Ref header_bytes =
        Ref::steal(PyBytes_FromStringAndSize(base + magic_length, offset - magic_length));
    Ref header = call_in("json", "loads", {header_bytes.get()});
    if (!header)
        return doubt() ? none : Ref();
    Ref key, files;
    if (!PyDict_Check(header.get()) || rt::dict_get(header.get(), RT_STR("key"), key) <= 0 ||
        rt::dict_get(header.get(), RT_STR("files"), files) <= 0)
        return PyErr_Occurred() ? Ref() : none;
    // The key stored inside must match as well, so one entry's bytes under another entry's name
    // are a miss.
    if (!PyUnicode_Check(key.get()) || PyUnicode_Compare(key.get(), key_wanted) != 0 ||
        !PyList_Check(files.get()))
        return PyErr_Occurred() ? Ref() : none;
    ++offset;
    Ref stubs = Ref::steal(PyList_New(0));
    if (!stubs)
        return {};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(files.get()); ++i) {
        PyObject* fields = PyList_GET_ITEM(files.get(), i);
        // CheckExact keeps out JSON's true and false, which arrive as bool, a subclass of int that
        // PyLong_Check would accept.
        if (!PyList_Check(fields) || PyList_GET_SIZE(fields) != 4 ||
            !safe_stub_path(PyList_GET_ITEM(fields, 0)) ||
            !PyLong_CheckExact(PyList_GET_ITEM(fields, 1)) ||
            !PyLong_CheckExact(PyList_GET_ITEM(fields, 2)) ||
            !PyUnicode_Check(PyList_GET_ITEM(fields, 3)))
            return none;
        long mode = PyLong_AsLong(PyList_GET_ITEM(fields, 1));
        Py_ssize_t length = PyLong_AsSsize_t(PyList_GET_ITEM(fields, 2));
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return none;
        }
        // offset never exceeds size, so size - offset cannot go negative, and comparing length
        // with it avoids the overflow that offset + length could cause. With 20 bytes left, a
        // length of 21 is refused and 20 passes.
        if (mode < 0 || mode > 07777 || length < 0 || length > size - offset)
            return none;
        Ref bytes = Ref::steal(PyBytes_FromStringAndSize(base + offset, length));
        Ref actual = sha256_hex(bytes.get());
        if (!actual)
            return {};
        if (PyUnicode_Compare(actual.get(), PyList_GET_ITEM(fields, 3)) != 0)
            return none;
        offset += length;
        Ref row = Ref::steal(Py_BuildValue("(OlO)", PyList_GET_ITEM(fields, 0), mode, bytes.get()));
        if (!row || PyList_Append(stubs.get(), row.get()) < 0)
            return {};
    }
    // The stubs must use up the entry exactly; bytes left over after the last one make it fail.
    return offset == size ? stubs : none;
}

// The whole entry for key from [(path, mode, bytes), ...]. Null with an error set.
Ref encode_stubs(PyObject* key, PyObject* stubs) {
    Ref files = Ref::steal(PyList_New(0));
    Ref parts = files ? Ref::steal(PyList_New(0)) : Ref();
    if (!parts)
        return {};
    // files and parts grow in step, because parse_stubs locates each stub by adding up the lengths
    // of those before it in the header.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(stubs); ++i) {
        PyObject* row = PyList_GET_ITEM(stubs, i);
        PyObject* data = PyTuple_GET_ITEM(row, 2);
        Ref digest = sha256_hex(data);
        Ref fields = digest ? Ref::steal(Py_BuildValue("[OOnO]", PyTuple_GET_ITEM(row, 0),
                                                       PyTuple_GET_ITEM(row, 1),
                                                       PyBytes_GET_SIZE(data), digest.get()))
                            : Ref();
        if (!fields || PyList_Append(files.get(), fields.get()) < 0 ||
            PyList_Append(parts.get(), data) < 0)
            return {};
    }
    Ref header = Ref::steal(Py_BuildValue("{sOsO}", "key", key, "files", files.get()));
    Ref header_bytes = rt::call_method(call_in("json", "dumps", {header.get()}).get(), "encode");
    Ref head = header_bytes ? Ref::steal(Py_BuildValue("[y#Oy]", kMagic,
                                                       static_cast<Py_ssize_t>(sizeof(kMagic) - 1),
                                                       header_bytes.get(), "\n"))
                            : Ref();
    Ref whole = head ? Ref::steal(PySequence_Concat(head.get(), parts.get())) : Ref();
    // b"".join(whole)
    return whole ? rt::call_method(Ref::steal(PyBytes_FromString("")).get(), "join", {whole.get()})
                 : Ref();
}

} // namespace

int describe_stubs(PyObject* sources, PyObject* options, StubJob& job) {
    if (read_settings(job.settings) < 0)
        return -1;
    if (!job.settings.enabled || !PyList_Check(sources) || PyList_GET_SIZE(sources) == 0)
        return 0;
    // root = os.path.commonpath([os.path.dirname(os.path.abspath(s)) for s in sources])
    Ref dirs = Ref::steal(PyList_New(0));
    if (!dirs)
        return doubt() ? 0 : -1;
    // Taking each source's directory first makes commonpath yield a directory even for a single
    // source. For /w/pkg/a.py and /w/pkg/sub/b.py the directories are /w/pkg and /w/pkg/sub, so
    // root is /w/pkg.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sources); ++i) {
        Ref absolute = call_in("os.path", "abspath", {PyList_GET_ITEM(sources, i)});
        if (append(dirs.get(), call_in("os.path", "dirname", {absolute.get()}).get()) < 0)
            return doubt() ? 0 : -1;
    }
    job.root = call_in("os.path", "commonpath", {dirs.get()});
    if (!job.root)
        return doubt() ? 0 : -1;
    // The digests cover the .py and .pyi files below root and not just those in sources, so a
    // change to a neighbouring module changes the key too.
    job.tree = tree_files(job.root.get(), {".py", ".pyi"}, false);
    if (!job.tree || job.tree.get() == Py_None)
        return job.tree || doubt() ? 0 : -1;
    Ref named = Ref::steal(PyList_New(0));
    if (!named)
        return doubt() ? 0 : -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sources); ++i) {
        Ref relative = call_in("os.path", "relpath", {PyList_GET_ITEM(sources, i), job.root.get()});
        if (append(named.get(), relative.get()) < 0)
            return doubt() ? 0 : -1;
    }
    Ref inits = enclosing_inits(job.root.get());
    // Each step runs when the one before gave a non-null result, so one test below catches a
    // failure in any of the three. None from mypy_identity is non-null and needs its own test.
    Ref mypy = inits ? mypy_identity() : Ref();
    Ref interpreter = mypy ? interpreter_identity() : Ref();
    if (!interpreter)
        return doubt() ? 0 : -1;
    if (mypy.get() == Py_None)
        return 0;
    // Whatever can change stubgen's output has to be in this dictionary: an input left out would
    // let an old entry answer for a new run. Raising format gives new keys, so existing entries
    // are no longer found.
    Ref material =
        Ref::steal(Py_BuildValue("{sisOsOsOsOsOsO}", "format", 1, "sources", named.get(), "tree",
                                 job.tree.get(), "enclosing", inits.get(), "options", options,
                                 "mypy", mypy.get(), "interpreter", interpreter.get()));
    Ref dump_kwargs = material ? Ref::steal(Py_BuildValue("{sO}", "sort_keys", Py_True)) : Ref();
    Ref dumped = dump_kwargs ? call_kw(rt::imported_attr("json", "dumps").get(), {material.get()},
                                       dump_kwargs.get())
                             : Ref();
    job.key = sha256_hex(rt::call_method(dumped.get(), "encode").get());
    Ref leaf =
        job.key ? Ref::steal(PyUnicode_FromFormat("%U%s", job.key.get(), kStubsSuffix)) : Ref();
    job.leaf = fs_bytes(leaf.get());
    if (!job.leaf)
        return doubt() ? 0 : -1;
    return 1;
}

int restore_stubs(const StubJob& job, PyObject* build_lib) {
    TrustedDir dir;
    int trusted = open_trusted_dir(job.settings.dir.get(), dir);
    if (trusted <= 0)
        return trusted;
    const char* leaf = PyBytes_AS_STRING(job.leaf.get());
    Ref data;
    if (read_entry(dir, leaf, data) <= 0)
        return 0;
    // The entry is parsed and its digests are checked in full before the first stub is written, so
    // a corrupt one leaves build_lib untouched.
    Ref stubs = parse_stubs(data.get(), job.key.get());
    if (!stubs)
        return doubt() ? 0 : -1;
    if (stubs.get() == Py_None) {
        remove_entry(dir, leaf); // corrupt: make room for a good one
        return 0;
    }
    Ref exist_ok = Ref::steal(Py_BuildValue("{sO}", "exist_ok", Py_True));
    Ref makedirs = exist_ok ? rt::imported_attr("os", "makedirs") : Ref();
    if (!makedirs)
        return doubt() ? 0 : -1;
    // Parents are made for each stub, and exist_ok lets several stubs share a directory. A failed
    // write returns 0 with the stubs written before it still in place.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(stubs.get()); ++i) {
        PyObject* row = PyList_GET_ITEM(stubs.get(), i);
        Ref target = join(build_lib, PyTuple_GET_ITEM(row, 0));
        Ref parent = call_in("os.path", "dirname", {target.get()});
        if (!parent || !call_kw(makedirs.get(), {parent.get()}, exist_ok.get()))
            return doubt() ? 0 : -1;
        mode_t mode = static_cast<mode_t>(PyLong_AsLong(PyTuple_GET_ITEM(row, 1)));
        if (!write_in_place(target.get(), PyTuple_GET_ITEM(row, 2), mode))
            return 0;
    }
    // This comes after the last stub is written. It makes a used entry look recent to evict, which
    // drops the oldest first.
    touch_entry(dir, leaf);
    return 1;
}

int store_stubs(const StubJob& job, PyObject* out_dir) {
    Ref stubs = tree_files(out_dir, {}, true);
    if (!stubs || stubs.get() == Py_None)
        return stubs || doubt() ? 0 : -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(stubs.get()); ++i) {
        // A single name that parse_stubs would refuse, such as one not ending in .pyi, stops the
        // store, since an entry holding it could not be restored.
        if (!safe_stub_path(PyTuple_GET_ITEM(PyList_GET_ITEM(stubs.get(), i), 0)))
            return 0;
    }
    // The sources must still be what the key was made from.
    Ref tree = tree_files(job.root.get(), {".py", ".pyi"}, false);
    if (!tree)
        return doubt() ? 0 : -1;
    // A source edited while stubgen ran could otherwise leave stubs of the new text under the key
    // of the old one. Names and digests are compared in list order.
    int same = PyObject_RichCompareBool(tree.get(), job.tree.get(), Py_EQ);
    if (same <= 0)
        return same < 0 && !doubt() ? -1 : 0;
    Ref whole = encode_stubs(job.key.get(), stubs.get());
    if (!whole)
        return doubt() ? 0 : -1;
    TrustedDir dir;
    int trusted = open_trusted_dir(job.settings.dir.get(), dir);
    if (trusted <= 0)
        return trusted;
    if (write_entry(dir, PyBytes_AS_STRING(job.leaf.get()), whole.get()))
        evict(dir, job.settings.max_bytes);
    return 0;
}

} // namespace cache
