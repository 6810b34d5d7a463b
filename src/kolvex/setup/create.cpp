#include "create.hpp"

#include <cstddef>

#include "../../runtime/blocks.hpp"
#include "../../runtime/expressions.hpp"
#include "../../runtime/function.hpp"
#include "../../runtime/imports.hpp"
#include "../../runtime/names.hpp"
#include "../../compiling/bytecode_report.hpp"
#include "../../compiling/kept_source.hpp"
#include "../../compiling/setup_cache.hpp"
#include "../../compiling/stubgen_child.hpp"
#include "build_py.hpp"
#include "common.hpp"
#include "nuitka_options.hpp"
#include "package_data.hpp"
#include "settle.hpp"
#include "setup_call.hpp"

using rt::Ref;

namespace modules::setup_driver {

namespace {

// from <package>.distutils import <module>, null with the error set.
Ref import_nuitka_commands(PyObject* globals, PyObject* dotted, PyObject* module) {
    Ref top = rt::import_name(dotted, globals, nullptr, 0);
    Ref distutils = top ? rt::import_from(top.get(), RT_STR("distutils")) : Ref();
    return distutils ? rt::import_from(distutils.get(), module) : Ref();
}

// The Nuitka command module and mypy's stubgen, or -1 with the ImportError set.
int import_compilers(PyObject* globals, Ref& nuitka_commands, Ref& stubgen) {
    nuitka_commands = import_nuitka_commands(globals, RT_STR("nuitka.distutils.DistutilCommands"),
                                             RT_STR("DistutilCommands"));
    if (!nuitka_commands) {
        // Nuitka 4 renamed the module; without this every build would silently come out plain.
        if (!PyErr_ExceptionMatches(PyExc_ImportError))
            return -1;
        PyErr_Clear();
        nuitka_commands = import_nuitka_commands(
            globals, RT_STR("nuitka.distutils.DistutilsCommands"), RT_STR("DistutilsCommands"));
        if (!nuitka_commands)
            return -1;
    }
    // mypy's stubgen, here when mypy is loaded already, else in a child (None).
    int where = find_stubgen(globals, stubgen);
    if (where < 0)
        return -1;
    if (where == 0)
        stubgen = Ref::borrow(Py_None);
    return 0;
}

// Commands of a setup run that reach Nuitka's or stubgen's work.
constexpr const char* kBuildingCommands[] = {
    "build",   "build_py",    "build_ext", "build_clib",    "build_scripts",
    "bdist",   "bdist_wheel", "bdist_egg", "bdist_dumb",    "bdist_rpm",
    "install", "install_lib", "develop",   "editable_wheel"};
constexpr const char* kMetadataCommands[] = {"egg_info", "sdist", "dist_info"};

template <size_t N> bool one_of(PyObject* word, const char* const (&names)[N]) {
    for (const char* name : names) {
        if (PyUnicode_CompareWithASCIIString(word, name) == 0)
            return true;
    }
    return false;
}

int hook_runs = 0; // HookSetupRun objects alive

// 1 when the hook's setup run (setuptools gives its commands in sys.argv)
// writes only metadata or an sdist, as the requirement hooks,
// prepare_metadata_for_build_wheel and build_sdist do: such a run reaches
// neither Nuitka nor stubgen, and what it writes is the same without them.
// 0 for anything else, -1 with the error set.
int writes_no_wheel() {
    if (hook_runs == 0)
        return 0;
    PyObject* argv = PySys_GetObject("argv");
    if (argv == nullptr || !PyList_Check(argv))
        return 0;
    Ref words = Ref::steal(PyList_GetSlice(argv, 1, PY_SSIZE_T_MAX));
    if (!words)
        return -1;
    bool metadata = false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(words.get()); ++i) {
        PyObject* word = PyList_GET_ITEM(words.get(), i);
        if (!PyUnicode_Check(word) || one_of(word, kBuildingCommands))
            return 0;
        metadata |= one_of(word, kMetadataCommands);
    }
    return metadata ? 1 : 0;
}

// The package-data and package-directory mappings of a setup() call, with
// the data folders that the package data names joined to the package list
// (every route, so an sdist holds what the wheel will): 0, or -1 with the
// error set.
int data_and_directories(PyObject* globals, PyObject* src_dir, const Project& project,
                         Ref& package_data, Ref& package_dir) {
    package_data = package_data_of(globals, project.packages.get());
    if (!package_data ||
        add_data_packages(globals, src_dir, project.all_packages.get(), package_data.get()) < 0)
        return -1;
    package_dir = package_dir_of(src_dir);
    return package_dir ? 0 : -1;
}

// create() for a run that writes no wheel: the same checks of the project
// and its Nuitka table, and the setup() call without Nuitka's commands,
// which such a run never reaches.
PyObject* create_without_compilers(PyObject* globals, PyObject* src_dir) {
    Project project;
    if (settle_project(globals, src_dir, project) < 0)
        return nullptr;
    Ref setup = global(globals, RT_STR("setup"));
    Ref package_data, package_dir;
    if (!setup || data_and_directories(globals, src_dir, project, package_data, package_dir) < 0)
        return nullptr;
    Ref listed, pyproject;
    int with_stubs = 1; // checked with the table; such a run writes none
    Ref options = nuitka_options(globals, listed, pyproject, with_stubs);
    KeptSource kept;
    if (!options || find_kept_source(globals, src_dir, project.all_packages.get(), listed.get(),
                                     pyproject.get(), kept) < 0)
        return nullptr;
    Ref result = call_setup(globals, setup.get(), src_dir, project, package_data.get(),
                            package_dir.get(), options.get());
    if (!result)
        return nullptr;
    Py_RETURN_NONE;
}

// except ImportError: return create_no_compile(src_dir)
// The ImportError is the handled exception while the plain build runs, so
// that an error of the fallback carries it as its context.
PyObject* fall_back(PyObject* globals, PyObject* src_dir) {
    rt::ExceptBlock handled;
    return rt::call(global(globals, RT_STR("create_no_compile")).get(), {src_dir}).release();
}

} // namespace

