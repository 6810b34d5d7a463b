"""The commands of the README and of the site's installing page, run exactly
as written: from a fresh clone of a copy of the working tree, each install
route (a virtual environment with kolvex in it, with pip or uv; isolated
builds through the wheelhouse, with pip or uv) to the Quick start's compiled
wheel, each twice in a row, with a PIP_FIND_LINKS of the user's own in the
environment and without. Offline: a local index made from the suite's
wheelhouse stands in for the package index. The tutorial and publishing
pages run in test_guide.py."""

import os
import re
import shutil
import subprocess
import sys
import sysconfig

import pytest

from conftest import ROOT, make_venv, wheel_metadata, wheel_names

SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
VERSION = "%d.%d" % sys.version_info[:2]
TAG = "cp%d%d" % sys.version_info[:2]
README = (ROOT / "README.md").read_text()


def page(name):
    return (ROOT / "docs" / f"{name}.md").read_text()


INSTALLING = page("installing")
CLONE = 'git clone "$KOLVEX_URL" kolvex'


def section(text, heading):
    """`text` from the line `heading` to the next heading of the same or a
    higher level (a line in a fenced block is no heading)."""
    lines = text[text.index(f"\n{heading}\n") + 1 :].split("\n")
    level = len(heading.split(" ", 1)[0])
    fenced = False
    for number, line in enumerate(lines[1:], 1):
        fenced ^= line.startswith("```")
        if not fenced and re.match(r"#{1,%d} " % level, line):
            return "\n".join(lines[:number])
    return "\n".join(lines)


def block(text, heading, opening="```sh\n", after=""):
    """The first fenced block that opens with `opening`, below `heading` (and the text `after`)."""
    part = section(text, heading)
    part = part[part.index(after) :] if after else part
    start = part.index(opening) + len(opening)
    return part[start : part.index("\n```", start)].strip("\n")


def blocks(text, heading, opening="```sh\n"):
    """Every fenced block that opens with `opening` in the section `heading`."""
    part = section(text, heading)
    return [m.group(1) for m in re.finditer(re.escape(opening) + r"(.*?)\n```", part, re.S)]


def code(text, heading, after):
    """The inline `code` that follows the text `after` below `heading`."""
    part = section(text, heading)
    start = part.index("`", part.index(after)) + 1
    return part[start : part.index("`", start)]


def table(text, heading):
    """The `| label | `command` |` rows of the section's table, as a dict."""
    rows = re.findall(r"^\| ([^|`]+?) \| `([^`]+)` \|$", section(text, heading), re.M)
    return dict(rows)


def here(script):
    """The pages build for CPython 3.13; the suite runs them for its own interpreter."""
    return script.replace("--python 3.13", f"--python {VERSION}").replace("python3.13", f"python{VERSION}")


def bash(script, cwd, env, check=True):
    proc = subprocess.run(["bash", "-e", "-c", script], cwd=cwd, env=env, capture_output=True, text=True)
    if check and proc.returncode != 0:
        raise AssertionError(f"exit {proc.returncode}\n{script}\n{proc.stdout[-4000:]}\n{proc.stderr[-4000:]}")
    return proc


def uv_binary():
    found = shutil.which("uv", path=str(os.path.dirname(sys.executable)))
    if found:
        return found
    from uv import find_uv_bin

    return find_uv_bin()


def local_index(wheelhouse, target):
    """A package index (PEP 503's simple layout, file: URLs) of the wheelhouse
    without kolvex: what the front ends would download from the real index."""
    simple = target / "simple"
    for wheel in sorted(wheelhouse.glob("*.whl")):
        name = re.sub(r"[-_.]+", "-", wheel.name.split("-", 1)[0]).lower()
        if name == "kolvex":
            continue
        folder = simple / name
        folder.mkdir(parents=True, exist_ok=True)
        shutil.copy2(wheel, folder)
    for folder in simple.iterdir():
        links = "".join(f'<a href="{w.name}">{w.name}</a>\n' for w in sorted(folder.glob("*.whl")))
        (folder / "index.html").write_text(f"<html><body>\n{links}</body></html>\n")
    return simple.as_uri()


