#include "names.hpp"

namespace rt {

namespace {
constexpr Py_ssize_t kMaxMethodArgs = 7;

// A null argument is a failed call before this one, its error already set:
// passed on, never handed to the callee.
bool has_null(std::initializer_list<PyObject*> args) {
    for (PyObject* arg : args)
        if (arg == nullptr)
            return true;
    return false;
}

// Both list heads are constant-initialized, so they are already null when constructors of static
// objects in other source files push onto them.
detail::InternedName* interned_names = nullptr;
detail::InternedNames* interned_tuples = nullptr;
bool names_interned = false;
} // namespace

// Pushes the object onto the list without calling Python, so it can run before the interpreter
// starts. The list keeps a bare pointer to the object, which must therefore outlive the walk in
// intern_names.
detail::InternedName::InternedName(const char* literal) noexcept
    : text(literal), next(interned_names) {
    interned_names = this;
}

detail::InternedNames::InternedNames(const char* const* literals, Py_ssize_t count) noexcept
    : texts(literals), size(count), next(interned_tuples) {
    interned_tuples = this;
}

// One tuple of names, or null with the error set.
static PyObject* make_name_tuple(const detail::InternedNames& names) {
    Ref tuple = Ref::steal(PyTuple_New(names.size));
    if (!tuple)
        return nullptr;
    for (Py_ssize_t i = 0; i < names.size; ++i) {
        PyObject* item = PyUnicode_InternFromString(names.texts[i]);
        if (item == nullptr)
            return nullptr;
        PyTuple_SET_ITEM(tuple.get(), i, item);
    }
    // Hands the reference to the caller; on the early returns above, the Ref frees the partly
    // filled tuple instead.
    return tuple.release();
}

// Returns 0 on success and -1 with ImportError set. Entries that already have a value are skipped,
// so a call after a failure resumes with the missing ones. After a success the flag ends later
// calls at once, so a name registered after that is not created.
int intern_names() {
    if (names_interned)
        return 0;
    for (detail::InternedName* name = interned_names; name != nullptr; name = name->next) {
        if (name->value != nullptr)
            continue;
        name->value = PyUnicode_InternFromString(name->text);
        if (name->value == nullptr) {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "kolvex: cannot make the name '%s'", name->text);
            return -1;
        }
    }
    for (detail::InternedNames* names = interned_tuples; names != nullptr; names = names->next) {
        if (names->value != nullptr)
            continue;
        names->value = make_name_tuple(*names);
        if (names->value == nullptr) {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "kolvex: cannot make the names '%s', ...",
                         names->texts[0]);
            return -1;
        }
    }
    names_interned = true;
    return 0;
}

// Returns a borrowed reference. A failed import leaves the cache null, so the next call tries
// again.
PyObject* builtins_dict() {
    static PyObject* dict = nullptr;
    if (dict == nullptr) {
        PyObject* module = PyImport_ImportModule("builtins");
        if (module == nullptr)
            return nullptr;
        dict = PyModule_GetDict(module);
        // PyModule_GetDict gives a borrowed reference; the cache needs its own before the module
        // is released.
        Py_INCREF(dict);
        Py_DECREF(module);
    }
    return dict;
}

int dict_get(PyObject* dict, PyObject* key, Ref& out) {
    if (dict == nullptr || key == nullptr)
        return -1;
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* value = nullptr;
    int found = PyDict_GetItemRef(dict, key, &value);
    out = Ref::steal(value);
    return found;
#else
    PyObject* value = PyDict_GetItemWithError(dict, key);
    if (value == nullptr)
        return PyErr_Occurred() ? -1 : 0;
    out = Ref::borrow(value);
    return 1;
#endif
}

void raise_name_error(PyObject* name) {
    Ref message = Ref::steal(PyUnicode_FromFormat("name '%U' is not defined", name));
    if (!message)
        return;
    Ref exc = Ref::steal(PyObject_CallOneArg(PyExc_NameError, message.get()));
    if (!exc)
        return;
    // The name attribute feeds the interpreter's "did you mean" hints.
    if (PyObject_SetAttrString(exc.get(), "name", name) < 0)
        return;
    // Reached only when every step worked; if one fails, that step's error is the one left set.
    PyErr_SetObject(PyExc_NameError, exc.get());
}

static Ref lookup_in_builtins(PyObject* name) {
    PyObject* builtins = builtins_dict();
    if (builtins == nullptr)
        return {};
    Ref value;
    int found = dict_get(builtins, name, value);
    if (found == 0)
        raise_name_error(name);
    return value;
}

Ref lookup_global(PyObject* globals, PyObject* name) {
    Ref value;
    int found = dict_get(globals, name, value);
    // An error also stops here with an empty value, so the builtins are not searched over a
    // pending exception.
    if (found != 0)
        return value;
    return lookup_in_builtins(name);
}

Ref lookup_class_name(PyObject* ns, PyObject* globals, PyObject* name) {
    Ref value;
    // Only an exact dict is read directly. A subclass or another mapping, such as one returned by
    // __prepare__, goes through its own __getitem__, where KeyError means absent and any other
    // error ends the lookup.
    if (PyDict_CheckExact(ns)) {
        int found = dict_get(ns, name, value);
        if (found != 0)
            return value;
    } else {
        value = Ref::steal(PyObject_GetItem(ns, name));
        if (value)
            return value;
        if (!PyErr_ExceptionMatches(PyExc_KeyError))
            return {};
        PyErr_Clear();
    }
    return lookup_global(globals, name);
}

