// mypy's stubgen in a child process of the same interpreter.
//
// The child gets this process's sys.path, so it finds the very mypy this
// process would import, and writes into a directory of its own: the build
// directory stays as it is while Nuitka compiles from it, and the stubs join
// it when the compile is done, as the files stubgen would have written there.
#include "stubgen_child.hpp"

#include "../runtime/blocks.hpp"
#include "../runtime/expressions.hpp"
#include "../runtime/imports.hpp"
#include "../runtime/names.hpp"

using rt::Ref;

namespace modules {

namespace {

// The child's program: argv is [sys.path as JSON, the output directory, the
// groups as JSON], each group a directory below the output one and the
// sources whose stubs go there.
constexpr char kChildCode[] =
    "import json, os, sys\n"
    "sys.path[:] = json.loads(sys.argv[1])\n"
    "os.environ['MYPY_CACHE_DIR'] = os.devnull\n"
    "from mypy import stubgen\n"
    "for where, sources in json.loads(sys.argv[3]):\n"
    "    out = os.path.join(sys.argv[2], where)\n"
    "    stubgen.generate_stubs(stubgen.parse_options(['-o', out, *sources]))\n";

StubgenScope* active = nullptr;

// What a failing stubgen's error ends with: the way to build without it.
constexpr char kStubsOff[] = "To build it compiled without generated stubs, set stubs = false in "
                             "[tool.kolvex] of pyproject.toml.";

// callable(*args, **kwargs); a null callable (its error set) passes through.
Ref call_kw(PyObject* callable, PyObject* args, PyObject* kwargs) {
    if (callable == nullptr || args == nullptr || kwargs == nullptr)
        return {};
    return Ref::steal(PyObject_Call(callable, args, kwargs));
}

void raise_not_found(const char* name, const char* message) {
    Ref text = rt::text(message);
    Ref module = rt::text(name);
    if (text && module)
        PyErr_SetImportErrorSubclass(PyExc_ModuleNotFoundError, text.get(), module.get(), nullptr);
}

// subprocess.Popen([sys.executable, "-c", CODE, json.dumps(sys.path), out_dir, json.dumps(groups)],
//                  stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
Ref spawn(PyObject* out_dir, PyObject* groups, PyObject* log) {
    Ref sys = rt::import_module("sys");
    Ref executable = rt::attr(sys.get(), "executable");
    Ref path = rt::attr(sys.get(), "path");
    Ref dumps = path ? rt::imported_attr("json", "dumps") : Ref();
    Ref path_json = dumps ? rt::call(dumps.get(), {path.get()}) : Ref();
    Ref groups_json = path_json ? rt::call(dumps.get(), {groups}) : Ref();
    Ref argv = groups_json
                   ? Ref::steal(Py_BuildValue("[OssOOO]", executable.get(), "-c", kChildCode,
                                              path_json.get(), out_dir, groups_json.get()))
                   : Ref();
    Ref subprocess = argv ? rt::import_module("subprocess") : Ref();
    Ref devnull = rt::attr(subprocess.get(), "DEVNULL");
    Ref stdout_ = rt::attr(subprocess.get(), "STDOUT");
    if (!devnull || !stdout_)
        return {};
    Ref args = Ref::steal(PyTuple_Pack(1, argv.get()));
    Ref kwargs = Ref::steal(
        Py_BuildValue("{sOsOsO}", "stdin", devnull.get(), "stdout", log, "stderr", stdout_.get()));
    return call_kw(rt::attr(subprocess.get(), "Popen").get(), args.get(), kwargs.get());
}

using Job = StubgenScope::Job;

// The child's directory and output go; 0, or -1 with the error set.
int clean_up(Job& job) {
    Job gone = job;
    job = Job();
    if (gone.log && !rt::call_method(gone.log.get(), "close"))
        return -1;
    if (!gone.out_dir)
        return 0;
    Ref args = Ref::steal(PyTuple_Pack(1, gone.out_dir.get()));
    Ref kwargs = Ref::steal(Py_BuildValue("{sO}", "ignore_errors", Py_True));
    return call_kw(rt::imported_attr("shutil", "rmtree").get(), args.get(), kwargs.get()) ? 0 : -1;
}

// Waits for the child; its stubs go into build_lib (and the cache), or its
// failure is raised with what it wrote. 0, or -1 with the error set.
int wait_and_merge(Job& job) {
    Ref status =
        job.restored ? Ref::steal(PyLong_FromLong(0)) : rt::call_method(job.process.get(), "wait");
    long code = status ? PyLong_AsLong(status.get()) : -1;
    Ref done;
    if (code == -1 && PyErr_Occurred()) {
        // done stays null: the error goes out after the clean-up
    } else if (code != 0) {
        Ref zero = Ref::steal(PyLong_FromLong(0));
        Ref rewound = zero ? rt::call_method(job.log.get(), "seek", {zero.get()}) : Ref();
        Ref output = rewound ? rt::call_method(job.log.get(), "read") : Ref();
        Ref text = output && PyBytes_Check(output.get())
                       ? Ref::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(output.get()),
                                                         PyBytes_GET_SIZE(output.get()), "replace"))
                       : Ref();
        Ref stripped = rt::call_method(text.get(), "strip");
        if (stripped)
            PyErr_Format(PyExc_Exception, "mypy's stubgen failed (exit status %ld):\n%U\n%s", code,
                         stripped.get(), kStubsOff);
        else if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, "cannot read stubgen's output");
    } else if (drop_stubs(job.out_dir.get(), job.unshipped.get()) == 0) {
        // shutil.copytree(out_dir, build_lib, dirs_exist_ok=True)
        Ref args = Ref::steal(PyTuple_Pack(2, job.out_dir.get(), job.build_lib.get()));
        Ref kwargs = Ref::steal(Py_BuildValue("{sO}", "dirs_exist_ok", Py_True));
        done = call_kw(rt::imported_attr("shutil", "copytree").get(), args.get(), kwargs.get());
        if (done && job.keep && cache::store_stubs(job.cached, job.out_dir.get()) < 0)
            done = Ref();
    }
    done = rt::try_finally(done, [&] { return clean_up(job); });
    return done ? 0 : -1;
}

