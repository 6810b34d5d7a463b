"""The tutorial's and the publishing page's commands, run as written after
the installing page's routes, on a fresh clone, offline against the local
index of test_readme.py; and a check that every shell block of the README
and the site is one the tests run, or says where it runs instead."""

import re
import subprocess

from conftest import ROOT, wheel_metadata, wheel_names
from test_readme import (
    CLONE,
    CLONE_BLOCK,
    FIND_LINKS_FIX,
    QUICK_INSTALL,
    QUICK_START,
    ROUTES,
    SUFFIX,
    TAG,
    VERSION,
    bash,
    block,
    blocks,
    cloned,
    folder,  # noqa: F401  (the fixture)
    here,
    home,
    page,
)
from test_release import CI_WHEEL, HOOK_CALL, INDEX_ROUTE  # run against a real index server there


TUTORIAL = page("tutorial")
PUBLISHING = page("publishing")
FIRST = blocks(TUTORIAL, "## A first compiled wheel")
SETUPTOOLS = blocks(TUTORIAL, "## Converting a setuptools project")
FLIT = blocks(TUTORIAL, "## Converting a flit project")
[LOOP] = blocks(PUBLISHING, "## A wheel per interpreter")
CHECK, UPLOAD = blocks(PUBLISHING, "## Check, then upload")


def run_in_venv(steps, work, env):
    """The steps one after another in one shell (each page's `cd` holds for
    the next), with the route's virtual environment active."""
    return bash("\n".join([". .venv/bin/activate", *steps]), work, env)


def dist_wheel(project):
    [wheel] = (project / "dist").glob("*.whl")
    return wheel


def test_tutorial(folder, tmp_path):  # noqa: F811
    """The first wheel with its dependencies, then the setuptools project and
    the flit project converted, built and run, in the virtual environment of
    the pip route."""
    env = home(folder, tmp_path)
    work = cloned(env, tmp_path)
    bash(here(ROUTES["venv, pip"][0]), work, env)

    assert FIRST[0] == QUICK_START and FIRST[1] == QUICK_INSTALL
    # Every block as pasted, in order, in one shell: each section goes back
    # to the folder it started in.
    assert all(section[-1].endswith("\ncd ..") for section in (FIRST, SETUPTOOLS, FLIT))
    shown = run_in_venv([*FIRST, *SETUPTOOLS, *FLIT, "pwd"], work, env).stdout.splitlines()
    assert shown[-1] == str(work)
    assert "Hello, you! compiled_function" in shown and "COMPILED!" in shown and shown[-2] == "0 128 128"
    meta = wheel_metadata(dist_wheel(work / "hello"))
    assert meta.get_all("Requires-Dist") == ["attrs>=23.1"] and meta["Requires-Python"] == ">=3.11"

    project = work / "textkit"
    assert not (project / "setup.py").exists()
    wheel = dist_wheel(project)
    assert wheel.name.startswith(f"textkit-1.2.0-{TAG}-{TAG}-")
    assert wheel_names(wheel) == [f"textkit{SUFFIX}", "textkit/__init__.pyi", "textkit/cli.pyi", "textkit/py.typed",
                                  "textkit/words.txt"]
    meta = wheel_metadata(wheel)
    assert (meta["Name"], meta["Author"], meta["Summary"]) == ("textkit", "Ann Lee", "Small text helpers.")

    project = work / "palette"
    assert 'build-backend = "kolvex"' in (project / "pyproject.toml").read_text()
    wheel = dist_wheel(project)
    assert wheel_names(wheel) == [f"palette{SUFFIX}", "palette/__init__.pyi", "palette/py.typed"]
    meta = wheel_metadata(wheel)
    assert (meta["Name"], meta["Version"], meta["Author"], meta["Summary"]) == (
        "palette", "2.0.1", "Bo Park", "Named colours as RGB triples.")


