"""`kolvex check`: its place in the extension's frame, and the check itself on a
small project whose suite meets each known difference of a compiled wheel."""

import importlib
import json
import os
import subprocess
import sys
import textwrap
import time
import uuid
from pathlib import Path

import pytest

import kolvex
from conftest import run_python

Loader = type(kolvex.__loader__)
CONSOLE_SCRIPT = Path(sys.executable).parent / "kolvex"


def run(cmd, cwd, **kwargs):
    # A failing check keeps its work folder (made by tempfile): beside the project, in the test's folder.
    env = dict(os.environ, TMPDIR=str(Path(cwd).parent))
    return subprocess.run([str(c) for c in cmd], cwd=cwd, env=env, capture_output=True, text=True, **kwargs)


def test_importing_kolvex_leaves_the_check_unloaded():
    out = run_python(
        """
        import sys
        import kolvex
        before = set(sys.modules)
        import kolvex.check
        print("kolvex.check" in before, sorted(set(sys.modules) - before))
        """
    ).stdout.split(maxsplit=1)
    # The check imports what it uses only when it runs.
    assert out == ["False", "['kolvex.check']\n"]


def test_check_row_is_served_like_the_others():
    spec = Loader.find_spec("kolvex.check")
    assert spec.loader is Loader and spec.submodule_search_locations is None
    assert spec.origin == str(Path(kolvex.__file__).parent / "check.py")
    assert Loader.is_package("kolvex.check") is False
    check = importlib.import_module("kolvex.check")
    assert check.__loader__.name == "kolvex.check"
    assert check.__doc__ is None and callable(check.main)


@pytest.mark.parametrize("name", ["kolvex.build", "kolvex.setup", "kolvex.check"])
def test_get_code_of_a_row_runs_its_statements_in_a_module(name):
    # As runpy runs it: a module of another name, with the package of the row.
    out = run_python(
        f"""
        import sys, types
        import kolvex
        loader = type(kolvex.__loader__)
        code = loader.get_code({name!r})
        module = types.ModuleType("run_here")
        module.__loader__ = loader
        module.__package__ = "kolvex"
        sys.modules["run_here"] = module
        exec(code, module.__dict__)
        print(code.co_filename == loader.find_spec({name!r}).origin, loader.get_source({name!r}))
        print(sorted(n for n in ("default", "create", "main", "__version__") if n in vars(module)))
        """
    ).stdout.splitlines()
    assert out[0] == "True None"
    assert out[1] == {
        "kolvex.build": "['default']",
        "kolvex.setup": "['create']",
        "kolvex.check": "['main']",
    }[name]


def test_get_code_outside_the_table():
    with pytest.raises(ImportError, match="cannot handle 'json'"):
        Loader.get_code("json")
    with pytest.raises(ImportError):
        Loader.get_source("kolvex.nothing")
    # Only a module's own namespace can take a row's statements.
    with pytest.raises(TypeError, match="namespace of a module"):
        exec(Loader.get_code("kolvex.check"), {"__loader__": Loader, "__name__": "nowhere"})


@pytest.mark.parametrize(
    "cmd, status, stream, text",
    [
        ([CONSOLE_SCRIPT], 2, "stderr", "usage: kolvex check"),
        ([CONSOLE_SCRIPT, "--help"], 0, "stdout", "usage: kolvex check"),
        ([CONSOLE_SCRIPT, "check", "--help"], 0, "stdout", "usage: kolvex check"),
        ([CONSOLE_SCRIPT, "frob"], 2, "stderr", "unknown command 'frob'"),
        ([CONSOLE_SCRIPT, "check", "--frob"], 2, "stderr", "unknown argument '--frob'"),
        ([CONSOLE_SCRIPT, "check", "--json"], 2, "stderr", "--json needs a value"),
        ([sys.executable, "-m", "kolvex.check", "--help"], 0, "stdout", "python -m kolvex.check"),
        ([sys.executable, "-m", "kolvex.check"], 2, "stderr", "not a kolvex project"),
        ([sys.executable, "-m", "kolvex.build"], 0, "stdout", ""),
        ([CONSOLE_SCRIPT, "--version"], 0, "stdout", f"kolvex {kolvex.__version__}\n"),
    ],
)
def test_command_lines(tmp_path, cmd, status, stream, text):
    proc = run(cmd, tmp_path)
    assert proc.returncode == status, proc.stderr
    assert text in getattr(proc, stream)


