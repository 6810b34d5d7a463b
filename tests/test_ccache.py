"""The C compiler cache: the compile extra's ccache, kept in a directory
under kolvex's cache root that must be the user's own, with real builds."""

import os
import shutil
import stat
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

from conftest import copy_example

EPOCH = "1700000000"
CCACHE = shutil.which("ccache", path=sysconfig.get_path("scripts"))

HOOK = "import sys, kolvex; print(kolvex.build_wheel(sys.argv[1]))"


def start(project, dist, **env):
    full = {k: v for k, v in os.environ.items() if not k.startswith(("CCACHE_", "NUITKA_CCACHE"))}
    full.update(SOURCE_DATE_EPOCH=EPOCH, **env)
    return subprocess.Popen(
        [sys.executable, "-c", HOOK, str(dist)],
        cwd=project,
        env=full,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def finish(proc, dist):
    out, err = proc.communicate()
    assert proc.returncode == 0, err[-12000:]
    return (Path(dist) / out.strip().splitlines()[-1]).read_bytes(), err


def stats(ccache_dir):
    out = subprocess.run(
        [CCACHE, "--print-stats"], env={**os.environ, "CCACHE_DIR": str(ccache_dir)},
        capture_output=True, text=True, check=True,
    ).stdout
    values = dict(line.split("\t") for line in out.splitlines() if "\t" in line)
    return {k: int(v) for k, v in values.items() if v.isdigit()}


@pytest.fixture(scope="module")
def builds(compiling_build, tmp_path_factory):
    """greeter built with ccache (then again with its result cache emptied,
    so it compiles with ccache warm), without it, and with a ccache directory
    that others may write."""
    if CCACHE is None:
        pytest.skip("no ccache beside the interpreter (the compile extra has none here)")
    base = tmp_path_factory.mktemp("ccache")
    # A tree of its own for each build: builds running at once in one tree
    # would share the egg-info setuptools writes beside the sources.
    trees = {name: copy_example("greeter", base / f"tree-{name}") for name in ("on", "off", "unsafe")}
    caches = {name: base / f"cache-{name}" for name in ("on", "off", "unsafe")}
    unsafe = caches["unsafe"] / "ccache"
    unsafe.mkdir(parents=True, mode=0o700)
    caches["unsafe"].chmod(0o700)
    unsafe.chmod(0o777)
    running = {
        "on": start(trees["on"], base / "dist-on", KOLVEX_CACHE_DIR=str(caches["on"])),
        "off": start(trees["off"], base / "dist-off", KOLVEX_CACHE_DIR=str(caches["off"]),
                     KOLVEX_CCACHE="off"),
        "unsafe": start(trees["unsafe"], base / "dist-unsafe",
                        KOLVEX_CACHE_DIR=str(caches["unsafe"])),
    }
    done = {name: finish(proc, base / f"dist-{name}") for name, proc in running.items()}
    first = stats(caches["on"] / "ccache")
    for entry in caches["on"].glob("*.entry"):
        entry.unlink()
    done["warm"] = finish(start(trees["on"], base / "dist-warm", KOLVEX_CACHE_DIR=str(caches["on"])),
                          base / "dist-warm")
    return caches, done, first, stats(caches["on"] / "ccache")


def test_ccache_fills_a_private_directory_under_the_cache_root(builds):
    caches, done, first, _ = builds
    ccache_dir = caches["on"] / "ccache"
    assert stat.S_IMODE(ccache_dir.stat().st_mode) == 0o700
    assert first.get("cache_miss", 0) > 0 or first.get("files_in_cache", 0) > 0, first
    # Switched off, nothing is made there.
    assert not (caches["off"] / "ccache").exists()


def test_warm_ccache_compiles_from_the_cache_and_gives_the_same_wheel(builds):
    _, done, first, warm = builds
    hits = sum(warm.get(k, 0) for k in ("direct_cache_hit", "preprocessed_cache_hit"))
    before = sum(first.get(k, 0) for k in ("direct_cache_hit", "preprocessed_cache_hit"))
    assert hits > before, (first, warm)
    assert done["on"][0] == done["off"][0] == done["warm"][0]


def test_a_ccache_directory_others_may_write_is_not_used(builds):
    caches, done, _, _ = builds
    unsafe = caches["unsafe"] / "ccache"
    assert os.listdir(unsafe) == []
    assert f"{unsafe} " in done["unsafe"][1] and "writable" in done["unsafe"][1]
    assert done["unsafe"][0] == done["off"][0]


def test_no_ccache_under_a_cache_root_others_may_write(compiling_build, tmp_path):
    """A root that others may write refuses the result cache and the compiler
    cache both; no ccache directory is made in it."""
    if CCACHE is None:
        pytest.skip("no ccache beside the interpreter")
    project = copy_example("greeter", tmp_path)
    root = tmp_path / "shared"
    root.mkdir()
    root.chmod(0o777)
    _, err = finish(start(project, tmp_path / "dist", KOLVEX_CACHE_DIR=str(root)), tmp_path / "dist")
    assert os.listdir(root) == [] and "writable" in err
