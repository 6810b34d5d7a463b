/*
 * Turns a failed one-package unpacking into an error that says what lies under the source
 * directory and what to change. add_layout_note holds the pending exception while layout_note
 * picks one of three texts: several packages, no source directory, or a source directory with no
 * package to take. The last two look at the disk through survey, which sorts entry names into
 * lists that the texts quote. Failure travels up as a null Ref or -1 with the Python error set.
 */
#include "layout_notes.hpp"

#include "../../runtime/blocks.hpp"
#include "../../runtime/expressions.hpp"
#include "../../runtime/names.hpp"
#include "common.hpp"
#include "entries.hpp"

#include <string_view>

using rt::Ref;

namespace modules::setup_driver {

namespace {

// separator.join(items)
Ref joined(PyObject* separator, PyObject* items) {
    return Ref::steal(PyUnicode_Join(separator, items));
}

// items.append(format % value)
int append_format(PyObject* items, const char* format, PyObject* value, PyObject* more = nullptr) {
    // Both objects are passed whatever the format holds; a format with one %U never reads `more`,
    // so its null default matters only to a format with two.
    Ref item = Ref::steal(PyUnicode_FromFormat(format, value, more));
    return item ? PyList_Append(items, item.get()) : -1;
}

// A directory's entries by kind, each list sorted: packages (with an
// __init__.py), other directories, and module files. Hidden entries, caches
// and egg-info are no part of a layout.
struct Survey {
    Ref packages, directories, modules;
};

int survey(PyObject* directory, Survey& found) {
    // The lists are made before the walk, so an empty or missing directory yields empty lists
    // rather than null ones, and callers can take sizes at once.
    for (Ref* kind : {&found.packages, &found.directories, &found.modules}) {
        *kind = Ref::steal(PyList_New(0));
        if (!*kind)
            return -1;
    }
    // The walk is in sorted order and appending keeps it, so item 0 of a list is the same from run
    // to run and can serve as a note's example.
    return for_each_entry(directory, [&](PyObject* entry, PyObject* name, std::string_view text,
                                         bool is_dir) {
        PyObject* kind = nullptr;
        if (is_dir) {
            int is_package =
                rt::call_test(rt::truediv(entry, RT_STR("__init__.py")).get(), RT_STR("is_file"));
            if (is_package < 0)
                return -1;
            kind = is_package ? found.packages.get() : found.directories.get();
        } else if (text.ends_with(".py")) {
            kind = found.modules.get();
        }
        // A file without the .py suffix, such as py.typed, leaves kind null: 0 passes it over and
        // lets the walk go on, where -1 would end it.
        return kind != nullptr ? PyList_Append(kind, name) : 0;
    });
}

// Two or more top-level packages and no name to choose between them.
Ref too_many_packages_note(PyObject* source, PyObject* modules) {
    // Sorts a copy, since `modules` is the caller's. For ["zeta", "alpha"] the note counts 2,
    // lists "alpha, zeta" and uses alpha in both naming examples. Item 0 exists because
    // layout_note comes here only with a count above 1.
    Ref names = Ref::steal(PySequence_List(modules));
    if (!names || PyList_Sort(names.get()) < 0)
        return {};
    Ref listed = joined(RT_STR(", "), names.get());
    if (!listed)
        return {};
    return Ref::steal(PyUnicode_FromFormat(
        "kolvex found %zd top-level packages under %U/: %U. Without a name in the [metadata] "
        "section of setup.cfg or a static name in the [project] table of pyproject.toml the "
        "project must have exactly one top-level package there besides tests: keep one (the "
        "others can become its subpackages), or name the project; a name equal to one of the "
        "packages, such as \"name = %U\" in setup.cfg or name = \"%U\" in [project] (the "
        "spelling may differ in case, \"-\" and \"_\"), takes the version, author and "
        "description from that package.",
        PyList_GET_SIZE(names.get()), source, listed.get(), PyList_GET_ITEM(names.get(), 0),
        PyList_GET_ITEM(names.get(), 0)));
}

// No src/ directory: the packages may sit in the project root (a flat layout).
Ref no_source_directory_note(PyObject* globals, PyObject* source) {
    Survey root;
    if (survey(global(globals, RT_STR("ROOT_PATH")).get(), root) < 0)
        return {};
    if (PyList_GET_SIZE(root.packages.get()) == 0)
        return Ref::steal(PyUnicode_FromFormat(
            "kolvex found no %U/ directory. kolvex builds the packages under %U/: put the "
            "project's package there, as %U/<name>/__init__.py.",
            source, source, source));
    Ref listed = joined(RT_STR(", "), root.packages.get());
    if (!listed)
        return {};
    // The text lists the root's packages but builds the target path from the first: with app and
    // tests there, it names "app, tests" and proposes app/__init__.py under the source directory.
    return Ref::steal(PyUnicode_FromFormat(
        "kolvex found no %U/ directory, and the package %U in the project root (a flat "
        "layout). kolvex builds the packages under %U/ only: move the project's package "
        "there, as %U/%U/__init__.py.",
        source, listed.get(), source, source, PyList_GET_ITEM(root.packages.get(), 0)));
}

// A src/ directory without a package of the project's own.
Ref no_package_note(PyObject* source_path, PyObject* source) {
    Survey found;
    if (survey(source_path, found) < 0)
        return {};
    // `seen` gathers what was found and `advice` what to do about it. They are joined only at the
    // end, so any mix of packages, modules and directories fits one text.
    Ref seen = Ref::steal(PyList_New(0));
    if (!seen)
        return {};
    Ref advice = Ref::steal(PyList_New(0));
    if (!advice)
        return {};
    PyObject* tests = RT_STR("tests");
    if (PyList_GET_SIZE(found.packages.get()) > 0) {
        Ref listed = joined(RT_STR(", "), found.packages.get());
        int has_tests = listed ? PySequence_Contains(found.packages.get(), tests) : -1;
        if (has_tests < 0 || append_format(seen.get(), "the package %U", listed.get()) < 0)
            return {};
        if (has_tests && append_format(advice.get(),
                                       " A package named %U is never taken for the project's "
                                       "own package; it ships beside it.",
                                       tests) < 0)
            return {};
    }
    if (PyList_GET_SIZE(found.modules.get()) > 0) {
        Ref listed = joined(RT_STR(", "), found.modules.get());
        Ref first = listed ? rt::call_method(PyList_GET_ITEM(found.modules.get(), 0),
                                             RT_STR("removesuffix"), {RT_STR(".py")})
                           : Ref();
        if (!first || append_format(seen.get(), "the module files %U", listed.get()) < 0 ||
            append_format(advice.get(),
                          " With several modules and no package, the project's name chooses "
                          "the module its version, author and description come from: name it "
                          "in the [metadata] section of setup.cfg or with a static name in the "
                          "[project] table of pyproject.toml, such as name = \"%U\".",
                          first.get()) < 0)
            return {};
    }
    if (PyList_GET_SIZE(found.directories.get()) > 0) {
        Ref listed = joined(RT_STR(", "), found.directories.get());
        if (!listed ||
            append_format(seen.get(), "the directory %U without an __init__.py", listed.get()) <
                0 ||
            append_format(advice.get(),
                          " A directory is a package only with an __init__.py in it, as "
                          "%U/%U/__init__.py.",
                          source, PyList_GET_ITEM(found.directories.get(), 0)) < 0)
            return {};
    }
    // A tests package beside a plain data directory reads "the package tests; the directory data
    // without an __init__.py". When no entry fell into the three lists, as with only a README,
    // "nothing" fills the slot.
    Ref listing = PyList_GET_SIZE(seen.get()) > 0 ? joined(RT_STR("; "), seen.get())
                                                  : Ref::borrow(RT_STR("nothing"));
    Ref advised = joined(RT_STR(""), advice.get());
    if (!listing || !advised)
        return {};
    return Ref::steal(PyUnicode_FromFormat(
        "kolvex found %U under %U/, and no package of the project's own. The project's "
        "package goes there, as %U/<name>/__init__.py, or its one module, as %U/<name>.py.%U",
        listing.get(), source, source, source, advised.get()));
}

// What kolvex found under src/ instead of exactly one top-level package, and
// what the project must do: the note on the unpacking error.
Ref layout_note(PyObject* globals, PyObject* modules) {
    Ref source_path = global(globals, RT_STR("SOURCE_PATH"));
    Ref source = rt::str(source_path.get());
    // A failed path text is folded into -1 and handled like a failed length. An object without a
    // length, such as an iterator, also stops here with its TypeError set.
    Py_ssize_t count = source ? PyObject_Length(modules) : -1;
    if (count < 0)
        return {};
    // Tested before the disk is touched, since the names to report are already in `modules`. Below
    // this, the directory test decides which explanation fits.
    if (count > 1)
        return too_many_packages_note(source.get(), modules);
    int has_source = rt::call_test(source_path.get(), RT_STR("is_dir"));
    if (has_source < 0)
        return {};
    if (!has_source)
        return no_source_directory_note(globals, source.get());
    return no_package_note(source_path.get(), source.get());
}

} // namespace

// except ValueError as error: error.add_note(layout_note(modules)); raise
void add_layout_note(PyObject* globals, PyObject* modules) {
    // The unpacking error must be pending on entry; load_setup_meta restores it just before the
    // call. If making or adding the note fails, the return skips reraise and leaves that newer
    // error to the caller.
    rt::ExceptBlock error;
    Ref note = layout_note(globals, modules);
    if (!note || !rt::call_method(error.exception(), RT_STR("add_note"), {note.get()}))
        return;
    error.reraise();
}

} // namespace modules::setup_driver