@pytest.mark.parametrize(
    "args, message",
    [
        (["--json", "missing/report.json"], "--json 'missing/report.json': there is no folder {root}/missing"),
        (["--json", "."], "--json '.' is a folder, not a file"),
        (["--json", "pyproject.toml/report.json"], "--json 'pyproject.toml/report.json': there is no folder {root}/pyproject.toml"),
        (["--with", "--keep"], "--with needs a value, not '--keep'"),
        (["--with", ""], "--with needs a value, not ''"),
        (["--json", "-"], "--json needs a value, not '-'"),
    ],
)
def test_bad_arguments_stop_the_check_before_any_work(differ, args, message):
    proc = run([CONSOLE_SCRIPT, "check", *args], differ)
    assert proc.returncode == 2, proc.stdout + proc.stderr
    # One line, and nothing built or run first.
    assert proc.stderr == "kolvex check: " + message.format(root=differ) + "\n"
    assert proc.stdout == ""


# A project whose suite meets each known difference of a compiled wheel once,
# with one test that passes in both and one that fails in both.
DIFFER = {
    "pyproject.toml": """\
        [build-system]
        requires = ["kolvex[compile]"]
        build-backend = "kolvex"

        [dependency-groups]
        test = ["pytest"]
        """,
    "src/differ/__init__.py": '''\
        """One of each difference a compiled wheel makes."""

        __version__ = "1.0"
        __author__ = "Test"


        def greet(name: str) -> str:
            """Say hello."""
            return f"hello {name}"


        def halve(n: int) -> int:
            assert n % 2 == 0, "odd"
            return n // 2
        ''',
    "src/differ/platform_check.py": """\
        import sys


        def is_windows() -> bool:
            return sys.platform == "win32"
        """,
    # Run as a script, with no main block that would keep it as source.
    "src/differ/_script.py": 'print("script ran")\n',
    "tests/test_differ.py": """\
        import subprocess
        import sys

        import pytest

        import differ
        from differ import platform_check


        def test_greet():
            assert differ.greet("x") == "hello x"


        def test_docstring():
            assert differ.greet.__doc__ == "Say hello."


        def test_assert_checks_the_argument():
            with pytest.raises(AssertionError):
                differ.halve(3)


        def test_patched_platform(monkeypatch):
            monkeypatch.setattr(sys, "platform", "win32")
            assert platform_check.is_windows()


        def test_run_as_module():
            proc = subprocess.run([sys.executable, "-m", "differ._script"], capture_output=True, text=True)
            assert proc.returncode == 0, proc.stderr
            assert proc.stdout == "script ran\\n"


        def test_fails_in_both():
            assert differ.greet("y") == "hi y"
        """,
}

KEPT = """
[tool.kolvex]
source = ["differ.platform_check", "differ._script"]

[tool.kolvex.nuitka]
python-flag = false
"""


@pytest.fixture
def differ(tmp_path):
    root = tmp_path / "differ"
    for name, text in DIFFER.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(textwrap.dedent(text))
    return root


@pytest.mark.compile_heavy
def test_check_names_each_compiled_only_failure_with_its_cause(differ):
    proc = run([CONSOLE_SCRIPT, "check", "--json", differ / "report.json"], differ)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    report = json.loads((differ / "report.json").read_text())
    causes = {item["test"].rpartition("::")[2]: item for item in report["compiled_only"]}
    assert sorted(causes) == [
        "test_assert_checks_the_argument",
        "test_docstring",
        "test_patched_platform",
        "test_run_as_module",
    ]
    assert "removes assert statements" in causes["test_assert_checks_the_argument"]["cause"]
    assert 'python-flag = "no_docstrings"' in causes["test_assert_checks_the_argument"]["advice"]
    assert causes["test_docstring"]["message"] == "AssertionError: assert None == 'Say hello.'"
    assert "removes docstrings" in causes["test_docstring"]["cause"]
    assert "patches sys.platform" in causes["test_patched_platform"]["cause"]
    assert "[tool.kolvex] source" in causes["test_patched_platform"]["advice"]
    assert "differ._script, run with `python -m`" in causes["test_run_as_module"]["cause"]
    assert causes["test_run_as_module"]["advice"] == 'keep it as source: [tool.kolvex] source = ["differ._script"]'
    assert [item["test"].rpartition("::")[2] for item in report["failing_in_both"]] == ["test_fails_in_both"]
    # A small package: Nuitka compiles every module, and the report says of none that it is bytecode.
    assert report["bytecode"] == []
    assert "as bytecode" not in proc.stdout
    assert report["test_dependencies"] == "the dependency group 'test'"
    assert {kind: (run["passed"], run["failed"]) for kind, run in report["runs"].items()} == {
        "plain": (5, 1),
        "compiled": (1, 5),
    }
    assert report["exit_status"] == 1
    assert "Pass plain, fail compiled (4):" in proc.stdout
    assert "Fail in both, the suite's own (1):" in proc.stdout
    # Progress goes to stderr; the builds' own output only to their logs.
    assert "building the compiled wheel" in proc.stderr
    assert "running build_py" not in proc.stdout + proc.stderr
    # The source tree stays as it was.
    assert sorted(p.name for p in differ.iterdir()) == ["pyproject.toml", "report.json", "src", "tests"]


