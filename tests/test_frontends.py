"""Real front ends building the example projects with kolvex, from a local wheelhouse only."""

import subprocess
import sys
import sysconfig
import tarfile

import pytest

from conftest import ROOT, copy_example, make_venv, wheel_metadata, wheel_names, write_tree

SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
TAG = "cp%d%d" % sys.version_info[:2]


def run(cmd, cwd, env, check=True):
    proc = subprocess.run([str(c) for c in cmd], cwd=cwd, env=env, capture_output=True, text=True)
    if check and proc.returncode != 0:
        raise AssertionError(f"{cmd} exit {proc.returncode}\n{proc.stdout[-4000:]}\n{proc.stderr[-4000:]}")
    return proc


def installed(wheel, tmp_path, code):
    """Installs the wheel alone into a fresh venv and runs code there."""
    python = make_venv(tmp_path / "target")
    run([python, "-m", "pip", "install", "-q", "--no-index", "--no-deps", wheel], tmp_path, None)
    return run([python, "-c", code], tmp_path, None).stdout.split()


GREETER_COMPILED = sorted(
    [
        f"greeter{SUFFIX}",
        f"tests{SUFFIX}",
        "greeter/__init__.pyi",
        "greeter/py.typed",
        "greeter/sub/__init__.pyi",
        "greeter/sub/words.pyi",
    ]
)


@pytest.fixture(scope="session")
def greeter_by_build(compiling_build, frontend, tmp_path_factory):
    """python -m build, isolated: the sdist, then the wheel from that sdist."""
    python, env = frontend
    project = copy_example("greeter", tmp_path_factory.mktemp("greeter"))
    run([python, "-m", "build", "--outdir", project / "dist", project], project, env)
    return project / "dist"


def test_build_gives_compiled_wheel_from_sdist(greeter_by_build, tmp_path):
    [sdist] = greeter_by_build.glob("*.tar.gz")
    [wheel] = greeter_by_build.glob("*.whl")
    assert sdist.name == "greeter-0.3.1.tar.gz"
    with tarfile.open(sdist) as tar:
        members = {m.name.split("/", 1)[1] for m in tar.getmembers() if "/" in m.name}
    assert {"pyproject.toml", "src/greeter/__init__.py", "src/greeter/py.typed"} <= members
    assert wheel.name.startswith(f"greeter-0.3.1-{TAG}-{TAG}-")
    assert wheel_names(wheel) == GREETER_COMPILED
    meta = wheel_metadata(wheel)
    assert (meta["Name"], meta["Version"], meta["Author"], meta["Summary"]) == (
        "greeter",
        "0.3.1",
        "Ada Example",
        "Greets people by name.",
    )
    out = installed(
        wheel,
        tmp_path,
        "import importlib.util; o = importlib.util.find_spec('greeter').origin;"
        f"import greeter; print(o.endswith({SUFFIX!r}), greeter.__version__, greeter.greet('Bo'))",
    )
    assert out == ["True", "0.3.1", "Hello,", "Bo!"]


def pip_wheel(frontend, project, *extra):
    python, env = frontend
    out = project / "wheels"
    run([python, "-m", "pip", "wheel", "--no-deps", "-w", out, *extra, project], project, env)
    [wheel] = out.glob("*.whl")
    return wheel


def test_pip_wheel_plain_by_configuration(frontend, tmp_path):
    wheel = pip_wheel(frontend, copy_example("plain", tmp_path))
    assert wheel.name == "plainpkg-1.4.0-py3-none-any.whl"
    assert wheel_names(wheel) == ["plainpkg/__init__.py", "plainpkg/py.typed"]
    meta = wheel_metadata(wheel)
    assert (meta["Version"], meta["Author"], meta["Summary"]) == (
        "1.4.0",
        "Pat Plain",
        "Shipped as source, never compiled",
    )
    assert installed(wheel, tmp_path, "import plainpkg; print(plainpkg.answer())") == ["42"]


def test_pip_wheel_metadata_from_setup_cfg(frontend, tmp_path):
    # No compile extra in its build requirements: the plain fallback.
    wheel = pip_wheel(frontend, copy_example("configured", tmp_path))
    assert wheel.name == "configured_demo-0.9.2-py3-none-any.whl"
    assert wheel_names(wheel) == ["configured/__init__.py", "configured/py.typed"]
    meta = wheel_metadata(wheel)
    assert (meta["Name"], meta["Version"], meta["Author"], meta["Summary"]) == (
        "configured-demo",
        "0.9.2",
        "Cora Config",
        "Metadata from setup.cfg",
    )
    assert installed(wheel, tmp_path, "import configured; print(configured.hello())") == ["configured"]