// create_no_compile(src_dir: str = SOURCE_DIRECTORY) -> None
PyObject* create_no_compile(PyObject* function, PyObject* const* args) {
    PyObject* globals = rt::function_globals(function);
    PyObject* src_dir = args[0];
    Project project;
    if (settle_project(globals, src_dir, project) < 0)
        return nullptr;
    Ref setup = global(globals, RT_STR("setup"));
    if (!setup)
        return nullptr;
    Ref package_data, package_dir;
    if (data_and_directories(globals, src_dir, project, package_data, package_dir) < 0)
        return nullptr;
    Ref options = Ref::steal(PyDict_New());
    if (!options)
        return nullptr;
    Ref result = call_setup(globals, setup.get(), src_dir, project, package_data.get(),
                            package_dir.get(), options.get());
    if (!result)
        return nullptr;
    Py_RETURN_NONE;
}

// create(src_dir: str = SOURCE_DIRECTORY) -> None
PyObject* create(PyObject* function, PyObject* const* args) {
    PyObject* globals = rt::function_globals(function);
    PyObject* src_dir = args[0];
    int metadata_only = writes_no_wheel();
    if (metadata_only != 0)
        return metadata_only < 0 ? nullptr : create_without_compilers(globals, src_dir);
    Ref nuitka_commands, stubgen;
    if (import_compilers(globals, nuitka_commands, stubgen) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError))
            return nullptr;
        return fall_back(globals, src_dir);
    }

    Project project;
    if (settle_project(globals, src_dir, project) < 0)
        return nullptr;

    // The project's settings first: with stubs off, BuildPy writes none
    // (False in place of stubgen).
    Ref listed, pyproject;
    int with_stubs = 1;
    Ref options = nuitka_options(globals, listed, pyproject, with_stubs);
    if (!options)
        return nullptr;

    // Modules shipped as source stay out of the compile, so the option line
    // (and with it the cache key) names each of them.
    KeptSource kept;
    Ref nuitka_table;
    if (find_kept_source(globals, src_dir, project.all_packages.get(), listed.get(),
                         pyproject.get(), kept) < 0 ||
        rt::dict_get(options.get(), RT_STR("nuitka"), nuitka_table) <= 0 ||
        exclude_from_compile(nuitka_table.get(), kept) < 0)
        return nullptr;
    Ref build_py = build_py_class(globals, nuitka_commands.get(),
                                  with_stubs ? stubgen.get() : Py_False, kept.names.get());
    if (!build_py)
        return nullptr;

    Ref setup = global(globals, RT_STR("setup"));
    if (!setup)
        return nullptr;
    Ref cmdclass = single_entry(RT_STR("build_py"), build_py.get());
    Ref package_data, package_dir;
    if (!cmdclass || data_and_directories(globals, src_dir, project, package_data, package_dir) < 0)
        return nullptr;
    // Unchanged packages come from the result cache instead of the compiler.
    CompileCacheScope cache(nuitka_commands.get(), project.all_packages.get());
    if (!cache.ok())
        return nullptr;
    // The modules Nuitka kept as bytecode are named once each compile is read.
    BytecodeReportScope bytecode(nuitka_commands.get());
    if (!bytecode.ok())
        return nullptr;
    // Stubs written in a child join the build when Nuitka's compile is done.
    StubgenScope stubs(nuitka_commands.get());
    if (!stubs.ok())
        return nullptr;
    // Made after the cache, which finds its seam through the compile step's namespace.
    // With no stubs, no empty py.typed of kolvex's: it would claim types the wheel lacks.
    Ref no_packages = Ref::steal(PyList_New(0));
    if (!no_packages)
        return nullptr;
    KeptSourceScope keep(nuitka_commands.get(), globals, src_dir, kept,
                         with_stubs ? project.packages.get() : no_packages.get());
    if (!keep.ok())
        return nullptr;
    Ref result = call_setup(globals, setup.get(), src_dir, project, package_data.get(),
                            package_dir.get(), options.get(), cmdclass.get());
    if (!result || stubs.finish() < 0)
        return nullptr;
    Py_RETURN_NONE;
}

HookSetupRun::HookSetupRun() {
    ++hook_runs;
}

HookSetupRun::~HookSetupRun() {
    --hook_runs;
}

} // namespace modules::setup_driver
