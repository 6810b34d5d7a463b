// kolvex.build: the PEP 517 backend, setuptools' backend with its own run_setup.
#include "../extension/prologue.hpp"
#include "../runtime/classes.hpp"
#include "../runtime/function.hpp"
#include "../runtime/imports.hpp"
#include "../runtime/names.hpp"
#include "project.hpp"
#include "../compiling/wheel_tag.hpp"
#include "setup/create.hpp"

using rt::Ref;

namespace modules {

namespace {

// Writable on purpose: run_module takes it by non-const reference, so the path worked out at the
// first execution can be kept in it.
extension::ModuleFile file = {"kolvex/build.py", nullptr};

// Callers pass the message without checking it. When building it failed, it is null and the error
// from that failure is already set, so that one is left to reach Python. The return is -1 in both
// cases, and callers that return a pointer ignore it.
int raise_exception(PyObject* message) {
    if (message != nullptr)
        PyErr_SetObject(PyExc_Exception, message);
    return -1;
}

// A switch of the project's own: [tool.kolvex] <key>, true when absent.
Ref switch_from_pyproject(PyObject* globals, const char* key) {
    // cfg = toml.loads(PYPROJECT_TOML.read_text())
    Ref toml = rt::lookup_global(globals, RT_STR("toml"));
    // Fetched from the globals at each call instead of being kept from the import, so that a
    // caller's rebinding of `toml` or `PYPROJECT_TOML` takes effect.
    if (!toml)
        return {};
    Ref pyproject = rt::lookup_global(globals, RT_STR("PYPROJECT_TOML"));
    if (!pyproject)
        return {};
    Ref cfg = project::parse(toml.get(), pyproject.get());
    if (!cfg)
        return {};
    // choice = cfg.get("tool", {}).get("kolvex", {}).get(key, True)
    Ref table = project::kolvex_table(cfg.get(), pyproject.get());
    // One check covers two failures: with no table the name stays empty, and the function returns
    // with the table's error still set.
    Ref name = table ? Ref::steal(PyUnicode_FromString(key)) : Ref();
    if (!name)
        return {};
    Ref choice = rt::call_method(table.get(), RT_STR("get"), {name.get(), Py_True});
    // Only a real bool is accepted. With `compile = 1` the value is an int, so it goes on to the
    // error below, which reads: invalid option "1" for tool.kolvex.compile. Must be either true or
    // false. The string "false" is refused in the same way rather than counting as true. A null
    // choice also leaves here, its error set.
    if (!choice || PyBool_Check(choice.get()))
        return choice;
    Ref shown = Ref::steal(PyObject_Format(choice.get(), nullptr));
    if (!shown)
        return {};
    Ref message = Ref::steal(PyUnicode_FromFormat("invalid option \"%U\" for tool.kolvex.%s. "
                                                  "Must be either true or false",
                                                  shown.get(), key));
    raise_exception(message.get());
    return {};
}

// A leftover setup.py (with ext_modules, say) would silently change
// nothing: the build runs kolvex's own setup() call, never the script. Said
// once per process, on stderr, as the front end shows a backend's output.
bool setup_script_said = false;

// Returns 0 when the build may go on, whether or not a script was found, and -1 with an error set
// only when looking for it failed.
int note_setup_script() {
    if (setup_script_said)
        return 0;
    Ref path = rt::imported_attr("os", "path");
    Ref isfile = path ? Ref::steal(PyObject_GetAttrString(path.get(), "isfile")) : Ref();
    Ref found = isfile ? Ref::steal(PyObject_CallOneArg(isfile.get(), RT_STR("setup.py"))) : Ref();
    // Each step above yields an empty Ref if the one before it failed, so a failure anywhere in
    // the chain arrives here as -1 with the first error untouched.
    int exists = found ? PyObject_IsTrue(found.get()) : -1;
    // A missing script leaves the flag false, so the next build in this process looks again; only
    // a script that was found ends the search.
    if (exists <= 0)
        return exists;
    setup_script_said = true;
    PySys_WriteStderr("kolvex: setup.py is never run: the build takes nothing from it "
                      "(move what it sets into pyproject.toml or setup.cfg)\n");
    return 0;
}

// run_setup(self, setup_script="setup.py") -> None
PyObject* run_setup(PyObject* function, PyObject* const* args) {
    PyObject* globals = rt::function_globals(function);
    // args[1], setup_script, is part of the signature that callers use, but its value is not read.
    PyObject* self = args[0];
    if (note_setup_script() < 0)
        return nullptr;
    // The instance decides first. None, the class default, means nobody chose, and only then is
    // pyproject.toml asked. A True or False put there by build_wheel, or the False set on
    // `editable`, wins over the project's switch.
    Ref choice = Ref::steal(PyObject_GetAttr(self, RT_STR("compile_")));
    if (!choice)
        return nullptr;
    if (choice.get() == Py_None) {
        choice = switch_from_pyproject(globals, "compile");
        if (!choice)
            return nullptr;
    }
    int compile = PyObject_IsTrue(choice.get());
    if (compile < 0)
        return nullptr;
    Ref setup = rt::lookup_global(globals, RT_STR("setup"));
    if (!setup)
        return nullptr;
    // Declared before the call and destroyed on return, so its lifetime encloses the whole setup
    // call, also when that call fails.
    setup_driver::HookSetupRun hook_run;
    Ref result =
        rt::call_method(setup.get(), compile ? RT_STR("create") : RT_STR("create_no_compile"));
    if (!result)
        return nullptr;
    Py_RETURN_NONE;
}

// Gives 1, 0, or -1 with an error set. For a dict this tests the keys, so an option counts as
// given whatever value comes with it.
int contains(PyObject* container, PyObject* key) {
    return PySequence_Contains(container, key);
}

// build_wheel(self, wheel_directory, config_settings=None, metadata_directory=None)
PyObject* build_wheel(PyObject* function, PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* config_settings = args[2];
    // Without settings compile_ is left as it stands, and run_setup makes the choice.
    if (config_settings != Py_None) {
        int no_compile = contains(config_settings, RT_STR("--no-compile"));
        if (no_compile < 0)
            return nullptr;
        if (no_compile) {
            // The attribute is how the choice travels: setuptools' build_wheel, called further
            // down, calls self.run_setup, which reads compile_ back.
            if (PyObject_SetAttr(self, RT_STR("compile_"), Py_False) < 0)
                return nullptr;
            int both = contains(config_settings, RT_STR("--compile"));
            if (both < 0)
                return nullptr;
            if (both) {
                Ref message = Ref::steal(PyUnicode_FromString(
                    "got two contradicting build parameters --compile and --no-compile"));
                raise_exception(message.get());
                return nullptr;
            }
        }
        // Reached with --no-compile only if --compile is absent, so this cannot undo the False set
        // above. With --compile alone the attribute becomes True; with neither option it is not
        // touched.
        int compile = contains(config_settings, RT_STR("--compile"));
        if (compile < 0)
            return nullptr;
        if (compile && PyObject_SetAttr(self, RT_STR("compile_"), Py_True) < 0)
            return nullptr;
    }
    // super(BuildBackend, self), with the class the module body made.
    PyObject* cls = rt::function_cell(function, 0);
    // The class has to be BuildBackend itself and not type(self): for an instance of a subclass,
    // super(type(self), self) would find this same method again and recurse without end.
    Ref base = Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                                       cls, self, nullptr));
    if (!base)
        return nullptr;
    Ref method = Ref::steal(PyObject_GetAttr(base.get(), RT_STR("build_wheel")));
    if (!method)
        return nullptr;
    // The slots for config_settings and metadata_directory are read unconditionally, so omitted
    // arguments must already have been replaced by their defaults when this function is entered.
    PyObject* call_args[] = {args[1], args[2], args[3]};
    Ref name = Ref::steal(PyObject_Vectorcall(method.get(), call_args, 3, nullptr));
    if (!name)
        return nullptr;
    // A compiled wheel gets the manylinux tag its modules allow, unless the
    // project keeps linux_* ([tool.kolvex] manylinux = false).
    int linux_tag = wheel_tag::is_linux(name.get());
    // Negative is a failure with its error set; zero means the name is returned as setuptools gave
    // it.
    if (linux_tag <= 0)
        return linux_tag < 0 ? nullptr : name.release();
    // Read only once the wheel exists and has a linux tag, so an invalid `manylinux` value is
    // reported after the build, and not at all for other wheels.
    Ref retag = switch_from_pyproject(rt::function_globals(function), "manylinux");
    if (!retag)
        return nullptr;
    // Comparing identity is enough, since switch_from_pyproject returns nothing but the two bool
    // objects.
    if (retag.get() == Py_False)
        return name.release();
    return wheel_tag::manylinux_name(args[1], name.get()).release();
}

