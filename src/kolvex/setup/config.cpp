#include "config.hpp"

#include "../../runtime/blocks.hpp"
#include "../../runtime/expressions.hpp"
#include "../../runtime/imports.hpp"
#include "../../runtime/names.hpp"
#include "../project.hpp"
#include "common.hpp"

using rt::Ref;

namespace modules::setup_driver {

// cfg = ConfigParser(); cfg.read(config). A file that is not UTF-8 text is
// an error that names it (setuptools reads it as UTF-8 as well).
Ref read_config(PyObject* globals, PyObject* config, bool keep_case) {
    Ref cfg = rt::call(global(globals, RT_STR("ConfigParser")).get());
    if (!cfg)
        return {};
    // cfg.optionxform = str: package names keep their case, as setuptools reads them.
    if (keep_case && PyObject_SetAttr(cfg.get(), RT_STR("optionxform"),
                                      reinterpret_cast<PyObject*>(&PyUnicode_Type)) < 0)
        return {};
    if (rt::call_method(cfg.get(), RT_STR("read"), {config}))
        return cfg;
    if (PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
        rt::ExceptBlock error;
        PyErr_Format(PyExc_Exception, "%S is not valid UTF-8 text (%S); save it as UTF-8", config,
                     error.exception());
    }
    return {};
}

// The project's pyproject.toml, parsed; None when the project has none.
Ref read_pyproject(PyObject* globals) {
    Ref path = rt::truediv(global(globals, RT_STR("ROOT_PATH")).get(), RT_STR("pyproject.toml"));
    int exists = path ? rt::call_test(path.get(), RT_STR("is_file")) : -1;
    if (exists <= 0)
        return exists < 0 ? Ref() : Ref::borrow(Py_None);
    Ref tomllib = rt::import_module(RT_STR("tomllib"));
    return tomllib ? project::parse(tomllib.get(), path.get()) : Ref();
}

// cfg.<method>("metadata", option)
Ref metadata_option(PyObject* cfg, PyObject* method, PyObject* option) {
    return rt::call_method(cfg, method, {RT_STR("metadata"), option});
}

int has_option(PyObject* cfg, PyObject* option) {
    Ref found = metadata_option(cfg, RT_STR("has_option"), option);
    return found ? PyObject_IsTrue(found.get()) : -1;
}

} // namespace modules::setup_driver
