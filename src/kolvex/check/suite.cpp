// The two wheels and the two runs of the project's suite: each wheel built by
// a child interpreter through kolvex's hook, each run in a fresh environment
// of its own from a copy of the test folders, outside the source tree.
#include "common.hpp"

#include "../../runtime/expressions.hpp"
#include "../../runtime/function.hpp"
#include "../../runtime/imports.hpp"
#include "../../runtime/names.hpp"

using rt::Ref;

namespace modules::check {

namespace {

// subprocess.run(cmd, cwd=cwd, env=env, stdout=PIPE, stderr=STDOUT, text=True),
// its output written to log: the completed process.
Ref run_logged(PyObject* cmd, PyObject* cwd, PyObject* env, PyObject* log) {
    Ref subprocess = rt::import_module("subprocess");
    Ref pipe = rt::attr(subprocess.get(), "PIPE");
    Ref stdout_ = rt::attr(subprocess.get(), "STDOUT");
    Ref replace = rt::text("replace");
    Ref run = rt::attr(subprocess.get(), "run");
    Ref proc = call_kw(run.get(), {cmd},
                       {{"cwd", cwd},
                        {"env", env},
                        {"stdout", pipe.get()},
                        {"stderr", stdout_.get()},
                        {"text", Py_True},
                        {"errors", replace.get()}});
    Ref output = rt::attr(proc.get(), "stdout");
    Ref written = rt::call_method(log, "write_text", {output.get()});
    return written ? proc : Ref();
}

long exit_code(PyObject* proc) {
    Ref code = rt::attr(proc, "returncode");
    return code ? PyLong_AsLong(code.get()) : -1;
}

// The last lines of a process's output, for a message.
Ref tail(PyObject* proc) {
    Ref output = rt::attr(proc, "stdout");
    Ref lines = rt::call_method(output.get(), "splitlines");
    if (!lines)
        return {};
    Py_ssize_t size = PyList_GET_SIZE(lines.get());
    Ref last = Ref::steal(PyList_GetSlice(lines.get(), size > 15 ? size - 15 : 0, size));
    Ref newline = rt::text("\n");
    return rt::call_method(newline.get(), "join", {last.get()});
}

// The environment of the runs: no PYTHONPATH, which could bring the source
// tree back, and no pip version check.
Ref run_env() {
    Ref environ = rt::imported_attr("os", "environ");
    Ref env = Ref::steal(environ ? PyDict_New() : nullptr);
    if (!env || PyDict_Merge(env.get(), environ.get(), 1) < 0)
        return {};
    if (PyDict_DelItemString(env.get(), "PYTHONPATH") < 0)
        PyErr_Clear();
    Ref one = rt::text("1");
    if (!one || PyDict_SetItemString(env.get(), "PIP_DISABLE_PIP_VERSION_CHECK", one.get()) < 0)
        return {};
    return env;
}

Ref executable() {
    return Ref::borrow(PySys_GetObject("executable"));
}

// [args..., *extra]
Ref command(std::initializer_list<PyObject*> args, PyObject* extra = nullptr) {
    Ref cmd = str_list(args);
    if (cmd && extra != nullptr) {
        Ref extended = rt::call_method(cmd.get(), "extend", {extra});
        if (!extended)
            return {};
    }
    return cmd;
}

// The test folders, the project's conftest.py and its configuration files,
// copied into run; a pytest.ini when none of them configures pytest, so that
// pytest takes run for its root and reads nothing further up.
int copy_tests(PyObject* job, PyObject* run) {
    Ref shutil = rt::import_module("shutil");
    PyObject* root = PyDict_GetItemString(job, "root");
    PyObject* tests = PyDict_GetItemString(job, "tests");
    Ref made = call_kw(rt::attr(run, "mkdir").get(), {}, {{"parents", Py_True}});
    if (!made)
        return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tests); ++i) {
        PyObject* name = PyList_GET_ITEM(tests, i);
        Ref source = rt::truediv(root, name);
        Ref target = rt::truediv(run, name);
        int is_dir = rt::call_test(source.get(), RT_STR("is_dir"));
        if (is_dir < 0)
            return -1;
        Ref copied = rt::call_method(shutil.get(), is_dir ? "copytree" : "copy2",
                                     {source.get(), target.get()});
        if (!copied)
            return -1;
    }
    // (file, what marks a pytest configuration in it)
    const char* configs[][2] = {{"conftest.py", nullptr},
                                {"pytest.ini", ""},
                                {"pyproject.toml", "[tool.pytest"},
                                {"tox.ini", "[pytest]"},
                                {"setup.cfg", "[tool:pytest]"}};
    bool configured = false;
    for (const auto& [config, marker] : configs) {
        Ref source = rt::truediv(root, config);
        int exists = rt::call_test(source.get(), RT_STR("is_file"));
        if (exists < 0)
            return -1;
        Ref target = rt::truediv(run, config);
        int there = exists ? rt::call_test(target.get(), RT_STR("exists")) : 1;
        if (there < 0)
            return -1;
        if (there)
            continue;
        Ref copied = rt::call_method(shutil.get(), "copy2", {source.get(), target.get()});
        Ref text = rt::call_method(source.get(), "read_text");
        if (!copied || !text)
            return -1;
        if (marker != nullptr) {
            Ref mark = rt::text(marker);
            int has = mark ? PySequence_Contains(text.get(), mark.get()) : -1;
            if (has < 0)
                return -1;
            configured = configured || has;
        }
    }
    if (configured)
        return 0;
    Ref ini = rt::truediv(run, "pytest.ini");
    Ref section = rt::text("[pytest]\n");
    Ref written = rt::call_method(ini.get(), "write_text", {section.get()});
    return written ? 0 : -1;
}

