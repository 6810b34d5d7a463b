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

// {test id: {"status": passed | failed | skipped, "message": last line, "text": failure}}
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
        const char* status = failure.get() != Py_None   ? "failed"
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
            if (message &&
                PyUnicode_Find(message.get(), rt::text("Traceback (most recent call last)").get(),
                               0, PY_SSIZE_T_MAX, 1) >= 0) {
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
        Ref entry = message && text
                        ? Ref::steal(Py_BuildValue("{sssOsO}", "status", status, "message",
                                                   message.get(), "text", text.get()))
                        : Ref();
        if (!entry || PyDict_SetItem(results.get(), id.get(), entry.get()) < 0)
            return {};
    }
    return PyErr_Occurred() ? Ref() : results;
}

struct Difference {
    const char* pattern;  // searched for in the compiled run's failure
    const char* names[3]; // where the failure names what it is about, first match wins
    const char* cause;    // %s: that name
    const char* advice;   // %s: that name
    const char* fallback; // the name when the failure gives none
};

// A module run with `python -m` as the test wrote it.
constexpr const char* kRunModule = R"(['"]-m['"],\s*['"]([\w.]+)['"])";

// The differences compiling is known to make, most specific first.
const Difference differences[] = {
    {R"(No code object available for|object has no attribute 'get_code')",
     {R"(No code object available for ([\w.]+))", kRunModule, nullptr},
     "%s, run with `python -m`, has no code object once compiled",
     "keep it as source: [tool.kolvex] source = [\"%s\"]",
     "the module"},
    {R"(can't open file '[^']*?site-packages/[\w/]+\.py')",
     {R"(can't open file '[^']*?site-packages/([\w/]+)\.py')", nullptr, nullptr},
     "%s, run by path, is no .py file once compiled",
     "keep it as source: [tool.kolvex] source = [\"%s\"]",
     "the module"},
    // A check that raises or warns in the source and not compiled: what -OO takes out.
    {R"(DID NOT (RAISE|WARN)|__debug__)",
     {nullptr, nullptr, nullptr},
     "-OO (kolvex's default python-flag) removes assert statements and `if __debug__:` blocks, "
     "so a check the test expects does not run",
     "keep them with python-flag = \"no_docstrings\" (or python-flag = false) in "
     "[tool.kolvex.nuitka]",
     ""},
    {R"(__doc__)",
     {nullptr, nullptr, nullptr},
     "-OO (kolvex's default python-flag) removes docstrings: __doc__ is None",
     "keep them with python-flag = \"no_asserts\" (or python-flag = false) in "
     "[tool.kolvex.nuitka]",
     ""},
    {R"(monkeypatch|mock\.patch|\bpatch\()",
     {R"(setattr\(\s*([\w.]+\s*,\s*['"]\w+)['"])",
      R"((?:patch|patch\.object|setattr)\(\s*['"]([\w.]+)['"])", nullptr},
     "the test patches %s, which compiled code binds early (Nuitka binds names a module "
     "imports and folds values such as sys.platform when it compiles)",
     "keep the module that reads it as source ([tool.kolvex] source), or have that code "
     "look the name up when it runs",
     "something"},
};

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

// {"cause": ..., "advice": ...} for a compiled failure, or None.
Ref explain(PyObject* text) {
    Ref search = rt::imported_attr("re", "search");
    for (const Difference& difference : differences) {
        Ref pattern = rt::text(difference.pattern);
        Ref match = rt::call(search.get(), {pattern.get(), text});
        if (!match)
            return {};
        if (match.get() == Py_None)
            continue;
        Ref name = matched_name(text, difference, difference.fallback);
        if (!name)
            return {};
        const char* utf8 = PyUnicode_AsUTF8(name.get());
        if (utf8 == nullptr)
            return {};
        Ref cause = Ref::steal(PyUnicode_FromFormat(difference.cause, utf8));
        Ref advice = Ref::steal(PyUnicode_FromFormat(difference.advice, utf8));
        if (!cause || !advice)
            return {};
        return Ref::steal(Py_BuildValue("{sOsO}", "cause", cause.get(), "advice", advice.get()));
    }
    return Ref::borrow(Py_None);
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

// {"passed": n, "failed": n, "skipped": n, "duration": s, "wheel": ...}
Ref summary(PyObject* run, PyObject* results) {
    long counts[3] = {0, 0, 0};
    PyObject* key;
    PyObject* value;
    Py_ssize_t position = 0;
    while (PyDict_Next(results, &position, &key, &value)) {
        const char* status = status_of(results, key);
        counts[is(status, "passed") ? 0 : is(status, "failed") ? 1 : 2] += 1;
    }
    Ref rounded = Ref::steal(PyNumber_Float(PyDict_GetItemString(run, "duration")));
    return rounded
               ? Ref::steal(Py_BuildValue(
                     "{slslslsOsOsO}", "passed", counts[0], "failed", counts[1], "skipped",
                     counts[2], "duration", rounded.get(), "wheel",
                     PyDict_GetItemString(run, "wheel"), "log", PyDict_GetItemString(run, "log")))
               : Ref();
}

int print_summary(const char* kind, PyObject* summary) {
    Ref seconds = Ref::steal(
        PyObject_Format(PyDict_GetItemString(summary, "duration"), rt::text(".1f").get()));
    if (!seconds)
        return -1;
    PySys_FormatStdout("%s: %S passed, %S failed, %S skipped in %U s (%S)\n", kind,
                       PyDict_GetItemString(summary, "passed"),
                       PyDict_GetItemString(summary, "failed"),
                       PyDict_GetItemString(summary, "skipped"), seconds.get(),
                       PyDict_GetItemString(summary, "wheel"));
    return PyErr_Occurred() ? -1 : 0;
}

} // namespace

