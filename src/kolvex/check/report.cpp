// The report: what each run's JUnit XML says, the tests that fail only
// compiled with the known difference each matches, and the exit status.
#include "common.hpp"

#include "../../runtime/expressions.hpp"
#include "../../runtime/imports.hpp"
#include "../../runtime/names.hpp"

#include <string_view>

using rt::Ref;

namespace modules::check {

namespace {

// The first (or last) line of a text that is not blank, or "".
Ref line_of(PyObject* text, bool first) {
    Ref lines = rt::call_method(text, "splitlines");
    if (!lines)
        return {};
    Py_ssize_t size = PyList_GET_SIZE(lines.get());
    for (Py_ssize_t i = 0; i < size; ++i) {
        Ref stripped =
            rt::call_method(PyList_GET_ITEM(lines.get(), first ? i : size - 1 - i), "strip");
        if (!stripped)
            return {};
        if (PyUnicode_GET_LENGTH(stripped.get()) > 0)
            return stripped;
    }
    return rt::text("");
}

// element.get(name) or "", element.text or "".
Ref xml_text(PyObject* element, const char* attribute) {
    Ref value = attribute != nullptr ? rt::call_method(element, "get", {rt::text(attribute).get()})
                                     : rt::attr(element, "text");
    if (value && value.get() == Py_None)
        return rt::text("");
    return value;
}

// pytest's node id of a test from its JUnit entry: the file, the classes the
// classname holds below the file's module, the name; None where the file is
// not named or the classname is not below it (a collection error's entry).
Ref node_id(PyObject* file, PyObject* classname, PyObject* name) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(file);
    int python =
        length > 3
            ? static_cast<int>(PyUnicode_Tailmatch(file, RT_STR(".py"), 0, PY_SSIZE_T_MAX, 1))
            : 0;
    if (python <= 0)
        return python < 0 ? Ref() : Ref::borrow(Py_None);
    Ref stem = Ref::steal(PyUnicode_Substring(file, 0, length - 3));
    Ref module =
        stem ? Ref::steal(PyUnicode_Replace(stem.get(), RT_STR("/"), RT_STR("."), -1)) : Ref();
    if (!module)
        return {};
    if (PyUnicode_Compare(module.get(), classname) == 0)
        return Ref::steal(PyUnicode_FromFormat("%U::%U", file, name));
    Ref prefix = Ref::steal(PyUnicode_FromFormat("%U.", module.get()));
    Py_ssize_t below =
        prefix ? PyUnicode_Tailmatch(classname, prefix.get(), 0, PY_SSIZE_T_MAX, -1) : -1;
    if (below <= 0)
        return below < 0 ? Ref() : Ref::borrow(Py_None);
    Ref classes = Ref::steal(
        PyUnicode_Substring(classname, PyUnicode_GET_LENGTH(prefix.get()), PY_SSIZE_T_MAX));
    Ref nested = classes
                     ? Ref::steal(PyUnicode_Replace(classes.get(), RT_STR("."), RT_STR("::"), -1))
                     : Ref();
    return nested ? Ref::steal(PyUnicode_FromFormat("%U::%U::%U", file, nested.get(), name))
                  : Ref();
}

// {test id: {"status": passed | failed | skipped | xfailed, "message": last
// line, "text": failure, "node": its node id or None}}
Ref read_results(PyObject* junit) {
    Ref parse = rt::imported_attr("xml.etree.ElementTree", "parse");
    Ref tree = rt::call(parse.get(), {junit});
    Ref root = rt::call_method(tree.get(), "getroot");
    Ref testcase = rt::text("testcase");
    Ref cases = rt::call_method(root.get(), "iter", {testcase.get()});
    Ref iterator = cases ? Ref::steal(PyObject_GetIter(cases.get())) : Ref();
    Ref results = Ref::steal(iterator ? PyDict_New() : nullptr);
    if (!results)
        return {};
    while (Ref element = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref classname = xml_text(element.get(), "classname");
        Ref name = xml_text(element.get(), "name");
        if (!classname || !name)
            return {};
        Ref id = Ref::steal(PyUnicode_GET_LENGTH(classname.get()) > 0
                                ? PyUnicode_FromFormat("%U::%U", classname.get(), name.get())
                                : Py_NewRef(name.get()));
        Ref failure;
        for (const char* tag : {"failure", "error"}) {
            failure = rt::call_method(element.get(), "find", {rt::text(tag).get()});
            if (!failure)
                return {};
            if (failure.get() != Py_None)
                break;
        }
        Ref skipped = rt::call_method(element.get(), "find", {rt::text("skipped").get()});
        if (!id || !skipped)
            return {};
        // pytest writes an expected failure as a skip of its own type.
        Ref skip_type = skipped.get() != Py_None ? xml_text(skipped.get(), "type") : rt::text("");
        if (!skip_type)
            return {};
        bool xfailed = PyUnicode_CompareWithASCIIString(skip_type.get(), "pytest.xfail") == 0;
        const char* status = failure.get() != Py_None   ? "failed"
                             : xfailed                  ? "xfailed"
                             : skipped.get() != Py_None ? "skipped"
                                                        : "passed";
        Ref message = rt::text("");
        Ref text = rt::text("");
        if (failure.get() != Py_None) {
            Ref attribute = xml_text(failure.get(), "message");
            text = xml_text(failure.get(), nullptr);
            // pytest's message is the exception's own line, the one a
            // traceback ends with: "AssertionError: assert None == 'x'".
            message = attribute ? line_of(attribute.get(), true) : Ref();
            // A child's traceback carried in the message: its own last line.
            Ref marker = rt::text("Traceback (most recent call last)");
            if (message && marker &&
                PyUnicode_Find(message.get(), marker.get(), 0, PY_SSIZE_T_MAX, 1) >= 0) {
                Ref findall = rt::imported_attr("re", "findall");
                Ref found = rt::call(
                    findall.get(),
                    {rt::text(R"((?m)^\s*([A-Za-z_][\w.]*(?:Error|Exception|Exit)\b.*)$)").get(),
                     attribute.get()});
                if (!found)
                    return {};
                Py_ssize_t count = PyList_GET_SIZE(found.get());
                if (count > 1)
                    message = Ref::borrow(PyList_GET_ITEM(found.get(), count - 1));
            }
            if (PyErr_Occurred())
                return {};
            if (message && text && PyUnicode_GET_LENGTH(message.get()) == 0)
                message = line_of(text.get(), false);
        }
        Ref file = xml_text(element.get(), "file");
        Ref node = file ? node_id(file.get(), classname.get(), name.get()) : Ref();
        Ref entry =
            message && text && node
                ? Ref::steal(Py_BuildValue("{sssOsOsO}", "status", status, "message", message.get(),
                                           "text", text.get(), "node", node.get()))
                : Ref();
        if (!entry || PyDict_SetItem(results.get(), id.get(), entry.get()) < 0)
            return {};
    }
    return PyErr_Occurred() ? Ref() : results;
}

struct Difference {
    const char* kind;     // the JSON's name for it
    const char* pattern;  // searched for in the compiled run's failure
    const char* message;  // searched for in its message as well, unless null
    long since;           // the first interpreter it happens on (PY_VERSION_HEX), or 0
    const char* names[3]; // where the failure names what it is about, first match wins
    const char* cause;    // %s: that name; for a patch, %s %s: the name, its module
    const char* advice;   // %s: that name
    const char* fallback; // the name when the failure gives none
};

// A module run with `python -m` as the test wrote it.
constexpr const char* kRunModule = R"(['"]-m['"],\s*['"]([\w.]+)['"])";

