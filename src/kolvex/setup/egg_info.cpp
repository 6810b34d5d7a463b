/*
 * Moves the egg-info and the release tree of a setuptools sdist run into a build directory, while
 * the archive still looks as if both had been made in the project. egg_info_under points the
 * egg_info command there through its options. SdistEggInfoScope replaces two methods of the sdist
 * class: the first builds the tree below the build directory, then copies the egg-info in and
 * rewrites its SOURCES.txt; the second archives that tree from where it lies. Both wrappers work
 * out the moved path through below_build_dir, so they agree on it, and both fall back to the
 * original method for calls of another form.
 */
#include "egg_info.hpp"

#include "../../runtime/expressions.hpp"
#include "../../runtime/imports.hpp"
#include "../../runtime/names.hpp"

#include <initializer_list>

using rt::Ref;

namespace modules::setup_driver {

namespace {

// module.func(*args); a null argument (its error set) passes through.
Ref call_in(const char* module, const char* func, std::initializer_list<PyObject*> args) {
    // Lets callers nest or chain calls without a check after each one: a step that failed hands on
    // null, nothing further is called, and the first error stays set until the chain's end is
    // tested.
    for (PyObject* arg : args) {
        if (arg == nullptr)
            return {};
    }
    return rt::call(rt::imported_attr(module, func).get(), args);
}

// callable(*args, **{name: value})
Ref call_with(PyObject* callable, std::initializer_list<PyObject*> args, const char* name,
              PyObject* value) {
    // Unlike call_in, this does not look for null among args, so callers have to test them first.
    // A null callable returns null and relies on the failed lookup having set the error.
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
    if (!tuple || callable == nullptr)
        return {};
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM takes over a reference, while args only borrows its objects, hence the new
    // reference for each.
    for (PyObject* arg : args)
        PyTuple_SET_ITEM(tuple.get(), i++, Py_NewRef(arg));
    Ref kwargs = Ref::steal(Py_BuildValue("{sO}", name, value));
    return kwargs ? Ref::steal(PyObject_Call(callable, tuple.get(), kwargs.get())) : Ref();
}

// SOURCES.txt as the egg-info beside the sources would have it: listing the
// egg-info's own files (setuptools leaves out what lies in the build
// directory), under shown, in setuptools' order (by directory, then name).
//     lines = [shown + line[len(prefix):] if line.startswith(prefix) else line
//              for line in manifest.read_text(encoding="utf-8").splitlines()]
//     lines += [os.path.join(shown, name) for name in os.listdir(dest)]
//     manifest.write_text("".join(os.path.join(*pair) + "\n"
//                                 for pair in sorted(set(map(os.path.split, lines)))),
//                         encoding="utf-8")
int rewrite_manifest(PyObject* manifest, PyObject* dest, PyObject* egg_dir, PyObject* shown) {
    Ref path = call_in("pathlib", "Path", {manifest});
    Ref text = call_with(rt::attr(path.get(), "read_text").get(), {}, "encoding", RT_STR("utf-8"));
    Ref lines = text ? rt::call_method(text.get(), "splitlines") : Ref();
    // The slash keeps a sibling whose name merely starts alike from matching. With egg_dir
    // /b/p.egg-info and shown src/p.egg-info, the line /b/p.egg-info/PKG-INFO becomes
    // src/p.egg-info/PKG-INFO, while /b/p.egg-info2/x stays as it is.
    Ref prefix = lines ? Ref::steal(PyUnicode_FromFormat("%U/", egg_dir)) : Ref();
    Ref shown_prefix = prefix ? Ref::steal(PyUnicode_FromFormat("%U/", shown)) : Ref();
    Ref pairs = shown_prefix ? Ref::steal(PyList_New(0)) : Ref();
    // Should splitlines give something other than a list, the manifest is left as it stands and
    // that counts as success; only a null pairs is an error.
    if (!pairs || !PyList_Check(lines.get()))
        return pairs ? 0 : -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
        Ref line = Ref::borrow(PyList_GET_ITEM(lines.get(), i));
        if (PyUnicode_Tailmatch(line.get(), prefix.get(), 0, PY_SSIZE_T_MAX, -1) == 1) {
            Ref rest = Ref::steal(PyUnicode_Substring(
                line.get(), PyUnicode_GET_LENGTH(prefix.get()), PY_SSIZE_T_MAX));
            line = rest ? Ref::steal(PyUnicode_Concat(shown_prefix.get(), rest.get())) : Ref();
        }
        // Sorting (directory, name) pairs differs from sorting whole paths: a/z.py comes before
        // a/b/c.py, because "a" sorts before "a/b". A line that could not be rewritten is null
        // here and comes back as a null pair.
        Ref pair = call_in("os.path", "split", {line.get()});
        if (!pair || PyList_Append(pairs.get(), pair.get()) < 0)
            return -1;
    }
    // Lists the copy in the release tree, not the original, so place_egg_info has to copy before
    // it calls this. SOURCES.txt itself is among the names.
    Ref own_files = call_in("os", "listdir", {dest});
    Ref iter = own_files ? Ref::steal(PyObject_GetIter(own_files.get())) : Ref();
    if (!iter)
        return -1;
    while (Ref name = Ref::steal(PyIter_Next(iter.get()))) {
        Ref pair = Ref::steal(PyTuple_Pack(2, shown, name.get()));
        if (!pair || PyList_Append(pairs.get(), pair.get()) < 0)
            return -1;
    }
    // PyIter_Next returns null both at the end and on failure, so the error has to be tested
    // before going on. The set drops files that the manifest already listed and listdir found
    // again.
    Ref unique = PyErr_Occurred() ? Ref() : Ref::steal(PySet_New(pairs.get()));
    pairs = unique ? Ref::steal(PySequence_List(unique.get())) : Ref();
    if (!pairs || PyList_Sort(pairs.get()) < 0)
        return -1;
    Ref out = Ref::steal(PyList_New(0));
    if (!out)
        return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(pairs.get(), i);
        Ref joined =
            call_in("os.path", "join", {PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)});
        Ref line = joined ? Ref::steal(PyUnicode_FromFormat("%U\n", joined.get())) : Ref();
        if (!line || PyList_Append(out.get(), line.get()) < 0)
            return -1;
    }
    Ref whole = Ref::steal(PyUnicode_Join(RT_STR(""), out.get()));
    Ref written = whole ? call_with(rt::attr(path.get(), "write_text").get(), {whole.get()},
                                    "encoding", RT_STR("utf-8"))
                        : Ref();
    return written ? 0 : -1;
}

