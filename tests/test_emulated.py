"""The default road on armhf and arm64, inside an emulated Debian 13 root
(scripts/emulated-root): kolvex's own wheel built there, and compiled wheels of
the demo and of a small library from the index built through a real front end,
with their tags, ELF headers, stubs and compiled functions, the library's own
test suite against its installed compiled wheel, and the result cache on the way.

scripts/emulated-road runs this module inside the root with KOLVEX_EMULATED set
to its work folder; without it the tests skip.
"""

import json
import os
import platform
import shutil
import struct
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

from conftest import CACHED_BUILD, ROOT, copy_example, run_python

WORK = os.environ.get("KOLVEX_EMULATED")
pytestmark = [
    pytest.mark.skipif(not WORK, reason="not in an emulated root: scripts/emulated-root runs these checks"),
    pytest.mark.compile_heavy,
]

EPOCH = "1700000000"
TAG = "cp%d%d" % sys.version_info[:2]
# platform.machine(): (ELF class, e_machine)
MACHINES = {"armv7l": (1, 40), "aarch64": (2, 183)}
EF_ARM_EABI_VER5 = 0x05000000
EF_ARM_ABI_FLOAT_HARD = 0x400
# A small pure library with an sdist and a suite of its own that runs in
# seconds under emulation: one module, compiled to one extension.
LIBRARY, LIBRARY_VERSION, LIBRARY_TESTS = "six", "1.17.0", ["test_six.py"]


def elf_header(data: bytes):
    """(class, machine, flags) of an ELF file's header, little-endian."""
    assert data[:4] == b"\x7fELF" and data[5] == 1, data[:6]
    elf_class = data[4]
    (machine,) = struct.unpack_from("<H", data, 18)
    # e_flags follows e_entry, e_phoff and e_shoff: words of 4 or 8 bytes.
    (flags,) = struct.unpack_from("<I", data, 36 if elf_class == 1 else 48)
    return elf_class, machine, flags


def check_elf(data: bytes):
    elf_class, machine, flags = elf_header(data)
    assert (elf_class, machine) == MACHINES[platform.machine()]
    if platform.machine() == "armv7l":
        # EABI version 5 with the hard-float calling convention.
        assert flags & 0xFF000000 == EF_ARM_EABI_VER5
        assert flags & EF_ARM_ABI_FLOAT_HARD


def wheel_tag(wheel: Path) -> str:
    with zipfile.ZipFile(wheel) as z:
        [name] = [n for n in z.namelist() if n.endswith(".dist-info/WHEEL")]
        [line] = [line for line in z.read(name).decode().splitlines() if line.startswith("Tag: ")]
    return line[len("Tag: ") :]


def auditwheel_tag(wheel: Path) -> str:
    shown = subprocess.run(
        [sys.executable, "-m", "auditwheel", "show", "--json", str(wheel)], capture_output=True, text=True, check=True
    ).stdout
    return json.loads(shown)["overall_tag"]


def check_tag(wheel: Path, python_tag: str):
    """The wheel's tag is the manylinux one auditwheel's analysis of its ELF files allows."""
    allowed = auditwheel_tag(wheel)
    assert allowed.startswith("manylinux_") and allowed.endswith("_" + platform.machine()), allowed
    assert wheel_tag(wheel) == f"{python_tag}-{allowed}"
    assert wheel.name.endswith(f"-{python_tag}-{allowed}.whl")


def extensions(wheel: Path):
    with zipfile.ZipFile(wheel) as z:
        return {n: z.read(n) for n in z.namelist() if n.endswith(".so")}


def front_end_build(project: Path, dist: Path, cache: Path):
    """A compiled wheel through a real front end, without isolation (kolvex and
    its compile extra are installed in this interpreter's environment)."""
    subprocess.run(
        [sys.executable, "-m", "build", "-q", "--no-isolation", "--wheel", "--outdir", str(dist), "."],
        cwd=project,
        env={**os.environ, "KOLVEX_CACHE_DIR": str(cache), "SOURCE_DATE_EPOCH": EPOCH},
        check=True,
        capture_output=True,
    )
    [wheel] = dist.glob("*.whl")
    return wheel


