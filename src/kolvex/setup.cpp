// kolvex.setup: finds the project's packages, settles its metadata and makes
// the one setup() call of a build, plain or through Nuitka.
#include "../extension/prologue.hpp"
#include "../runtime/expressions.hpp"
#include "../runtime/function.hpp"
#include "../runtime/imports.hpp"
#include "../runtime/names.hpp"
#include "setup/common.hpp"
#include "setup/create.hpp"
#include "setup/discovery.hpp"
#include "setup/load_module.hpp"
#include "setup/metadata.hpp"

#include <initializer_list>
#include <utility>

using rt::Ref;

namespace modules {

namespace {

using setup_driver::create;
using setup_driver::create_no_compile;
using setup_driver::get_packages;
using setup_driver::global;
using setup_driver::load_module;
using setup_driver::load_setup_meta;

// The record that exec_kolvex_setup passes to run_module together with the statements to run. It
// is not const, unlike the function tables below.
extension::ModuleFile file = {"kolvex/setup.py", nullptr};

// The number after the array in the definition is the array's length, written by hand, so a new
// parameter needs both changed. Order matters too: the implementations read their arguments by
// position, as create takes args[0] for src_dir.
const char* const get_packages_params[] = {"src_directory"};
const rt::FunctionDef get_packages_def = {"get_packages", "get_packages", get_packages_params, 1,
                                          get_packages};
const char* const load_module_params[] = {"package", "src_directory"};
const rt::FunctionDef load_module_def = {"load_module", "load_module", load_module_params, 2,
                                         load_module};
// Shared by create_no_compile and create, whose signatures are the same; a rename here changes the
// keyword of both.
const char* const src_dir_params[] = {"src_dir"};
const rt::FunctionDef create_no_compile_def = {"create_no_compile", "create_no_compile",
                                               src_dir_params, 1, create_no_compile};
const rt::FunctionDef create_def = {"create", "create", src_dir_params, 1, create};
const char* const load_setup_meta_params[] = {"config", "modules"};
const rt::FunctionDef load_setup_meta_def = {"load_setup_meta", "load_setup_meta",
                                             load_setup_meta_params, 2, load_setup_meta};

// The one-element defaults tuple of a module constant, evaluated now.
Ref defaults_of(PyObject* dict, PyObject* name) {
    // The name is read back from the module's dict, so it has to be bound before the function that
    // uses it as a default is defined. The tuple holds its own reference to the value, and a
    // failed lookup comes back as null with the error set.
    Ref value = global(dict, name);
    return value ? Ref::steal(PyTuple_Pack(1, value.get())) : Ref();
}

// An annotation's generic alias: <name>[argument], such as List[str].
Ref generic(PyObject* dict, PyObject* name, PyObject* argument) {
    // Subscripting with one object gives one type argument; for several, the caller passes a
    // tuple, as Python does for Tuple[a, b].
    Ref alias = global(dict, name);
    return alias ? Ref::steal(PyObject_GetItem(alias.get(), argument)) : Ref();
}

// name = def name(...) with defaults and annotations evaluated now.
int define(PyObject* dict, const rt::FunctionDef& def, PyObject* defaults,
           std::initializer_list<std::pair<const char*, PyObject*>> annotations) {
    // The annotation dict has to exist before the function is made. A null defaults argument means
    // that every parameter is required.
    Ref annotation_dict = rt::annotations(annotations);
    if (!annotation_dict)
        return -1;
    Ref function = rt::make_function(def, dict, defaults, annotation_dict.get());
    // The function is bound under def.name, so the first string of a definition decides which
    // module attribute callers find.
    return function ? rt::bind(dict, def.name, function.get()) : -1;
}

// The module's top-level statements, in order. Later steps look up names that earlier ones bound:
// Path is needed for ROOT_PATH, ROOT_PATH for SOURCE_PATH, and SOURCE_PATH for load_module's
// default, so moving a block up can turn a lookup into a NameError. Each failure returns -1 at
// once, with the names bound so far still in the dict.
int body(PyObject*, PyObject* dict) {
    // import importlib.util
    Ref importlib = rt::import_name("importlib.util", dict, nullptr, 0);
    // Importing a dotted name without a from-list yields the top package, so "importlib" is what
    // gets bound, with util loaded as its attribute.
    if (!importlib || rt::bind(dict, "importlib", importlib.get()) < 0)
        return -1;
    // The chain stops at the first import that fails. The names are used from other functions
    // through the module's globals: create looks up setup, and build_py_class takes build_py as
    // its base class.
    if (rt::from_import(dict, "configparser", {"ConfigParser"}) < 0 ||
        rt::from_import(dict, "pathlib", {"Path"}) < 0 ||
        rt::from_import_direct(dict, "types", {"ModuleType"}) < 0 ||
        rt::from_import_direct(dict, "typing", {"List", "Optional", "Tuple"}) < 0 ||
        rt::from_import(dict, "setuptools", {"setup", "find_packages"}) < 0 ||
        rt::from_import(dict, "setuptools.command.build_py", {"build_py"}) < 0)
        return -1;

    // ROOT_PATH = Path(".")
    Ref dot = rt::text(".");
    // A relative path, so it and the paths derived from it follow the working directory at the
    // time they are used, not the one at import.
    Ref root = dot ? rt::call(global(dict, RT_STR("Path")).get(), {dot.get()}) : Ref();
    if (!root || rt::bind(dict, "ROOT_PATH", root.get()) < 0)
        return -1;
    // PACKAGE_BLACKLIST = {"tests"}
    Ref tests = rt::text("tests");
    // Python's set display builds a new mutable set each time the module's body runs; an empty set
    // filled by one add gives the same result.
    Ref blacklist = tests ? Ref::steal(PySet_New(nullptr)) : Ref();
    if (!blacklist || PySet_Add(blacklist.get(), tests.get()) < 0 ||
        rt::bind(dict, "PACKAGE_BLACKLIST", blacklist.get()) < 0)
        return -1;
    // SOURCE_DIRECTORY = "src"
    Ref source_directory = rt::text("src");
    if (!source_directory || rt::bind(dict, "SOURCE_DIRECTORY", source_directory.get()) < 0)
        return -1;
    // SOURCE_PATH = ROOT_PATH / SOURCE_DIRECTORY
    root = global(dict, RT_STR("ROOT_PATH"));
    // Checked on its own before the division, so that a failed lookup returns with its own error.
    if (!root)
        return -1;
    // Path(".") / "src" gives Path("src"), since pathlib drops the leading dot.
    Ref source_path = rt::truediv(root.get(), global(dict, RT_STR("SOURCE_DIRECTORY")).get());
    if (!source_path || rt::bind(dict, "SOURCE_PATH", source_path.get()) < 0)
        return -1;
    // SETUP_CFG = ROOT_PATH / "setup.cfg"
    Ref setup_cfg = rt::truediv(global(dict, RT_STR("ROOT_PATH")).get(), "setup.cfg");
    if (!setup_cfg || rt::bind(dict, "SETUP_CFG", setup_cfg.get()) < 0)
        return -1;

    // def get_packages(src_directory: str = SOURCE_DIRECTORY) -> Tuple[List[str], List[str]]
    Ref defaults = defaults_of(dict, RT_STR("SOURCE_DIRECTORY"));
    // The default is captured at this point: rebinding SOURCE_DIRECTORY in the module later leaves
    // a call without arguments on "src".
    if (!defaults)
        return -1;
    // The body binds no "str", so this lookup ends at the builtin unless the module's dict was
    // given one beforehand.
    Ref str_type = global(dict, RT_STR("str"));
    if (!str_type)
        return -1;
    Ref list_str = generic(dict, RT_STR("List"), str_type.get());
    // Both members are the same List[str] object, and the pair becomes the single subscript of
    // Tuple. A null at any step carries through to the one check of packages_type.
    Ref pair = list_str ? Ref::steal(PyTuple_Pack(2, list_str.get(), list_str.get())) : Ref();
    Ref packages_type = pair ? generic(dict, RT_STR("Tuple"), pair.get()) : Ref();
    if (!packages_type ||
        define(dict, get_packages_def, defaults.get(),
               {{"src_directory", str_type.get()}, {"return", packages_type.get()}}) < 0)
        return -1;

    // def load_module(package: str, src_directory: Path = SOURCE_PATH) -> ModuleType
    defaults = defaults_of(dict, RT_STR("SOURCE_PATH"));
    // This default is the Path object bound as SOURCE_PATH, where get_packages has a plain string.
    if (!defaults)
        return -1;
    str_type = global(dict, RT_STR("str"));
    if (!str_type)
        return -1;
    Ref path_type = global(dict, RT_STR("Path"));
    if (!path_type)
        return -1;
    Ref module_type = global(dict, RT_STR("ModuleType"));
    if (!module_type || define(dict, load_module_def, defaults.get(),
                               {{"package", str_type.get()},
                                {"src_directory", path_type.get()},
                                {"return", module_type.get()}}) < 0)
        return -1;

    // def create_no_compile(src_dir: str = SOURCE_DIRECTORY) -> None, and create likewise
    for (const rt::FunctionDef* def : {&create_no_compile_def, &create_def}) {
        // Evaluated anew on each pass, as two separate def statements would do, so each function
        // gets a defaults tuple of its own.
        defaults = defaults_of(dict, RT_STR("SOURCE_DIRECTORY"));
        if (!defaults)
            return -1;
        str_type = global(dict, RT_STR("str"));
        if (!str_type || define(dict, *def, defaults.get(),
                                {{"src_dir", str_type.get()}, {"return", Py_None}}) < 0)
            return -1;
    }

    // def load_setup_meta(config: Path, modules: List[str]) -> Tuple[str, str, str, str]
    path_type = global(dict, RT_STR("Path"));
    if (!path_type)
        return -1;
    str_type = global(dict, RT_STR("str"));
    // When str is not found, list_str stays null as well, so the check below covers both lookups.
    list_str = str_type ? generic(dict, RT_STR("List"), str_type.get()) : Ref();
    if (!list_str)
        return -1;
    Ref four =
        Ref::steal(PyTuple_Pack(4, str_type.get(), str_type.get(), str_type.get(), str_type.get()));
    Ref meta_type = four ? generic(dict, RT_STR("Tuple"), four.get()) : Ref();
    // No defaults here: callers must give both config and modules.
    if (!meta_type || define(dict, load_setup_meta_def, nullptr,
                             {{"config", path_type.get()},
                              {"modules", list_str.get()},
                              {"return", meta_type.get()}}) < 0)
        return -1;
    return 0;
}

} // namespace

PyObject* exec_kolvex_setup(PyObject* module, extension::ModuleRow* row) {
    // Static storage keeps the record at one address across calls; body is the function it hands
    // over for execution.
    static const extension::ModuleStatements statements = {false, nullptr, body};
    return extension::run_module(module, row, file, statements);
}

} // namespace modules