// The egg-info made under build_dir, copied into the release tree at
// base_dir/src_dir/<name>.egg-info; 0, or -1 with the error set.
int place_egg_info(PyObject* self, PyObject* base_dir, PyObject* build_dir, PyObject* src_dir) {
    // Asks the command for the path instead of composing it, since the directory's name comes from
    // the project's metadata.
    Ref command = rt::call_method(self, "get_finalized_command", {RT_STR("egg_info")});
    Ref written = command ? rt::str(rt::attr(command.get(), "egg_info").get()) : Ref();
    Ref egg_dir = call_in("os.path", "abspath", {written.get()});
    Ref parent = call_in("os.path", "dirname", {egg_dir.get()});
    Ref own = call_in("os.path", "abspath", {build_dir});
    if (!parent || !own)
        return -1;
    // Both sides went through abspath, so a relative and an absolute spelling of the same
    // directory compare equal. Only an egg-info directly inside build_dir is copied; with
    // build_dir /b, /b/p.egg-info qualifies and /proj/src/p.egg-info does not.
    if (PyUnicode_Compare(parent.get(), own.get()) != 0)
        return 0; // an egg_base of the project's own
    Ref name = call_in("os.path", "basename", {egg_dir.get()});
    Ref place = call_in("os.path", "join", {src_dir, name.get()});
    // Normalized because this text goes into SOURCES.txt: a src_dir of ./src gives src/p.egg-info.
    // It has to be relative, as os.path.join drops base when the second part is absolute.
    Ref shown = call_in("os.path", "normpath", {place.get()});
    Ref base = rt::str(base_dir);
    Ref dest = call_in("os.path", "join", {base.get(), shown.get()});
    // The release tree may already hold a directory of this name, which copytree would otherwise
    // refuse; files of the same name are overwritten.
    Ref copied = dest ? call_with(rt::imported_attr("shutil", "copytree").get(),
                                  {egg_dir.get(), dest.get()}, "dirs_exist_ok", Py_True)
                      : Ref();
    Ref manifest = copied ? call_in("os.path", "join", {dest.get(), RT_STR("SOURCES.txt")}) : Ref();
    Ref present = call_in("os.path", "isfile", {manifest.get()});
    int is_file = present ? PyObject_IsTrue(present.get()) : -1;
    // No SOURCES.txt in the copy means nothing to rewrite and returns 0; a failure anywhere in the
    // chain above arrives as -1.
    if (is_file <= 0)
        return is_file;
    return rewrite_manifest(manifest.get(), dest.get(), egg_dir.get(), shown.get());
}

