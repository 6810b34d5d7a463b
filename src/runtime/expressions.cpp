#include "expressions.hpp"

namespace rt {

Ref text(const char* literal) {
    return Ref::steal(PyUnicode_FromString(literal));
}

Ref attr(PyObject* obj, const char* name) {
    return obj && !PyErr_Occurred() ? Ref::steal(PyObject_GetAttrString(obj, name)) : Ref();
}

Ref attr(PyObject* obj, PyObject* name) {
    return obj && !PyErr_Occurred() ? Ref::steal(PyObject_GetAttr(obj, name)) : Ref();
}

Ref call(PyObject* func, std::initializer_list<PyObject*> args) {
    if (func == nullptr || PyErr_Occurred())
        return {};
    for (PyObject* arg : args)
        if (arg == nullptr)
            return {};
    return Ref::steal(PyObject_Vectorcall(func, args.begin(), args.size(), nullptr));
}

Ref call_with(PyObject* func, PyObject* args, PyObject* kwargs) {
    if (func == nullptr || args == nullptr || kwargs == nullptr)
        return {};
    return Ref::steal(PyObject_Call(func, args, kwargs));
}

Ref str(PyObject* obj) {
    return obj ? Ref::steal(PyObject_Str(obj)) : Ref();
}

Ref truediv(PyObject* left, PyObject* right) {
    return left && right ? Ref::steal(PyNumber_TrueDivide(left, right)) : Ref();
}

// left is tested first so that no str is created while an error is pending.
Ref truediv(PyObject* left, const char* right) {
    return left ? truediv(left, text(right).get()) : Ref();
}

} // namespace rt
