#include "metadata.hpp"

#include "../../runtime/blocks.hpp"
#include "../../runtime/expressions.hpp"
#include "../../runtime/function.hpp"
#include "../../runtime/names.hpp"
#include "common.hpp"
#include "config.hpp"
#include "layout_notes.hpp"
#include "literal_metadata.hpp"
#include "metadata_values.hpp"
#include "project_name.hpp"

using rt::Ref;

namespace modules::setup_driver {

namespace {

// getattr(module, name): 1 with out set, 0 when the module has no such
// attribute, -1 with the error set. An ImportError counts as missing as well
// as an AttributeError: a lazy __version__ that asks importlib.metadata about
// the distribution being built raises PackageNotFoundError, since that is not
// installed yet. For an optional attribute any other error of the read does
// too (a module __getattr__ that raises KeyError for names it does not know).
int metadata_attr(PyObject* module, PyObject* name, Ref& out, bool optional) {
    int found = rt::optional_attr(module, name, out);
    if (found < 0 && (PyErr_ExceptionMatches(PyExc_ImportError) ||
                      (optional && PyErr_ExceptionMatches(PyExc_Exception)))) {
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
    PyObject* location; // the file, for the messages
    Ref literals;       // literal_metadata(), read on first need

    // The attribute, or the literal the file binds it to: 1 with out set, 0
    // when the package has neither (None counts as none), -1 with the error
    // set; -2 when reading the attribute raised the error that is set.
    int lookup(PyObject* name, bool optional, Ref& out) {
        int found = metadata_attr(module, name, out, optional);
        if (found < 0)
            return -2;
        if (found == 0) {
            if (!literals && !(literals = literal_metadata(globals, package)))
                return -1;
            found = rt::dict_get(literals.get(), name, out);
        }
        if (found <= 0 || out.get() == Py_None)
            return found < 0 ? -1 : 0;
        return 1;
    }

    // The attribute's text: as lookup(), with -2 folded into -1.
    int find(PyObject* name, bool optional, Ref& out) {
        int found = lookup(name, optional, out);
        if (found <= 0)
            return found < 0 ? -1 : 0;
        out = metadata_text(name, out.get(), location);
        return out ? 1 : -1;
    }

    // find(name) or "", for __author__ and __desc__.
    Ref optional(PyObject* name, PyObject* fallback) {
        Ref value;
        int found = find(name, true, value);
        if (found != 0)
            return found < 0 ? Ref() : value;
        return Ref::borrow(fallback);
    }

    // find("__version__") or "": an error of the read is passed over when
    // pyproject.toml gives the version.
    Ref version() {
        PyObject* name = RT_STR("__version__");
        Ref value;
        int found = lookup(name, false, value);
        if (found > 0)
            return metadata_text(name, value.get(), location);
        if (found == -1 || (found == -2 && (!PyErr_ExceptionMatches(PyExc_Exception) ||
                                            version_read_failed(globals, location) < 0)))
            return {};
        return Ref::borrow(RT_STR(""));
    }

    // The summary: __desc__ as given, else the docstring's first line; None
    // without either.
    Ref summary() {
        Ref doc;
        int has_doc = metadata_attr(module, RT_STR("__doc__"), doc, true);
        if (has_doc < 0)
            return {};
        Ref desc;
        int found = find(RT_STR("__desc__"), true, desc);
        if (found != 0)
            return found < 0 ? Ref() : desc;
        if (!has_doc)
            return Ref::borrow(RT_STR(""));
        if (doc.get() == Py_None)
            return doc;
        doc = metadata_text(RT_STR("__doc__"), doc.get(), location);
        return doc ? docstring_summary(doc.get()) : Ref();
    }
};

// str(SOURCE_PATH / package / "__init__.py"), the file the attributes come from.
Ref package_file(PyObject* globals, PyObject* package) {
    Ref directory = rt::truediv(global(globals, RT_STR("SOURCE_PATH")).get(), package);
    Ref init = directory ? rt::truediv(directory.get(), RT_STR("__init__.py")) : Ref();
    return init ? rt::str(init.get()) : Ref();
}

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
        // The package of that name up to case, "-", "_" and ".": my-pkg is src/my_pkg.
        if (PyUnicode_Check(name.get()) && package_named(modules, name.get(), package) < 0)
            return nullptr;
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
        Ref location = module ? package_file(globals, package.get()) : Ref();
        if (!location)
            return nullptr;
        PackageMetadata read{globals, package.get(), module.get(), location.get(), {}};
        int present = has_option(cfg.get(), RT_STR("version"));
        if (present < 0)
            return nullptr;
        if (!present && !(version = read.version()))
            return nullptr;
        present = has_option(cfg.get(), RT_STR("author"));
        if (present < 0)
            return nullptr;
        if (!present && !(author = read.optional(RT_STR("__author__"), empty)))
            return nullptr;
        present = has_option(cfg.get(), RT_STR("description"));
        if (present < 0)
            return nullptr;
        if (!present && !(desc = read.summary()))
            return nullptr;
    }
    return PyTuple_Pack(4, name.get(), version.get(), author.get(), desc.get());
}

} // namespace modules::setup_driver
