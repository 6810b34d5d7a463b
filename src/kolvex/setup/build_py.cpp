#include "build_py.hpp"

#include "../../runtime/blocks.hpp"
#include "../../runtime/classes.hpp"
#include "../../runtime/expressions.hpp"
#include "../../runtime/function.hpp"
#include "../../runtime/imports.hpp"
#include "../../runtime/names.hpp"
#include "../stubgen_child.hpp"
#include "common.hpp"
#include "entries.hpp"

using rt::Ref;

namespace modules::setup_driver {

namespace {

// Values BuildPy.run reads, fixed when create makes the class.
enum RunCell { kNuitkaCommands, kStubgen, kBuildPy };

int dist_builds_with_nuitka(PyObject* self, PyObject* nuitka_commands) {
    // not self.dry_run
    Ref dry_run = rt::attr(self, RT_STR("dry_run"));
    int dry = dry_run ? PyObject_IsTrue(dry_run.get()) : -1;
    if (dry != 0)
        return dry < 0 ? -1 : 0;
    // and "build" in cmdclasses
    Ref cmdclasses = rt::attr(rt::attr(self, RT_STR("distribution")).get(), RT_STR("cmdclass"));
    PyObject* build = RT_STR("build");
    if (!cmdclasses)
        return -1;
    int registered = PySequence_Contains(cmdclasses.get(), build);
    if (registered <= 0)
        return registered;
    // and cmdclasses["build"] == NuitkaDistutilCommands.build
    Ref entry = Ref::steal(PyObject_GetItem(cmdclasses.get(), build));
    if (!entry)
        return -1;
    Ref nuitka_build = rt::attr(nuitka_commands, RT_STR("build"));
    if (!nuitka_build)
        return -1;
    Ref same = Ref::steal(PyObject_RichCompare(entry.get(), nuitka_build.get(), Py_EQ));
    return same ? PyObject_IsTrue(same.get()) : -1;
}

// Whether the module file `path` under `root` ships in a package: its top
// directory is a package, and no directory on the way is one that discovery
// passes over (hidden, a cache, egg-info, a name that is no identifier).
// Anything else would get a stub at the top of the wheel, under its bare name.
int is_package_module(PyObject* root, PyObject* path) {
    Ref relative = rt::call_method(path, RT_STR("relative_to"), {root});
    Ref parts = relative ? rt::attr(relative.get(), RT_STR("parts")) : Ref();
    if (!parts || !PyTuple_Check(parts.get()))
        return parts ? 0 : -1;
    Py_ssize_t count = PyTuple_GET_SIZE(parts.get());
    if (count < 2)
        return 0;
    for (Py_ssize_t i = 0; i + 1 < count; ++i) {
        PyObject* part = PyTuple_GET_ITEM(parts.get(), i);
        const char* utf8 = PyUnicode_AsUTF8(part);
        if (utf8 == nullptr)
            return -1;
        if (is_ignored_entry(utf8) || !PyUnicode_IsIdentifier(part))
            return 0;
    }
    Ref top = rt::truediv(root, PyTuple_GET_ITEM(parts.get(), 0));
    return rt::call_test(rt::truediv(top.get(), RT_STR("__init__.py")).get(), RT_STR("is_file"));
}

// The sources stubgen writes stubs for: every module under SOURCE_PATH that
// ships in a package and has no stub of its own beside it. The project's own stubs ship as they are
// (setuptools copies *.pyi files as package data).
//     [str(path) for path in sorted(Path(str(SOURCE_PATH)).rglob("*.py"))
//      if is_package_module(path) and not path.with_suffix(".pyi").exists()]
Ref unstubbed_sources(PyObject* globals) {
    Ref source = rt::str(global(globals, RT_STR("SOURCE_PATH")).get());
    if (!source)
        return {};
    Ref root = rt::call(global(globals, RT_STR("Path")).get(), {source.get()});
    Ref found = rt::call_method(root.get(), RT_STR("rglob"), {RT_STR("*.py")});
    if (!found)
        return {};
    Ref paths = Ref::steal(PySequence_List(found.get()));
    if (!paths || PyList_Sort(paths.get()) < 0)
        return {};
    Ref sources = Ref::steal(PyList_New(0));
    if (!sources)
        return {};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(paths.get()); ++i) {
        PyObject* path = PyList_GET_ITEM(paths.get(), i);
        int shipped = is_package_module(root.get(), path);
        if (shipped <= 0) {
            if (shipped < 0)
                return {};
            continue;
        }
        Ref stub = rt::call_method(path, RT_STR("with_suffix"), {RT_STR(".pyi")});
        int has_stub = stub ? rt::call_test(stub.get(), RT_STR("exists")) : -1;
        if (has_stub < 0)
            return {};
        if (has_stub)
            continue;
        Ref text = rt::str(path);
        if (!text || PyList_Append(sources.get(), text.get()) < 0)
            return {};
    }
    return sources;
}

// stubgen.generate_stubs(options) with os.environ["MYPY_CACHE_DIR"] set to
// os.devnull meanwhile and as it was afterwards: mypy would otherwise leave
// its cache in the working directory, which is the project's root.
Ref generate_stubs(PyObject* globals, PyObject* stubgen, PyObject* options) {
    Ref os = rt::import_name(RT_STR("os"), globals, nullptr, 0);
    Ref environ = rt::attr(os.get(), RT_STR("environ"));
    if (!environ)
        return {};
    Ref devnull = rt::attr(os.get(), RT_STR("devnull"));
    if (!devnull)
        return {};
    PyObject* key = RT_STR("MYPY_CACHE_DIR");
    Ref previous = rt::call_method(environ.get(), RT_STR("get"), {key});
    if (!previous || PyObject_SetItem(environ.get(), key, devnull.get()) < 0)
        return {};
    Ref written = rt::call_method(stubgen, RT_STR("generate_stubs"), {options});
    return rt::try_finally(written, [&] {
        if (previous.get() == Py_None)
            return PyObject_DelItem(environ.get(), key);
        return PyObject_SetItem(environ.get(), key, previous.get());
    });
}

// BuildPy.run(self) -> None: stubs for the sources when Nuitka builds, then build_py's work.
PyObject* build_py_run(PyObject* function, PyObject* const* args) {
    PyObject* globals = rt::function_globals(function);
    PyObject* self = args[0];
    PyObject* stubgen = rt::function_cell(function, kStubgen);
    // False: the project turned stubs off.
    int write_stubs =
        stubgen == Py_False
            ? 0
            : dist_builds_with_nuitka(self, rt::function_cell(function, kNuitkaCommands));
    if (write_stubs < 0)
        return nullptr;
    if (write_stubs && stubgen == Py_None) {
        // mypy is not loaded here: stubgen runs in a child while Nuitka compiles.
        Ref build_lib = rt::str(rt::attr(self, RT_STR("build_lib")).get());
        Ref sources = build_lib ? unstubbed_sources(globals) : Ref();
        if (!sources)
            return nullptr;
        if (PyList_GET_SIZE(sources.get()) > 0 && start_stubgen(build_lib.get(), sources.get()) < 0)
            return nullptr;
    } else if (write_stubs) {
        // options = stubgen.parse_options(["-o", str(self.build_lib), *unstubbed_sources])
        Ref parse_options = rt::attr(stubgen, RT_STR("parse_options"));
        if (!parse_options)
            return nullptr;
        Ref build_lib = rt::str(rt::attr(self, RT_STR("build_lib")).get());
        if (!build_lib)
            return nullptr;
        Ref sources = unstubbed_sources(globals);
        if (!sources)
            return nullptr;
        Ref head = Ref::steal(PyList_New(2));
        if (head) {
            PyList_SET_ITEM(head.get(), 0, Py_NewRef(RT_STR("-o")));
            PyList_SET_ITEM(head.get(), 1, Py_NewRef(build_lib.get()));
        }
        Ref argv = head ? Ref::steal(PySequence_Concat(head.get(), sources.get())) : Ref();
        if (!argv)
            return nullptr;
        if (PyList_GET_SIZE(sources.get()) > 0) {
            Ref options = rt::call(parse_options.get(), {argv.get()});
            if (!options || !generate_stubs(globals, stubgen, options.get())) {
                add_stubs_off_note();
                return nullptr;
            }
        }
    }
    // return super(BuildPy, self).run()
    PyObject* cls = rt::function_cell(function, kBuildPy);
    Ref base = rt::call(global(globals, RT_STR("super")).get(), {cls, self});
    return rt::call_method(base.get(), RT_STR("run")).release();
}

const char* const run_params[] = {"self"};
const rt::FunctionDef run_def = {"run", "create.<locals>.BuildPy.run", run_params, 1, build_py_run};

struct BuildPyContext {
    PyObject* globals;
    PyObject* cells;
    Ref run;
};

int build_py_body(PyObject* ns, void* context) {
    BuildPyContext& ctx = *static_cast<BuildPyContext*>(context);
    Ref module_name = rt::lookup_class_name(ns, ctx.globals, RT_STR("__name__"));
    if (!module_name || rt::bind(ns, RT_STR("__module__"), module_name.get()) < 0)
        return -1;
    if (rt::bind(ns, RT_STR("__qualname__"), RT_STR("create.<locals>.BuildPy")) < 0)
        return -1;
    Ref annotations = rt::annotations({{"return", Py_None}});
    if (!annotations)
        return -1;
    ctx.run = rt::make_function(run_def, ctx.globals, nullptr, annotations.get(), ctx.cells);
    if (!ctx.run || rt::bind(ns, RT_STR("run"), ctx.run.get()) < 0)
        return -1;
    return 0;
}

} // namespace

// class BuildPy(build_py): def run(self) -> None: ...
Ref build_py_class(PyObject* globals, PyObject* nuitka_commands, PyObject* stubgen) {
    Ref base = global(globals, RT_STR("build_py"));
    if (!base)
        return {};
    Ref bases = Ref::steal(PyTuple_Pack(1, base.get()));
    Ref cells = bases ? Ref::steal(PyTuple_Pack(3, nuitka_commands, stubgen, Py_None)) : Ref();
    if (!cells)
        return {};
    BuildPyContext context{globals, cells.get(), {}};
    Ref cls = rt::build_class("BuildPy", bases.get(), build_py_body, &context);
    if (!cls)
        return {};
    rt::function_set_cell(context.run.get(), kBuildPy, cls.get());
    return cls;
}

} // namespace modules::setup_driver