// run_suite(job): one kind's environment, install and pytest run. A dict of
// the run, or None when it could not start (said on stderr).
PyObject* run_suite(PyObject*, PyObject* const* args) {
    PyObject* job = args[0];
    PyObject* kind = PyDict_GetItemString(job, "kind");
    PyObject* base = PyDict_GetItemString(job, "base");
    PyObject* wheel = PyDict_GetItemString(job, "wheel");
    Ref env = run_env();
    if (!env)
        return nullptr;
    Ref venv = rt::truediv(base, "venv");
    Ref log = rt::truediv(base, "venv.log");
    if (progress("%U: a fresh environment in %S", kind, venv.get()) < 0)
        return nullptr;
    Ref made = call_kw(rt::attr(base, "mkdir").get(), {}, {{"parents", Py_True}});
    Ref module = rt::text("-m");
    Ref venv_name = rt::text("venv");
    Ref cmd = command({executable().get(), module.get(), venv_name.get(), venv.get()});
    Ref proc = made ? run_logged(cmd.get(), base, env.get(), log.get()) : Ref();
    if (!proc)
        return nullptr;
    if (exit_code(proc.get()) != 0) {
        Ref end = tail(proc.get());
        return end && stop("%U: the environment could not be made:\n%U", kind, end.get()) == kStop
                   ? Py_NewRef(Py_None)
                   : nullptr;
    }
    Ref python = rt::truediv(rt::truediv(venv.get(), "bin").get(), "python");

    PyObject* requirements = PyDict_GetItemString(job, "requirements");
    Ref wheel_name = rt::attr(wheel, "name");
    Ref spec = Ref::steal(PyUnicode_FromFormat("%S%U", wheel, PyDict_GetItemString(job, "extras")));
    Ref comma = rt::text(", ");
    Ref listed = rt::call_method(comma.get(), "join", {requirements});
    if (!spec || !listed || !wheel_name ||
        progress("%U: installing %U with %U", kind, wheel_name.get(), listed.get()) < 0)
        return nullptr;
    Ref pip = rt::text("pip");
    Ref install = rt::text("install");
    Ref quiet = rt::text("-q");
    cmd = command({python.get(), module.get(), pip.get(), install.get(), quiet.get(), spec.get()},
                  requirements);
    log = rt::truediv(base, "install.log");
    proc = cmd ? run_logged(cmd.get(), base, env.get(), log.get()) : Ref();
    if (!proc)
        return nullptr;
    if (exit_code(proc.get()) != 0) {
        Ref end = tail(proc.get());
        return end && stop("%U: a test dependency cannot be installed (%U); pip said:\n%U", kind,
                           listed.get(), end.get()) == kStop
                   ? Py_NewRef(Py_None)
                   : nullptr;
    }

    Ref run = rt::truediv(base, "run");
    if (!run || copy_tests(job, run.get()) < 0)
        return nullptr;
    Ref junit = rt::truediv(base, "junit.xml");
    Ref rootdir = Ref::steal(PyUnicode_FromFormat("--rootdir=%S", run.get()));
    Ref junitxml = Ref::steal(PyUnicode_FromFormat("--junitxml=%S", junit.get()));
    Ref pytest = rt::text("pytest");
    Ref plugin = rt::text("-p");
    Ref no_cache = rt::text("no:cacheprovider");
    cmd = command({python.get(), module.get(), pytest.get(), plugin.get(), no_cache.get(),
                   quiet.get(), rootdir.get(), junitxml.get()},
                  PyDict_GetItemString(job, "tests"));
    Ref extended = rt::call_method(cmd.get(), "extend", {PyDict_GetItemString(job, "pytest_args")});
    if (!extended || progress("%U: running pytest in %S", kind, run.get()) < 0)
        return nullptr;
    Ref monotonic = rt::imported_attr("time", "monotonic");
    Ref started = rt::call(monotonic.get());
    log = rt::truediv(base, "pytest.log");
    proc = started ? run_logged(cmd.get(), run.get(), env.get(), log.get()) : Ref();
    Ref ended = proc ? rt::call(monotonic.get()) : Ref();
    Ref duration = ended ? Ref::steal(PyNumber_Subtract(ended.get(), started.get())) : Ref();
    if (!duration)
        return nullptr;
    long code = exit_code(proc.get());
    // pytest's own status for "no tests collected".
    if (code == 5) {
        return stop("no tests found: pytest collected none from %S (its log: %S)",
                    PyDict_GetItemString(job, "tests"), log.get()) == kStop
                   ? Py_NewRef(Py_None)
                   : nullptr;
    }
    int reported = rt::call_test(junit.get(), RT_STR("is_file"));
    if (reported < 0)
        return nullptr;
    if (!reported) {
        Ref end = tail(proc.get());
        return end && stop("%U: pytest could not start (exit %ld); the end of its log %S:\n%U",
                           kind, code, log.get(), end.get()) == kStop
                   ? Py_NewRef(Py_None)
                   : nullptr;
    }
    Ref seconds = Ref::steal(PyObject_Format(duration.get(), rt::text(".1f").get()));
    if (!seconds || progress("%U: pytest finished in %U s", kind, seconds.get()) < 0)
        return nullptr;
    Ref junit_text = rt::str(junit.get());
    Ref log_text = rt::str(log.get());
    Ref wheel_text = rt::str(wheel);
    if (!junit_text || !log_text || !wheel_text)
        return nullptr;
    return Py_BuildValue("{sOsOsOslsOsO}", "kind", kind, "wheel", wheel_text.get(), "duration",
                         duration.get(), "exit_status", code, "junit", junit_text.get(), "log",
                         log_text.get());
}