// base_dir (relative, as setuptools names the release tree) below build_dir;
// null without an error when base_dir is not of that form.
Ref below_build_dir(PyObject* base_dir, PyObject* build_dir) {
    if (base_dir == nullptr || !PyUnicode_Check(base_dir))
        return {};
    Ref absolute = call_in("os.path", "isabs", {base_dir});
    int is_absolute = absolute ? PyObject_IsTrue(absolute.get()) : -1;
    // Covers an absolute path and a failed isabs alike, and drops the error of the latter. A
    // failing join below does leave its error set, so callers tell the two kinds of null apart
    // with PyErr_Occurred.
    if (is_absolute != 0) {
        PyErr_Clear();
        return {};
    }
    return call_in("os.path", "join", {build_dir, base_dir});
}

// sdist.make_release_tree(self, base_dir, files) with the tree below
// build_dir, kept for the build directory's removal, then the egg-info; the
// wrapper's own object is (original, build_dir, src_dir).
PyObject* release_tree(PyObject* held, PyObject* args, PyObject* kwargs) {
    PyObject* original = PyTuple_GET_ITEM(held, 0);
    PyObject* build_dir = PyTuple_GET_ITEM(held, 1);
    // args starts with the command itself, so base_dir is item 1, as in (command, "p-1.0", files).
    // A call that passes keywords is not moved.
    Ref moved = PyTuple_GET_SIZE(args) >= 2 && kwargs == nullptr
                    ? below_build_dir(PyTuple_GET_ITEM(args, 1), build_dir)
                    : Ref();
    if (!moved) {
        if (PyErr_Occurred())
            return nullptr;
        return PyObject_Call(original, args, kwargs);
    }
    Ref moved_args = Ref::steal(PyTuple_GetSlice(args, 0, PY_SSIZE_T_MAX));
    if (!moved_args)
        return nullptr;
    PyObject* given = PyTuple_GET_ITEM(moved_args.get(), 1);
    PyTuple_SET_ITEM(moved_args.get(), 1, moved.release());
    Py_DECREF(given);
    PyObject* self = PyTuple_GET_ITEM(args, 0);
    Ref result = Ref::steal(PyObject_Call(original, moved_args.get(), nullptr));
    // The tree goes with the build directory, not by the sdist's own removal
    // of a tree in the project's root.
    if (!result || PyObject_SetAttr(self, RT_STR("keep_temp"), Py_True) < 0)
        return nullptr;
    // Item 1 is the moved path here: with build_dir /b, base_dir p-1.0 and src_dir src, the
    // egg-info lands in /b/p-1.0/src/p.egg-info.
    if (place_egg_info(self, PyTuple_GET_ITEM(moved_args.get(), 1), build_dir,
                       PyTuple_GET_ITEM(held, 2)) < 0)
        return nullptr;
    return result.release();
}

// sdist.make_archive(self, base_name, format, root_dir=None, base_dir=None, ...)
// archiving a release tree made below build_dir from there.
PyObject* archive(PyObject* held, PyObject* args, PyObject* kwargs) {
    PyObject* original = PyTuple_GET_ITEM(held, 0);
    PyObject* build_dir = PyTuple_GET_ITEM(held, 1);
    Ref base_dir, root_dir;
    // Recognizes only the form with command, base_name and format by position and base_dir by
    // keyword. In other forms base_dir stays null and the original gets the call unchanged.
    if (kwargs != nullptr && PyTuple_GET_SIZE(args) == 3 &&
        (rt::dict_get(kwargs, RT_STR("base_dir"), base_dir) < 0 ||
         rt::dict_get(kwargs, RT_STR("root_dir"), root_dir) < 0))
        return nullptr;
    // A root_dir given by the caller is left alone. The isdir test then tells whether a tree
    // really lies below build_dir; if not, base_dir keeps its usual meaning.
    Ref moved = base_dir && !root_dir ? below_build_dir(base_dir.get(), build_dir) : Ref();
    Ref present = moved ? call_in("os.path", "isdir", {moved.get()}) : Ref();
    int is_dir = present ? PyObject_IsTrue(present.get()) : 0;
    // Has to come before the is_dir test, since a failed join or isdir can also leave is_dir at 0.
    if (PyErr_Occurred())
        return nullptr;
    if (is_dir <= 0)
        return PyObject_Call(original, args, kwargs);
    // base_dir stays relative and only root_dir is added, so with p-1.0 below /b the archive's
    // entries still begin with p-1.0/. kwargs cannot be null here, as base_dir was read from it.
    Ref moved_kwargs = Ref::steal(PyDict_Copy(kwargs));
    if (!moved_kwargs || PyDict_SetItem(moved_kwargs.get(), RT_STR("root_dir"), build_dir) < 0)
        return nullptr;
    return PyObject_Call(original, args, moved_kwargs.get());
}

