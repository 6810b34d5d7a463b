// kolvex.setup: finds the project's packages, settles its metadata and makes
// the one setup() call of a build, plain or through Nuitka.
#include "../frame/prologue.hpp"
#include "../runtime/classes.hpp"
#include "../runtime/function.hpp"
#include "../runtime/imports.hpp"
#include "../runtime/names.hpp"
#include "project.hpp"
#include "setup_cache.hpp"

using rt::Ref;

namespace frame {

namespace {

ModuleFile file = {"kolvex/setup.py", nullptr};

Ref global(PyObject* globals, PyObject* name) {
    return rt::lookup_global(globals, name);
}

Ref str(const char* text) {
    return Ref::steal(PyUnicode_FromString(text));
}

Ref join_path(PyObject* left, const char* right) {
    Ref leaf = str(right);
    return leaf ? Ref::steal(PyNumber_TrueDivide(left, leaf.get())) : Ref();
}

// get_packages(src_directory: str = SOURCE_DIRECTORY) -> Tuple[List[str], List[str]]
PyObject* get_packages(PyObject* function, PyObject* const* args) {
    PyObject* globals = rt::function_globals(function);
    Ref find_packages = global(globals, RT_STR("find_packages"));
    if (!find_packages)
        return nullptr;
    Ref kwnames = Ref::steal(Py_BuildValue("(s)", "where"));
    if (!kwnames)
        return nullptr;
    PyObject* call_args[] = {args[0]};
    Ref all_packages =
        Ref::steal(PyObject_Vectorcall(find_packages.get(), call_args, 0, kwnames.get()));
    if (!all_packages)
        return nullptr;

    // Top-level names only: a dotted name is a subpackage.
    Ref packages = Ref::steal(PyList_New(0));
    Ref iter = Ref::steal(PyObject_GetIter(all_packages.get()));
    Ref dot = str(".");
    if (!packages || !iter || !dot)
        return nullptr;
    while (Ref name = Ref::steal(PyIter_Next(iter.get()))) {
        int dotted = PySequence_Contains(name.get(), dot.get());
        if (dotted < 0)
            return nullptr;
        if (!dotted && PyList_Append(packages.get(), name.get()) < 0)
            return nullptr;
    }
    if (PyErr_Occurred())
        return nullptr;

    // list(set(packages) - PACKAGE_BLACKLIST)
    Ref distinct = Ref::steal(PySet_New(packages.get()));
    Ref blacklist = distinct ? global(globals, RT_STR("PACKAGE_BLACKLIST")) : Ref();
    Ref kept = blacklist ? Ref::steal(PyNumber_Subtract(distinct.get(), blacklist.get())) : Ref();
    Ref top_level = kept ? Ref::steal(PySequence_List(kept.get())) : Ref();
    if (!top_level)
        return nullptr;
    return PyTuple_Pack(2, all_packages.get(), top_level.get());
}

// load_module(package: str, src_directory: Path = SOURCE_PATH) -> ModuleType
PyObject* load_module(PyObject* function, PyObject* const* args) {
    PyObject* globals = rt::function_globals(function);
    PyObject* package = args[0];
    Ref package_dir = Ref::steal(PyNumber_TrueDivide(args[1], package));
    Ref module_init_path = package_dir ? join_path(package_dir.get(), "__init__.py") : Ref();
    if (!module_init_path)
        return nullptr;

    Ref importlib = global(globals, RT_STR("importlib"));
    Ref util = importlib ? Ref::steal(PyObject_GetAttrString(importlib.get(), "util")) : Ref();
    Ref location = util ? Ref::steal(PyObject_Str(module_init_path.get())) : Ref();
    Ref spec =
        location ? rt::call_method(util.get(), "spec_from_file_location", {package, location.get()})
                 : Ref();
    if (!spec)
        return nullptr;
    importlib = global(globals, RT_STR("importlib"));
    util = importlib ? Ref::steal(PyObject_GetAttrString(importlib.get(), "util")) : Ref();
    Ref module = util ? rt::call_method(util.get(), "module_from_spec", {spec.get()}) : Ref();
    if (!module)
        return nullptr;

    // The package's own code may import what the build machine lacks; what
    // it bound before that still counts.
    Ref loader = Ref::steal(PyObject_GetAttrString(spec.get(), "loader"));
    Ref done = loader ? rt::call_method(loader.get(), "exec_module", {module.get()}) : Ref();
    if (!done) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError))
            return nullptr;
        PyErr_Clear();
    }
    return module.release();
}

