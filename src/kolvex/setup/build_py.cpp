#include "build_py.hpp"

#include "../../runtime/blocks.hpp"
#include "../../runtime/classes.hpp"
#include "../../runtime/expressions.hpp"
#include "../../runtime/function.hpp"
#include "../../runtime/imports.hpp"
#include "../../runtime/names.hpp"
#include "../../compiling/stubgen_child.hpp"
#include "common.hpp"
#include "shipped_stubs.hpp"
#include "stub_sources.hpp"
#include "syntax_check.hpp"

using rt::Ref;

namespace modules::setup_driver {

namespace {

// Values BuildPy.run reads, fixed when create makes the class.
enum RunCell { kNuitkaCommands, kStubgen, kBuildPy, kKept };

// Returns 1, 0 or -1 with the error set. The tests run in the order of the Python expression and
// stop at the first that decides, so a dry run never looks at cmdclass.
int dist_builds_with_nuitka(PyObject* self, PyObject* nuitka_commands) {
    // not self.dry_run
    Ref dry_run = rt::attr(self, RT_STR("dry_run"));
    int dry = dry_run ? PyObject_IsTrue(dry_run.get()) : -1;
    // Two outcomes leave here: -1 for an error, and 1, a dry run, which becomes the answer 0.
    if (dry != 0)
        return dry < 0 ? -1 : 0;
    // and "build" in cmdclasses
    Ref cmdclasses = rt::attr(rt::attr(self, RT_STR("distribution")).get(), RT_STR("cmdclass"));
    PyObject* build = RT_STR("build");
    if (!cmdclasses)
        return -1;
    // Asking for membership first makes a missing "build" entry a plain no instead of a KeyError
    // from the lookup below.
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
    // Python's == may return an object that is not a bool, so its truth is taken separately.
    Ref same = Ref::steal(PyObject_RichCompare(entry.get(), nuitka_build.get(), Py_EQ));
    return same ? PyObject_IsTrue(same.get()) : -1;
}

// The top-level modules the distribution builds, or None.
Ref distribution_modules(PyObject* self) {
    Ref dist = rt::attr(self, RT_STR("distribution"));
    Ref modules;
    // A missing py_modules is not an error: it yields None, the same as an attribute that is set
    // to None.
    int found = dist ? rt::optional_attr(dist.get(), RT_STR("py_modules"), modules) : -1;
    if (found < 0)
        return {};
    return found ? modules : Ref::borrow(Py_None);
}

// build_lib, or build_lib joined with where when that is not empty.
Ref stub_directory(PyObject* build_lib, PyObject* where) {
    // where must be a str, because the length macro does not check the type. With build_lib
    // "build/lib", a where of "ns" gives "build/lib/ns" on POSIX.
    if (PyUnicode_GET_LENGTH(where) == 0)
        return Ref::borrow(build_lib);
    return rt::call(rt::imported_attr("os.path", "join").get(), {build_lib, where});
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
    // Values in os.environ are strings, so None can only mean that the variable was not set.
    // Everything that can fail beforehand is fetched before the assignment, so an early return
    // leaves the environment untouched.
    Ref previous = rt::call_method(environ.get(), RT_STR("get"), {key});
    if (!previous || PyObject_SetItem(environ.get(), key, devnull.get()) < 0)
        return {};
    Ref written = rt::call_method(stubgen, RT_STR("generate_stubs"), {options});
    // The cleanup runs after a failed generate_stubs too. A variable that was unset is deleted
    // again; one that had a value gets that value back.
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
    int compiled = dist_builds_with_nuitka(self, rt::function_cell(function, kNuitkaCommands));
    if (compiled < 0)
        return nullptr;
    // Before stubgen and any compile: a module that does not compile stops
    // the build here, with what is wrong with it.
    if (compiled && check_syntax(self, rt::function_cell(function, kKept)) < 0)
        return nullptr;
    // False: the project turned stubs off.
    int write_stubs = compiled && stubgen != Py_False;
    if (write_stubs && stubgen == Py_None) {
        // mypy is not loaded here: stubgen runs in a child while Nuitka compiles.
        Ref build_lib = rt::str(rt::attr(self, RT_STR("build_lib")).get());
        Ref py_modules = build_lib ? distribution_modules(self) : Ref();
        Ref groups = py_modules ? stub_sources(globals, py_modules.get()) : Ref();
        Ref unshipped =
            groups ? unshipped_stubs(globals, groups.get(), rt::function_cell(function, kKept))
                   : Ref();
        if (!unshipped)
            return nullptr;
        if (PyList_GET_SIZE(groups.get()) > 0 &&
            start_stubgen(build_lib.get(), groups.get(), unshipped.get()) < 0)
            return nullptr;
    } else if (write_stubs) {
        // for where, sources in stub_sources(...):
        //     options = stubgen.parse_options(["-o", <build_lib/where>, *sources])
        Ref parse_options = rt::attr(stubgen, RT_STR("parse_options"));
        if (!parse_options)
            return nullptr;
        Ref build_lib = rt::str(rt::attr(self, RT_STR("build_lib")).get());
        if (!build_lib)
            return nullptr;
        Ref py_modules = distribution_modules(self);
        Ref groups = py_modules ? stub_sources(globals, py_modules.get()) : Ref();
        Ref unshipped =
            groups ? unshipped_stubs(globals, groups.get(), rt::function_cell(function, kKept))
                   : Ref();
        if (!unshipped)
            return nullptr;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(groups.get()); ++i) {
            PyObject* group = PyList_GET_ITEM(groups.get(), i);
            Ref out = stub_directory(build_lib.get(), PyTuple_GET_ITEM(group, 0));
            Ref head = out ? Ref::steal(PyList_New(2)) : Ref();
            if (head) {
                PyList_SET_ITEM(head.get(), 0, Py_NewRef(RT_STR("-o")));
                PyList_SET_ITEM(head.get(), 1, out.release());
            }
            Ref argv = head ? Ref::steal(PySequence_Concat(head.get(), PyTuple_GET_ITEM(group, 1)))
                            : Ref();
            Ref options = argv ? rt::call(parse_options.get(), {argv.get()}) : Ref();
            if (!options || !generate_stubs(globals, stubgen, options.get())) {
                add_stubs_off_note();
                return nullptr;
            }
        }
        if (drop_stubs(build_lib.get(), unshipped.get()) < 0)
            return nullptr;
    }
    // return super(BuildPy, self).run()
    PyObject* cls = rt::function_cell(function, kBuildPy);
    Ref base = rt::call(global(globals, RT_STR("super")).get(), {cls, self});
    return rt::call_method(base.get(), RT_STR("run")).release();
}

const char* const run_params[] = {"self"};
// The qualified name is that of a class defined inside create, matching the __qualname__ that
// build_py_body sets on the class.
const rt::FunctionDef run_def = {"run", "create.<locals>.BuildPy.run", run_params, 1, build_py_run};

// Carries data both ways through build_class's void pointer: globals and cells go in as borrowed
// pointers that must outlive the call, and run comes out so that its class cell can be filled
// afterwards.
struct BuildPyContext {
    PyObject* globals;
    PyObject* cells;
    Ref run;
};

int build_py_body(PyObject* ns, void* context) {
    BuildPyContext& ctx = *static_cast<BuildPyContext*>(context);
    // A class body takes __module__ from the module's __name__, so BuildPy reports the module
    // whose globals were passed in.
    Ref module_name = rt::lookup_class_name(ns, ctx.globals, RT_STR("__name__"));
    if (!module_name || rt::bind(ns, RT_STR("__module__"), module_name.get()) < 0)
        return -1;
    if (rt::bind(ns, RT_STR("__qualname__"), RT_STR("create.<locals>.BuildPy")) < 0)
        return -1;
    Ref annotations = rt::annotations({{"return", Py_None}});
    if (!annotations)
        return -1;
    // The function is kept in the context as well as in the namespace, because build_py_class
    // needs this very object later.
    ctx.run = rt::make_function(run_def, ctx.globals, nullptr, annotations.get(), ctx.cells);
    if (!ctx.run || rt::bind(ns, RT_STR("run"), ctx.run.get()) < 0)
        return -1;
    return 0;
}

} // namespace

// class BuildPy(build_py): def run(self) -> None: ...
Ref build_py_class(PyObject* globals, PyObject* nuitka_commands, PyObject* stubgen,
                   PyObject* kept) {
    Ref base = global(globals, RT_STR("build_py"));
    if (!base)
        return {};
    Ref bases = Ref::steal(PyTuple_Pack(1, base.get()));
    Ref cells =
        bases ? Ref::steal(PyTuple_Pack(4, nuitka_commands, stubgen, Py_None, kept)) : Ref();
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