def refused_build(project: Path, cache: Path, dist: Path) -> str:
    """A build in which the C compiler may not run: BUILT when every module
    came from the cache, MISS when one had to be compiled."""
    proc = run_python(
        CACHED_BUILD.format(prelude=""),
        cwd=project,
        env={"KOLVEX_CACHE_DIR": str(cache), "SOURCE_DATE_EPOCH": EPOCH, "REFUSE": "1"},
        args=[str(dist)],
    )
    # A miss must come from the key, not from a cache directory left untrusted.
    assert "are not cached" not in proc.stderr, proc.stderr
    [verdict] = [line for line in proc.stdout.splitlines() if line in ("BUILT", "MISS")]
    return verdict


def install(wheel: Path, target: Path):
    subprocess.run(
        [sys.executable, "-m", "pip", "install", "-q", "--no-deps", "--target", str(target), str(wheel)], check=True
    )


def entries(cache: Path):
    return sorted(p.name for p in cache.glob("*.entry"))


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    """The demo built twice in one root with one cache: cold, then warm."""
    base = tmp_path_factory.mktemp("demo")
    project = copy_example("greeter", base)
    cache = base / "cache"
    cold = front_end_build(project, base / "cold", cache)
    after_cold = entries(cache)
    warm = front_end_build(project, base / "warm", cache)
    return project, cache, cold, after_cold, warm


def test_kolvex_wheel_is_tagged_by_auditwheel_and_built_for_this_machine():
    wheel = Path(os.environ["KOLVEX_KOLVEX_WHEEL"])
    check_tag(wheel, f"{TAG}-{TAG}")
    with zipfile.ZipFile(wheel) as z:
        names = sorted(n for n in z.namelist() if ".dist-info/" not in n)
    [extension] = names
    assert extension.startswith("kolvex.") and extension.endswith(".so")
    check_elf(extensions(wheel)[extension])


def test_cross_built_kolvex_wheel_matches_the_native_one():
    cross = os.environ.get("KOLVEX_CROSS_WHEEL")
    if not cross:
        pytest.skip("no cross-built wheel of this machine's kolvex given (scripts/build-armhf makes the armhf one)")
    native, cross = Path(os.environ["KOLVEX_KOLVEX_WHEEL"]), Path(cross)
    assert cross.name == native.name
    with zipfile.ZipFile(native) as n, zipfile.ZipFile(cross) as c:
        assert sorted(n.namelist()) == sorted(c.namelist())
    assert wheel_tag(cross) == wheel_tag(native) == f"{TAG}-{TAG}-{auditwheel_tag(native)}"


def test_demo_wheel_tag_and_elf_files(demo):
    _, _, wheel, _, _ = demo
    check_tag(wheel, f"{TAG}-{TAG}")
    found = extensions(wheel)
    assert sorted(n.split(".")[0] for n in found) == ["greeter", "tests"]
    for data in found.values():
        check_elf(data)


def test_demo_wheel_has_stubs_and_no_sources(demo):
    _, _, wheel, _, _ = demo
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
        stub = z.read("greeter/__init__.pyi").decode()
    assert {"greeter/__init__.pyi", "greeter/sub/words.pyi", "greeter/py.typed"} <= names
    assert "def greet(name: str) -> str: ..." in stub
    assert not [n for n in names if n.endswith(".py")]


def test_demo_installs_and_imports_compiled(demo, tmp_path):
    _, _, wheel, _, _ = demo
    install(wheel, tmp_path / "site")
    # __file__ would not tell: a compiled package reports a .py that is not there.
    out = run_python(
        """
        import importlib.util
        origin = importlib.util.find_spec("greeter").origin
        import greeter, greeter.sub.words
        print(greeter.greet("Bo"), type(greeter.greet).__name__, hasattr(greeter, "__compiled__"))
        print(origin.rsplit("/", 1)[-1])
        """,
        cwd=tmp_path,
        env={"PYTHONPATH": str(tmp_path / "site")},
    ).stdout.splitlines()
    assert out[0] == "Hello, Bo! compiled_function True"
    assert out[1].startswith("greeter.") and out[1].endswith(".so")


