// The check's children: each in a process group of its own, with no terminal
// input and its output into a log, and ended with whatever it started when
// the wait for it ends, however it ends (an interrupt, a failed call).
#include "common.hpp"

#include "../../runtime/expressions.hpp"
#include "../../runtime/imports.hpp"
#include "../../runtime/names.hpp"

#include <csignal>

#include <signal.h>
#include <sys/types.h>

using rt::Ref;

namespace modules::check {

namespace {

// killpg(pid, SIGKILL), where a group already gone is no error. It runs
// after the leader is reaped as well, for what the leader left running (a
// compiler's children, a server a test started): the kernel gives no new
// process that id while a member of the group lives. The system call
// itself, so that nothing in Python can fail on the way out and leave the
// group running.
void end_group(pid_t pid) {
    if (pid > 0)
        killpg(pid, SIGKILL);
}

// proc.pid, read once more where the first read fails (an interrupt lands
// once): without it the child's group could not be ended. By an interned
// name, so that the read needs no allocation of its own. The id, with the
// first read's error still raised where that read failed; 0 with the error
// set when neither read gives one.
pid_t pid_of(PyObject* proc) {
    Ref pid = rt::attr(proc, RT_STR("pid"));
    rt::SavedError first;
    if (!pid)
        pid = rt::attr(proc, RT_STR("pid"));
    if (!pid)
        return 0;
    long value = PyLong_Check(pid.get()) ? PyLong_AsLong(pid.get()) : 0;
    if (value <= 0) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError, "kolvex check: a child's pid is %R", pid.get());
        return 0;
    }
    first.restore();
    return static_cast<pid_t>(value);
}

// Popen(cmd, cwd=cwd, env=env, stdin=DEVNULL, stdout=<log>, stderr=STDOUT,
// process_group=0), the log closed again here: the child holds its own copy.
// proc is set once the child runs, even where closing the log fails after
// it, so that the caller still ends the child. 0 or -1.
int start(PyObject* subprocess, PyObject* cmd, PyObject* cwd, PyObject* env, PyObject* log,
          Ref& proc) {
    Ref mode = rt::text("wb");
    Ref out = rt::call_method(log, "open", {mode.get()});
    if (!out)
        return -1;
    Ref devnull = rt::attr(subprocess, "DEVNULL");
    Ref to_stdout = rt::attr(subprocess, "STDOUT");
    Ref zero = Ref::steal(PyLong_FromLong(0));
    Ref popen = rt::attr(subprocess, "Popen");
    proc = devnull && to_stdout && zero ? call_kw(popen.get(), {cmd},
                                                  {{"cwd", cwd},
                                                   {"env", env},
                                                   {"stdin", devnull.get()},
                                                   {"stdout", out.get()},
                                                   {"stderr", to_stdout.get()},
                                                   {"process_group", zero.get()}})
                                        : Ref();
    rt::SavedError pending;
    Ref closed = rt::call_method(out.get(), "close");
    if (!closed)
        return -1;
    pending.restore();
    return proc ? 0 : -1;
}

} // namespace

int run_logged(PyObject* cmd, PyObject* cwd, PyObject* env, PyObject* log, long& code) {
    Ref subprocess = rt::import_module("subprocess");
    Ref proc;
    if (!subprocess || (start(subprocess.get(), cmd, cwd, env, log, proc) < 0 && !proc))
        return -1;
    // The child runs: whatever fails from here on (closing the log did, or
    // reading its id), its group is ended before the failure goes on.
    rt::SavedError failed_start;
    pid_t pid = pid_of(proc.get());
    if (pid == 0)
        return -1;
    Ref status =
        failed_start.holds() || PyErr_Occurred() ? Ref() : rt::call_method(proc.get(), "wait");
    bool waited = static_cast<bool>(status);
    // Whatever ended the wait, the group goes, and a leader still running is reaped.
    rt::SavedError failed_wait;
    end_group(pid);
    if (!waited && !rt::call_method(proc.get(), "wait"))
        return -1;
    if (!waited) {
        if (failed_start.holds())
            failed_start.restore();
        else
            failed_wait.restore();
        return -1;
    }
    code = PyLong_AsLong(status.get());
    return code == -1 && PyErr_Occurred() ? -1 : 0;
}

Ref log_lines(PyObject* log) {
    Ref read_text = rt::attr(log, "read_text");
    Ref replace = rt::text("replace");
    Ref text = replace ? call_kw(read_text.get(), {}, {{"errors", replace.get()}}) : Ref();
    return rt::call_method(text.get(), "splitlines");
}

Ref log_tail(PyObject* log, bool with_errors) {
    Ref lines = log_lines(log);
    Ref shown = lines ? Ref::steal(PyList_New(0)) : Ref();
    if (!shown)
        return {};
    Py_ssize_t size = PyList_GET_SIZE(lines.get());
    Py_ssize_t from = size > 15 ? size - 15 : 0;
    if (with_errors) {
        // Nuitka says why it stopped in its FATAL: and ERROR: lines, often far above the end.
        Ref search = rt::imported_attr("re", "search");
        Ref pattern = rt::text(R"(\b(FATAL|ERROR):)");
        for (Py_ssize_t i = 0; i < from && PyList_GET_SIZE(shown.get()) < 10; ++i) {
            PyObject* line = PyList_GET_ITEM(lines.get(), i);
            Ref match = rt::call(search.get(), {pattern.get(), line});
            if (!match || (match.get() != Py_None && PyList_Append(shown.get(), line) < 0))
                return {};
        }
        if (PyList_GET_SIZE(shown.get()) > 0) {
            Ref gap = rt::text("...");
            if (!gap || PyList_Append(shown.get(), gap.get()) < 0)
                return {};
        }
    }
    Ref last = Ref::steal(PyList_GetSlice(lines.get(), from, size));
    Py_ssize_t end = PyList_GET_SIZE(shown.get());
    if (!last || PyList_SetSlice(shown.get(), end, end, last.get()) < 0)
        return {};
    Ref newline = rt::text("\n");
    return rt::call_method(newline.get(), "join", {shown.get()});
}

} // namespace modules::check
