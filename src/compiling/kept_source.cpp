#include "kept_source.hpp"

#include "../runtime/blocks.hpp"
#include "../runtime/expressions.hpp"
#include "../runtime/function.hpp"
#include "../runtime/imports.hpp"
#include "../runtime/names.hpp"

#include <string_view>

using rt::Ref;

namespace modules {

namespace {

// What `python -m pkg` finds for a compiled top-level package with a
// __main__: the import system looks for the package before importing it and,
// with no __init__ in the directory, takes the native module beside it for a
// plain module, which runpy cannot run. This file makes the directory the
// package and loads the native module in its place. It ships compiled only,
// as __init__.pyc: the native module's code names <dir>/__init__.py as its
// file, so a source file there would give tracebacks and inspect.getsource
// this loader's lines for the package's own functions.
constexpr const char kStandIn[] =
    "# The package is the native module beside this directory. Python looks\n"
    "# for a package here before importing it (python -m runs its __main__\n"
    "# only then); this file makes it find one and loads the native module.\n"
    "def _load(name, directory):\n"
    "    import importlib.machinery\n"
    "    import importlib.util\n"
    "    import os\n"
    "    import sys\n"
    "\n"
    "    parent = os.path.dirname(directory)\n"
    "    for suffix in importlib.machinery.EXTENSION_SUFFIXES:\n"
    "        path = os.path.join(parent, name.rpartition('.')[2] + suffix)\n"
    "        if os.path.isfile(path):\n"
    "            break\n"
    "    else:\n"
    "        raise ImportError('no native module %r in %s' % (name, parent), name=name)\n"
    "    spec = importlib.util.spec_from_file_location(name, path)\n"
    "    module = importlib.util.module_from_spec(spec)\n"
    "    sys.modules[name] = module\n"
    "    spec.loader.exec_module(module)\n"
    "\n"
    "\n"
    "_load(__name__, __path__[0])\n";

// root / name.replace(".", "/") + suffix
Ref module_path(PyObject* root, PyObject* name, const char* suffix) {
    Ref relative = Ref::steal(PyUnicode_Replace(name, RT_STR("."), RT_STR("/"), -1));
    if (!relative)
        return {};
    Ref with_suffix = Ref::steal(PyUnicode_FromFormat("%U%s", relative.get(), suffix));
    return with_suffix ? rt::truediv(root, with_suffix.get()) : Ref();
}

// "<name>.<tail>"
Ref dotted(PyObject* name, const char* tail) {
    return Ref::steal(PyUnicode_FromFormat("%U.%s", name, tail));
}

// The last part of a dotted name, and whether it has more than one.
Ref last_part(PyObject* name, bool& nested) {
    Ref parts = Ref::steal(PyUnicode_RPartition(name, RT_STR(".")));
    if (!parts)
        return {};
    nested = PyUnicode_GET_LENGTH(PyTuple_GET_ITEM(parts.get(), 0)) > 0;
    return Ref::borrow(PyTuple_GET_ITEM(parts.get(), 2));
}

void raise_listed(PyObject* name, PyObject* pyproject, const char* problem, PyObject* detail) {
    Ref message =
        Ref::steal(PyUnicode_FromFormat("\"%U\" in the key \"source\" of [tool.kolvex] in %S %s%S",
                                        name, pyproject, problem, detail));
    if (message)
        PyErr_SetObject(PyExc_Exception, message.get());
}

// Checks one name of the project's list: a dotted name below one of the
// project's top-level packages that names a module file or a package
// directory under src_dir. 0, or -1 with the error set.
int check_listed(PyObject* root, PyObject* source, PyObject* name, PyObject* top_level,
                 PyObject* pyproject) {
    Ref parts = Ref::steal(PyUnicode_Split(name, RT_STR("."), -1));
    if (!parts)
        return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.get()); ++i) {
        if (!PyUnicode_IsIdentifier(PyList_GET_ITEM(parts.get(), i))) {
            raise_listed(name, pyproject, "is not a dotted module name, such as ",
                         RT_STR("\"pkg.module\""));
            return -1;
        }
    }
    PyObject* top = PyList_GET_ITEM(parts.get(), 0);
    int is_project = PySequence_Contains(top_level, top);
    if (is_project < 0)
        return -1;
    if (PyList_GET_SIZE(parts.get()) == 1 && is_project) {
        raise_listed(name, pyproject,
                     "is a top-level package: a compiled build compiles it; a package kept "
                     "whole as source is a plain build (compile = false)",
                     RT_STR(""));
        return -1;
    }
    int found = 0;
    if (is_project) {
        Ref file = module_path(root, name, ".py");
        found = file ? rt::call_test(file.get(), RT_STR("is_file")) : -1;
        if (found == 0) {
            Ref directory = module_path(root, name, "");
            found = directory ? rt::call_test(directory.get(), RT_STR("is_dir")) : -1;
        }
    }
    if (found < 0)
        return -1;
    if (!found) {
        Ref relative = Ref::steal(PyUnicode_Replace(name, RT_STR("."), RT_STR("/"), -1));
        Ref where = relative ? Ref::steal(PyUnicode_FromFormat(
                                   "; there is no %U/%U.py and no package directory %U/%U", source,
                                   relative.get(), source, relative.get()))
                             : Ref();
        if (where)
            raise_listed(name, pyproject, "is no module of the project", where.get());
        return -1;
    }
    return 0;
}

