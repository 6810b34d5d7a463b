"""The platform tag of compiled wheels from the build_wheel hook, with real
Nuitka builds: the manylinux tag auditwheel gives the wheel's modules, or
linux_* where the project asks for it or its modules need more."""

import base64
import csv
import hashlib
import io
import json
import platform
import shutil
import subprocess
import sys
import sysconfig
import zipfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from conftest import compile_probe, make_venv, run_python, write_tree

EPOCH = "1700000000"
SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
LINUX_TAG = f"linux_{platform.machine()}"

PROJECT = {
    "pyproject.toml": """\
        [build-system]
        requires = ["kolvex[compile]"]
        build-backend = "kolvex"
        """,
    "src/tagged/__init__.py": '''\
        """A package for the platform tag tests."""

        __version__ = "0.4"
        __author__ = "Tag Tester"


        def half(x: float) -> float:
            return x / 2
        ''',
}
KEPT = "\n[tool.kolvex]\nmanylinux = false\n"
# A prebuilt extension module shipped as package data, linked with a library
# outside the wheel that no manylinux policy allows (one the test builds).
OUTSIDE = "[options.package_data]\ntagged = *.so\n"

# The hook as a front end calls it, in the project's directory.
BUILD = """
import sys
import kolvex
print(kolvex.build_wheel(sys.argv[1]))
"""


def build(project, dist, cache):
    proc = run_python(
        BUILD, cwd=project, env={"SOURCE_DATE_EPOCH": EPOCH, "KOLVEX_CACHE_DIR": str(cache)}, args=[str(dist)]
    )
    [wheel] = Path(dist).glob("*.whl")
    assert proc.stdout.splitlines()[-1] == wheel.name
    return wheel, proc.stdout + proc.stderr


def make_project(base, pyproject="", setup_cfg=None):
    project = write_tree(base, PROJECT)
    with open(project / "pyproject.toml", "a") as f:
        f.write(pyproject)
    if setup_cfg is not None:
        (project / "setup.cfg").write_text(setup_cfg)
    return project


@pytest.fixture(scope="session")
def tag_builds(compiling_build, tmp_path_factory):
    """The project built compiled: twice with one cache (the second a cache hit),
    with the switch off, and with an outside library in the wheel."""
    base = tmp_path_factory.mktemp("tags")
    projects = {
        "tagged": make_project(base / "tagged"),
        "kept": make_project(base / "kept", KEPT),
        "outside": make_project(base / "outside", setup_cfg=OUTSIDE),
    }
    outer = base / "outer"
    outer.mkdir()
    (outer / "outer.c").write_text("int outer_answer(void) { return 42; }\n")
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(outer / "libouter.so"), str(outer / "outer.c")], check=True)
    compile_probe(projects["outside"] / "src" / "tagged", f"-L{outer}", f"-Wl,-rpath,{outer}",
                  "-Wl,--no-as-needed", "-louter")
    with ThreadPoolExecutor(3) as pool:
        running = {kind: pool.submit(build, project, base / f"dist-{kind}", base / f"cache-{kind}")
                   for kind, project in projects.items()}
    results = {kind: job.result() for kind, job in running.items()}
    assert "Nuitka: Starting Python compilation" in results["tagged"][1]
    wheels = {kind: wheel for kind, (wheel, _) in results.items()}
    shutil.rmtree(projects["tagged"] / "build", ignore_errors=True)
    wheels["again"], output = build(projects["tagged"], base / "dist-again", base / "cache-tagged")
    # The compile cache had the package: Nuitka did not run.
    assert "Nuitka: Starting Python compilation" not in output
    return wheels


def platform_tag(wheel):
    return wheel.name.removesuffix(".whl").rsplit("-", 1)[1]


def auditwheel_show(wheel):
    proc = subprocess.run([sys.executable, "-m", "auditwheel", "show", "--json", str(wheel)],
                          capture_output=True, text=True, check=True)
    return json.loads(proc.stdout)


def check_sound(wheel):
    """WHEEL's tags are the name's, and RECORD holds every file with its hash and size."""
    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
        [info] = [n for n in names if n.endswith(".dist-info/WHEEL")]
        tags = [line.split(": ", 1)[1] for line in z.read(info).decode().splitlines() if line.startswith("Tag: ")]
        python, abi, plat = wheel.name.removesuffix(".whl").split("-")[-3:]
        assert tags == [f"{python}-{abi}-{plat}"]
        [record] = [n for n in names if n.endswith(".dist-info/RECORD")]
        rows = list(csv.reader(io.StringIO(z.read(record).decode())))
        assert sorted(row[0] for row in rows) == sorted(n for n in names if not n.endswith("/"))
        for name, digest, size in rows:
            if name == record:
                assert (digest, size) == ("", "")
                continue
            data = z.read(name)
            expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            assert (digest, size) == (f"sha256={expected}", str(len(data)))


# kind, the tag the wheel carries, the tag auditwheel show gives it.
TAGS = [
    ("tagged", "manylinux", "same"),
    ("again", "manylinux", "same"),
    ("kept", LINUX_TAG, "manylinux"),
    ("outside", LINUX_TAG, LINUX_TAG),
]


@pytest.mark.parametrize("kind, carried, shown", TAGS)
def test_compiled_wheel_tag_agrees_with_auditwheel(tag_builds, kind, carried, shown):
    wheel = tag_builds[kind]
    tag = platform_tag(wheel)
    analysis = auditwheel_show(wheel)
    assert tag.startswith(carried)
    assert analysis["overall_tag"] == tag if shown == "same" else analysis["overall_tag"].startswith(shown)
    if kind == "outside":
        assert "libouter.so" in analysis["external_libs"]
    names = zipfile.ZipFile(wheel).namelist()
    assert f"tagged{SUFFIX}" in names and "tagged/__init__.py" not in names
    check_sound(wheel)


def test_rebuild_from_the_cache_is_byte_identical(tag_builds):
    assert tag_builds["again"].name == tag_builds["tagged"].name
    assert tag_builds["again"].read_bytes() == tag_builds["tagged"].read_bytes()


def test_pip_installs_the_manylinux_wheel(tag_builds, tmp_path):
    python = make_venv(tmp_path / "venv")
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--no-index", "--no-deps", str(tag_builds["tagged"])],
                   check=True, capture_output=True, text=True)
    # A compiled package reports a source-like __file__; its spec origin is the binary.
    out = run_python("import importlib.util, sys\n"
                     "origin = importlib.util.find_spec('tagged').origin\n"
                     "import tagged\n"
                     "print(tagged.half(3), origin.endswith(sys.argv[1]))",
                     python=str(python), args=[SUFFIX], cwd=tmp_path)
    assert out.stdout.split() == ["1.5", "True"]
