#include "metadata.hpp"

#include "../../runtime/blocks.hpp"
#include "../../runtime/expressions.hpp"
#include "../../runtime/function.hpp"
#include "../../runtime/names.hpp"
#include "../project.hpp"
#include "common.hpp"
#include "config.hpp"
#include "discovery.hpp"
#include "layout_notes.hpp"
#include "literal_metadata.hpp"
#include "load_module.hpp"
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

// The package's (or the module's) metadata attributes, where one that
// running its code did not bind (it stopped at an import the build
// environment lacks, before the assignment) comes from the literal in the
// file itself.
struct PackageMetadata {
    PyObject* globals;
    PyObject* file;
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
            if (!literals && !(literals = literal_metadata(file)))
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

// Whether the project is one module, src/<name>.py, or one loose in a
// namespace directory (src/ns/tool.py for ns.tool): 1, 0, or -1 with the
// error set.
int is_top_level_module(PyObject* globals, PyObject* name) {
    if (!PyUnicode_Check(name))
        return 0;
    if (!PyUnicode_IsIdentifier(name)) {
        Ref found = lone_modules(globals, global(globals, RT_STR("SOURCE_PATH")).get());
        return found ? PySequence_Contains(found.get(), name) : -1;
    }
    Ref file_name = Ref::steal(PyUnicode_FromFormat("%U.py", name));
    Ref file = file_name
                   ? rt::truediv(global(globals, RT_STR("SOURCE_PATH")).get(), file_name.get())
                   : Ref();
    return file ? rt::call_test(file.get(), RT_STR("is_file")) : -1;
}

// Whether the "metadata" section of setup.cfg gives version, author and
// description, leaving the package nothing to give: 1, 0, or -1 with the
// error set.
int gives_every_field(PyObject* cfg) {
    for (PyObject* option : {RT_STR("version"), RT_STR("author"), RT_STR("description")}) {
        int present = has_option(cfg, option);
        if (present <= 0)
            return present;
    }
    return 1;
}

// With no package under src/, the module the metadata comes from: the only
// top-level one, or the one a static [project] name chooses among several
// or among those loose in a namespace, which are never taken unnamed (a
// package directory that lacks its __init__.py looks the same). 1 with name
// and module set, 0 when there is none to take, -1 with the error set.
int module_choice(PyObject* globals, Ref& name, Ref& module) {
    Ref found = top_level_modules(globals, global(globals, RT_STR("SOURCE_PATH")).get());
    if (!found)
        return -1;
    if (PyList_GET_SIZE(found.get()) == 1) {
        name = module = Ref::borrow(PyList_GET_ITEM(found.get(), 0));
        return 1;
    }
    found = lone_modules(globals, global(globals, RT_STR("SOURCE_PATH")).get());
    if (!found)
        return -1;
    if (PyList_GET_SIZE(found.get()) != 1)
        return project_name_choice(globals, found.get(), name, module);
    // The one loose module, when the static name is its own.
    Ref pyproject = read_pyproject(globals);
    Ref static_name = pyproject ? project::static_name(pyproject.get()) : Ref();
    if (!static_name)
        return pyproject ? 0 : -1;
    int named = package_named(found.get(), static_name.get(), module);
    if (named > 0)
        name = static_name;
    return named;
}

// The module the metadata comes from, run from the tree: the package by
// load_module as the module binds it; a namespace member (a dotted name) or
// a lone module (top-level, or loose in a namespace) from its own file.
// `file` is set to the file read.
Ref load_source(PyObject* globals, PyObject* package, PyObject* lone_module, Ref& file) {
    Ref source = global(globals, RT_STR("SOURCE_PATH"));
    if (!source)
        return {};
    if (lone_module != nullptr) {
        Ref relative = Ref::steal(PyUnicode_Replace(lone_module, RT_STR("."), RT_STR("/"), -1));
        Ref file_name =
            relative ? Ref::steal(PyUnicode_FromFormat("%U.py", relative.get())) : Ref();
        file = file_name ? rt::truediv(source.get(), file_name.get()) : Ref();
        return file ? run_source(globals, lone_module, file.get(), nullptr) : Ref();
    }
    int dotted = PySequence_Contains(package, RT_STR("."));
    if (dotted < 0)
        return {};
    Ref directory =
        dotted ? package_directory(source.get(), package) : rt::truediv(source.get(), package);
    file = directory ? rt::truediv(directory.get(), RT_STR("__init__.py")) : Ref();
    if (!file)
        return {};
    if (dotted)
        return run_source(globals, package, file.get(), directory.get());
    return rt::call(global(globals, RT_STR("load_module")).get(), {package});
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

    // The project's name, and the package (or the module of a project that
    // is one) its metadata comes from, if any.
    Ref name, package, lone_module;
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
        // Matched only after normalisation, the package runs only to give a
        // field the file leaves open: one that needs the application's
        // settings builds as it did before the names were matched so.
        if (package && PyUnicode_Compare(package.get(), name.get()) != 0) {
            int gives_all = gives_every_field(cfg.get());
            if (gives_all < 0)
                return nullptr;
            if (gives_all)
                package = Ref();
        }
        if (!package) {
            int is_module = is_top_level_module(globals, name.get());
            if (is_module < 0)
                return nullptr;
            if (is_module)
                lone_module = name;
        }
    } else {
        // name, = modules
        int unpacked = rt::unpack(modules, 1, &name);
        if (unpacked == rt::kWrongCount) {
            // Unless a static [project] name chooses among several packages,
            // or the project is a module: the only one, or one of several
            // that the name chooses.
            rt::SavedError error;
            Py_ssize_t count = PyObject_Length(modules);
            // An iterator, which project_name_choice reads; an interrupt in
            // a __len__ of the caller's stays.
            if (count < 0 && rt::pass_over_error() < 0)
                return nullptr;
            int chosen = count == 0 ? module_choice(globals, name, lone_module)
                                    : project_name_choice(globals, modules, name, package);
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
    if (package || lone_module) {
        Ref file;
        Ref module = load_source(globals, package.get(), lone_module.get(), file);
        Ref location = module ? rt::str(file.get()) : Ref();
        if (!location)
            return nullptr;
        PackageMetadata read{globals, file.get(), module.get(), location.get(), {}};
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
