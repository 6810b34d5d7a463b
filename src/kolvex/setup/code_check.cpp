/*
 * Swaps run_commands on setuptools' Distribution class for a C function while a CodeCheckScope
 * lives, and takes it away again when the scope ends. The constructor packs the method it replaces
 * and what the message needs into a tuple, which becomes the C function's self. When setuptools
 * calls run_commands, the function looks at the distribution and either raises or passes the call
 * on to the replaced method. The class is shared by the whole process, so the destructor has to
 * undo the change on failed builds too.
 */
#include "code_check.hpp"

#include "../../runtime/blocks.hpp"
#include "../../runtime/expressions.hpp"
#include "../../runtime/imports.hpp"
#include "../../runtime/names.hpp"

using rt::Ref;

namespace modules::setup_driver {

namespace {

// ", ".join(str(item) for item in items), or null with the error set.
Ref listing(PyObject* items) {
    Ref texts = Ref::steal(PyList_New(0));
    Ref iter = texts ? Ref::steal(PyObject_GetIter(items)) : Ref();
    if (!iter)
        return {};
    while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
        Ref text = rt::str(item.get());
        if (!text || PyList_Append(texts.get(), text.get()) < 0)
            return {};
    }
    // PyIter_Next returns null both at the end and on an error; only the error indicator tells
    // them apart.
    if (PyErr_Occurred())
        return {};
    return Ref::steal(PyUnicode_Join(RT_STR(", "), texts.get()));
}

// The distribution's packages or py_modules: 1 when it has some, 0 when not.
int has_any(PyObject* dist, PyObject* name) {
    Ref value;
    // A missing attribute counts like None or an empty list: 0, with no error set.
    int found = rt::optional_attr(dist, name, value);
    if (found <= 0)
        return found;
    return value.get() == Py_None ? 0 : PyObject_IsTrue(value.get());
}

// Distribution.run_commands(self): the commands, once setuptools has the
// project's code to build. The wrapper's self is (original, src_dir,
// packages, modules, whether the class defined the original itself).
PyObject* run_commands_with_code(PyObject* state, PyObject* args, PyObject* kwargs) {
    PyObject* dist = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
    // A call without a distribution is let through, so that the original raises its own TypeError
    // for the missing argument.
    int has_code = dist != nullptr ? has_any(dist, RT_STR("packages")) : 1;
    // Either kind is enough: py_modules is read only when there are no packages.
    if (has_code == 0)
        has_code = has_any(dist, RT_STR("py_modules"));
    if (has_code < 0)
        return nullptr;
    if (has_code == 0) {
        PyObject* src_dir = PyTuple_GET_ITEM(state, 1);
        PyObject* packages = PyTuple_GET_ITEM(state, 2);
        PyObject* modules = PyTuple_GET_ITEM(state, 3);
        Py_ssize_t found_packages = PyObject_Length(packages);
        // A failed first length skips the second, so no further Python call runs with an error
        // set.
        Py_ssize_t found_modules = found_packages < 0 ? -1 : PyObject_Length(modules);
        if (found_modules < 0)
            return nullptr;
        if (found_packages == 0 && found_modules == 0) {
            PyErr_Format(PyExc_Exception,
                         "kolvex found none of the project's code to build: it looks under %S/ "
                         "for packages (directories with an __init__.py, also below a "
                         "namespace directory without one, as %S/ns/lib/__init__.py) and for "
                         "modules (%S/<name>.py), and found neither; put the project's code "
                         "there",
                         src_dir, src_dir, src_dir);
            return nullptr;
        }
        Ref names = Ref::steal(PySequence_Concat(packages, modules));
        // Packages ["app"] and modules ["tool"] give "app, tool" in the message.
        Ref found = names ? listing(names.get()) : Ref();
        if (!found)
            return nullptr;
        PyErr_Format(PyExc_Exception,
                     "kolvex found none of the project's code to build: it found %U under "
                     "%S/, but the packages and modules setuptools was left with after "
                     "reading setup.cfg and pyproject.toml are none; a package list there "
                     "(packages or a packages.find table in [tool.setuptools] of pyproject.toml, "
                     "packages or py_modules in [options] of setup.cfg) replaces what kolvex "
                     "finds: remove it, or make it find the code under %S/",
                     found.get(), src_dir, src_dir);
        return nullptr;
    }
    return PyObject_Call(PyTuple_GET_ITEM(state, 0), args, kwargs);
}

// The function object keeps a pointer to this table, so it has static storage. Its ml_meth is also
// the mark by which the constructor recognises a wrapper of its own.
PyMethodDef run_commands_def = {
    "run_commands",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(run_commands_with_code)),
    METH_VARARGS | METH_KEYWORDS, nullptr};

} // namespace

