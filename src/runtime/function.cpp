/*
 * Provides a Python function type whose body is a C++ routine and which binds arguments and shows
 * attributes much as a `def` does. make_function creates the type on first use and fills an object
 * from a FunctionDef. A call enters function_vectorcall, which sorts the arguments into one slot
 * per parameter and passes the slots to the definition's impl, along with the function object,
 * from which globals and cells can be read. Calls, attribute access and the garbage collector work
 * on the same fields, so a field that a call reads unchecked must stay valid even after
 * function_clear.
 */
#include "function.hpp"

#include "compat.hpp"
#include "names.hpp"

#include <cstddef>

namespace rt {

namespace {

// The object fields own their references, apart from weakrefs, which the interpreter manages. def
// is a bare pointer, so the FunctionDef must outlive the functions made from it.
struct FunctionObject {
    PyObject ob_base; // PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionDef* def;
    PyObject* params; // tuple of interned parameter names
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* globals;
    PyObject* defaults; // tuple or None
    // A dict, or null until someone reads __annotations__; get_annotations then creates it.
    PyObject* annotations;
    PyObject* cells; // list, or null
    PyObject* dict;
    PyObject* weakrefs;
};

FunctionObject* as_function(PyObject* self) {
    return reinterpret_cast<FunctionObject*>(self);
}

// Created by ready_function_type on first use, together with the two values below, and shared by
// all functions.
PyObject* function_type = nullptr;

// What a cleared function keeps so that every call path still finds a valid
// object: an empty namespace, an empty name, None for the rest.
PyObject* cleared_globals = nullptr;
PyObject* cleared_name = nullptr;

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    // An instance of a heap type owns a reference to its type, and the collector has to see it to
    // find cycles through the type.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->params);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->globals);
    Py_VISIT(f->defaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->cells);
    Py_VISIT(f->dict);
    return 0;
}

// Replaces *slot with a new reference to value; the old object goes last, as
// its release may run code that reaches this function again.
void replace(PyObject*& slot, PyObject* value) {
    Py_XSETREF(slot, Py_NewRef(value));
}

// Breaks cycles without leaving a null where the call path, repr or the
// attribute getters read. The parameter names are exact interned strings made
// here, which cannot refer back, and stay.
int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    replace(f->name, cleared_name);
    replace(f->qualname, cleared_name);
    replace(f->module, Py_None);
    replace(f->doc, Py_None);
    replace(f->globals, cleared_globals);
    replace(f->defaults, Py_None);
    // Null is allowed here, since get_annotations makes a new dict when it finds none.
    Py_CLEAR(f->annotations);
    if (f->cells != nullptr) {
        // The list keeps its length and only its items are dropped, so a cell index that was valid
        // before stays valid and reads None.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(f->cells); ++i)
            PyList_SetItem(f->cells, i, Py_NewRef(Py_None));
    }
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject* self) {
    FunctionObject* f = as_function(self);
    PyTypeObject* type = Py_TYPE(self);
    // Untracking comes first: the releases below can run Python code and start a collection, which
    // must not traverse a half-emptied object.
    PyObject_GC_UnTrack(self);
    // Weak reference callbacks run while the fields are still intact.
    if (f->weakrefs != nullptr)
        PyObject_ClearWeakRefs(self);
    Py_CLEAR(f->params);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->cells);
    Py_CLEAR(f->dict);
    type->tp_free(self);
    // The instance's reference to its type goes last, because tp_free is read from the type, and
    // self can no longer be read after it.
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
    // %U needs a str; set_str and function_clear both keep qualname one.
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Access through the class gives the function itself, access through an instance a bound method.
// Py_TPFLAGS_METHOD_DESCRIPTOR lets the interpreter skip this for obj.f() and pass obj as the
// first argument, so both ways must amount to the same call.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// The interpreter's own wording for calls that do not fit the parameters.
PyObject* too_many_positional(FunctionObject* f, Py_ssize_t given) {
    Py_ssize_t n = f->def->nparams;
    Py_ssize_t ndefaults = PyTuple_Check(f->defaults) ? PyTuple_GET_SIZE(f->defaults) : 0;
    const char* verb = given == 1 ? "was" : "were";
    // For f(a, b=1) called with three arguments, n is 2 and ndefaults 1: "f() takes from 1 to 2
    // positional arguments but 3 were given".
    if (ndefaults > 0)
        return PyErr_Format(PyExc_TypeError,
                            "%U() takes from %zd to %zd positional arguments but %zd %s given",
                            f->qualname, n - ndefaults, n, given, verb);
    return PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given",
                        f->qualname, n, n == 1 ? "" : "s", given, verb);
}

