#include "read_failures.hpp"

#include "../../runtime/blocks.hpp"
#include "../../runtime/expressions.hpp"
#include "../../runtime/imports.hpp"
#include "../../runtime/names.hpp"

using rt::Ref;

namespace modules::setup_driver {

namespace {

// The text of the last import that stopped a package, as a tuple (location,
// line number, statement, error); a plain reference, since it outlives no
// build and holds nothing but strings.
PyObject* stopped = nullptr;

// The frames of the exception's traceback, outermost first: a list of
// (filename, line number) tuples.
Ref frames_of(PyObject* exception) {
    Ref frames = Ref::steal(PyList_New(0));
    if (!frames)
        return {};
    Ref tb = Ref::steal(PyException_GetTraceback(exception));
    if (!tb)
        return frames;
    while (tb && tb.get() != Py_None) {
        Ref line = rt::attr(tb.get(), RT_STR("tb_lineno"));
        Ref frame = line ? rt::attr(tb.get(), RT_STR("tb_frame")) : Ref();
        Ref code = frame ? rt::attr(frame.get(), RT_STR("f_code")) : Ref();
        Ref filename = code ? rt::attr(code.get(), RT_STR("co_filename")) : Ref();
        Ref entry = filename ? Ref::steal(PyTuple_Pack(2, filename.get(), line.get())) : Ref();
        if (!entry || PyList_Append(frames.get(), entry.get()) < 0)
            return {};
        tb = rt::attr(tb.get(), RT_STR("tb_next"));
    }
    return tb ? frames : Ref();
}

// "<type>: <message>", or the type alone for an empty message.
Ref describe(PyObject* exception) {
    Ref message = Ref::steal(PyObject_Str(exception));
    if (!message)
        return {};
    const char* type = Py_TYPE(exception)->tp_name;
    if (PyUnicode_GET_LENGTH(message.get()) == 0)
        return Ref::steal(PyUnicode_FromString(type));
    return Ref::steal(PyUnicode_FromFormat("%s: %U", type, message.get()));
}

} // namespace

Ref raised_at(PyObject* exception) {
    Ref frames = frames_of(exception);
    if (!frames)
        return {};
    Py_ssize_t count = PyList_GET_SIZE(frames.get());
    if (count == 0)
        return Ref::steal(PyUnicode_FromString(""));
    PyObject* last = PyList_GET_ITEM(frames.get(), count - 1);
    return Ref::steal(
        PyUnicode_FromFormat("%S, line %S", PyTuple_GET_ITEM(last, 0), PyTuple_GET_ITEM(last, 1)));
}

int remember_stopped_import(PyObject* location) {
    rt::ExceptBlock error;
    forget_stopped_import();
    // The innermost frame of __init__.py itself: the statement it stopped at.
    // Its code names the file by its absolute path.
    Ref frames = frames_of(error.exception());
    Ref abspath = frames ? rt::imported_attr("os.path", "abspath") : Ref();
    Ref wanted = abspath ? rt::call(abspath.get(), {location}) : Ref();
    Ref line;
    for (Py_ssize_t i = 0; wanted && i < PyList_GET_SIZE(frames.get()); ++i) {
        PyObject* frame = PyList_GET_ITEM(frames.get(), i);
        Ref file = rt::call(abspath.get(), {PyTuple_GET_ITEM(frame, 0)});
        int same = file ? PyObject_RichCompareBool(file.get(), wanted.get(), Py_EQ) : -1;
        if (same < 0)
            break;
        if (same)
            line = Ref::borrow(PyTuple_GET_ITEM(frame, 1));
    }
    // linecache.checkcache(wanted); linecache.getline(wanted, line).strip():
    // by the absolute path, so that a file of the same relative name in
    // another tree, read earlier in this process, is not taken for this one.
    Ref checked =
        line ? rt::call(rt::imported_attr("linecache", "checkcache").get(), {wanted.get()}) : Ref();
    Ref text = checked ? rt::call(rt::imported_attr("linecache", "getline").get(),
                                  {wanted.get(), line.get()})
                       : Ref();
    Ref statement = text ? rt::call_method(text.get(), RT_STR("strip")) : Ref();
    Ref told = statement ? describe(error.exception()) : Ref();
    if (told)
        stopped = PyTuple_Pack(4, location, line.get(), statement.get(), told.get());
    // What cannot be told is left untold; the import itself stays ignored.
    return rt::pass_over_error();
}

void forget_stopped_import() {
    Py_CLEAR(stopped);
}

Ref stopped_import_note() {
    if (stopped == nullptr)
        return {};
    PyObject* location = PyTuple_GET_ITEM(stopped, 0);
    PyObject* line = PyTuple_GET_ITEM(stopped, 1);
    PyObject* statement = PyTuple_GET_ITEM(stopped, 2);
    PyObject* error = PyTuple_GET_ITEM(stopped, 3);
    Ref shown = PyUnicode_GET_LENGTH(statement) > 0
                    ? Ref::steal(PyUnicode_FromFormat(", %U,", statement))
                    : Ref::steal(PyUnicode_FromString(""));
    Ref note = shown ? Ref::steal(PyUnicode_FromFormat(
                           "%U stopped at line %S%U with %U, which kolvex passes over while it "
                           "runs the package; a version computed after that line cannot be read "
                           "while the build environment lacks what it imports. Bind __version__ "
                           "to a string literal before that import, or give the version in "
                           "setup.cfg or pyproject.toml.",
                           location, line, shown.get(), error))
                     : Ref();
    if (!note)
        PyErr_Clear();
    return note;
}

} // namespace modules::setup_driver