// Fills out[0] to out[n-1] and returns 0 only if value yields exactly n items. Errors of the
// iteration return -1 and a wrong count returns kWrongCount, both with an exception set. Slots
// filled before a failure keep their items.
int unpack(PyObject* value, Py_ssize_t n, Ref* out) {
    Ref it = Ref::steal(PyObject_GetIter(value));
    if (!it) {
        // The message is replaced only when the type offers no way to iterate; a TypeError raised
        // inside an object's own __iter__ passes unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value)->tp_iter == nullptr &&
            !PySequence_Check(value)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(value)->tp_name);
        }
        return -1;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        out[i] = Ref::steal(PyIter_Next(it.get()));
        if (!out[i]) {
            // PyIter_Next returns null both at the end and on error. With n = 3 and two items, the
            // null comes at i = 2, giving "expected 3, got 2".
            if (PyErr_Occurred())
                return -1;
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n,
                         i);
            return kWrongCount;
        }
    }
    // One element past the count tells whether there were too many.
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        return kWrongCount;
    }
    return PyErr_Occurred() ? -1 : 0;
}

int optional_attr(PyObject* obj, PyObject* name, Ref& out) {
#if PY_VERSION_HEX >= 0x030D0000
    // No AttributeError is made only to be thrown away.
    PyObject* value = nullptr;
    int found = PyObject_GetOptionalAttr(obj, name, &value);
    out = Ref::steal(value);
    return found;
#else
    out = Ref::steal(PyObject_GetAttr(obj, name));
    if (out)
        return 1;
    // Only AttributeError counts as absent; other errors, for example from a property, reach the
    // caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        return -1;
    PyErr_Clear();
    return 0;
#endif
}

Ref call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args) {
    // An earlier step's failure still set passes on, as in rt::attr.
    if (obj == nullptr || has_null(args) || PyErr_Occurred())
        return {};
    Ref method = Ref::steal(PyObject_GetAttrString(obj, name));
    if (!method)
        return {};
    return Ref::steal(PyObject_Vectorcall(method.get(), args.begin(), args.size(), nullptr));
}

Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args) {
    if (obj == nullptr || has_null(args) || PyErr_Occurred())
        return {};
    // The receiver goes in front of the arguments, as the vectorcall method protocol wants.
    PyObject* stack[kMaxMethodArgs + 1];
    Py_ssize_t n = static_cast<Py_ssize_t>(args.size());
    if (n > kMaxMethodArgs) {
        PyErr_SetString(PyExc_SystemError, "kolvex: too many method arguments");
        return {};
    }
    stack[0] = obj;
    Py_ssize_t i = 1;
    for (PyObject* arg : args)
        stack[i++] = arg;
    return Ref::steal(PyObject_VectorcallMethod(
        name, stack, static_cast<size_t>(n + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Returns 1 or 0 for the truth of the result, and -1 if the call or the truth test raises.
int call_test(PyObject* obj, PyObject* name) {
    Ref result = call_method(obj, name);
    return result ? PyObject_IsTrue(result.get()) : -1;
}

Ref getattr_or(PyObject* obj, PyObject* name, PyObject* fallback) {
    Ref value;
    int found = optional_attr(obj, name, value);
    // fallback stands in only for a missing attribute; an error gives an empty Ref with the
    // exception set.
    if (found < 0)
        return {};
    return found ? value : Ref::borrow(fallback);
}

int bind(PyObject* ns, PyObject* name, PyObject* value) {
    if (ns == nullptr || name == nullptr || value == nullptr)
        return -1;
    if (PyDict_CheckExact(ns))
        return PyDict_SetItem(ns, name, value);
    return PyObject_SetItem(ns, name, value);
}

int bind(PyObject* ns, const char* name, PyObject* value) {
    if (ns == nullptr || value == nullptr)
        return -1;
    Ref key = Ref::steal(PyUnicode_InternFromString(name));
    if (!key)
        return -1;
    if (PyDict_CheckExact(ns))
        return PyDict_SetItem(ns, key.get(), value);
    return PyObject_SetItem(ns, key.get(), value);
}

#if PY_VERSION_HEX >= 0x030C0000
SavedError::SavedError() noexcept : exc_(PyErr_GetRaisedException()) {}
SavedError::~SavedError() {
    if (!restored_)
        Py_XDECREF(exc_);
}
void SavedError::restore() noexcept {
    if (!restored_) {
        restored_ = true;
        PyErr_SetRaisedException(exc_);
    }
}
#else
SavedError::SavedError() noexcept {
    PyErr_Fetch(&type_, &value_, &tb_);
}
SavedError::~SavedError() {
    if (!restored_) {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(tb_);
    }
}
void SavedError::restore() noexcept {
    if (!restored_) {
        restored_ = true;
        PyErr_Restore(type_, value_, tb_);
    }
}
#endif

Ref exact_str(PyObject* text) {
    if (PyUnicode_CheckExact(text))
        return Ref::borrow(text);
    if (!PyUnicode_Check(text)) {
        PyErr_Format(PyExc_TypeError, "expected str, not %.200s", Py_TYPE(text)->tp_name);
        return {};
    }
    // A copy of the characters: the subclass's own methods are not called.
    return Ref::steal(PyUnicode_FromObject(text));
}

} // namespace rt
