/*
 * Picks an explanatory note for an error raised by setup() and attaches it to that same exception.
 * The error is held aside while the project's configuration is read, first the pyproject data and
 * then setup.cfg. A gap in the [project] table is looked for first, and only after that an attr:
 * that could not be read. Failures met while choosing the note are cleared, so they end in no note
 * and the held error is raised again.
 */
#include "version_notes.hpp"

#include "../../runtime/blocks.hpp"
#include "../../runtime/expressions.hpp"
#include "../../runtime/names.hpp"
#include "../project.hpp"
#include "common.hpp"
#include "config.hpp"

using rt::Ref;

namespace modules::setup_driver {

namespace {

constexpr char kNoVersionInProject[] =
    "The [project] table of pyproject.toml neither gives a version nor lists it in dynamic, so "
    "setuptools refuses it. kolvex fills the version (from the package's __version__ or "
    "setup.cfg), the authors and the description itself when the table lists them as dynamic: "
    "add dynamic = [\"version\", \"authors\", \"description\"] (those of them the table does not "
    "give), or a static version = \"...\".";

// The attr: that gives the version, where it is written, or null (no error
// set) when the version comes from elsewhere.
Ref version_attr(PyObject* globals, PyObject* pyproject, const char*& where) {
    if (pyproject != Py_None) {
        if (Ref attr = project::dynamic_version_attr(pyproject)) {
            where = "version = {attr = ...} under [tool.setuptools.dynamic] in pyproject.toml";
            return attr;
        }
    }
    // Reached when pyproject is None or gives no attr. Each step below runs only if the one before
    // gave a result, so a failure anywhere arrives as a null stripped.
    Ref setup_cfg = global(globals, RT_STR("SETUP_CFG"));
    Ref cfg = setup_cfg ? read_config(globals, setup_cfg.get()) : Ref();
    int present = cfg ? has_option(cfg.get(), RT_STR("version")) : -1;
    Ref value = present > 0 ? metadata_option(cfg.get(), RT_STR("get"), RT_STR("version")) : Ref();
    Ref stripped = value ? rt::call_method(value.get(), RT_STR("strip")) : Ref();
    // The type check comes first because PyUnicode_Tailmatch needs a str; its last argument, -1,
    // makes it match at the start. A plain "1.2" therefore gives null.
    if (!stripped || !PyUnicode_Check(stripped.get()) ||
        PyUnicode_Tailmatch(stripped.get(), RT_STR("attr:"), 0, PY_SSIZE_T_MAX, -1) != 1) {
        PyErr_Clear();
        return {};
    }
    where = "version = attr: ... in the [metadata] section of setup.cfg";
    // 5 is the length of "attr:", so "attr: pkg.__version__" leaves " pkg.__version__", and the
    // strip gives "pkg.__version__".
    Ref rest = Ref::steal(PyUnicode_Substring(stripped.get(), 5, PY_SSIZE_T_MAX));
    Ref attr = rest ? rt::call_method(rest.get(), RT_STR("strip")) : Ref();
    if (!attr)
        PyErr_Clear();
    return attr;
}

// The note for the error, or null (no error set) when none applies.
Ref note_for(PyObject* globals, PyObject* error) {
    Ref pyproject = read_pyproject(globals);
    if (!pyproject) {
        PyErr_Clear();
        return {};
    }
    // Tested before the error's type, so a table holding just a name gets this note whatever
    // exception was raised.
    if (pyproject.get() != Py_None && project::has_project_table(pyproject.get()) &&
        !project::project_has(pyproject.get(), "version") &&
        !project::lists_dynamic(pyproject.get(), "version"))
        return rt::text(kNoVersionInProject);
    // Reading an attr: that names nothing raises AttributeError, or an
    // ImportError for a module that is not there.
    if (!PyObject_TypeCheck(error, reinterpret_cast<PyTypeObject*>(PyExc_AttributeError)) &&
        !PyObject_TypeCheck(error, reinterpret_cast<PyTypeObject*>(PyExc_ImportError)))
        return {};
    const char* where = "";
    Ref attr = version_attr(globals, pyproject.get(), where);
    if (!attr)
        return {};
    Ref note = Ref::steal(PyUnicode_FromFormat(
        "The project's version comes from %s, which names %R: setuptools could not read it. "
        "Make it name the module attribute that holds the version (for a src/pkg/_version.py "
        "with __version__ = \"1.0\", pkg._version.__version__), or give the version another "
        "way.",
        where, attr.get()));
    // Without this clear, a failure to format the note would stay set beside the error about to be
    // raised again.
    if (!note)
        PyErr_Clear();
    return note;
}

} // namespace

void add_version_notes(PyObject* globals) {
    rt::ExceptBlock error;
    Ref note = note_for(globals, error.exception());
    if (note && !rt::call_method(error.exception(), RT_STR("add_note"), {note.get()}))
        return;
    error.reraise();
}

} // namespace modules::setup_driver
