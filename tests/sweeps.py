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
import io
import json
import os
import re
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


# The project `kolvex check` runs on in its entries: a kolvex project whose
# test dependency group includes another, with a testpaths and a conftest.py.
CHECK_PROJECT = {
    "pyproject.toml": textwrap.dedent("""\
        [build-system]
        requires = ["kolvex"]
        build-backend = "kolvex"

        [dependency-groups]
        test = ["pytest>=8", {include-group = "more"}]
        more = ["six"]

        [tool.pytest.ini_options]
        testpaths = ["tests"]
        """),
    "setup.cfg": "[metadata]\nname = checked\nversion = 1.0\n",
    "src/checked/__init__.py": "",
    "tests/conftest.py": "",
    "tests/test_checked.py": "def test_one():\n    pass\n",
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


def check_stage(cmd):
    """Which of the check's children a command starts."""
    if "--build-wheel" in cmd:
        return "build-" + cmd[-1]
    for mark, name in ((["-m", "venv"], "venv"), (["pip", "install"], "install"), (["-m", "pytest"], "pytest")):
        if any(cmd[i:i + 2] == mark for i in range(len(cmd))):
            return name
    raise AssertionError(f"the check started {cmd}")


def junit(cases):
    """pytest's JUnit XML (xunit1, with each test's file) of (name, status, message)."""
    rows = []
    for name, status, message in cases:
        classname, _, test = name.rpartition("::")
        file = classname.split("::")[0]
        classes = ".".join([file[:-3].replace("/", "."), *classname.split("::")[1:]])
        body = {
            "passed": "",
            "failed": f'<failure message="{message}">def {test}():\n&gt;   {message}\nE   {message}</failure>',
            "skipped": '<skipped type="pytest.skip" message="not here">tests/test_checked.py:9: not here</skipped>',
            "xfailed": '<skipped type="pytest.xfail" message="known" />',
        }[status]
        rows.append(f'<testcase classname="{classes}" name="{test}" file="{file}" line="1" time="0.01">{body}</testcase>')
    return ('<?xml version="1.0" encoding="utf-8"?><testsuites><testsuite name="pytest" errors="0">'
            + "".join(rows) + "</testsuite></testsuites>")


# The suite's results as the stand-in pytest gives them, per run: the first
# runs and the second run of the tests that failed only compiled.
SUITE = {
    "plain": [("tests/test_checked.py::test_one", "passed", ""),
              ("tests/test_checked.py::Tests::test_source", "passed", ""),
              ("tests/test_checked.py::test_flaky", "passed", ""),
              ("tests/test_checked.py::test_both", "failed", "AssertionError: both"),
              ("tests/test_checked.py::test_skip", "skipped", ""),
              ("tests/test_checked.py::test_xfail", "xfailed", "")],
    "compiled": [("tests/test_checked.py::test_one", "passed", ""),
                 ("tests/test_checked.py::Tests::test_source", "failed", "OSError: could not get source code"),
                 ("tests/test_checked.py::test_flaky", "failed", "AssertionError: once"),
                 ("tests/test_checked.py::test_both", "failed", "AssertionError: both"),
                 ("tests/test_checked.py::test_skip", "skipped", ""),
                 ("tests/test_checked.py::test_xfail", "xfailed", "")],
    "rerun-plain": [("tests/test_checked.py::Tests::test_source", "passed", ""),
                    ("tests/test_checked.py::test_flaky", "passed", "")],
    "rerun-compiled": [("tests/test_checked.py::Tests::test_source", "failed", "OSError: could not get source code"),
                       ("tests/test_checked.py::test_flaky", "passed", "")],
}
PASSING = {kind: [(name, "passed", "") if status == "failed" else (name, status, message)
                  for name, status, message in cases] for kind, cases in SUITE.items()}
FAILED_BUILD = "\n".join(["Nuitka: starting", "FATAL: the C compiler stopped", *map(str, range(20)), ""])
BYTECODE = "kolvex: checked.data ship as bytecode inside the native module\n"


class StandInChild(subprocess.Popen):
    """subprocess.Popen as `kolvex check` calls it, by name: each child writes
    first what the real one leaves behind (the wheel, pytest's JUnit XML),
    then a real child starts that says what the real one would and ends at
    once, leaving a process of its group running (as a compiler's children
    may), which the check must end. `scenario` says what each stage gives:
    {stage: exit status, or a callable of the command for the output}."""
    scenario = {}
    groups = []

    def __init__(self, cmd, **kwargs):
        cmd = [str(c) for c in cmd]
        stage = check_stage(cmd)
        status, text = 0, ""
        if stage.startswith("build-"):
            out = cmd[-2]
            os.makedirs(out, exist_ok=True)
            if self.scenario.get(stage, 0) == 0:
                with open(os.path.join(out, "checked-1.0-py3-none-any.whl"), "wb"):
                    pass
            text = BYTECODE if stage == "build-compiled" else ""
        if stage == "pytest":
            report = next(arg.partition("=")[2] for arg in cmd if arg.startswith("--junitxml="))
            kind = os.path.basename(os.path.dirname(report))
            if os.path.basename(report) == "rerun.xml":
                kind = "rerun-" + kind
            cases = self.scenario.get("suite", SUITE)[kind]
            if cases is not None:
                with open(report, "w") as f:
                    f.write(junit(cases))
        status = self.scenario.get(stage, 0)
        if stage.startswith("build-") and status:
            text = FAILED_BUILD
        super().__init__(["/bin/sh", "-c", 'printf "%s" "$1"; sleep 60 & exit "$2"', "sh", text, str(status)],
                         **kwargs)
        self.groups.append(self.pid)


def left_running(groups):
    """The processes of these process groups still running (zombies aside)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rpartition(")")[2].split()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[2]) in groups:
            found.append(int(entry))
    return found


def strays():
    """What the check's children left running once the call is over, each
    killed: none unless the check lost track of a child."""
    groups = set(StandInChild.groups)
    StandInChild.groups = []
    if not groups:
        return None
    deadline = time.monotonic() + 2
    while True:
        found = left_running(groups)
        # SIGKILL is sent, not yet delivered: a moment for it.
        if not found or time.monotonic() > deadline:
            break
        time.sleep(0.02)
    # Those found alone: a group that is gone may have left its id to
    # another process by now.
    for pid in found:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    return f"the check's children left running: {found}" if found else None


SERVERS = {}
spaces = iter(range(1 << 30))
NGINX_CONF = """
    worker_processes 1;
    pid {base}/nginx.pid;
    error_log {base}/error.log;
    events {{ worker_connections 256; }}
    http {{
        access_log off;
        client_body_temp_path {base}/tmp;
        proxy_temp_path {base}/tmp;
        fastcgi_temp_path {base}/tmp;
        uwsgi_temp_path {base}/tmp;
        scgi_temp_path {base}/tmp;
        server {{
            listen 127.0.0.1:{port};
            root {base}/www;
            dav_methods PUT DELETE;
            create_full_put_path on;
            dav_access user:rw;
        }}
    }}
"""


def server_port(kind):
    """The port of a server of the driver's own on 127.0.0.1 ("redis", or
    "http": nginx with WebDAV's PUT), started on first use and stopped when
    the driver exits."""
    if kind in SERVERS:
        return SERVERS[kind]
    program = {"redis": "redis-server", "http": "nginx"}[kind]
    found = shutil.which(program) or shutil.which(program, path="/usr/sbin:/sbin")
    if found is None:
        raise RuntimeError(f"{program} is not installed (scripts/servers installs it)")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    base = None
    if kind == "redis":
        argv = [found, "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                "--appendonly", "no", "--databases", "100000"]
    else:
        base = tempfile.mkdtemp(prefix="kolvex-sweep-nginx-")
        for folder in ("www", "tmp"):
            os.mkdir(os.path.join(base, folder))
        conf = os.path.join(base, "nginx.conf")
        with open(conf, "w") as f:
            f.write(("user root;\n" if os.geteuid() == 0 else "") + NGINX_CONF.format(base=base, port=port))
        argv = [found, "-c", conf, "-p", base, "-g", "daemon off;"]
    # Started outside the sanitizers the sweep may run under: the server is
    # not what is checked.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    driver = os.getpid()

    def stop():
        if os.getpid() == driver:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            if base is not None:
                shutil.rmtree(base, ignore_errors=True)

    atexit.register(stop)
    deadline = time.monotonic() + 20
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            break
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{program} did not start") from None
            time.sleep(0.05)
    SERVERS[kind] = port
    return port


def redis_url():
    """(space) -> the url of a database of the driver's redis-server."""
    port = server_port("redis")
    return lambda space: f"redis://127.0.0.1:{port}/{space % 100000}"


def http_url():
    """(space) -> the url of a folder of the driver's nginx."""
    port = server_port("http")
    return lambda space: f"http://127.0.0.1:{port}/{space}"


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
        # With a remote, the hit runs in a second, empty cache directory, so
        # that what it restores comes from the server.
        second_dir = tempfile.mkdtemp(prefix="kolvex-sweep-cache-") if remote else cache_dir

        def setup(**kw):
            wrapped = commands.check_call
            for where in (cache_dir, second_dir):
                os.environ["KOLVEX_CACHE_DIR"] = env["KOLVEX_CACHE_DIR"] = where
                seen.append(wrapped(list(command), cwd=root, env=env))

        old_env = {name: os.environ.get(name) for name in settings}
        os.environ.update(settings)
        ks.setup = setup
        try:
            ks.create()
            return seen, sorted(os.listdir(cache_dir)), sorted(os.listdir(second_dir))
        finally:
            ks.setup = lambda **kw: None
            for name, value in old_env.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value
            shutil.rmtree(cache_dir, ignore_errors=True)
            shutil.rmtree(second_dir, ignore_errors=True)
            shutil.rmtree(out_dir, ignore_errors=True)

    def told(status):
        # kolvex check ends an interrupted run with its exit status 130.
        return INTERRUPTED if status == 130 else CheckStatus(status)

    check_root = tempfile.mkdtemp(prefix="kolvex-sweep-check-")
    for name, text in CHECK_PROJECT.items():
        path = os.path.join(check_root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    # Where the checks' work folders go: those that stay (a failing check
    # keeps its own) go with the driver.
    check_tmp = tempfile.mkdtemp(prefix="kolvex-sweep-work-")
    driver = os.getpid()
    atexit.register(lambda: os.getpid() == driver and shutil.rmtree(check_tmp, ignore_errors=True))
    atexit.register(lambda: os.getpid() == driver and shutil.rmtree(check_root, ignore_errors=True))

    def full_check(args, **scenario):
        """The whole check of CHECK_PROJECT, its children stand-ins."""
        # The compiled wheel needs Nuitka and mypy found; where this
        # interpreter has neither, bare modules that can be found stand in.
        import importlib.machinery
        import importlib.util

        for name in ("nuitka", "mypy"):
            module = sys.modules.get(name)
            if module is None and importlib.util.find_spec(name) is None:
                module = sys.modules[name] = types.ModuleType(name)
            if module is not None and getattr(module, "__spec__", None) is None:
                module.__spec__ = importlib.machinery.ModuleSpec(name, None)

        def call():
            here = os.getcwd()
            popen, tempdir = subprocess.Popen, tempfile.tempdir
            # The groups of this call's children alone: a list that grew
            # with every call would count as references leaked by it.
            StandInChild.scenario, StandInChild.groups = scenario, []
            os.chdir(check_root)
            subprocess.Popen, tempfile.tempdir = StandInChild, check_tmp
            # What it says, to tell a stop for a failed call from the one the
            # scenario makes (both exit 2), its work folder's name and the
            # times aside.
            said, stderr = io.StringIO(), sys.stderr
            sys.stderr = said
            try:
                status = told(kc.check([a.replace("{tmp}", check_tmp) for a in args]))
            finally:
                subprocess.Popen, tempfile.tempdir, sys.stderr = popen, tempdir, stderr
                os.chdir(here)
            if isinstance(status, CheckStatus):
                status.said = re.sub(r"kolvex-check-\w+|\d+\.\d s", "*", said.getvalue())
            return status
        return call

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
        "cached_compile_http": lambda: cached_compile(http_url()),
        "get_requires_for_build_wheel": real(kolvex.get_requires_for_build_wheel),
        "get_requires_for_build_sdist": real(kolvex.get_requires_for_build_sdist),
        "prepare_metadata_for_build_wheel": real(kolvex.prepare_metadata_for_build_wheel, metadata_dir),
        "check_usage": quiet_check(["--help"]),
        "check_bad_arguments": quiet_check(["--frob"]),
        "check_not_a_project": lambda: told(kc.check([])),
        "main_usage": quiet_check(["--json"]),
        # Both wheels pass: the report written, the work folder removed.
        "check_passes": full_check(["--json", "{tmp}/report.json"], suite=PASSING),
        # Failures only compiled, one with a known cause, one that passes when
        # run again; the work folder kept.
        "check_compiled_only": full_check(["--keep", "--with", "six", "--json", "{tmp}/report.json",
                                           "--", "-x"]),
        # The compiled wheel cannot be built: its log's FATAL line said.
        "check_build_fails": full_check([], **{"build-compiled": 1}),
        # The plain run's dependencies cannot be installed; the compiled
        # run's pytest writes no report.
        "check_install_fails": full_check([], install=1),
        "check_pytest_writes_nothing": full_check([], suite=dict(SUITE, plain=None)),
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
    that it raises unfaulted too (an entry point given bad input), or for
    kolvex check the exit status it ends with unfaulted."""
    ok, value = outcome
    if isinstance(baseline, CheckStatus):
        return ok and isinstance(value, CheckStatus) and value.same(baseline)
    if ok or baseline is None:
        return ok
    return type(value) is baseline and not any(isinstance(e, MemoryError) for e in chain(value))


INTERRUPTED = "interrupted (exit status 130)"


class CheckStatus(int):
    """kolvex check's exit status, as an entry point returns it, with what
    it said on stderr where the entry keeps that (`said`)."""

    said = None

    def __repr__(self):
        return f"{int(self)} (its last lines: {self.said[-600:]!r})" if self.said else str(int(self))

    def same(self, other):
        return self == other and self.said == other.said


def setuptools_raised(exc):
    """Whether setuptools' (or its distutils') own Python code raised an
    error of exc's chain: where a failed allocation made one of its calls
    fail, setuptools may catch that MemoryError as any Exception and go on
    to fail otherwise (seen: egg_info's "Cannot update time stamp of
    directory", an OSError of os.utime, with no MemoryError left in the
    chain). kolvex's native code has no frames of its own, so an error it
    raises ends in the frame of the Python code that called it, or in a
    module it called (os, io), never inside setuptools."""
    for e in chain(exc):
        tb = e.__traceback__
        while tb is not None and tb.tb_next is not None:
            tb = tb.tb_next
        path = tb.tb_frame.f_code.co_filename if tb is not None else ""
        if isinstance(e, Exception) and ("/setuptools/" in path or "/distutils/" in path):
            return True
    return False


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
    if ok and isinstance(value, CheckStatus) and isinstance(fired, Swept) and value != 2 and not getattr(
            fired, "swept_cleared_at", None):
        # A failed call of the check's own stops it with status 2, said.
        return f"the failed call ended the check with exit status {value}"
    if ok and isinstance(baseline, CheckStatus) and not untouched(outcome, baseline):
        # The check prints the failure it stops for and exits 2: for it, the
        # clean error of a failed call or allocation. A line that cannot be
        # written to sys.stderr for want of memory goes to the C stderr.
        if value == 2 and (kind == "alloc" or isinstance(fired, Swept)):
            return None
        if kind == "alloc" and value == baseline:
            return None
        if kind == "calls" and isinstance(fired, KeyboardInterrupt):
            return f"the interrupt was swallowed (cleared at {getattr(fired, 'swept_cleared_at', '?')})"
        return f"the check ended with exit status {value}, not {baseline}, with {fired!r} raised"
    if untouched(outcome, baseline):
        if kind == "calls" and isinstance(fired, KeyboardInterrupt):
            return f"the interrupt was swallowed (cleared at {getattr(fired, 'swept_cleared_at', '?')})"
        return None
    if kind == "alloc":
        if not any(isinstance(e, MemoryError) for e in chain(value)) and not setuptools_raised(value):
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
    problem = judge(kind, outcome, fired, baseline) or strays()
    if problem is None and kind == "alloc" and not outcome[0] and not any(
            isinstance(e, MemoryError) for e in chain(outcome[1])) and not untouched(outcome, baseline):
        # Excused by judge(): listed with the interpreter's, not failed.
        report["interpreter"] = f"setuptools raised {outcome[1]!r} with no MemoryError left in its chain"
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
    if problem is None and LEAKS:
        outcome = fired = again = None
        gc.collect()
        found = leaks_of_ours()
        if found:
            problem = f"{len(found)} leaks from kolvex's code: {found[0]}"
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
    if not (os.environ.get("KOLVEX_SANITIZED") or LEAKS):
        return
    import ctypes

    try:
        set_path = ctypes.CDLL(None).__sanitizer_set_report_path
    except AttributeError:
        return
    set_path(b"stderr")


# Set by --leaks: each child ends with LeakSanitizer's check of its heap.
LEAKS = False
# A leak is kolvex's when its allocation was asked for by kolvex's code: the
# stack reaches a frame of the extension (by its file, or by a source file
# of this checkout once symbolized) before any frame of Python code. What
# Python code called from kolvex leaves unreachable is the interpreter's
# (its own failure paths leak under a failing call), and a reference to
# such an object that kolvex keeps is what the debug interpreter's counts
# check.
OURS = ("kolvex.cpython", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src", ""))
PYTHON_CODE = "_PyEval_EvalFrameDefault"


def asked_by_us(block):
    for line in block.splitlines():
        if not line.lstrip().startswith("#"):
            continue
        if any(mark in line for mark in OURS):
            return True
        if PYTHON_CODE in line:
            return False
    return False


def leaks_of_ours():
    """LeakSanitizer's check, now, in this child: the leaks whose stack has
    a frame of kolvex's (their reports, short), or [] when there are none."""
    import ctypes

    runtime = ctypes.CDLL(None)
    # The report to a file of its own, read here, then to stderr again.
    prefix = tempfile.mktemp(prefix="kolvex-sweep-leaks-")
    runtime.__sanitizer_set_report_path(prefix.encode())
    try:
        found = runtime.__lsan_do_recoverable_leak_check()
    finally:
        runtime.__sanitizer_set_report_path(b"stderr")
    path = f"{prefix}.{os.getpid()}"
    if not found or not os.path.exists(path):
        return []
    with open(path, errors="replace") as f:
        text = f.read()
    os.unlink(path)
    blocks = text.split("\n\n")
    return [block.strip()[:1500] for block in blocks
            if block.lstrip().startswith(("Direct leak", "Indirect leak")) and asked_by_us(block)]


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
    baseline = (value if isinstance(value, CheckStatus) else None) if ok else type(value)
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
    parser.add_argument("--leaks", action="store_true",
                        help="each child ends with LeakSanitizer's check, failing on a leak from kolvex's "
                             "code (under the sanitizers with detect_leaks=1:leak_check_at_exit=0 and, for "
                             "whole stacks through the interpreter, fast_unwind_on_malloc=0)")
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
    if args.leaks:
        options = os.environ.get("ASAN_OPTIONS", "")
        if "detect_leaks=1" not in options or "leak_check_at_exit=0" not in options:
            parser.error("--leaks needs ASAN_OPTIONS with detect_leaks=1:leak_check_at_exit=0 (and LD_PRELOAD "
                         "of the sanitizers' runtimes)")
        global LEAKS
        LEAKS = True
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
                report = child(args.kind, call, args.only, Swept, args.refcount, (value if isinstance(value, CheckStatus) else None) if ok else type(value))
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
