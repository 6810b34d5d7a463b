"""The armhf build (ARMv7-A, EABI5, hard-float): its ELF file, read with the cross
readelf, and the armhf CPython importing it and building a wheel under qemu-user.

scripts/build-armhf builds the wheels and runs this module with KOLVEX_ARMHF set to
its build folder; without that the tests skip.
"""

import json
import os
import re
import shutil
import zipfile
from dataclasses import dataclass
from pathlib import Path

import pytest

from conftest import copy_example, run_python, write_tree
from extension_checks import (
    ALLOWED_NEEDED,
    END_STATE,
    expected_end_state,
    exported_symbols,
    needed_libraries,
    readelf,
)

ARM = os.environ.get("KOLVEX_ARMHF")
TARGETS = os.environ.get("KOLVEX_ARMHF_TARGETS", "3.13").split()
READELF = "arm-linux-gnueabihf-readelf"

pytestmark = pytest.mark.skipif(
    not ARM, reason="no armhf build given: scripts/build-armhf builds one and runs these checks"
)


@dataclass
class Target:
    version: str
    sysroot: Path
    wheel: Path
    extension: Path
    python: Path
    pylib: Path

    def run(self, code, *, path=(), **kwargs):
        """Runs code on the emulated interpreter with kolvex and setuptools importable."""
        search = [str(self.extension.parent), str(self.pylib), *map(str, path)]
        env = {"PYTHONPATH": os.pathsep.join(search), **kwargs.pop("env", {})}
        return run_python(code, python=str(self.python), env=env, **kwargs)


@pytest.fixture(scope="module", params=TARGETS)
def target(request):
    version = request.param
    arm = Path(ARM).resolve()
    tag = "cp" + version.replace(".", "")
    # Asked for by name, so anything missing is a failure, not a skip.
    if shutil.which(READELF) is None or shutil.which("qemu-arm-static") is None:
        pytest.fail(f"{READELF} or qemu-arm-static not on PATH")
    wheels = sorted((arm / "dist").glob(f"kolvex-1.0.0-{tag}-{tag}-*armv7l.whl"))
    wheel = wheels[0] if len(wheels) == 1 else arm / "dist" / f"kolvex-1.0.0-{tag}-{tag}-<one>_armv7l.whl"
    sysroot = arm / f"sysroot-{version}"
    extension = arm / f"stage-{version}" / f"kolvex.cpython-{tag[2:]}-arm-linux-gnueabihf.so"
    python = sysroot / "usr" / "bin" / f"python{version}-qemu"
    for needed in (wheel, extension, python):
        if not needed.exists():
            pytest.fail(f"{needed} missing: run scripts/build-armhf {version}")
    return Target(version, sysroot, wheel, extension, python, arm / "pylib")


def test_wheel_holds_only_the_extension(target):
    with zipfile.ZipFile(target.wheel) as z:
        names = [n for n in z.namelist() if ".dist-info/" not in n]
        [wheel_file] = [n for n in z.namelist() if n.endswith(".dist-info/WHEEL")]
        text = z.read(wheel_file).decode()
    assert names == [target.extension.name]
    tag = "cp" + target.version.replace(".", "")
    # The tag the package index takes: the manylinux one its C library needs.
    [line] = [line for line in text.splitlines() if line.startswith("Tag: ")]
    assert re.fullmatch(rf"Tag: {tag}-{tag}-manylinux_2_\d+_armv7l", line), line
    assert target.wheel.name == f"kolvex-1.0.0-{line[5:]}.whl"
    assert "Root-Is-Purelib: false" in text


def test_elf_file_is_armv7_hard_float(target):
    header = readelf(target.extension, "-h", tool=READELF).splitlines()[1:]
    fields = dict(map(str.strip, line.split(":", 1)) for line in header if ":" in line)
    assert fields["Class"] == "ELF32"
    assert fields["Machine"] == "ARM"
    assert "Version5 EABI" in fields["Flags"] and "hard-float ABI" in fields["Flags"]
    attributes = readelf(target.extension, "-A", tool=READELF)
    assert "Tag_CPU_arch: v7" in attributes
    # Floating-point arguments travel in VFP registers: the hard-float calling convention.
    assert "Tag_ABI_VFP_args: VFP registers" in attributes


def test_links_like_every_build(target):
    assert exported_symbols(target.extension, tool=READELF) == {"PyInit_kolvex"}
    needed = needed_libraries(target.extension, tool=READELF)
    assert needed and needed <= ALLOWED_NEEDED


def test_end_state_under_emulation(target):
    out = target.run(
        """
        import platform, struct, sys, sysconfig
        print(platform.machine(), struct.calcsize("P") * 8, sysconfig.get_config_var("EXT_SUFFIX"))
        print("%d.%d" % sys.version_info[:2])
        """
    ).stdout.split()
    assert out == ["armv7l", "32", target.extension.name[len("kolvex") :], target.version]
    rows = json.loads(target.run(END_STATE, env={"NUITKA_PACKAGE_kolvex": ""}).stdout)
    assert rows == expected_end_state(str(target.extension.parent))


def test_get_packages_under_emulation(target, tmp_path):
    write_tree(
        tmp_path,
        {
            "src/tinyarm/__init__.py": "__version__ = '0.3.1'\n",
            "src/tinyarm/inner/__init__.py": "",
            "src/tests/__init__.py": "",
            "notsrc/stray/__init__.py": "",
        },
    )
    out = target.run(
        "import kolvex.setup; all_, top = kolvex.setup.get_packages(); print(sorted(all_), top)",
        cwd=tmp_path,
    ).stdout.strip()
    assert out == "['tests', 'tinyarm', 'tinyarm.inner'] ['tinyarm']"


def test_plain_wheel_builds_installs_and_imports_under_emulation(target, tmp_path):
    project = copy_example("plain", tmp_path)
    dist = tmp_path / "dist"
    dist.mkdir()
    name = target.run(
        "import sys, kolvex.build; print(kolvex.build.build_wheel(sys.argv[1]))",
        cwd=project,
        args=[str(dist)],
    ).stdout.splitlines()[-1]
    assert name == "plainpkg-1.4.0-py3-none-any.whl"
    with zipfile.ZipFile(dist / name) as z:
        assert sorted(n for n in z.namelist() if ".dist-info/" not in n) == [
            "plainpkg/__init__.py",
            "plainpkg/py.typed",
        ]
    # Installed by the target's own pip (Debian's wheel of it, run from the wheel).
    [pip] = (target.sysroot / "usr/share/python-wheels").glob("pip-*.whl")
    site = tmp_path / "site"
    target.run(
        "import runpy, sys; sys.argv[0] = 'pip'; runpy.run_module('pip', run_name='__main__')",
        path=[pip],
        args=["install", "-q", "--no-index", "--no-deps", "--target", str(site), str(dist / name)],
        env={"PIP_DISABLE_PIP_VERSION_CHECK": "1", "PIP_CONFIG_FILE": os.devnull},
    )
    out = run_python(
        "import plainpkg; print(plainpkg.answer(), plainpkg.__version__, plainpkg.__file__)",
        python=str(target.python),
        env={"PYTHONPATH": str(site)},
        cwd=tmp_path,
    ).stdout.split()
    assert out == ["42", "1.4.0", f"{site}/plainpkg/__init__.py"]