const char* const run_setup_params[] = {"self", "setup_script"};
const rt::FunctionDef run_setup_def = {"run_setup", "BuildBackend.run_setup", run_setup_params, 2,
                                       run_setup};
// The order here fixes the indexes build_wheel uses: args[1] is the directory, args[2] the
// settings, args[3] the metadata directory. The count in the definition below must match.
const char* const build_wheel_params[] = {"self", "wheel_directory", "config_settings",
                                          "metadata_directory"};
const rt::FunctionDef build_wheel_def = {"build_wheel", "BuildBackend.build_wheel",
                                         build_wheel_params, 4, build_wheel};

// Passed through build_class as a void pointer: it takes the module's globals into backend_body
// and brings the build_wheel function out, whose class cell can be filled only after the class
// exists.
struct ClassContext {
    PyObject* globals;
    Ref build_wheel; // filled with the class once the metaclass has made it
};

Ref subscript(PyObject* generic, PyObject* argument) {
    return Ref::steal(PyObject_GetItem(generic, argument));
}

// Plays the part of the class statement's body, binding into `ns` in source order. It returns -1
// with an error set at the first step that fails.
int backend_body(PyObject* ns, void* context) {
    ClassContext& ctx = *static_cast<ClassContext*>(context);
    PyObject* globals = ctx.globals;
    auto name = [&](PyObject* key) { return rt::lookup_class_name(ns, globals, key); };

    Ref module_name = name(RT_STR("__name__"));
    if (!module_name || rt::bind(ns, "__module__", module_name.get()) < 0)
        return -1;
    Ref qualname = Ref::steal(PyUnicode_FromString("BuildBackend"));
    if (!qualname || rt::bind(ns, "__qualname__", qualname.get()) < 0)
        return -1;
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations || rt::bind(ns, "__annotations__", annotations.get()) < 0)
        return -1;

    // compile_: Optional[bool] = None
    if (rt::bind(ns, "compile_", Py_None) < 0)
        return -1;
    Ref optional = name(RT_STR("Optional"));
    if (!optional)
        return -1;
    Ref bool_type = name(RT_STR("bool"));
    if (!bool_type)
        return -1;
    Ref optional_bool = subscript(optional.get(), bool_type.get());
    if (!optional_bool)
        return -1;
    // Fetched back by name and written through the item protocol, as a Python class body does, and
    // after compile_ itself is bound.
    Ref class_annotations = name(RT_STR("__annotations__"));
    if (!class_annotations ||
        PyObject_SetItem(class_annotations.get(), RT_STR("compile_"), optional_bool.get()) < 0)
        return -1;

    // def run_setup(self, setup_script: str = "setup.py") -> None
    Ref defaults = Ref::steal(Py_BuildValue("(s)", "setup.py"));
    if (!defaults)
        return -1;
    Ref str_type = name(RT_STR("str"));
    if (!str_type)
        return -1;
    Ref run_setup_annotations =
        rt::annotations({{"setup_script", str_type.get()}, {"return", Py_None}});
    if (!run_setup_annotations)
        return -1;
    Ref run_setup_func =
        rt::make_function(run_setup_def, globals, defaults.get(), run_setup_annotations.get());
    if (!run_setup_func || rt::bind(ns, "run_setup", run_setup_func.get()) < 0)
        return -1;

    // def build_wheel(self, wheel_directory: str,
    //                 config_settings: Optional[Dict[str, List[str]]] = None,
    //                 metadata_directory: Optional[str] = None) -> Any
    defaults = Ref::steal(PyTuple_Pack(2, Py_None, Py_None));
    // Defaults belong to the last parameters, so these two cover config_settings and
    // metadata_directory, while self and wheel_directory stay required.
    if (!defaults)
        return -1;
    str_type = name(RT_STR("str"));
    if (!str_type)
        return -1;
    Ref dict_generic = name(RT_STR("Dict"));
    if (!dict_generic)
        return -1;
    Ref list_generic = name(RT_STR("List"));
    if (!list_generic)
        return -1;
    Ref optional_generic = name(RT_STR("Optional"));
    if (!optional_generic)
        return -1;
    Ref any = name(RT_STR("Any"));
    if (!any)
        return -1;
    Ref list_str = subscript(list_generic.get(), str_type.get());
    if (!list_str)
        return -1;
    // A subscript with two arguments takes them as one tuple: Dict[(str, List[str])] is Dict[str,
    // List[str]], which is then wrapped in Optional.
    Ref dict_args = Ref::steal(PyTuple_Pack(2, str_type.get(), list_str.get()));
    if (!dict_args)
        return -1;
    Ref dict_str_list = subscript(dict_generic.get(), dict_args.get());
    if (!dict_str_list)
        return -1;
    Ref config_annotation = subscript(optional_generic.get(), dict_str_list.get());
    if (!config_annotation)
        return -1;
    Ref metadata_annotation = subscript(optional_generic.get(), str_type.get());
    if (!metadata_annotation)
        return -1;
    Ref build_wheel_annotations =
        rt::annotations({{"wheel_directory", str_type.get()},
                         {"config_settings", config_annotation.get()},
                         {"metadata_directory", metadata_annotation.get()},
                         {"return", any.get()}});
    if (!build_wheel_annotations)
        return -1;
    // Cell 0 stands for the class that build_wheel hands to super. It holds None until body()
    // stores the finished class.
    Ref cells = Ref::steal(PyTuple_Pack(1, Py_None));
    if (!cells)
        return -1;
    ctx.build_wheel = rt::make_function(build_wheel_def, globals, defaults.get(),
                                        build_wheel_annotations.get(), cells.get());
    if (!ctx.build_wheel || rt::bind(ns, "build_wheel", ctx.build_wheel.get()) < 0)
        return -1;
    return 0;
}

