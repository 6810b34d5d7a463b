"""Failure-path sweeps of kolvex's native entry points, run as a script by
tests/test_sweeps.py (or by hand, see docs/development.md).

For one entry point (a small real call), every N along its path:

- calls: the Nth call the native code makes into Python raises, through the
  countdown of a test build (`_native_faults`, KOLVEX_FAULTS=ON), once with an
  exception of the sweep's own and once with KeyboardInterrupt;
- alloc: the interpreter's allocations fail from the Nth on
  (`_testcapi.set_nomemory`, for ALLOC_RUN allocations).

Each N runs in a forked child, so that one failure cannot poison the next.
The call must end with its normal result or with the exception made to
happen (for alloc a MemoryError, or an exception chaining one), never with a
crash or a SystemError, and the interpreter must still run the call
afterwards. With --refcount (a debug interpreter) the child repeats the
failing call and its total reference count must not grow per call.

    python tests/sweeps.py --kind calls --every 1 find_spec_row
    python tests/sweeps.py --list

Prints one JSON object: per entry point the number of Ns run, the path's
length and the faults found.
"""

import argparse
import atexit
import faulthandler
import gc
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
import types

from module_bodies import rerun

# Growth of the total reference count over REPEATS failing calls that
# still counts as none (the measuring itself holds one to three): a leak
# keeps at least one reference per call.
REPEATS = 6
SLACK = 3
# Failing calls of the quick look that goes before: growth over SLACK
# there (a leak shows at least GLANCE more), by a leak or by chance, is
# looked at over REPEATS calls.
GLANCE = 3
# Allocations fail from the Nth on for this many: enough that the call
# meets only failures, yet finite, since CPython's own eval loop spins for
# ever when the int of an exception handler's offset cannot be made (it
# unwinds again, and fails again).
ALLOC_RUN = 20000
# A child that runs this long is stuck: the sweep reports it and goes on.
CHILD_TIMEOUT = float(os.environ.get("KOLVEX_SWEEP_TIMEOUT", 30))
TRACE = bool(os.environ.get("KOLVEX_SWEEP_TRACE"))

PROJECT = {
    "pyproject.toml": "[tool.kolvex]\ncompile = false\n",
    "setup.cfg": "[metadata]\nname = swept\nversion = 1.0\n",
    "src/swept/__init__.py": '"""Swept."""\n__version__ = "1.0"\n__author__ = "A"\n',
    "src/swept/sub/__init__.py": "",
    "src/tests/__init__.py": "",
    "src/stopped/__init__.py": "import not_installed_here\n__version__ = compute()\n",
    "data.bin": "x" * 100,
}


class Swept(Exception):
    """The sweep's own exception, raised by the armed call."""


def make_project():
    root = tempfile.mkdtemp(prefix="kolvex-sweep-")
    for name, text in PROJECT.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    return root


def stand_in_compilers():
    """Nuitka's command module and mypy's stubgen as bare modules, so that
    create() takes its compiling path without either compiling."""
    nuitka = types.ModuleType("nuitka")
    nuitka.distutils = types.ModuleType("nuitka.distutils")
    commands = types.ModuleType("nuitka.distutils.DistutilCommands")
    commands.build = type("build", (), {})
    nuitka.distutils.DistutilCommands = commands
    mypy = types.ModuleType("mypy")
    mypy.stubgen = types.ModuleType("mypy.stubgen")
    for module in (nuitka, nuitka.distutils, commands, mypy, mypy.stubgen):
        sys.modules[module.__name__] = module


# Nuitka's build command as far as the result cache sees it: the compile
# loop's module namespace, whose check_call the cache wraps while create()
# runs, and a "compile" that writes the module and the report Nuitka would.
COMPILE_STEP = textwrap.dedent("""
    import os, sysconfig

    def check_call(command, cwd=None, env=None, stderr=None):
        out = report = None
        for arg in command:
            if arg.startswith("--output-dir="):
                out = os.path.join(cwd, arg.partition("=")[2])
            elif arg.startswith("--report="):
                report = os.path.join(cwd, arg.partition("=")[2])
        name = os.path.basename(command[-1]) + sysconfig.get_config_var("EXT_SUFFIX")
        with open(os.path.join(out, name), "wb") as f:
            f.write(b"compiled")
        with open(report, "w") as f:
            f.write("<nuitka-compilation-report/>")
        return 0

    class build:
        def _build(self):
            pass
""")


