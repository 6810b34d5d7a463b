// The package `kolvex`: its version attributes and the build hooks.
#include "../extension/prologue.hpp"
#include "../runtime/imports.hpp"
#include "../runtime/names.hpp"

using rt::Ref;

namespace modules {

namespace {

// Fills the package's dictionary when the import runs exec_kolvex, which hands path_statement and
// body to run_module. The first supplies __path__, which Python's import system needs on a parent
// before it can load a submodule. The second binds the descriptive attributes and __all__, then
// imports the hooks from kolvex.build. One tuple of hook names serves as both the source of
// __all__ and the from-list. Both steps return 0 or -1 with the exception set.
extension::ModuleFile file = {"kolvex/__init__.py", nullptr};

// __path__ = [os.path.dirname(__file__), os.environ.get("NUITKA_PACKAGE_kolvex", "/not_existing")]
int path_statement(PyObject*, PyObject* dict) {
    // Holds its reference for the life of the process; a failed import leaves it null, so a later
    // call tries again.
    static PyObject* os = nullptr;
    if (os == nullptr) {
        os = PyImport_ImportModule("os");
        if (os == nullptr)
            return -1;
    }
    Ref path = Ref::steal(PyObject_GetAttrString(os, "path"));
    if (!path)
        return -1;
    Ref dirname = Ref::steal(PyObject_GetAttrString(path.get(), "dirname"));
    if (!dirname)
        return -1;
    Ref module_file = rt::lookup_global(dict, RT_STR("__file__"));
    if (!module_file)
        return -1;
    Ref directory = Ref::steal(PyObject_CallOneArg(dirname.get(), module_file.get()));
    if (!directory)
        return -1;
    Ref environ = Ref::steal(PyObject_GetAttrString(os, "environ"));
    if (!environ)
        return -1;
    Ref get = Ref::steal(PyObject_GetAttrString(environ.get(), "get"));
    if (!get)
        return -1;
    // With the variable unset, get returns the second string, so the list has two entries either
    // way: a __file__ of /site/kolvex/__init__.py gives ["/site/kolvex", "/not_existing"].
    Ref extra = Ref::steal(
        PyObject_CallFunction(get.get(), "ss", "NUITKA_PACKAGE_kolvex", "/not_existing"));
    if (!extra)
        return -1;
    Ref list = Ref::steal(Py_BuildValue("[OO]", directory.get(), extra.get()));
    if (!list)
        return -1;
    return rt::bind(dict, "__path__", list.get());
}

int body(PyObject*, PyObject* dict) {
    Ref version = Ref::steal(PyUnicode_FromString("1.0.0"));
    if (!version || rt::bind(dict, "__version__", version.get()) < 0)
        return -1;
    Ref author = Ref::steal(PyUnicode_FromString("zarn"));
    if (!author || rt::bind(dict, "__author__", author.get()) < 0)
        return -1;
    Ref doc = rt::lookup_global(dict, RT_STR("__doc__"));
    if (!doc || rt::bind(dict, "__desc__", doc.get()) < 0)
        return -1;

    // The PEP 517 hooks, then the PEP 660 ones for editable installs.
    Ref hooks = rt::name_tuple({"build_sdist", "build_wheel", "get_requires_for_build_sdist",
                                "get_requires_for_build_wheel", "prepare_metadata_for_build_wheel",
                                "build_editable", "get_requires_for_build_editable",
                                "prepare_metadata_for_build_editable"});
    if (!hooks)
        return -1;
    // __all__ is a list of its own, so changing it later leaves the from-list tuple alone.
    Ref all = Ref::steal(PySequence_List(hooks.get()));
    if (!all || rt::bind(dict, "__all__", all.get()) < 0)
        return -1;

    // from .build import <the hooks>
    Ref build = rt::import_name("build", dict, hooks.get(), 1);
    // Level 1 makes the name relative, kolvex.build, and the non-empty from-list makes the import
    // yield that submodule instead of its parent package.
    if (!build)
        return -1;
    return rt::import_names_into(dict, build.get(), hooks.get());
}

} // namespace

PyObject* exec_kolvex(PyObject* module, extension::ModuleRow* row) {
    static const extension::ModuleStatements statements = {true, path_statement, body};
    return extension::run_module(module, row, file, statements);
}

} // namespace modules
