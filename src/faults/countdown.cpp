// The countdown of the test builds' failing calls, and `_native_faults`, the
// module through which a test arms it (put in sys.modules by PyInit_kolvex).
#include "countdown.hpp"
#include "hook.hpp"

#include "../runtime/ref.hpp"

#include <cstdlib>
#include <cstring>

using rt::Ref;

namespace faults {

namespace {

// Calls still to pass before the armed one; negative when disarmed.
long remaining = -1;
// Counted calls since the last arm.
long counted = 0;
PyObject* raise_type = nullptr; // strong while armed
PyObject* fired = nullptr;      // the exception raised at the armed call
PyObject* injected = nullptr;   // _native_faults.Injected
PyObject* cleared_at = nullptr; // where the fired exception was cleared, or null
PyObject* pending_at = nullptr; // the first call made with an error raised, or null
PyObject* fired_at = nullptr;   // where the armed call was, or null
PyObject* sites = nullptr;      // while traced: the places of the counted calls

// Keeps the raised error aside while a note is made.
class SavedRaised {
  public:
#if PY_VERSION_HEX >= 0x030C0000
    SavedRaised() noexcept : value_(PyErr_GetRaisedException()) {}
    ~SavedRaised() {
        PyErr_SetRaisedException(value_);
    }
#else
    SavedRaised() noexcept {
        PyErr_Fetch(&type_, &value_, &tb_);
    }
    ~SavedRaised() {
        PyErr_Restore(type_, value_, tb_);
    }
#endif
    SavedRaised(const SavedRaised&) = delete;
    SavedRaised& operator=(const SavedRaised&) = delete;

  private:
    PyObject *type_ = nullptr, *value_ = nullptr, *tb_ = nullptr;
};

void set_armed(long at, PyObject* type) {
    Py_XINCREF(type);
    Py_XSETREF(raise_type, type);
    Py_CLEAR(fired);
    Py_CLEAR(cleared_at);
    Py_CLEAR(pending_at);
    Py_CLEAR(fired_at);
    remaining = at;
    counted = 0;
}

PyObject* arm(PyObject*, PyObject* args) {
    long at = 0;
    PyObject* type = nullptr;
    if (!PyArg_ParseTuple(args, "lO:arm", &at, &type))
        return nullptr;
    if (at < 0 || !PyExceptionClass_Check(type)) {
        PyErr_SetString(PyExc_ValueError, "arm(n, exception class) with n >= 0");
        return nullptr;
    }
    set_armed(at, type);
    Py_RETURN_NONE;
}

// (counted calls since arm, the exception raised or None, where it was
// cleared or None, where a call was made with an error raised or None, where
// the armed call was or None); disarms.
PyObject* disarm(PyObject*, PyObject*) {
    PyObject* result = Py_BuildValue(
        "(lOOOO)", counted, fired ? fired : Py_None, cleared_at ? cleared_at : Py_None,
        pending_at ? pending_at : Py_None, fired_at ? fired_at : Py_None);
    Py_CLEAR(pending_at);
    Py_CLEAR(fired_at);
    remaining = -1;
    Py_CLEAR(raise_type);
    Py_CLEAR(fired);
    Py_CLEAR(cleared_at);
    return result;
}

// trace(): from now on every counted call notes its place; sites() gives
// them and stops. For telling which sources an entry point's path runs.
int start_trace() {
    PyObject* fresh = PySet_New(nullptr);
    if (fresh == nullptr)
        return -1;
    Py_XSETREF(sites, fresh);
    return 0;
}

PyObject* trace(PyObject*, PyObject*) {
    if (start_trace() < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* traced_sites(PyObject*, PyObject*) {
    PyObject* result = sites != nullptr ? sites : PySet_New(nullptr);
    sites = nullptr;
    return result;
}

PyMethodDef methods[] = {
    {"trace", trace, METH_NOARGS, "trace(): counted calls note their places from now on."},
    {"sites", traced_sites, METH_NOARGS, "sites() -> the places noted since trace(); stops."},
    {"arm", arm, METH_VARARGS, "arm(n, exc): the nth counted call from now on raises exc()."},
    {"disarm", disarm, METH_NOARGS, "disarm() -> (calls counted, exception raised or None)."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_native_faults",
    "Failing calls of kolvex's test builds.",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

bool fail_here(const char* where) noexcept {
    if (raise_type == nullptr)
        return false;
    ++counted;
    if (sites != nullptr) {
        SavedRaised keep;
        PyObject* site = PyUnicode_FromString(where);
        if (site == nullptr || PySet_Add(sites, site) < 0)
            PyErr_Clear();
        Py_XDECREF(site);
    }
    if (pending_at == nullptr && PyErr_Occurred() != nullptr) {
        SavedRaised keep;
        pending_at = PyUnicode_FromString(where);
    }
    if (remaining < 0 || remaining-- > 0)
        return false;
    if (fired_at == nullptr) {
        SavedRaised keep;
        fired_at = PyUnicode_FromString(where);
    }
    PyErr_SetNone(raise_type);
    // The raised instance, so that the test can tell it reached the caller itself.
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc = PyErr_GetRaisedException();
    Py_XINCREF(exc);
    Py_XSETREF(fired, exc);
    PyErr_SetRaisedException(exc);
#else
    PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &exc, &tb);
    PyErr_NormalizeException(&type, &exc, &tb);
    Py_XINCREF(exc);
    Py_XSETREF(fired, exc);
    PyErr_Restore(type, exc, tb);
#endif
    return true;
}

#undef PyErr_Clear

void clear_error(const char* where) noexcept {
    if (fired != nullptr && cleared_at == nullptr) {
#if PY_VERSION_HEX >= 0x030C0000
        PyObject* current = PyErr_GetRaisedException();
        bool same = current == fired;
        PyErr_SetRaisedException(current);
#else
        PyObject *type = nullptr, *current = nullptr, *tb = nullptr;
        PyErr_Fetch(&type, &current, &tb);
        bool same = current == fired;
        PyErr_Restore(type, current, tb);
#endif
        if (same)
            cleared_at = PyUnicode_FromString(where);
    }
    PyErr_Clear();
}

int install() {
    Ref module = Ref::steal(PyModule_Create(&module_def));
    if (!module)
        return -1;
    if (injected == nullptr) {
        injected = PyErr_NewException("_native_faults.Injected", PyExc_Exception, nullptr);
        if (injected == nullptr)
            return -1;
    }
    if (PyModule_AddObjectRef(module.get(), "Injected", injected) < 0)
        return -1;
    if (PyDict_SetItemString(PyImport_GetModuleDict(), "_native_faults", module.get()) < 0)
        return -1;
    // KOLVEX_FAULT_AT=n[:KeyboardInterrupt] arms the countdown before the
    // package's own statements run, for the sweep of its import.
    const char* at = std::getenv("KOLVEX_FAULT_AT");
    if (at != nullptr && *at != '\0') {
        const char* colon = std::strchr(at, ':');
        bool interrupt = colon != nullptr && std::strcmp(colon + 1, "KeyboardInterrupt") == 0;
        set_armed(std::strtol(at, nullptr, 10), interrupt ? PyExc_KeyboardInterrupt : injected);
        // KOLVEX_FAULT_TRACE=1: the import's counted calls note their places.
        const char* traced = std::getenv("KOLVEX_FAULT_TRACE");
        if (traced != nullptr && std::strcmp(traced, "1") == 0 && start_trace() < 0)
            return -1;
    }
    return 0;
}

} // namespace faults
