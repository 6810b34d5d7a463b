/*
 * Picks a project name from pyproject.toml when there are at least two packages, then looks for
 * the package that carries it. project_name_choice passes the static name to package_named, which
 * tests the elements in turn with same_name. That comparison draws one normalized character at a
 * time from both names, so no normalized copy is built.
 */
#include "project_name.hpp"

#include "../project.hpp"
#include "config.hpp"

#include <string_view>

using rt::Ref;

namespace modules::setup_driver {

namespace {

// The next character of a name in its PEP 503 form (lower case, each run of
// "-", "_" and "." one "-"), from position i on; 0 at the end.
char next_normalized(std::string_view name, size_t& i) {
    if (i >= name.size())
        return 0;
    char c = name[i++];
    // The index moves past the whole run, so "A_.b" yields a, -, b and equals "a-b".
    if (c == '-' || c == '_' || c == '.') {
        while (i < name.size() && (name[i] == '-' || name[i] == '_' || name[i] == '.'))
            ++i;
        return '-';
    }
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether two names are the same project name (PEP 503).
bool same_name(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    for (;;) {
        char x = next_normalized(a, i), y = next_normalized(b, j);
        // The end marker 0 is compared too: "ab" and "abc" part at the third step, 0 against c.
        if (x != y)
            return false;
        if (x == 0)
            return true;
    }
}

} // namespace

int package_named(PyObject* modules, PyObject* name, Ref& out) {
    // The text belongs to name, which must outlive the loop.
    const char* wanted = PyUnicode_AsUTF8(name);
    Ref listed = wanted ? Ref::steal(PySequence_List(modules)) : Ref();
    if (!listed)
        return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed.get()); ++i) {
        PyObject* package = PyList_GET_ITEM(listed.get(), i);
        const char* text = PyUnicode_Check(package) ? PyUnicode_AsUTF8(package) : "";
        if (text == nullptr)
            return -1;
        if (same_name(text, wanted)) {
            out = Ref::borrow(package);
            return 1;
        }
    }
    return 0;
}

int project_name_choice(PyObject* globals, PyObject* modules, Ref& name, Ref& package) {
    Ref count = Ref::steal(PySequence_List(modules));
    if (!count)
        return -1;
    if (PyList_GET_SIZE(count.get()) < 2)
        return 0;
    Ref pyproject = read_pyproject(globals);
    if (!pyproject)
        return -1;
    Ref project_name = project::static_name(pyproject.get());
    if (!project_name)
        return 0;
    name = project_name;
    // No matching package is still a 1: name is set and package stays as the caller passed it.
    return package_named(modules, name.get(), package) < 0 ? -1 : 1;
}

} // namespace modules::setup_driver
