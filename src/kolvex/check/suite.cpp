// The two wheels and the two runs of the project's suite: each wheel built by
// a child interpreter through kolvex's hook, each run in a fresh environment
// of its own from a copy of the test folders, outside the source tree.
#include "common.hpp"

#include "../../runtime/blocks.hpp"
#include "../../runtime/expressions.hpp"
#include "../../runtime/imports.hpp"
#include "../../runtime/names.hpp"

using rt::Ref;

namespace modules::check {

namespace {

// This process's environment with TMPDIR a new folder `tmp` of folder: what
// a child leaves in its temporary folders (a build killed midway cannot clear
// its own) goes with the work folder.
Ref child_env(PyObject* folder) {
    Ref environ = rt::imported_attr("os", "environ");
    Ref env = Ref::steal(environ ? PyDict_New() : nullptr);
    if (!env || PyDict_Merge(env.get(), environ.get(), 1) < 0)
        return {};
    Ref tmp = rt::truediv(folder, "tmp");
    Ref made = tmp ? call_kw(rt::attr(tmp.get(), "mkdir").get(), {},
                             {{"parents", Py_True}, {"exist_ok", Py_True}})
                   : Ref();
    Ref text = made ? rt::str(tmp.get()) : Ref();
    if (!text || PyDict_SetItemString(env.get(), "TMPDIR", text.get()) < 0)
        return {};
    return env;
}

// The environment of the runs: no PYTHONPATH, which could bring the source
// tree back, and no pip version check.
Ref run_env(PyObject* base) {
    Ref env = child_env(base);
    if (!env)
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

// python -m pytest, with the run's folder its root and JUnit XML (with each
// test's file, for its node id) into junit, on targets, then pytest_args.
Ref pytest_command(PyObject* python, PyObject* run, PyObject* junit, PyObject* targets,
                   PyObject* pytest_args) {
    // The %S below runs Python code: never with a null or an error still raised.
    if (run == nullptr || junit == nullptr || rt::error_pending())
        return {};
    Ref rootdir = Ref::steal(PyUnicode_FromFormat("--rootdir=%S", run));
    Ref junitxml = Ref::steal(PyUnicode_FromFormat("--junitxml=%S", junit));
    Ref module = rt::text("-m");
    Ref pytest = rt::text("pytest");
    Ref plugin = rt::text("-p");
    Ref no_cache = rt::text("no:cacheprovider");
    Ref quiet = rt::text("-q");
    Ref option = rt::text("-o");
    Ref family = rt::text("junit_family=xunit1");
    Ref cmd = command({python, module.get(), pytest.get(), plugin.get(), no_cache.get(),
                       quiet.get(), rootdir.get(), junitxml.get(), option.get(), family.get()},
                      targets);
    Ref extended = rt::call_method(cmd.get(), "extend", {pytest_args});
    return extended ? cmd : Ref();
}

// One kind's environment, install and pytest run. A dict of the run, or
// None when it could not start (said on stderr).
PyObject* run_suite(PyObject* job) {
    PyObject* kind = PyDict_GetItemString(job, "kind");
    PyObject* base = PyDict_GetItemString(job, "base");
    PyObject* wheel = PyDict_GetItemString(job, "wheel");
    Ref env = run_env(base);
    if (!env)
        return nullptr;
    Ref venv = rt::truediv(base, "venv");
    Ref log = rt::truediv(base, "venv.log");
    if (!venv || !log || progress("%U: a fresh environment in %S", kind, venv.get()) < 0)
        return nullptr;
    Ref made =
        call_kw(rt::attr(base, "mkdir").get(), {}, {{"parents", Py_True}, {"exist_ok", Py_True}});
    Ref module = rt::text("-m");
    Ref venv_name = rt::text("venv");
    Ref cmd = command({executable().get(), module.get(), venv_name.get(), venv.get()});
    long code = 0;
    if (!made || !cmd || run_logged(cmd.get(), base, env.get(), log.get(), code) < 0)
        return nullptr;
    if (code != 0) {
        Ref end = log_tail(log.get(), false);
        return end && stop("%U: the environment could not be made:\n%U", kind, end.get()) == kStop
                   ? Py_NewRef(Py_None)
                   : nullptr;
    }
    Ref python = rt::truediv(rt::truediv(venv.get(), "bin").get(), "python");

    PyObject* requirements = PyDict_GetItemString(job, "requirements");
    Ref wheel_name = rt::attr(wheel, "name");
    Ref spec =
        wheel_name
            ? Ref::steal(PyUnicode_FromFormat("%S%U", wheel, PyDict_GetItemString(job, "extras")))
            : Ref();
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
    if (!cmd || !log || run_logged(cmd.get(), base, env.get(), log.get(), code) < 0)
        return nullptr;
    if (code != 0) {
        Ref end = log_tail(log.get(), false);
        return end && stop("%U: a test dependency cannot be installed (%U); pip said:\n%U", kind,
                           listed.get(), end.get()) == kStop
                   ? Py_NewRef(Py_None)
                   : nullptr;
    }

    Ref run = rt::truediv(base, "run");
    if (!run || copy_tests(job, run.get()) < 0)
        return nullptr;
    Ref junit = rt::truediv(base, "junit.xml");
    cmd = pytest_command(python.get(), run.get(), junit.get(), PyDict_GetItemString(job, "tests"),
                         PyDict_GetItemString(job, "pytest_args"));
    if (!cmd || progress("%U: running pytest in %S", kind, run.get()) < 0)
        return nullptr;
    Ref monotonic = rt::imported_attr("time", "monotonic");
    Ref started = rt::call(monotonic.get());
    log = rt::truediv(base, "pytest.log");
    if (!started || !log || run_logged(cmd.get(), run.get(), env.get(), log.get(), code) < 0)
        return nullptr;
    Ref ended = rt::call(monotonic.get());
    Ref duration = ended ? Ref::steal(PyNumber_Subtract(ended.get(), started.get())) : Ref();
    if (!duration)
        return nullptr;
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
        Ref end = log_tail(log.get(), false);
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
    // The rest is for a second run of some of its tests, none of it reported.
    return Py_BuildValue("{sOsOsOslsOsOsOsOsOsOsO}", "kind", kind, "wheel", wheel_text.get(),
                         "duration", duration.get(), "exit_status", code, "junit", junit_text.get(),
                         "log", log_text.get(), "base", base, "run", run.get(), "python",
                         python.get(), "env", env.get(), "pytest_args",
                         PyDict_GetItemString(job, "pytest_args"));
}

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
    Ref env = cmd ? child_env(work) : Ref();
    long code = 0;
    if (!env || run_logged(cmd.get(), project.root.get(), env.get(), log.get(), code) < 0)
        return -1;
    if (code != 0) {
        Ref end = log_tail(log.get(), true);
        return end ? stop("the %s wheel could not be built (exit %ld); its log %S says:\n%U", kind,
                          code, log.get(), end.get())
                   : -1;
    }
    // The lines the build said of the modules kept as bytecode, for the report.
    Ref lines = log_lines(log.get());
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
    if (name || !PyErr_ExceptionMatches(PyExc_Exception))
        return name ? 0 : -1;
    // The failure's own lines (a SyntaxError's with its place), not this hook's traceback.
    rt::ExceptBlock block;
    Ref format = rt::imported_attr("traceback", "format_exception_only");
    Ref lines = rt::call(format.get(), {block.exception()});
    Ref empty = rt::text("");
    Ref joined = rt::call_method(empty.get(), "join", {lines.get()});
    if (!joined)
        return -1;
    PySys_FormatStderr("kolvex check: the build failed: %U", joined.get());
    return PyErr_Occurred() ? -1 : 1;
}

Ref rerun(PyObject* run, PyObject* ids) {
    PyObject* base = PyDict_GetItemString(run, "base");
    Ref junit = rt::truediv(base, "rerun.xml");
    Ref log = rt::truediv(base, "rerun.log");
    Ref cmd = junit ? pytest_command(PyDict_GetItemString(run, "python"),
                                     PyDict_GetItemString(run, "run"), junit.get(), ids,
                                     PyDict_GetItemString(run, "pytest_args"))
                    : Ref();
    long code = 0;
    if (!cmd || !log ||
        progress("%U: the %zd tests that failed only compiled once more (log: %S)",
                 PyDict_GetItemString(run, "kind"), PyList_GET_SIZE(ids), log.get()) < 0 ||
        run_logged(cmd.get(), PyDict_GetItemString(run, "run"), PyDict_GetItemString(run, "env"),
                   log.get(), code) < 0)
        return {};
    int reported = rt::call_test(junit.get(), RT_STR("is_file"));
    if (reported < 0)
        return {};
    return reported ? rt::str(junit.get()) : Ref::borrow(Py_None);
}

Ref run_suites(const Project& project, PyObject* work, PyObject* wheels, PyObject* pytest_args) {
    Ref runs = Ref::steal(PyDict_New());
    if (!runs)
        return {};
    for (const char* kind : {"plain", "compiled"}) {
        Ref base = rt::truediv(work, kind);
        Ref job =
            base ? Ref::steal(Py_BuildValue("{sssOsOsOsOsOsOsO}", "kind", kind, "base", base.get(),
                                            "wheel", PyDict_GetItemString(wheels, kind), "root",
                                            project.root.get(), "tests", project.tests.get(),
                                            "requirements", project.requirements.get(), "extras",
                                            project.wheel_extras.get(), "pytest_args", pytest_args))
                 : Ref();
        Ref result = job ? Ref::steal(run_suite(job.get())) : Ref();
        if (!result || PyDict_SetItemString(runs.get(), kind, result.get()) < 0)
            return {};
        if (result.get() == Py_None)
            break;
    }
    return runs;
}

} // namespace modules::check
