// The result cache of compiled packages, hooked into Nuitka's build.
//
// Nuitka's build command compiles each top-level package by running
// `python -m nuitka ...` through the helper `check_call` of its command
// module, with the build directory as working directory. While kolvex's
// compiling setup() runs, that helper is replaced by `cached_check_call`,
// which keys the call (src/cache/key) and, on a hit, writes the module and
// the compilation report from the cache instead of compiling
// (src/cache/store). Anything it cannot account for is a miss.
//
// A build of several top-level packages compiles them side by side: when
// the loop asks for the first package that misses, the packages after it
// (the loop goes through them in sorted order) start compiling too, bounded
// by the CPU count and with Nuitka's --jobs shared between them, each with
// its report in a directory of its own. When the loop asks for one of them
// with the command that was foreseen, it waits for that compile instead of
// starting it; a call of another shape stops the one started ahead and runs
// as asked. --jobs and the report's place are no part of the key: they do
// not change the module.
#include "setup_cache.hpp"

#include "compile_output.hpp"

#include "../cache/calls.hpp"
#include "../cache/compiler.hpp"
#include "../cache/files.hpp"
#include "../cache/key.hpp"
#include "../cache/remote.hpp"
#include "../cache/store.hpp"
#include "../runtime/blocks.hpp"
#include "../runtime/expressions.hpp"
#include "../runtime/imports.hpp"
#include "../runtime/names.hpp"

#include <new>
#include <utility>

using rt::Ref;

