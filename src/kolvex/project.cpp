/*
 * Turns the parsed pyproject.toml into checked settings, as new references or as -1, 0 or 1. Input
 * comes from parse, and kolvex_table then narrows it to the tool's own table and refuses unknown
 * keys; apply_nuitka_table, source_list and stubs_enabled take that table and check the value of
 * one key each, so a bad value surfaces only when its reader runs. Those functions fail with a
 * Python exception set. The readers built on table_item instead walk the whole cfg and treat a
 * missing or mistyped level as absent, with no exception. No state is kept between calls.
 */
#include "project.hpp"

#include "../runtime/imports.hpp"
#include "../runtime/names.hpp"

#include <initializer_list>

using rt::Ref;

namespace project {

namespace {

// The keys of [tool.kolvex]; the message for an unknown one lists them.
constexpr const char* kKnownKeys[] = {"compile", "manylinux", "nuitka", "source", "stubs"};
// The error message prints this string, while is_known and describe_unknown walk kKnownKeys, so a
// new key has to go into both.
constexpr const char* kKnownList = "\"compile\", \"manylinux\", \"nuitka\", \"source\", \"stubs\"";

// The backend's own errors are the builtin Exception, as elsewhere.
void raise_message(PyObject* message) {
    // A null message means that formatting it failed and already set an exception, which is left
    // in place. Callers can therefore pass the result on unchecked and still report failure.
    if (message != nullptr)
        PyErr_SetObject(PyExc_Exception, message);
}

// "<table> in <file> must be a table, not <type>", or 0 when it is one.
int require_table(PyObject* value, const char* table, PyObject* path) {
    if (PyDict_Check(value))
        return 0;
    Ref message = Ref::steal(PyUnicode_FromFormat("%s in %S must be a table, not %s", table, path,
                                                  Py_TYPE(value)->tp_name));
    raise_message(message.get());
    return -1;
}

// mapping.get(key, {}), which must then be a table.
Ref get_table(PyObject* mapping, PyObject* key, const char* table, PyObject* path) {
    // The default is built first so that a missing key gives a fresh empty dict, not null: callers
    // iterate or look further without a separate test, and null means only failure. The fresh dict
    // isn't stored in mapping.
    Ref empty = Ref::steal(PyDict_New());
    if (!empty)
        return {};
    Ref value = rt::call_method(mapping, RT_STR("get"), {key, empty.get()});
    if (!value || require_table(value.get(), table, path) < 0)
        return {};
    return value;
}

bool is_known(PyObject* key) {
    // TOML keys are strings, but a key of another type counts as unknown instead of reaching the
    // comparison, which needs a str.
    if (!PyUnicode_Check(key))
        return false;
    for (const char* known : kKnownKeys) {
        if (PyUnicode_CompareWithASCIIString(key, known) == 0)
            return true;
    }
    return false;
}

// "<key>", and the known key it is nearest to when one is near enough.
Ref describe_unknown(PyObject* key) {
    // The "%U" formats below require a real str object, hence the conversion even though the key
    // is normally one.
    Ref shown = Ref::steal(PyObject_Str(key));
    Ref known = shown ? Ref::steal(PyList_New(0)) : Ref();
    if (!known)
        return {};
    for (const char* name : kKnownKeys) {
        Ref text = Ref::steal(PyUnicode_FromString(name));
        if (!text || PyList_Append(known.get(), text.get()) < 0)
            return {};
    }
    Ref nearest;
    int near = nearest_name(shown.get(), known.get(), nearest);
    if (near < 0)
        return {};
    if (!near)
        return Ref::steal(PyUnicode_FromFormat("\"%U\"", shown.get()));
    return Ref::steal(
        PyUnicode_FromFormat("\"%U\" (did you mean \"%U\"?)", shown.get(), nearest.get()));
}

// A value Nuitka's command line can take: a string, an integer, true, or an
// array of strings for an option given several times.
bool is_option_value(PyObject* value) {
    // Python's bool is a subclass of int, so PyLong_Check alone would let False through as an
    // integer. True is accepted by identity before that.
    if (value == Py_True || PyUnicode_Check(value) || (PyLong_Check(value) && !PyBool_Check(value)))
        return true;
    if (!PyList_Check(value))
        return false;
    // An empty array passes, since no element contradicts it; [1, 2] is refused, because integers
    // count only outside an array.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
        if (!PyUnicode_Check(PyList_GET_ITEM(value, i)))
            return false;
    }
    return true;
}

} // namespace

