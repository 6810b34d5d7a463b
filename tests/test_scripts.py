"""scripts/find-python, which every script that needs an interpreter shares: a
CPython that runs, from PATH, pyenv's versions or /usr/bin, or a clear stop;
and each script's handling of its arguments before any of its work."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import ROOT

VERSION = "%d.%d" % sys.version_info[:2]
# The interpreter itself, not this test's virtual environment.
REAL = os.path.realpath(getattr(sys, "_base_executable", sys.executable))


def write_script(path: Path, text: str) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n" + text)
    path.chmod(0o755)
    return path


@pytest.fixture
def machine(tmp_path):
    """A PATH whose python<version> is a shim that fails, as pyenv's does for a
    version that is installed but not active, and a pyenv with an empty root."""
    bin_dir = tmp_path / "bin"
    root = tmp_path / "pyenv"
    (root / "versions").mkdir(parents=True)
    write_script(bin_dir / f"python{VERSION}", f"echo 'pyenv: python{VERSION}: command not found' >&2\nexit 127\n")
    write_script(bin_dir / "pyenv", f'[ "$1" = root ] && echo {root}\n')
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHON", "PYENV_ROOT", "PYENV_VERSION")}
    env["PATH"] = f"{bin_dir}:/usr/bin:/bin"
    return bin_dir, root, env


def install_version(root: Path, name: str) -> Path:
    target = root / "versions" / name / "bin" / f"python{VERSION}"
    target.parent.mkdir(parents=True)
    target.symlink_to(REAL)
    return target


def choose(env, version=VERSION):
    script = f'. {ROOT}/scripts/find-python; choose_python {version}; echo "chose $PYTHON"'
    return subprocess.run(["bash", "-c", script], env=env, capture_output=True, text=True)


def test_failing_shim_is_passed_over_for_pyenv(machine):
    bin_dir, root, env = machine
    install_version(root, f"{VERSION}.0")
    newest = install_version(root, f"{VERSION}.12")
    # A directory that only looks like a version is tried and passed over.
    write_script(root / "versions" / f"{VERSION}.99" / "bin" / f"python{VERSION}", "exit 1\n")
    proc = choose(env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == f"chose {newest}"
    assert f"using {newest} ({sys.version.split()[0]})" in proc.stderr


def test_working_python_on_path_comes_first(machine):
    bin_dir, root, env = machine
    install_version(root, f"{VERSION}.0")
    (bin_dir / f"python{VERSION}").unlink()
    (bin_dir / f"python{VERSION}").symlink_to(REAL)
    proc = choose(env)
    assert proc.stdout.strip() == f"chose {bin_dir / f'python{VERSION}'}"


def test_given_python_is_kept(machine):
    bin_dir, root, env = machine
    proc = choose({**env, "PYTHON": REAL})
    assert proc.stdout.strip() == f"chose {REAL}"
    assert f"using {REAL}" in proc.stderr


def test_none_found_stops_with_what_to_do(machine):
    bin_dir, root, env = machine
    proc = choose(env, "3.99")
    assert proc.returncode == 1 and "chose" not in proc.stdout
    assert "no CPython 3.99 found" in proc.stderr
    assert "pyenv install 3.99" in proc.stderr and "PYTHON=/path/to/python3.99" in proc.stderr


# Every script the README shows that runs an interpreter of its choosing.
CHOOSING = [
    "scripts/test",
    "scripts/demo",
    "scripts/lint",
    "scripts/sanitize",
    "scripts/build-armhf",
    "scripts/armhf-suite",
    "scripts/check-libraries",
    "benchmarks/run",
    "scripts/docs",
]


@pytest.mark.skipif(os.path.exists("/usr/bin/python3.13"), reason="this machine has /usr/bin/python3.13")
@pytest.mark.parametrize("script", CHOOSING)
def test_scripts_stop_at_once_without_python(machine, script, tmp_path):
    bin_dir, root, env = machine
    # Only a failing shim for 3.13, and nothing in pyenv.
    write_script(bin_dir / "python3.13", "echo 'pyenv: python3.13: command not found' >&2\nexit 127\n")
    proc = subprocess.run([str(ROOT / script)], env=env, cwd=tmp_path, capture_output=True, text=True)
    name = Path(script).name
    assert proc.returncode == 1, proc.stderr
    assert f"{name}: no CPython 3.13 found" in proc.stderr
    assert "PYTHON=/path/to/python3.13" in proc.stderr
    assert "command not found" not in proc.stderr


EMULATED_USAGE = (
    "usage: emulated-root armhf|arm64 [pytest args...] | emulated-root armhf|arm64 -- COMMAND... | "
    "emulated-root armhf|arm64 --prepare"
)
TESTING_USAGE = "usage: testing-root 3.14|3.15 [pytest args...] | testing-root 3.14|3.15 -- COMMAND... | testing-root --prepare"
RELEASE_USAGE = "usage: release [--out DIR] [--python PATH] [3.11 3.12 3.13 3.14 3.15 armhf arm64]..."
# Stops that come before any download, build or install. A debug interpreter
# given by hand is used as it is, never replaced by an install.
BAD_ARGUMENTS = [
    (["scripts/build-armhf", "3.12"], {}, 2, "build-armhf: unknown armhf target 3.12 (3.13 or 3.11)"),
    (["scripts/build-armhf", "3.13", "2.7"], {}, 2, "build-armhf: unknown armhf target 2.7 (3.13 or 3.11)"),
    (["scripts/testing-root", "3.13"], {}, 2, TESTING_USAGE),
    (["scripts/testing-root"], {}, 2, TESTING_USAGE),
    (["scripts/testing-root", "3.14", "--"], {}, 2, TESTING_USAGE),
    (["scripts/release", "3.10"], {}, 2, RELEASE_USAGE),
    (["scripts/release", "--out"], {}, 2, RELEASE_USAGE),
    (["scripts/release-wheel", "kolvex-1.0.0.tar.gz"], {}, 2, "usage: PYTHON=... release-wheel SDIST OUT"),
    (["scripts/emulated-root", "x86_64"], {}, 2, EMULATED_USAGE),
    (["scripts/emulated-root"], {}, 2, EMULATED_USAGE),
    (["scripts/emulated-root", "arm64", "--"], {}, 2, EMULATED_USAGE),
    (
        ["scripts/refcount"],
        {"PYTHON_DBG": "{failing}"},
        1,
        "refcount: PYTHON_DBG={failing} is not a runnable CPython 3.11 with venv; unset it to use Debian's python3.11-dbg",
    ),
    # It builds for the interpreter the user builds with, never one it looks for.
    (
        ["scripts/wheelhouse"],
        {"PYTHON": "{failing}"},
        1,
        "wheelhouse: {failing} does not run; set PYTHON to the interpreter you build with (PYTHON=/path/to/python3.13)",
    ),
]


@pytest.mark.parametrize("args, extra, status, message", BAD_ARGUMENTS, ids=[" ".join(c[0]) for c in BAD_ARGUMENTS])
def test_scripts_stop_on_bad_arguments(machine, tmp_path, args, extra, status, message):
    bin_dir, root, env = machine
    failing = str(write_script(bin_dir / "python3.11-dbg", "exit 127\n"))
    extra = {key: value.format(failing=failing) for key, value in extra.items()}
    proc = subprocess.run([str(ROOT / args[0]), *args[1:]], env={**env, **extra}, cwd=tmp_path,
                          capture_output=True, text=True)
    assert (proc.returncode, proc.stderr.strip()) == (status, message.format(failing=failing))