// Runs after the defaults are filled in, so a null slot is a parameter without any value. At least
// one must be null, as the code below takes the last name of the list.
PyObject* missing_positional(FunctionObject* f, PyObject* const* slots) {
    Ref names = Ref::steal(PyList_New(0));
    if (!names)
        return nullptr;
    for (Py_ssize_t i = 0; i < f->def->nparams; ++i) {
        if (slots[i] != nullptr)
            continue;
        Ref quoted = Ref::steal(PyUnicode_FromFormat("'%U'", PyTuple_GET_ITEM(f->params, i)));
        if (!quoted || PyList_Append(names.get(), quoted.get()) < 0)
            return nullptr;
    }
    Py_ssize_t count = PyList_GET_SIZE(names.get());
    Ref listed;
    if (count == 1) {
        listed = Ref::borrow(PyList_GET_ITEM(names.get(), 0));
    } else {
        // Held by a reference of its own, because the next step deletes it from the list.
        Ref last = Ref::borrow(PyList_GET_ITEM(names.get(), count - 1));
        if (PyList_SetSlice(names.get(), count - 1, count, nullptr) < 0)
            return nullptr;
        Ref head = Ref::steal(PyUnicode_Join(RT_STR(", "), names.get()));
        if (!head)
            return nullptr;
        // Two names read "'a' and 'b'", three read "'a', 'b', and 'c'".
        listed = Ref::steal(
            PyUnicode_FromFormat(count == 2 ? "%U and %U" : "%U, and %U", head.get(), last.get()));
    }
    if (!listed)
        return nullptr;
    return PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U",
                        f->qualname, count, count == 1 ? "" : "s", listed.get());
}

#if PY_VERSION_HEX >= 0x030D0000
// Edit distance with case changes cheaper than other edits, as the
// interpreter weighs "did you mean" candidates since 3.13.
constexpr Py_ssize_t kMoveCost = 2;
constexpr Py_ssize_t kCaseCost = 1;
// Counted in UTF-8 bytes. It also sizes the row on the stack in edit_distance, so a name must be
// checked against it before it is passed there as b.
constexpr Py_ssize_t kMaxSuggestionLength = 40;

// Keeps a single row of the distance table: before step i, row[j] is the cost of turning the first
// i - 1 bytes of a into the first j bytes of b. "Name" to "name" costs 1, "nam" to "name" costs 2.
Py_ssize_t edit_distance(const char* a, Py_ssize_t na, const char* b, Py_ssize_t nb) {
    Py_ssize_t row[kMaxSuggestionLength + 1] = {};
    for (Py_ssize_t j = 0; j <= nb; ++j)
        row[j] = j * kMoveCost;
    for (Py_ssize_t i = 1; i <= na; ++i) {
        Py_ssize_t diagonal = row[0];
        row[0] = i * kMoveCost;
        for (Py_ssize_t j = 1; j <= nb; ++j) {
            char x = a[i - 1], y = b[j - 1];
            // Setting bit 0x20 folds ASCII case. The range test limits that to letters, as pairs
            // such as '@' and '`' also differ in just this bit.
            Py_ssize_t substitute =
                x == y ? 0
                       : ((x | 0x20) == (y | 0x20) && ((x | 0x20) >= 'a' && (x | 0x20) <= 'z')
                              ? kCaseCost
                              : kMoveCost);
            // At this point row[j] still belongs to the previous row and row[j - 1] already to the
            // current one; diagonal saves the previous row's value at j - 1, which has been
            // overwritten.
            Py_ssize_t best = diagonal + substitute;
            if (row[j] + kMoveCost < best)
                best = row[j] + kMoveCost;
            if (row[j - 1] + kMoveCost < best)
                best = row[j - 1] + kMoveCost;
            diagonal = row[j];
            row[j] = best;
        }
    }
    return row[nb];
}