# The README's form, with an empty value, and the bare key, which build warns about.
@pytest.mark.parametrize("setting", ["-C--no-compile=", "--config-setting=--no-compile"])
def test_no_compile_setting_overrides_the_default(compiling_build, frontend, tmp_path, setting):
    python, env = frontend
    project = copy_example("greeter", tmp_path)
    proc = run([python, "-m", "build", "--wheel", setting, "--outdir", project / "dist", project], project, env)
    assert ("passed without a value" in proc.stdout + proc.stderr) == (not setting.endswith("="))
    [wheel] = (project / "dist").glob("*.whl")
    assert wheel.name == "greeter-0.3.1-py3-none-any.whl"
    assert "greeter/sub/words.py" in wheel_names(wheel)
    assert installed(wheel, tmp_path, "import greeter; print(greeter.greet('Al'))") == ["Hello,", "Al!"]


def test_compile_setting_overrides_the_project(compiling_build, frontend, tmp_path):
    project = copy_example("plain", tmp_path)
    # The compiling path needs Nuitka in the build environment.
    text = (project / "pyproject.toml").read_text().replace('requires = ["kolvex"]', 'requires = ["kolvex[compile]"]')
    (project / "pyproject.toml").write_text(text)
    wheel = pip_wheel(frontend, project, "--config-settings=--compile=")
    assert wheel.name.startswith(f"plainpkg-1.4.0-{TAG}-{TAG}-")
    assert wheel_names(wheel) == [f"plainpkg{SUFFIX}", "plainpkg/__init__.pyi", "plainpkg/py.typed"]
    assert installed(wheel, tmp_path, "import plainpkg; print(plainpkg.answer())") == ["42"]


def test_both_settings_fail(frontend, tmp_path):
    python, env = frontend
    project = copy_example("plain", tmp_path)
    dist = project / "dist"
    proc = run(
        [
            python,
            "-m",
            "build",
            "--wheel",
            "--config-setting=--compile",
            "--config-setting=--no-compile",
            "--outdir",
            dist,
            project,
        ],
        project,
        env,
        check=False,
    )
    assert proc.returncode != 0
    assert "got two contradicting build parameters --compile and --no-compile" in proc.stdout + proc.stderr
    assert not dist.exists() or not list(dist.iterdir())


UNKNOWN_KEY = 'unknown key "compiled" (did you mean "compile"?) in [tool.kolvex] of pyproject.toml; the keys kolvex knows are "compile", "manylinux", "nuitka", "source", "stubs"'


@pytest.mark.parametrize(
    "tool, extra, message",
    [
        ('[tool.kolvex]\ncompile = "no"\n', [], 'invalid option "no" for tool.kolvex.compile. Must be either true or false'),
        ("[tool.kolvex]\ncompile = 0\n", [], 'invalid option "0" for tool.kolvex.compile'),
        ("[tool]\nkolvex = 3\n", [], "[tool.kolvex] in pyproject.toml must be a table, not int"),
        ("[tool.kolvex]\ncompiled = false\n", [], UNKNOWN_KEY),
        # The front end asks for the build's requirements first, which reads
        # the table although --no-compile settles the choice.
        ("[tool.kolvex]\ncompiled = false\n", ["--config-setting=--no-compile"], UNKNOWN_KEY),
    ],
)
def test_bad_pyproject_fails_cleanly(frontend, tmp_path, tool, extra, message):
    python, env = frontend
    project = copy_example("plain", tmp_path)
    text = (project / "pyproject.toml").read_text().split("[tool.kolvex]")[0] + tool
    (project / "pyproject.toml").write_text(text)
    out = project / "wheels"
    proc = run([python, "-m", "build", "--wheel", *extra, "--outdir", out, project], project, env, check=False)
    assert proc.returncode != 0
    assert message in proc.stdout + proc.stderr
    assert not out.exists() or not list(out.iterdir())


# Lines of Nuitka's own progress: gone under its --quiet, and on a cache hit,
# where Nuitka does not run at all.
PROGRESS = ("Nuitka:", "Nuitka-Options:")
COMPILER = PROGRESS + ("Nuitka-Scons:",)
HUSHED = {
    "src/hushed/__init__.py": '"""Says little."""\n\n__version__ = "0.1.0"\n\n\ndef hush() -> str:\n    return "sh"\n',
}


def nuitka_lines(proc, prefixes):
    return [line for line in (proc.stdout + proc.stderr).splitlines() if line.startswith(prefixes)]