def test_publishing(folder, tmp_path):  # noqa: F811
    """After the isolated pip route and the Quick start, the loop over the
    interpreters (the suite's one here), the sdist and the wheels' check."""
    env = home(folder, tmp_path)
    work = cloned(env, tmp_path)
    assert LOOP.startswith("for version in 3.11 3.12 3.13 3.14 3.15; do\n")
    loop = LOOP.replace("3.11 3.12 3.13 3.14 3.15", VERSION, 1)
    quick_start = QUICK_START.rsplit("\n", 1)[0]
    shown = bash("\n".join([here(ROUTES["isolated, pip"][0]), quick_start, loop, CHECK]), work, env).stdout
    dist = work / "hello" / "dist"
    [wheel] = dist.glob("*.whl")
    assert wheel.name.startswith(f"hello-0.1.0-{TAG}-{TAG}-manylinux_")
    assert (dist / "hello-0.1.0.tar.gz").is_file()
    # The loop put its interpreter's kolvex wheel into the wheelhouse, and the check ran.
    assert list((work / "kolvex" / "build" / "wheelhouse").glob(f"kolvex-1.0.0-{TAG}-{TAG}-*.whl"))
    assert f"{wheel.name} is consistent with" in " ".join(shown.split())


# Shell blocks the tests above and test_readme.py do not run, each with where
# it runs instead, by page and first line.
ELSEWHERE = {
    ("README.md", "scripts/test"): ".ci/run runs the suite on every interpreter",
    ("docs/development.md", "scripts/test      # the whole suite"): ".ci/run runs the suite on every interpreter",
    ("docs/development.md", "scripts/lint       # clang-format"): ".ci/run's lint and native checks",
    ("docs/development.md", "python -m pip install auditwheel wheel"): "scripts/test tags the wheelhouse's kolvex wheel so",
    ("docs/development.md", "scripts/docs       # into build/docs/html"): ".ci/run's docs job",
    ("docs/development.md", "env LD_PRELOAD="): ".ci/run's native checks run tests/test_sweeps.py",
    ("docs/development.md", "build/venv-refcount/bin/python tests/sweeps.py --changed --list"):
        "tests/test_sweeps.py lists what --changed chooses; the full sweep is run by hand",
    ("docs/armhf.md", "scripts/build-armhf          # or: scripts/build-armhf 3.13"): ".ci/run's armhf job",
    ("docs/armhf.md", "scripts/armhf-suite          # TARGET=3.11 for the other one"): "by hand: hours under qemu",
    ("docs/compiled-wheels.md", "auditwheel repair dist/mylib-1.0-cp313-cp313-linux_x86_64.whl -w dist/"):
        "needs a wheel that links a library outside every manylinux policy",
    ("docs/publishing.md", "python -m pip install twine"): "uploads to the package index",
    ("docs/platforms.md", "scripts/emulated-root armhf"): ".ci/run's armhf and arm64 jobs",
    ("docs/development.md", "scripts/release                      # all"):
        "tests/test_release.py runs it for the suite's interpreter; the emulated roads run its per-platform step",
}


def test_every_shell_block_runs_somewhere():
    """A shell block added to a page is run by a test, or named above with
    the place it runs instead."""
    uv_route = ROUTES["isolated, uv"][0]
    run = {CLONE_BLOCK, INDEX_ROUTE, CI_WHEEL, HOOK_CALL, QUICK_START, QUICK_INSTALL, FIND_LINKS_FIX, *(setup for setup, _, _ in ROUTES.values()),
           *FIRST, *SETUPTOOLS, *FLIT, LOOP, CHECK}
    assert uv_route in run
    found = []
    for path in [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]:
        name = str(path.relative_to(ROOT))
        for text in re.findall(r"^```sh\n(.*?)\n```", path.read_text(), re.S | re.M):
            if text not in run:
                first = text.split("\n", 1)[0]
                found.append(next((key for key in ELSEWHERE if key == (name, first[: len(key[1])])), (name, first)))
    assert sorted(found) == sorted(ELSEWHERE)
    assert UPLOAD.startswith("python -m pip install twine")
    # The blocks the tests run are the pages' as they stand: none is empty.
    assert all(run) and subprocess.run(["bash", "-n", "-c", LOOP]).returncode == 0
