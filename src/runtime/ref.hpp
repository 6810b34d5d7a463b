// Owning reference to a Python object: released on every path out of a scope.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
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

// An error raised and not yet handled: the failure of an earlier call of
// the same expression or statement. The helpers that call into Python pass
// it on as they pass on a null operand, never calling with it set (which
// would lose it, or make the callee's result a SystemError).
inline bool error_pending() noexcept {
    return PyErr_Occurred() != nullptr;
}

namespace detail {

// One name for RT_STR: registered when the extension is loaded, made by
// intern_names() before any module statement runs.
struct InternedName {
    const char* text;
    PyObject* value = nullptr;
    InternedName* next;
    explicit InternedName(const char* literal) noexcept;
};

template <std::size_t N> struct Literal {
    char text[N];
    constexpr Literal(const char (&literal)[N]) noexcept {
        for (std::size_t i = 0; i < N; ++i)
            text[i] = literal[i];
    }
};

template <Literal L> struct Interned { static inline InternedName name{L.text}; };

// A tuple of interned names for RT_NAMES, such as the keyword names of a
// call: registered like InternedName and made by intern_names().
struct InternedNames {
    const char* const* texts;
    Py_ssize_t size;
    PyObject* value = nullptr;
    InternedNames* next;
    InternedNames(const char* const* literals, Py_ssize_t count) noexcept;
};

template <Literal... Ls> struct InternedTuple {
    static constexpr const char* texts[] = {Ls.text...};
    static inline InternedNames names{texts, sizeof...(Ls)};
};

} // namespace detail

// Makes every RT_STR name of the extension once per process; -1 with an
// ImportError set when one cannot be made.
int intern_names();

// A process-lifetime interned string, made and checked by intern_names().
#define RT_STR(literal) (::rt::detail::Interned<::rt::detail::Literal{literal}>::name.value)

// A process-lifetime tuple of interned names, made by intern_names(): the
// keyword names of a vectorcall, written once instead of built per call.
#define RT_NAMES(...) (::rt::detail::InternedTuple<__VA_ARGS__>::names.value)

} // namespace rt
