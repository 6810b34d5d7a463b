// Small steps of Python done from C++ that every part of the cache uses.
#pragma once

#include "../runtime/ref.hpp"

#include <initializer_list>

namespace cache {

// module.func(*args), the module imported (or taken from sys.modules) first;
// a null argument (its error set) passes through before anything is imported.
rt::Ref call_in(const char* module, const char* func, std::initializer_list<PyObject*> args);
// callable(*args, **kwargs); a null callable (its error set) passes through.
rt::Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwargs);
// list.append(item); a null item (its error set) passes through as -1.
int append(PyObject* list, PyObject* item);
// list.append((first, second)); a null item (its error set) passes through as -1.
int append_pair(PyObject* list, PyObject* first, PyObject* second);
// (first, obj.name, ...); a null first or obj (its error set) passes through.
rt::Ref attr_tuple(PyObject* first, PyObject* obj, std::initializer_list<const char*> names);
// An internal step failed: an ordinary exception means "cannot tell", so
// clear it and report true; anything else (KeyboardInterrupt) stays set.
bool doubt();
int truth(const rt::Ref& value);
// hashlib.sha256(data).hexdigest(); a null data (its error set) passes through.
rt::Ref sha256_hex(PyObject* data);
// text.endswith(suffix) for a str; false when it cannot tell.
bool ends_with(PyObject* text, const char* suffix);
// os.path.abspath(os.path.join(base, leaf))
rt::Ref join(PyObject* base, PyObject* leaf);

} // namespace cache