@pytest.mark.compile_heavy
def test_check_passes_once_the_differences_are_kept(differ):
    with (differ / "pyproject.toml").open("a") as pyproject:
        pyproject.write(KEPT)
    proc = run([sys.executable, "-m", "kolvex.check", "--", "-k", "not both"], differ)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Every test that passes plain passes compiled." in proc.stdout
    assert "plain: 5 passed, 0 failed" in proc.stdout
    assert "compiled: 5 passed, 0 failed" in proc.stdout


def not_kolvex(root):
    path = root / "pyproject.toml"
    path.write_text(path.read_text().replace('"kolvex"\n', '"setuptools.build_meta"\n', 1))


def no_tests(root):
    (root / "tests" / "test_differ.py").unlink()
    (root / "tests").rmdir()


def empty_tests(root):
    (root / "tests" / "test_differ.py").rename(root / "tests" / "helpers.py")


def option_as_requirement(root):
    path = root / "pyproject.toml"
    path.write_text(path.read_text().replace('test = ["pytest"]', 'test = ["pytest", "--index-url=http://127.0.0.1:9/"]'))


def paths_outside(root):
    # testpaths that leave the project are not copied (nor written to).
    with (root / "pyproject.toml").open("a") as pyproject:
        pyproject.write('\n[tool.pytest.ini_options]\ntestpaths = ["../elsewhere", "/tmp"]\n')


def no_code(root):
    (root / "src" / "differ" / "__init__.py").write_text("this is not Python\n")


def nuitka_fails(root):
    # Nuitka stops at once, far above the end of its log, with a FATAL: line.
    with (root / "pyproject.toml").open("a") as pyproject:
        pyproject.write('\n[tool.kolvex.nuitka]\ninclude-package = "no_such_package_here"\n')


# No Nuitka: importlib.util.find_spec answers None for it.
WITHOUT_NUITKA = "import sys; sys.modules['nuitka'] = None; import kolvex.check; sys.exit(kolvex.check.main())"


@pytest.mark.parametrize(
    "change, args, message",
    [
        (not_kolvex, [], "not a kolvex project: the [build-system] of"),
        (no_tests, [], "no tests found:"),
        (paths_outside, [], "no tests found:"),
        (option_as_requirement, [], "holds '--index-url=http://127.0.0.1:9/', which is no requirement"),
        (None, ["-c", WITHOUT_NUITKA], "Nuitka is not installed in this environment, so there is no compiled wheel"),
        (no_code, [], "the plain wheel could not be built"),
        (no_code, [], "the build failed: NameError: name 'this' is not defined"),
        pytest.param(nuitka_fails, [], "FATAL:", marks=pytest.mark.compile_heavy),
        pytest.param(empty_tests, [], "no tests found: pytest collected none", marks=pytest.mark.compile_heavy),
        pytest.param(
            None,
            ["--with", "/nonexistent/helper-1.0-py3-none-any.whl"],
            "a test dependency cannot be installed",
            marks=pytest.mark.compile_heavy,
        ),
    ],
)
def test_check_errors_stop_with_status_2(differ, change, args, message):
    if change is not None:
        change(differ)
    if args[:1] == ["-c"]:
        cmd = [sys.executable, *args, "check"]
    else:
        cmd = [CONSOLE_SCRIPT, "check", *args]
    proc = run(cmd, differ)
    assert proc.returncode == 2, proc.stdout + proc.stderr
    assert message in proc.stderr
    # What went wrong, never a traceback of kolvex's own.
    assert "Traceback" not in proc.stderr


