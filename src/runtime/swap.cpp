#include "swap.hpp"

#include "blocks.hpp"
#include "expressions.hpp"
#include "names.hpp"

namespace rt {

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

Swap::~Swap() {
    if (!replacement_)
        return;
    SavedError pending;
    // What the owner holds itself: a class's own entry, not what binding
    // makes of it.
    Ref own = item_ ? owner_ : rt::attr(owner_.get(), "__dict__");
    Ref current;
    if (own && PyDict_Check(own.get()))
        dict_get(own.get(), name_.get(), current);
    else if (own)
        current = Ref::steal(PyObject_GetItem(own.get(), name_.get()));
    bool failed =
        current.get() == replacement_.get() &&
        (inherited_ ? PyObject_DelAttr(owner_.get(), name_.get()) : put(original_.get())) < 0;
    // What the reads raised passes over quietly, as before; a failed
    // restore, or an interrupt anywhere, is told (or delivered again).
    if (failed || (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)))
        cleanup_error(owner_.get());
    PyErr_Clear();
    pending.restore();
}

} // namespace rt