Ref parse(PyObject* toml, PyObject* path) {
    Ref loads = Ref::steal(PyObject_GetAttr(toml, RT_STR("loads")));
    if (!loads)
        return {};
    Ref text = rt::call_method(path, RT_STR("read_text"));
    if (!text)
        return {};
    return Ref::steal(PyObject_CallOneArg(loads.get(), text.get()));
}

Ref kolvex_table(PyObject* cfg, PyObject* path) {
    Ref tool = get_table(cfg, RT_STR("tool"), "[tool]", path);
    if (!tool)
        return {};
    Ref table = get_table(tool.get(), RT_STR("kolvex"), "[tool.kolvex]", path);
    if (!table)
        return {};

    // A misspelt key would otherwise be dropped without a word.
    Ref unknown = Ref::steal(PyList_New(0));
    if (!unknown)
        return {};
    // PyDict_Next lends key and value without a new reference, and the dict must not be resized
    // during the walk. Here only the separate list unknown grows.
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(table.get(), &pos, &key, &value)) {
        if (is_known(key))
            continue;
        Ref shown = describe_unknown(key);
        if (!shown || PyList_Append(unknown.get(), shown.get()) < 0)
            return {};
    }
    // Unknown keys are gathered before failing, so one message names them all. With a lone key
    // stub it reads: unknown key "stub" (did you mean "stubs"?) in [tool.kolvex] of the file.
    Py_ssize_t count = PyList_GET_SIZE(unknown.get());
    if (count == 0)
        return table;
    Ref names = Ref::steal(PyUnicode_Join(RT_STR(", "), unknown.get()));
    if (!names)
        return {};
    Ref message = Ref::steal(
        PyUnicode_FromFormat("unknown %s %U in [tool.kolvex] of %S; the keys kolvex knows are %s",
                             count == 1 ? "key" : "keys", names.get(), path, kKnownList));
    raise_message(message.get());
    return {};
}

int apply_nuitka_table(PyObject* options, PyObject* kolvex_table, PyObject* path) {
    Ref table = get_table(kolvex_table, RT_STR("nuitka"), "[tool.kolvex.nuitka]", path);
    if (!table)
        return -1;
    PyObject *key, *value;
    // options must be a real dict and a different one from table, as it is changed while table is
    // walked. Entries take effect one by one: after -1, those ahead of the refused one are already
    // in options.
    Py_ssize_t pos = 0;
    while (PyDict_Next(table.get(), &pos, &key, &value)) {
        // The test is by identity, so only a TOML false removes an option; the integer 0 compares
        // equal to False in Python but goes on to be set as a value.
        if (value == Py_False) {
            // false takes a built-in option away; an absent one is no error.
            int present = PyDict_Contains(options, key);
            if (present < 0 || (present && PyDict_DelItem(options, key) < 0))
                return -1;
            continue;
        }
        if (!is_option_value(value)) {
            Ref message = Ref::steal(
                PyUnicode_FromFormat("option \"%S\" of [tool.kolvex.nuitka] in %S must be a "
                                     "string, an integer, true, false or an array of strings, "
                                     "not %s",
                                     key, path, Py_TYPE(value)->tp_name));
            raise_message(message.get());
            return -1;
        }
        if (PyDict_SetItem(options, key, value) < 0)
            return -1;
    }
    return 0;
}

Ref source_list(PyObject* kolvex_table, PyObject* path) {
    Ref empty = Ref::steal(PyList_New(0));
    if (!empty)
        return {};
    Ref value = rt::call_method(kolvex_table, RT_STR("get"), {RT_STR("source"), empty.get()});
    if (!value)
        return {};
    bool strings = PyList_Check(value.get());
    // The flag guards the list macros, which must not touch a value that is no list, and ends the
    // loop at the first element that isn't a string. An empty array is accepted.
    for (Py_ssize_t i = 0; strings && i < PyList_GET_SIZE(value.get()); ++i)
        strings = PyUnicode_Check(PyList_GET_ITEM(value.get(), i));
    if (strings)
        return value;
    Ref message = Ref::steal(PyUnicode_FromFormat(
        "key \"source\" of [tool.kolvex] in %S must be an array of module names, such as "
        "[\"pkg.module\"], not %s",
        path, Py_TYPE(value.get())->tp_name));
    raise_message(message.get());
    return {};
}