# The check with subprocess.Popen wrapped as a test may wrap it: the
# compiled build made plain where the test needs no Nuitka
# (KOLVEX_TEST_PLAIN_ONLY), a failure of the call that starts one stage's
# child (KOLVEX_TEST_FAIL_AT: OSError, RuntimeError for pytest), and SIGINT sent when the check starts waiting for
# the child of one stage (KOLVEX_TEST_SIGNAL_AT), to the check alone or to its
# process group (KOLVEX_TEST_SIGNAL_TO), with that child's exit status written
# to KOLVEX_TEST_ENDED. For the compiled build it waits for Nuitka to be
# running below the child first. KOLVEX_TEST_STAGES, when set, names a file
# that gets a line as each child starts and as the wait for it ends. In a
# test build, KOLVEX_TEST_CLOSE_FAILS_AT makes the check's next call once one
# stage's child runs (its close of the child's log) raise
# KOLVEX_TEST_CLOSE_RAISES, with that child's id written to KOLVEX_TEST_CHILD.
WRAPPED = r"""
import os, signal, subprocess, sys, time
import kolvex.check

# Ctrl-C as at a terminal: a harness that starts the suite in the background
# (a non-interactive shell's `&`, as the testing root's chroot is) hands every
# process below it SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)

PLAIN_ONLY = os.environ.get("KOLVEX_TEST_PLAIN_ONLY") == "1"
FAIL_AT = os.environ.get("KOLVEX_TEST_FAIL_AT")
AT = os.environ.get("KOLVEX_TEST_SIGNAL_AT")
TO = os.environ.get("KOLVEX_TEST_SIGNAL_TO")
CLOSE_FAILS_AT = os.environ.get("KOLVEX_TEST_CLOSE_FAILS_AT")


def stage(cmd):
    if "--build-wheel" in cmd:
        return "build-" + cmd[-1]
    for mark, name in ((["-m", "venv"], "venv"), (["pip", "install"], "install"), (["-m", "pytest"], "pytest")):
        if any(cmd[i:i + 2] == mark for i in range(len(cmd))):
            return name


def descendants(pid):
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        try:
            tasks = os.listdir(f"/proc/{parent}/task")
        except OSError:
            continue  # it ended since its parent named it
        for task in tasks:
            try:
                with open(f"/proc/{parent}/task/{task}/children") as f:
                    children = [int(c) for c in f.read().split()]
            except OSError:
                continue
            found += children
            todo += children
    return found


def running_nuitka(pid):
    for child in descendants(pid):
        try:
            with open(f"/proc/{child}/cmdline", "rb") as f:
                if b"nuitka" in f.read():
                    return True
        except OSError:
            pass
    return False


def record(event, stage):
    if os.environ.get("KOLVEX_TEST_STAGES"):
        with open(os.environ["KOLVEX_TEST_STAGES"], "a") as f:
            f.write(f"{event} {stage}\n")


class Popen(subprocess.Popen):
    signalled = False

    def __init__(self, cmd, *args, **kwargs):
        cmd = [str(c) for c in cmd]
        if PLAIN_ONLY and cmd[-1] == "compiled":
            cmd[-1] = "plain"
            self.stage = "build-compiled"
        else:
            self.stage = stage(cmd)
        if self.stage == FAIL_AT:
            raise OSError(28, "No space left on device") if FAIL_AT != "pytest" else RuntimeError("no pytest")
        record("start", self.stage)
        super().__init__(cmd, *args, **kwargs)
        if self.stage == CLOSE_FAILS_AT:
            import _native_faults

            with open(os.environ["KOLVEX_TEST_CHILD"], "w") as f:
                f.write(str(self.pid))
            raised = os.environ["KOLVEX_TEST_CLOSE_RAISES"]
            _native_faults.arm(0, KeyboardInterrupt if raised == "KeyboardInterrupt" else _native_faults.Injected)

    def wait(self, timeout=None):
        if self.stage == AT and not Popen.signalled:
            Popen.signalled = True
            if AT == "build-compiled" and not PLAIN_ONLY:
                deadline = time.monotonic() + 300
                while not running_nuitka(self.pid) and time.monotonic() < deadline and self.poll() is None:
                    time.sleep(0.1)
            if TO == "group":
                os.killpg(os.getpgrp(), signal.SIGINT)
            else:
                os.kill(os.getpid(), signal.SIGINT)
        code = super().wait(timeout)
        record("end", self.stage)
        if self.stage == AT:
            # How the child of the interrupted stage ended: killed, or let finish.
            with open(os.environ["KOLVEX_TEST_ENDED"], "w") as f:
                f.write(str(code))
        return code


subprocess.Popen = Popen
sys.exit(kolvex.check.main())
"""