constexpr const char* kPatchCause =
    "the test patches %s (`%s` of the module %s), which compiled code binds early (Nuitka "
    "binds names a module imports and folds values such as sys.platform when it compiles)";

constexpr const char* kKeepDocstrings =
    "keep them with python-flag = \"no_asserts\" (or python-flag = false) in "
    "[tool.kolvex.nuitka]";

// The differences compiling is known to make, most specific first.
const Difference differences[] = {
    {"run-as-module",
     R"(No code object available for|object has no attribute 'get_code')",
     nullptr,
     0,
     {R"(No code object available for ([\w.]+))", kRunModule, nullptr},
     "%s, run with `python -m`, has no code object once compiled",
     "keep it as source: [tool.kolvex] source = [\"%s\"]",
     "the module"},
    {"run-by-path",
     R"(can't open file '[^']*?site-packages/[\w/]+\.py')",
     nullptr,
     0,
     {R"(can't open file '[^']*?site-packages/([\w/]+)\.py')", nullptr, nullptr},
     "%s, run by path, is no .py file once compiled",
     "keep it as source: [tool.kolvex] source = [\"%s\"]",
     "the module"},
    // A check that raises or warns in the source and not compiled: what -OO takes out.
    {"asserts-removed",
     R"(DID NOT (RAISE|WARN)|__debug__)",
     nullptr,
     0,
     {nullptr, nullptr, nullptr},
     "-OO (kolvex's default python-flag) removes assert statements and `if __debug__:` blocks, "
     "so a check the test expects does not run",
     "keep them with python-flag = \"no_docstrings\" (or python-flag = false) in "
     "[tool.kolvex.nuitka]",
     ""},
    {"no-source",
     R"(could not get source code|source code not available|could not find class definition|)"
     R"(inspect\.(getsource|getsourcelines|getsourcefile|findsource)\b)",
     nullptr,
     0,
     {nullptr, nullptr, nullptr},
     "compiled functions and classes have no source text: inspect.getsource and its kin "
     "raise OSError for them",
     "keep the module whose source the test reads as source ([tool.kolvex] source)",
     ""},
    {"pickling",
     R"(PicklingError|[Cc]an't pickle|[Cc]annot pickle|cloudpickle)",
     nullptr,
     0,
     {nullptr, nullptr, nullptr},
     "compiled functions and closures pickle only by reference, as builtins do: pickle and "
     "cloudpickle cannot carry a compiled closure or local function by value",
     "keep the module that defines it as source ([tool.kolvex] source), or pickle a "
     "function of a module's top level",
     ""},
    {"docstrings-removed",
     R"(__doc__)",
     R"(\bNone\b)",
     0,
     {nullptr, nullptr, nullptr},
     "-OO (kolvex's default python-flag) removes docstrings: __doc__ is None",
     kKeepDocstrings,
     ""},
    // CPython 3.13 takes the common indentation off docstrings as it compiles them.
    {"docstring-indentation",
     R"(__doc__)",
     nullptr,
     0x030D0000,
     {nullptr, nullptr, nullptr},
     "CPython 3.13 and later strip the indentation of docstrings when they compile them, "
     "Nuitka keeps it: a compiled __doc__ has its lines indented as in the source",
     "keep the module as source ([tool.kolvex] source), since no python-flag changes it, or "
     "compare inspect.cleandoc(obj.__doc__)",
     ""},
    {"docstrings-removed",
     R"(__doc__)",
     nullptr,
     0,
     {nullptr, nullptr, nullptr},
     "-OO (kolvex's default python-flag) removes docstrings: __doc__ is None",
     kKeepDocstrings,
     ""},
    {"patched-global",
     R"(monkeypatch|mock\.patch|\bpatch(\.object)?\()",
     nullptr,
     0,
     {R"((?:setattr|delattr|patch\.object)\(\s*([\w.]+\s*,\s*['"]\w+)['"])",
      R"((?:patch|patch\.object|setattr|delattr)\(\s*['"]([\w.]+)['"])", nullptr},
     kPatchCause,
     "keep the module that reads it as source ([tool.kolvex] source), or have that code "
     "look the name up when it runs",
     ""},
};

