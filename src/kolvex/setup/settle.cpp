#include "settle.hpp"

#include "../../runtime/blocks.hpp"
#include "../../runtime/expressions.hpp"
#include "../../runtime/imports.hpp"
#include "../../runtime/names.hpp"
#include "../project.hpp"
#include "common.hpp"
#include "config.hpp"
#include "discovery.hpp"
#include "project_name.hpp"
#include "read_failures.hpp"

#include <string_view>

using rt::Ref;

namespace modules::setup_driver {

namespace {

// A valid distribution name (PEP 508): ASCII letters and digits, with ".",
// "_" and "-" between them.
bool is_distribution_name(std::string_view name) {
    auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (name.empty() || !alnum(name.front()) || !alnum(name.back()))
        return false;
    for (char c : name) {
        if (!alnum(c) && c != '.' && c != '_' && c != '-')
            return false;
    }
    return true;
}

// [tool.setuptools_scm] gives the version only with setuptools-scm in the
// build environment; without it setuptools would number the wheel 0.0.0.
int check_scm_installed() {
    Ref spec = rt::call(rt::imported_attr("importlib.util", "find_spec").get(),
                        {RT_STR("setuptools_scm")});
    if (!spec)
        return -1;
    if (spec.get() != Py_None)
        return 0;
    PyErr_SetString(PyExc_Exception,
                    "pyproject.toml takes the project's version from git through "
                    "[tool.setuptools_scm], but setuptools-scm is not installed in the build "
                    "environment, so nothing would give the version: add \"setuptools-scm\" to "
                    "[build-system] requires in pyproject.toml, beside kolvex");
    return -1;
}

// What setup() would otherwise build without a word: a project without a
// version anywhere (setuptools would call it 0.0.0), or one whose name is no
// distribution name. setup.cfg and pyproject.toml are read only then.
int check_name_and_version(PyObject* globals, const Project& project) {
    PyObject* name = project.name.get();
    PyObject* version = project.version.get();
    bool no_version = PyUnicode_Check(version) && PyUnicode_GET_LENGTH(version) == 0;
    const char* name_text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : "";
    if (name_text == nullptr)
        return -1;
    bool bad_name = PyUnicode_Check(name) && !is_distribution_name(name_text);
    if (!no_version && !bad_name)
        return 0;
    Ref setup_cfg = global(globals, RT_STR("SETUP_CFG"));
    Ref cfg = setup_cfg ? read_config(globals, setup_cfg.get()) : Ref();
    Ref pyproject = cfg ? read_pyproject(globals) : Ref();
    if (!pyproject)
        return -1;
    if (bad_name && !project::static_name(pyproject.get())) {
        int in_cfg = has_option(cfg.get(), RT_STR("name"));
        if (in_cfg < 0)
            return -1;
        PyErr_Format(PyExc_Exception,
                     "the project's name %R (%s) is no valid distribution name, which has only "
                     "ASCII letters, digits and \".\", \"_\", \"-\" between them; set one as name "
                     "= \"...\" in the [project] table of pyproject.toml%s",
                     name,
                     in_cfg ? "from the [metadata] section of setup.cfg"
                            : "the name of its package under src/",
                     in_cfg ? ", or mend it in setup.cfg"
                            : " or in the [metadata] section of setup.cfg");
        return -1;
    }
    if (!no_version)
        return 0;
    int in_cfg = has_option(cfg.get(), RT_STR("version"));
    if (in_cfg != 0)
        return in_cfg < 0 ? -1 : 0;
    if (project::only_scm_version(pyproject.get()))
        return check_scm_installed();
    if (project::declares_version(pyproject.get()))
        return 0;
    PyErr_Format(PyExc_Exception,
                 "kolvex found no version for the project %R; set it in one of three places: "
                 "version in the [metadata] section of setup.cfg; a static version = \"...\" in "
                 "the [project] table of pyproject.toml, or version under "
                 "[tool.setuptools.dynamic] there; or __version__ = \"...\" in the package's "
                 "src/<package>/__init__.py, where kolvex reads it when the project's name is "
                 "the package's",
                 name);
    // The import that stopped the package before it bound one, if any.
    if (Ref note = stopped_import_note()) {
        rt::ExceptBlock error;
        if (!rt::call_method(error.exception(), RT_STR("add_note"), {note.get()}))
            return -1;
        error.reraise();
    }
    return -1;
}

// The fields a [project] table gives itself are setuptools' to take from it:
// an author of kolvex's beside authors with e-mail addresses there would be
// written as one more field. A field listed in [project] dynamic that kolvex
// has no value for would stop setuptools with a bare "No configuration found
// for dynamic": no summary is an empty one, which setuptools leaves out; no
// author is an error that says what to set.
int fit_project_table(PyObject* globals, Project& project) {
    Ref pyproject = read_pyproject(globals);
    if (!pyproject)
        return -1;
    if (project::project_has(pyproject.get(), "authors"))
        project.author = Ref::borrow(RT_STR(""));
    if (project::project_has(pyproject.get(), "description"))
        project.desc = Ref::borrow(Py_None);
    if (project.desc.get() == Py_None && project::lists_dynamic(pyproject.get(), "description"))
        project.desc = Ref::borrow(RT_STR(""));
    PyObject* author = project.author.get();
    if (!project::lists_dynamic(pyproject.get(), "authors") || !PyUnicode_Check(author) ||
        PyUnicode_GET_LENGTH(author) > 0)
        return 0;
    Ref setup_cfg = global(globals, RT_STR("SETUP_CFG"));
    Ref cfg = setup_cfg ? read_config(globals, setup_cfg.get()) : Ref();
    int in_cfg = cfg ? has_option(cfg.get(), RT_STR("author")) : -1;
    if (in_cfg != 0)
        return in_cfg < 0 ? -1 : 0;
    // The package's own file, when the project's name is the package's.
    Ref package;
    if (PyUnicode_Check(project.name.get()) &&
        package_named(project.packages.get(), project.name.get(), package) < 0)
        return -1;
    Ref source = rt::str(global(globals, RT_STR("SOURCE_PATH")).get());
    if (!source)
        return -1;
    Ref file =
        Ref::steal(package ? PyUnicode_FromFormat("%U/%U/__init__.py", source.get(), package.get())
                           : PyUnicode_FromFormat("%U/<package>/__init__.py", source.get()));
    if (!file)
        return -1;
    PyErr_Format(PyExc_Exception,
                 "\"authors\" is listed in dynamic of the [project] table of pyproject.toml, but "
                 "kolvex found no author for the project %R: set __author__ = \"...\" in %U (a "
                 "list of names also works) or author in the [metadata] section of setup.cfg, or "
                 "take \"authors\" out of dynamic",
                 project.name.get(), file.get());
    return -1;
}

} // namespace

int settle_project(PyObject* globals, PyObject* src_dir, Project& project) {
    // all_packages, packages = get_packages(src_dir)
    Ref found = rt::call(global(globals, RT_STR("get_packages")).get(), {src_dir});
    Ref lists[2];
    if (!found || rt::unpack(found.get(), 2, lists) < 0)
        return -1;
    project.all_packages = lists[0];
    project.packages = lists[1];
    // A module beside the packages ships too, and a project may be one module;
    // so does a module that lies loose in a namespace directory, as setuptools'
    // own discovery ships it.
    project.modules = lone_modules(globals, src_dir);
    if (!project.modules)
        return -1;

    // name, version, author, desc = load_setup_meta(SETUP_CFG, packages)
    Ref load_setup_meta_func = global(globals, RT_STR("load_setup_meta"));
    if (!load_setup_meta_func)
        return -1;
    Ref setup_cfg = global(globals, RT_STR("SETUP_CFG"));
    Ref meta = rt::call(load_setup_meta_func.get(), {setup_cfg.get(), project.packages.get()});
    Ref fields[4];
    if (!meta || rt::unpack(meta.get(), 4, fields) < 0)
        return -1;
    project.name = fields[0];
    project.version = fields[1];
    project.author = fields[2];
    project.desc = fields[3];
    if (check_name_and_version(globals, project) < 0)
        return -1;
    return fit_project_table(globals, project);
}

} // namespace modules::setup_driver