# A project whose suite holds a fixed port a moment (as a test of a server
# does), with an expected failure and a skip: it passes in both wheels.
PORT_PROJECT = {
    "pyproject.toml": """\
        [build-system]
        requires = ["kolvex[compile]"]
        build-backend = "kolvex"

        [dependency-groups]
        test = ["pytest"]
        """,
    "src/porty/__init__.py": '__version__ = "1.0"\n\n\ndef answer() -> int:\n    return 42\n',
    "tests/test_porty.py": """\
        import os
        import socket
        import time

        import pytest

        import porty


        def test_holds_the_port():
            with socket.socket() as server:
                server.bind(("127.0.0.1", int(os.environ["PORTY_PORT"])))
                server.listen()
                time.sleep(1)
            assert porty.answer() == 42


        @pytest.mark.xfail(reason="known")
        def test_expected_to_fail():
            assert porty.answer() == 41


        @pytest.mark.skip(reason="not here")
        def test_skipped():
            pass
        """,
}


def free_port():
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def porty(tmp_path):
    root = tmp_path / "porty"
    for name, text in PORT_PROJECT.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(textwrap.dedent(text))
    return root


def run_wrapped(root, args, marker, **env):
    environment = dict(
        os.environ,
        TMPDIR=str(root.parent),
        PORTY_PORT=str(free_port()),
        KOLVEX_TEST_MARKER=marker,
        **env,
    )
    # A session of its own, so that a signal to the check's group reaches no test process.
    return subprocess.run(
        [sys.executable, "-c", WRAPPED, "check", *map(str, args)],
        cwd=root, env=environment, capture_output=True, text=True, start_new_session=True, timeout=900,
    )


def left_running(marker):
    """The processes whose environment holds the marker, once those killed have gone."""
    needle = f"KOLVEX_TEST_MARKER={marker}".encode()
    deadline = time.monotonic() + 2
    while True:
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/environ", "rb") as f:
                        if needle in f.read().split(b"\0"):
                            found.append(int(entry))
                except OSError:
                    pass
        if not found or time.monotonic() > deadline:
            return found
        time.sleep(0.1)


def work_folders(root):
    return sorted(root.parent.glob("kolvex-check-*"))


@pytest.mark.parametrize("keep", [False, True])
def test_a_passing_check_removes_its_work_folder_unless_kept(porty, keep):
    # Both suites hold the same port: they pass because they never run at once.
    report = porty.parent / "report.json"
    args = ["--json", report, *(["--keep"] if keep else [])]
    stages = porty.parent / "stages"
    proc = run_wrapped(porty, args, uuid.uuid4().hex, KOLVEX_TEST_PLAIN_ONLY="1", KOLVEX_TEST_STAGES=str(stages))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    # One child at a time: each starts once the one before it has ended.
    steps = ["build-plain", "build-compiled", *["venv", "install", "pytest"] * 2]
    assert stages.read_text().split("\n") == [f"{event} {step}" for step in steps for event in ("start", "end")] + [""]
    data = json.loads(report.read_text())
    assert data["compiled_only"] == [] and data["exit_status"] == 0
    for run in data["runs"].values():
        assert (run["passed"], run["failed"], run["skipped"], run["xfailed"]) == (1, 0, 1, 1)
        assert run["duration"] == round(run["duration"], 3)
    assert "1 passed, 0 failed, 1 skipped, 1 xfailed" in proc.stdout
    if keep:
        [work] = work_folders(porty)
        assert data["work_folder"] == str(work)
        assert f"kept in {work}" in proc.stderr.splitlines()[-1]
        for run in data["runs"].values():
            assert Path(run["wheel"]).is_file() and Path(run["log"]).is_file()
        assert {p.name for p in work.iterdir()} >= {"plain", "compiled", "build-plain.log", "plain-wheel"}
        assert (work / "compiled" / "venv" / "bin" / "python").exists()
    else:
        # Nothing the report names is gone after it: it names no path in the work folder.
        assert work_folders(porty) == []
        assert data["work_folder"] is None
        for run in data["runs"].values():
            assert "/" not in run["wheel"] and run["log"] is None
        assert "kolvex-check-" not in proc.stdout
        assert proc.stderr.splitlines()[-1] == "kolvex check: its work folder is removed (--keep keeps it)"


