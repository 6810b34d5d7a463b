/*
 * Carries out a class statement from C++. build_class resolves the bases first, because the
 * metaclass is chosen from the resolved ones; the metaclass then supplies the namespace, the body
 * callback fills it, and calling the metaclass makes the class. Any step that fails returns null
 * with the error set and ends the sequence.
 */
#include "classes.hpp"

#include "names.hpp"

namespace rt {

namespace {

// PEP 560: a base that is not a class may stand for others.
Ref resolve_bases(PyObject* bases) {
    Ref resolved = Ref::steal(PyList_New(0));
    if (!resolved)
        return {};
    bool changed = false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
        PyObject* base = PyTuple_GET_ITEM(bases, i);
        // A real class is taken as it is, without looking for __mro_entries__ on it.
        if (!PyType_Check(base)) {
            Ref entries_func;
            int found = optional_attr(base, RT_STR("__mro_entries__"), entries_func);
            if (found < 0)
                return {};
            if (found) {
                // The hook receives the original bases, not the list resolved so far. For (Base,
                // list[int]) it returns (list,), so the result is (Base, list); an empty tuple
                // drops the base.
                Ref entries = Ref::steal(PyObject_CallOneArg(entries_func.get(), bases));
                if (!entries)
                    return {};
                if (!PyTuple_Check(entries.get())) {
                    PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
                    return {};
                }
                for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(entries.get()); ++j) {
                    if (PyList_Append(resolved.get(), PyTuple_GET_ITEM(entries.get(), j)) < 0)
                        return {};
                }
                changed = true;
                continue;
            }
        }
        if (PyList_Append(resolved.get(), base) < 0)
            return {};
    }
    // Returning the same tuple tells build_class, which compares pointers, that nothing was
    // replaced.
    if (!changed)
        return Ref::borrow(bases);
    return Ref::steal(PyList_AsTuple(resolved.get()));
}

// The metaclass every base's metaclass derives from, or a conflict.
Ref most_derived_metaclass(PyObject* bases) {
    // Without bases the metaclass is type.
    PyObject* winner = PyTuple_GET_SIZE(bases) > 0
                           ? reinterpret_cast<PyObject*>(Py_TYPE(PyTuple_GET_ITEM(bases, 0)))
                           : reinterpret_cast<PyObject*>(&PyType_Type);
    if (!PyType_Check(winner))
        return Ref::borrow(winner);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
        PyTypeObject* candidate = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        PyTypeObject* current = reinterpret_cast<PyTypeObject*>(winner);
        // The winner only moves to a more derived metaclass. With metaclasses type and ABCMeta it
        // starts as type and moves to ABCMeta; in the reverse order it stays ABCMeta. Two
        // unrelated ones are a conflict.
        if (PyType_IsSubtype(current, candidate))
            continue;
        if (PyType_IsSubtype(candidate, current)) {
            winner = reinterpret_cast<PyObject*>(candidate);
            continue;
        }
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a "
                        "(non-strict) subclass of the metaclasses of all its bases");
        return {};
    }
    return Ref::borrow(winner);
}

Ref prepare_namespace(PyObject* meta, PyObject* name, PyObject* bases) {
    Ref prepare;
    int found = optional_attr(meta, RT_STR("__prepare__"), prepare);
    if (found < 0)
        return {};
    if (!found)
        return Ref::steal(PyDict_New());
    PyObject* args[] = {name, bases};
    Ref ns = Ref::steal(PyObject_Vectorcall(prepare.get(), args, 2, nullptr));
    if (!ns)
        return {};
    // Any mapping will do, not just a dict, which is why build_class stores __orig_bases__ through
    // PyObject_SetItem.
    if (!PyMapping_Check(ns.get())) {
        Ref meta_name = Ref::steal(PyObject_GetAttrString(meta, "__name__"));
        if (!meta_name) {
            // Only a missing __name__ gets the placeholder; another error raised by the lookup is
            // passed on.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError))
                return {};
            PyErr_Clear();
            meta_name = Ref::steal(PyUnicode_FromString("<metaclass>"));
            if (!meta_name)
                return {};
        }
        PyErr_Format(PyExc_TypeError, "%S.__prepare__() must return a mapping, not %s",
                     meta_name.get(), Py_TYPE(ns.get())->tp_name);
        return {};
    }
    return ns;
}

} // namespace

Ref build_class(const char* name, PyObject* bases, ClassBody body, void* context) {
    Ref name_obj = Ref::steal(PyUnicode_FromString(name));
    if (!name_obj)
        return {};
    Ref resolved = resolve_bases(bases);
    if (!resolved)
        return {};
    Ref meta = most_derived_metaclass(resolved.get());
    if (!meta)
        return {};
    Ref ns = prepare_namespace(meta.get(), name_obj.get(), resolved.get());
    if (!ns)
        return {};
    if (body(ns.get(), context) < 0)
        return {};
    // Set after the body, so it replaces a value the body stored under that name.
    if (resolved.get() != bases && PyObject_SetItem(ns.get(), RT_STR("__orig_bases__"), bases) < 0)
        return {};
    // type.__new__ calls __set_name__ and __init_subclass__ during this call, so the namespace
    // must be complete by now.
    PyObject* args[] = {name_obj.get(), resolved.get(), ns.get()};
    return Ref::steal(PyObject_Vectorcall(meta.get(), args, 3, nullptr));
}

} // namespace rt
