"""The README's commands, run exactly as written: from a fresh copy of the
clone, each install route (pip and build, uv, isolated builds through the
wheelhouse) to the Quick start's compiled wheel, offline against the suite's
wheelhouse."""

import os
import shutil
import subprocess
import sys
import sysconfig
import zipfile

import pytest

from conftest import ROOT, make_venv, wheel_metadata, wheel_names

SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
TAG = "cp%d%d" % sys.version_info[:2]
README = (ROOT / "README.md").read_text()
CLONE = "git clone <kolvex repository> kolvex"


def readme_block(heading, opening, after=""):
    """The first fenced block that opens with `opening`, below `heading` (and the text `after`) in README.md."""
    section = README[README.index(heading) :]
    section = section[section.index(after) :] if after else section
    start = section.index(opening) + len(opening)
    return section[start : section.index("\n```", start)].strip("\n")


def readme_code(heading, after):
    """The inline `code` that follows the text `after` below `heading`."""
    section = README[README.index(heading) :]
    start = section.index("`", section.index(after)) + 1
    return section[start : section.index("`", start)]


def bash(script, cwd, env):
    proc = subprocess.run(["bash", "-e", "-c", script], cwd=cwd, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        raise AssertionError(f"exit {proc.returncode}\n{script}\n{proc.stdout[-4000:]}\n{proc.stderr[-4000:]}")
    return proc


def uv_binary():
    found = shutil.which("uv", path=str(os.path.dirname(sys.executable)))
    if found:
        return found
    from uv import find_uv_bin

    return find_uv_bin()


@pytest.fixture(scope="module")
def folder(compiling_build, wheelhouse, tmp_path_factory):
    """The folder the README's commands run in, holding a fresh copy of the clone
    (what its `git clone` gives: the tracked files), with this interpreter as
    python3 and uv on PATH and a home of its own; the settings that keep pip and
    uv offline come separately."""
    assert readme_block("## Install", "```sh\n", "starts as:") == CLONE
    base = tmp_path_factory.mktemp("readme")
    listed = subprocess.run(["git", "ls-files", "-co", "--exclude-standard"], cwd=ROOT, capture_output=True,
                            text=True, check=True).stdout.splitlines()
    for name in listed:
        source = ROOT / name
        if source.is_file() and not name.startswith("build/"):
            target = base / "kolvex" / name
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, target)
    # python3 and uv venv find this interpreter first, whose wheels the
    # wheelhouse holds. (UV_PYTHON would name it too, but it would also make
    # `uv pip install` install into this interpreter instead of the venv.)
    tools = base / "bin"
    tools.mkdir()
    (tools / "python3").symlink_to(sys.executable)
    (tools / "uv").symlink_to(uv_binary())
    home = base / "home"
    home.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PIP_", "UV_", "VIRTUAL_ENV", "PYTHON"))}
    env.update(
        PATH=f"{tools}:{env['PATH']}",
        HOME=str(home),
        XDG_CONFIG_HOME=str(home / ".config"),
        PIP_DISABLE_PIP_VERSION_CHECK="1",
        UV_CACHE_DIR=str(base / "uv-cache"),
        UV_OFFLINE="1",
    )
    return base, env, wheelhouse


def offline(env, wheelhouse):
    """pip and uv see only the wheelhouse, whatever the machine's configuration says."""
    return dict(env, PIP_CONFIG_FILE=os.devnull, PIP_NO_INDEX="1", PIP_FIND_LINKS=str(wheelhouse),
                UV_NO_CONFIG="1", UV_FIND_LINKS=str(wheelhouse))


QUICK_START = readme_block("## Quick start", "```sh\n")
DEPENDENCIES = readme_block("## Quick start", "```sh\n", "**Dependencies**")


def check_hello(dist, wheel):
    """The Quick start's wheel, as the README lists it."""
    assert wheel.name.startswith(f"hello-0.1.0-{TAG}-{TAG}-")
    listed = [line.split()[0] for line in readme_block("## Quick start", "```\n", "contains:").splitlines()]
    shipped = [name.replace(SUFFIX, ".cpython-313-x86_64-linux-gnu.so") for name in wheel_names(wheel)]
    assert shipped == [name for name in listed if not name.endswith("/...")]
    meta = wheel_metadata(wheel)
    assert (meta["Name"], meta["Version"], meta["Author"], meta["Summary"]) == ("hello", "0.1.0", "You", "Says hello.")


