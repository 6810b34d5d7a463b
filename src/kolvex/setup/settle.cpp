#include "settle.hpp"

#include "../../runtime/expressions.hpp"
#include "../../runtime/names.hpp"
#include "../project.hpp"
#include "common.hpp"
#include "config.hpp"
#include "discovery.hpp"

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
    // A module beside the packages ships too, and a project may be one module.
    project.modules = top_level_modules(globals, src_dir);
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
    return check_name_and_version(globals, project);
}

} // namespace modules::setup_driver