@pytest.fixture(scope="module")
def folder(compiling_build, wheelhouse, tmp_path_factory):
    """What the pages' commands run against: a git repository holding a copy
    of the working tree (what `git clone` gives: the tracked files), this
    interpreter as python3 and uv on PATH, and a local index in place of the
    package index. Each test gives the commands a home of its own."""
    base = tmp_path_factory.mktemp("readme")
    origin = base / "origin"
    listed = subprocess.run(["git", "ls-files", "-co", "--exclude-standard"], cwd=ROOT, capture_output=True,
                            text=True, check=True).stdout.splitlines()
    for name in listed:
        source = ROOT / name
        if source.is_file() and not name.startswith("build/"):
            target = origin / name
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, target)
    git = ["git", "-c", "user.name=kolvex tests", "-c", "user.email=tests@localhost", "-c", "init.defaultBranch=main"]
    for step in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "the working tree"]):
        subprocess.run(git + step, cwd=origin, check=True, capture_output=True)
    # python3 and uv venv find this interpreter first, whose wheels the
    # wheelhouse holds. (UV_PYTHON would name it too, but it would also make
    # `uv pip install` install into this interpreter instead of the venv.)
    tools = base / "bin"
    tools.mkdir()
    for name in ("python3", f"python{VERSION}"):
        (tools / name).symlink_to(sys.executable)
    (tools / "uv").symlink_to(uv_binary())
    index = local_index(wheelhouse, base / "index")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PIP_", "UV_", "VIRTUAL_ENV", "PYTHON"))}
    env.update(
        PATH=f"{tools}:{env['PATH']}",
        KOLVEX_URL=str(origin),
        PIP_DISABLE_PIP_VERSION_CHECK="1",
        PIP_INDEX_URL=index,
        UV_DEFAULT_INDEX=index,
        UV_OFFLINE="1",
        UV_CACHE_DIR=str(base / "uv-cache"),
    )
    return env


def home(env, tmp_path):
    """The user's own home, with no configuration of pip's or uv's yet."""
    user = tmp_path / "home"
    user.mkdir()
    return dict(env, HOME=str(user), XDG_CONFIG_HOME=str(user / ".config"))


# The pages' clone block: the address exported (an example one, which the
# user replaces), then the clone.
CLONE_BLOCK = block(INSTALLING, "## From source")