int stubs_enabled(PyObject* kolvex_table) {
    Ref value = rt::call_method(kolvex_table, RT_STR("get"), {RT_STR("stubs"), Py_True});
    if (!value)
        return -1;
    // Truthiness isn't used: 1 or the string "false" is refused instead of being read as true. A
    // missing key arrives here as True.
    if (PyBool_Check(value.get()))
        return value.get() == Py_True;
    Ref shown = Ref::steal(PyObject_Format(value.get(), nullptr));
    Ref message = shown ? Ref::steal(PyUnicode_FromFormat(
                              "invalid option \"%U\" for tool.kolvex.stubs. Must be either true or "
                              "false",
                              shown.get()))
                        : Ref();
    raise_message(message.get());
    return -1;
}

namespace {

// cfg[key1][key2]... through tables only: borrowed, or null when a level is
// missing or no table.
PyObject* table_item(PyObject* cfg, std::initializer_list<const char*> keys) {
    // The check at the top of the loop covers cfg and each intermediate level but not the final
    // value, whose type the caller must test. The lookup leaves no exception set, which lets the
    // callers promise never to fail. The result lives only as long as the dict holding it, so
    // functions that return it take their own reference.
    PyObject* value = cfg;
    for (const char* key : keys) {
        if (value == nullptr || !PyDict_Check(value))
            return nullptr;
        value = PyDict_GetItemString(value, key);
    }
    return value;
}

} // namespace

Ref static_name(PyObject* cfg) {
    PyObject* name = table_item(cfg, {"project", "name"});
    return name != nullptr && PyUnicode_Check(name) ? Ref::borrow(name) : Ref();
}

int declares_version(PyObject* cfg) {
    PyObject* version = table_item(cfg, {"project", "version"});
    if (version != nullptr && PyUnicode_Check(version))
        return 1;
    // Presence is enough here, whatever the type of the value.
    if (table_item(cfg, {"tool", "setuptools", "dynamic", "version"}) != nullptr)
        return 1;
    // Both earlier sources are ruled out by now, so this call comes down to whether the
    // setuptools_scm table exists.
    return only_scm_version(cfg);
}

int only_scm_version(PyObject* cfg) {
    PyObject* version = table_item(cfg, {"project", "version"});
    if ((version != nullptr && PyUnicode_Check(version)) ||
        table_item(cfg, {"tool", "setuptools", "dynamic", "version"}) != nullptr)
        return 0;
    PyObject* scm = table_item(cfg, {"tool", "setuptools_scm"});
    // An empty table counts too. With project version "1.0" beside it, the function has already
    // returned 0.
    return scm != nullptr && PyDict_Check(scm);
}

int has_project_table(PyObject* cfg) {
    PyObject* table = table_item(cfg, {"project"});
    return table != nullptr && PyDict_Check(table);
}

int project_has(PyObject* cfg, const char* field) {
    PyObject* value = table_item(cfg, {"project", field});
    // Any type counts, even an empty string or array: version = 3 gives 1 here, though
    // declares_version doesn't accept it as a static version.
    return value != nullptr;
}

int lists_dynamic(PyObject* cfg, const char* field) {
    PyObject* dynamic = table_item(cfg, {"project", "dynamic"});
    if (dynamic == nullptr || !PyList_Check(dynamic))
        return 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(dynamic); ++i) {
        PyObject* item = PyList_GET_ITEM(dynamic, i);
        if (PyUnicode_Check(item) && PyUnicode_CompareWithASCIIString(item, field) == 0)
            return 1;
    }
    return 0;
}

Ref dynamic_version_attr(PyObject* cfg) {
    // A version given as {file = "..."} has no attr and yields null, although declares_version
    // answers 1 for it.
    PyObject* attr = table_item(cfg, {"tool", "setuptools", "dynamic", "version", "attr"});
    return attr != nullptr && PyUnicode_Check(attr) ? Ref::borrow(attr) : Ref();
}

Ref package_data(PyObject* cfg) {
    PyObject* data = table_item(cfg, {"tool", "setuptools", "package-data"});
    return data != nullptr && PyDict_Check(data) ? Ref::borrow(data) : Ref();
}

int nearest_name(PyObject* name, PyObject* candidates, Ref& out) {
    // difflib.get_close_matches(name, candidates, 1)
    Ref difflib = rt::import_module("difflib");
    Ref one = difflib ? Ref::steal(PyLong_FromLong(1)) : Ref();
    Ref matches =
        one ? rt::call_method(difflib.get(), "get_close_matches", {name, candidates, one.get()})
            : Ref();
    if (!matches)
        return -1;
    if (!PyList_Check(matches.get()) || PyList_GET_SIZE(matches.get()) == 0)
        return 0;
    // The match belongs to the list, which is released on return, so out needs its own reference.
    // On 0 or -1 out stays as the caller passed it.
    out = Ref::borrow(PyList_GET_ITEM(matches.get(), 0));
    return 1;
}

} // namespace project