const char* const run_suite_params[] = {"job"};
const rt::FunctionDef run_suite_def = {"run_suite", "run_suite", run_suite_params, 1, run_suite};

} // namespace

int build_wheel(Project& project, PyObject* work, const char* kind, Ref& wheel) {
    Ref out = rt::truediv(work, Ref::steal(PyUnicode_FromFormat("%s-wheel", kind)).get());
    Ref log = rt::truediv(work, Ref::steal(PyUnicode_FromFormat("build-%s.log", kind)).get());
    if (!out || !log || progress("building the %s wheel (its log: %S)", kind, log.get()) < 0)
        return -1;
    Ref module = rt::text("-m");
    Ref flag = rt::text("--build-wheel");
    Ref kind_text = rt::text(kind);
    Ref cmd = command({executable().get(), module.get(), project.name.get(), flag.get(), out.get(),
                       kind_text.get()});
    // The build runs in this environment as a front end's hook would, without isolation.
    Ref proc = cmd ? run_logged(cmd.get(), project.root.get(), Py_None, log.get()) : Ref();
    if (!proc)
        return -1;
    long code = exit_code(proc.get());
    if (code != 0) {
        Ref end = tail(proc.get());
        return end ? stop("the %s wheel could not be built (exit %ld); the end of its log %S:\n%U",
                          kind, code, log.get(), end.get())
                   : -1;
    }
    // The lines the build said of the modules kept as bytecode, for the report.
    Ref lines = rt::call_method(rt::attr(proc.get(), "stdout").get(), "splitlines");
    project.bytecode = lines ? Ref::steal(PyList_New(0)) : Ref();
    if (!project.bytecode)
        return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
        PyObject* line = PyList_GET_ITEM(lines.get(), i);
        Ref head = rt::text("kolvex: ");
        Ref mark = rt::text(" ship as bytecode inside the native module");
        if (!head || !mark)
            return -1;
        int said = PyUnicode_Check(line) &&
                   PyUnicode_Tailmatch(line, head.get(), 0, PY_SSIZE_T_MAX, -1) == 1 &&
                   PyUnicode_Find(line, mark.get(), 0, PY_SSIZE_T_MAX, 1) >= 0;
        if (said && PyList_Append(project.bytecode.get(), line) < 0)
            return -1;
    }
    Ref pattern = rt::text("*.whl");
    Ref found = rt::call_method(out.get(), "glob", {pattern.get()});
    Ref wheels = found ? Ref::steal(PySequence_List(found.get())) : Ref();
    if (!wheels)
        return -1;
    if (PyList_GET_SIZE(wheels.get()) != 1)
        return stop("the %s build wrote %zd wheels into %S, not one", kind,
                    PyList_GET_SIZE(wheels.get()), out.get());
    wheel = Ref::borrow(PyList_GET_ITEM(wheels.get(), 0));
    return 0;
}

