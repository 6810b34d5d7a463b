#include "metadata.hpp"

#include "../../runtime/blocks.hpp"
#include "../../runtime/expressions.hpp"
#include "../../runtime/function.hpp"
#include "../../runtime/names.hpp"
#include "common.hpp"
#include "config.hpp"
#include "layout_notes.hpp"
#include "literal_metadata.hpp"
#include "project_name.hpp"

using rt::Ref;

namespace modules::setup_driver {

namespace {

// getattr(module, name): 1 with out set, 0 when the module has no such
// attribute, -1 with the error set. An ImportError counts as missing as well
// as an AttributeError: a lazy __version__ that asks importlib.metadata about
// the distribution being built raises PackageNotFoundError, since that is not
// installed yet.
int metadata_attr(PyObject* module, PyObject* name, Ref& out) {
    int found = rt::optional_attr(module, name, out);
    if (found < 0 && PyErr_ExceptionMatches(PyExc_ImportError)) {
        PyErr_Clear();
        return 0;
    }
    return found;
}

// The package's metadata attributes, where one that running __init__.py did
// not bind (it stopped at an import the build environment lacks, before the
// assignment) comes from the literal in the file itself.
struct PackageMetadata {
    PyObject* globals;
    PyObject* package;
    PyObject* module;
    Ref literals; // literal_metadata(), read on first need

    // getattr(module, name, <literal>, fallback)
    Ref get(PyObject* name, PyObject* fallback) {
        Ref value;
        int found = metadata_attr(module, name, value);
        if (found != 0)
            return found < 0 ? Ref() : value;
        if (!literals && !(literals = literal_metadata(globals, package)))
            return {};
        int listed = rt::dict_get(literals.get(), name, value);
        if (listed < 0)
            return {};
        return listed ? value : Ref::borrow(fallback);
    }
};

} // namespace

// load_setup_meta(config: Path, modules: List[str]) -> Tuple[str, str, str, str]
PyObject* load_setup_meta(PyObject* function, PyObject* const* args) {
    PyObject* globals = rt::function_globals(function);
    PyObject* config = args[0];
    PyObject* modules = args[1];
    // cfg = ConfigParser(); cfg.read(config)
    Ref cfg = read_config(globals, config);
    if (!cfg)
        return nullptr;

    // The project's name, and the package its metadata comes from, if any.
    Ref name, package;
    int has_name = has_option(cfg.get(), RT_STR("name"));
    if (has_name < 0)
        return nullptr;
    if (has_name) {
        name = metadata_option(cfg.get(), RT_STR("get"), RT_STR("name"));
        if (!name)
            return nullptr;
        int is_project_package = PySequence_Contains(modules, name.get());
        if (is_project_package < 0)
            return nullptr;
        if (is_project_package)
            package = name;
    } else {
        // name, = modules
        int unpacked = rt::unpack(modules, 1, &name);
        if (unpacked == rt::kWrongCount) {
            // Unless a static [project] name chooses among several packages.
            rt::SavedError error;
            int chosen = project_name_choice(globals, modules, name, package);
            if (chosen < 0)
                return nullptr;
            if (chosen == 0) {
                error.restore();
                add_layout_note(globals, modules);
                return nullptr;
            }
        } else if (unpacked < 0) {
            return nullptr;
        } else {
            package = name;
        }
    }

    PyObject* empty = RT_STR("");
    Ref version = Ref::borrow(empty), author = version, desc = version;
    if (package) {
        Ref module = rt::call(global(globals, RT_STR("load_module")).get(), {package.get()});
        if (!module)
            return nullptr;
        PackageMetadata read{globals, package.get(), module.get(), {}};
        int present = has_option(cfg.get(), RT_STR("version"));
        if (present < 0)
            return nullptr;
        if (!present && !(version = read.get(RT_STR("__version__"), empty)))
            return nullptr;
        present = has_option(cfg.get(), RT_STR("author"));
        if (present < 0)
            return nullptr;
        if (!present && !(author = read.get(RT_STR("__author__"), empty)))
            return nullptr;
        present = has_option(cfg.get(), RT_STR("description"));
        if (present < 0)
            return nullptr;
        if (!present) {
            Ref doc;
            int has_doc = metadata_attr(module.get(), RT_STR("__doc__"), doc);
            if (has_doc < 0)
                return nullptr;
            if (!has_doc)
                doc = Ref::borrow(empty);
            if (!(desc = read.get(RT_STR("__desc__"), doc.get())))
                return nullptr;
        }
    }
    return PyTuple_Pack(4, name.get(), version.get(), author.get(), desc.get());
}

} // namespace modules::setup_driver