def test_second_build_is_a_cache_hit_byte_identical(demo, tmp_path):
    project, cache, cold, after_cold, warm = demo
    assert after_cold and entries(cache) == after_cold
    assert warm.read_bytes() == cold.read_bytes()
    # The same build again with the C compiler refused: every module comes from the cache.
    assert refused_build(project, cache, tmp_path / "dist") == "BUILT"


def test_entries_made_on_x86_64_never_serve_this_machine(demo, tmp_path):
    shared = os.environ.get("KOLVEX_SHARED_CACHE")
    if not shared:
        pytest.skip("no cache made on the host given (scripts/emulated-root makes one)")
    _, own, _, _, _ = demo
    cache = tmp_path / "cache"
    shutil.copytree(shared, cache)
    os.chmod(cache, 0o700)
    made_on_host = entries(cache)
    assert made_on_host
    # One cache directory, holding the host's entries for the very same sources.
    project = copy_example("greeter", tmp_path)
    assert refused_build(project, cache, tmp_path / "refused") == "MISS"
    # The key tells the machines apart: this machine's entries for those
    # sources have other names, and put beside the host's they serve.
    assert not set(made_on_host) & set(entries(own))
    for entry in own.glob("*.entry"):
        shutil.copy2(entry, cache / entry.name)
    assert refused_build(project, cache, tmp_path / "served") == "BUILT"


@pytest.fixture(scope="module")
def library(tmp_path_factory):
    """The library's sdist from the index, converted to kolvex as a user would
    (only [build-system] changes; the flat layout moves under src/), built compiled."""
    sys.path.insert(0, str(ROOT / "scripts"))
    try:
        from check_libraries import convert
    finally:
        sys.path.pop(0)
    base = tmp_path_factory.mktemp("library")
    subprocess.run(
        [sys.executable, "-m", "pip", "download", "-q", "--no-deps", "--no-binary=:all:", "-d", str(base),
         f"{LIBRARY}=={LIBRARY_VERSION}"],
        check=True,
    )
    [sdist] = base.glob("*.tar.gz")
    with tarfile.open(sdist) as tar:
        tar.extractall(base, filter="data")
    source = base / f"{LIBRARY}-{LIBRARY_VERSION}"
    convert(source)
    wheel = front_end_build(source, base / "dist", base / "cache")
    return source, wheel


def test_library_wheel_is_compiled_for_this_machine(library):
    _, wheel = library
    check_tag(wheel, f"{TAG}-{TAG}")
    found = extensions(wheel)
    assert [n.split(".")[0] for n in found] == [LIBRARY]
    check_elf(*found.values())
    with zipfile.ZipFile(wheel) as z:
        assert not [n for n in z.namelist() if n.endswith(".py")]


def test_library_suite_passes_against_its_compiled_wheel(library, tmp_path):
    source, wheel = library
    install(wheel, tmp_path / "site")
    tests = tmp_path / "run"
    tests.mkdir()
    for name in LIBRARY_TESTS:
        shutil.copy(source / name, tests / name)
    env = {**os.environ, "PYTHONPATH": str(tmp_path / "site")}
    probe = subprocess.run(
        [sys.executable, "-c", f"import {LIBRARY}; print(type({LIBRARY}.add_metaclass).__name__)"],
        cwd=tests, env=env, capture_output=True, text=True, check=True,
    )
    assert probe.stdout.strip() == "compiled_function"
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *LIBRARY_TESTS],
        cwd=tests, env=env, capture_output=True, text=True,
    )
    assert proc.returncode == 0, proc.stdout[-4000:]