int has_option(PyObject* cfg, const char* option) {
    Ref section = str("metadata");
    Ref name = str(option);
    Ref found =
        section && name ? rt::call_method(cfg, "has_option", {section.get(), name.get()}) : Ref();
    return found ? PyObject_IsTrue(found.get()) : -1;
}

// getattr(module, name, default)
Ref getattr_or(PyObject* module, const char* name, PyObject* fallback) {
    Ref value = Ref::steal(PyObject_GetAttrString(module, name));
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError))
        return value;
    PyErr_Clear();
    return Ref::borrow(fallback);
}

// load_setup_meta(config: Path, modules: List[str]) -> Tuple[str, str, str, str]
PyObject* load_setup_meta(PyObject* function, PyObject* const* args) {
    PyObject* globals = rt::function_globals(function);
    PyObject* config = args[0];
    PyObject* modules = args[1];
    Ref config_parser = global(globals, RT_STR("ConfigParser"));
    Ref cfg = config_parser ? Ref::steal(PyObject_CallNoArgs(config_parser.get())) : Ref();
    if (!cfg || !rt::call_method(cfg.get(), "read", {config}))
        return nullptr;

    Ref name;
    int has_name = has_option(cfg.get(), "name");
    if (has_name < 0)
        return nullptr;
    if (has_name) {
        Ref section = str("metadata");
        Ref option = str("name");
        name = section && option ? rt::call_method(cfg.get(), "get", {section.get(), option.get()})
                                 : Ref();
        if (!name)
            return nullptr;
    } else if (rt::unpack(modules, 1, &name) < 0) {
        return nullptr;
    }

    Ref empty = str("");
    if (!empty)
        return nullptr;
    Ref version = empty, author = empty, desc = empty;
    int is_project_package = PySequence_Contains(modules, name.get());
    if (is_project_package < 0)
        return nullptr;
    if (is_project_package) {
        Ref load = global(globals, RT_STR("load_module"));
        Ref module = load ? Ref::steal(PyObject_CallOneArg(load.get(), name.get())) : Ref();
        if (!module)
            return nullptr;
        int present = has_option(cfg.get(), "version");
        if (present < 0)
            return nullptr;
        if (!present && !(version = getattr_or(module.get(), "__version__", empty.get())))
            return nullptr;
        present = has_option(cfg.get(), "author");
        if (present < 0)
            return nullptr;
        if (!present && !(author = getattr_or(module.get(), "__author__", empty.get())))
            return nullptr;
        present = has_option(cfg.get(), "description");
        if (present < 0)
            return nullptr;
        if (!present) {
            Ref doc = getattr_or(module.get(), "__doc__", empty.get());
            if (!doc || !(desc = getattr_or(module.get(), "__desc__", doc.get())))
                return nullptr;
        }
    }
    return PyTuple_Pack(4, name.get(), version.get(), author.get(), desc.get());
}

// What both setup() calls share: the packages below src_dir and the metadata.
struct Project {
    Ref all_packages, packages, name, version, author, desc;
};

int settle_project(PyObject* globals, PyObject* src_dir, Project& project) {
    Ref get_packages_func = global(globals, RT_STR("get_packages"));
    Ref found = get_packages_func
                    ? Ref::steal(PyObject_CallOneArg(get_packages_func.get(), src_dir))
                    : Ref();
    Ref lists[2];
    if (!found || rt::unpack(found.get(), 2, lists) < 0)
        return -1;
    project.all_packages = lists[0];
    project.packages = lists[1];

    Ref load_setup_meta_func = global(globals, RT_STR("load_setup_meta"));
    Ref setup_cfg = load_setup_meta_func ? global(globals, RT_STR("SETUP_CFG")) : Ref();
    if (!setup_cfg)
        return -1;
    PyObject* meta_args[] = {setup_cfg.get(), project.packages.get()};
    Ref meta = Ref::steal(PyObject_Vectorcall(load_setup_meta_func.get(), meta_args, 2, nullptr));
    Ref fields[4];
    if (!meta || rt::unpack(meta.get(), 4, fields) < 0)
        return -1;
    project.name = fields[0];
    project.version = fields[1];
    project.author = fields[2];
    project.desc = fields[3];
    return 0;
}