// Whether the module file at `path` has an `if __name__ == "__main__":` block
// among its top-level statements: one meant to run as `python -m pkg.mod`,
// which needs the code object a compiled module has none of. A file that is
// no Python kolvex passes over; the compile reports it.
int has_main_block(PyObject* ast, PyObject* path) {
    Ref source = rt::call_method(path, RT_STR("read_bytes"));
    if (source && PyBytes_Check(source.get())) {
        // A main block's test names "__main__"; a file that never says it
        // has none, and parsing every module of a large package to find
        // that out costs more than a second before the compile can start.
        Py_ssize_t size = PyBytes_GET_SIZE(source.get());
        const char* text = PyBytes_AS_STRING(source.get());
        constexpr std::string_view kMain = "__main__";
        if (std::string_view(text, static_cast<size_t>(size)).find(kMain) == std::string_view::npos)
            return 0;
    }
    Ref filename = source ? rt::str(path) : Ref();
    Ref tree = filename
                   ? rt::call(rt::attr(ast, RT_STR("parse")).get(), {source.get(), filename.get()})
                   : Ref();
    if (!tree) {
        if (!PyErr_ExceptionMatches(PyExc_SyntaxError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            return -1;
        PyErr_Clear();
        return 0;
    }
    Ref body = rt::attr(tree.get(), RT_STR("body"));
    Ref statements = body ? Ref::steal(PySequence_List(body.get())) : Ref();
    Ref if_node = statements ? rt::attr(ast, RT_STR("If")) : Ref();
    Ref unparse = if_node ? rt::attr(ast, RT_STR("unparse")) : Ref();
    if (!unparse)
        return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(statements.get()); ++i) {
        PyObject* statement = PyList_GET_ITEM(statements.get(), i);
        int is_if = PyObject_IsInstance(statement, if_node.get());
        if (is_if <= 0) {
            if (is_if < 0)
                return -1;
            continue;
        }
        // ast.unparse writes the test one way whatever quotes and spaces it had.
        Ref test = rt::attr(statement, RT_STR("test"));
        Ref shown = test ? rt::call(unparse.get(), {test.get()}) : Ref();
        if (!shown)
            return -1;
        for (const char* main : {"__name__ == '__main__'", "'__main__' == __name__"}) {
            if (PyUnicode_Check(shown.get()) &&
                PyUnicode_CompareWithASCIIString(shown.get(), main) == 0)
                return 1;
        }
    }
    return 0;
}

// found |= {package.module for each module file of the package (not its
// __init__) with a main block}
int add_runnable_modules(PyObject* root, PyObject* package, PyObject* found) {
    Ref directory = module_path(root, package, "");
    int is_dir = directory ? rt::call_test(directory.get(), RT_STR("is_dir")) : -1;
    if (is_dir <= 0)
        return is_dir;
    Ref listing = rt::call_method(directory.get(), RT_STR("glob"), {RT_STR("*.py")});
    Ref files = listing ? Ref::steal(PySequence_List(listing.get())) : Ref();
    Ref ast = files ? rt::import_module("ast") : Ref();
    if (!ast || PyList_Sort(files.get()) < 0)
        return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(files.get()); ++i) {
        PyObject* file = PyList_GET_ITEM(files.get(), i);
        Ref stem = rt::attr(file, RT_STR("stem"));
        if (!stem)
            return -1;
        if (PyUnicode_CompareWithASCIIString(stem.get(), "__init__") == 0 ||
            !PyUnicode_IsIdentifier(stem.get()))
            continue;
        int is_file = rt::call_test(file, RT_STR("is_file"));
        int runnable = is_file > 0 ? has_main_block(ast.get(), file) : is_file;
        if (runnable < 0)
            return -1;
        if (!runnable)
            continue;
        Ref name = Ref::steal(PyUnicode_FromFormat("%U.%U", package, stem.get()));
        if (!name || PySet_Add(found, name.get()) < 0)
            return -1;
    }
    return 0;
}

