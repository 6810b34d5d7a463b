// The project the check runs on: a kolvex project, its test folders and its
// test dependencies, and a compiler to build the compiled wheel with.
#include "common.hpp"

#include "../../runtime/blocks.hpp"
#include "../../runtime/expressions.hpp"
#include "../../runtime/imports.hpp"
#include "../../runtime/names.hpp"

using rt::Ref;

namespace modules::check {

namespace {

// The requirements of a dependency group, its include-group entries followed
// (a group that includes itself again is refused, as PEP 735 asks).
int add_group(PyObject* groups, PyObject* name, PyObject* seen, PyObject* out) {
    int again = PySequence_Contains(seen, name);
    if (again != 0)
        return again < 0 ? -1
                         : stop("the dependency group %R of pyproject.toml includes itself", name);
    // Recorded before the entries are walked, so that a circle is found. With test including dev
    // and dev including test, seen is [test, dev] when test comes up again, and the recursion
    // stops there.
    if (PyList_Append(seen, name) < 0)
        return -1;
    // The lookup returns null both for a missing key and for a failed one; PyErr_Occurred tells
    // them apart.
    PyObject* entries = PyDict_Check(groups) ? PyDict_GetItemWithError(groups, name) : nullptr;
    if (entries == nullptr)
        return PyErr_Occurred()
                   ? -1
                   : stop("pyproject.toml has no dependency group %R to include", name);
    if (!PyList_Check(entries))
        return stop("the dependency group %R of pyproject.toml is not a list", name);
    // The dict only lends the list; this reference keeps it alive through the recursion and the
    // messages.
    Ref held = Ref::borrow(entries);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries); ++i) {
        PyObject* entry = PyList_GET_ITEM(entries, i);
        if (PyUnicode_Check(entry)) {
            // pip would read a leading "-" as one of its options, not a requirement.
            if (PyUnicode_GET_LENGTH(entry) > 0 && PyUnicode_READ_CHAR(entry, 0) == '-')
                return stop("the dependency group %R of pyproject.toml holds %R, which is no "
                            "requirement",
                            name, entry);
            if (PyList_Append(out, entry) < 0)
                return -1;
            continue;
        }
        // An entry that is no table gives None here, as does a table without the key, so both end
        // in the message below.
        Ref included = get_or(entry, "include-group", Py_None);
        if (!PyUnicode_Check(included.get()))
            return stop("the dependency group %R of pyproject.toml holds %R, neither a "
                        "requirement nor an include-group",
                        name, entry);
        // The same out is passed down, so included requirements land where the include stands:
        // "a", an include of a group holding "x", then "c" gives a, x, c. A kStop from below has
        // printed its message and goes up unchanged.
        int added = add_group(groups, included.get(), seen, out);
        if (added < 0)
            return added;
    }
    return 0;
}

// An extra named `name`, of [project] or of setup.cfg's [options.extras_require].
int has_extra(const Project& project, PyObject* pyproject, PyObject* name) {
    Ref table = get_or(pyproject, "project", Py_None);
    Ref extras = get_or(table.get(), "optional-dependencies", Py_None);
    if (PyDict_Check(extras.get())) {
        // 1 and -1 both return at once; only a clear no goes on to setup.cfg.
        int found = PyDict_Contains(extras.get(), name);
        if (found != 0)
            return found;
    }
    Ref setup_cfg = rt::truediv(project.root.get(), "setup.cfg");
    int exists = rt::call_test(setup_cfg.get(), RT_STR("is_file"));
    if (exists <= 0)
        return exists;
    Ref parser_type = rt::imported_attr("configparser", "ConfigParser");
    Ref parser = rt::call(parser_type.get());
    Ref read = rt::call_method(parser.get(), "read", {setup_cfg.get()});
    if (!read)
        return -1;
    Ref section = rt::text("options.extras_require");
    // has_option answers False for a section that does not exist, so a setup.cfg without extras
    // needs no test of its own.
    Ref found = rt::call_method(parser.get(), "has_option", {section.get(), name});
    return found ? PyObject_IsTrue(found.get()) : -1;
}