int report(const Project& project, PyObject* runs, PyObject* json_path) {
    PyObject* plain_run = PyDict_GetItemString(runs, "plain");
    PyObject* compiled_run = PyDict_GetItemString(runs, "compiled");
    Ref plain = read_results(PyDict_GetItemString(plain_run, "junit"));
    Ref compiled = plain ? read_results(PyDict_GetItemString(compiled_run, "junit")) : Ref();
    if (!compiled)
        return -1;
    Ref ids = Ref::steal(PySequence_List(plain.get()));
    Ref compiled_ids = Ref::steal(PySequence_List(compiled.get()));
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
    if (!only_compiled || !in_both)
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
            Ref why = entry != nullptr ? explain(PyDict_GetItemString(entry, "text"))
                                       : Ref::borrow(Py_None);
            Ref item =
                message && why
                    ? Ref::steal(Py_BuildValue("{sOsO}", "test", id, "message", message.get()))
                    : Ref();
            if (!item || (why.get() != Py_None && PyDict_Update(item.get(), why.get()) < 0) ||
                PyList_Append(only_compiled.get(), item.get()) < 0)
                return -1;
        }
    }
    Ref plain_summary = summary(plain_run, plain.get());
    Ref compiled_summary = summary(compiled_run, compiled.get());
    if (!plain_summary || !compiled_summary)
        return -1;
    int status = PyList_GET_SIZE(only_compiled.get()) > 0 ? 1 : 0;

    PySys_FormatStdout("kolvex check of %S (test dependencies: %U)\n", project.root.get(),
                       project.deps_source.get());
    if (PyErr_Occurred() || print_summary("plain", plain_summary.get()) < 0 ||
        print_summary("compiled", compiled_summary.get()) < 0)
        return -1;
    Py_ssize_t lost = PyList_GET_SIZE(only_compiled.get());
    if (lost == 0)
        PySys_FormatStdout("Every test that passes plain passes compiled.\n");
    else
        PySys_FormatStdout("Pass plain, fail compiled (%zd):\n", lost);
    for (Py_ssize_t i = 0; i < lost; ++i) {
        PyObject* item = PyList_GET_ITEM(only_compiled.get(), i);
        PySys_FormatStdout("  %U\n    %U\n", PyDict_GetItemString(item, "test"),
                           PyDict_GetItemString(item, "message"));
        PyObject* cause = PyDict_GetItemString(item, "cause");
        if (cause != nullptr)
            PySys_FormatStdout("    cause: %U\n    to do: %U\n", cause,
                               PyDict_GetItemString(item, "advice"));
        else
            PySys_FormatStdout("    cause: not one of the known differences (see %S)\n",
                               PyDict_GetItemString(compiled_run, "log"));
    }
    Py_ssize_t both = PyList_GET_SIZE(in_both.get());
    if (both > 0)
        PySys_FormatStdout("Fail in both, the suite's own (%zd):\n", both);
    for (Py_ssize_t i = 0; i < both; ++i) {
        PyObject* item = PyList_GET_ITEM(in_both.get(), i);
        PySys_FormatStdout("  %U\n    %U\n", PyDict_GetItemString(item, "test"),
                           PyDict_GetItemString(item, "message"));
    }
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
    Ref data = Ref::steal(Py_BuildValue(
        "{sOsOsOs{sOsO}sOsOsOsi}", "project", rt::str(project.root.get()).get(),
        "test_dependencies", project.deps_source.get(), "requirements", project.requirements.get(),
        "runs", "plain", plain_summary.get(), "compiled", compiled_summary.get(), "compiled_only",
        only_compiled.get(), "failing_in_both", in_both.get(), "bytecode", bytecode, "exit_status",
        status));
    Ref dumps = rt::imported_attr("json", "dumps");
    Ref text =
        data ? call_kw(dumps.get(), {data.get()}, {{"indent", rt::text("  ").get()}}) : Ref();
    Ref path_type = rt::imported_attr("pathlib", "Path");
    Ref path = rt::call(path_type.get(), {json_path});
    Ref written = rt::call_method(path.get(), "write_text", {text.get()});
    return written ? status : -1;
}

} // namespace modules::check