namespace modules {

namespace {

using cache::call_in;
using cache::call_kw;
using cache::doubt;
using cache::truth;

// An object on the interpreter's heap, made and destroyed without C++'s
// throwing allocator, whose unwinder would need the dynamic loader.
template <class T> class Owned {
  public:
    Owned() = default;
    ~Owned() { reset(); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    // Null when memory is short (MemoryError set).
    static bool make(Owned& out) {
        out.reset();
        void* memory = PyMem_Malloc(sizeof(T));
        if (memory == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        out.p_ = ::new (memory) T();
        return true;
    }
    void reset() {
        if (p_ != nullptr) {
            p_->~T();
            PyMem_Free(p_);
            p_ = nullptr;
        }
    }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    T* p_ = nullptr;
};

// More compiles at once than this are not started ahead.
constexpr int kMaxAhead = 64;

// A compile started ahead of its turn.
struct Ahead {
    cache::Job job;
    Ref command;    // as the loop will give it
    Ref kwargs;     // check_call's cwd and env, as the loop gives them
    Ref process;    // subprocess.Popen
    Ref report_dir; // its report goes here until the loop asks for it
    Ref report;
    Ref before; // the output directory before it started
    CompileOutput output;
};

struct SideBySide {
    Ref names; // the build's top-level packages, sorted
    Owned<Ahead> ahead[kMaxAhead];
};

SideBySide* side = nullptr;

Ref rmtree(PyObject* dir) {
    Ref kwargs = Ref::steal(Py_BuildValue("{sO}", "ignore_errors", Py_True));
    return kwargs ? call_kw(rt::imported_attr("shutil", "rmtree").get(), {dir}, kwargs.get())
                  : Ref();
}

// Stops a compile nobody will ask for, keeping whatever error is pending.
void drop(Owned<Ahead>& ahead) {
    rt::SavedError pending;
    if (!rt::call_method(ahead->process.get(), "kill") ||
        !rt::call_method(ahead->process.get(), "wait") || !rmtree(ahead->report_dir.get()))
        rt::cleanup_error(ahead->process.get());
    pending.restore();
    ahead.reset();
}

void drop_all(SideBySide& state) {
    for (auto& ahead : state.ahead) {
        if (ahead)
            drop(ahead);
    }
}

// ("<name>.", ...) of the build's other top-level packages than main's.
Ref foreign_of(PyObject* main) {
    Ref own = call_in("os.path", "basename", {main});
    if (!own || side == nullptr)
        return {};
    Ref prefixes = Ref::steal(PyList_New(0));
    if (!prefixes)
        return {};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(side->names.get()); ++i) {
        PyObject* name = PyList_GET_ITEM(side->names.get(), i);
        if (PyUnicode_Compare(name, own.get()) == 0)
            continue;
        Ref prefix = Ref::steal(PyUnicode_FromFormat("%U.", name));
        if (!prefix || PyList_Append(prefixes.get(), prefix.get()) < 0)
            return {};
    }
    return Ref::steal(PyList_AsTuple(prefixes.get()));
}

// The command to run: the report's place swapped for report (when given),
// --jobs=jobs before the file compiled (when jobs > 0 and the project names
// no --jobs of its own) and, with no_ccache, Nuitka told to use no ccache.
Ref run_command(PyObject* command, PyObject* report, long jobs, bool no_ccache) {
    Ref copy = Ref::steal(PySequence_List(command));
    if (!copy)
        return {};
    bool has_jobs = false;
    Py_ssize_t n = PyList_GET_SIZE(copy.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* arg = PyList_GET_ITEM(copy.get(), i);
        if (!PyUnicode_Check(arg))
            return copy;
        has_jobs |= PyUnicode_Tailmatch(arg, RT_STR("--jobs"), 0, PY_SSIZE_T_MAX, -1) == 1;
        if (report != nullptr &&
            PyUnicode_Tailmatch(arg, RT_STR("--report="), 0, PY_SSIZE_T_MAX, -1) == 1) {
            Ref swapped = Ref::steal(PyUnicode_FromFormat("--report=%U", report));
            if (!swapped || PyList_SetItem(copy.get(), i, swapped.release()) < 0)
                return {};
        }
    }
    if (jobs > 0 && !has_jobs) {
        Ref option = Ref::steal(PyUnicode_FromFormat("--jobs=%ld", jobs));
        if (!option || PyList_Insert(copy.get(), n - 1, option.get()) < 0)
            return {};
    }
    if (no_ccache && n > 0) {
        Ref option = rt::text(cache::kNuitkaNoCcache);
        if (!option || PyList_Insert(copy.get(), PyList_GET_SIZE(copy.get()) - 1, option.get()) < 0)
            return {};
    }
    return copy;
}

// kwargs with the compile's stderr going to output's copier, which passes
// it on and keeps it; kwargs itself when the copier cannot start (nothing
// is kept then). Null with an error that is not an ordinary exception.
Ref with_output(PyObject* kwargs, CompileOutput& output) {
    Ref copy = output.start() == 0 ? Ref::steal(PyDict_Copy(kwargs)) : Ref();
    if (!copy || PyDict_SetItemString(copy.get(), "stderr", output.sink()) < 0)
        return doubt() ? Ref::borrow(kwargs) : Ref();
    return copy;
}

long cpu_count() {
    Ref cpus = call_in("os", "sched_getaffinity", {Ref::steal(PyLong_FromLong(0)).get()});
    long count = cpus ? static_cast<long>(PyObject_Length(cpus.get())) : -1;
    if (count < 1) {
        PyErr_Clear();
        Ref fallback = call_in("os", "cpu_count", {});
        count = fallback && PyLong_Check(fallback.get()) ? PyLong_AsLong(fallback.get()) : 1;
        PyErr_Clear();
    }
    return count < 1 ? 1 : count;
}

// True when the directory holds Python code Nuitka would compile.
int has_python(PyObject* dir) {
    Ref pattern = Ref::steal(PyUnicode_FromFormat("%U/**/*.py", dir));
    Ref kwargs = Ref::steal(Py_BuildValue("{sO}", "recursive", Py_True));
    if (!pattern || !kwargs)
        return -1;
    Ref found = call_kw(rt::imported_attr("glob", "glob").get(), {pattern.get()}, kwargs.get());
    return found ? PyObject_IsTrue(found.get()) : -1;
}

// Starts the compiles of the top-level packages after first's, those that
// miss the cache, up to one per free CPU: the --jobs each compile gets, 0
// when none was started; -1 with an error that is not an ordinary exception.
// 1 when a compile of the package `name` already runs ahead, 0 when none
// does, -1 with the error set when a started one's name cannot be read.
int already_ahead(PyObject* name) {
    for (auto& ahead : side->ahead) {
        if (!ahead)
            continue;
        Ref own = call_in("os.path", "basename", {ahead->job.main.get()});
        if (!own)
            return -1;
        if (PyUnicode_Compare(own.get(), name) == 0)
            return 1;
        if (PyErr_Occurred())
            return -1;
    }
    return 0;
}

long start_ahead(const cache::Job& first, PyObject* command, PyObject* kwargs,
                 PyObject* compile_kwargs, bool no_ccache) {
    if (side == nullptr || PyUnicode_Compare(first.output_dir.get(), first.cwd.get()) != 0)
        return 0; // only top-level packages share one output directory
    // A top-level module compiles alone: a package started beside it would
    // write into the directory whose new files become the module's entry.
    int is_package = truth(call_in("os.path", "isdir", {first.main.get()}));
    if (is_package <= 0)
        return is_package < 0 && !doubt() ? -1 : 0;
    Ref parent = call_in("os.path", "dirname", {first.main.get()});
    Ref own = call_in("os.path", "basename", {first.main.get()});
    if (!parent || !own)
        return doubt() ? 0 : -1;
    long cpus = cpu_count();
    Owned<Ahead> planned[kMaxAhead];
    int count = 0;
    int free_slots = 0;
    for (auto& slot : side->ahead)
        free_slots += slot ? 0 : 1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(side->names.get()); ++i) {
        if (count + 1 >= cpus || count >= free_slots)
            break;
        PyObject* name = PyList_GET_ITEM(side->names.get(), i);
        if (PyUnicode_Compare(name, own.get()) <= 0)
            continue;
        int started = already_ahead(name);
        if (started < 0 && !doubt())
            return -1;
        Ref dir = started == 0 ? cache::join(parent.get(), name) : Ref();
        int usable = dir ? truth(call_in("os.path", "isdir", {dir.get()})) : 0;
        if (usable > 0)
            usable = has_python(dir.get());
        if (usable <= 0) {
            if (usable < 0 && !doubt())
                return -1;
            continue;
        }
        Owned<Ahead> ahead;
        if (!Owned<Ahead>::make(ahead))
            return -1;
        ahead->command = Ref::steal(PySequence_List(command));
        Py_ssize_t n = ahead->command ? PyList_GET_SIZE(ahead->command.get()) : 0;
        if (n == 0 || PyList_SetItem(ahead->command.get(), n - 1, dir.release()) < 0)
            return doubt() ? 0 : -1;
        ahead->kwargs = Ref::borrow(kwargs);
        Ref args = Ref::steal(PyTuple_Pack(1, ahead->command.get()));
        if (!args || cache::read_settings(ahead->job.settings) < 0)
            return doubt() ? 0 : -1;
        int cacheable = cache::describe(args.get(), kwargs, ahead->job);
        if (cacheable <= 0) {
            if (cacheable < 0 && !doubt())
                return -1;
            continue;
        }
        int cached = cache::available(ahead->job);
        if (cached != 0) {
            if (cached < 0 && !doubt())
                return -1;
            continue; // the loop restores it in its turn
        }
        planned[count++] = std::move(ahead);
    }
    if (count == 0)
        return 0;
    long jobs = cpus / static_cast<long>(count + 1);
    if (jobs < 1)
        jobs = 1;
    Ref compile_env;
    if (rt::dict_get(compile_kwargs, RT_STR("env"), compile_env) <= 0)
        return doubt() ? 0 : -1;
    for (int k = 0; k < count; ++k) {
        Owned<Ahead>& ahead = planned[k];
        Ref prefix_kwargs = Ref::steal(Py_BuildValue("{ss}", "prefix", "kolvex-report-"));
        ahead->report_dir =
            call_kw(rt::imported_attr("tempfile", "mkdtemp").get(), {}, prefix_kwargs.get());
        ahead->report = ahead->report_dir
                            ? cache::join(ahead->report_dir.get(), RT_STR("compilation-report.xml"))
                            : Ref();
        ahead->before = ahead->report ? cache::snapshot(ahead->job.output_dir.get()) : Ref();
        ahead->job.foreign = ahead->before ? foreign_of(ahead->job.main.get()) : Ref();
        Ref argv = ahead->job.foreign
                       ? run_command(ahead->command.get(), ahead->report.get(), jobs, no_ccache)
                       : Ref();
        Ref cwd;
        if (!argv || rt::dict_get(kwargs, RT_STR("cwd"), cwd) <= 0)
            return doubt() ? 0 : -1;
        Ref given = Ref::steal(Py_BuildValue("{sOsO}", "cwd", cwd.get(), "env", compile_env.get()));
        Ref popen_kwargs = given ? with_output(given.get(), ahead->output) : Ref();
        ahead->process = popen_kwargs ? call_kw(rt::imported_attr("subprocess", "Popen").get(),
                                                {argv.get()}, popen_kwargs.get())
                                      : Ref();
        // The compile holds the copier's input now; it ends when the compile does.
        if (ahead->process && ahead->output.sink() != nullptr && ahead->output.close_sink() < 0 &&
            !doubt())
            return -1;
        if (!ahead->process) {
            if (ahead->report_dir)
                rmtree(ahead->report_dir.get());
            return doubt() ? 0 : -1;
        }
        for (auto& slot : side->ahead) {
            if (!slot) {
                slot = std::move(ahead);
                break;
            }
        }
    }
    return jobs;
}

// The compile started ahead for main, if any (its slot in side->ahead).
Owned<Ahead>* ahead_for(PyObject* main) {
    if (side == nullptr)
        return nullptr;
    for (auto& ahead : side->ahead) {
        if (ahead && PyObject_RichCompareBool(ahead->job.main.get(), main, Py_EQ) == 1)
            return &ahead;
    }
    PyErr_Clear();
    return nullptr;
}

// The loop's call for a compile started ahead: waits for it, puts its
// report where the loop reads it and keeps its result, as check_call and
// the cache would have. None, or null with the error set.
PyObject* finish_ahead(Owned<Ahead>& slot) {
    Owned<Ahead> ahead;
    ahead = std::move(slot);
    Ref status = rt::call_method(ahead->process.get(), "wait");
    long code = status ? PyLong_AsLong(status.get()) : -1;
    Ref done;
    if (code == -1 && PyErr_Occurred()) {
        // the error goes out after the clean-up
    } else if (code != 0) {
        // subprocess.CalledProcessError(code, command), as check_call raises it
        Ref error = call_in("subprocess", "CalledProcessError",
                            {Ref::steal(PyLong_FromLong(code)).get(), ahead->command.get()});
        if (error)
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    } else {
        done = call_in("os", "replace", {ahead->report.get(), ahead->job.report.get()});
        if (done && ahead->output.sink() != nullptr) {
            ahead->job.output = ahead->output.warnings();
            if (!ahead->job.output && !doubt())
                done = Ref();
        }
    }
    done = rt::try_finally(done, [&] { return rmtree(ahead->report_dir.get()) ? 0 : -1; });
    if (!done)
        return nullptr;
    if (ahead->before && cache::store(ahead->job, ahead->before.get()) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// 1 when the loop's call is the one foreseen for the compile started ahead,
// 0 when not or when the comparison failed, -1 with an interrupt set: the
// comparison runs the arguments' own __eq__ (a cwd given as a Path).
int as_foreseen(const Ahead& ahead, PyObject* args, PyObject* kwargs) {
    int same_command =
        PyObject_RichCompareBool(PyTuple_GET_ITEM(args, 0), ahead.command.get(), Py_EQ);
    int same_kwargs =
        same_command == 1 ? PyObject_RichCompareBool(kwargs, ahead.kwargs.get(), Py_EQ) : 0;
    if (rt::pass_over_error() < 0)
        return -1;
    return same_command == 1 && same_kwargs == 1 ? 1 : 0;
}

// check_call(command, cwd=..., env=...) in front of Nuitka's own, which
// arrives as `self`.
PyObject* cached_check_call(PyObject* original, PyObject* args, PyObject* kwargs) {
    cache::Job job;
    if (cache::read_settings(job.settings) < 0 ||
        (job.settings.enabled && cache::check_remote_setting() < 0))
        return nullptr;
    int cacheable = job.settings.enabled ? cache::describe(args, kwargs, job) : 0;
    if (cacheable < 0 && !doubt())
        return nullptr;
    // The compile itself runs with the C compiler cache (or with Nuitka told
    // to use none), which the key leaves out; set up after the lookup, which
    // finds out whether a remote cache's server answers before ccache is sent
    // to it.
    bool no_ccache = true;
    if (cacheable <= 0) {
        Ref compile_kwargs = cache::with_compiler_cache(kwargs, job.settings, no_ccache);
        Ref run_args = Ref::borrow(args);
        if (compile_kwargs && no_ccache && PyTuple_GET_SIZE(args) == 1 &&
            PyList_Check(PyTuple_GET_ITEM(args, 0))) {
            Ref argv = run_command(PyTuple_GET_ITEM(args, 0), nullptr, 0, true);
            run_args = argv ? Ref::steal(PyTuple_Pack(1, argv.get())) : Ref();
        }
        return compile_kwargs && run_args
                   ? PyObject_Call(original, run_args.get(), compile_kwargs.get())
                   : nullptr;
    }

    if (Owned<Ahead>* ahead = ahead_for(job.main.get())) {
        int foreseen = as_foreseen(**ahead, args, kwargs);
        if (foreseen > 0)
            return finish_ahead(*ahead);
        drop(*ahead); // keeps an interrupt raised
        if (foreseen < 0)
            return nullptr;
    }

    int hit = cache::restore(job);
    if (hit < 0 && !doubt())
        return nullptr;
    if (hit > 0)
        Py_RETURN_NONE;

    Ref compile_kwargs = cache::with_compiler_cache(kwargs, job.settings, no_ccache);
    if (!compile_kwargs)
        return nullptr;
    Ref before = cache::snapshot(job.output_dir.get());
    if (!before && !doubt())
        return nullptr;
    job.foreign = foreign_of(job.main.get());
    if (!job.foreign && !doubt())
        return nullptr;
    long jobs =
        start_ahead(job, PyTuple_GET_ITEM(args, 0), kwargs, compile_kwargs.get(), no_ccache);
    if (jobs < 0)
        return nullptr;
    Ref run_args = Ref::borrow(args);
    if (jobs > 0 || no_ccache) {
        Ref argv = run_command(PyTuple_GET_ITEM(args, 0), nullptr, jobs, no_ccache);
        run_args = argv ? Ref::steal(PyTuple_Pack(1, argv.get())) : Ref();
        if (!run_args)
            return nullptr;
    }
    CompileOutput output;
    Ref run_kwargs = with_output(compile_kwargs.get(), output);
    if (!run_kwargs)
        return nullptr;
    Ref result = Ref::steal(PyObject_Call(original, run_args.get(), run_kwargs.get()));
    if (!result)
        return nullptr;
    job.output = output.sink() != nullptr ? output.warnings() : Ref();
    if (!job.output && PyErr_Occurred() && !doubt())
        return nullptr;
    if (before && cache::store(job, before.get()) < 0)
        return nullptr;
    return result.release();
}

PyMethodDef cached_check_call_def = {
    "check_call",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(cached_check_call)),
    METH_VARARGS | METH_KEYWORDS, nullptr};

} // namespace

CompileCacheScope::CompileCacheScope(PyObject* nuitka_commands, PyObject* packages) {
    // The top-level packages, sorted as the build command's loop takes them.
    Ref names = Ref::steal(PyList_New(0));
    Ref iter = names ? Ref::steal(PyObject_GetIter(packages)) : Ref();
    if (!iter) {
        ok_ = false;
        return;
    }
    while (Ref name = Ref::steal(PyIter_Next(iter.get()))) {
        if (PyUnicode_Check(name.get()) &&
            PyUnicode_FindChar(name.get(), '.', 0, PY_SSIZE_T_MAX, 1) == -1 &&
            PyList_Append(names.get(), name.get()) < 0) {
            ok_ = false;
            return;
        }
    }
    if (PyErr_Occurred() || PyList_Sort(names.get()) < 0) {
        ok_ = false;
        return;
    }
    void* memory = PyMem_Malloc(sizeof(SideBySide));
    if (memory == nullptr) {
        PyErr_NoMemory();
        ok_ = false;
        return;
    }
    SideBySide* state = ::new (memory) SideBySide();
    state->names = names;
    side_ = state;
    outer_ = side;
    side = state;

    // The build command's compile loop finds check_call in its own module's
    // namespace; without that seam, builds go on uncached.
    int stood =
        rt::stand_in(nuitka_commands, RT_STR("check_call"), cached_check_call_def, check_call_);
    if (stood < 0)
        ok_ = stood == rt::kNoSeam && doubt();
}

CompileCacheScope::~CompileCacheScope() {
    if (side_ != nullptr) {
        SideBySide* own = static_cast<SideBySide*>(side_);
        drop_all(*own);
        side = static_cast<SideBySide*>(outer_);
        own->~SideBySide();
        PyMem_Free(own);
        // Nothing compiles any more: ccache's files for the remote can go.
        if (side == nullptr)
            cache::forget_ccache_remote();
    }
    // check_call_ puts Nuitka's own helper back as it goes.
}

} // namespace modules