# (stage, where SIGINT goes, --keep): each kind of call the check waits for.
INTERRUPTS = [
    ("build-plain", "alone", False),
    pytest.param("build-compiled", "group", False, marks=pytest.mark.compile_heavy),
    ("venv", "group", True),
    ("install", "alone", False),
    ("pytest", "group", False),
    ("pytest", "alone", True),
]


@pytest.mark.parametrize("stage, to, keep", INTERRUPTS)
def test_an_interrupt_ends_the_check_and_everything_it_started(porty, stage, to, keep):
    marker = uuid.uuid4().hex
    ended = porty.parent / "ended"
    env = dict(KOLVEX_TEST_SIGNAL_AT=stage, KOLVEX_TEST_SIGNAL_TO=to, KOLVEX_TEST_ENDED=str(ended))
    if stage != "build-compiled":
        env["KOLVEX_TEST_PLAIN_ONLY"] = "1"
    proc = run_wrapped(porty, ["--keep"] if keep else [], marker, **env)
    assert proc.returncode == 130, proc.stdout + proc.stderr
    assert "Traceback" not in proc.stderr and "KeyboardInterrupt" not in proc.stderr, proc.stderr
    last = proc.stderr.splitlines()[-1]
    assert [line for line in proc.stderr.splitlines() if "interrupted" in line] == [last]
    # The child is killed, not waited for, and nothing it started stays.
    assert ended.read_text() == "-9"
    assert left_running(marker) == []
    if keep:
        [work] = work_folders(porty)
        assert last == f"kolvex check: interrupted; the wheels, logs and environments are kept in {work}"
    else:
        assert last == "kolvex check: interrupted; its work folder is removed"
        assert work_folders(porty) == []
    # The children's temporary folders (a killed build's among them) went with the work folder.
    assert {p.name for p in porty.parent.iterdir()} == {"porty", "ended", *(p.name for p in work_folders(porty))}


# Each known failure of compiled code, as its test meets it, raised only in
# the compiled run's environment, so that the report's reading of causes runs
# without a compile: {test: (kind, words of the cause)}.
CAUSES_SUITE = '''\
import builtins
import pickle
import sys
from pathlib import Path

import porty

COMPILED = Path(sys.prefix).parent.name == "compiled"


def lines():
    """Line.

    More."""


def test_getsource():
    import inspect

    if COMPILED:
        raise OSError("could not get source code")
    assert inspect.getsource(porty.answer)


def test_cloudpickle_closure():
    if COMPILED:
        raise pickle.PicklingError("Can't pickle <compiled_function answer>: it's not the same object")


def test_patched_builtin(monkeypatch):
    real = builtins.hasattr
    monkeypatch.setattr(builtins, "hasattr", lambda obj, name: name == "nothing" or real(obj, name))
    assert hasattr(porty, "nothing") != COMPILED


def test_patched_global(monkeypatch):
    monkeypatch.setattr(porty, "answer", lambda: 0)
    assert porty.answer() == (42 if COMPILED else 0)


def test_docstring_indentation():
    doc = "Line.\\n\\n    More." if COMPILED else lines.__doc__
    assert doc == "Line.\\n\\nMore." or not COMPILED, lines.__doc__


def test_docstring_removed():
    doc = None if COMPILED else porty.answer.__doc__
    assert doc == "The answer."


def test_something_else():
    assert not COMPILED


def test_fails_once_compiled():
    # Its first compiled run fails, every other passes.
    once = Path(sys.prefix) / "failed-once"
    if COMPILED and not once.exists():
        once.touch()
        raise AssertionError("once")
'''
CAUSES = {
    "test_getsource": ("no-source", ["inspect.getsource", "OSError"]),
    "test_cloudpickle_closure": ("pickling", ["closures pickle only by reference", "cloudpickle"]),
    "test_patched_builtin": ("patched-builtin", ["builtins.hasattr", "the builtin `hasattr`", "module builtins"]),
    "test_patched_global": ("patched-global", ["porty.answer", "`answer` of the module porty"]),
    "test_docstring_indentation": (
        ("docstring-indentation", ["strip the indentation of docstrings"])
        if sys.version_info >= (3, 13)
        else ("docstrings-removed", ["removes docstrings"])
    ),
    "test_docstring_removed": ("docstrings-removed", ["removes docstrings: __doc__ is None"]),
    "test_something_else": ("unknown", []),
}


