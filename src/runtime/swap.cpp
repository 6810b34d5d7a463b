#include "swap.hpp"

#include "blocks.hpp"
#include "expressions.hpp"
#include "names.hpp"

namespace rt {

int stand_in(PyObject* commands, PyObject* name, PyMethodDef& def, Swap& swap) {
    Ref build = rt::attr(commands, RT_STR("build"));
    Ref compile_loop = rt::attr(build.get(), RT_STR("_build"));
    Ref globals = rt::attr(compile_loop.get(), RT_STR("__globals__"));
    if (!globals)
        return kNoSeam;
    Ref original;
    if (!PyDict_Check(globals.get()) || rt::dict_get(globals.get(), name, original) <= 0)
        return PyErr_Occurred() ? -1 : 0;
    // The stand-in already (an outer scope put it there): that one serves.
    if ((PyCFunction_Check(original.get()) &&
         PyCFunction_GET_FUNCTION(original.get()) == def.ml_meth) ||
        !PyCallable_Check(original.get()))
        return 0;
    Ref wrapper = Ref::steal(PyCFunction_NewEx(&def, original.get(), nullptr));
    if (!wrapper || swap.item(globals.get(), name, original.get(), wrapper.get()) < 0)
        return -1;
    return 1;
}

int Swap::put(PyObject* value) const {
    if (item_)
        return PyDict_SetItem(owner_.get(), name_.get(), value);
    return PyObject_SetAttr(owner_.get(), name_.get(), value);
}

int Swap::attr(PyObject* owner, PyObject* name, PyObject* original, PyObject* replacement) {
    owner_ = Ref::borrow(owner);
    name_ = Ref::borrow(name);
    item_ = false;
    Ref own = rt::attr(owner, "__dict__");
    int held = own ? PySequence_Contains(own.get(), name) : -1;
    if (held < 0) {
        owner_ = Ref();
        return -1;
    }
    // Settled before put(), which can give the owner an entry of its own: a name found only on a
    // base class has held == 0, so the destructor deletes it.
    inherited_ = held == 0;
    if (put(replacement) < 0) {
        owner_ = Ref();
        return -1;
    }
    original_ = Ref::borrow(original);
    replacement_ = Ref::borrow(replacement);
    return 0;
}

int Swap::item(PyObject* dict, PyObject* key, PyObject* original, PyObject* replacement) {
    owner_ = Ref::borrow(dict);
    name_ = Ref::borrow(key);
    item_ = true;
    if (put(replacement) < 0) {
        owner_ = Ref();
        return -1;
    }
    original_ = Ref::borrow(original);
    replacement_ = Ref::borrow(replacement);
    return 0;
}

// 1 when the owner's own entry was the replacement and is the original
// again, 0 when someone else's stays (or none), -1 with the error set when
// the restore failed, -2 when the reads did.
int Swap::restore() const {
    // What the owner holds itself: a class's own entry, not what binding
    // makes of it.
    Ref own = item_ ? owner_ : rt::attr(owner_.get(), "__dict__");
    Ref current;
    if (own && PyDict_Check(own.get()))
        dict_get(own.get(), name_.get(), current);
    else if (own)
        current = Ref::steal(PyObject_GetItem(own.get(), name_.get()));
    if (!current && PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear(); // no entry of its own: nothing of ours stays
        return 0;
    }
    if (!current)
        return PyErr_Occurred() ? -2 : 0;
    if (current.get() != replacement_.get())
        return 0;
    bool failed =
        (inherited_ ? PyObject_DelAttr(owner_.get(), name_.get()) : put(original_.get())) < 0;
    return failed ? -1 : 1;
}

Swap::~Swap() {
    if (!replacement_)
        return;
    SavedError pending;
    // A replacement left in place would be replaced again by the next
    // build, around itself, one more each time: a failed read or restore is
    // tried once more, an interrupt kept for after it.
    int done = restore();
    if (done < 0) {
        CleanupErrors errors;
        errors.drop();
        done = restore();
        // What the reads raised passes over quietly, as before; a failed
        // restore, or an interrupt anywhere, is told (or delivered again).
        if (done == -1 || (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)))
            cleanup_error(owner_.get());
    }
    PyErr_Clear();
    pending.restore();
}

} // namespace rt