// Drops each name that lies inside another (the whole package is kept) and
// sorts the rest.
Ref outermost(PyObject* found) {
    Ref names = Ref::steal(PySequence_List(found));
    if (!names || PyList_Sort(names.get()) < 0)
        return {};
    Ref kept = Ref::steal(PyList_New(0));
    if (!kept)
        return {};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
        PyObject* name = PyList_GET_ITEM(names.get(), i);
        Py_ssize_t count = PyList_GET_SIZE(kept.get());
        if (count > 0) {
            // Sorted, so an enclosing package comes just before what it holds.
            Ref prefix =
                Ref::steal(PyUnicode_FromFormat("%U.", PyList_GET_ITEM(kept.get(), count - 1)));
            if (!prefix)
                return {};
            Py_ssize_t inside = PyUnicode_Tailmatch(name, prefix.get(), 0, PY_SSIZE_T_MAX, -1);
            if (inside < 0)
                return {};
            if (inside)
                continue;
        }
        if (PyList_Append(kept.get(), name) < 0)
            return {};
    }
    return kept;
}

// path.parent.mkdir(parents=True, exist_ok=True); a null path (its error
// set) passes through. 0, or -1 with the error set.
int make_parent(PyObject* path) {
    Ref parent = path != nullptr ? rt::attr(path, RT_STR("parent")) : Ref();
    Ref mkdir = parent ? rt::attr(parent.get(), RT_STR("mkdir")) : Ref();
    if (!mkdir)
        return -1;
    PyObject* mkdir_args[] = {Py_True, Py_True};
    Ref made = Ref::steal(
        PyObject_Vectorcall(mkdir.get(), mkdir_args, 0, RT_NAMES("parents", "exist_ok")));
    return made ? 0 : -1;
}

