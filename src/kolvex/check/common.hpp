// What every step of `kolvex check` shares: its messages, calls with keywords,
// and the project and runs it works on.
#pragma once

#include "../../runtime/ref.hpp"

#include <initializer_list>
#include <utility>

namespace modules::check {

// A step's result besides 0 and -1 (an exception set): the check stops with
// exit status 2, its message already printed.
constexpr int kStop = -2;

// "kolvex check: <message>" on stderr, formatted as PyUnicode_FromFormat does;
// returns kStop (or -1 when the printing itself fails).
int stop(const char* format, ...);
// The same line as progress; -1 with the error set when it cannot be printed.
int progress(const char* format, ...);

// func(*args, **{name: value, ...}); every reference borrowed, null (or an
// error still raised) passes through.
rt::Ref call_kw(PyObject* func, std::initializer_list<PyObject*> args,
                std::initializer_list<std::pair<const char*, PyObject*>> kwargs);
// mapping.get(key, fallback) when mapping is a dict, else fallback.
rt::Ref get_or(PyObject* mapping, const char* key, PyObject* fallback);
// A list of the str of each item; a null item (or an error still raised) passes through.
rt::Ref str_list(std::initializer_list<PyObject*> items);

// Runs cmd in a process group of its own, with no terminal input and its
// output into the file log; the group is killed when the wait ends, however
// it ends. 0 with code its exit status (negative for a signal), or -1.
int run_logged(PyObject* cmd, PyObject* cwd, PyObject* env, PyObject* log, long& code);
// A log's lines, undecodable bytes replaced. Null with the error set.
rt::Ref log_lines(PyObject* log);
// The last lines of a log for a message, after its FATAL: and ERROR: lines
// when with_errors asks for them.
rt::Ref log_tail(PyObject* log, bool with_errors);

// What the check knows of the project before it builds.
struct Project {
    rt::Ref root;         // pathlib.Path of the working directory
    rt::Ref name;         // the module that runs the wheel builds: this check's own
    rt::Ref tests;        // list of the test folders' names, relative to root
    rt::Ref requirements; // list of str: the test dependencies besides the wheel
    rt::Ref wheel_extras; // str: "[extra]" to install the wheel with, or ""
    rt::Ref deps_source;  // str: where the test dependencies came from
    // list of str: what the compiled build said of the modules Nuitka kept
    // as bytecode (one line per top-level package); set by its build
    rt::Ref bytecode;
};

// The project in the working directory: a kolvex project with tests, its test
// dependencies found (with_requirements from --with). 0, -1 or kStop.
int read_project(Project& project, PyObject* with_requirements);
// Nuitka and mypy importable here, so that a compiled wheel can be built. 0, -1 or kStop.
int check_compiler();

// Builds one wheel ("plain" or "compiled") through a child interpreter that
// calls kolvex's build_wheel hook; its output goes to a log. 0 with wheel set (and
// project.bytecode), -1 or kStop.
int build_wheel(Project& project, PyObject* work, const char* kind, rt::Ref& wheel);
// The wheel build of the child: build_wheel(out, the config settings of kind).
// 0; 1 when the build raised, its exception's lines printed; or -1.
int build_wheel_here(PyObject* globals, PyObject* out, PyObject* kind);

// Runs both suites, one after the other (a suite may hold a port, a file or
// a lock that two runs at once would fight over), each in a fresh
// environment of its own. Returns {kind: run dict}; a run that could not
// start has printed why and is None, and the runs after it do not start.
rt::Ref run_suites(const Project& project, PyObject* work, PyObject* wheels, PyObject* pytest_args);

// Runs the tests of the node ids `ids` again in the environment of a run:
// the path of their JUnit XML, None when pytest wrote none, or null.
rt::Ref rerun(PyObject* run, PyObject* ids);

// The report of both runs: printed, and written to json_path unless None.
// The paths in work are named only where they stay: with keep, or when
// something fails. The exit status (0 or 1), or -1.
int report(const Project& project, PyObject* runs, PyObject* json_path, PyObject* work, bool keep);

} // namespace modules::check
