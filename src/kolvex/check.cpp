// kolvex.check: `kolvex check` and `python -m kolvex.check`, a project's own
// suite run against its plain and its compiled wheel. Its steps are in check/.
#include "../extension/prologue.hpp"
#include "../runtime/expressions.hpp"
#include "../runtime/function.hpp"
#include "../runtime/imports.hpp"
#include "../runtime/names.hpp"
#include "check/common.hpp"

#include <string_view>

using rt::Ref;

namespace modules {

namespace {

extension::ModuleFile file = {"kolvex/check.py", nullptr};

const char* const kUsage =
    "usage: kolvex check [--with REQ]... [--json FILE] [-- PYTEST ARGS]\n"
    "       python -m kolvex.check [--with REQ]... [--json FILE] [-- PYTEST ARGS]\n"
    "\n"
    "Builds the project in the working directory twice through kolvex, plain and\n"
    "compiled, runs the project's own tests against each wheel in a fresh virtual\n"
    "environment, and reports the tests that pass plain and fail compiled, with\n"
    "the cause where it is a known difference. Exit status: 0 when nothing fails\n"
    "only compiled, 1 when something does, 2 when a wheel could not be built or a\n"
    "run could not start.\n"
    "\n"
    "  --with REQ   a test dependency to install (repeat for more), besides the\n"
    "               dependency group or extra named test or tests\n"
    "  --json FILE  the report as JSON into FILE as well\n"
    "  -- ARGS      arguments for pytest\n";

int print_usage(bool to_stderr) {
    if (to_stderr)
        PySys_FormatStderr("%s", kUsage);
    else
        PySys_FormatStdout("%s", kUsage);
    return PyErr_Occurred() ? -1 : 0;
}

PyObject* usage_error(const char* format, PyObject* argument) {
    PySys_FormatStderr(format, argument);
    if (PyErr_Occurred() || print_usage(true) < 0)
        return nullptr;
    return PyLong_FromLong(2);
}

// The arguments given, or sys.argv[1:] for None.
Ref arguments(PyObject* argv) {
    if (argv != Py_None)
        return Ref::steal(PySequence_List(argv));
    PyObject* sys_argv = PySys_GetObject("argv");
    if (sys_argv == nullptr || !PyList_Check(sys_argv)) {
        PyErr_SetString(PyExc_RuntimeError, "kolvex check: sys.argv is missing");
        return {};
    }
    return Ref::steal(PyList_GetSlice(sys_argv, 1, PyList_GET_SIZE(sys_argv)));
}

bool is_arg(PyObject* item, const char* text) {
    return PyUnicode_Check(item) && PyUnicode_CompareWithASCIIString(item, text) == 0;
}

struct Options {
    Ref with = Ref::steal(PyList_New(0));
    Ref json = Ref::borrow(Py_None);
    Ref pytest_args = Ref::steal(PyList_New(0));
};

int run_check(PyObject* globals, const Options& options) {
    check::Project project;
    Ref spec = rt::lookup_global(globals, RT_STR("__spec__"));
    project.name = rt::attr(spec.get(), "name");
    if (!project.name)
        return -1;
    int step = check::read_project(project, options.with.get());
    if (step == 0)
        step = check::check_compiler();
    if (step < 0)
        return step;
    Ref comma = rt::text(", ");
    Ref listed = rt::call_method(comma.get(), "join", {project.requirements.get()});
    if (!listed || check::progress("test dependencies from %U: %U", project.deps_source.get(),
                                   listed.get()) < 0)
        return -1;
    Ref mkdtemp = rt::imported_attr("tempfile", "mkdtemp");
    Ref work_dir = check::call_kw(mkdtemp.get(), {}, {{"prefix", rt::text("kolvex-check-").get()}});
    Ref path_type = rt::imported_attr("pathlib", "Path");
    Ref work = rt::call(path_type.get(), {work_dir.get()});
    Ref wheels = Ref::steal(work ? PyDict_New() : nullptr);
    if (!wheels)
        return -1;
    for (const char* kind : {"plain", "compiled"}) {
        Ref wheel;
        step = check::build_wheel(project, work.get(), kind, wheel);
        if (step < 0)
            return step;
        if (PyDict_SetItemString(wheels.get(), kind, wheel.get()) < 0)
            return -1;
    }
    Ref runs =
        check::run_suites(project, globals, work.get(), wheels.get(), options.pytest_args.get());
    if (!runs)
        return -1;
    PyObject* key;
    PyObject* value;
    Py_ssize_t position = 0;
    while (PyDict_Next(runs.get(), &position, &key, &value))
        if (value == Py_None)
            return check::stop("the logs and environments are kept in %S", work.get());
    int status = check::report(project, runs.get(), options.json.get());
    if (status < 0)
        return -1;
    // A clean check leaves nothing behind; a failing one keeps what shows why.
    if (status == 0) {
        Ref rmtree = rt::imported_attr("shutil", "rmtree");
        Ref removed = check::call_kw(rmtree.get(), {work.get()}, {{"ignore_errors", Py_True}});
        return removed ? 0 : -1;
    }
    return check::progress("the logs and environments are kept in %S", work.get()) < 0 ? -1
                                                                                       : status;
}

// check(argv=None) -> the exit status: the check with argv (sys.argv[1:] for None).
PyObject* check_function(PyObject* function, PyObject* const* args) {
    Ref argv = arguments(args[0]);
    if (!argv)
        return nullptr;
    Options options;
    if (!options.with || !options.pytest_args)
        return nullptr;
    Py_ssize_t count = PyList_GET_SIZE(argv.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyList_GET_ITEM(argv.get(), i);
        if (is_arg(item, "--")) {
            options.pytest_args = Ref::steal(PyList_GetSlice(argv.get(), i + 1, count));
            if (!options.pytest_args)
                return nullptr;
            break;
        }
        if (is_arg(item, "-h") || is_arg(item, "--help"))
            return print_usage(false) < 0 ? nullptr : PyLong_FromLong(0);
        bool takes_value = is_arg(item, "--with") || is_arg(item, "--json");
        // The child that builds one wheel: --build-wheel OUT plain|compiled.
        bool build_child = is_arg(item, "--build-wheel");
        if (!takes_value && !build_child)
            return usage_error("kolvex check: unknown argument %R\n", item);
        if (i + (build_child ? 2 : 1) >= count)
            return usage_error("kolvex check: %S needs a value\n", item);
        PyObject* value = PyList_GET_ITEM(argv.get(), ++i);
        if (build_child) {
            PyObject* kind = PyList_GET_ITEM(argv.get(), ++i);
            return check::build_wheel_here(rt::function_globals(function), value, kind) < 0
                       ? nullptr
                       : PyLong_FromLong(0);
        }
        if (is_arg(item, "--json"))
            options.json = Ref::borrow(value);
        else if (PyList_Append(options.with.get(), value) < 0)
            return nullptr;
    }
    int status = run_check(rt::function_globals(function), options);
    if (status == -1)
        return nullptr;
    return PyLong_FromLong(status == check::kStop ? 2 : status);
}

// main(argv=None) -> the exit status of the console script `kolvex COMMAND ...`.
PyObject* main_function(PyObject* function, PyObject* const* args) {
    Ref argv = arguments(args[0]);
    if (!argv)
        return nullptr;
    if (PyList_GET_SIZE(argv.get()) == 0)
        return print_usage(true) < 0 ? nullptr : PyLong_FromLong(2);
    PyObject* command = PyList_GET_ITEM(argv.get(), 0);
    if (is_arg(command, "-h") || is_arg(command, "--help"))
        return print_usage(false) < 0 ? nullptr : PyLong_FromLong(0);
    if (!is_arg(command, "check"))
        return usage_error("kolvex: unknown command %R\n", command);
    Ref rest = Ref::steal(PyList_GetSlice(argv.get(), 1, PyList_GET_SIZE(argv.get())));
    Ref check = rest ? rt::lookup_global(rt::function_globals(function), RT_STR("check")) : Ref();
    return rt::call(check.get(), {rest.get()}).release();
}

const char* const argv_params[] = {"argv"};
const rt::FunctionDef check_def = {"check", "check", argv_params, 1, check_function};
const rt::FunctionDef main_def = {"main", "main", argv_params, 1, main_function};

int body(PyObject*, PyObject* dict) {
    Ref usage = rt::text(kUsage);
    if (!usage || rt::bind(dict, "USAGE", usage.get()) < 0)
        return -1;
    Ref defaults = Ref::steal(Py_BuildValue("(O)", Py_None));
    if (!defaults)
        return -1;
    for (const rt::FunctionDef* def : {&check_def, &main_def}) {
        Ref function = rt::make_function(*def, dict, defaults.get(), nullptr);
        if (!function || rt::bind(dict, def->name, function.get()) < 0)
            return -1;
    }
    // if __name__ == "__main__": sys.exit(check())
    Ref name = rt::lookup_global(dict, RT_STR("__name__"));
    if (!name)
        return -1;
    if (!PyUnicode_Check(name.get()) ||
        PyUnicode_CompareWithASCIIString(name.get(), "__main__") != 0)
        return 0;
    Ref check = rt::lookup_global(dict, RT_STR("check"));
    Ref status = rt::call(check.get());
    if (!status)
        return -1;
    PyErr_SetObject(PyExc_SystemExit, status.get());
    return -1;
}

} // namespace

PyObject* exec_kolvex_check(PyObject* module, extension::ModuleRow* row) {
    static const extension::ModuleStatements statements = {false, nullptr, body};
    return extension::run_module(module, row, file, statements);
}

} // namespace modules