// Copies a kept module, or every module of a kept package, from the source
// root into the build directory at the same place.
int copy_kept(PyObject* root, PyObject* lib, PyObject* name, PyObject* copyfile) {
    Ref file = module_path(root, name, ".py");
    int is_file = file ? rt::call_test(file.get(), RT_STR("is_file")) : -1;
    if (is_file < 0)
        return -1;
    Ref sources;
    if (is_file) {
        sources = Ref::steal(PyList_New(1));
        if (sources)
            PyList_SET_ITEM(sources.get(), 0, Py_NewRef(file.get()));
    } else {
        Ref directory = module_path(root, name, "");
        Ref found = rt::call_method(directory.get(), RT_STR("rglob"), {RT_STR("*.py")});
        sources = found ? Ref::steal(PySequence_List(found.get())) : Ref();
        if (sources && PyList_Sort(sources.get()) < 0)
            return -1;
    }
    if (!sources)
        return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sources.get()); ++i) {
        PyObject* source = PyList_GET_ITEM(sources.get(), i);
        // target = lib / source.relative_to(root)
        Ref relative = rt::call_method(source, RT_STR("relative_to"), {root});
        Ref target = relative ? rt::truediv(lib, relative.get()) : Ref();
        if (make_parent(target.get()) < 0 || !rt::call(copyfile, {source, target.get()}))
            return -1;
    }
    return 0;
}

// path.write_text(text) for each top-level package (or namespace member) of
// `packages` under lib, where `only_missing` keeps a file the package has.
int write_into(PyObject* lib, PyObject* packages, const char* file, const char* text,
               bool only_missing) {
    Ref contents = rt::text(text);
    Ref iter = contents ? Ref::steal(PyObject_GetIter(packages)) : Ref();
    if (!iter)
        return -1;
    while (Ref package = Ref::steal(PyIter_Next(iter.get()))) {
        Ref directory =
            PyUnicode_Check(package.get()) ? module_path(lib, package.get(), "") : Ref();
        int is_dir = directory ? rt::call_test(directory.get(), RT_STR("is_dir")) : -1;
        if (is_dir <= 0) {
            if (is_dir < 0)
                return -1;
            continue;
        }
        Ref path = rt::truediv(directory.get(), file);
        if (!path)
            return -1;
        if (only_missing) {
            int exists = rt::call_test(path.get(), RT_STR("exists"));
            if (exists < 0)
                return -1;
            if (exists)
                continue;
        }
        if (!rt::call_method(path.get(), RT_STR("write_text"), {contents.get()}))
            return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// pkg/__init__.pyc, the stand-in compiled by this interpreter (the one the
// wheel is built for), for each package of `runnable` under lib: the magic
// number, no flags, no source time or size, the marshalled code. Its own
// file name is no path, so nothing reads a source for it either.
int write_stand_ins(PyObject* lib, PyObject* runnable) {
    Ref magic = rt::imported_attr("importlib.util", "MAGIC_NUMBER");
    Ref dumps = magic ? rt::imported_attr("marshal", "dumps") : Ref();
    if (!dumps)
        return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(runnable); ++i) {
        PyObject* package = PyList_GET_ITEM(runnable, i);
        Ref directory = module_path(lib, package, "");
        int is_dir = directory ? rt::call_test(directory.get(), RT_STR("is_dir")) : -1;
        if (is_dir <= 0) {
            if (is_dir < 0)
                return -1;
            continue;
        }
        Ref filename = Ref::steal(PyUnicode_FromFormat("<kolvex: the loader of %U>", package));
        const char* utf8 = filename ? PyUnicode_AsUTF8(filename.get()) : nullptr;
        Ref code = utf8 ? Ref::steal(Py_CompileString(kStandIn, utf8, Py_file_input)) : Ref();
        Ref body = rt::call(dumps.get(), {code.get()});
        Ref header = Ref::steal(PyBytes_FromStringAndSize("\0\0\0\0\0\0\0\0\0\0\0\0", 12));
        Ref start = header ? Ref::steal(PyNumber_Add(magic.get(), header.get())) : Ref();
        Ref data = start && body ? Ref::steal(PyNumber_Add(start.get(), body.get())) : Ref();
        Ref path = rt::truediv(directory.get(), "__init__.pyc");
        if (!data || !path || !rt::call_method(path.get(), RT_STR("write_bytes"), {data.get()}))
            return -1;
    }
    return 0;
}

// Moves each kept module of `from` (its file, or its package directory with
// whatever it holds) to the same place under `to`.
int move_kept(PyObject* from, PyObject* to, PyObject* names, PyObject* move) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i) {
        PyObject* name = PyList_GET_ITEM(names, i);
        Ref source = module_path(from, name, ".py");
        int found = source ? rt::call_test(source.get(), RT_STR("exists")) : -1;
        const char* suffix = ".py";
        if (found == 0) {
            suffix = "";
            source = module_path(from, name, suffix);
            found = source ? rt::call_test(source.get(), RT_STR("exists")) : -1;
        }
        if (found <= 0) {
            if (found < 0)
                return -1;
            continue;
        }
        Ref target = module_path(to, name, suffix);
        Ref source_text = make_parent(target.get()) == 0 ? rt::str(source.get()) : Ref();
        Ref target_text = source_text ? rt::str(target.get()) : Ref();
        if (!target_text || !rt::call(move, {source_text.get(), target_text.get()}))
            return -1;
    }
    return 0;
}

