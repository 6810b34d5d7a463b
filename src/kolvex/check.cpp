// kolvex.check: `kolvex check` and `python -m kolvex.check`, a project's own
// suite run against its plain and its compiled wheel. Its steps are in check/.
#include "../extension/prologue.hpp"
#include "../runtime/blocks.hpp"
#include "../runtime/expressions.hpp"
#include "../runtime/function.hpp"
#include "../runtime/imports.hpp"
#include "../runtime/names.hpp"
#include "check/common.hpp"

#include <string_view>

#include <unistd.h>

using rt::Ref;

namespace modules {

namespace {

extension::ModuleFile file = {"kolvex/check.py", nullptr};

// Also bound as USAGE in the module by body. The exit statuses it promises come from finish,
// usage_error and check_function, which have to change with it.
const char* const kUsage =
    "usage: kolvex check [--with REQ]... [--json FILE] [--keep] [-- PYTEST ARGS]\n"
    "       python -m kolvex.check [--with REQ]... [--json FILE] [--keep] [-- PYTEST ARGS]\n"
    "       kolvex --version\n"
    "\n"
    "Builds the project in the working directory twice through kolvex, plain and\n"
    "compiled, runs the project's own tests against each wheel in a fresh virtual\n"
    "environment, and reports the tests that pass plain and fail compiled, with\n"
    "the cause where it is a known difference. Exit status: 0 when nothing fails\n"
    "only compiled, 1 when something does, 2 when an argument is wrong, a wheel\n"
    "could not be built or a run could not start, 130 when interrupted.\n"
    "\n"
    "  --with REQ   a test dependency to install (repeat for more), besides the\n"
    "               dependency group or extra named test or tests\n"
    "  --json FILE  the report as JSON into FILE as well\n"
    "  --keep       keep the work folder (wheels, logs, environments), which a\n"
    "               passing check removes\n"
    "  -- ARGS      arguments for pytest\n";

// Help that was asked for goes to stdout, help after a mistake to stderr. PySys_WriteStdout and
// PySys_WriteStderr would cut the text at 1000 bytes; the Format calls print it whole.
int print_usage(bool to_stderr) {
    if (to_stderr)
        PySys_FormatStderr("%s", kUsage);
    else
        PySys_FormatStdout("%s", kUsage);
    return PyErr_Occurred() ? -1 : 0;
}

// The format holds one %R or %S for the argument. The caller gets the int 2 as its exit status, or
// null when the printing raised.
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
    // A borrowed reference, and no error is set where the name is missing, so the RuntimeError is
    // raised here.
    PyObject* sys_argv = PySys_GetObject("argv");
    if (sys_argv == nullptr || !PyList_Check(sys_argv)) {
        PyErr_SetString(PyExc_RuntimeError, "kolvex check: sys.argv is missing");
        return {};
    }
    // Slice bounds are clamped: an empty sys.argv gives an empty list, not an error.
    return Ref::steal(PyList_GetSlice(sys_argv, 1, PyList_GET_SIZE(sys_argv)));
}

// An item that is no str matches nothing, so in an option's place it is reported as an unknown
// argument.
bool is_arg(PyObject* item, const char* text) {
    return PyUnicode_Check(item) && PyUnicode_CompareWithASCIIString(item, text) == 0;
}

// Filled by check_function, then read by run_check and finish. The two lists are null when memory
// ran out, which check_function tests before it uses them.
struct Options {
    Ref with = Ref::steal(PyList_New(0));
    Ref json = Ref::borrow(Py_None);
    Ref pytest_args = Ref::steal(PyList_New(0));
    bool keep = false;
};

// The --json file can be written once the check is done: its folder exists
// and takes new files, and it is no folder itself. 0, -1 or kStop.
int check_json_path(PyObject* json) {
    Ref path_type = rt::imported_attr("pathlib", "Path");
    Ref path = rt::call(path_type.get(), {json});
    Ref absolute = rt::call_method(path.get(), "absolute");
    Ref parent = rt::attr(absolute.get(), "parent");
    int is_dir = rt::call_test(parent.get(), RT_STR("is_dir"));
    if (is_dir <= 0)
        return is_dir < 0 ? -1
                          : check::stop("--json %R: there is no folder %S", json, parent.get());
    // A new entry in a folder needs both write and search permission on it, hence W_OK | X_OK. The
    // test itself creates nothing.
    Ref access = rt::imported_attr("os", "access");
    Ref mode = Ref::steal(PyLong_FromLong(W_OK | X_OK));
    Ref writable = rt::call(access.get(), {parent.get(), mode.get()});
    int can_write = writable ? PyObject_IsTrue(writable.get()) : -1;
    if (can_write <= 0)
        return can_write < 0 ? -1
                             : check::stop("--json %R: the folder %S cannot be written to", json,
                                           parent.get());
    // A name not taken yet passes, and so does an existing plain file.
    int taken = rt::call_test(absolute.get(), RT_STR("is_dir"));
    if (taken != 0)
        return taken < 0 ? -1 : check::stop("--json %R is a folder, not a file", json);
    return 0;
}

// shutil.rmtree(work, ignore_errors=True). 0 or -1.
int remove_work(PyObject* work) {
    Ref rmtree = rt::imported_attr("shutil", "rmtree");
    // With ignore_errors, a file that cannot be deleted does not turn a passing check into a
    // failed one.
    Ref removed = check::call_kw(rmtree.get(), {work}, {{"ignore_errors", Py_True}});
    return removed ? 0 : -1;
}

// The check, its work folder made into work. The exit status, -1 or kStop.
int run_check(PyObject* globals, const Options& options, Ref& work) {
    check::Project project;
    // Under python -m the module's __name__ is "__main__", while the spec keeps the importable
    // name that a child interpreter needs for the wheel builds.
    Ref spec = rt::lookup_global(globals, RT_STR("__spec__"));
    project.name = rt::attr(spec.get(), "name");
    if (!project.name)
        return -1;
    // These steps run before the work folder is made. When one of them ends the check, work is
    // still null and finish has no folder to remove or mention.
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
    // Set in the caller's Ref right away, so that finish can remove the folder or say where it is
    // when a later step fails.
    work = rt::call(path_type.get(), {work_dir.get()});
    Ref wheels = Ref::steal(work ? PyDict_New() : nullptr);
    if (!wheels)
        return -1;
    // A build that fails ends the check before the next one starts. The kind is both build_wheel's
    // argument and the wheel's key in the dict that run_suites gets.
    for (const char* kind : {"plain", "compiled"}) {
        Ref wheel;
        step = check::build_wheel(project, work.get(), kind, wheel);
        if (step < 0)
            return step;
        if (PyDict_SetItemString(wheels.get(), kind, wheel.get()) < 0)
            return -1;
    }
    Ref runs = check::run_suites(project, work.get(), wheels.get(), options.pytest_args.get());
    if (!runs)
        return -1;
    PyObject* key;
    PyObject* value;
    Py_ssize_t position = 0;
    // None is a run that could not start and has already printed why; fewer than two entries mean
    // that the second run was not begun. For {"plain": None} the first entry already returns
    // kStop, which finish turns into exit status 2.
    while (PyDict_Next(runs.get(), &position, &key, &value))
        if (value == Py_None || PyDict_Size(runs.get()) < 2)
            return check::kStop;
    // A passing check removes its work folder unless kept: its report names no path in it.
    return check::report(project, runs.get(), options.json.get(), work.get(), options.keep);
}

// The end of a check that made its work folder (or none, when work is null):
// removed when the check passed or was interrupted, unless kept, and said so in
// one line. The exit status (130 for an interrupt), or -1.
long finish(const Options& options, PyObject* work, int status) {
    // Tested while the error is still raised. What is neither an interrupt nor an Exception, such
    // as SystemExit, goes back to the caller unchanged, with the work folder left in place.
    bool interrupted = status == -1 && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
    if (status == -1 && !interrupted && !PyErr_ExceptionMatches(PyExc_Exception))
        return -1;
    if (status == -1) {
        // A failed call of the check's own: said in a line, with the traceback
        // where the failure is no plain OSError (a full disk, a folder gone).
        rt::ExceptBlock block;
        if (!interrupted) {
            if (!PyObject_TypeCheck(block.exception(),
                                    reinterpret_cast<PyTypeObject*>(PyExc_OSError))) {
                Ref print = rt::imported_attr("traceback", "print_exception");
                if (!rt::call(print.get(), {block.exception()}))
                    return -1;
            }
            if (check::progress("stopped: %s: %S", Py_TYPE(block.exception())->tp_name,
                                block.exception()) < 0)
                return -1;
        }
        // From here on status is 0, 1, 130 or kStop: a failed call now counts like a step that
        // stopped the check itself.
        status = interrupted ? 130 : check::kStop;
    }
    // Status 1 and kStop keep the folder even without --keep, since its logs are what explains the
    // failure.
    bool remove = !options.keep && (status == 0 || status == 130);
    if (work != nullptr && remove && remove_work(work) < 0)
        return -1;
    int said = 0;
    if (status == 130)
        said = work == nullptr ? check::progress("interrupted")
               : remove        ? check::progress("interrupted; its work folder is removed")
                               : check::progress("interrupted; the wheels, logs and environments "
                                                        "are kept in %S",
                                                 work);
    else if (work != nullptr && !remove)
        said = check::progress("the wheels, logs and environments are kept in %S", work);
    else if (work != nullptr)
        // The progress lines named logs in it: said plainly that they are gone.
        said = check::progress("its work folder is removed (--keep keeps it)");
    if (said < 0)
        return -1;
    // kStop (-2) has a meaning only among the steps; outside it is exit status 2, while 0, 1 and
    // 130 pass through.
    return status == check::kStop ? 2 : status;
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
            // What follows goes to pytest unread. For ["--with", "a", "--", "-k", "x"] the -- is
            // at index 2, and the slice from 3 to 5 gives ["-k", "x"].
            options.pytest_args = Ref::steal(PyList_GetSlice(argv.get(), i + 1, count));
            if (!options.pytest_args)
                return nullptr;
            break;
        }
        if (is_arg(item, "-h") || is_arg(item, "--help"))
            return print_usage(false) < 0 ? nullptr : PyLong_FromLong(0);
        if (is_arg(item, "--keep")) {
            options.keep = true;
            continue;
        }
        bool takes_value = is_arg(item, "--with") || is_arg(item, "--json");
        // The child that builds one wheel: --build-wheel OUT plain|compiled.
        bool build_child = is_arg(item, "--build-wheel");
        if (!takes_value && !build_child)
            return usage_error("kolvex check: unknown argument %R\n", item);
        // Keeps the reads below inside the list. With --with as the last of two items, i is 1 and
        // 1 + 1 >= 2 holds; --build-wheel needs two more items.
        if (i + (build_child ? 2 : 1) >= count)
            return usage_error("kolvex check: %S needs a value\n", item);
        PyObject* value = PyList_GET_ITEM(argv.get(), ++i);
        // The child returns after its one build: arguments after the kind are not looked at, and
        // run_check is not reached.
        if (build_child) {
            PyObject* kind = PyList_GET_ITEM(argv.get(), ++i);
            int built = check::build_wheel_here(rt::function_globals(function), value, kind);
            return built < 0 ? nullptr : PyLong_FromLong(built);
        }
        // Empty, or what pip would read as one of its own options.
        if (!PyUnicode_Check(value) || PyUnicode_GET_LENGTH(value) == 0 ||
            PyUnicode_READ_CHAR(value, 0) == '-')
            return check::stop("%S needs a value, not %R", item, value) == check::kStop
                       ? PyLong_FromLong(2)
                       : nullptr;
        if (is_arg(item, "--json")) {
            // Tested while the arguments are read, so that a bad path shows before the builds and
            // not after both runs. A repeated --json replaces the earlier one, while --with adds
            // up.
            int usable = check_json_path(value);
            if (usable < 0)
                return usable == check::kStop ? PyLong_FromLong(2) : nullptr;
            options.json = Ref::borrow(value);
        } else if (PyList_Append(options.with.get(), value) < 0) {
            return nullptr;
        }
    }
    Ref work;
    int status = run_check(rt::function_globals(function), options, work);
    long code = finish(options, work.get(), status);
    return code < 0 ? nullptr : PyLong_FromLong(code);
}

