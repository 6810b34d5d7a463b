#include "syntax_check.hpp"

#include "../../compiling/kept_source.hpp"
#include "../../runtime/blocks.hpp"
#include "../../runtime/expressions.hpp"
#include "../../runtime/imports.hpp"
#include "../../runtime/names.hpp"

using rt::Ref;

namespace modules::setup_driver {

namespace {

// The dotted name of a (package, module, file) entry of find_all_modules().
Ref dotted_name(PyObject* package, PyObject* module) {
    if (!PyUnicode_Check(package) || !PyUnicode_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "find_all_modules() gave a name that is no str");
        return {};
    }
    if (PyUnicode_GET_LENGTH(package) == 0)
        return Ref::borrow(module);
    if (PyUnicode_CompareWithASCIIString(module, "__init__") == 0)
        return Ref::borrow(package);
    return Ref::steal(PyUnicode_FromFormat("%U.%U", package, module));
}

// except (SyntaxError, ValueError) as error: raise Exception(<file, line: message>)
// Anything else (the file unreadable) propagates as it is.
void raise_does_not_compile(PyObject* file) {
    bool syntax = PyErr_ExceptionMatches(PyExc_SyntaxError);
    if (!syntax && !PyErr_ExceptionMatches(PyExc_ValueError))
        return;
    rt::ExceptBlock error;
    // A null byte is a ValueError before Python 3.12, with no line.
    Ref line = syntax ? rt::attr(error.exception(), RT_STR("lineno")) : Ref::borrow(Py_None);
    Ref message = !line    ? Ref()
                  : syntax ? rt::attr(error.exception(), RT_STR("msg"))
                           : rt::str(error.exception());
    Ref where = !message ? Ref()
                : line.get() == Py_None
                    ? Ref::steal(PyUnicode_FromFormat("%S", file))
                    : Ref::steal(PyUnicode_FromFormat("%S, line %S", file, line.get()));
    if (!where)
        return;
    PyErr_Format(PyExc_Exception,
                 "%U: %S: the module does not compile under Python %d.%d, so a compiled "
                 "wheel would ship it as a native module that raises SyntaxError when "
                 "imported; mend the module",
                 where.get(), message.get(), PY_MAJOR_VERSION, PY_MINOR_VERSION);
}

// compile(open(file, "rb").read(), file, "exec", dont_inherit=True), its code dropped.
int compiles(PyObject* compile, PyObject* file) {
    Ref stream = rt::call(rt::imported_attr("io", "open_code").get(), {file});
    Ref source = stream ? rt::call_method(stream.get(), RT_STR("read")) : Ref();
    if (stream && !rt::call_method(stream.get(), RT_STR("close")))
        source = Ref();
    if (!source)
        return -1;
    PyObject* args[] = {source.get(), file, RT_STR("exec"), Py_True};
    Ref code = Ref::steal(PyObject_Vectorcall(compile, args, 3, RT_NAMES("dont_inherit")));
    if (!code) {
        raise_does_not_compile(file);
        return -1;
    }
    return 0;
}

} // namespace

int check_syntax(PyObject* command, PyObject* kept) {
    // A base class in place of setuptools' build_py that cannot say what it
    // ships (a caller may bind another to build_py) leaves nothing to check.
    Ref find;
    int can_tell = rt::optional_attr(command, RT_STR("find_all_modules"), find);
    if (can_tell <= 0)
        return can_tell;
    Ref found = rt::call(find.get(), {});
    Ref entries = found ? Ref::steal(PySequence_List(found.get())) : Ref();
    Ref compile = entries ? rt::imported_attr("builtins", "compile") : Ref();
    // Its warnings (an invalid escape, say) are the compiler's to give.
    Ref catcher = compile ? rt::call(rt::imported_attr("warnings", "catch_warnings").get()) : Ref();
    if (!catcher)
        return -1;
    Ref done = rt::with_statement(catcher.get(), [&](PyObject*) -> Ref {
        if (!rt::call(rt::imported_attr("warnings", "simplefilter").get(), {RT_STR("ignore")}))
            return {};
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
            Ref parts[3];
            if (rt::unpack(PyList_GET_ITEM(entries.get(), i), 3, parts) < 0)
                return {};
            Ref name = dotted_name(parts[0].get(), parts[1].get());
            int skip = name ? modules::is_kept(kept, name.get()) : -1;
            if (skip < 0 || (!skip && compiles(compile.get(), parts[2].get()) < 0))
                return {};
        }
        return Ref::borrow(Py_None);
    });
    return done ? 0 : -1;
}

} // namespace modules::setup_driver