// A patched builtin: compiled code calls it straight, never through the module builtins.
constexpr const char* kBuiltinCause =
    "the test patches %s (the builtin `%s`, of the module %s), which compiled code calls "
    "directly: Nuitka compiles calls of builtins such as len and hasattr into the C API";
constexpr const char* kUnnamedCause =
    "the test patches a name compiled code binds early (Nuitka binds names a module imports "
    "and folds values such as sys.platform when it compiles)";

// What the failure names: the first group of the first pattern that matches,
// "a, 'b" read as a.b and a/b as a.b; fallback when none does.
Ref matched_name(PyObject* text, const Difference& difference, const char* fallback) {
    Ref search = rt::imported_attr("re", "search");
    Ref sub = rt::imported_attr("re", "sub");
    for (const char* pattern : difference.names) {
        if (pattern == nullptr)
            break;
        Ref match = rt::call(search.get(), {rt::text(pattern).get(), text});
        if (!match)
            return {};
        if (match.get() == Py_None)
            continue;
        Ref one = Ref::steal(PyLong_FromLong(1));
        Ref group = rt::call_method(match.get(), "group", {one.get()});
        Ref dotted = rt::call(
            sub.get(), {rt::text(R"(\s*,\s*['"]|/)").get(), rt::text(".").get(), group.get()});
        return dotted;
    }
    return rt::text(fallback);
}

// Whether re.search(pattern, text) finds it: 1, 0 or -1.
int found(const char* pattern, PyObject* text) {
    Ref search = rt::imported_attr("re", "search");
    Ref compiled = rt::text(pattern);
    Ref match = rt::call(search.get(), {compiled.get(), text});
    return match ? match.get() != Py_None : -1;
}

// The cause of a patch: the name, its last part and the module that binds it.
Ref patch_cause(PyObject* name, const char*& kind) {
    if (PyUnicode_GET_LENGTH(name) == 0) {
        kind = "patched-global";
        return rt::text(kUnnamedCause);
    }
    Ref parts = Ref::steal(PyUnicode_RPartition(name, RT_STR(".")));
    if (!parts)
        return {};
    PyObject* module = PyTuple_GET_ITEM(parts.get(), 0);
    PyObject* attribute = PyTuple_GET_ITEM(parts.get(), 2);
    bool builtin = PyUnicode_CompareWithASCIIString(module, "builtins") == 0 ||
                   PyUnicode_CompareWithASCIIString(module, "__builtins__") == 0;
    kind = builtin ? "patched-builtin" : "patched-global";
    if (PyUnicode_GET_LENGTH(module) == 0)
        module = RT_STR("(not named)");
    const char* texts[] = {PyUnicode_AsUTF8(name), PyUnicode_AsUTF8(attribute),
                           PyUnicode_AsUTF8(module)};
    for (const char* text : texts)
        if (text == nullptr)
            return {};
    return Ref::steal(
        PyUnicode_FromFormat(builtin ? kBuiltinCause : kPatchCause, texts[0], texts[1], texts[2]));
}

// {"kind": ..., "cause": ..., "advice": ...} for a compiled failure, with
// None for both texts when it is none of the known differences.
Ref explain(PyObject* message, PyObject* text) {
    for (const Difference& difference : differences) {
        if (difference.since > PY_VERSION_HEX)
            continue;
        int matches = found(difference.pattern, text);
        if (matches > 0 && difference.message != nullptr)
            matches = found(difference.message, message);
        if (matches < 0)
            return {};
        if (matches == 0)
            continue;
        Ref name = matched_name(text, difference, difference.fallback);
        const char* utf8 = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
        if (utf8 == nullptr)
            return {};
        const char* kind = difference.kind;
        Ref cause = std::string_view(kind) == "patched-global"
                        ? patch_cause(name.get(), kind)
                        : Ref::steal(PyUnicode_FromFormat(difference.cause, utf8));
        Ref advice = Ref::steal(PyUnicode_FromFormat(difference.advice, utf8));
        if (!cause || !advice)
            return {};
        return Ref::steal(
            Py_BuildValue("{sssOsO}", "kind", kind, "cause", cause.get(), "advice", advice.get()));
    }
    return Ref::steal(
        Py_BuildValue("{sssOsO}", "kind", "unknown", "cause", Py_None, "advice", Py_None));
}

const char* status_of(PyObject* results, PyObject* id) {
    PyObject* entry = PyDict_GetItemWithError(results, id);
    if (entry == nullptr)
        return nullptr;
    PyObject* status = PyDict_GetItemString(entry, "status");
    return status != nullptr ? PyUnicode_AsUTF8(status) : nullptr;
}

bool is(const char* status, const char* wanted) {
    return status != nullptr && std::string_view(status) == wanted;
}

// {"passed": n, "failed": n, "skipped": n, "xfailed": n, "duration": s,
// "wheel": ..., "log": ...}: the wheel's path and the log where they stay
// (paths), else the wheel's file name and no log.
Ref summary(PyObject* run, PyObject* results, bool paths) {
    long counts[4] = {0, 0, 0, 0};
    PyObject* key;
    PyObject* value;
    Py_ssize_t position = 0;
    while (PyDict_Next(results, &position, &key, &value)) {
        const char* status = status_of(results, key);
        counts[is(status, "passed")    ? 0
               : is(status, "failed")  ? 1
               : is(status, "xfailed") ? 3
                                       : 2] += 1;
    }
    // Milliseconds are what a suite's time is worth.
    Ref three = Ref::steal(PyLong_FromLong(3));
    Ref round = rt::imported_attr("builtins", "round");
    Ref rounded =
        three ? rt::call(round.get(), {PyDict_GetItemString(run, "duration"), three.get()}) : Ref();
    PyObject* wheel = PyDict_GetItemString(run, "wheel");
    Ref shown = paths ? Ref::borrow(wheel)
                      : rt::call(rt::imported_attr("os.path", "basename").get(), {wheel});
    PyObject* log = paths ? PyDict_GetItemString(run, "log") : Py_None;
    return rounded && shown
               ? Ref::steal(Py_BuildValue("{slslslslsOsOsO}", "passed", counts[0], "failed",
                                          counts[1], "skipped", counts[2], "xfailed", counts[3],
                                          "duration", rounded.get(), "wheel", shown.get(), "log",
                                          log))
               : Ref();
}

int print_summary(const char* kind, PyObject* summary) {
    Ref spec = rt::text(".1f");
    Ref seconds =
        spec ? Ref::steal(PyObject_Format(PyDict_GetItemString(summary, "duration"), spec.get()))
             : Ref();
    if (!seconds)
        return -1;
    PySys_FormatStdout(
        "%s: %S passed, %S failed, %S skipped, %S xfailed in %U s (%S)\n", kind,
        PyDict_GetItemString(summary, "passed"), PyDict_GetItemString(summary, "failed"),
        PyDict_GetItemString(summary, "skipped"), PyDict_GetItemString(summary, "xfailed"),
        seconds.get(), PyDict_GetItemString(summary, "wheel"));
    return PyErr_Occurred() ? -1 : 0;
}

// Runs the tests that failed only compiled once more on both wheels, each
// alone (with nothing else of its suite around it), and moves those that do
// not fail compiled and pass plain again into flaky, with what the second
// runs gave: a failure that comes and goes is no compiling's. 0 or -1.
int sort_out_flaky(PyObject* runs, PyObject* compiled, Ref& only_compiled, PyObject* flaky) {
    Ref nodes = Ref::steal(PyList_New(0));
    if (!nodes)
        return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(only_compiled.get()); ++i) {
        PyObject* test = PyDict_GetItemString(PyList_GET_ITEM(only_compiled.get(), i), "test");
        PyObject* entry = PyDict_GetItemWithError(compiled, test);
        PyObject* node = entry != nullptr ? PyDict_GetItemString(entry, "node") : nullptr;
        if (PyErr_Occurred())
            return -1;
        if (node != nullptr && node != Py_None && PyList_Append(nodes.get(), node) < 0)
            return -1;
    }
    if (PyList_GET_SIZE(nodes.get()) == 0)
        return 0;
    Ref again[2];
    const char* kinds[] = {"plain", "compiled"};
    for (int k = 0; k < 2; ++k) {
        Ref junit = rerun(PyDict_GetItemString(runs, kinds[k]), nodes.get());
        if (!junit)
            return -1;
        // pytest wrote nothing: the first runs' word stands.
        if (junit.get() == Py_None)
            return 0;
        again[k] = read_results(junit.get());
        if (!again[k])
            return -1;
    }
    Ref kept = Ref::steal(PyList_New(0));
    if (!kept)
        return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(only_compiled.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(only_compiled.get(), i);
        PyObject* test = PyDict_GetItemString(item, "test");
        const char* plain_again = status_of(again[0].get(), test);
        const char* compiled_again = status_of(again[1].get(), test);
        if (PyErr_Occurred())
            return -1;
        // Not run again (no node id): it stays as the first runs found it.
        bool rerun_both = plain_again != nullptr && compiled_again != nullptr;
        bool holds = !rerun_both || (is(plain_again, "passed") && !is(compiled_again, "passed") &&
                                     !is(compiled_again, "skipped"));
        if (holds) {
            if (PyList_Append(kept.get(), item) < 0)
                return -1;
            continue;
        }
        Ref second =
            Ref::steal(Py_BuildValue("{ssss}", "plain", plain_again, "compiled", compiled_again));
        Ref entry = second ? Ref::steal(Py_BuildValue("{sOsOsO}", "test", test, "message",
                                                      PyDict_GetItemString(item, "message"),
                                                      "run_again", second.get()))
                           : Ref();
        if (!entry || PyList_Append(flaky, entry.get()) < 0)
            return -1;
    }
    only_compiled = kept;
    return 0;
}

