// The check's children: each in a process group of its own, with no terminal
// input and its output into a log, and ended with whatever it started when
// the wait for it ends, however it ends (an interrupt, a failed call).
#include "common.hpp"

#include "../../runtime/expressions.hpp"
#include "../../runtime/imports.hpp"
#include "../../runtime/names.hpp"

#include <csignal>

using rt::Ref;

namespace modules::check {

namespace {

// os.killpg(pid, SIGKILL), where a group already gone is no error. It runs
// after the leader is reaped as well, for what the leader left running (a
// compiler's children, a server a test started): the kernel gives no new
// process that id while a member of the group lives.
int end_group(PyObject* os, PyObject* pid) {
    Ref killpg = rt::attr(os, "killpg");
    Ref signal = Ref::steal(PyLong_FromLong(SIGKILL));
    Ref done = rt::call(killpg.get(), {pid, signal.get()});
    if (done)
        return 0;
    if (!PyErr_ExceptionMatches(PyExc_ProcessLookupError) &&
        !PyErr_ExceptionMatches(PyExc_PermissionError))
        return -1;
    PyErr_Clear();
    return 0;
}

// Popen(cmd, cwd=cwd, env=env, stdin=DEVNULL, stdout=<log>, stderr=STDOUT,
// process_group=0), the log closed again here: the child holds its own copy.
Ref start(PyObject* subprocess, PyObject* cmd, PyObject* cwd, PyObject* env, PyObject* log) {
    Ref mode = rt::text("wb");
    Ref out = rt::call_method(log, "open", {mode.get()});
    if (!out)
        return {};
    Ref devnull = rt::attr(subprocess, "DEVNULL");
    Ref to_stdout = rt::attr(subprocess, "STDOUT");
    Ref zero = Ref::steal(PyLong_FromLong(0));
    Ref popen = rt::attr(subprocess, "Popen");
    Ref proc = devnull && to_stdout && zero ? call_kw(popen.get(), {cmd},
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
        return {};
    pending.restore();
    return proc;
}

} // namespace

int run_logged(PyObject* cmd, PyObject* cwd, PyObject* env, PyObject* log, long& code) {
    Ref subprocess = rt::import_module("subprocess");
    Ref os = subprocess ? rt::import_module("os") : Ref();
    Ref proc = os ? start(subprocess.get(), cmd, cwd, env, log) : Ref();
    Ref pid = rt::attr(proc.get(), "pid");
    if (!pid)
        return -1;
    Ref status = rt::call_method(proc.get(), "wait");
    bool waited = static_cast<bool>(status);
    // Whatever ended the wait, the group goes, and a leader still running is reaped.
    rt::SavedError pending;
    if (end_group(os.get(), pid.get()) < 0)
        return -1;
    if (!waited && !rt::call_method(proc.get(), "wait"))
        return -1;
    pending.restore();
    if (!waited)
        return -1;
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