// {package: ["py.typed"]} for every top-level package, each with its own list.
Ref typed_package_data(PyObject* packages) {
    Ref data = Ref::steal(PyDict_New());
    Ref iter = data ? Ref::steal(PyObject_GetIter(packages)) : Ref();
    if (!iter)
        return {};
    while (Ref package = Ref::steal(PyIter_Next(iter.get()))) {
        Ref files = Ref::steal(Py_BuildValue("[s]", "py.typed"));
        if (!files || PyDict_SetItem(data.get(), package.get(), files.get()) < 0)
            return {};
    }
    if (PyErr_Occurred())
        return {};
    return data;
}

// Since setuptools 69 an empty version is rejected before setup.cfg is
// read; None lets setuptools take the version from setup.cfg itself.
PyObject* setup_version(PyObject* version) {
    if (PyUnicode_Check(version) && PyUnicode_GET_LENGTH(version) == 0)
        return Py_None;
    return version;
}

// setup(name=..., author=..., version=..., description=..., packages=...,
// [cmdclass=...,] package_data=..., package_dir=...[, command_options=...,
// build_with_nuitka=True]): the plain call, or with the compiling keywords
// when cmdclass and options are given.
Ref call_setup(PyObject* setup, const Project& project, PyObject* package_data,
               PyObject* package_dir, PyObject* cmdclass = nullptr, PyObject* options = nullptr) {
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs)
        return {};
    auto put = [&](const char* key, PyObject* value) {
        return PyDict_SetItemString(kwargs.get(), key, value) == 0;
    };
    bool ok = put("name", project.name.get()) && put("author", project.author.get()) &&
              put("version", setup_version(project.version.get())) &&
              put("description", project.desc.get()) &&
              put("packages", project.all_packages.get()) &&
              (cmdclass == nullptr || put("cmdclass", cmdclass)) &&
              put("package_data", package_data) && put("package_dir", package_dir) &&
              (options == nullptr ||
               (put("command_options", options) && put("build_with_nuitka", Py_True)));
    if (!ok)
        return {};
    Ref no_args = Ref::steal(PyTuple_New(0));
    return no_args ? Ref::steal(PyObject_Call(setup, no_args.get(), kwargs.get())) : Ref();
}

// create_no_compile(src_dir: str = SOURCE_DIRECTORY) -> None
PyObject* create_no_compile(PyObject* function, PyObject* const* args) {
    PyObject* globals = rt::function_globals(function);
    PyObject* src_dir = args[0];
    Project project;
    if (settle_project(globals, src_dir, project) < 0)
        return nullptr;
    Ref setup = global(globals, RT_STR("setup"));
    Ref package_data = setup ? typed_package_data(project.packages.get()) : Ref();
    Ref package_dir = package_data ? Ref::steal(Py_BuildValue("{sO}", "", src_dir)) : Ref();
    if (!package_dir)
        return nullptr;
    Ref result = call_setup(setup.get(), project, package_data.get(), package_dir.get());
    if (!result)
        return nullptr;
    Py_RETURN_NONE;
}

// The Nuitka options of a compiled build, a fresh table per call: the
// built-in ones with the project's [tool.kolvex.nuitka] laid over them.
Ref nuitka_options(PyObject* globals) {
    Ref options = Ref::steal(Py_BuildValue("{sssOsssOsO}", "lto", "yes", "no-pyi-file", Py_True,
                                           "python-flag", "-OO", "warn-implicit-exceptions",
                                           Py_True, "warn-unusual-code", Py_True));
    if (!options)
        return {};

    // setuptools hands a setup.cfg [nuitka] section on as (file name, value)
    // pairs, and Nuitka takes the file name for one more value.
    Ref config_parser = global(globals, RT_STR("ConfigParser"));
    if (!config_parser)
        return {};
    Ref cfg = Ref::steal(PyObject_CallNoArgs(config_parser.get()));
    if (!cfg)
        return {};
    Ref setup_cfg = global(globals, RT_STR("SETUP_CFG"));
    if (!setup_cfg || !rt::call_method(cfg.get(), "read", {setup_cfg.get()}))
        return {};
    Ref section = str("nuitka");
    if (!section)
        return {};
    Ref has_section = rt::call_method(cfg.get(), "has_section", {section.get()});
    if (!has_section)
        return {};
    int rejected = PyObject_IsTrue(has_section.get());
    if (rejected < 0)
        return {};
    if (rejected) {
        PyErr_Format(PyExc_Exception,
                     "%S has a [nuitka] section, which does not reach Nuitka intact; "
                     "move its options to [tool.kolvex.nuitka] in pyproject.toml",
                     setup_cfg.get());
        return {};
    }

    // A project without pyproject.toml keeps the built-in options.
    Ref root = global(globals, RT_STR("ROOT_PATH"));
    if (!root)
        return {};
    Ref pyproject = join_path(root.get(), "pyproject.toml");
    if (!pyproject)
        return {};
    Ref exists = rt::call_method(pyproject.get(), "is_file");
    if (!exists)
        return {};
    int found = PyObject_IsTrue(exists.get());
    if (found < 0)
        return {};
    if (found) {
        Ref tomllib = rt::import_module("tomllib");
        if (!tomllib)
            return {};
        Ref parsed = project::parse(tomllib.get(), pyproject.get());
        if (!parsed)
            return {};
        Ref table = project::kolvex_table(parsed.get(), pyproject.get());
        if (!table || project::apply_nuitka_table(options.get(), table.get(), pyproject.get()) < 0)
            return {};
    }
    return Ref::steal(Py_BuildValue("{sO}", "nuitka", options.get()));
}

