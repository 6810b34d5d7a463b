"""Several top-level packages compile side by side, with real builds: the
wheel is the one a build that compiles them one after another gives, and
each package's result is kept in the cache on its own."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import write_tree

EPOCH = "1700000000"

PROJECT = {
    "setup.cfg": "[metadata]\nname = trio\nversion = 1.0\n",
    "pyproject.toml": "",
    **{
        f"src/{name}/{module}.py": f"def {module}_{name}(x: int) -> int:\n    return x + {i}\n"
        for i, name in enumerate(("alpha", "beta", "gamma"))
        for module in ("__init__", "core")
    },
}

# The build_wheel hook with subprocess.Popen recorded; "serial" runs on one CPU.
HOOK = """
import os, subprocess, sys
dist, mode = sys.argv[1], sys.argv[2]
if mode == "serial":
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
started = []
popen = subprocess.Popen
def recording_popen(argv, *args, **kwargs):
    started.append(list(argv))
    return popen(argv, *args, **kwargs)
subprocess.Popen = recording_popen
import kolvex
print(kolvex.build_wheel(dist))
compiles = [argv for argv in started if "nuitka" in argv[:3]]
print(len(compiles), sum(any(a.startswith("--jobs=") for a in argv) for argv in compiles))
"""


def start(project, dist, mode, cache):
    tmp = Path(dist).parent / f"tmp-{Path(dist).name}"
    tmp.mkdir()
    env = {**os.environ, "SOURCE_DATE_EPOCH": EPOCH, "KOLVEX_CACHE_DIR": str(cache), "TMPDIR": str(tmp)}
    return subprocess.Popen(
        [sys.executable, "-c", HOOK, str(dist), mode],
        cwd=project, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )


def finish(proc, dist):
    out, err = proc.communicate()
    assert proc.returncode == 0, err[-12000:]
    name, counts = out.strip().splitlines()[-2:]
    return (Path(dist) / name).read_bytes(), tuple(int(n) for n in counts.split())


@pytest.fixture(scope="module")
def builds(compiling_build, tmp_path_factory):
    if len(os.sched_getaffinity(0)) < 3:
        pytest.skip("fewer than three CPUs: the packages compile one after another")
    base = tmp_path_factory.mktemp("side-by-side")
    # A tree of its own for each build that runs at the same time as another:
    # they would share the egg-info setuptools writes beside the sources.
    trees = {mode: write_tree(base / f"project-{mode}", PROJECT) for mode in ("parallel", "serial")}
    running = {mode: start(trees[mode], base / f"dist-{mode}", mode, base / f"cache-{mode}")
               for mode in ("parallel", "serial")}
    done = {mode: finish(proc, base / f"dist-{mode}") for mode, proc in running.items()}
    # Built again with what the side-by-side build kept: nothing compiles.
    done["again"] = finish(start(trees["parallel"], base / "dist-again", "parallel",
                                 base / "cache-parallel"), base / "dist-again")
    return done, base


def test_side_by_side_gives_the_serial_wheel(builds):
    done, _ = builds
    parallel, (compiles, with_jobs) = done["parallel"]
    serial, serial_counts = done["serial"]
    assert parallel == serial
    # Three compiles, each given its share of the CPUs; one at a time on one CPU.
    assert (compiles, with_jobs) == (3, 3)
    assert serial_counts == (3, 0)


def test_each_package_is_kept_on_its_own(builds):
    done, base = builds
    again, counts = done["again"]
    assert counts == (0, 0) and again == done["parallel"][0]
    assert len(list((base / "cache-parallel").glob("*.entry"))) == 3
    # No report directory of a compile started ahead, nor anything else, is left behind.
    assert [os.listdir(base / f"tmp-dist-{mode}") for mode in done] == [[], [], []]