CodeCheckScope::CodeCheckScope(PyObject* src_dir, const Project& project) {
    Ref dist_class = rt::imported_attr("setuptools.dist", "Distribution");
    Ref current = dist_class ? rt::attr(dist_class.get(), RT_STR("run_commands")) : Ref();
    // A wrapper of ours that an earlier scope failed to take away (its
    // restoring set failed) is unwrapped, not wrapped again: otherwise every
    // build would nest one more wrapper, and its state, on the class.
    int left_defined = -1; // whether the class had its own method before the left wrapper
    while (current && PyCFunction_Check(current.get()) &&
           PyCFunction_GetFunction(current.get()) == run_commands_def.ml_meth) {
        PyObject* left = PyCFunction_GetSelf(current.get());
        left_defined = PyTuple_GET_ITEM(left, 4) == Py_True;
        current = Ref::borrow(PyTuple_GET_ITEM(left, 0));
    }
    Ref own = current ? rt::attr(dist_class.get(), RT_STR("__dict__")) : Ref();
    if (!own) {
        ok_ = false;
        return;
    }
    // With a wrapper left on the class, __dict__ holds the name even if the method was inherited,
    // so the flag saved in the innermost wrapper decides instead.
    int defined =
        left_defined >= 0 ? left_defined : PySequence_Contains(own.get(), RT_STR("run_commands"));
    PyObject* modules = project.modules ? project.modules.get() : Py_None;
    Ref state = defined >= 0
                    ? Ref::steal(PyTuple_Pack(5, current.get(), src_dir, project.all_packages.get(),
                                              modules, defined ? Py_True : Py_False))
                    : Ref();
    Ref function =
        state ? Ref::steal(PyCFunction_NewEx(&run_commands_def, state.get(), nullptr)) : Ref();
    // A C function does not bind to an instance by itself; the instance method makes
    // dist.run_commands() pass dist as args[0]. Read from the class, it yields the bare C
    // function, which the loop above relies on.
    wrapper_ = function ? Ref::steal(PyInstanceMethod_New(function.get())) : Ref();
    if (!wrapper_ ||
        PyObject_SetAttr(dist_class.get(), RT_STR("run_commands"), wrapper_.get()) < 0) {
        wrapper_ = Ref();
        ok_ = false;
        return;
    }
    // Set only after the wrapper is in place: a null class_ tells the destructor that there is
    // nothing to undo.
    class_ = dist_class;
    // Its own method goes back afterwards; an inherited one needs nothing.
    if (defined)
        original_ = current;
}

CodeCheckScope::~CodeCheckScope() {
    if (!class_)
        return;
    // The scope may end with an error set by a failed setup(). It is put aside while the attribute
    // changes and restored last, so the caller still sees it.
    rt::SavedError pending;
    // Without a method of its own, the class just loses the wrapper, and the inherited one shows
    // through again.
    int failed = original_ ? PyObject_SetAttr(class_.get(), RT_STR("run_commands"), original_.get())
                           : PyObject_DelAttr(class_.get(), RT_STR("run_commands"));
    if (failed < 0)
        rt::cleanup_error(class_.get());
    pending.restore();
}

} // namespace modules::setup_driver