// A function object keeps a pointer to its PyMethodDef, so the definition must outlive it and
// cannot be a local. The two flags make Python pass the three arguments that the cast hides.
PyMethodDef release_tree_def = {
    "make_release_tree",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(release_tree)),
    METH_VARARGS | METH_KEYWORDS, nullptr};

PyMethodDef archive_def = {"make_archive",
                           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(archive)),
                           METH_VARARGS | METH_KEYWORDS, nullptr};

// def <def.ml_name>(self, ...) standing for original, as a method of a class.
Ref method_wrapper(PyMethodDef& def, PyObject* original, PyObject* build_dir, PyObject* src_dir) {
    // The tuple becomes the function's self slot and keeps the three objects alive as long as the
    // wrapper. Built-in functions do not bind to instances, so PyInstanceMethod is what puts the
    // command in front of args.
    Ref held = Ref::steal(PyTuple_Pack(3, original, build_dir, src_dir));
    Ref function = held ? Ref::steal(PyCFunction_NewEx(&def, held.get(), nullptr)) : Ref();
    return function ? Ref::steal(PyInstanceMethod_New(function.get())) : Ref();
}

} // namespace

int egg_info_under(PyObject* command_options, PyObject* build_dir) {
    Ref empty = Ref::steal(PyDict_New());
    if (!empty)
        return -1;
    // Keeps egg_info options that are already there and returns a borrowed reference, which
    // command_options keeps alive.
    PyObject* options = PyDict_SetDefault(command_options, RT_STR("egg_info"), empty.get());
    Ref egg_base = options ? Ref::steal(PyTuple_Pack(2, RT_STR("kolvex"), build_dir)) : Ref();
    if (!egg_base)
        return -1;
    // Replaces an egg_base already present. Options are (source, value) pairs, so an empty
    // command_options ends as {"egg_info": {"egg_base": ("kolvex", build_dir)}}.
    return PyObject_SetItem(options, RT_STR("egg_base"), egg_base.get());
}

SdistEggInfoScope::SdistEggInfoScope(PyObject* build_dir, PyObject* src_dir) {
    Ref sdist = rt::imported_attr("setuptools.command.sdist", "sdist");
    // Looking in the class's own __dict__ finds make_release_tree only if sdist defines it itself;
    // an inherited one raises KeyError.
    Ref own = sdist ? rt::attr(sdist.get(), "__dict__") : Ref();
    if (!own) {
        ok_ = false;
        return;
    }
    Ref original = Ref::steal(PyObject_GetItem(own.get(), RT_STR("make_release_tree")));
    // Anything but a plain Python function is left unwrapped, including a wrapper from
    // method_wrapper. That and a missing method are no failure: ok_ is false only for another
    // error, which then stays set.
    if (!original || !PyFunction_Check(original.get())) {
        ok_ = original || PyErr_ExceptionMatches(PyExc_KeyError);
        if (ok_)
            PyErr_Clear();
        return;
    }
    Ref archiver;
    if (rt::optional_attr(sdist.get(), RT_STR("make_archive"), archiver) < 0) {
        ok_ = false;
        return;
    }
    // Leaves both methods alone, since a moved tree needs the archive wrapper to be found.
    if (!archiver || !PyFunction_Check(archiver.get()))
        return;
    // Both wrappers exist before either is installed, so a failure to create one changes nothing
    // on the class.
    Ref tree_wrapper = method_wrapper(release_tree_def, original.get(), build_dir, src_dir);
    Ref archive_wrapper =
        tree_wrapper ? method_wrapper(archive_def, archiver.get(), build_dir, src_dir) : Ref();
    // make_archive goes first: alone it passes calls through when no tree lies below build_dir,
    // whereas a moved tree without it would be sought in the project's root.
    if (!archive_wrapper ||
        archive_.attr(sdist.get(), RT_STR("make_archive"), archiver.get(), archive_wrapper.get()) <
            0 ||
        release_tree_.attr(sdist.get(), RT_STR("make_release_tree"), original.get(),
                           tree_wrapper.get()) < 0)
        ok_ = false;
}

} // namespace modules::setup_driver