// main(argv=None) -> the exit status of the console script `kolvex COMMAND ...`.
PyObject* main_function(PyObject* function, PyObject* const* args) {
    Ref argv = arguments(args[0]);
    if (!argv)
        return nullptr;
    // A missing command is a mistake, so status 2; the same text asked for with -h gives 0.
    if (PyList_GET_SIZE(argv.get()) == 0)
        return print_usage(true) < 0 ? nullptr : PyLong_FromLong(2);
    PyObject* command = PyList_GET_ITEM(argv.get(), 0);
    if (is_arg(command, "-h") || is_arg(command, "--help"))
        return print_usage(false) < 0 ? nullptr : PyLong_FromLong(0);
    if (is_arg(command, "--version")) {
        Ref version = rt::imported_attr("kolvex", "__version__");
        if (!version)
            return nullptr;
        PySys_FormatStdout("kolvex %S\n", version.get());
        return PyErr_Occurred() ? nullptr : PyLong_FromLong(0);
    }
    if (!is_arg(command, "check"))
        return usage_error("kolvex: unknown command %R\n", command);
    Ref rest = Ref::steal(PyList_GetSlice(argv.get(), 1, PyList_GET_SIZE(argv.get())));
    // Looked up when called, so a check that was replaced in the module's globals is the one that
    // runs. For ["check", "--keep"] it gets ["--keep"].
    Ref check = rest ? rt::lookup_global(rt::function_globals(function), RT_STR("check")) : Ref();
    return rt::call(check.get(), {rest.get()}).release();
}

const char* const argv_params[] = {"argv"};
const rt::FunctionDef check_def = {"check", "check", argv_params, 1, check_function};
const rt::FunctionDef main_def = {"main", "main", argv_params, 1, main_function};

// The module's top level: binds the names in dict, then runs the check when the module is the
// script. 0, or -1 with the error set.
int body(PyObject*, PyObject* dict) {
    Ref usage = rt::text(kUsage);
    if (!usage || rt::bind(dict, "USAGE", usage.get()) < 0)
        return -1;
    // One default for the one parameter: a call without arguments passes None, for which
    // arguments() reads sys.argv.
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
    // SystemExit carries the status as its value, which the interpreter makes the exit status of
    // the process. It is raised like an error, so the result is -1 after a passing check too.
    PyErr_SetObject(PyExc_SystemExit, status.get());
    return -1;
}

} // namespace

PyObject* exec_kolvex_check(PyObject* module, extension::ModuleRow* row) {
    static const extension::ModuleStatements statements = {false, nullptr, body};
    return extension::run_module(module, row, file, statements);
}

} // namespace modules
