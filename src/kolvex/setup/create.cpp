#include "create.hpp"

#include "../../runtime/blocks.hpp"
#include "../../runtime/expressions.hpp"
#include "../../runtime/function.hpp"
#include "../../runtime/imports.hpp"
#include "../../runtime/names.hpp"
#include "../kept_source.hpp"
#include "../setup_cache.hpp"
#include "../stubgen_child.hpp"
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
    Ref package_data = package_data_of(globals, project.packages.get());
    if (!package_data ||
        add_data_packages(globals, src_dir, project.all_packages.get(), package_data.get()) < 0)
        return nullptr;
    Ref package_dir = package_dir_of(src_dir);
    if (!package_dir)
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
    Ref nuitka_commands, stubgen;
    if (import_compilers(globals, nuitka_commands, stubgen) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError))
            return nullptr;
        return fall_back(globals, src_dir);
    }

    Project project;
    if (settle_project(globals, src_dir, project) < 0)
        return nullptr;

    Ref build_py = build_py_class(globals, nuitka_commands.get(), stubgen.get());
    if (!build_py)
        return nullptr;

    Ref setup = global(globals, RT_STR("setup"));
    if (!setup)
        return nullptr;
    Ref cmdclass = single_entry(RT_STR("build_py"), build_py.get());
    Ref package_data = cmdclass ? package_data_of(globals, project.packages.get()) : Ref();
    if (package_data &&
        add_data_packages(globals, src_dir, project.all_packages.get(), package_data.get()) < 0)
        return nullptr;
    Ref package_dir = package_data ? package_dir_of(src_dir) : Ref();
    Ref listed, pyproject;
    Ref options = package_dir ? nuitka_options(globals, listed, pyproject) : Ref();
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
    // Unchanged packages come from the result cache instead of the compiler.
    CompileCacheScope cache(nuitka_commands.get(), project.all_packages.get());
    if (!cache.ok())
        return nullptr;
    // Stubs written in a child join the build when Nuitka's compile is done.
    StubgenScope stubs(nuitka_commands.get());
    if (!stubs.ok())
        return nullptr;
    // Made after the cache, which finds its seam through the compile step's namespace.
    KeptSourceScope keep(nuitka_commands.get(), globals, src_dir, kept, project.packages.get());
    if (!keep.ok())
        return nullptr;
    Ref result = call_setup(globals, setup.get(), src_dir, project, package_data.get(),
                            package_dir.get(), options.get(), cmdclass.get());
    if (!result || stubs.finish() < 0)
        return nullptr;
    Py_RETURN_NONE;
}

} // namespace modules::setup_driver