// Values BuildPy.run reads, fixed when create makes the class.
enum RunCell { kNuitkaCommands, kStubgen, kBuildPy };

int dist_builds_with_nuitka(PyObject* self, PyObject* nuitka_commands) {
    Ref dry_run = Ref::steal(PyObject_GetAttrString(self, "dry_run"));
    int dry = dry_run ? PyObject_IsTrue(dry_run.get()) : -1;
    if (dry != 0)
        return dry < 0 ? -1 : 0;
    Ref distribution = Ref::steal(PyObject_GetAttrString(self, "distribution"));
    Ref cmdclasses =
        distribution ? Ref::steal(PyObject_GetAttrString(distribution.get(), "cmdclass")) : Ref();
    Ref build = str("build");
    if (!cmdclasses || !build)
        return -1;
    int registered = PySequence_Contains(cmdclasses.get(), build.get());
    if (registered <= 0)
        return registered;
    Ref entry = Ref::steal(PyObject_GetItem(cmdclasses.get(), build.get()));
    Ref nuitka_build = entry ? Ref::steal(PyObject_GetAttrString(nuitka_commands, "build")) : Ref();
    if (!nuitka_build)
        return -1;
    Ref same = Ref::steal(PyObject_RichCompare(entry.get(), nuitka_build.get(), Py_EQ));
    return same ? PyObject_IsTrue(same.get()) : -1;
}

// BuildPy.run(self) -> None: stubs for the sources when Nuitka builds, then build_py's work.
PyObject* build_py_run(PyObject* function, PyObject* const* args) {
    PyObject* globals = rt::function_globals(function);
    PyObject* self = args[0];
    PyObject* stubgen = rt::function_cell(function, kStubgen);
    int write_stubs = dist_builds_with_nuitka(self, rt::function_cell(function, kNuitkaCommands));
    if (write_stubs < 0)
        return nullptr;
    if (write_stubs) {
        Ref parse_options = Ref::steal(PyObject_GetAttrString(stubgen, "parse_options"));
        Ref build_lib =
            parse_options ? Ref::steal(PyObject_GetAttrString(self, "build_lib")) : Ref();
        Ref build_lib_str = build_lib ? Ref::steal(PyObject_Str(build_lib.get())) : Ref();
        Ref source_path = build_lib_str ? global(globals, RT_STR("SOURCE_PATH")) : Ref();
        Ref source_str = source_path ? Ref::steal(PyObject_Str(source_path.get())) : Ref();
        Ref argv =
            source_str
                ? Ref::steal(Py_BuildValue("[sOO]", "-o", build_lib_str.get(), source_str.get()))
                : Ref();
        Ref options =
            argv ? Ref::steal(PyObject_CallOneArg(parse_options.get(), argv.get())) : Ref();
        Ref written = options ? rt::call_method(stubgen, "generate_stubs", {options.get()}) : Ref();
        if (!written)
            return nullptr;
    }
    Ref super_type = global(globals, RT_STR("super"));
    PyObject* cls = rt::function_cell(function, kBuildPy);
    PyObject* super_args[] = {cls, self};
    Ref base = super_type
                   ? Ref::steal(PyObject_Vectorcall(super_type.get(), super_args, 2, nullptr))
                   : Ref();
    return base ? rt::call_method(base.get(), "run", {}).release() : nullptr;
}

