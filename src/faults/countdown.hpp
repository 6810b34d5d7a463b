// Test builds only (KOLVEX_FAULTS): force-included into every unit, so that
// each call the native code makes into Python, and each conversion or
// attribute read that can run Python code, first passes a countdown. The
// armed call raises the exception the test chose instead of running, as an
// interrupt or a failing callee would make it fail. Shipped builds never
// include this file.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace faults {

// True once, at the armed call: the chosen exception is then set. Notes
// `where` when the call is made with an error already raised, which loses it.
bool fail_here(const char* where) noexcept;
// PyErr_Clear(), noting `where` when what it clears is the armed call's
// exception: the test's report then names the place that swallowed it.
void clear_error(const char* where) noexcept;

} // namespace faults

#define KOLVEX_FAULT_STR2(x) #x
#define KOLVEX_FAULT_STR(x) KOLVEX_FAULT_STR2(x)
#define PyErr_Clear() ::faults::clear_error(__FILE__ ":" KOLVEX_FAULT_STR(__LINE__))

#define KOLVEX_FAULT_HERE ::faults::fail_here(__FILE__ ":" KOLVEX_FAULT_STR(__LINE__))
#define KOLVEX_FAULT_PTR(call) (KOLVEX_FAULT_HERE ? nullptr : (call))
#define KOLVEX_FAULT_INT(call) (KOLVEX_FAULT_HERE ? -1 : (call))

// 3.11 and 3.12 spell the size_t forms of the variadic calls as macros.
#if PY_VERSION_HEX < 0x030D0000
#undef PyObject_CallFunction
#undef PyObject_CallMethod
#define PyObject_CallFunction(...) KOLVEX_FAULT_PTR(_PyObject_CallFunction_SizeT(__VA_ARGS__))
#define PyObject_CallMethod(...) KOLVEX_FAULT_PTR(_PyObject_CallMethod_SizeT(__VA_ARGS__))
#else
#define PyObject_CallFunction(...) KOLVEX_FAULT_PTR(PyObject_CallFunction(__VA_ARGS__))
#define PyObject_CallMethod(...) KOLVEX_FAULT_PTR(PyObject_CallMethod(__VA_ARGS__))
#endif
#define PyObject_CallFunctionObjArgs(...)                                                          \
    KOLVEX_FAULT_PTR(PyObject_CallFunctionObjArgs(__VA_ARGS__))

#define PyObject_Call(...) KOLVEX_FAULT_PTR(PyObject_Call(__VA_ARGS__))
#define PyObject_CallNoArgs(...) KOLVEX_FAULT_PTR(PyObject_CallNoArgs(__VA_ARGS__))
#define PyObject_CallOneArg(...) KOLVEX_FAULT_PTR(PyObject_CallOneArg(__VA_ARGS__))
#define PyObject_Vectorcall(...) KOLVEX_FAULT_PTR(PyObject_Vectorcall(__VA_ARGS__))
#define PyObject_VectorcallMethod(...) KOLVEX_FAULT_PTR(PyObject_VectorcallMethod(__VA_ARGS__))
#define PyVectorcall_Call(...) KOLVEX_FAULT_PTR(PyVectorcall_Call(__VA_ARGS__))

#define PyImport_Import(...) KOLVEX_FAULT_PTR(PyImport_Import(__VA_ARGS__))
#define PyImport_ImportModule(...) KOLVEX_FAULT_PTR(PyImport_ImportModule(__VA_ARGS__))

#define PyObject_GetAttr(...) KOLVEX_FAULT_PTR(PyObject_GetAttr(__VA_ARGS__))
#define PyObject_GetAttrString(...) KOLVEX_FAULT_PTR(PyObject_GetAttrString(__VA_ARGS__))
#define PyObject_SetAttr(...) KOLVEX_FAULT_INT(PyObject_SetAttr(__VA_ARGS__))
#define PyObject_SetAttrString(...) KOLVEX_FAULT_INT(PyObject_SetAttrString(__VA_ARGS__))
// 3.11 and 3.12 spell the deletions as macros over the two above; from 3.13
// on they are functions of their own, and a class's __delattr__ or a
// descriptor's __delete__ can fail them as well.
#if PY_VERSION_HEX >= 0x030D0000
#define PyObject_DelAttr(...) KOLVEX_FAULT_INT(PyObject_DelAttr(__VA_ARGS__))
#define PyObject_DelAttrString(...) KOLVEX_FAULT_INT(PyObject_DelAttrString(__VA_ARGS__))
#endif
#if PY_VERSION_HEX >= 0x030D0000
#define PyObject_GetOptionalAttr(...) KOLVEX_FAULT_INT(PyObject_GetOptionalAttr(__VA_ARGS__))
#endif

#define PyObject_Str(...) KOLVEX_FAULT_PTR(PyObject_Str(__VA_ARGS__))
#define PyObject_Repr(...) KOLVEX_FAULT_PTR(PyObject_Repr(__VA_ARGS__))
#define PyObject_Format(...) KOLVEX_FAULT_PTR(PyObject_Format(__VA_ARGS__))
#define PyObject_IsTrue(...) KOLVEX_FAULT_INT(PyObject_IsTrue(__VA_ARGS__))
#define PyObject_RichCompareBool(...) KOLVEX_FAULT_INT(PyObject_RichCompareBool(__VA_ARGS__))
#define PyObject_GetIter(...) KOLVEX_FAULT_PTR(PyObject_GetIter(__VA_ARGS__))
#define PyIter_Next(...) KOLVEX_FAULT_PTR(PyIter_Next(__VA_ARGS__))
#define PyObject_GetItem(...) KOLVEX_FAULT_PTR(PyObject_GetItem(__VA_ARGS__))
#define PyObject_SetItem(...) KOLVEX_FAULT_INT(PyObject_SetItem(__VA_ARGS__))
#define PySequence_List(...) KOLVEX_FAULT_PTR(PySequence_List(__VA_ARGS__))
#define PySequence_Contains(...) KOLVEX_FAULT_INT(PySequence_Contains(__VA_ARGS__))
#define PyNumber_Long(...) KOLVEX_FAULT_PTR(PyNumber_Long(__VA_ARGS__))
#define PyNumber_Float(...) KOLVEX_FAULT_PTR(PyNumber_Float(__VA_ARGS__))
#define PyOS_FSPath(...) KOLVEX_FAULT_PTR(PyOS_FSPath(__VA_ARGS__))
#define PyFile_OpenCodeObject(...) KOLVEX_FAULT_PTR(PyFile_OpenCodeObject(__VA_ARGS__))