def installed(wheel, base, code):
    python = make_venv(base / "target")
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--no-index", "--no-deps", str(wheel)], check=True)
    return subprocess.run([str(python), "-c", code], capture_output=True, text=True, check=True).stdout.split()


def test_pip_route_to_the_quick_start(folder, tmp_path):
    """A venv, kolvex into it, the Quick start; then its dependencies, and pip's own command."""
    base, env, wheelhouse = folder
    work = tmp_path / "pip"
    shutil.copytree(base / "kolvex", work / "kolvex", symlinks=True)
    env = offline(env, wheelhouse)
    install = readme_block("### Into your virtual environment", "```sh\n", "With pip")
    bash(f"{install}\n{QUICK_START}", work, env)
    dist = work / "hello" / "dist"
    [wheel] = dist.glob("*.whl")
    assert sorted(p.name for p in dist.iterdir()) == sorted(["hello-0.1.0.tar.gz", wheel.name])
    check_hello(dist, wheel)
    assert installed(wheel, tmp_path, "import hello; print(hello.greet('you'))") == ["Hello,", "you!"]

    bash(f". ../.venv/bin/activate\nrm -rf dist\n{DEPENDENCIES}", work / "hello", env)
    [wheel] = dist.glob("*.whl")
    check_hello(dist, wheel)
    meta = wheel_metadata(wheel)
    assert meta.get_all("Requires-Dist") == ["attrs>=23.1"] and meta["Requires-Python"] == ">=3.11"

    pip_row = readme_code("### Into your virtual environment", "| pip |")
    bash(f". ../.venv/bin/activate\nrm -rf dist\n{pip_row}", work / "hello", env)
    [wheel] = dist.glob("*.whl")
    assert f"hello{SUFFIX}" in wheel_names(wheel)


def test_uv_route_to_the_quick_start(folder, tmp_path):
    base, env, wheelhouse = folder
    work = tmp_path / "uv"
    shutil.copytree(base / "kolvex", work / "kolvex", symlinks=True)
    install = readme_block("### Into your virtual environment", "```sh\n", "With uv")
    last = readme_code("## Quick start", "With uv, the last line is")
    assert last == readme_code("### Into your virtual environment", "| uv |")
    quick_start = QUICK_START.rsplit("\n", 1)[0] + "\n" + last
    bash(f"{install}\n{quick_start}", work, offline(env, wheelhouse))
    [wheel] = (work / "hello" / "dist").glob("*.whl")
    check_hello(wheel.parent, wheel)
    # kolvex went into the route's venv, not into the interpreter that runs it.
    assert list((work / ".venv").glob("lib/python*/site-packages/kolvex-*.dist-info"))


@pytest.mark.parametrize("front_end, route", [("pip", "With pip and build"), ("uv", "With uv")])
def test_isolated_builds_through_the_wheelhouse(folder, tmp_path, front_end, route):
    """A venv, scripts/wheelhouse and the user's configuration file, then the
    front end's default isolated build: nothing set in the shell."""
    base, env, wheelhouse = folder
    work = tmp_path / front_end
    shutil.copytree(base / "kolvex", work / "kolvex", symlinks=True)
    # The suite's wheelhouse stands in for the index: pip finds what it would
    # download there (the README's command then points it elsewhere), and the
    # folder the script fills holds the build requirements besides kolvex.
    home = tmp_path / "home"
    (home / ".config" / "pip").mkdir(parents=True)
    (home / ".config" / "pip" / "pip.conf").write_text(f"[global]\nfind-links = {wheelhouse}\n")
    target = work / "kolvex" / "build" / "wheelhouse"
    target.mkdir(parents=True)
    for wheel in wheelhouse.glob("*.whl"):
        if not wheel.name.startswith("kolvex-"):
            shutil.copy2(wheel, target)
    env = dict(env, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"), PIP_NO_INDEX="1")
    made = bash(readme_block("### Isolated builds", "```sh\n", route), work, env)
    # The script prints the folder on a line of its own.
    assert str(target) in made.stdout.splitlines()
    assert f"wheelhouse: kolvex-1.0.0-{TAG}-{TAG}-" in made.stderr
    # The route's first command named beside it: python -m build, or uv build.
    build = readme_code("### Isolated builds", route)
    bash(f". .venv/bin/activate\n" + QUICK_START.rsplit("\n", 1)[0] + f"\n{build}", work, env)
    [wheel] = (work / "hello" / "dist").glob("*.whl")
    check_hello(wheel.parent, wheel)
