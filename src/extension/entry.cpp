// The extension's entry point: the module definition handed to the
// interpreter and the exec step that runs the package.
#include "module_table.hpp"

#include "../runtime/ref.hpp"

#ifdef KOLVEX_FAULTS
#include "../faults/hook.hpp"
#endif

using rt::Ref;

namespace extension {

namespace {

int exec_package(PyObject* module) {
    // The table, the finder and every cached object are the process's and
    // belong to the main interpreter. A sub-interpreter is refused before it
    // can touch any of them, also where the interpreter lets a legacy one
    // load the module despite the definition's slot.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "kolvex cannot be imported in a sub-interpreter: its state is "
                        "process-wide and belongs to the main interpreter");
        return 1;
    }
    Ref name = Ref::steal(PyModule_GetNameObject(module));
    if (!name)
        return 1;
    ModuleRow* row = package_row_for(name.get());
    if (row == nullptr)
        return 1;
    PyObject* result = modules::exec_kolvex(module, row);
    if (result == nullptr)
        return 1;
    Py_DECREF(result);
    return 0;
}

PyModuleDef_Slot package_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_package)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef package_def = {
    PyModuleDef_HEAD_INIT,
    nullptr, // m_name, stored by PyInit_kolvex
    nullptr, // no docstring
    0,
    nullptr, // no native functions of its own
    nullptr, // m_slots, stored by PyInit_kolvex
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

} // namespace extension

PyMODINIT_FUNC PyInit_kolvex(void) {
    extension::package_def.m_name = "kolvex";
    extension::package_def.m_slots = extension::package_slots;
#ifdef KOLVEX_FAULTS
    if (faults::install() < 0)
        return nullptr;
#endif
    return PyModuleDef_Init(&extension::package_def);
}