// The closest parameter name to an unknown keyword, or null.
PyObject* suggest_parameter(FunctionObject* f, PyObject* key) {
    Py_ssize_t nkey;
    const char* k = PyUnicode_AsUTF8AndSize(key, &nkey);
    // A key with lone surrogates has no UTF-8 form. The encoding error is dropped, so that the
    // caller can report the unexpected keyword instead.
    if (k == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    if (nkey > kMaxSuggestionLength)
        return nullptr;
    PyObject* suggestion = nullptr;
    Py_ssize_t best = PY_SSIZE_T_MAX;
    for (Py_ssize_t i = 0; i < f->def->nparams; ++i) {
        PyObject* candidate = PyTuple_GET_ITEM(f->params, i);
        Py_ssize_t nc;
        const char* c = PyUnicode_AsUTF8AndSize(candidate, &nc);
        if (c == nullptr || nc > kMaxSuggestionLength) {
            PyErr_Clear();
            continue;
        }
        // The permitted distance grows with the lengths: for "colour" and "color" it is (6 + 5 +
        // 3) * 2 / 6 = 4, and their distance of 2 passes.
        Py_ssize_t limit = (nkey + nc + 3) * kMoveCost / 6;
        // A later candidate has to be strictly closer than the best so far, so on a tie the
        // earlier parameter wins.
        if (best - 1 < limit)
            limit = best - 1;
        Py_ssize_t distance = edit_distance(k, nkey, c, nc);
        if (distance > limit)
            continue;
        suggestion = candidate;
        best = distance;
    }
    return suggestion;
}
#endif

PyObject* unexpected_keyword(FunctionObject* f, PyObject* key) {
#if PY_VERSION_HEX >= 0x030D0000
    // The suggestion is borrowed from the params tuple, which lives as long as the function.
    if (PyObject* suggestion = suggest_parameter(f, key))
        return PyErr_Format(PyExc_TypeError,
                            "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                            f->qualname, key, suggestion);
#endif
    return PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                        f->qualname, key);
}

Py_ssize_t parameter_index(FunctionObject* f, PyObject* key) {
    // Parameter names are interned, and so are the keywords written in ordinary calls, so
    // comparing pointers usually settles it. The second loop compares text for names built at run
    // time, as in f(**{key: value}).
    for (Py_ssize_t i = 0; i < f->def->nparams; ++i) {
        if (PyTuple_GET_ITEM(f->params, i) == key)
            return i;
    }
    for (Py_ssize_t i = 0; i < f->def->nparams; ++i) {
        if (PyUnicode_Compare(PyTuple_GET_ITEM(f->params, i), key) == 0)
            return i;
    }
    // No error is set here; the caller words it.
    return -1;
}

// Fills the slots in three passes: positional arguments, keywords, then defaults. They hold
// borrowed references, and null means not given yet.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    FunctionObject* f = as_function(self);
    const Py_ssize_t n = f->def->nparams;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // make_function refuses a definition with more than kMaxParameters parameters, which keeps
    // indices below n inside this array.
    PyObject* slots[kMaxParameters] = {};

    // Has to come before the copy, which would otherwise write past the parameters.
    if (nargs > n)
        return too_many_positional(f, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i)
        slots[i] = args[i];

    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        // parameter_index compares text and needs a str.
        if (!PyUnicode_Check(key))
            return PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
        Py_ssize_t index = parameter_index(f, key);
        if (index < 0)
            return unexpected_keyword(f, key);
        // In f(1, a=2) the positional 1 already fills the slot of a.
        if (slots[index] != nullptr)
            return PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                                f->qualname, key);
        // Keyword values follow the positional ones in args, in the order of kwnames.
        slots[index] = args[nargs + j];
    }

    const Py_ssize_t ndefaults = PyTuple_Check(f->defaults) ? PyTuple_GET_SIZE(f->defaults) : 0;
    // Defaults belong to the last parameters: with n = 3 and one default this is 2, so slot 2
    // takes item 0 of the tuple.
    const Py_ssize_t first_default = n - ndefaults;
    bool missing = false;
    for (Py_ssize_t i = nargs; i < n; ++i) {
        if (slots[i] != nullptr)
            continue;
        if (i >= first_default)
            slots[i] = PyTuple_GET_ITEM(f->defaults, i - first_default);
        else
            missing = true;
    }
    // Checked after the loop rather than inside it, so that one message names all the missing
    // parameters.
    if (missing)
        return missing_positional(f, slots);

    // The defaults tuple stays alive for the call even if the function is rebound.
    Ref keep_defaults = Ref::borrow(f->defaults);
    // The body may drop the last outside reference to this function, while impl still works with
    // self and with what it borrows from it.
    Ref keep_self = Ref::borrow(self);
    return f->def->impl(self, slots);
}

