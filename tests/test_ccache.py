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
    # The compile extra's ccache on PATH, as in an activated environment:
    # where Nuitka looks for one of its own.
    if CCACHE is not None:
        full["PATH"] = os.pathsep.join([os.path.dirname(CCACHE), full.get("PATH", os.defpath)])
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
    # Nuitka's own cache directory, which must get no ccache objects.
    nuitka = str(base / "nuitka-cache")
    # A tree of its own for each build: builds running at once in one tree
    # would share the egg-info setuptools writes beside the sources.
    trees = {name: copy_example("greeter", base / f"tree-{name}") for name in ("on", "off", "unsafe")}
    caches = {name: base / f"cache-{name}" for name in ("on", "off", "unsafe")}
    unsafe = caches["unsafe"] / "ccache"
    unsafe.mkdir(parents=True, mode=0o700)
    caches["unsafe"].chmod(0o700)
    unsafe.chmod(0o777)
    running = {
        "on": start(trees["on"], base / "dist-on", KOLVEX_CACHE_DIR=str(caches["on"]),
                    NUITKA_CACHE_DIR=nuitka),
        "off": start(trees["off"], base / "dist-off", KOLVEX_CACHE_DIR=str(caches["off"]),
                     KOLVEX_CCACHE="off", NUITKA_CACHE_DIR=nuitka),
        "unsafe": start(trees["unsafe"], base / "dist-unsafe",
                        KOLVEX_CACHE_DIR=str(caches["unsafe"]), NUITKA_CACHE_DIR=nuitka),
    }
    done = {name: finish(proc, base / f"dist-{name}") for name, proc in running.items()}
    first = stats(caches["on"] / "ccache")
    for entry in caches["on"].glob("*.entry"):
        entry.unlink()
    done["warm"] = finish(start(trees["on"], base / "dist-warm", KOLVEX_CACHE_DIR=str(caches["on"]),
                                NUITKA_CACHE_DIR=nuitka),
                          base / "dist-warm")
    caches["nuitka"] = Path(nuitka)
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


def test_nuitka_keeps_no_ccache_objects_of_its_own(builds):
    """kolvex's ccache on, off or refused: Nuitka never fills a ccache in its
    own cache directory, outside the trust rules."""
    caches = builds[0]
    assert not (caches["nuitka"] / "ccache").exists(), list(caches["nuitka"].rglob("*"))[:20]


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


def build_output(project, dist, **env):
    proc = start(project, dist, **env)
    out, err = proc.communicate()
    assert proc.returncode == 0, err[-12000:]
    return out + err


@pytest.fixture(scope="module")
def cold_pairs(compiling_build, tmp_path_factory):
    """greeter built twice in a row with each switch off, both builds cold (a
    result cache of their own each), the compile extra's ccache on PATH and
    CCACHE_BASEDIR=/ so that a ccache Nuitka set up would hit on the second:
    each switch's two outputs, and Nuitka's and kolvex's cache directories."""
    if CCACHE is None:
        pytest.skip("no ccache beside the interpreter (the compile extra has none here)")
    base = tmp_path_factory.mktemp("cold")
    switches = {"cache": {"KOLVEX_CACHE": "0"}, "ccache": {"KOLVEX_CCACHE": "0"}}
    result = {}
    for name, switch in switches.items():
        tree = copy_example("greeter", base / f"tree-{name}")
        nuitka = base / f"nuitka-{name}"
        outputs = [
            build_output(tree, base / f"dist-{name}-{i}", KOLVEX_CACHE_DIR=str(base / f"cache-{name}-{i}"),
                         NUITKA_CACHE_DIR=str(nuitka), CCACHE_BASEDIR="/", **switch)
            for i in range(2)
        ]
        result[name] = outputs, nuitka, [base / f"cache-{name}-{i}" for i in range(2)]
    return result


@pytest.mark.parametrize("switch", ["cache", "ccache"])
def test_switched_off_two_cold_builds_compile_every_c_file(cold_pairs, switch):
    outputs, nuitka, caches = cold_pairs[switch]
    for output in outputs:
        # Nuitka compiled (the result cache was cold) ...
        assert "Nuitka-Options:" in output, output[-4000:]
        # ... and wrapped no compiler in a ccache: no "Compiled N C files
        # using ccache", no "Cached C files (using ccache) with result 'cache hit'".
        assert "using ccache" not in output, output[-4000:]
    assert not (nuitka / "ccache").exists()
    assert not any((cache / "ccache").exists() for cache in caches)