// Takes the first source found, in the order group test, group tests, extra test, extra tests,
// then adds the --with requirements and, where needed, pytest. 0, -1 or kStop.
int find_requirements(Project& project, PyObject* pyproject, PyObject* with_requirements) {
    project.requirements = Ref::steal(PyList_New(0));
    project.wheel_extras = rt::text("");
    if (!project.requirements || !project.wheel_extras)
        return -1;
    Ref groups = get_or(pyproject, "dependency-groups", Py_None);
    const char* names[] = {"test", "tests"};
    for (const char* group : names) {
        Ref name = rt::text(group);
        if (!name)
            return -1;
        if (!PyDict_Check(groups.get()) || !PyDict_GetItemWithError(groups.get(), name.get())) {
            if (PyErr_Occurred())
                return -1;
            continue;
        }
        Ref seen = Ref::steal(PyList_New(0));
        if (!seen)
            return -1;
        int added = add_group(groups.get(), name.get(), seen.get(), project.requirements.get());
        if (added < 0)
            return added;
        // Also the mark that a source was found: a group that exists but is empty still sets it,
        // and the extras are then not looked at.
        project.deps_source = Ref::steal(PyUnicode_FromFormat("the dependency group '%s'", group));
        if (!project.deps_source)
            return -1;
        break;
    }
    if (!project.deps_source) {
        for (const char* extra : names) {
            Ref name = rt::text(extra);
            int found = name ? has_extra(project, pyproject, name.get()) : -1;
            if (found < 0)
                return -1;
            if (found == 0)
                continue;
            // The extra's own requirements are not listed here: they come with the wheel,
            // installed with this suffix. For the extra test it is "[test]", and
            // project.requirements stays empty up to this point.
            project.wheel_extras = Ref::steal(PyUnicode_FromFormat("[%s]", extra));
            project.deps_source = Ref::steal(PyUnicode_FromFormat("the extra '%s'", extra));
            if (!project.wheel_extras || !project.deps_source)
                return -1;
            break;
        }
    }
    Py_ssize_t with_count = PyList_GET_SIZE(with_requirements);
    for (Py_ssize_t i = 0; i < with_count; ++i) {
        PyObject* requirement = PyList_GET_ITEM(with_requirements, i);
        // Compares whole strings, so a repeated "attrs" is dropped while "attrs" and "attrs>=23"
        // are both kept for pip to resolve.
        int listed = PySequence_Contains(project.requirements.get(), requirement);
        if (listed < 0 || (!listed && PyList_Append(project.requirements.get(), requirement) < 0))
            return -1;
    }
    // Worded for the progress line of run_check. A group test together with --with gives "the
    // dependency group 'test' and --with".
    if (!project.deps_source)
        project.deps_source = rt::text(
            with_count > 0 ? "--with"
                           : "none (no dependency group or extra named test or tests, no --with)");
    else if (with_count > 0)
        project.deps_source =
            Ref::steal(PyUnicode_FromFormat("%U and --with", project.deps_source.get()));
    if (!project.deps_source)
        return -1;
    // The runs need pytest whatever the project lists.
    Ref match = rt::imported_attr("re", "match");
    // The name has to end there: "pytest", "pytest>=8" and "pytest[dev]" match, "pytest-cov" does
    // not, because a hyphen, a dot or a word character after the name makes it another package.
    Ref pattern = rt::text(R"(\s*pytest\s*($|[^\w.-]))");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(project.requirements.get()); ++i) {
        Ref named =
            rt::call(match.get(), {pattern.get(), PyList_GET_ITEM(project.requirements.get(), i)});
        if (!named)
            return -1;
        if (named.get() != Py_None)
            return 0;
    }
    // Reached for an extra that lists pytest too, since its requirements are not in the list;
    // naming it twice does no harm to pip.
    Ref pytest = rt::text("pytest");
    return pytest ? PyList_Append(project.requirements.get(), pytest.get()) : -1;
}