const char* const run_params[] = {"self"};
const rt::FunctionDef run_def = {"run", "create.<locals>.BuildPy.run", run_params, 1, build_py_run};

struct BuildPyContext {
    PyObject* globals;
    PyObject* cells;
    Ref run;
};

int build_py_body(PyObject* ns, void* context) {
    BuildPyContext& ctx = *static_cast<BuildPyContext*>(context);
    Ref module_name = rt::lookup_class_name(ns, ctx.globals, RT_STR("__name__"));
    if (!module_name || rt::bind(ns, "__module__", module_name.get()) < 0)
        return -1;
    Ref qualname = str("create.<locals>.BuildPy");
    if (!qualname || rt::bind(ns, "__qualname__", qualname.get()) < 0)
        return -1;
    Ref annotations = rt::annotations({{"return", Py_None}});
    if (!annotations)
        return -1;
    ctx.run = rt::make_function(run_def, ctx.globals, nullptr, annotations.get(), ctx.cells);
    if (!ctx.run || rt::bind(ns, "run", ctx.run.get()) < 0)
        return -1;
    return 0;
}

// The Nuitka command module and mypy's stubgen, or null with the ImportError set.
int import_compilers(PyObject* globals, Ref& nuitka_commands, Ref& stubgen) {
    Ref top = rt::import_name("nuitka.distutils.DistutilCommands", globals, nullptr, 0);
    Ref distutils = top ? rt::import_from(top.get(), RT_STR("distutils")) : Ref();
    nuitka_commands =
        distutils ? rt::import_from(distutils.get(), RT_STR("DistutilCommands")) : Ref();
    if (!nuitka_commands) {
        // Nuitka 4 renamed the module; without this every build would silently come out plain.
        if (!PyErr_ExceptionMatches(PyExc_ImportError))
            return -1;
        PyErr_Clear();
        top = rt::import_name("nuitka.distutils.DistutilsCommands", globals, nullptr, 0);
        distutils = top ? rt::import_from(top.get(), RT_STR("distutils")) : Ref();
        nuitka_commands =
            distutils ? rt::import_from(distutils.get(), RT_STR("DistutilsCommands")) : Ref();
        if (!nuitka_commands)
            return -1;
    }
    Ref fromlist = rt::name_tuple({"stubgen"});
    Ref mypy = fromlist ? rt::import_name("mypy", globals, fromlist.get(), 0) : Ref();
    stubgen = mypy ? rt::import_from(mypy.get(), RT_STR("stubgen")) : Ref();
    return stubgen ? 0 : -1;
}