@pytest.fixture(scope="module")
def causes(tmp_path_factory):
    root = tmp_path_factory.mktemp("causes") / "porty"
    files = dict(PORT_PROJECT, **{"tests/test_porty.py": CAUSES_SUITE})
    files["src/porty/__init__.py"] = '__version__ = "1.0"\n\n\ndef answer() -> int:\n    """The answer."""\n    return 42\n'
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(textwrap.dedent(text) if name != "tests/test_porty.py" else text)
    report = root.parent / "report.json"
    proc = run_wrapped(root, ["--json", report], uuid.uuid4().hex, KOLVEX_TEST_PLAIN_ONLY="1")
    assert proc.returncode == 1, proc.stdout + proc.stderr
    data = json.loads(report.read_text())
    return proc.stdout, {item["test"].rpartition("::")[2]: item for item in data["compiled_only"]}, data


def test_every_compiled_only_failure_is_listed(causes):
    assert sorted(causes[1]) == sorted(CAUSES)


def test_a_failure_that_does_not_come_again_is_flaky(causes):
    [flaky] = causes[2]["flaky"]
    assert flaky["test"].endswith("::test_fails_once_compiled")
    assert flaky["message"] == "AssertionError: once"
    assert flaky["run_again"] == {"plain": "passed", "compiled": "passed"}
    assert "Flaky, failed compiled once but not again (1):" in causes[0]


@pytest.mark.parametrize("test", CAUSES)
def test_each_cause_is_named_with_its_kind(causes, test):
    kind, words = CAUSES[test]
    item = causes[1][test]
    assert item["kind"] == kind
    if kind == "unknown":
        assert item["cause"] is None and item["advice"] is None
        assert "cause: not one of the known differences" in causes[0]
    for word in words:
        assert word in item["cause"], item
    if kind == "docstring-indentation":
        # No flag mends it: the advice is the source list, not the flag already set.
        assert "[tool.kolvex] source" in item["advice"] and "no_asserts" not in item["advice"]


@pytest.mark.parametrize(
    "stage, line",
    [
        ("build-plain", "kolvex check: stopped: OSError: [Errno 28] No space left on device"),
        ("install", "kolvex check: stopped: OSError: [Errno 28] No space left on device"),
        # Not the plain failure of a call: kolvex's own fault, with its traceback.
        ("pytest", "kolvex check: stopped: RuntimeError: no pytest"),
    ],
)
def test_a_failed_call_of_the_checks_own_stops_it_with_status_2(porty, stage, line):
    proc = run_wrapped(porty, [], uuid.uuid4().hex, KOLVEX_TEST_PLAIN_ONLY="1", KOLVEX_TEST_FAIL_AT=stage)
    assert proc.returncode == 2, proc.stdout + proc.stderr
    lines = proc.stderr.splitlines()
    [work] = work_folders(porty)
    assert lines[-2:] == [line, f"kolvex check: the wheels, logs and environments are kept in {work}"]
    assert ("Traceback" in proc.stderr) == line.endswith("no pytest")


@pytest.mark.skipif("_native_faults" not in sys.modules, reason="needs a test build of kolvex (KOLVEX_FAULTS=ON)")
@pytest.mark.parametrize(
    "stage, raised, status, line",
    [
        ("build-plain", "KeyboardInterrupt", 130, "kolvex check: interrupted; its work folder is removed"),
        ("venv", "Injected", 2, "kolvex check: stopped: Injected: "),
    ],
)
def test_a_child_whose_log_cannot_be_closed_is_still_ended(porty, stage, raised, status, line):
    # The child runs by the time the check closes its copy of the log: a
    # failure there must not leave the child running on its own.
    marker = uuid.uuid4().hex
    child = porty.parent / "child"
    proc = run_wrapped(porty, [], marker, KOLVEX_TEST_PLAIN_ONLY="1", KOLVEX_TEST_CLOSE_FAILS_AT=stage,
                       KOLVEX_TEST_CLOSE_RAISES=raised, KOLVEX_TEST_CHILD=str(child))
    assert proc.returncode == status, proc.stdout + proc.stderr
    assert line in proc.stderr.splitlines()
    # Killed and reaped before the check ended, with all it started.
    assert not Path(f"/proc/{child.read_text()}").exists()
    assert left_running(marker) == []