// The folders pytest collects from: its testpaths, else tests/ or test/.
int find_tests(Project& project, PyObject* pyproject) {
    project.tests = Ref::steal(PyList_New(0));
    if (!project.tests)
        return -1;
    Ref tool = get_or(pyproject, "tool", Py_None);
    Ref pytest = get_or(tool.get(), "pytest", Py_None);
    Ref options = get_or(pytest.get(), "ini_options", Py_None);
    Ref candidates = get_or(options.get(), "testpaths", Py_None);
    // A testpaths that is missing or no list gives the two default folders, with tests before
    // test.
    if (!PyList_Check(candidates.get()))
        candidates = Ref::steal(Py_BuildValue("[ss]", "tests", "test"));
    if (!candidates)
        return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(candidates.get()); ++i) {
        PyObject* name = PyList_GET_ITEM(candidates.get(), i);
        if (!PyUnicode_Check(name))
            continue;
        // Copied below the run's folder: a path that leaves the project is none of its tests.
        Ref pure_type = rt::imported_attr("pathlib", "PurePath");
        Ref pure = rt::call(pure_type.get(), {name});
        Ref parts = rt::attr(pure.get(), "parts");
        Ref up = rt::text("..");
        int outside = rt::call_test(pure.get(), RT_STR("is_absolute"));
        // Looks for ".." among the parts, so "a/../b" is left out too, although it stays in the
        // project. The guards keep the lookup from running after a failed call.
        int climbs = outside >= 0 && parts && up ? PySequence_Contains(parts.get(), up.get()) : -1;
        if (climbs < 0)
            return -1;
        if (outside || climbs)
            continue;
        // Listed by the name as written, relative to the root, and only where it exists; a missing
        // folder is skipped without a message.
        Ref path = rt::truediv(project.root.get(), name);
        int exists = rt::call_test(path.get(), RT_STR("exists"));
        if (exists < 0)
            return -1;
        if (exists && PyList_Append(project.tests.get(), name) < 0)
            return -1;
        // tests/ alone when the project has both and names neither.
        if (exists && !PyList_Check(get_or(options.get(), "testpaths", Py_None).get()))
            break;
    }
    // Also the end for a testpaths that is empty or whose entries were all skipped above.
    if (PyList_GET_SIZE(project.tests.get()) == 0)
        return stop("no tests found: %S has no tests/ or test/ folder, nor a testpaths of its "
                    "[tool.pytest.ini_options] that exists",
                    project.root.get());
    return 0;
}

// tomllib.loads(text), with a broken file said plainly.
int parse_pyproject(PyObject* path, Ref& out) {
    Ref text = rt::call_method(path, "read_text");
    Ref loads = rt::imported_attr("tomllib", "loads");
    out = rt::call(loads.get(), {text.get()});
    // Exception covers an unreadable file, bytes that do not decode and broken TOML alike. An
    // interrupt is outside it and stays raised, as -1.
    if (out || !PyErr_ExceptionMatches(PyExc_Exception))
        return out ? 0 : -1;
    // The block has to be open before stop is called: print_line refuses to print while an error
    // is raised.
    rt::ExceptBlock block;
    return stop("%S cannot be read: %S", path, block.exception());
}

} // namespace

// Goes from the cheapest question to the next: is there a pyproject.toml, does it parse, does it
// name kolvex, are there tests, what do they need. The first no ends it, with project filled only
// up to there.
int read_project(Project& project, PyObject* with_requirements) {
    Ref path_type = rt::imported_attr("pathlib", "Path");
    project.root = rt::call_method(path_type.get(), "cwd");
    Ref pyproject_path = rt::truediv(project.root.get(), "pyproject.toml");
    int exists = rt::call_test(pyproject_path.get(), RT_STR("is_file"));
    if (exists < 0)
        return -1;
    if (exists == 0)
        return stop("not a kolvex project: %S has no pyproject.toml (run the check in the "
                    "project's root)",
                    project.root.get());
    Ref pyproject;
    int parsed = parse_pyproject(pyproject_path.get(), pyproject);
    if (parsed < 0)
        return parsed;
    // Each level falls back to None, so a file without [build-system] reaches the message below,
    // which then shows None as the backend.
    Ref build_system = get_or(pyproject.get(), "build-system", Py_None);
    Ref backend = get_or(build_system.get(), "build-backend", Py_None);
    int is_kolvex = PyUnicode_Check(backend.get())
                        ? PyUnicode_CompareWithASCIIString(backend.get(), "kolvex") == 0
                        : 0;
    if (!is_kolvex)
        return stop("not a kolvex project: the [build-system] of %S names %R as its "
                    "build-backend, not \"kolvex\"",
                    pyproject_path.get(), backend.get());
    int found = find_tests(project, pyproject.get());
    if (found < 0)
        return found;
    return find_requirements(project, pyproject.get(), with_requirements);
}

int check_compiler() {
    Ref find_spec = rt::imported_attr("importlib.util", "find_spec");
    // The module to look for and the start of its message, verb included, so that both read as a
    // sentence: "Nuitka is" goes before "not installed in this environment".
    const char* needed[][2] = {
        {"nuitka", "Nuitka is"},
        {"mypy", "mypy, without which a compiled build falls back to the plain wheel, is"},
    };
    for (const auto& [module, what] : needed) {
        Ref name = rt::text(module);
        // find_spec locates a top-level module without importing it and gives None where there is
        // none. The loop ends at the first one missing, so with both absent the message names
        // Nuitka.
        Ref spec = rt::call(find_spec.get(), {name.get()});
        if (!spec)
            return -1;
        if (spec.get() == Py_None)
            return stop("%s not installed in this environment, so there is no compiled "
                        "wheel to compare the plain one with (install kolvex[compile])",
                        what);
    }
    return 0;
}

} // namespace modules::check