// Stops a child nobody will wait for, keeping whatever error is pending.
void abandon(Job& job) {
    if (!job.process && !job.restored)
        return;
    rt::SavedError pending;
    Ref process = job.process;
    if (process &&
        (!rt::call_method(process.get(), "kill") || !rt::call_method(process.get(), "wait")))
        rt::cleanup_error(process.get());
    if (clean_up(job) < 0)
        rt::cleanup_error(process ? process.get() : Py_None);
    pending.restore();
}

// Nuitka's build.run(self, ...), then the stubs of the child started meanwhile.
PyObject* run_then_stubs(PyObject* original, PyObject* args, PyObject* kwargs) {
    Ref result = Ref::steal(PyObject_Call(original, args, kwargs));
    if (active == nullptr || (!active->job_.process && !active->job_.restored))
        return result.release();
    if (!result) {
        abandon(active->job_);
        return nullptr;
    }
    return wait_and_merge(active->job_) < 0 ? nullptr : result.release();
}

PyMethodDef run_then_stubs_def = {
    "run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(run_then_stubs)),
    METH_VARARGS | METH_KEYWORDS, nullptr};

// Every group's sources in one list, and each group's directory and count as
// options beside them, then each stub left out, so the kept stubs' key tells
// one grouping, and one set of stubs, from another. 0, or -1 with the error
// set.
int flatten_groups(PyObject* groups, PyObject* unshipped, Ref& sources, Ref& options) {
    sources = Ref::steal(PyList_New(0));
    options = Ref::steal(PyList_New(0));
    Ref iter = sources && options ? Ref::steal(PyObject_GetIter(groups)) : Ref();
    if (!iter)
        return -1;
    while (Ref group = Ref::steal(PyIter_Next(iter.get()))) {
        Ref parts[2];
        if (rt::unpack(group.get(), 2, parts) < 0)
            return -1;
        Ref count = Ref::steal(PyLong_FromSsize_t(PyObject_Length(parts[1].get())));
        Ref marker =
            count ? Ref::steal(PyUnicode_FromFormat("group %S %S", parts[0].get(), count.get()))
                  : Ref();
        if (!marker || PyList_Append(options.get(), marker.get()) < 0 ||
            !rt::call_method(sources.get(), "extend", {parts[1].get()}))
            return -1;
    }
    if (PyErr_Occurred())
        return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(unshipped); ++i) {
        Ref marker = Ref::steal(PyUnicode_FromFormat("without %S", PyList_GET_ITEM(unshipped, i)));
        if (!marker || PyList_Append(options.get(), marker.get()) < 0)
            return -1;
    }
    return 0;
}

} // namespace

int drop_stubs(PyObject* dir, PyObject* unshipped) {
    Ref remove = rt::imported_attr("os", "remove");
    if (!remove)
        return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(unshipped); ++i) {
        Ref path = rt::call(rt::imported_attr("os.path", "join").get(),
                            {dir, PyList_GET_ITEM(unshipped, i)});
        if (!path)
            return -1;
        if (!rt::call(remove.get(), {path.get()})) {
            // A stub stubgen never writes (it passes over six.py, say) is fine.
            if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError))
                return -1;
            PyErr_Clear();
        }
    }
    return 0;
}

void add_stubs_off_note() {
    rt::ExceptBlock error;
    Ref note = rt::text(kStubsOff);
    if (!note || !rt::call_method(error.exception(), RT_STR("add_note"), {note.get()}))
        return;
    error.reraise();
}