@pytest.fixture(scope="module")
def output_builds(compiling_build, frontend, tmp_path_factory):
    """python -m build --wheel, as a user runs it, on a one-package project:
    cold, again with nothing changed, with quiet = true, and with quiet = true
    and a python flag Nuitka rejects. Their own cache, so the first is cold."""
    python, env = frontend
    base = tmp_path_factory.mktemp("output")
    env = {**env, "KOLVEX_CACHE_DIR": str(base / "cache")}
    head = '[build-system]\nrequires = ["kolvex[compile]"]\nbuild-backend = "kolvex"\n'
    tables = {
        "loud": "",
        "quiet": "[tool.kolvex.nuitka]\nquiet = true\n",
        "failing": '[tool.kolvex.nuitka]\nquiet = true\npython-flag = "no_such_flag"\n',
    }
    procs = {}
    for name in ["loud", "again", "quiet", "failing"]:
        project = base / name
        write_tree(project, {**HUSHED, "pyproject.toml": head + tables.get(name, "")})
        cmd = [python, "-m", "build", "--wheel", "--outdir", project / "dist", project]
        procs[name] = (run(cmd, project, env, check=name != "failing"), sorted((project / "dist").glob("*.whl")))
    return procs


def test_cold_build_shows_nuitka_and_a_cache_hit_does_not(output_builds):
    loud, [wheel] = output_builds["loud"]
    assert "Nuitka: Starting Python compilation with:" in nuitka_lines(loud, PROGRESS)
    assert any(line.startswith("Nuitka-Scons:") for line in nuitka_lines(loud, COMPILER))
    again, [rebuilt] = output_builds["again"]
    assert nuitka_lines(again, COMPILER) == []
    # Nuitka's setuptools command still says which package it built.
    assert "Nuitka-Wheel: Finished compilation of 'hushed'." in again.stdout + again.stderr
    assert f"hushed{SUFFIX}" in wheel_names(rebuilt)


def test_quiet_drops_progress_but_keeps_errors(output_builds):
    quiet, [wheel] = output_builds["quiet"]
    assert nuitka_lines(quiet, PROGRESS) == []
    assert f"hushed{SUFFIX}" in wheel_names(wheel)
    failing, wheels = output_builds["failing"]
    assert failing.returncode != 0 and wheels == []
    assert nuitka_lines(failing, PROGRESS) == []
    assert "FATAL: Unsupported python flag 'no_such_flag'." in (failing.stdout + failing.stderr).splitlines()


def test_misspelt_nuitka_option_stops_the_first_hook(compiling_build, frontend, tmp_path):
    """A typo in [tool.kolvex.nuitka] stops python -m build before the sdist, naming the option Nuitka has."""
    python, env = frontend
    head = '[build-system]\nrequires = ["kolvex[compile]"]\nbuild-backend = "kolvex"\n'
    write_tree(tmp_path, {**HUSHED, "pyproject.toml": head + "[tool.kolvex.nuitka]\nquite = true\n"})
    dist = tmp_path / "dist"
    proc = run([python, "-m", "build", "--outdir", dist, tmp_path], tmp_path, env, check=False)
    assert proc.returncode != 0
    assert 'unknown option "quite" (did you mean "quiet"?) in [tool.kolvex.nuitka] of pyproject.toml' in proc.stderr
    assert not dist.exists() or not list(dist.iterdir())
    assert nuitka_lines(proc, COMPILER) == []


def git(project, *args):
    subprocess.run(
        ["git", "-c", "user.name=T", "-c", "user.email=t@example.invalid", *args],
        cwd=project, check=True, capture_output=True,
    )


def test_version_from_a_git_tag(frontend, tmp_path):
    # setuptools-scm numbers the sdist from the tag, and the wheel built from
    # that sdist (no .git there) from the sdist's PKG-INFO.
    python, env = frontend
    project = write_tree(tmp_path / "tagged", {
        "pyproject.toml": '[build-system]\nrequires = ["kolvex", "setuptools-scm"]\nbuild-backend = "kolvex"\n'
        '[project]\nname = "tagged"\ndynamic = ["version", "description"]\n[tool.setuptools_scm]\n',
        "src/tagged/__init__.py": '"""Numbered by git."""\n',
    })
    git(project, "init", "-q")
    git(project, "add", ".")
    git(project, "commit", "-q", "-m", "first")
    git(project, "tag", "v1.4.2")
    run([python, "-m", "build", "--outdir", project / "dist", project], project, env)
    names = sorted(p.name for p in (project / "dist").iterdir())
    assert names == ["tagged-1.4.2-py3-none-any.whl", "tagged-1.4.2.tar.gz"]
    assert wheel_metadata(project / "dist" / names[0])["Summary"] == "Numbered by git."