PyObject* get_name(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->name);
}
PyObject* get_qualname(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->qualname);
}

int set_str(PyObject*& slot, PyObject* value, const char* what) {
    // A null value means `del f.__name__`, which is refused like a value of the wrong type.
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(slot, Py_NewRef(value));
    return 0;
}
int set_name(PyObject* self, PyObject* value, void*) {
    return set_str(as_function(self)->name, value, "__name__");
}
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_str(as_function(self)->qualname, value, "__qualname__");
}

PyObject* get_defaults(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->defaults);
}
// Parameters can all be given by position, so there are no keyword-only defaults to report.
PyObject* get_kwdefaults(PyObject*, void*) {
    Py_RETURN_NONE;
}

PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    // The new dict is stored, so that entries a caller adds to it are still there on the next
    // read.
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr)
            return nullptr;
    }
    return Py_NewRef(f->annotations);
}
int set_annotations(PyObject* self, PyObject* value, void*) {
    // Assigning None and deleting the attribute both store null, and the next read starts with an
    // empty dict.
    if (value == Py_None)
        value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
    return 0;
}

// inspect.signature() and help() read this, since the function has no code object.
PyObject* get_signature(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect)
        return nullptr;
    Ref parameter = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
    Ref signature = Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
    if (!parameter || !signature)
        return nullptr;
    Ref kind = Ref::steal(PyObject_GetAttrString(parameter.get(), "POSITIONAL_OR_KEYWORD"));
    Ref annotations = Ref::steal(get_annotations(self, nullptr));
    if (!kind || !annotations)
        return nullptr;

    const Py_ssize_t n = f->def->nparams;
    // Held across the calls below, which run Python code.
    Ref defaults = Ref::borrow(f->defaults);
    const Py_ssize_t ndefaults =
        PyTuple_Check(defaults.get()) ? PyTuple_GET_SIZE(defaults.get()) : 0;
    Ref params = Ref::steal(PyList_New(0));
    if (!params)
        return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pname = PyTuple_GET_ITEM(f->params, i);
        Ref kwargs = Ref::steal(PyDict_New());
        if (!kwargs)
            return nullptr;
        // Lines the defaults up with the last parameters, as function_vectorcall does.
        if (i >= n - ndefaults &&
            PyDict_SetItemString(kwargs.get(), "default",
                                 PyTuple_GET_ITEM(defaults.get(), i - (n - ndefaults))) < 0)
            return nullptr;
        Ref annotation;
        // A parameter without an annotation gets no keyword, which leaves Parameter its own
        // "empty" marker. None would be taken for an annotation.
        int found = dict_get(annotations.get(), pname, annotation);
        if (found < 0 ||
            (found > 0 && PyDict_SetItemString(kwargs.get(), "annotation", annotation.get()) < 0))
            return nullptr;
        Ref args = Ref::steal(PyTuple_Pack(2, pname, kind.get()));
        if (!args)
            return nullptr;
        Ref param = Ref::steal(PyObject_Call(parameter.get(), args.get(), kwargs.get()));
        if (!param || PyList_Append(params.get(), param.get()) < 0)
            return nullptr;
    }
    Ref kwargs = Ref::steal(PyDict_New());
    Ref ret;
    if (!kwargs)
        return nullptr;
    // "return" is a Python keyword and cannot clash with a parameter written in Python source.
    int found = dict_get(annotations.get(), RT_STR("return"), ret);
    if (found < 0 ||
        (found > 0 && PyDict_SetItemString(kwargs.get(), "return_annotation", ret.get()) < 0))
        return nullptr;
    Ref args = Ref::steal(PyTuple_Pack(1, params.get()));
    if (!args)
        return nullptr;
    return PyObject_Call(signature.get(), args.get(), kwargs.get());
}