// The plain build, run while the ImportError counts as handled so that an
// error of the fallback carries it as its context.
PyObject* fall_back(PyObject* globals, PyObject* src_dir) {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* handled = PyErr_GetRaisedException();
#else
    PyObject *type, *handled, *tb;
    PyErr_Fetch(&type, &handled, &tb);
    PyErr_NormalizeException(&type, &handled, &tb);
    if (handled != nullptr && tb != nullptr)
        PyException_SetTraceback(handled, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
#endif
    PyObject* previous = PyErr_GetHandledException();
    PyErr_SetHandledException(handled);
    Ref fallback = global(globals, RT_STR("create_no_compile"));
    Ref result = fallback ? Ref::steal(PyObject_CallOneArg(fallback.get(), src_dir)) : Ref();
    PyErr_SetHandledException(previous);
    Py_XDECREF(previous);
    Py_XDECREF(handled);
    return result.release();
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

    // class BuildPy(build_py): def run(self) -> None: ...
    Ref base = global(globals, RT_STR("build_py"));
    Ref bases = base ? Ref::steal(PyTuple_Pack(1, base.get())) : Ref();
    Ref cells =
        bases ? Ref::steal(PyTuple_Pack(3, nuitka_commands.get(), stubgen.get(), Py_None)) : Ref();
    if (!cells)
        return nullptr;
    BuildPyContext context{globals, cells.get(), {}};
    Ref build_py_class = rt::build_class("BuildPy", bases.get(), build_py_body, &context);
    if (!build_py_class)
        return nullptr;
    rt::function_set_cell(context.run.get(), kBuildPy, build_py_class.get());

    Ref setup = global(globals, RT_STR("setup"));
    Ref cmdclass =
        setup ? Ref::steal(Py_BuildValue("{sO}", "build_py", build_py_class.get())) : Ref();
    Ref package_data = cmdclass ? typed_package_data(project.packages.get()) : Ref();
    Ref package_dir = package_data ? Ref::steal(Py_BuildValue("{sO}", "", src_dir)) : Ref();
    Ref options = package_dir ? nuitka_options(globals) : Ref();
    if (!options)
        return nullptr;
    // Unchanged packages come from the result cache instead of the compiler.
    CompileCacheScope cache(nuitka_commands.get());
    if (!cache.ok())
        return nullptr;
    Ref result = call_setup(setup.get(), project, package_data.get(), package_dir.get(),
                            cmdclass.get(), options.get());
    if (!result)
        return nullptr;
    Py_RETURN_NONE;
}

const char* const get_packages_params[] = {"src_directory"};
const rt::FunctionDef get_packages_def = {"get_packages", "get_packages", get_packages_params, 1,
                                          get_packages};
const char* const load_module_params[] = {"package", "src_directory"};
const rt::FunctionDef load_module_def = {"load_module", "load_module", load_module_params, 2,
                                         load_module};
const char* const src_dir_params[] = {"src_dir"};
const rt::FunctionDef create_no_compile_def = {"create_no_compile", "create_no_compile",
                                               src_dir_params, 1, create_no_compile};
const rt::FunctionDef create_def = {"create", "create", src_dir_params, 1, create};
const char* const load_setup_meta_params[] = {"config", "modules"};
const rt::FunctionDef load_setup_meta_def = {"load_setup_meta", "load_setup_meta",
                                             load_setup_meta_params, 2, load_setup_meta};

// The one-element defaults tuple of a module constant, evaluated now.
Ref defaults_of(PyObject* dict, PyObject* name) {
    Ref value = global(dict, name);
    return value ? Ref::steal(PyTuple_Pack(1, value.get())) : Ref();
}

// name = def name(...) with defaults and annotations evaluated now.
int define(PyObject* dict, const rt::FunctionDef& def, PyObject* defaults,
           std::initializer_list<std::pair<const char*, PyObject*>> annotations) {
    Ref annotation_dict = rt::annotations(annotations);
    if (!annotation_dict)
        return -1;
    Ref function = rt::make_function(def, dict, defaults, annotation_dict.get());
    return function ? rt::bind(dict, def.name, function.get()) : -1;
}

int body(PyObject*, PyObject* dict) {
    // import importlib.util
    Ref importlib = rt::import_name("importlib.util", dict, nullptr, 0);
    if (!importlib || rt::bind(dict, "importlib", importlib.get()) < 0)
        return -1;
    if (rt::from_import(dict, "configparser", {"ConfigParser"}) < 0 ||
        rt::from_import(dict, "pathlib", {"Path"}) < 0 ||
        rt::from_import_direct(dict, "types", {"ModuleType"}) < 0 ||
        rt::from_import_direct(dict, "typing", {"List", "Optional", "Tuple"}) < 0 ||
        rt::from_import(dict, "setuptools", {"setup", "find_packages"}) < 0 ||
        rt::from_import(dict, "setuptools.command.build_py", {"build_py"}) < 0)
        return -1;

    // ROOT_PATH = Path(".")
    Ref path = global(dict, RT_STR("Path"));
    Ref dot = str(".");
    Ref root = path && dot ? Ref::steal(PyObject_CallOneArg(path.get(), dot.get())) : Ref();
    if (!root || rt::bind(dict, "ROOT_PATH", root.get()) < 0)
        return -1;
    // PACKAGE_BLACKLIST = {"tests"}
    Ref blacklist = Ref::steal(Py_BuildValue("[s]", "tests"));
    blacklist = blacklist ? Ref::steal(PySet_New(blacklist.get())) : Ref();
    if (!blacklist || rt::bind(dict, "PACKAGE_BLACKLIST", blacklist.get()) < 0)
        return -1;
    // SOURCE_DIRECTORY = "src"
    Ref source_directory = str("src");
    if (!source_directory || rt::bind(dict, "SOURCE_DIRECTORY", source_directory.get()) < 0)
        return -1;
    // SOURCE_PATH = ROOT_PATH / SOURCE_DIRECTORY
    root = global(dict, RT_STR("ROOT_PATH"));
    source_directory = root ? global(dict, RT_STR("SOURCE_DIRECTORY")) : Ref();
    Ref source_path = source_directory
                          ? Ref::steal(PyNumber_TrueDivide(root.get(), source_directory.get()))
                          : Ref();
    if (!source_path || rt::bind(dict, "SOURCE_PATH", source_path.get()) < 0)
        return -1;
    // SETUP_CFG = ROOT_PATH / "setup.cfg"
    root = global(dict, RT_STR("ROOT_PATH"));
    Ref setup_cfg = root ? join_path(root.get(), "setup.cfg") : Ref();
    if (!setup_cfg || rt::bind(dict, "SETUP_CFG", setup_cfg.get()) < 0)
        return -1;

    // def get_packages(src_directory: str = SOURCE_DIRECTORY) -> Tuple[List[str], List[str]]
    Ref defaults = defaults_of(dict, RT_STR("SOURCE_DIRECTORY"));
    Ref str_type = defaults ? global(dict, RT_STR("str")) : Ref();
    Ref list_generic = str_type ? global(dict, RT_STR("List")) : Ref();
    Ref tuple_generic = list_generic ? global(dict, RT_STR("Tuple")) : Ref();
    Ref list_str =
        tuple_generic ? Ref::steal(PyObject_GetItem(list_generic.get(), str_type.get())) : Ref();
    Ref pair = list_str ? Ref::steal(PyTuple_Pack(2, list_str.get(), list_str.get())) : Ref();
    Ref packages_type =
        pair ? Ref::steal(PyObject_GetItem(tuple_generic.get(), pair.get())) : Ref();
    if (!packages_type ||
        define(dict, get_packages_def, defaults.get(),
               {{"src_directory", str_type.get()}, {"return", packages_type.get()}}) < 0)
        return -1;

    // def load_module(package: str, src_directory: Path = SOURCE_PATH) -> ModuleType
    defaults = defaults_of(dict, RT_STR("SOURCE_PATH"));
    str_type = defaults ? global(dict, RT_STR("str")) : Ref();
    Ref path_type = str_type ? global(dict, RT_STR("Path")) : Ref();
    Ref module_type = path_type ? global(dict, RT_STR("ModuleType")) : Ref();
    if (!module_type || define(dict, load_module_def, defaults.get(),
                               {{"package", str_type.get()},
                                {"src_directory", path_type.get()},
                                {"return", module_type.get()}}) < 0)
        return -1;

    // def create_no_compile(src_dir: str = SOURCE_DIRECTORY) -> None, and create likewise
    for (const rt::FunctionDef* def : {&create_no_compile_def, &create_def}) {
        defaults = defaults_of(dict, RT_STR("SOURCE_DIRECTORY"));
        str_type = defaults ? global(dict, RT_STR("str")) : Ref();
        if (!str_type || define(dict, *def, defaults.get(),
                                {{"src_dir", str_type.get()}, {"return", Py_None}}) < 0)
            return -1;
    }

    // def load_setup_meta(config: Path, modules: List[str]) -> Tuple[str, str, str, str]
    path_type = global(dict, RT_STR("Path"));
    list_generic = path_type ? global(dict, RT_STR("List")) : Ref();
    str_type = list_generic ? global(dict, RT_STR("str")) : Ref();
    list_str = str_type ? Ref::steal(PyObject_GetItem(list_generic.get(), str_type.get())) : Ref();
    tuple_generic = list_str ? global(dict, RT_STR("Tuple")) : Ref();
    Ref four = tuple_generic ? Ref::steal(PyTuple_Pack(4, str_type.get(), str_type.get(),
                                                       str_type.get(), str_type.get()))
                             : Ref();
    Ref meta_type = four ? Ref::steal(PyObject_GetItem(tuple_generic.get(), four.get())) : Ref();
    if (!meta_type || define(dict, load_setup_meta_def, nullptr,
                             {{"config", path_type.get()},
                              {"modules", list_str.get()},
                              {"return", meta_type.get()}}) < 0)
        return -1;
    return 0;
}

} // namespace

PyObject* exec_kolvex_setup(PyObject* module, ModuleRow* row) {
    static const ModuleStatements statements = {false, nullptr, body};
    return run_module(module, row, file, statements);
}

} // namespace frame