def stand_in_compile_step():
    """A nuitka package holding only the compile step: (commands, namespace)."""
    nuitka = types.ModuleType("nuitka")
    nuitka.distutils = types.ModuleType("nuitka.distutils")
    commands = types.ModuleType("nuitka.distutils.DistutilCommands")
    exec(COMPILE_STEP, commands.__dict__)
    nuitka.distutils.DistutilCommands = commands
    nuitka.Version = types.ModuleType("nuitka.Version")
    nuitka.Version.getNuitkaVersion = lambda: "2.0"
    mypy = types.ModuleType("mypy")
    mypy.stubgen = types.ModuleType("mypy.stubgen")
    for module in (nuitka, nuitka.distutils, commands, nuitka.Version, mypy, mypy.stubgen):
        sys.modules[module.__name__] = module
    return commands


REDIS = []
spaces = iter(range(1 << 30))


def redis_url():
    """A redis-server of the driver's own on 127.0.0.1, started on first use
    and stopped when the driver exits: (space) -> url."""
    if not REDIS:
        server = shutil.which("redis-server")
        if server is None:
            raise RuntimeError("redis-server is not installed (scripts/servers installs it)")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        proc = subprocess.Popen([server, "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                                 "--appendonly", "no", "--databases", "100000"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        driver = os.getpid()

        def stop():
            if os.getpid() == driver:
                proc.terminate()
                proc.wait(timeout=10)

        atexit.register(stop)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("redis-server did not start") from None
                time.sleep(0.05)
        REDIS.append(port)
    return lambda space: f"redis://127.0.0.1:{REDIS[0]}/{space % 100000}"


def entries(root):
    """name -> zero-argument call. Built lazily: the `import` entries need a
    driver that has not imported kolvex."""
    import kolvex
    import kolvex.build as kb
    import kolvex.check as kc
    import kolvex.setup as ks

    Loader = type(kolvex.__loader__)
    loader = kolvex.__loader__
    spec = Loader.find_spec("kolvex.build")
    package_dir = os.path.dirname(kolvex.__file__)
    outside = types.ModuleType("outside_the_table")
    check_code = Loader.get_code("kolvex.check")
    cfg = os.path.join(root, "setup.cfg")
    real_setup = ks.setup
    ks.setup = lambda **kw: None
    metadata_dir = tempfile.mkdtemp(prefix="kolvex-sweep-metadata-")

    def real(hook, *args):
        """A hook through setuptools' real setup()."""
        def call():
            ks.setup = real_setup
            try:
                return hook(*args)
            finally:
                ks.setup = lambda **kw: None
        return call

    def run_as_main():
        module = types.ModuleType("sweep_main")
        module.__loader__ = Loader
        module.__package__ = "kolvex"
        sys.modules["sweep_main"] = module
        try:
            exec(check_code, module.__dict__)
        finally:
            del sys.modules["sweep_main"]

    def build_py_run():
        stand_in_compilers()
        made = []
        ks.setup = lambda **kw: made.append(kw["cmdclass"]["build_py"])
        try:
            ks.create()
        finally:
            ks.setup = lambda **kw: None
        run = made[0].__dict__["run"]
        return lambda: run(types.SimpleNamespace(dry_run=True))

    def cached_compile(remote=None):
        """Two compiles of the package through the result cache, in a new
        cache directory: the first a miss that stores, the second a hit;
        with a remote cache's url, the miss sends the entry there and the
        hit is looked up there first."""
        commands = stand_in_compile_step()
        cache_dir = tempfile.mkdtemp(prefix="kolvex-sweep-cache-")
        out_dir = tempfile.mkdtemp(prefix="kolvex-sweep-out-", dir=root)
        report = os.path.join(out_dir, "report.xml")
        command = [sys.executable, "-m", "nuitka", "--module", f"--output-dir={out_dir}",
                   f"--report={report}", os.path.join("src", "swept")]
        env = {"PATH": os.path.join(root, "no-tools"), "KOLVEX_CACHE_DIR": cache_dir}
        settings = {"KOLVEX_CACHE_DIR": cache_dir}
        if remote is not None:
            # A new space per call, so that the first compile misses there too.
            space = os.getpid() * 64 + next(spaces)
            settings["KOLVEX_REMOTE_CACHE"] = remote(space)
            env["KOLVEX_REMOTE_CACHE"] = settings["KOLVEX_REMOTE_CACHE"]
        seen = []

        def setup(**kw):
            wrapped = commands.check_call
            for _ in range(2):
                seen.append(wrapped(list(command), cwd=root, env=env))

        old_env = {name: os.environ.get(name) for name in settings}
        os.environ.update(settings)
        ks.setup = setup
        try:
            ks.create()
            return seen, sorted(os.listdir(cache_dir))
        finally:
            ks.setup = lambda **kw: None
            for name, value in old_env.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value
            shutil.rmtree(cache_dir, ignore_errors=True)
            shutil.rmtree(out_dir, ignore_errors=True)

    def told(status):
        # kolvex check ends an interrupted run with its exit status 130.
        return INTERRUPTED if status == 130 else status

    def quiet_check(args):
        def call():
            try:
                return told(kc.check(args))
            except SystemExit:
                return None
        return call

    return {
        "find_spec_row": lambda: Loader.find_spec("kolvex.setup"),
        "find_spec_other": lambda: Loader.find_spec("json"),
        "find_spec_below": lambda: Loader.find_spec("kolvex.nothing"),
        "create_module": lambda: Loader.create_module(spec),
        "exec_module_outside": lambda: Loader.exec_module(outside),
        "is_package": lambda: (Loader.is_package("kolvex"), Loader.is_package("x")),
        "find_module": lambda: (Loader.find_module("kolvex"), Loader.find_module("x")),
        "load_module": lambda: Loader.load_module("kolvex.build"),
        "get_data": lambda: Loader.get_data(os.path.join(root, "data.bin")),
        "module_repr": lambda: (Loader.module_repr(kolvex), Loader.module_repr(outside)),
        "get_resource_reader": lambda: Loader.get_resource_reader("kolvex"),
        "find_distributions": lambda: list(Loader.find_distributions(None)),
        "sys_path_hook": lambda: Loader.sys_path_hook(package_dir),
        "iter_modules": lambda: (list(loader.iter_modules("p.")), list(loader.iter_modules())),
        "get_code_source": lambda: (Loader.get_code("kolvex.check"), Loader.get_source("kolvex.setup")),
        "exec_in_namespace": run_as_main,
        "exec_kolvex_build": rerun("kolvex.build"),
        "exec_kolvex_setup": rerun("kolvex.setup"),
        "exec_kolvex_check": rerun("kolvex.check"),
        "get_packages": lambda: ks.get_packages(),
        "load_module_fn": lambda: ks.load_module("swept"),
        "load_setup_meta": lambda: ks.load_setup_meta(cfg, ["swept"]),
        "load_setup_meta_stopped": lambda: ks.load_setup_meta(os.path.join(root, "none.cfg"), ["stopped"]),
        "create_no_compile": lambda: ks.create_no_compile(),
        "create": lambda: ks.create(),
        "run_setup": lambda: kb.default.run_setup(),
        "build_py_run": build_py_run,
        "cached_compile": cached_compile,
        "cached_compile_redis": lambda: cached_compile(redis_url()),
        "get_requires_for_build_wheel": real(kolvex.get_requires_for_build_wheel),
        "get_requires_for_build_sdist": real(kolvex.get_requires_for_build_sdist),
        "prepare_metadata_for_build_wheel": real(kolvex.prepare_metadata_for_build_wheel, metadata_dir),
        "check_usage": quiet_check(["--help"]),
        "check_bad_arguments": quiet_check(["--frob"]),
        "check_not_a_project": lambda: told(kc.check([])),
        "main_usage": quiet_check(["--json"]),
    }


# Entry points whose call is made by a factory (set up once, unarmed).
FACTORIES = {"build_py_run"}
IMPORT_ENTRY = "import_kolvex"


def chain(exc):
    """exc and every exception it chains, each once."""
    seen = []
    while exc is not None and not any(exc is s for s in seen):
        seen.append(exc)
        exc = exc.__cause__ or exc.__context__
    return seen


def untouched(outcome, baseline):
    """Whether an outcome is the call's own: its result, or the exception
    that it raises unfaulted too (an entry point given bad input)."""
    ok, value = outcome
    if ok or baseline is None:
        return ok
    return type(value) is baseline and not any(isinstance(e, MemoryError) for e in chain(value))


INTERRUPTED = "interrupted (exit status 130)"


def judge(kind, outcome, fired, baseline):
    """None when the outcome is one of the allowed ones, else what is wrong."""
    ok, value = outcome
    if ok and value == INTERRUPTED:
        # The interrupt reached kolvex check's own handler, as a user's does.
        return None if isinstance(fired, KeyboardInterrupt) else "said it was interrupted with no interrupt"
    if not ok and any(isinstance(e, SystemError) for e in chain(value)):
        return f"SystemError: {value!r}"
    if getattr(fired, "swept_pending_at", None):
        return f"a call made with the failed call's error still raised, at {fired.swept_pending_at}"
    if untouched(outcome, baseline):
        if kind == "calls" and isinstance(fired, KeyboardInterrupt):
            return f"the interrupt was swallowed (cleared at {getattr(fired, 'swept_cleared_at', '?')})"
        return None
    if kind == "alloc":
        if not any(isinstance(e, MemoryError) for e in chain(value)):
            return f"raised {value!r} with no MemoryError in its chain"
        return None
    if fired is None:
        return f"raised {value!r} with no call failed"
    if isinstance(fired, KeyboardInterrupt):
        # The interrupt itself, or an exit it caused (distutils' setup()
        # turns one into SystemExit("interrupted")), never an ordinary error.
        if value is fired or (any(e is fired for e in chain(value)) and not isinstance(value, Exception)):
            return None
        # Cleared where nothing can raise, and delivered again as a signal.
        if isinstance(value, KeyboardInterrupt) and getattr(fired, "swept_cleared_at", None):
            return None
        return f"the interrupt became {value!r}"
    if ok:
        return None
    if not any(e is fired for e in chain(value)):
        return f"the failed call's exception was lost: {value!r}"
    return None


def attempt(call):
    try:
        return True, call()
    except BaseException as e:  # noqa: B036 - the interrupt is what is swept
        return False, e


def faulted_call(kind, call, n, raise_type):
    """One call with the Nth call or allocation failing: (outcome, fired)."""
    if kind == "alloc":
        import _testcapi

        _testcapi.set_nomemory(n, n + ALLOC_RUN)
        try:
            outcome = attempt(call)
        finally:
            _testcapi.remove_mem_hooks()
        return outcome, None
    import _native_faults

    _native_faults.arm(n, raise_type)
    outcome = attempt(call)
    _, fired, cleared_at, pending_at, fired_at = _native_faults.disarm()
    if fired is not None:
        fired.swept_cleared_at = cleared_at
        fired.swept_pending_at = pending_at
        fired.swept_at = fired_at
    return outcome, fired


def forget_remembered():
    """Empties what the interpreter and the libraries remember by design, so
    that the reference count tells a leak from it:

    - the warnings' registries, which keep one entry (some five references)
      per distinct warning shown: a failed call that leaves a
      tempfile.TemporaryDirectory to its finalizer, as the same `with`
      statement in Python does when entering it fails, shows a
      ResourceWarning naming a new path each time, which the debug
      interpreter's default filters show and remember;
    - the functools.lru_cache caches (urllib.parse.urlsplit's keeps each new
      remote cache url, setuptools' keep paths) and re's, bounded, so never
      a leak;
    - setuptools' mkpath cache, which keeps every directory it made (each
      build's new build directory) until its own remove_tree empties it.
    """
    import functools
    import re

    for cache in [o for o in gc.get_objects() if isinstance(o, functools._lru_cache_wrapper)]:
        cache.cache_clear()
    re.purge()
    for name in ("setuptools._distutils.dir_util", "distutils.dir_util"):
        made = getattr(sys.modules.get(name), "SkipRepeatAbsolutePaths", None)
        if getattr(made, "instance", None) is not None:
            made.clear()
    forget_warnings()


def forget_warnings():
    """The warnings' registries of forget_remembered(), emptied."""
    import warnings

    for module in list(sys.modules.values()):
        registry = getattr(module, "__warningregistry__", None)
        if isinstance(registry, dict):
            for key in [k for k in registry if k != "version"]:
                del registry[key]
    warnings.onceregistry.clear()


def growth(kind, call, n, raise_type, repeats):
    """The total reference count's growth over `repeats` failing calls."""
    def settle():
        # What the caches held may be freed by the collection only, and a
        # finalizer that the collection runs may warn.
        forget_remembered()
        gc.collect()
        forget_warnings()

    settle()
    before = sys.gettotalrefcount()
    for _ in range(repeats):
        faulted_call(kind, call, n, raise_type)
    settle()
    return sys.gettotalrefcount() - before


def child(kind, call, n, raise_type, refcount, baseline):
    """Runs in the forked child; returns the report (a dict)."""
    outcome, fired = faulted_call(kind, call, n, raise_type)
    report = {"ok": outcome[0], "fired": fired is not None}
    problem = judge(kind, outcome, fired, baseline)
    if problem is None and refcount and not outcome[0]:
        del outcome, fired
        # A quick look first: most failing calls leave the count within the
        # measuring's own few references, and only those that do not are
        # repeated enough to tell (the look warms what a first failure
        # fills once).
        grown = growth(kind, call, n, raise_type, GLANCE)
        if grown > SLACK:
            # The smaller of two rounds: a leak grows in each, what fills
            # once (a cache's first entries, a dict grown) in one only.
            grown = min(growth(kind, call, n, raise_type, REPEATS) for _ in range(2))
            if grown > SLACK:
                problem = f"{grown} references leaked over {REPEATS} failing calls"
    if problem is None:
        again = attempt(call)
        if not untouched(again, baseline):
            problem = f"the call fails afterwards: {again[1]!r}"
    report["problem"] = problem
    return report


# CPython 3.13.0 itself reads through a null in places where an allocation
# fails: its compiler when the instruction sequence cannot be made
# (compile() of any source, kolvex's or not), the import system hashing a
# half-made tuple, a frame's locals. A null read (SEGV) is the
# interpreter's when kolvex is not on the stack, or when between the crash
# and kolvex's innermost frame control passed into Python code, the
# compiler or the import system: a null that kolvex hands to the C API
# crashes within that API's own frames.
HANDED_ON = ("_PyEval_EvalFrameDefault", "Python/compile.c", "Python/import.c")


def in_the_interpreter(report):
    if "SEGV on unknown address" not in report:
        return False
    stack = report.split("\n\n", 1)[0]
    if "kolvex.cpython" not in stack:
        return True
    inside = stack.split("kolvex.cpython", 1)[0]
    return any(name in inside for name in HANDED_ON)


def report_to_stderr():
    """Under the sanitizers, a child's report goes to its log, where the
    sweep reads it, not to the files that fail scripts/sanitize as a whole:
    the sweep itself fails on kolvex's faults and lists the interpreter's."""
    if not os.environ.get("KOLVEX_SANITIZED"):
        return
    import ctypes

    try:
        set_path = ctypes.CDLL(None).__sanitizer_set_report_path
    except AttributeError:
        return
    set_path(b"stderr")


def in_child(func, log):
    """func() in a forked child: its report, or what ended the child."""
    read_end, write_end = os.pipe()
    if TRACE:
        print("child", getattr(func, "swept_n", "?"), file=sys.stderr, flush=True)
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        fd = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        os.dup2(fd, 1)
        os.dup2(fd, 2)
        faulthandler.enable()
        report_to_stderr()
        try:
            report = func()
        except BaseException as e:  # noqa: B036
            report = {"ok": False, "fired": False, "problem": f"sweep child failed: {e!r}"}
        os.write(write_end, json.dumps(report).encode())
        os._exit(0)
    os.close(write_end)
    data = b""
    killed = False
    deadline = time.monotonic() + CHILD_TIMEOUT
    while True:
        left = deadline - time.monotonic()
        ready, _, _ = select.select([read_end], [], [], max(left, 0))
        if not ready:
            os.kill(pid, signal.SIGKILL)
            killed = True
            break
        chunk = os.read(read_end, 65536)
        if not chunk:
            break
        data += chunk
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    if data:
        return json.loads(data)
    with open(log, errors="replace") as f:
        text = f.read()
    # A sanitizer's report is told from its start, where it names the fault.
    start = text.find("ERROR: AddressSanitizer")
    tail = text[start:start + 4000] if start >= 0 else text[-2000:]
    if killed:
        return {"ok": False, "fired": False, "problem": f"stuck: still running after {CHILD_TIMEOUT:g} s"}
    if start >= 0 and in_the_interpreter(text[start:]):
        return {"ok": False, "fired": False, "problem": None, "interpreter": tail[:300]}
    how = f"signal {-os.waitstatus_to_exitcode(status)}" if os.WIFSIGNALED(status) else f"exit {os.waitstatus_to_exitcode(status)}"
    return {"ok": False, "fired": False, "problem": f"child ended by {how}: {tail}"}


def path_length(kind, call, log, baseline):
    """The number of Ns to sweep: counted calls of an unarmed run, or the
    first N at which allocations failing from it on leave the call alone."""
    if kind == "calls":
        import _native_faults

        _native_faults.arm(1 << 60, Swept)
        attempt(call)
        counted = _native_faults.disarm()[0]
        return counted

    def succeeds(n):
        def run():
            return {"ok": untouched(faulted_call("alloc", call, n, None)[0], baseline)}
        run.swept_n = n
        return in_child(run, log)["ok"]

    high = 1
    while not succeeds(high):
        high *= 2
        if high > 1 << 24:
            raise RuntimeError("no N at which the call succeeds")
    low = high // 2
    while low + 1 < high:
        middle = (low + high) // 2
        if succeeds(middle):
            high = middle
        else:
            low = middle
    return high


def spread(every, length, budget, one_run):
    """The step between Ns: every Kth, or wider where the budget would not
    reach the path's end, so that the samples span the whole path."""
    step = every if every > 0 else 1
    if not budget or length == 0:
        return step
    started = time.monotonic()
    one_run()
    cost = time.monotonic() - started
    return max(step, int(length * cost / budget) + 1)


def sweep(name, call, kind, every, refcount, log, budget=0.0, refcount_every=1):
    ok, value = attempt(call)
    baseline = None if ok else type(value)
    length = path_length(kind, call, log, baseline)
    def timing_run():
        return child(kind, call, length // 2, Swept, False, baseline)

    step = spread(every, length, budget, lambda: in_child(timing_run, log))
    ns = sorted(set(range(0, length, step)) | ({length - 1} if length else set()))
    raise_types = [Swept, KeyboardInterrupt] if kind == "calls" else [None]
    faults = []
    runs = 0
    started = time.monotonic()
    stopped_at = None
    interpreter = []
    for turn, raise_type in enumerate(raise_types):
        for index, n in enumerate(ns):
            if budget and time.monotonic() - started > budget:
                stopped_at = n
                break
            # Sampled, the reference check takes each N with one of the
            # exceptions in turn, so that every swept N is checked once.
            counted = refcount and (index + turn) % refcount_every == 0
            report = in_child(lambda: child(kind, call, n, raise_type, counted, baseline), log)
            runs += 1
            if report["problem"]:
                faults.append({"n": n, "raise": getattr(raise_type, "__name__", None),
                               "problem": report["problem"]})
            if report.get("interpreter"):
                interpreter.append({"n": n, "problem": report["interpreter"]})
    return {"entry": name, "kind": kind, "length": length, "runs": runs, "faults": faults,
            "interpreter_faults": interpreter, "stopped_at": stopped_at}


def import_sweep(kind, every, refcount, log, budget=0.0):
    """`import kolvex` itself: the package's module statements and the
    extension's setup, each N in a child of a driver that never imported it."""
    assert "kolvex" not in sys.modules

    def fresh_import():
        import kolvex  # noqa: F401

    def env_armed(n, raise_type):
        os.environ["KOLVEX_FAULT_AT"] = f"{n}:{raise_type.__name__}"
        try:
            outcome = attempt(fresh_import)
        finally:
            del os.environ["KOLVEX_FAULT_AT"]
        import _native_faults

        fired = _native_faults.disarm()[1]
        return outcome, fired

    if kind == "calls":
        def count():
            os.environ["KOLVEX_FAULT_AT"] = str(1 << 60)
            fresh_import()
            import _native_faults

            return {"ok": True, "length": _native_faults.disarm()[0]}
        length = in_child(count, log)["length"]
    else:
        length = path_length("alloc", fresh_import, log, None)
    def timing_run():
        faulted_call(kind, fresh_import, length // 2, None) if kind == "alloc" else env_armed(length // 2, Swept)
        return {"ok": True, "problem": None}

    step = spread(every, length, budget, lambda: in_child(timing_run, log))
    ns = sorted(set(range(0, length, step)) | ({length - 1} if length else set()))
    faults = []
    interpreter = []
    runs = 0
    started = time.monotonic()
    stopped_at = None
    for raise_type in ([None] if kind == "alloc" else [None, KeyboardInterrupt]):
        for n in ns:
            if budget and time.monotonic() - started > budget:
                stopped_at = n
                break

            def run():
                before = set(sys.modules)
                if kind == "alloc":
                    outcome, fired = faulted_call("alloc", fresh_import, n, None)
                else:
                    outcome, fired = env_armed(n, raise_type or Exception)
                problem = judge(kind, outcome, fired, None)
                if problem is None:
                    # What the failed import left half made is made anew: a
                    # package whose import was interrupted keeps the
                    # submodules it had imported, whoever imports it.
                    for module in set(sys.modules) - before:
                        del sys.modules[module]
                    again = attempt(fresh_import)
                    if not again[0]:
                        problem = f"the import fails afterwards: {again[1]!r}"
                return {"ok": outcome[0], "fired": fired is not None, "problem": problem}
            report = in_child(run, log)
            runs += 1
            if report["problem"]:
                faults.append({"n": n, "raise": getattr(raise_type, "__name__", "Injected"),
                               "problem": report["problem"]})
            if report.get("interpreter"):
                interpreter.append({"n": n, "problem": report["interpreter"]})
    return {"entry": IMPORT_ENTRY, "kind": kind, "length": length, "runs": runs, "faults": faults,
            "interpreter_faults": interpreter, "stopped_at": stopped_at}


REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def release_commit():
    """The commit that dated the current version's section of CHANGELOG.md
    (the release: there are no tags), the version read from pyproject.toml."""
    import re
    import tomllib

    with open(os.path.join(REPO, "pyproject.toml"), "rb") as f:
        version = tomllib.load(f)["project"]["version"]
    heading = f"^## {re.escape(version)} - "
    commit = subprocess.run(["git", "log", "-1", "--format=%H", f"-G{heading}", "--", "CHANGELOG.md"],
                            cwd=REPO, capture_output=True, text=True, check=True).stdout.strip()
    if not commit:
        raise SystemExit(f"sweeps: no commit of CHANGELOG.md dates version {version}; give --changed REV")
    return commit


def changed_sources(revision):
    """The native sources changed since revision (the test build's countdown aside)."""
    names = subprocess.run(["git", "diff", "--name-only", revision, "--", "src"], cwd=REPO,
                           capture_output=True, text=True, check=True).stdout.split()
    return sorted(n for n in names if not n.startswith("src/faults/") and n.endswith((".cpp", ".hpp")))


def source_of(site):
    """'.../src/x/y.cpp:12' -> 'src/x/y.cpp', the file as the repository names it."""
    parts = site.rpartition(":")[0].split("/")
    for i, part in enumerate(parts):
        if part == "src" and os.path.exists(os.path.join(REPO, *parts[i:])):
            return "/".join(parts[i:])
    return None


def traced_sources(call):
    """The native sources whose calls into Python an unarmed run of call makes."""
    import _native_faults

    _native_faults.arm(1 << 60, Swept)
    _native_faults.trace()
    attempt(call)
    sites = _native_faults.sites()
    _native_faults.disarm()
    return {source_of(site) for site in sites} - {None}


def import_sources(log):
    """traced_sources() of `import kolvex`, in a child of a driver that never imported it."""
    def run():
        os.environ["KOLVEX_FAULT_AT"] = str(1 << 60)
        os.environ["KOLVEX_FAULT_TRACE"] = "1"
        import kolvex  # noqa: F401
        import _native_faults

        sites = _native_faults.sites()
        _native_faults.disarm()
        return {"ok": True, "problem": None, "sources": sorted({source_of(s) for s in sites} - {None})}
    return set(in_child(run, log).get("sources", []))


def touched(changed, sources):
    """The changed files a path runs: its sources, and the header of each."""
    ran = sources | {s.rsplit(".", 1)[0] + ".hpp" for s in sources}
    return sorted(set(changed) & ran)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--kind", choices=["calls", "alloc"], default="calls")
    parser.add_argument("--every", type=int, default=1, help="sweep every Kth N (1: all)")
    parser.add_argument("--refcount", action="store_true", help="check the reference count per failing call")
    parser.add_argument("--refcount-every", type=int, default=1, metavar="K",
                        help="with --refcount, check every Kth swept N of each exception, "
                             "the exceptions in turn (1: all)")
    parser.add_argument("--budget", type=float, default=0.0,
                        help="seconds per entry point after which its sweep stops (0: none)")
    parser.add_argument("--only", type=int, default=None,
                        help="run this one N in the driver itself, unforked (for a debugger)")
    parser.add_argument("--changed", nargs="?", const="", default=None, metavar="REV",
                        help="sweep at every N the entry points whose paths run native sources "
                             "changed since REV (default: the release's commit); with --list, "
                             "name them and the files")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("names", nargs="*", help="entry points (all by default)")
    args = parser.parse_args()
    # An interrupt that kolvex delivers again (PyErr_SetInterrupt) is
    # dropped where SIGINT is ignored, as in a script's background job: the
    # sweep needs Python's own handler to tell it from one swallowed.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    if args.refcount_every < 1:
        parser.error("--refcount-every takes K >= 1")
    # What the entry points print goes to stderr; stdout carries the report alone.
    out = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    log = tempfile.mkstemp(prefix="kolvex-sweep-child-")[1]
    results = []
    names = args.names
    selection = None
    if args.changed is not None:
        # No sampling and no budget: the full sweep of what changed.
        args.every, args.budget, args.refcount_every = 1, 0.0, 1
        revision = args.changed or release_commit()
        changed = changed_sources(revision)
        selection = {"revision": revision, "changed": changed, "entries": {}}
        # A changed file that no path's counted calls reach cannot be told
        # apart: then every entry point is swept.
        reached = set()
        sources = import_sources(log)
        reached |= set(touched(changed, sources))
        if touched(changed, sources) and (not names or IMPORT_ENTRY in names):
            selection["entries"][IMPORT_ENTRY] = touched(changed, sources)
            if not args.list:
                results.append(import_sweep(args.kind, 1, args.refcount, log))
        names = [n for n in names if n != IMPORT_ENTRY]
    if names == [IMPORT_ENTRY]:
        results.append(import_sweep(args.kind, args.every, args.refcount, log, args.budget))
    else:
        root = make_project()
        os.chdir(root)
        sys.path.insert(0, os.path.join(root, "src"))
        table = entries(root)
        if selection is not None:
            traced = {}
            for name in names or table:
                call = table[name]
                if name in FACTORIES:
                    call = call()
                attempt(call)
                traced[name] = traced_sources(call)
                reached |= set(touched(changed, traced[name]))
            unreached = sorted(set(changed) - reached)
            selection["unreached"] = unreached
            for name, sources in traced.items():
                if touched(changed, sources) or unreached:
                    selection["entries"][name] = touched(changed, sources)
            names = [n for n in traced if n in selection["entries"]]
            print(f"sweeps: since {revision[:12]}, {len(changed)} native files changed; "
                  f"sweeping {sorted(selection['entries'])}"
                  + (f" (every entry point: no path reaches {unreached})" if unreached else ""),
                  file=sys.stderr)
            if args.list:
                json.dump(selection, out, indent=1)
                print(file=out)
                return 0
            if not names:
                json.dump(results, out)
                print(file=out)
                return 0
        if args.list:
            print("\n".join([*table, IMPORT_ENTRY]), file=out)
            return 0
        unknown = set(names) - set(table)
        if unknown:
            parser.error(f"unknown entry points: {sorted(unknown)} (one of {IMPORT_ENTRY} or {list(table)}; "
                         f"{IMPORT_ENTRY} alone)")
        for name in names or table:
            call = table[name]
            if name in FACTORIES:
                call = call()
            # Warm: imports done and caches filled before the first N.
            attempt(call)
            attempt(call)
            if args.only is not None:
                ok, value = attempt(call)
                report = child(args.kind, call, args.only, Swept, args.refcount, None if ok else type(value))
                print(f"{name} at {args.only}: {report}", file=out)
                continue
            started = time.monotonic()
            result = sweep(name, call, args.kind, args.every, args.refcount, log, args.budget,
                           args.refcount_every)
            result["seconds"] = round(time.monotonic() - started, 2)
            results.append(result)
    os.unlink(log)
    json.dump(results, out)
    print(file=out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
