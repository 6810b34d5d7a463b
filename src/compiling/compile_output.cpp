#include "compile_output.hpp"

#include "../runtime/blocks.hpp"
#include "../runtime/expressions.hpp"
#include "../runtime/imports.hpp"
#include "../runtime/names.hpp"

using rt::Ref;

namespace modules {

namespace {

// The copying child: its input to its stderr (this process's) as it comes,
// and to the file argv[1].
constexpr char kCopier[] = "import sys\n"
                           "out = open(sys.argv[1], 'wb')\n"
                           "err = sys.stderr.buffer\n"
                           "while chunk := sys.stdin.buffer.read1(65536):\n"
                           "    err.write(chunk)\n"
                           "    err.flush()\n"
                           "    out.write(chunk)\n"
                           "out.close()\n";

// Lines of Nuitka's warnings (a logger's "<name>:WARNING: " on each line),
// but its C build's, which speak of the machine's compiler, not the project.
Ref project_warnings(PyObject* data) {
    Ref text = Ref::steal(
        PyUnicode_DecodeUTF8(PyBytes_AS_STRING(data), PyBytes_GET_SIZE(data), "replace"));
    Ref lines = text ? Ref::steal(PyUnicode_Splitlines(text.get(), 1)) : Ref();
    Ref kept = lines ? Ref::steal(PyList_New(0)) : Ref();
    if (!kept)
        return {};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
        PyObject* line = PyList_GET_ITEM(lines.get(), i);
        int warns = PyUnicode_Find(line, RT_STR(":WARNING: "), 0, PY_SSIZE_T_MAX, 1) >= 0;
        Py_ssize_t scons =
            PyUnicode_Tailmatch(line, RT_STR("Nuitka-Scons:"), 0, PY_SSIZE_T_MAX, -1);
        if (scons < 0)
            return {};
        if (warns && !scons && PyList_Append(kept.get(), line) < 0)
            return {};
    }
    return Ref::steal(PyUnicode_Join(RT_STR(""), kept.get()));
}

// Waits for the child with its input closed and removes its file, leaving
// the error set (if any) as it was.
void finish(Ref& copier, Ref& file) {
    // Declared first, so that an interrupt is delivered again only once the
    // child's object is gone: in its __del__ it would be lost.
    rt::CleanupErrors errors;
    rt::SavedError pending;
    if (copier) {
        Ref input = rt::attr(copier.get(), "stdin");
        if (!input || !rt::call_method(input.get(), "close") ||
            !rt::call_method(copier.get(), "wait"))
            errors.drop();
    }
    if (file && !rt::call(rt::imported_attr("os", "unlink").get(), {file.get()}))
        errors.drop();
    copier = Ref();
    file = Ref();
    pending.restore();
}

} // namespace

CompileOutput::~CompileOutput() {
    finish(copier_, file_);
}

int CompileOutput::start() {
    // What this process wrote before comes first.
    Ref err = Ref::borrow(PySys_GetObject("stderr"));
    if (err && err.get() != Py_None && !rt::call_method(err.get(), "flush") &&
        rt::pass_over_error() < 0)
        return -1;
    // fd, path = tempfile.mkstemp(prefix="kolvex-output-"); os.close(fd)
    Ref kwargs = Ref::steal(Py_BuildValue("{ss}", "prefix", "kolvex-output-"));
    Ref no_args = Ref::steal(PyTuple_New(0));
    Ref made =
        rt::call_with(rt::imported_attr("tempfile", "mkstemp").get(), no_args.get(), kwargs.get());
    if (!made || !PyTuple_Check(made.get()) || PyTuple_GET_SIZE(made.get()) != 2) {
        if (made)
            PyErr_SetString(PyExc_TypeError, "tempfile.mkstemp() gave no (fd, path)");
        return -1;
    }
    file_ = Ref::borrow(PyTuple_GET_ITEM(made.get(), 1));
    if (!rt::call(rt::imported_attr("os", "close").get(), {PyTuple_GET_ITEM(made.get(), 0)}))
        return -1;
    // subprocess.Popen([sys.executable, "-I", "-S", "-c", COPIER, path], stdin=subprocess.PIPE)
    Ref executable = Ref::borrow(PySys_GetObject("executable"));
    if (!executable) {
        PyErr_SetString(PyExc_RuntimeError, "sys.executable is not set");
        return -1;
    }
    Ref subprocess = rt::import_module("subprocess");
    Ref pipe = subprocess ? rt::attr(subprocess.get(), "PIPE") : Ref();
    Ref argv = pipe ? Ref::steal(Py_BuildValue("[OssssO]", executable.get(), "-I", "-S", "-c",
                                               kCopier, file_.get()))
                    : Ref();
    Ref args = argv ? Ref::steal(PyTuple_Pack(1, argv.get())) : Ref();
    Ref popen_kwargs = args ? Ref::steal(Py_BuildValue("{sO}", "stdin", pipe.get())) : Ref();
    copier_ = popen_kwargs ? rt::call_with(rt::attr(subprocess.get(), "Popen").get(), args.get(),
                                           popen_kwargs.get())
                           : Ref();
    sink_ = copier_ ? rt::attr(copier_.get(), "stdin") : Ref();
    if (copier_ && !sink_) {
        // A child whose input cannot be closed would never end: stopped.
        rt::SavedError pending;
        if (!rt::call_method(copier_.get(), "kill") || !rt::call_method(copier_.get(), "wait"))
            rt::drop_cleanup_error();
        copier_ = Ref();
        pending.restore();
    }
    return sink_ ? 0 : -1;
}

int CompileOutput::close_sink() {
    if (!sink_) {
        PyErr_SetString(PyExc_RuntimeError, "the compile's output is not being copied");
        return -1;
    }
    return rt::call_method(sink_.get(), "close") ? 0 : -1;
}

Ref CompileOutput::warnings() {
    if (!copier_ || close_sink() < 0 || !rt::call_method(copier_.get(), "wait"))
        return {};
    Ref stream = rt::call(rt::imported_attr("io", "open_code").get(), {file_.get()});
    // with io.open_code(file) as stream: data = stream.read()
    Ref data;
    if (stream)
        data = rt::try_finally(rt::call_method(stream.get(), "read"),
                               [&] { return rt::call_method(stream.get(), "close") ? 0 : -1; });
    finish(copier_, file_);
    if (!data)
        return {};
    if (!PyBytes_Check(data.get())) {
        PyErr_SetString(PyExc_TypeError, "the compile's output is not bytes");
        return {};
    }
    return project_warnings(data.get());
}

} // namespace modules
