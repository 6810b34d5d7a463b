// The result cache of compiled packages, hooked into Nuitka's build.
//
// Nuitka's build command compiles each top-level package by running
// `python -m nuitka ...` through the helper `check_call` of its command
// module, with the build directory as working directory. While kolvex's
// compiling setup() runs, that helper is replaced by `cached_check_call`,
// which keys the call (src/cache/key) and, on a hit, writes the module and
// the compilation report from the cache instead of compiling
// (src/cache/store). Anything it cannot account for is a miss.
#include "setup_cache.hpp"

#include "../cache/calls.hpp"
#include "../cache/compiler.hpp"
#include "../cache/files.hpp"
#include "../cache/key.hpp"
#include "../cache/store.hpp"
#include "../runtime/expressions.hpp"
#include "../runtime/names.hpp"

using rt::Ref;

namespace modules {

namespace {

using cache::doubt;

// check_call(command, cwd=..., env=...) in front of Nuitka's own, which
// arrives as `self`.
PyObject* cached_check_call(PyObject* original, PyObject* args, PyObject* kwargs) {
    cache::Job job;
    if (cache::read_settings(job.settings) < 0)
        return nullptr;
    int cacheable = job.settings.enabled ? cache::describe(args, kwargs, job) : 0;
    if (cacheable < 0 && !doubt())
        return nullptr;
    // The compile itself runs with the C compiler cache, which the key leaves out.
    Ref compile_kwargs = cache::with_compiler_cache(kwargs, job.settings);
    if (!compile_kwargs)
        return nullptr;
    if (cacheable <= 0)
        return PyObject_Call(original, args, compile_kwargs.get());

    int hit = cache::restore(job);
    if (hit < 0 && !doubt())
        return nullptr;
    if (hit > 0)
        Py_RETURN_NONE;

    Ref before = cache::snapshot(job.output_dir.get());
    if (!before && !doubt())
        return nullptr;
    Ref result = Ref::steal(PyObject_Call(original, args, compile_kwargs.get()));
    if (!result)
        return nullptr;
    if (before && cache::store(job, before.get()) < 0)
        return nullptr;
    return result.release();
}

PyMethodDef cached_check_call_def = {
    "check_call",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(cached_check_call)),
    METH_VARARGS | METH_KEYWORDS, nullptr};

bool is_wrapper(PyObject* obj) {
    return PyCFunction_Check(obj) && PyCFunction_GET_FUNCTION(obj) == cached_check_call_def.ml_meth;
}

} // namespace

CompileCacheScope::CompileCacheScope(PyObject* nuitka_commands) {
    // The build command's compile loop finds check_call in its own module's
    // namespace; without that seam, builds go on uncached.
    Ref build = rt::attr(nuitka_commands, RT_STR("build"));
    Ref compile_loop = rt::attr(build.get(), RT_STR("_build"));
    Ref globals = rt::attr(compile_loop.get(), RT_STR("__globals__"));
    if (!globals) {
        ok_ = doubt();
        return;
    }
    Ref original;
    if (!PyDict_Check(globals.get()) ||
        rt::dict_get(globals.get(), RT_STR("check_call"), original) <= 0) {
        ok_ = !PyErr_Occurred();
        return;
    }
    if (is_wrapper(original.get()) || !PyCallable_Check(original.get()))
        return;
    wrapper_ = Ref::steal(PyCFunction_NewEx(&cached_check_call_def, original.get(), nullptr));
    if (!wrapper_ || PyDict_SetItem(globals.get(), RT_STR("check_call"), wrapper_.get()) < 0) {
        wrapper_ = Ref();
        ok_ = false;
        return;
    }
    namespace_ = globals;
    original_ = original;
}

CompileCacheScope::~CompileCacheScope() {
    if (!namespace_)
        return;
    rt::SavedError pending;
    Ref current;
    if (rt::dict_get(namespace_.get(), RT_STR("check_call"), current) > 0 &&
        current.get() == wrapper_.get() &&
        PyDict_SetItem(namespace_.get(), RT_STR("check_call"), original_.get()) < 0)
        PyErr_WriteUnraisable(namespace_.get());
    PyErr_Clear();
    pending.restore();
}

} // namespace modules
