"""Real wheels from kolvex.setup: plain, and compiled with Nuitka and stubgen."""

import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest

from conftest import make_venv, run_python, wheel_metadata, wheel_names, write_tree

SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")

SCRATCH = {
    "src/scratch/__init__.py": '''\
        """Scratch package for real builds."""

        __version__ = "2.5.0"
        __author__ = "Sam Scratch"

        from scratch.inner.core import double


        def triple(x: int) -> int:
            return x * 3
        ''',
    "src/scratch/py.typed": "",
    "src/scratch/inner/__init__.py": "",
    "src/scratch/inner/core.py": "def double(x: int) -> int:\n    return 2 * x\n",
    "src/tests/__init__.py": "",
    "src/tests/py.typed": "",
    "src/tests/test_scratch.py": "def test_it() -> None:\n    pass\n",
}

def build_wheel(tmp_path_factory, func):
    base = tmp_path_factory.mktemp(func)
    write_tree(base, SCRATCH)
    dist = base / "dist"
    run_python(
        """
        import sys
        func, dist = sys.argv[1], sys.argv[2]
        sys.argv = ["setup.py", "bdist_wheel", "--dist-dir", dist]
        import kolvex.setup
        print(getattr(kolvex.setup, func)())
        """,
        cwd=base,
        args=[func, str(dist)],
    )
    [wheel] = dist.glob("*.whl")
    return wheel


@pytest.fixture(scope="session")
def plain_wheel(tmp_path_factory):
    return build_wheel(tmp_path_factory, "create_no_compile")


@pytest.fixture(scope="session")
def compiled_wheel(compiling_build, tmp_path_factory):
    return build_wheel(tmp_path_factory, "create")


def check_metadata(wheel):
    meta = wheel_metadata(wheel)
    assert meta["Name"] == "scratch"
    assert meta["Version"] == "2.5.0"
    assert meta["Author"] == "Sam Scratch"
    assert meta["Summary"] == "Scratch package for real builds."


def test_plain_wheel(plain_wheel):
    assert plain_wheel.name == "scratch-2.5.0-py3-none-any.whl"
    assert wheel_names(plain_wheel) == [
        "scratch/__init__.py",
        "scratch/inner/__init__.py",
        "scratch/inner/core.py",
        "scratch/py.typed",
        "tests/__init__.py",
        # setuptools ships every package's py.typed on its own since 69.
        "tests/py.typed",
        "tests/test_scratch.py",
    ]
    check_metadata(plain_wheel)


def test_compiled_wheel(compiled_wheel):
    tag = "cp%d%d" % sys.version_info[:2]
    assert compiled_wheel.name.startswith(f"scratch-2.5.0-{tag}-{tag}-")
    assert wheel_names(compiled_wheel) == sorted(
        [
            f"scratch{SUFFIX}",
            f"tests{SUFFIX}",
            "scratch/__init__.pyi",
            "scratch/inner/__init__.pyi",
            "scratch/inner/core.pyi",
            "scratch/py.typed",
            "tests/py.typed",
        ]
    )
    check_metadata(compiled_wheel)


def test_compiled_wheel_installs_and_imports(compiled_wheel, tmp_path):
    python = make_venv(tmp_path / "venv")
    subprocess.run(
        [str(python), "-m", "pip", "install", "-q", "--no-index", "--no-deps", str(compiled_wheel)],
        check=True,
    )
    out = subprocess.run(
        [
            str(python),
            "-c",
            # A compiled package reports a source-like __file__; its spec origin is the binary.
            "import importlib.util; origin = importlib.util.find_spec('scratch').origin;"
            "import scratch; print(scratch.__version__, origin.endswith(%r),"
            " scratch.triple(2), scratch.double(4))" % SUFFIX,
        ],
        cwd=tmp_path,
        check=True,
        capture_output=True,
        text=True,
    ).stdout.split()
    assert out == ["2.5.0", "True", "6", "8"]
    site = next((tmp_path / "venv").glob("lib/python*/site-packages"))
    assert not list(site.glob("scratch/**/*.py"))
    stub = next((tmp_path / "venv").glob("lib/python*/site-packages/scratch/inner/core.pyi"))
    assert "def double(x: int) -> int" in stub.read_text()


# --- metadata that setuptools reads beside what kolvex fills -----------------------

PACKAGE = {
    "src/meta/__init__.py": '"""From the docstring."""\n__version__ = "1.0.0"\n__author__ = "Pkg Author"\n',
    "src/meta/cli.py": "def main() -> None:\n    pass\n",
}
SETUP_CFG_OPTIONS = """\
[metadata]
version = 3.1.4
classifiers =
    Programming Language :: Python :: 3
license = MIT

[options]
install_requires = packaging>=20
python_requires = >=3.11

[options.extras_require]
speed = typing_extensions>=4

[options.entry_points]
console_scripts =
    meta = meta.cli:main
"""
PROJECT_STATIC_VERSION = """\
[build-system]
requires = ["kolvex"]
build-backend = "kolvex"

[project]
name = "meta"
version = "9.9.9"
dynamic = ["authors", "description"]
"""

METADATA_CASES = [
    (
        "setup.cfg [options]",
        {"setup.cfg": SETUP_CFG_OPTIONS},
        {
            "Version": ["3.1.4"],
            "Author": ["Pkg Author"],
            "Summary": ["From the docstring."],
            "Requires-Dist": ["packaging>=20", 'typing_extensions>=4; extra == "speed"'],
            "Provides-Extra": ["speed"],
            "Requires-Python": [">=3.11"],
            "Classifier": ["Programming Language :: Python :: 3"],
            "License": ["MIT"],
        },
        "[console_scripts]\nmeta = meta.cli:main",
    ),
    (
        "a static [project] version wins over __version__",
        {"pyproject.toml": PROJECT_STATIC_VERSION},
        {"Version": ["9.9.9"], "Author": ["Pkg Author"], "Summary": ["From the docstring."]},
        None,
    ),
]


@pytest.mark.parametrize(
    "files, fields, entry_points", [c[1:] for c in METADATA_CASES], ids=[c[0] for c in METADATA_CASES]
)
def test_metadata_inputs(tmp_path, files, fields, entry_points):
    write_tree(tmp_path, {**PACKAGE, **files})
    dist = tmp_path / "dist"
    run_python(
        """
        import sys
        sys.argv = ["setup.py", "-q", "bdist_wheel", "--dist-dir", sys.argv[1]]
        import kolvex.setup
        kolvex.setup.create_no_compile()
        """,
        cwd=tmp_path,
        args=[str(dist)],
    )
    [wheel] = dist.glob("*.whl")
    meta = wheel_metadata(wheel)
    assert {k: meta.get_all(k) for k in fields} == fields
    with zipfile.ZipFile(wheel) as z:
        found = [n for n in z.namelist() if n.endswith(".dist-info/entry_points.txt")]
        assert [z.read(n).decode().strip() for n in found] == ([entry_points] if entry_points else [])
