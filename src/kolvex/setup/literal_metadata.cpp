/*
 * Reads string metadata out of a Python source file without executing it, for names that running
 * the file left unbound. The file is parsed with the ast module, its top-level statements are
 * walked in order, and matching string assignments go into one dict. A later literal for a name
 * replaces an earlier one, and bindings nested in an if or try block are not looked at.
 */
#include "literal_metadata.hpp"

#include "../../runtime/expressions.hpp"
#include "../../runtime/imports.hpp"
#include "../../runtime/names.hpp"
#include "common.hpp"

using rt::Ref;

namespace modules::setup_driver {

namespace {

// The names kolvex reads from the package.
constexpr const char* kMetadataNames[] = {"__version__", "__author__", "__desc__"};

} // namespace

// {name: value} for each of kMetadataNames that the source file (a package's
// __init__.py, or a module)
// binds to a literal string at its top level (`__version__ = "1.0"`, also
// annotated or chained), read from its syntax tree without running it.
Ref literal_metadata(PyObject* file) {
    Ref init = Ref::borrow(file);
    int exists = rt::call_test(init.get(), RT_STR("is_file"));
    // A missing file gives an empty dict, not an error; null is kept for failures with the
    // exception set.
    if (exists <= 0)
        return exists < 0 ? Ref() : Ref::steal(PyDict_New());
    // Bytes rather than text, so that the parser itself honours a coding declaration or byte order
    // mark. The filename identifies the file in a syntax error, which goes to the caller.
    Ref source = rt::call_method(init.get(), RT_STR("read_bytes"));
    Ref filename = source ? rt::str(init.get()) : Ref();
    Ref ast = filename ? rt::import_module(RT_STR("ast")) : Ref();
    Ref tree =
        ast ? rt::call(rt::attr(ast.get(), RT_STR("parse")).get(), {source.get(), filename.get()})
            : Ref();
    Ref body = tree ? rt::attr(tree.get(), RT_STR("body")) : Ref();
    Ref statements = body ? Ref::steal(PySequence_List(body.get())) : Ref();
    if (!statements)
        return {};
    Ref assign = rt::attr(ast.get(), RT_STR("Assign"));
    Ref ann_assign = assign ? rt::attr(ast.get(), RT_STR("AnnAssign")) : Ref();
    Ref constant = ann_assign ? rt::attr(ast.get(), RT_STR("Constant")) : Ref();
    Ref name_node = constant ? rt::attr(ast.get(), RT_STR("Name")) : Ref();
    Ref found = name_node ? Ref::steal(PyDict_New()) : Ref();
    if (!found)
        return {};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(statements.get()); ++i) {
        PyObject* statement = PyList_GET_ITEM(statements.get(), i);
        // targets = statement.targets, or [statement.target] when annotated
        Ref targets;
        int plain = PyObject_IsInstance(statement, assign.get());
        int annotated = plain == 0 ? PyObject_IsInstance(statement, ann_assign.get()) : 0;
        if (plain < 0 || annotated < 0)
            return {};
        if (plain) {
            targets = rt::attr(statement, RT_STR("targets"));
        } else if (annotated) {
            Ref target = rt::attr(statement, RT_STR("target"));
            targets = target ? Ref::steal(PyTuple_Pack(1, target.get())) : Ref();
        } else {
            continue;
        }
        Ref value = targets ? rt::attr(statement, RT_STR("value")) : Ref();
        if (!value)
            return {};
        int is_constant = PyObject_IsInstance(value.get(), constant.get());
        if (is_constant < 0)
            return {};
        // A value that is no constant becomes None and is skipped along with non-string constants:
        // `__version__ = get()`, `__version__ = 1` and the bare annotation `__version__: str`,
        // whose value is None, add nothing.
        Ref literal = is_constant ? rt::attr(value.get(), RT_STR("value")) : Ref::borrow(Py_None);
        if (!literal)
            return {};
        if (!PyUnicode_Check(literal.get()))
            continue;
        Ref each = Ref::steal(PySequence_List(targets.get()));
        if (!each)
            return {};
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(each.get()); ++j) {
            PyObject* target = PyList_GET_ITEM(each.get(), j);
            int is_name = PyObject_IsInstance(target, name_node.get());
            if (is_name < 0)
                return {};
            // Targets such as `obj.attr` or the tuple in `a, b = ...` carry no single name and
            // match nothing. In `__version__ = VERSION = "1.0"` both targets are names but only
            // the first is wanted, giving {"__version__": "1.0"}.
            Ref id = is_name ? rt::attr(target, RT_STR("id")) : Ref::borrow(Py_None);
            if (!id)
                return {};
            for (const char* wanted : kMetadataNames) {
                if (PyUnicode_Check(id.get()) &&
                    PyUnicode_CompareWithASCIIString(id.get(), wanted) == 0 &&
                    PyDict_SetItem(found.get(), id.get(), literal.get()) < 0)
                    return {};
            }
        }
    }
    return found;
}

} // namespace modules::setup_driver