int build_wheel_here(PyObject* globals, PyObject* out, PyObject* kind) {
    // from .build import build_wheel
    Ref names = rt::name_tuple({"build_wheel"});
    Ref build = names ? rt::import_name("build", globals, names.get(), 1) : Ref();
    Ref hook = build ? rt::import_from(build.get(), RT_STR("build_wheel")) : Ref();
    int plain = kind ? PyUnicode_CompareWithASCIIString(kind, "plain") == 0 : 0;
    Ref settings = Ref::steal(Py_BuildValue("{ss}", plain ? "--no-compile" : "--compile", ""));
    Ref makedirs = rt::imported_attr("os", "makedirs");
    Ref made = call_kw(makedirs.get(), {out}, {{"exist_ok", Py_True}});
    Ref name = made && hook && settings ? rt::call(hook.get(), {out, settings.get()}) : Ref();
    return name ? 0 : -1;
}

Ref run_suites(const Project& project, PyObject* globals, PyObject* work, PyObject* wheels,
               PyObject* pytest_args) {
    Ref function = rt::make_function(run_suite_def, globals, nullptr, nullptr);
    Ref executor_type = rt::imported_attr("concurrent.futures", "ThreadPoolExecutor");
    Ref two = Ref::steal(PyLong_FromLong(2));
    Ref pool = call_kw(executor_type.get(), {}, {{"max_workers", two.get()}});
    Ref futures = Ref::steal(pool ? PyList_New(0) : nullptr);
    if (!function || !futures)
        return {};
    const char* kinds[] = {"plain", "compiled"};
    bool submitted = true;
    for (const char* kind : kinds) {
        Ref base = rt::truediv(work, kind);
        Ref job = Ref::steal(Py_BuildValue("{sssOsOsOsOsOsOsO}", "kind", kind, "base", base.get(),
                                           "wheel", PyDict_GetItemString(wheels, kind), "root",
                                           project.root.get(), "tests", project.tests.get(),
                                           "requirements", project.requirements.get(), "extras",
                                           project.wheel_extras.get(), "pytest_args", pytest_args));
        Ref future =
            job ? rt::call_method(pool.get(), "submit", {function.get(), job.get()}) : Ref();
        if (!future || PyList_Append(futures.get(), future.get()) < 0) {
            submitted = false;
            break;
        }
    }
    Ref runs = Ref::steal(submitted ? PyDict_New() : nullptr);
    for (Py_ssize_t i = 0; runs && i < PyList_GET_SIZE(futures.get()); ++i) {
        Ref result = rt::call_method(PyList_GET_ITEM(futures.get(), i), "result");
        if (!result || PyDict_SetItemString(runs.get(), kinds[i], result.get()) < 0)
            runs = Ref();
    }
    // Both runs end before the check goes on, also when one raised.
    rt::SavedError pending;
    Ref shut = rt::call_method(pool.get(), "shutdown");
    pending.restore();
    return shut ? runs : Ref();
}

} // namespace modules::check