// One list of the report's tests, under its heading with their count
// (nothing for none): each test's id and its failure's line after lead,
// and with a compiled run's log its cause, or where to look for one.
void print_tests(PyObject* items, const char* heading, const char* lead, PyObject* log = nullptr) {
    Py_ssize_t count = PyList_GET_SIZE(items);
    if (count > 0)
        PySys_FormatStdout(heading, count);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyList_GET_ITEM(items, i);
        PySys_FormatStdout("  %U\n    %s%U\n", PyDict_GetItemString(item, "test"), lead,
                           PyDict_GetItemString(item, "message"));
        if (log == nullptr)
            continue;
        PyObject* cause = PyDict_GetItemString(item, "cause");
        if (cause != nullptr && cause != Py_None)
            PySys_FormatStdout("    cause: %U\n    to do: %U\n", cause,
                               PyDict_GetItemString(item, "advice"));
        else
            PySys_FormatStdout("    cause: not one of the known differences (see %S)\n", log);
    }
}

} // namespace

int report(const Project& project, PyObject* runs, PyObject* json_path, PyObject* work, bool keep) {
    PyObject* plain_run = PyDict_GetItemString(runs, "plain");
    PyObject* compiled_run = PyDict_GetItemString(runs, "compiled");
    Ref plain = read_results(PyDict_GetItemString(plain_run, "junit"));
    Ref compiled = plain ? read_results(PyDict_GetItemString(compiled_run, "junit")) : Ref();
    if (!compiled)
        return -1;
    Ref ids = Ref::steal(PySequence_List(plain.get()));
    Ref compiled_ids = ids ? Ref::steal(PySequence_List(compiled.get())) : Ref();
    if (!ids || !compiled_ids)
        return -1;
    // Tests only the compiled run has: its collection errors.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(compiled_ids.get()); ++i) {
        PyObject* id = PyList_GET_ITEM(compiled_ids.get(), i);
        int known = PyDict_Contains(plain.get(), id);
        if (known < 0 || (!known && PyList_Append(ids.get(), id) < 0))
            return -1;
    }
    if (PyList_Sort(ids.get()) < 0)
        return -1;
    Ref only_compiled = Ref::steal(PyList_New(0));
    Ref in_both = Ref::steal(PyList_New(0));
    Ref flaky = Ref::steal(PyList_New(0));
    if (!only_compiled || !in_both || !flaky)
        return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids.get()); ++i) {
        PyObject* id = PyList_GET_ITEM(ids.get(), i);
        const char* before = status_of(plain.get(), id);
        const char* after = status_of(compiled.get(), id);
        if (PyErr_Occurred())
            return -1;
        bool lost = (before == nullptr || is(before, "passed")) && !is(after, "passed") &&
                    !is(after, "skipped");
        if (is(before, "failed") && is(after, "failed")) {
            PyObject* entry = PyDict_GetItem(compiled.get(), id);
            Ref item = Ref::steal(Py_BuildValue("{sOsO}", "test", id, "message",
                                                PyDict_GetItemString(entry, "message")));
            if (!item || PyList_Append(in_both.get(), item.get()) < 0)
                return -1;
        } else if (lost) {
            PyObject* entry = PyDict_GetItem(compiled.get(), id);
            Ref message = entry != nullptr ? Ref::borrow(PyDict_GetItemString(entry, "message"))
                                           : rt::text("not run by the compiled suite");
            Ref empty = rt::text("");
            PyObject* text = entry != nullptr ? PyDict_GetItemString(entry, "text") : empty.get();
            Ref why = message ? explain(message.get(), text) : Ref();
            Ref item =
                why ? Ref::steal(Py_BuildValue("{sOsO}", "test", id, "message", message.get()))
                    : Ref();
            if (!item || PyDict_Update(item.get(), why.get()) < 0 ||
                PyList_Append(only_compiled.get(), item.get()) < 0)
                return -1;
        }
    }
    if (PyList_GET_SIZE(only_compiled.get()) > 0 &&
        sort_out_flaky(runs, compiled.get(), only_compiled, flaky.get()) < 0)
        return -1;
    int status = PyList_GET_SIZE(only_compiled.get()) > 0 ? 1 : 0;
    // A passing check removes its work folder unless kept: then no path into it is named.
    bool paths = keep || status != 0;
    Ref plain_summary = summary(plain_run, plain.get(), paths);
    Ref compiled_summary = summary(compiled_run, compiled.get(), paths);
    if (!plain_summary || !compiled_summary)
        return -1;

    PySys_FormatStdout("kolvex check of %S (test dependencies: %U)\n", project.root.get(),
                       project.deps_source.get());
    if (PyErr_Occurred() || print_summary("plain", plain_summary.get()) < 0 ||
        print_summary("compiled", compiled_summary.get()) < 0)
        return -1;
    if (PyList_GET_SIZE(only_compiled.get()) == 0)
        PySys_FormatStdout("Every test that passes plain passes compiled.\n");
    print_tests(only_compiled.get(), "Pass plain, fail compiled (%zd):\n", "",
                PyDict_GetItemString(compiled_run, "log"));
    print_tests(in_both.get(), "Fail in both, the suite's own (%zd):\n", "");
    print_tests(flaky.get(), "Flaky, failed compiled once but not again (%zd):\n", "first: ");
    // What Nuitka kept as bytecode is no failure, but a reader of the report
    // should not take those modules for compiled ones.
    PyObject* bytecode = project.bytecode ? project.bytecode.get() : nullptr;
    Ref none = Ref::steal(PyList_New(0));
    if (bytecode == nullptr)
        bytecode = none.get();
    if (bytecode == nullptr)
        return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(bytecode); ++i)
        PySys_FormatStdout("%U\n", PyList_GET_ITEM(bytecode, i));
    if (PyErr_Occurred())
        return -1;
    if (json_path == Py_None)
        return status;
    Ref work_text = paths ? rt::str(work) : Ref::borrow(Py_None);
    Ref data = Ref::steal(Py_BuildValue(
        "{sOsOsOs{sOsO}sOsOsOsOsisO}", "project", rt::str(project.root.get()).get(),
        "test_dependencies", project.deps_source.get(), "requirements", project.requirements.get(),
        "runs", "plain", plain_summary.get(), "compiled", compiled_summary.get(), "compiled_only",
        only_compiled.get(), "failing_in_both", in_both.get(), "flaky", flaky.get(), "bytecode",
        bytecode, "exit_status", status, "work_folder", work_text.get()));
    Ref dumps = rt::imported_attr("json", "dumps");
    Ref text =
        data ? call_kw(dumps.get(), {data.get()}, {{"indent", rt::text("  ").get()}}) : Ref();
    Ref path_type = rt::imported_attr("pathlib", "Path");
    Ref path = rt::call(path_type.get(), {json_path});
    Ref written = rt::call_method(path.get(), "write_text", {text.get()});
    return written ? status : -1;
}

} // namespace modules::check
