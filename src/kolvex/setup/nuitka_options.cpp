#include "nuitka_options.hpp"

#include "../../runtime/expressions.hpp"
#include "../../runtime/imports.hpp"
#include "../../runtime/names.hpp"
#include "../project.hpp"
#include "common.hpp"
#include "config.hpp"
#include "nuitka_option_names.hpp"

#include <utility>

using rt::Ref;

namespace modules::setup_driver {

Ref nuitka_options(PyObject* globals, Ref& listed, Ref& pyproject, int& stubs) {
    Ref options = Ref::steal(PyDict_New());
    if (!options)
        return {};
    for (auto [key, value] : {std::pair{RT_STR("lto"), RT_STR("yes")},
                              {RT_STR("no-pyi-file"), Py_True},
                              {RT_STR("python-flag"), RT_STR("-OO")},
                              {RT_STR("warn-implicit-exceptions"), Py_True},
                              {RT_STR("warn-unusual-code"), Py_True},
                              // Nuitka's rules for the libraries it knows rewrite their
                              // code to shrink applications that use them; a library
                              // built here must do what its source does.
                              {RT_STR("disable-plugin"), RT_STR("anti-bloat")}}) {
        if (PyDict_SetItem(options.get(), key, value) < 0)
            return {};
    }
    // Nuitka otherwise searches PATH for a Python to run its C build tool
    // with. The real path, not a virtual environment's link to it, keeps the
    // option the same from one isolated build environment to the next.
    Ref executable = rt::imported_attr("sys", "executable");
    if (!executable)
        return {};
    if (PyUnicode_Check(executable.get()) && PyUnicode_GET_LENGTH(executable.get()) > 0) {
        Ref real = rt::call(rt::imported_attr("os.path", "realpath").get(), {executable.get()});
        if (!real || PyDict_SetItem(options.get(), RT_STR("python-for-scons"), real.get()) < 0)
            return {};
    }

    // setuptools hands a setup.cfg [nuitka] section on as (file name, value)
    // pairs, and Nuitka takes the file name for one more value.
    Ref setup_cfg = global(globals, RT_STR("SETUP_CFG"));
    Ref cfg = setup_cfg ? read_config(globals, setup_cfg.get()) : Ref();
    if (!cfg)
        return {};
    Ref has_section = rt::call_method(cfg.get(), RT_STR("has_section"), {RT_STR("nuitka")});
    if (!has_section)
        return {};
    int rejected = PyObject_IsTrue(has_section.get());
    if (rejected < 0)
        return {};
    if (rejected) {
        PyErr_Format(PyExc_Exception,
                     "%S has a [nuitka] section, which does not reach Nuitka intact; "
                     "move its options to [tool.kolvex.nuitka] in pyproject.toml",
                     setup_cfg.get());
        return {};
    }

    // A project without pyproject.toml keeps the built-in options.
    Ref root = global(globals, RT_STR("ROOT_PATH"));
    if (!root)
        return {};
    pyproject = rt::truediv(root.get(), RT_STR("pyproject.toml"));
    if (!pyproject)
        return {};
    Ref exists = rt::call_method(pyproject.get(), RT_STR("is_file"));
    if (!exists)
        return {};
    int found = PyObject_IsTrue(exists.get());
    stubs = 1;
    listed = found == 0 ? Ref::steal(PyList_New(0)) : Ref();
    if (found < 0 || (found == 0 && !listed))
        return {};
    if (found) {
        Ref tomllib = rt::import_module(RT_STR("tomllib"));
        if (!tomllib)
            return {};
        Ref parsed = project::parse(tomllib.get(), pyproject.get());
        if (!parsed)
            return {};
        Ref table = project::kolvex_table(parsed.get(), pyproject.get());
        if (!table ||
            project::apply_nuitka_table(options.get(), table.get(), pyproject.get()) < 0 ||
            check_nuitka_option_names(table.get(), pyproject.get()) < 0)
            return {};
        listed = project::source_list(table.get(), pyproject.get());
        if (!listed || (stubs = project::stubs_enabled(table.get())) < 0)
            return {};
    }
    return single_entry(RT_STR("nuitka"), options.get());
}

} // namespace modules::setup_driver