// Values the lookup step reads, fixed when the compile step starts.
enum FindCell { kFindOriginal, kFindLib, kFindAway, kFindNames, kFindMove };

// build._findBuildTasks(): Nuitka's own, which looks up the module of every
// entry point the project declares (to compile one that lies outside its
// packages), then the kept modules moved out of the build directory. The
// lookup meets the whole tree, so an entry point into a kept module resolves;
// the compiles that follow never meet the kept modules.
PyObject* find_then_move(PyObject* function, PyObject* const*) {
    Ref tasks = rt::call(rt::function_cell(function, kFindOriginal), {});
    if (!tasks ||
        move_kept(rt::function_cell(function, kFindLib), rt::function_cell(function, kFindAway),
                  rt::function_cell(function, kFindNames),
                  rt::function_cell(function, kFindMove)) < 0)
        return nullptr;
    return tasks.release();
}

const rt::FunctionDef find_def = {"_findBuildTasks", "build._findBuildTasks", nullptr, 0,
                                  find_then_move};

// The compile step with the kept modules moved out of the build directory
// once Nuitka has looked up what it builds, and back afterwards: Nuitka,
// which leaves them out by the option line, then never meets them in the
// package it compiles, so it has no warning about not including them;
// package data they hold stays.
//     with tempfile.TemporaryDirectory(prefix="kolvex-kept-") as away:
//         self._findBuildTasks = lambda: (tasks := original_find(),
//                                         move_kept(lib, Path(away)))[0]
//         try: original(self, build_lib)
//         finally: del self._findBuildTasks; move_kept(Path(away), lib)
// A command without that step gets them moved before it starts.
Ref compile_without_kept(PyObject* globals, PyObject* original, PyObject* self, PyObject* build_lib,
                         PyObject* lib, PyObject* path_type, PyObject* names) {
    if (PyList_GET_SIZE(names) == 0)
        return rt::call(original, {self, build_lib});
    Ref move = rt::imported_attr("shutil", "move");
    Ref temporary = move ? rt::imported_attr("tempfile", "TemporaryDirectory") : Ref();
    PyObject* prefix[] = {RT_STR("kolvex-kept-")};
    Ref manager =
        temporary ? Ref::steal(PyObject_Vectorcall(temporary.get(), prefix, 0, RT_NAMES("prefix")))
                  : Ref();
    if (!manager)
        return {};
    return rt::with_statement(manager.get(), [&](PyObject* directory) -> Ref {
        Ref away = rt::call(path_type, {directory});
        Ref find;
        int has_find = away ? rt::optional_attr(self, RT_STR("_findBuildTasks"), find) : -1;
        if (has_find < 0)
            return {};
        rt::Swap lookup; // the instance's own entry, deleted again on the way out
        if (has_find) {
            Ref cells = Ref::steal(PyTuple_Pack(5, find.get(), lib, away.get(), names, move.get()));
            Ref wrapper =
                cells ? rt::make_function(find_def, globals, nullptr, nullptr, cells.get()) : Ref();
            if (!wrapper ||
                lookup.attr(self, RT_STR("_findBuildTasks"), find.get(), wrapper.get()) < 0)
                return {};
        } else if (move_kept(lib, away.get(), names, move.get()) < 0) {
            return {};
        }
        Ref result = rt::call(original, {self, build_lib});
        return rt::try_finally(result,
                               [&] { return move_kept(away.get(), lib, names, move.get()); });
    });
}