def cloned(env, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    assert CLONE_BLOCK.splitlines()[0].startswith("export KOLVEX_URL=https://")
    assert CLONE_BLOCK.splitlines()[1:] == [CLONE]
    assert block(README, "## Install", after="clone it into") == CLONE_BLOCK
    bash(re.sub(r"^export KOLVEX_URL=.*$", f"export KOLVEX_URL='{env['KOLVEX_URL']}'", CLONE_BLOCK, flags=re.M), work, env)
    assert (work / "kolvex" / "scripts" / "wheelhouse").is_file()
    return work


QUICK_START = block(README, "## Quick start")
QUICK_INSTALL = block(README, "## Quick start", after="It installs like any wheel")


def check_hello(wheel):
    """The Quick start's wheel, as the README lists it."""
    assert wheel.name.startswith(f"hello-0.1.0-{TAG}-{TAG}-")
    listed = [line.split()[0] for line in block(README, "## Quick start", "```\n", "which contains:").splitlines()]
    shipped = [name.replace(SUFFIX, ".cpython-313-x86_64-linux-gnu.so") for name in wheel_names(wheel)]
    assert shipped == [name for name in listed if not name.endswith("/...")]
    meta = wheel_metadata(wheel)
    assert (meta["Name"], meta["Version"], meta["Author"], meta["Summary"]) == ("hello", "0.1.0", "You", "Says hello.")


def installed(wheel, base, code):
    python = make_venv(base / "target")
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--no-index", "--no-deps", str(wheel)], check=True)
    return subprocess.run([str(python), "-c", code], capture_output=True, text=True, check=True).stdout.split()


BUILDING = table(INSTALLING, "### Building")
# Each route: its set-up block, the Quick start's last line for it, and the
# other commands it names, run in the Quick start's project.
ROUTES = {
    "venv, pip": (block(INSTALLING, "### With pip"), BUILDING["build"],
                  [BUILDING["pip wheel"], BUILDING["pip install"], BUILDING["pip install, editable"]]),
    "venv, uv": (block(INSTALLING, "### With uv"), BUILDING["uv"], [BUILDING["uv pip install, editable"]]),
    "isolated, pip": (block(INSTALLING, "### Isolated, with pip"), "python -m build", ["pip wheel .", "pip install ."]),
    "isolated, uv": (block(INSTALLING, "### Isolated, with uv"), "uv build", ["uv pip install .", "uv pip install -e ."]),
}
FIND_LINKS_FIX = block(INSTALLING, "### Isolated, with pip", after="Add the folder to the variable")


def test_routes_are_the_pages():
    """The README's quick route is the installing page's; the commands the
    isolated routes are run with are the ones the page names."""
    assert block(README, "## Install", after="For the interpreter you build for") == ROUTES["venv, pip"][0]
    # The README's first route is the installing page's: from the index.
    assert block(README, "## Install", after="virtual\nenvironment as well") == block(INSTALLING, "## From a package index")
    assert QUICK_START.endswith("\n" + BUILDING["build"])
    assert "`python -m build`, `pip wheel .` and `pip install .`" in section(INSTALLING, "### Isolated, with pip")
    assert "`uv build`, `uv pip install .` and `uv pip install -e .`" in section(INSTALLING, "### Isolated, with uv")


@pytest.mark.parametrize("own_find_links", [False, True], ids=["without PIP_FIND_LINKS", "with PIP_FIND_LINKS"])
@pytest.mark.parametrize("route", list(ROUTES))
def test_route_twice_to_the_quick_start(folder, tmp_path, route, own_find_links):
    """A fresh clone, the route's set-up and the Quick start, then the route's
    other commands; all of it again in the same folder, as a second run or an
    update would. The user's own PIP_FIND_LINKS names a folder without kolvex."""
    env = home(folder, tmp_path)
    if own_find_links:
        (tmp_path / "own-wheels").mkdir()
        env["PIP_FIND_LINKS"] = str(tmp_path / "own-wheels")
    work = cloned(env, tmp_path)
    setup, build, others = ROUTES[route]
    setup = here(setup)
    quick_start = QUICK_START.rsplit("\n", 1)[0] + "\n" + build
    project = work / "hello"
    if route == "isolated, pip" and own_find_links:
        # As the page says: the variable replaces the configured folder...
        failed = bash(f"{setup}\n{quick_start}", work, env, check=False)
        assert failed.returncode != 0
        assert "No matching distribution found for kolvex[compile]" in failed.stdout + failed.stderr
        # ...until the folder is added to it, where the user sets it.
        env["PIP_FIND_LINKS"] = bash(f'{FIND_LINKS_FIX}\necho "$PIP_FIND_LINKS"', work, env).stdout.strip()
        assert env["PIP_FIND_LINKS"] == f"{tmp_path / 'own-wheels'} {work / 'kolvex' / 'build' / 'wheelhouse'}"
    for run in (1, 2):
        shutil.rmtree(project / "dist", ignore_errors=True)
        made = bash(f"{setup}\n{quick_start}", work, env)
        if route.startswith("isolated"):
            # The script prints the folder on a line of its own.
            assert str(work / "kolvex" / "build" / "wheelhouse") in made.stdout.splitlines()
            assert f"wheelhouse: kolvex-1.0.0-{TAG}-{TAG}-" in made.stderr
        [wheel] = (project / "dist").glob("*.whl")
        # (uv build adds a .gitignore of its own.)
        made = sorted(p.name for p in (project / "dist").iterdir() if p.name != ".gitignore")
        assert made == sorted(["hello-0.1.0.tar.gz", wheel.name])
        check_hello(wheel)
        if route == "venv, pip" and run == 1 and not own_find_links:
            # The README's install of the wheel, into the route's environment.
            shown = bash(f". ../.venv/bin/activate\n{QUICK_INSTALL}", project, env).stdout.splitlines()[-1]
            assert shown == "Hello, you! compiled_function"
            assert installed(wheel, tmp_path, "import hello; print(hello.greet('you'))") == ["Hello,", "you!"]
        for command in others:
            bash(f". ../.venv/bin/activate\n{command}", project, env)
    venv = work / ".venv"
    # kolvex went into the route's venv (or not at all), not into the interpreter that runs it.
    in_venv = list(venv.glob("lib/python*/site-packages/kolvex-*.dist-info"))
    assert bool(in_venv) == route.startswith("venv")
    # The editable and plain installs of the routes' last commands import.
    probe = subprocess.run([str(venv / "bin" / "python"), "-c", "import hello; print(hello.greet('you'))"],
                           cwd=tmp_path, capture_output=True, text=True)
    assert probe.stdout.split() == ["Hello,", "you!"], probe.stderr
    if route.startswith("isolated"):
        # The configuration the route wrote, once, however often it ran.
        config = (tmp_path / "home" / ".config" / ("uv/uv.toml" if route.endswith("uv") else "pip/pip.conf")).read_text()
        assert config.count("find-links") == 1, config


def test_uv_configuration_keeps_the_users_own(folder, tmp_path):
    """The uv route's configuration lines, on a uv.toml with a table and an
    old find-links of its own (as the earlier `echo >>` left it, twice): one
    find-links, first, and the rest kept. No build: uv reads the file."""
    env = home(folder, tmp_path)
    config = tmp_path / "home" / ".config" / "uv" / "uv.toml"
    config.parent.mkdir(parents=True)
    config.write_text('[pip]\ncompile-bytecode = true\nfind-links = ["/old"]\nfind-links = ["/old"]\n')
    lines = block(INSTALLING, "### Isolated, with uv").split("\n", 2)[2]
    bash(lines, tmp_path, env)
    bash(lines, tmp_path, env)
    text = config.read_text()
    assert text.splitlines() == [f'find-links = ["{tmp_path}/kolvex/build/wheelhouse"]', "[pip]", "compile-bytecode = true"]
    # uv takes the file (an error in it would stop every uv command).
    shown = bash("uv venv -q --allow-existing v && uv pip list --python v", tmp_path, env)
    assert shown.returncode == 0
