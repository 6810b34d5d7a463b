#include "calls.hpp"

#include "../runtime/expressions.hpp"
#include "../runtime/imports.hpp"
#include "../runtime/names.hpp"

using rt::Ref;

namespace cache {

// module.func(*args), the module imported (or taken from sys.modules) first;
// a null argument (its error set) passes through before anything is imported.
Ref call_in(const char* module, const char* func, std::initializer_list<PyObject*> args) {
    for (PyObject* arg : args) {
        if (arg == nullptr)
            return {};
    }
    return rt::call(rt::imported_attr(module, func).get(), args);
}

// callable(*args, **kwargs); a null callable (its error set) passes through.
Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwargs) {
    if (callable == nullptr)
        return {};
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
    if (!tuple)
        return {};
    Py_ssize_t i = 0;
    for (PyObject* arg : args)
        PyTuple_SET_ITEM(tuple.get(), i++, Py_NewRef(arg));
    return Ref::steal(PyObject_Call(callable, tuple.get(), kwargs));
}

// list.append(item); a null item (its error set) passes through as -1.
int append(PyObject* list, PyObject* item) {
    return item ? PyList_Append(list, item) : -1;
}

// (first, obj.name, ...); a null first or obj (its error set) passes through.
Ref attr_tuple(PyObject* first, PyObject* obj, std::initializer_list<const char*> names) {
    if (first == nullptr || obj == nullptr)
        return {};
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size()) + 1));
    if (!tuple)
        return {};
    PyTuple_SET_ITEM(tuple.get(), 0, Py_NewRef(first));
    Py_ssize_t i = 1;
    for (const char* name : names) {
        Ref value = rt::attr(obj, name);
        if (!value)
            return {};
        PyTuple_SET_ITEM(tuple.get(), i++, value.release());
    }
    return tuple;
}

// An internal step failed: an ordinary exception means "cannot tell", so
// clear it and report true; anything else (KeyboardInterrupt) stays set.
bool doubt() {
    if (!PyErr_ExceptionMatches(PyExc_Exception))
        return false;
    PyErr_Clear();
    return true;
}

int truth(const Ref& value) {
    return value ? PyObject_IsTrue(value.get()) : -1;
}
// hashlib.sha256(data).hexdigest(); a null data (its error set) passes through.
Ref sha256_hex(PyObject* data) {
    return rt::call_method(call_in("hashlib", "sha256", {data}).get(), "hexdigest");
}
// list.append((first, second)); a null item (its error set) passes through as -1.
int append_pair(PyObject* list, PyObject* first, PyObject* second) {
    if (first == nullptr || second == nullptr)
        return -1;
    return append(list, Ref::steal(PyTuple_Pack(2, first, second)).get());
}
Ref join(PyObject* base, PyObject* leaf) {
    return call_in("os.path", "abspath", {call_in("os.path", "join", {base, leaf}).get()});
}

bool ends_with(PyObject* text, const char* suffix) {
    Ref end = rt::text(suffix);
    if (!end) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_Tailmatch(text, end.get(), 0, PY_SSIZE_T_MAX, 1) == 1;
}

} // namespace cache