// Values the compile step reads, fixed when the scope is made.
enum BuildCell { kOriginal, kSourceRoot, kNames, kRunnable, kTyped };

// build._build(self, build_lib): Nuitka's compile step, then the kept
// modules, the stand-in __init__.pyc files and the py.typed markers.
PyObject* build_then_keep(PyObject* function, PyObject* const* args) {
    PyObject* globals = rt::function_globals(function);
    PyObject* names = rt::function_cell(function, kNames);
    Ref path_type = rt::lookup_global(globals, RT_STR("Path"));
    Ref lib = path_type ? rt::call(path_type.get(), {args[1]}) : Ref();
    Ref result = lib ? compile_without_kept(globals, rt::function_cell(function, kOriginal),
                                            args[0], args[1], lib.get(), path_type.get(), names)
                     : Ref();
    if (!result)
        return nullptr;
    Ref root = rt::call(path_type.get(), {rt::function_cell(function, kSourceRoot)});
    Ref copyfile = root ? rt::imported_attr("shutil", "copyfile") : Ref();
    if (!copyfile)
        return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i) {
        if (copy_kept(root.get(), lib.get(), PyList_GET_ITEM(names, i), copyfile.get()) < 0)
            return nullptr;
    }
    if (write_stand_ins(lib.get(), rt::function_cell(function, kRunnable)) < 0 ||
        write_into(lib.get(), rt::function_cell(function, kTyped), "py.typed", "", true) < 0)
        return nullptr;
    return result.release();
}

const char* const build_params[] = {"self", "build_lib"};
const rt::FunctionDef build_def = {"_build", "build._build", build_params, 2, build_then_keep};

} // namespace

int find_kept_source(PyObject* globals, PyObject* src_dir, PyObject* all_packages, PyObject* listed,
                     PyObject* pyproject, KeptSource& kept) {
    Ref root = rt::call(rt::lookup_global(globals, RT_STR("Path")).get(), {src_dir});
    Ref found = root ? Ref::steal(PySet_New(nullptr)) : Ref();
    Ref top_level = found ? Ref::steal(PyList_New(0)) : Ref();
    Ref known = top_level ? Ref::steal(PySet_New(all_packages)) : Ref();
    Ref iter = known ? Ref::steal(PyObject_GetIter(all_packages)) : Ref();
    if (!iter)
        return -1;
    while (Ref package = Ref::steal(PyIter_Next(iter.get()))) {
        if (!PyUnicode_Check(package.get()))
            continue;
        bool nested = false;
        Ref last = last_part(package.get(), nested);
        Ref parts = last ? Ref::steal(PyUnicode_RPartition(package.get(), RT_STR("."))) : Ref();
        // A namespace member (ns.lib without the package ns) is a root as well.
        int in_package = parts ? PySet_Contains(known.get(), PyTuple_GET_ITEM(parts.get(), 0)) : -1;
        if (in_package < 0)
            return -1;
        if (!in_package && PyList_Append(top_level.get(), package.get()) < 0)
            return -1;
        // Nuitka's build command never compiles a package named tests below the top level.
        if (nested && PyUnicode_CompareWithASCIIString(last.get(), "tests") == 0 &&
            PySet_Add(found.get(), package.get()) < 0)
            return -1;
        // Its __main__, and a module named tests likewise.
        for (const char* module : {"__main__", "tests"}) {
            Ref name = dotted(package.get(), module);
            Ref file = name ? module_path(root.get(), name.get(), ".py") : Ref();
            int present = file ? rt::call_test(file.get(), RT_STR("is_file")) : -1;
            if (present < 0 || (present && PySet_Add(found.get(), name.get()) < 0))
                return -1;
        }
        // And every module meant to be run as `python -m package.module`.
        if (add_runnable_modules(root.get(), package.get(), found.get()) < 0)
            return -1;
    }
    if (PyErr_Occurred())
        return -1;

    Ref source = rt::str(src_dir);
    if (!source)
        return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed); ++i) {
        PyObject* name = PyList_GET_ITEM(listed, i);
        if (check_listed(root.get(), source.get(), name, top_level.get(), pyproject) < 0 ||
            PySet_Add(found.get(), name) < 0)
            return -1;
    }

    kept.names = outermost(found.get());
    kept.runnable = kept.names ? Ref::steal(PyList_New(0)) : Ref();
    if (!kept.runnable)
        return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(top_level.get()); ++i) {
        PyObject* package = PyList_GET_ITEM(top_level.get(), i);
        Ref main = dotted(package, "__main__");
        int runnable = main ? PySequence_Contains(kept.names.get(), main.get()) : -1;
        if (runnable < 0 || (runnable && PyList_Append(kept.runnable.get(), package) < 0))
            return -1;
    }
    return 0;
}