int find_stubgen(PyObject* globals, Ref& stubgen) {
    PyObject* modules = PyImport_GetModuleDict();
    int loaded = PyDict_Contains(modules, RT_STR("mypy"));
    if (loaded == 0)
        loaded = PyDict_Contains(modules, RT_STR("mypy.stubgen"));
    if (loaded < 0)
        return -1;
    if (loaded) {
        // from mypy import stubgen
        Ref mypy = rt::import_name(RT_STR("mypy"), globals, RT_NAMES("stubgen"), 0);
        stubgen = mypy ? rt::import_from(mypy.get(), RT_STR("stubgen")) : Ref();
        return stubgen ? 1 : -1;
    }
    // Found, not imported: importlib.util.find_spec("mypy"), then its stubgen
    // through importlib.machinery.PathFinder.find_spec("stubgen", locations).
    Ref spec = rt::call(rt::imported_attr("importlib.util", "find_spec").get(), {RT_STR("mypy")});
    if (!spec)
        return -1;
    if (spec.get() == Py_None) {
        raise_not_found("mypy", "No module named 'mypy'");
        return -1;
    }
    Ref locations = rt::attr(spec.get(), "submodule_search_locations");
    if (!locations)
        return -1;
    Ref found = Ref::borrow(Py_None);
    if (locations.get() != Py_None) {
        Ref finder = rt::imported_attr("importlib.machinery", "PathFinder");
        found = rt::call_method(finder.get(), "find_spec", {RT_STR("stubgen"), locations.get()});
        if (!found)
            return -1;
    }
    if (found.get() == Py_None) {
        raise_not_found("mypy.stubgen", "No module named 'mypy.stubgen'");
        return -1;
    }
    return 0;
}

StubgenScope::StubgenScope(PyObject* nuitka_commands) {
    outer_ = active;
    active = this;
    // build.run is where Nuitka's compile ends; without it, children are waited for at once.
    Ref build = rt::attr(nuitka_commands, RT_STR("build"));
    Ref own = build ? rt::attr(build.get(), "__dict__") : Ref();
    if (!own) {
        ok_ = false;
        return;
    }
    Ref run = Ref::steal(PyObject_GetItem(own.get(), RT_STR("run")));
    if (!run) {
        ok_ = PyErr_ExceptionMatches(PyExc_KeyError);
        if (ok_)
            PyErr_Clear();
        return;
    }
    if (!PyFunction_Check(run.get()))
        return;
    Ref function = Ref::steal(PyCFunction_NewEx(&run_then_stubs_def, run.get(), nullptr));
    Ref wrapper = function ? Ref::steal(PyInstanceMethod_New(function.get())) : Ref();
    if (!wrapper || run_.attr(build.get(), RT_STR("run"), run.get(), wrapper.get()) < 0) {
        ok_ = false;
        return;
    }
    waits_ = true;
}

int StubgenScope::finish() {
    return job_.process || job_.restored ? wait_and_merge(job_) : 0;
}

StubgenScope::~StubgenScope() {
    abandon(job_);
    active = outer_;
    // run_ puts Nuitka's own build.run back as it goes.
}

int start_stubgen(PyObject* build_lib, PyObject* groups, PyObject* unshipped) {
    // A child still running from an earlier build_py run of this build is done first.
    StubgenScope* scope = active != nullptr && active->waits_ ? active : nullptr;
    if (scope != nullptr && scope->finish() < 0)
        return -1;
    // out_dir = os.path.abspath(tempfile.mkdtemp(prefix="kolvex-stubs-"))
    Ref no_args = Ref::steal(PyTuple_New(0));
    Ref kwargs = Ref::steal(Py_BuildValue("{ss}", "prefix", "kolvex-stubs-"));
    Ref made = call_kw(rt::imported_attr("tempfile", "mkdtemp").get(), no_args.get(), kwargs.get());
    Job job;
    job.out_dir =
        made ? rt::call(rt::imported_attr("os.path", "abspath").get(), {made.get()}) : Ref();
    job.build_lib = Ref::borrow(build_lib);
    job.unshipped = Ref::borrow(unshipped);
    // The stubs of these very sources may be kept already.
    Ref sources, options;
    int cacheable = job.out_dir && flatten_groups(groups, unshipped, sources, options) == 0
                        ? cache::describe_stubs(sources.get(), options.get(), job.cached)
                        : -1;
    int hit = cacheable > 0 ? cache::restore_stubs(job.cached, job.out_dir.get()) : cacheable;
    job.keep = cacheable > 0 && hit == 0;
    job.restored = hit > 0;
    if (hit >= 0 && !job.restored)
        job.log = rt::call(rt::imported_attr("tempfile", "TemporaryFile").get());
    if (job.log)
        job.process = spawn(job.out_dir.get(), groups, job.log.get());
    if (!job.process && !job.restored) {
        rt::SavedError pending;
        if (clean_up(job) < 0)
            rt::drop_cleanup_error();
        pending.restore();
        return -1;
    }
    if (scope == nullptr)
        return wait_and_merge(job); // no build command waits for it
    scope->job_ = job;
    return 0;
}

} // namespace modules
