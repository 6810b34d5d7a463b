// Owning reference to a Python object: released on every path out of a scope.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace rt {

class Ref {
  public:
    Ref() noexcept = default;
    Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    ~Ref() { Py_XDECREF(p_); }

    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }

    // Takes over a new reference (a C API result); null stays null.
    static Ref steal(PyObject* p) noexcept {
        Ref r;
        r.p_ = p;
        return r;
    }
    // Adds a reference to a borrowed object.
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return steal(p);
    }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Hands the reference to the caller, as a C API result.
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }

  private:
    PyObject* p_ = nullptr;
};

// A process-lifetime interned string, made on first use; null if that failed.
#define RT_STR(literal)                                                                            \
    ([]() -> PyObject* {                                                                           \
        static PyObject* cached = nullptr;                                                         \
        if (cached == nullptr)                                                                     \
            cached = PyUnicode_InternFromString(literal);                                          \
        return cached;                                                                             \
    }())

} // namespace rt