// name = getattr(<the instance bound to instance_name>, name), for each name in turn.
int bind_hooks(PyObject* dict, PyObject* instance_name, std::initializer_list<const char*> hooks) {
    for (const char* hook : hooks) {
        Ref backend = rt::lookup_global(dict, instance_name);
        if (!backend)
            return -1;
        // Reading the attribute from the instance gives a bound method, so the module-level hook
        // can be called without self and keeps using that instance's compile_.
        Ref bound = Ref::steal(PyObject_GetAttrString(backend.get(), hook));
        if (!bound || rt::bind(dict, hook, bound.get()) < 0)
            return -1;
    }
    return 0;
}

int body(PyObject*, PyObject* dict) {
    if (rt::from_import(dict, "pathlib", {"Path"}) < 0 ||
        rt::from_import_direct(dict, "typing", {"Any", "Dict", "List", "Optional"}) < 0)
        return -1;
    // import tomllib as toml: TOML 1.0, and the name callers may rebind.
    Ref module = rt::import_name("tomllib", dict, nullptr, 0);
    if (!module || rt::bind(dict, "toml", module.get()) < 0)
        return -1;
    // from setuptools.build_meta import _BuildMetaBackend; from . import setup
    if (rt::from_import(dict, "setuptools.build_meta", {"_BuildMetaBackend"}) < 0 ||
        rt::from_import(dict, "", {"setup"}, 1) < 0)
        return -1;

    // ROOT = Path(".")
    Ref path = rt::lookup_global(dict, RT_STR("Path"));
    if (!path)
        return -1;
    Ref dot = Ref::steal(PyUnicode_FromString("."));
    if (!dot)
        return -1;
    // The path stays relative, so pyproject.toml is found from the working directory at the time
    // it is read, not from the one at import.
    Ref root = Ref::steal(PyObject_CallOneArg(path.get(), dot.get()));
    if (!root || rt::bind(dict, "ROOT", root.get()) < 0)
        return -1;
    // PYPROJECT_TOML = ROOT / "pyproject.toml"
    root = rt::lookup_global(dict, RT_STR("ROOT"));
    if (!root)
        return -1;
    Ref leaf = Ref::steal(PyUnicode_FromString("pyproject.toml"));
    if (!leaf)
        return -1;
    Ref pyproject = Ref::steal(PyNumber_TrueDivide(root.get(), leaf.get()));
    if (!pyproject || rt::bind(dict, "PYPROJECT_TOML", pyproject.get()) < 0)
        return -1;

    // class BuildBackend(_BuildMetaBackend): ...
    Ref base = rt::lookup_global(dict, RT_STR("_BuildMetaBackend"));
    if (!base)
        return -1;
    Ref bases = Ref::steal(PyTuple_Pack(1, base.get()));
    if (!bases)
        return -1;
    ClassContext context{dict, {}};
    Ref cls = rt::build_class("BuildBackend", bases.get(), backend_body, &context);
    if (!cls)
        return -1;
    // Must come before any call of build_wheel: with None still in the cell, super would raise
    // TypeError.
    rt::function_set_cell(context.build_wheel.get(), 0, cls.get());
    if (rt::bind(dict, "BuildBackend", cls.get()) < 0)
        return -1;

    // default = BuildBackend()
    cls = rt::lookup_global(dict, RT_STR("BuildBackend"));
    if (!cls)
        return -1;
    Ref instance = Ref::steal(PyObject_CallNoArgs(cls.get()));
    if (!instance || rt::bind(dict, "default", instance.get()) < 0)
        return -1;

    // build_sdist = default.build_sdist, and the other four hooks likewise
    if (bind_hooks(dict, RT_STR("default"),
                   {"build_sdist", "build_wheel", "get_requires_for_build_sdist",
                    "get_requires_for_build_wheel", "prepare_metadata_for_build_wheel"}) < 0)
        return -1;

    // An editable install runs the sources in place, so it is never compiled:
    // editable = BuildBackend(); editable.compile_ = False
    cls = rt::lookup_global(dict, RT_STR("BuildBackend"));
    if (!cls)
        return -1;
    // A second instance, so that switching compilation off here leaves `default` alone.
    instance = Ref::steal(PyObject_CallNoArgs(cls.get()));
    if (!instance || rt::bind(dict, "editable", instance.get()) < 0)
        return -1;
    instance = rt::lookup_global(dict, RT_STR("editable"));
    if (!instance || PyObject_SetAttrString(instance.get(), "compile_", Py_False) < 0)
        return -1;

    // build_editable = editable.build_editable, and the other two PEP 660 hooks likewise
    return bind_hooks(dict, RT_STR("editable"),
                      {"build_editable", "get_requires_for_build_editable",
                       "prepare_metadata_for_build_editable"});
}

} // namespace

PyObject* exec_kolvex_build(PyObject* module, extension::ModuleRow* row) {
    // Not a package, hence no __path__ statement to run.
    static const extension::ModuleStatements statements = {false, nullptr, body};
    return extension::run_module(module, row, file, statements);
}

} // namespace modules