int exclude_from_compile(PyObject* options, const KeptSource& kept) {
    if (PyList_GET_SIZE(kept.names.get()) == 0)
        return 0;
    PyObject* key = RT_STR("nofollow-import-to");
    Ref given;
    int present = rt::dict_get(options, key, given);
    if (present < 0)
        return -1;
    // The project's value first: the items of a list, else the one value.
    Ref values = Ref::steal(!present                    ? PyList_New(0)
                            : PyList_Check(given.get()) ? PySequence_List(given.get())
                                                        : Py_BuildValue("[O]", given.get()));
    if (!values)
        return -1;
    Py_ssize_t end = PyList_GET_SIZE(values.get());
    if (PyList_SetSlice(values.get(), end, end, kept.names.get()) < 0)
        return -1;
    return PyDict_SetItem(options, key, values.get());
}

KeptSourceScope::KeptSourceScope(PyObject* nuitka_commands, PyObject* globals, PyObject* src_dir,
                                 const KeptSource& kept, PyObject* typed) {
    Ref command = rt::attr(nuitka_commands, RT_STR("build"));
    if (!command) {
        ok_ = false;
        return;
    }
    Ref original;
    int found = rt::optional_attr(command.get(), RT_STR("_build"), original);
    if (found <= 0) {
        ok_ = found == 0;
        return;
    }
    Ref absolute = rt::call(rt::imported_attr("os.path", "abspath").get(), {src_dir});
    Ref cells = absolute ? Ref::steal(PyTuple_Pack(5, original.get(), absolute.get(),
                                                   kept.names.get(), kept.runnable.get(), typed))
                         : Ref();
    Ref wrapper =
        cells ? rt::make_function(build_def, globals, nullptr, nullptr, cells.get()) : Ref();
    if (!wrapper || build_.attr(command.get(), RT_STR("_build"), original.get(), wrapper.get()) < 0)
        ok_ = false;
}

// build_ puts Nuitka's own step back as it goes.
KeptSourceScope::~KeptSourceScope() = default;

int is_kept(PyObject* kept, PyObject* name) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kept); ++i) {
        PyObject* outer = PyList_GET_ITEM(kept, i);
        if (!PyUnicode_Check(outer))
            continue;
        if (PyUnicode_Compare(outer, name) == 0)
            return 1;
        if (PyErr_Occurred())
            return -1;
        rt::Ref prefix = rt::Ref::steal(PyUnicode_FromFormat("%U.", outer));
        Py_ssize_t inside =
            prefix ? PyUnicode_Tailmatch(name, prefix.get(), 0, PY_SSIZE_T_MAX, -1) : -1;
        if (inside != 0)
            return inside < 0 ? -1 : 1;
    }
    return 0;
}

} // namespace modules
