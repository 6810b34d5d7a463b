#include "wheel_tag.hpp"

#include "../cache/calls.hpp"
#include "../runtime/expressions.hpp"
#include "../runtime/imports.hpp"
#include "../runtime/names.hpp"

using rt::Ref;

namespace wheel_tag {

namespace {

// name.removesuffix(".whl").rpartition("-")[2]: the wheel's platform tag(s).
Ref platform_field(PyObject* name) {
    Ref stem = rt::call_method(name, "removesuffix", {RT_STR(".whl")});
    Ref parts = rt::call_method(stem.get(), "rpartition", {RT_STR("-")});
    if (!parts)
        return {};
    if (!PyTuple_Check(parts.get()) || PyTuple_GET_SIZE(parts.get()) != 3) {
        PyErr_SetString(PyExc_TypeError, "str.rpartition gave no 3-tuple");
        return {};
    }
    return Ref::borrow(PyTuple_GET_ITEM(parts.get(), 2));
}

// importlib.util.find_spec(module) is not None: 1 or 0, -1 with the error set.
int importable(const char* module) {
    Ref spec = cache::call_in("importlib.util", "find_spec", {rt::text(module).get()});
    return spec ? spec.get() != Py_None : -1;
}

// subprocess.run([sys.executable, "-m", module, *args], capture_output=True,
// stdin=subprocess.DEVNULL, text=True, errors="replace").stdout; a failure is
// raised with the tool's own words.
Ref run_module(const char* module, PyObject* args, PyObject* wheel) {
    Ref executable = rt::imported_attr("sys", "executable");
    Ref head =
        executable ? Ref::steal(Py_BuildValue("[Oss]", executable.get(), "-m", module)) : Ref();
    Ref argv = head ? Ref::steal(PySequence_Concat(head.get(), args)) : Ref();
    Ref subprocess = argv ? rt::import_module("subprocess") : Ref();
    Ref devnull = rt::attr(subprocess.get(), "DEVNULL");
    if (!devnull)
        return {};
    Ref kwargs = Ref::steal(Py_BuildValue("{sOsOsOss}", "capture_output", Py_True, "stdin",
                                          devnull.get(), "text", Py_True, "errors", "replace"));
    if (!kwargs)
        return {};
    Ref done = cache::call_kw(rt::attr(subprocess.get(), "run").get(), {argv.get()}, kwargs.get());
    Ref status = rt::attr(done.get(), "returncode");
    if (!status)
        return {};
    long code = PyLong_Check(status.get()) ? PyLong_AsLong(status.get()) : -1;
    if (code == -1 && PyErr_Occurred())
        return {};
    if (code == 0)
        return rt::attr(done.get(), "stdout");
    Ref errors = rt::call_method(rt::attr(done.get(), "stderr").get(), "strip");
    if (errors)
        PyErr_Format(PyExc_Exception, "%s failed on %S (exit status %ld):\n%U", module, wheel, code,
                     errors.get());
    return {};
}

} // namespace

int is_linux(PyObject* name) {
    if (!PyUnicode_Check(name))
        return 0;
    Ref platform = platform_field(name);
    Ref linux_tag = rt::call_method(platform.get(), "startswith", {RT_STR("linux_")});
    return linux_tag ? PyObject_IsTrue(linux_tag.get()) : -1;
}

Ref manylinux_name(PyObject* directory, PyObject* name) {
    // Both come with the compile extra; a build environment without them
    // keeps the tag setuptools gave.
    for (const char* tool : {"auditwheel", "wheel"}) {
        int found = importable(tool);
        if (found <= 0)
            return found < 0 ? Ref() : Ref::borrow(name);
    }
    Ref wheel = cache::join(directory, name);
    if (!wheel)
        return {};

    // json.loads(<auditwheel show --json wheel>)["overall_tag"]: the policy
    // its symbol versions and libraries allow, as auditwheel show reports it.
    Ref show_args = Ref::steal(Py_BuildValue("[ssO]", "show", "--json", wheel.get()));
    Ref report = show_args ? run_module("auditwheel", show_args.get(), name) : Ref();
    Ref analysis = report ? cache::call_in("json", "loads", {report.get()}) : Ref();
    if (!analysis)
        return {};
    Ref tag;
    if (PyDict_Check(analysis.get()) &&
        rt::dict_get(analysis.get(), RT_STR("overall_tag"), tag) < 0)
        return {};
    if (!tag || !PyUnicode_Check(tag.get())) {
        PyErr_Format(PyExc_Exception, "auditwheel show gave no platform tag for %S:\n%U", name,
                     report.get());
        return {};
    }
    Ref linux_tag = rt::call_method(tag.get(), "startswith", {RT_STR("linux_")});
    int stays = linux_tag ? PyObject_IsTrue(linux_tag.get()) : -1;
    if (stays != 0)
        return stays < 0 ? Ref() : Ref::borrow(name);

    // wheel tags --remove --platform-tag=<tag> <wheel> prints the new name.
    Ref option = Ref::steal(PyUnicode_FromFormat("--platform-tag=%U", tag.get()));
    Ref tag_args =
        option ? Ref::steal(Py_BuildValue("[ssOO]", "tags", "--remove", option.get(), wheel.get()))
               : Ref();
    Ref printed = tag_args ? run_module("wheel", tag_args.get(), name) : Ref();
    Ref lines = rt::call_method(printed.get(), "split");
    if (!lines)
        return {};
    if (!PyList_Check(lines.get()) || PyList_GET_SIZE(lines.get()) == 0) {
        PyErr_Format(PyExc_Exception, "wheel tags printed no wheel name for %S", name);
        return {};
    }
    return Ref::borrow(PyList_GET_ITEM(lines.get(), PyList_GET_SIZE(lines.get()) - 1));
}

} // namespace wheel_tag
