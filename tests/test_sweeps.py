"""Every failure path of the native entry points, swept (tests/sweeps.py):
each call the native code makes into Python made to fail in turn, with an
exception of the sweep's own and with KeyboardInterrupt, and the
interpreter's allocations made to fail from the Nth on, each N in a forked
child. Needs a test build (KOLVEX_FAULTS=ON, as scripts/sanitize and
scripts/refcount make it) and, for allocations, _testcapi. Under a debug
interpreter every failing call is also checked for leaked references.

KOLVEX_SWEEP_EVERY=K sweeps every Kth N of the allocation sweeps (1: all; CI
samples), KOLVEX_SWEEP_BUDGET the seconds per entry point (0: no limit)."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

try:
    import _native_faults  # noqa: F401 - made by a test build's import of kolvex
except ImportError:
    import kolvex  # noqa: F401

HERE = Path(__file__).resolve().parent
FAULTS = "_native_faults" in sys.modules
pytestmark = pytest.mark.skipif(not FAULTS, reason="needs a test build of kolvex (KOLVEX_FAULTS=ON)")

try:
    import _testcapi

    NOMEMORY = hasattr(_testcapi, "set_nomemory")
except ImportError:
    NOMEMORY = False
# The allocation sweeps need the sanitizers' reports (scripts/sanitize): they
# tell a crash of kolvex's from one of the interpreter's own compiler, which
# reads through a null when an allocation of compile() fails. Debian's debug
# 3.11 aborts in its own compiler and eval loop there (compile() returning
# NULL with no exception, the unwinding's stack-level assertion), so under
# it only the call sweeps run, with their reference counts.
ALLOCATIONS = NOMEMORY and bool(os.environ.get("KOLVEX_SANITIZED")) and not hasattr(
    sys, "gettotalrefcount")

EVERY = int(os.environ.get("KOLVEX_SWEEP_EVERY", "7"))
BUDGET = float(os.environ.get("KOLVEX_SWEEP_BUDGET", "8"))
def sweep(kind, names, every=1, budget=BUDGET, refcount=True, refcount_every=1):
    args = [sys.executable, str(HERE / "sweeps.py"), "--kind", kind, "--every", str(every),
            "--budget", str(budget)]
    if refcount and hasattr(sys, "gettotalrefcount"):
        args += ["--refcount", "--refcount-every", str(refcount_every)]
    proc = subprocess.run([*args, *names], capture_output=True, text=True, timeout=1800)
    assert proc.returncode == 0, proc.stderr[-4000:]
    return json.loads(proc.stdout)


def entry_points():
    proc = subprocess.run([sys.executable, str(HERE / "sweeps.py"), "--list"], capture_output=True,
                          text=True, check=True)
    # The remote cache's entries start a server of their own, where there is one.
    servers = {"cached_compile_redis": "redis-server", "cached_compile_http": "nginx"}
    return [n for n in proc.stdout.split()
            if n not in servers or shutil.which(servers[n]) or shutil.which(servers[n], path="/usr/sbin:/sbin")]


# CPython 3.13.0's, not kolvex's: after a hook's real setup() run failed
# midway for want of memory (N of some 20000 to 60000 out of 80000), the
# next run raises TypeError("attribute name must be string, not 'NoneType'")
# (or 'tuple') from a generator expression of importlib.metadata, which
# setuptools' Distribution() runs, with kolvex not on the stack and the
# frame at a negative line (its instructions no longer match its code
# object). setuptools' own build_meta.get_requires_for_build_wheel, in an
# interpreter that never imported kolvex, does the same under the same
# failing allocations: at N=30220 this very TypeError at line -4289732 of
# that generator, and at other Ns "Prepared.normalize() takes 0 positional
# arguments but 1 was given", "'traceback' object is not callable", or a
# SIGSEGV in the next run. The sweep still requires no crash and a
# MemoryError for them, and excuses an exception of the run afterwards:
# which one the broken interpreter gives depends on N, and the sampled Ns
# depend on the machine's speed (seen in CI: AttributeError("'Pair' object
# has no attribute 'ignore_errors'") at N=53508).
#
# The same after a whole run of kolvex check failed midway for want of
# memory: in the next run the sweep's own stand-in child, with kolvex not on
# the stack, raised TypeError("unsupported operand type(s) for +: 'int' and
# 'cell'") from `cmd[i:i + 2]` in a generator expression
# (check_pytest_writes_nothing, N=6045; the check then stops with status 2,
# as for any failed call). And after create_no_compile's, which builds
# setup()'s arguments through setuptools, its next run raised the hooks'
# TypeError("attribute name must be string, not 'tuple'") (N=4377 of a full
# sweep, and 4579, N=4563 of a sampled one; neither came again in a process
# of its own; the build before the helpers passed a raised error on gives
# the same at the same Ns).
# The result cache's three entries, which run create() with its setup()
# as well, showed the same: after cached_compile's failed run its next one
# raised TypeError("attribute name must be string, not 'tuple'") (N=1140),
# after cached_compile_http's a NameError for `_build`, a name that only
# the class body of the stand-in compile step binds and nothing reads
# (N=6055); neither came again at its N. What a failed run of kolvex's own
# leaves behind is caught without this excuse by the call sweeps, which
# fail each of its calls in turn with the interpreter left sound.
FAILS_AFTERWARDS = {"get_requires_for_build_wheel", "get_requires_for_build_sdist",
                    "prepare_metadata_for_build_wheel", "create_no_compile", "check_passes",
                    "check_compiled_only", "check_build_fails", "check_install_fails",
                    "check_pytest_writes_nothing", "cached_compile", "cached_compile_redis",
                    "cached_compile_http"}


def faults_of(results, open_after=()):
    found = {}
    for result in results:
        faults = [f for f in result["faults"]
                  if not (result["entry"] in open_after and f["problem"].startswith(
                      "the call fails afterwards: "))]
        if faults:
            found[result["entry"]] = faults[:5]
    return found


# Entry points that run setuptools' setup(), whose paths are long and whose
# every N costs a setup() run: every Kth N of them in CI. The result cache's
# compile step is long too (two compiles, each with its output's copying
# child). Their reference counts are checked at every 5th swept N, each
# exception in turn (some 20 s more on one core): what a failed setup() run leaves grown by design (the
# warnings shown, the lru caches, setuptools' mkpath cache) is forgotten
# before counting (tests/sweeps.py, forget_remembered).
HEAVY = ["create", "create_no_compile", "run_setup", "get_requires_for_build_wheel",
         "get_requires_for_build_sdist", "prepare_metadata_for_build_wheel", "cached_compile",
         "cached_compile_redis", "cached_compile_http"]
CALLS_EVERY = int(os.environ.get("KOLVEX_SWEEP_CALLS_EVERY", "5"))
# The whole of `kolvex check` on a small project, its children stand-ins
# that end at once (tests/sweeps.py): each N costs the check's run, its
# children included, so every Kth N; their reference counts are checked
# too (the check keeps no state of setuptools' kind).
CHECK = ["check_passes", "check_compiled_only", "check_build_fails", "check_install_fails",
         "check_pytest_writes_nothing"]
CHECK_EVERY = int(os.environ.get("KOLVEX_SWEEP_CHECK_EVERY", "10"))
REFCOUNT_EVERY = int(os.environ.get("KOLVEX_SWEEP_REFCOUNT_EVERY", "5"))


def group_of(name):
    return "check" if name in CHECK else "heavy" if name in HEAVY else "light"


@pytest.mark.parametrize("group", ["light", "heavy", "check"])
def test_every_call_into_python_fails_cleanly(group):
    names = [n for n in entry_points() if n != "import_kolvex" and group_of(n) == group]
    every = {"light": 1, "heavy": CALLS_EVERY, "check": CHECK_EVERY}[group]
    results = sweep("calls", names, every=every, budget=0,
                    refcount_every=REFCOUNT_EVERY if group == "heavy" else 1)
    assert {r["entry"] for r in results} == set(names)
    # The paths are really walked, each N with both exceptions.
    assert all(r["runs"] >= 2 * len(range(0, r["length"], every)) for r in results)
    assert faults_of(results) == {}


def test_import_of_the_package_fails_cleanly_at_every_call():
    [result] = sweep("calls", ["import_kolvex"])
    assert result["length"] > 0
    assert result["faults"] == []


@pytest.mark.skipif(not ALLOCATIONS, reason="needs _testcapi.set_nomemory under scripts/sanitize")
def test_allocations_fail_cleanly():
    names = [n for n in entry_points() if n != "import_kolvex"]
    results = sweep("alloc", names, every=EVERY)
    assert faults_of(results, FAILS_AFTERWARDS) == {}


@pytest.mark.skipif(not ALLOCATIONS, reason="needs _testcapi.set_nomemory under scripts/sanitize")
def test_import_of_the_package_survives_failing_allocations():
    [result] = sweep("alloc", ["import_kolvex"], every=EVERY)
    assert result["faults"] == []
    print(f"import_kolvex: {result['runs']} runs, interpreter faults {result['interpreter_faults']}")


@pytest.fixture
def small_project(tmp_path, monkeypatch):
    for name, text in {"pyproject.toml": "[tool.kolvex]\ncompile = false\n",
                       "setup.cfg": "[metadata]\nname = small\nversion = 1.0\n",
                       "src/small/__init__.py": '"""Small."""\n__version__ = "1.0"\n'}.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(tmp_path / "src"))
    return tmp_path


def test_a_wrapper_left_on_distribution_goes_with_the_next_build(small_project, monkeypatch):
    """When putting Distribution.run_commands back fails after a build, the
    failure is reported as unraisable and the next build takes the wrapper
    away, rather than wrapping it again (one more wrapper per build)."""
    import kolvex.build as kb
    import kolvex.setup as ks
    from setuptools.dist import Distribution

    monkeypatch.setattr(ks, "setup", lambda **kw: None)
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    own = Distribution.__dict__.get("run_commands")

    class Failed(Exception):
        pass

    faults = sys.modules["_native_faults"]
    faults.arm(1 << 60, Failed)
    kb.default.run_setup()
    length = faults.disarm()[0]
    # The restoring set is among the last calls of the path.
    for n in range(length - 1, -1, -1):
        faults.arm(n, Failed)
        try:
            kb.default.run_setup()
            raised = False
        except Failed:
            raised = True
        finally:
            at = faults.disarm()[4]
        if not raised and "code_check.cpp" in at:
            break
    else:
        pytest.fail("no failing call of the path left the wrapper on Distribution")
    assert Distribution.__dict__.get("run_commands") is not own
    assert [type(u.exc_value) for u in unraisable] == [Failed]
    for _ in range(3):
        kb.default.run_setup()
    assert Distribution.__dict__.get("run_commands") is own


def git(*args):
    return subprocess.run(["git", *args], cwd=HERE.parent, capture_output=True, text=True,
                          check=True).stdout


def whole_history():
    """Whether this is a git checkout with its history (a shallow clone
    lacks the release's commit)."""
    if not (HERE.parent / ".git").exists():
        return False
    proc = subprocess.run(["git", "rev-parse", "--is-shallow-repository"], cwd=HERE.parent,
                          capture_output=True, text=True)
    return proc.returncode == 0 and proc.stdout.strip() == "false"


@pytest.mark.skipif(not whole_history(), reason="needs the git checkout with its history")
@pytest.mark.parametrize("revision", ["release", "clean HEAD"])
def test_changed_sources_choose_the_entry_points(revision):
    if revision == "clean HEAD" and git("status", "--porcelain", "--", "src"):
        pytest.skip("src/ has changes not committed")
    args = ["--changed", "--list"] if revision == "release" else ["--changed", "HEAD", "--list"]
    proc = subprocess.run([sys.executable, str(HERE / "sweeps.py"), *args], capture_output=True,
                          text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-4000:]
    chosen = json.loads(proc.stdout)
    if revision == "clean HEAD":
        assert chosen["changed"] == [] and chosen["entries"] == {}
        return
    # The release is the commit that dated the version's section.
    version = next(line.split('"')[1] for line in (HERE.parent / "pyproject.toml").read_text().splitlines()
                   if line.startswith("version = "))
    heading = f"## {version} - "
    assert heading in git("show", f"{chosen['revision']}:CHANGELOG.md")
    assert heading not in git("show", f"{chosen['revision']}^:CHANGELOG.md")
    assert chosen["changed"] == sorted(
        n for n in git("diff", "--name-only", chosen["revision"], "--", "src").split()
        if not n.startswith("src/faults/"))
    # Each entry point is named with the changed files its path runs; with a
    # file no path reaches, all of them are.
    assert all(set(files) <= set(chosen["changed"]) for files in chosen["entries"].values())
    if chosen["unreached"]:
        assert set(chosen["entries"]) == set(entry_points())
    # The result cache's compile step stores its entries.
    if "src/cache/store.cpp" in chosen["changed"]:
        assert "src/cache/store.cpp" in chosen["entries"]["cached_compile"]