// PyType_FromSpec takes the three offset entries as the places of the vectorcall pointer, the
// instance dict and the weak reference list.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY,
     nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(FunctionObject, doc), 0, nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(FunctionObject, globals), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// __module__ is served here rather than as a member, so that the type's own
// __module__ stays the name of its module.
bool is_module_attribute(PyObject* name) {
    // The comparison with ASCII text works only on a str, so the type is checked first.
    return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__module__") == 0;
}

PyObject* function_getattro(PyObject* self, PyObject* name) {
    if (is_module_attribute(name)) {
        PyObject* module = as_function(self)->module;
        return Py_NewRef(module != nullptr ? module : Py_None);
    }
    return PyObject_GenericGetAttr(self, name);
}

// As for a def, deleting __module__ leaves None.
int function_setattro(PyObject* self, PyObject* name, PyObject* value) {
    if (is_module_attribute(name)) {
        // Any object is accepted, without the str check that __name__ and __qualname__ have.
        replace(as_function(self)->module, value != nullptr ? value : Py_None);
        return 0;
    }
    return PyObject_GenericSetAttr(self, name, value);
}

// Copies and pickles refer to the function by its qualified name, as for a def.
PyObject* function_reduce(PyObject* self, PyObject*) {
    // pickle takes a str from __reduce__ as the name of a global and looks it up in the function's
    // module, so changing __qualname__ changes what it finds.
    return Py_NewRef(as_function(self)->qualname);
}
// Serves both copy methods, whose result is the function itself; the second argument is null for
// __copy__ and the memo for __deepcopy__.
PyObject* function_copy(PyObject* self, PyObject*) {
    return Py_NewRef(self);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {"__copy__", function_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", function_copy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyVectorcall_Call as tp_call leads calls made with a tuple and dict into function_vectorcall
// too, so arguments are bound in one place.
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_getattro, reinterpret_cast<void*>(function_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(function_setattro)},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

// Objects are made only by make_function: one made from Python would have no
// definition behind it.
PyType_Spec function_spec = {
    .name = "kolvex.kolvex_function",
    .basicsize = sizeof(FunctionObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
             Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = function_slots,
};

// Makes the values function_clear needs before the type, so that no function can exist without
// them. After a failure the next call resumes with whatever was already made.
int ready_function_type() {
    if (function_type != nullptr)
        return 0;
    if (cleared_globals == nullptr && (cleared_globals = PyDict_New()) == nullptr)
        return -1;
    if (cleared_name == nullptr && (cleared_name = PyUnicode_FromString("")) == nullptr)
        return -1;
    function_type = PyType_FromSpec(&function_spec);
    return function_type != nullptr ? 0 : -1;
}

} // namespace

Ref make_function(const FunctionDef& def, PyObject* globals, PyObject* defaults,
                  PyObject* annotations, PyObject* cells) {
    // The slots array in function_vectorcall has this fixed size.
    if (def.nparams > kMaxParameters) {
        PyErr_SetString(PyExc_SystemError, "too many parameters for a native function");
        return {};
    }
    if (ready_function_type() < 0)
        return {};
    Ref params = Ref::steal(PyTuple_New(def.nparams));
    Ref name = Ref::steal(PyUnicode_InternFromString(def.name));
    Ref qualname = Ref::steal(PyUnicode_FromString(def.qualname));
    if (!params || !name || !qualname)
        return {};
    for (Py_ssize_t i = 0; i < def.nparams; ++i) {
        // Interned so that parameter_index can match by pointer. PyTuple_SET_ITEM takes over the
        // reference.
        PyObject* pname = PyUnicode_InternFromString(def.params[i]);
        if (pname == nullptr)
            return {};
        PyTuple_SET_ITEM(params.get(), i, pname);
    }
    Ref module;
    // A namespace without __name__ is no error; __module__ then reads None.
    if (dict_get(globals, RT_STR("__name__"), module) < 0)
        return {};
    Ref cell_list;
    if (cells != nullptr) {
        // A new list even when cells is one already, so function_set_cell does not write into the
        // caller's sequence.
        cell_list = Ref::steal(PySequence_List(cells));
        if (!cell_list)
            return {};
    }

    // The steps that can fail come before this allocation, so no partly filled object has to be
    // released.
    FunctionObject* f =
        PyObject_GC_New(FunctionObject, reinterpret_cast<PyTypeObject*>(function_type));
    if (f == nullptr)
        return {};
    f->vectorcall = function_vectorcall;
    f->def = &def;
    f->params = params.release();
    f->name = name.release();
    f->qualname = qualname.release();
    f->module = module ? module.release() : Py_NewRef(Py_None);
    f->doc = Py_NewRef(Py_None);
    f->globals = Py_NewRef(globals);
    f->defaults = Py_NewRef(defaults != nullptr ? defaults : Py_None);
    // The caller's dict is shared, not copied, and may be null.
    f->annotations = Py_XNewRef(annotations);
    f->cells = cell_list.release();
    f->dict = nullptr;
    f->weakrefs = nullptr;
    // The collector may visit the object from here on, so the fields must all be set first.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

// Returns a borrowed reference. The cast is unchecked, here and in the two accessors below, so the
// argument must come from make_function.
PyObject* function_globals(PyObject* function) {
    return as_function(function)->globals;
}

// The result is borrowed, and None when there are no cells or i lies past the end. i must not be
// negative, as only the upper bound is tested.
PyObject* function_cell(PyObject* function, Py_ssize_t i) {
    PyObject* cells = as_function(function)->cells;
    if (cells == nullptr || i >= PyList_GET_SIZE(cells))
        return Py_None;
    return PyList_GET_ITEM(cells, i);
}

// Does nothing when the cell does not exist. Otherwise the old value is released, so a reference
// borrowed earlier from function_cell for the same index may no longer be valid.
void function_set_cell(PyObject* function, Py_ssize_t i, PyObject* value) {
    PyObject* cells = as_function(function)->cells;
    if (cells != nullptr && i < PyList_GET_SIZE(cells))
        PyList_SetItem(cells, i, Py_NewRef(value));
}

Ref annotations(std::initializer_list<std::pair<const char*, PyObject*>> items) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict)
        return {};
    for (const auto& [key, value] : items) {
        // A null value comes from an expression that failed and has already set the error, so it
        // ends the build.
        if (value == nullptr || PyDict_SetItemString(dict.get(), key, value) < 0)
            return {};
    }
    return dict;
}

} // namespace rt
