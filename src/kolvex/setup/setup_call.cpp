#include "setup_call.hpp"

#include "../../runtime/blocks.hpp"
#include "../../runtime/expressions.hpp"
#include "../../runtime/imports.hpp"
#include "code_check.hpp"
#include "common.hpp"
#include "egg_info.hpp"
#include "version_notes.hpp"

using rt::Ref;

namespace modules::setup_driver {

namespace {

// An empty field goes to setup() as None. Since setuptools 69 an empty
// version is rejected before setup.cfg is read, and an empty author is
// written as an empty "Author:" line; with None setuptools takes the field
// from setup.cfg or pyproject.toml, or leaves it out.
PyObject* setup_field(PyObject* value) {
    if (PyUnicode_Check(value) && PyUnicode_GET_LENGTH(value) == 0)
        return Py_None;
    return value;
}

// set(Path(src_dir).glob("*.egg-info"))
Ref egg_infos(PyObject* globals, PyObject* src_dir) {
    Ref directory = rt::call(global(globals, RT_STR("Path")).get(), {src_dir});
    Ref found = rt::call_method(directory.get(), RT_STR("glob"), {RT_STR("*.egg-info")});
    if (!found)
        return {};
    return Ref::steal(PySet_New(found.get()));
}

// for path in egg_infos(src_dir) - before: remove_tree(str(path), False)
int remove_new_egg_infos(PyObject* globals, PyObject* src_dir, PyObject* before) {
    Ref now = egg_infos(globals, src_dir);
    if (!now)
        return -1;
    Ref added = Ref::steal(PyNumber_Subtract(now.get(), before));
    if (!added)
        return -1;
    if (PySet_GET_SIZE(added.get()) == 0)
        return 0;
    // setuptools' own remove_tree, not shutil's: its mkpath remembers the
    // directories it made, and only remove_tree makes it forget them, so
    // the next build in this process makes the egg-info again.
    Ref fromlist = rt::name_tuple({"remove_tree"});
    if (!fromlist)
        return -1;
    Ref dir_util = rt::import_name(RT_STR("distutils.dir_util"), globals, fromlist.get(), 0);
    if (!dir_util)
        return -1;
    Ref remove_tree = rt::import_from(dir_util.get(), RT_STR("remove_tree"));
    if (!remove_tree)
        return -1;
    Ref iter = Ref::steal(PyObject_GetIter(added.get()));
    if (!iter)
        return -1;
    while (Ref path = Ref::steal(PyIter_Next(iter.get()))) {
        Ref path_text = rt::str(path.get());
        if (!path_text || !rt::call(remove_tree.get(), {path_text.get(), Py_False}))
            return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// setup(**kwargs) in a build directory of its own that starts empty and goes
// afterwards, so nothing of an earlier build (compiled modules, stubs, sources
// deleted since) reaches a wheel; the egg-info is written there too, so that
// builds of one tree at once do not share it and the tree stays as it was (an
// egg-info a project's own egg_base puts beside the sources goes afterwards):
//
//     before = set(Path(src_dir).glob("*.egg-info"))
//     try:
//         with tempfile.TemporaryDirectory(prefix="kolvex-build-") as build_dir:
//             command_options.setdefault("build", {})["build_base"] = ("kolvex", build_dir)
//             command_options.setdefault("egg_info", {})["egg_base"] = ("kolvex", build_dir)
//             cwd = os.getcwd()
//             try:
//                 setup(**kwargs)
//             finally:
//                 os.chdir(cwd)
//     finally:
//         for path in set(Path(src_dir).glob("*.egg-info")) - before:
//             remove_tree(str(path), False)
//
// An sdist still holds the egg-info at src_dir/<name>.egg-info (SdistEggInfoScope).
Ref setup_in_own_build_dir(PyObject* globals, PyObject* setup, PyObject* src_dir,
                           PyObject* const* keywords, PyObject* kwnames,
                           PyObject* command_options) {
    Ref before = egg_infos(globals, src_dir);
    if (!before)
        return {};
    Ref temporary_directory =
        rt::attr(rt::import_name(RT_STR("tempfile"), globals, nullptr, 0).get(),
                 RT_STR("TemporaryDirectory"));
    if (!temporary_directory)
        return {};
    PyObject* prefix_arg[] = {RT_STR("kolvex-build-")};
    Ref manager = Ref::steal(
        PyObject_Vectorcall(temporary_directory.get(), prefix_arg, 0, RT_NAMES("prefix")));
    Ref result = rt::with_statement(manager.get(), [&](PyObject* build_dir) -> Ref {
        Ref empty = Ref::steal(PyDict_New());
        if (!empty)
            return {};
        PyObject* build = PyDict_SetDefault(command_options, RT_STR("build"), empty.get());
        if (build == nullptr)
            return {};
        Ref build_base = Ref::steal(PyTuple_Pack(2, RT_STR("kolvex"), build_dir));
        if (!build_base || PyObject_SetItem(build, RT_STR("build_base"), build_base.get()) < 0 ||
            egg_info_under(command_options, build_dir) < 0)
            return {};
        SdistEggInfoScope sdist_egg_info(build_dir, src_dir);
        if (!sdist_egg_info.ok())
            return {};
        // Nuitka's build changes into the build directory and stays there
        // when the compile fails; the caller must not be left in a directory
        // that is removed next.
        Ref os_module = rt::import_name(RT_STR("os"), globals, nullptr, 0);
        Ref cwd = rt::call(rt::attr(os_module.get(), RT_STR("getcwd")).get());
        if (!cwd)
            return {};
        Ref done = Ref::steal(PyObject_Vectorcall(setup, keywords, 0, kwnames));
        return rt::try_finally(done, [&] {
            return rt::call(rt::attr(os_module.get(), RT_STR("chdir")).get(), {cwd.get()}) ? 0 : -1;
        });
    });
    return rt::try_finally(result,
                           [&] { return remove_new_egg_infos(globals, src_dir, before.get()); });
}

// The keywords of one setup() call, in their order.
struct Keywords {
    static constexpr int kMax = 11;
    const char* names[kMax] = {};
    PyObject* values[kMax] = {};
    int count = 0;

    void add(const char* name, PyObject* value) {
        names[count] = name;
        values[count++] = value;
    }
    // The tuple of their names, or null with the error set.
    Ref kwnames() const {
        Ref tuple = Ref::steal(PyTuple_New(count));
        for (int i = 0; tuple && i < count; ++i) {
            PyObject* name = PyUnicode_InternFromString(names[i]);
            if (name == nullptr)
                return {};
            PyTuple_SET_ITEM(tuple.get(), i, name);
        }
        return tuple;
    }
};

// The plain call, or with the compiling keywords when cmdclass is given;
// py_modules only for a project with top-level modules.
Ref setup_call(PyObject* globals, PyObject* setup, PyObject* src_dir, const Project& project,
               PyObject* package_data, PyObject* package_dir, PyObject* options,
               PyObject* cmdclass) {
    Keywords keywords;
    keywords.add("name", project.name.get());
    keywords.add("author", setup_field(project.author.get()));
    keywords.add("version", setup_field(project.version.get()));
    keywords.add("description", project.desc.get());
    keywords.add("packages", project.all_packages.get());
    PyObject* modules = project.modules.get();
    if (modules != nullptr && PyList_Check(modules) && PyList_GET_SIZE(modules) > 0)
        keywords.add("py_modules", modules);
    if (cmdclass != nullptr)
        keywords.add("cmdclass", cmdclass);
    keywords.add("package_data", package_data);
    keywords.add("package_dir", package_dir);
    keywords.add("command_options", options);
    if (cmdclass != nullptr)
        keywords.add("build_with_nuitka", Py_True);
    Ref kwnames = keywords.kwnames();
    if (!kwnames)
        return {};
    // Setuptools' own settings may leave it nothing to build.
    CodeCheckScope check(src_dir, project);
    if (!check.ok())
        return {};
    return setup_in_own_build_dir(globals, setup, src_dir, keywords.values, kwnames.get(), options);
}

} // namespace

// setup(name=..., author=..., version=..., description=..., packages=...,
// [py_modules=...,] [cmdclass=...,] package_data=..., package_dir=...,
// command_options=... [, build_with_nuitka=True]); setuptools' errors about
// the version get a note in kolvex's terms.
Ref call_setup(PyObject* globals, PyObject* setup, PyObject* src_dir, const Project& project,
               PyObject* package_data, PyObject* package_dir, PyObject* options,
               PyObject* cmdclass) {
    Ref result =
        setup_call(globals, setup, src_dir, project, package_data, package_dir, options, cmdclass);
    if (!result)
        add_version_notes(globals);
    return result;
}

// {"": src_dir}
Ref package_dir_of(PyObject* src_dir) {
    return single_entry(RT_STR(""), src_dir);
}

} // namespace modules::setup_driver
