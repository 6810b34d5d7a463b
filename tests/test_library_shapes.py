"""Small projects shaped like popular libraries, converted by changing only
[build-system], built by pip in an isolated, offline build environment."""

import os
import subprocess
import sys
import sysconfig
import tarfile
import zipfile

import pytest

from conftest import make_venv, offline_pip_env, wheel_metadata, wheel_names, write_tree

SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")


def build_system(compiled=False):
    requires = "kolvex[compile]" if compiled else "kolvex"
    return f'[build-system]\nrequires = ["{requires}"]\nbuild-backend = "kolvex"\n'


def pip_wheel(wheelhouse, project, *extra, check=True):
    """pip wheel of the project; the wheel, or the failed process when check is false."""
    out = project.parent / (project.name + "-wheels")
    proc = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-deps", "-w", str(out), *extra, str(project)],
        cwd=project,
        env=offline_pip_env(wheelhouse),
        capture_output=True,
        text=True,
    )
    if not check:
        return proc
    if proc.returncode != 0:
        raise AssertionError(f"pip wheel exit {proc.returncode}\n{proc.stdout[-4000:]}\n{proc.stderr[-4000:]}")
    [wheel] = out.glob("*.whl")
    return wheel


def run_installed(wheel, base, code):
    """Unpacks the wheel into a directory of its own and runs code against it
    in a fresh interpreter, outside the source tree; its output lines."""
    target = base / (wheel.stem + "-installed")
    with zipfile.ZipFile(wheel) as z:
        z.extractall(target)
    env = dict(os.environ, PYTHONPATH=str(target))
    proc = subprocess.run([sys.executable, "-c", code], cwd=base, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        raise AssertionError(f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}")
    return proc.stdout.split()


# click: a module __getattr__ answers __version__ from importlib.metadata,
# which knows nothing of the distribution while it is being built.
LAZY_VERSION = {
    "pyproject.toml": build_system()
    + '[project]\nname = "lazy"\nversion = "8.2.1"\n',
    "src/lazy/__init__.py": '''\
        """Lazy about its version."""

        def __getattr__(name):
            if name == "__version__":
                import importlib.metadata

                return importlib.metadata.version("lazy")
            raise AttributeError(name)
        ''',
}


def test_lazy_version_builds(wheelhouse, tmp_path):
    wheel = pip_wheel(wheelhouse, write_tree(tmp_path / "lazy", LAZY_VERSION))
    assert wheel.name == "lazy-8.2.1-py3-none-any.whl"
    meta = wheel_metadata(wheel)
    assert meta["Version"] == "8.2.1"
    # No author anywhere: no empty Author: field.
    assert "Author" not in meta and "Author-email" not in meta


# flask: src/flask/sansio/ holds modules and no __init__.py.
NAMESPACE_SUBPACKAGE = {
    "src/nsdemo/__init__.py": '__version__ = "3.1.0"\nfrom .sansio.app import App\n',
    "src/nsdemo/sansio/app.py": "from .deep.base import Base\n\nclass App(Base):\n    pass\n",
    "src/nsdemo/sansio/deep/base.py": "class Base:\n    kind = 'base'\n",
    # Never imported by the package: only discovery ships it.
    "src/nsdemo/sansio/extra.py": "EXTRA = 7\n",
    "src/nsdemo/sansio/__pycache__/junk.py": "",
    "src/nsdemo/.hidden/skipped.py": "",
    "src/nsdemo/data/readme.txt": "no modules here\n",
}
NAMESPACE_IMPORT = (
    "import nsdemo, nsdemo.sansio.extra as e; "
    "print(nsdemo.App.kind, e.EXTRA, nsdemo.__version__, nsdemo.sansio.__file__)"
)


@pytest.fixture(scope="module")
def namespace_project(tmp_path_factory):
    def make(compiled):
        base = tmp_path_factory.mktemp("compiled" if compiled else "plain")
        return write_tree(base / "nsdemo", {"pyproject.toml": build_system(compiled), **NAMESPACE_SUBPACKAGE})

    return make


def test_namespace_subpackage_ships_in_plain_wheel(wheelhouse, namespace_project):
    project = namespace_project(False)
    wheel = pip_wheel(wheelhouse, project)
    assert wheel_names(wheel) == [
        "nsdemo/__init__.py",
        "nsdemo/sansio/app.py",
        "nsdemo/sansio/deep/base.py",
        "nsdemo/sansio/extra.py",
    ]
    assert run_installed(wheel, project.parent, NAMESPACE_IMPORT) == ["base", "7", "3.1.0", "None"]


def test_namespace_subpackage_ships_in_compiled_wheel(compiling_build, wheelhouse, namespace_project):
    project = namespace_project(True)
    wheel = pip_wheel(wheelhouse, project)
    names = wheel_names(wheel)
    assert f"nsdemo{SUFFIX}" in names
    assert {"nsdemo/sansio/app.pyi", "nsdemo/sansio/deep/base.pyi", "nsdemo/sansio/extra.pyi"} <= set(names)
    assert not [n for n in names if n.endswith(".py") or "hidden" in n or "skipped" in n]
    out = run_installed(wheel, project.parent, NAMESPACE_IMPORT)
    assert out[:3] == ["base", "7", "3.1.0"]


# A package that changes the build process while kolvex reads its metadata.
LEAKS = {
    "its own directory first on sys.path, beside a wheel.py": (
        "sys.path.insert(0, os.path.dirname(__file__))\n",
        {"src/leaky/wheel.py": "raise RuntimeError('the project wheel.py was imported')\n"},
    ),
    "a new working directory": ("os.chdir(os.path.dirname(__file__))\n", {}),
}


@pytest.mark.parametrize("statement, files", LEAKS.values(), ids=LEAKS)
def test_package_code_does_not_leak_into_the_build(wheelhouse, tmp_path, statement, files):
    project = write_tree(tmp_path / "leaky", {
        "pyproject.toml": build_system(),
        "src/leaky/__init__.py": "import os, sys\n__version__ = '1.0'\n" + statement,
        **files,
    })
    wheel = pip_wheel(wheelhouse, project)
    assert wheel.name == "leaky-1.0-py3-none-any.whl"
    assert "leaky/__init__.py" in wheel_names(wheel)


# The version behind an import the isolated build environment lacks, in a
# _version.py that setuptools reads, and nowhere at all.
VERSIONS = {
    "literal after a missing import": (
        {"src/late/__init__.py": "import not_in_the_build_env\n__version__ = '2.4.0'\n__author__ = 'Lee Late'\n"},
        ("2.4.0", "Lee Late"),
    ),
    "in _version.py, read by setuptools": (
        {
            "src/late/__init__.py": "",
            "src/late/_version.py": "__version__ = '0.7'\n",
            "pyproject.toml": build_system() + '[project]\nname = "late"\ndynamic = ["version"]\n'
            '[tool.setuptools.dynamic]\nversion = {attr = "late._version.__version__"}\n',
        },
        ("0.7", None),
    ),
}


@pytest.mark.parametrize("files, expected", VERSIONS.values(), ids=VERSIONS)
def test_version_found_without_running_everything(wheelhouse, tmp_path, files, expected):
    project = write_tree(tmp_path / "late", {"pyproject.toml": build_system(), **files})
    meta = wheel_metadata(pip_wheel(wheelhouse, project))
    assert (meta["Version"], meta["Author"]) == expected


FAILURES = {
    "no version anywhere": (
        {"src/nover/__init__.py": "import not_in_the_build_env\n__version__ = compute()\n"},
        "Exception: kolvex found no version for the project 'nover'; set it in one of three places",
    ),
    "sys.exit in the package": (
        {"src/nover/__init__.py": "import sys\n__version__ = '1'\nsys.exit(3)\n"},
        "Exception: src/nover/__init__.py called sys.exit(3) while kolvex ran it",
    ),
    # setuptools' own package list from pyproject.toml replaces kolvex's, and finds nothing.
    "a find table kept from a flat layout": (
        {
            "src/nover/__init__.py": "__version__ = '1.0'\n",
            "pyproject.toml": build_system() + '[project]\nname = "nover"\ndynamic = ["version"]\n'
            '[tool.setuptools.packages.find]\ninclude = ["nover*"]\n',
        },
        "Exception: kolvex found none of the project's code to build",
    ),
    "a name, and no code under src": (
        {"setup.cfg": "[metadata]\nname = nover\nversion = 1.0\n", "src/nover/data.txt": ""},
        "Exception: kolvex found none of the project's code to build",
    ),
}


@pytest.mark.parametrize("files, message", FAILURES.values(), ids=FAILURES)
def test_failures_name_their_cause(wheelhouse, tmp_path, files, message):
    project = write_tree(tmp_path / "nover", {"pyproject.toml": build_system(), **files})
    proc = pip_wheel(wheelhouse, project, check=False)
    assert proc.returncode != 0
    assert message in proc.stdout + proc.stderr


# The project's own package data, declared in setup.cfg or pyproject.toml.
PACKAGE_DATA = {
    "setup.cfg": {"setup.cfg": "[options.package_data]\ndatapkg = *.txt, templates/*.html\n"},
    "pyproject.toml, include-package-data off": {
        "pyproject.toml": build_system() + '[project]\nname = "datapkg"\nversion = "1.0"\n'
        '[tool.setuptools]\ninclude-package-data = false\n'
        '[tool.setuptools.package-data]\ndatapkg = ["*.txt", "templates/*.html"]\n',
    },
}


@pytest.mark.parametrize("files", PACKAGE_DATA.values(), ids=PACKAGE_DATA)
def test_package_data_of_the_project_ships(wheelhouse, tmp_path, files):
    project = write_tree(tmp_path / "datapkg", {
        "pyproject.toml": build_system(),
        "src/datapkg/__init__.py": "__version__ = '1.0'\n",
        "src/datapkg/py.typed": "",
        "src/datapkg/words.txt": "words\n",
        "src/datapkg/unlisted.dat": "",
        "src/datapkg/templates/page.html": "<p>\n",
        **files,
    })
    assert wheel_names(pip_wheel(wheelhouse, project)) == [
        "datapkg/__init__.py",
        "datapkg/py.typed",
        "datapkg/templates/page.html",
        "datapkg/words.txt",
    ]


def test_project_name_chooses_the_package(wheelhouse, tmp_path):
    # Two top-level packages; pyproject.toml names the project after one of them.
    project = write_tree(tmp_path / "pair", {
        "pyproject.toml": build_system() + '[project]\nname = "Main-Pkg"\ndynamic = ["version", "description"]\n',
        "src/main_pkg/__init__.py": '"""The main one."""\n__version__ = "4.0"\n',
        "src/helper/__init__.py": "raise RuntimeError('not the project package')\n",
    })
    wheel = pip_wheel(wheelhouse, project)
    assert wheel.name == "main_pkg-4.0-py3-none-any.whl"
    assert wheel_metadata(wheel)["Summary"] == "The main one."
    assert wheel_names(wheel) == ["helper/__init__.py", "main_pkg/__init__.py"]


# --- layouts whose every file setuptools' own backend ships ---------------------
#
# Each tree is built by kolvex (python -m build: the sdist, then the wheel
# from it) and by setuptools.build_meta with the configuration setuptools
# needs for the same layout; the two must ship the same files and the same
# metadata. A compiled wheel has a native module for each top-level module,
# package and namespace member, with a stub for every source module.

SOLO = '''\
    """One module, no package."""

    __version__ = "1.4.0"
    __author__ = "Mo Dule"


    def twice(x: int) -> int:
        return 2 * x
    '''
PKG_INIT = '"""A package."""\n__version__ = "2.0.1"\n__author__ = "Pat Kage"\n'
SETUPTOOLS_SRC = '[tool.setuptools]\npackage-dir = {"" = "src"}\n'
SETUPTOOLS_FIND = '[tool.setuptools.packages.find]\nwhere = ["src"]\n'


def reference_project(name, version, summary, author):
    """The [project] table setuptools needs for what kolvex reads from the code."""
    return (
        f'[project]\nname = "{name}"\nversion = "{version}"\ndescription = "{summary}"\n'
        f'authors = [{{name = "{author}"}}]\n'
    )


LAYOUTS = {
    "a single module": dict(
        files={"src/solo.py": SOLO},
        kolvex="",
        setuptools=reference_project("solo", "1.4.0", "One module, no package.", "Mo Dule")
        + SETUPTOOLS_SRC + 'py-modules = ["solo"]\n',
        compiled=[f"solo{SUFFIX}", "solo.pyi"],
        check=("import solo; print(solo.twice(4))", ["8"]),
    ),
    "a single module named in setup.cfg": dict(
        files={"src/solo.py": SOLO, "setup.cfg": "[metadata]\nname = solo\n"},
        kolvex="",
        setuptools=reference_project("solo", "1.4.0", "One module, no package.", "Mo Dule")
        + SETUPTOOLS_SRC + 'py-modules = ["solo"]\n',
        compiled=[f"solo{SUFFIX}", "solo.pyi"],
        check=("import solo; print(solo.twice(4))", ["8"]),
    ),
    # Compiled like the one above.
    "a single module named in [project]": dict(
        files={"src/solo.py": SOLO},
        kolvex='[project]\nname = "solo"\ndynamic = ["version", "authors", "description"]\n',
        setuptools=reference_project("solo", "1.4.0", "One module, no package.", "Mo Dule")
        + SETUPTOOLS_SRC + 'py-modules = ["solo"]\n',
        check=("import solo; print(solo.twice(4))", ["8"]),
    ),
    "a module beside the package": dict(
        files={
            "src/besides/__init__.py": PKG_INIT + "from helper import HELP\n",
            "src/helper.py": "HELP = 'helps'\n",
        },
        kolvex="",
        setuptools=reference_project("besides", "2.0.1", "A package.", "Pat Kage")
        + SETUPTOOLS_SRC + 'py-modules = ["helper"]\npackages = ["besides"]\n',
        compiled=[f"besides{SUFFIX}", f"helper{SUFFIX}", "besides/__init__.pyi", "besides/py.typed", "helper.pyi"],
        check=("import besides; print(besides.HELP)", ["helps"]),
    ),
    "a member of a namespace family": dict(
        files={
            "src/nsfam/alpha/__init__.py": PKG_INIT + "from .core import NAME\n",
            "src/nsfam/alpha/core.py": "NAME = 'alpha'\n",
        },
        kolvex='[project]\nname = "nsfam.alpha"\ndynamic = ["version", "authors", "description"]\n',
        setuptools=reference_project("nsfam.alpha", "2.0.1", "A package.", "Pat Kage") + SETUPTOOLS_FIND,
        compiled=[f"nsfam/alpha{SUFFIX}", "nsfam/alpha/__init__.pyi", "nsfam/alpha/core.pyi", "nsfam/alpha/py.typed"],
        check=("import nsfam.alpha; print(nsfam.alpha.NAME)", ["alpha"]),
    ),
    "a module loose in a namespace directory": dict(
        files={
            "src/nsloose/member/__init__.py": PKG_INIT + "from nsloose.tool import TOOL\n",
            "src/nsloose/tool.py": "TOOL = 'tool'\n",
        },
        kolvex='[project]\nname = "nsloose.member"\ndynamic = ["version", "authors", "description"]\n',
        setuptools=reference_project("nsloose.member", "2.0.1", "A package.", "Pat Kage") + SETUPTOOLS_FIND,
        compiled=[f"nsloose/member{SUFFIX}", f"nsloose/tool{SUFFIX}", "nsloose/member/__init__.pyi",
                  "nsloose/member/py.typed", "nsloose/tool.pyi"],
        check=("import nsloose.member, nsloose.tool; print(nsloose.member.TOOL, nsloose.tool.__name__)",
               ["tool", "nsloose.tool"]),
    ),
    "a namespace holding one loose module and nothing else": dict(
        files={"src/nsonly/tool.py": PKG_INIT + "TOOL = 'only'\n"},
        kolvex='[project]\nname = "nsonly.tool"\ndynamic = ["version", "authors", "description"]\n',
        setuptools=reference_project("nsonly.tool", "2.0.1", "A package.", "Pat Kage") + SETUPTOOLS_FIND,
        compiled=[f"nsonly/tool{SUFFIX}", "nsonly/tool.pyi"],
        check=("import nsonly.tool; print(nsonly.tool.TOOL, nsonly.tool.__version__)", ["only", "2.0.1"]),
    ),
    "a namespace module named in setup.cfg": dict(
        files={"src/nscfg/tool.py": PKG_INIT + "TOOL = 'cfg'\n", "setup.cfg": "[metadata]\nname = nscfg.tool\n"},
        kolvex="",
        setuptools=reference_project("nscfg.tool", "2.0.1", "A package.", "Pat Kage") + SETUPTOOLS_FIND,
        check=("import nscfg.tool; print(nscfg.tool.TOOL)", ["cfg"]),
    ),
    "a data folder without __init__.py": dict(
        files={
            "src/assetpkg/__init__.py": PKG_INIT,
            "src/assetpkg/assets/shape.json": "{}\n",
            "src/assetpkg/assets/notes.txt": "not listed\n",
        },
        kolvex='[project]\nname = "assetpkg"\ndynamic = ["version", "authors", "description"]\n'
        '[tool.setuptools.package-data]\n"assetpkg.assets" = ["*.json"]\n',
        setuptools=reference_project("assetpkg", "2.0.1", "A package.", "Pat Kage") + SETUPTOOLS_FIND
        + '[tool.setuptools.package-data]\n"assetpkg.assets" = ["*.json"]\n',
        compiled=[f"assetpkg{SUFFIX}", "assetpkg/__init__.pyi", "assetpkg/assets/shape.json", "assetpkg/py.typed"],
        check=(
            "import importlib.resources as r; print(r.files('assetpkg').joinpath('assets/shape.json').read_text())",
            ["{}"],
        ),
    ),
    "a subpackage linked from elsewhere in the repository": dict(
        files={
            "src/linked/__init__.py": PKG_INIT + "from .sub.mod import value\n",
            "shared/sub/__init__.py": "",
            "shared/sub/mod.py": "def value() -> int:\n    return 5\n",
        },
        links={"src/linked/sub": "../../shared/sub"},
        kolvex="",
        setuptools=reference_project("linked", "2.0.1", "A package.", "Pat Kage") + SETUPTOOLS_FIND,
        compiled=[
            f"linked{SUFFIX}", "linked/__init__.pyi", "linked/py.typed", "linked/sub/__init__.pyi", "linked/sub/mod.pyi",
        ],
        check=("import linked; print(linked.value())", ["5"]),
    ),
}
METADATA_FIELDS = ("Name", "Version", "Summary", "Author")


def layout_tree(base, layout, pyproject):
    project = write_tree(base, {**layout["files"], "pyproject.toml": pyproject})
    for link, target in layout.get("links", {}).items():
        os.symlink(target, project / link)
    return project


def archive_names(path):
    """The files of a wheel outside its .dist-info, or of an sdist below its top directory."""
    if path.suffix == ".whl":
        return wheel_names(path)
    with tarfile.open(path) as tar:
        return sorted(m.name.split("/", 1)[1] for m in tar.getmembers() if m.isfile())


def fields(wheel):
    meta = wheel_metadata(wheel)
    return {k: meta[k] for k in METADATA_FIELDS}


@pytest.fixture(scope="module")
def setuptools_builds(tmp_path_factory):
    """setuptools.build_meta's sdist and wheel of a layout, built once per layout."""
    built = {}

    def build(key):
        if key not in built:
            layout = LAYOUTS[key]
            base = tmp_path_factory.mktemp("setuptools")
            pyproject = '[build-system]\nrequires = ["setuptools"]\nbuild-backend = "setuptools.build_meta"\n'
            project = layout_tree(base / "project", layout, pyproject + layout["setuptools"])
            out = base / "dist"
            for hook in ("build_sdist", "build_wheel"):
                code = f"import sys, setuptools.build_meta as b; b.{hook}(sys.argv[1])"
                proc = subprocess.run(
                    [sys.executable, "-c", code, str(out)], cwd=project, capture_output=True, text=True
                )
                if proc.returncode != 0:
                    raise AssertionError(f"setuptools {hook}: exit {proc.returncode}\n{proc.stderr[-3000:]}")
            built[key] = next(out.glob("*.tar.gz")), next(out.glob("*.whl"))
        return built[key]

    return build


def kolvex_build(frontend, base, layout, compiled):
    """python -m build of the layout with kolvex: its sdist, and the wheel built from it."""
    python, env = frontend
    project = layout_tree(base / "project", layout, build_system(compiled) + layout["kolvex"])
    out = base / "dist"
    proc = subprocess.run(
        [str(python), "-m", "build", "--outdir", str(out), str(project)], cwd=project, env=env,
        capture_output=True, text=True,
    )
    if proc.returncode != 0:
        raise AssertionError(f"python -m build exit {proc.returncode}\n{proc.stdout[-4000:]}\n{proc.stderr[-4000:]}")
    return next(out.glob("*.tar.gz")), next(out.glob("*.whl"))


@pytest.mark.parametrize("key", LAYOUTS)
def test_layout_ships_what_setuptools_ships(frontend, setuptools_builds, tmp_path, key):
    layout = LAYOUTS[key]
    sdist, wheel = kolvex_build(frontend, tmp_path, layout, compiled=False)
    reference_sdist, reference_wheel = setuptools_builds(key)
    assert archive_names(wheel) == archive_names(reference_wheel)
    # The sdist differs from setuptools' only in pyproject.toml's text.
    assert archive_names(sdist) == archive_names(reference_sdist)
    assert fields(wheel) == fields(reference_wheel)
    code, expected = layout["check"]
    assert run_installed(wheel, tmp_path, code) == expected


@pytest.mark.parametrize("key", [key for key, layout in LAYOUTS.items() if "compiled" in layout])
def test_layout_compiled_wheel(compiling_build, frontend, setuptools_builds, tmp_path, key):
    layout = LAYOUTS[key]
    _, wheel = kolvex_build(frontend, tmp_path, layout, compiled=True)
    _, reference_wheel = setuptools_builds(key)
    assert wheel_names(wheel) == sorted(layout["compiled"])
    assert fields(wheel) == fields(reference_wheel)
    code, expected = layout["check"]
    assert run_installed(wheel, tmp_path, code) == expected


# Two distributions of one namespace family, each shipping its member and
# nothing of the namespace itself, so that they install side by side and
# uninstall one at a time.
FAMILY = {
    "alpha": LAYOUTS["a member of a namespace family"],
    "beta": dict(
        files={"src/nsfam/beta/__init__.py": '__version__ = "0.3"\nfrom nsfam.alpha import NAME as ALPHA\n'},
        kolvex='[project]\nname = "nsfam-beta"\ndynamic = ["version"]\n',
    ),
}


@pytest.mark.parametrize("compiled", [False, True], ids=["plain", "compiled_wheel"])
def test_namespace_family_installs_side_by_side(request, frontend, tmp_path, compiled):
    if compiled:
        request.getfixturevalue("compiling_build")
    wheels = [kolvex_build(frontend, tmp_path / name, layout, compiled)[1] for name, layout in FAMILY.items()]
    for wheel in wheels:
        assert not [n for n in wheel_names(wheel) if n.startswith("nsfam/__init__") or n.startswith("nsfam.")]
    python = make_venv(tmp_path / "venv")

    def run(*args):
        proc = subprocess.run([str(python), *args], cwd=tmp_path, capture_output=True, text=True)
        return proc.returncode, proc.stdout.split(), proc.stderr

    assert run("-m", "pip", "install", "-q", "--no-index", "--no-deps", *map(str, wheels))[0] == 0
    both = "import nsfam.alpha, nsfam.beta; print(nsfam.alpha.NAME, nsfam.beta.ALPHA, nsfam.beta.__version__)"
    assert run("-c", both)[:2] == (0, ["alpha", "alpha", "0.3"])
    assert run("-m", "pip", "uninstall", "-q", "-y", "nsfam-beta")[0] == 0
    assert run("-c", "import nsfam.alpha; print(nsfam.alpha.NAME)")[:2] == (0, ["alpha"])
    code, _, err = run("-c", "import nsfam.beta")
    assert code != 0 and "No module named 'nsfam.beta'" in err


# A project's metadata written by kolvex from the package, and by setuptools'
# own backend from a static [project] table that says the same: one METADATA.
AUTHORED = {
    "src/my_parser/__init__.py": '''\
        """
        Parses small languages.

        It reads text and gives back trees; see the documentation.
        """

        __author__ = ["Ann Lee", "Bo Park"]
        ''',
}
BY_KOLVEX = {"setup.cfg": "[metadata]\nname = my-parser\nversion = 2.1.0\n"}
BY_SETUPTOOLS = {
    "pyproject.toml": '[build-system]\nrequires = ["setuptools"]\nbuild-backend = "setuptools.build_meta"\n'
    '[project]\nname = "my-parser"\nversion = "2.1.0"\ndescription = "Parses small languages."\n'
    'authors = [{name = "Ann Lee"}, {name = "Bo Park"}]\n',
}


def test_metadata_is_what_setuptools_writes_for_the_same_project(wheelhouse, tmp_path):
    ours = write_tree(tmp_path / "ours", {"pyproject.toml": build_system(), **AUTHORED, **BY_KOLVEX})
    theirs = write_tree(tmp_path / "theirs", {**AUTHORED, **BY_SETUPTOOLS})
    proc = pip_wheel(wheelhouse, ours, "-v", check=False)
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-4000:]
    assert "newlines are not allowed" not in proc.stdout + proc.stderr
    [wheel] = (tmp_path / "ours-wheels").glob("*.whl")
    meta, expected = wheel_metadata(wheel), wheel_metadata(pip_wheel(wheelhouse, theirs))
    assert (meta["Name"], meta["Version"]) == ("my-parser", "2.1.0")
    assert meta["Summary"] == expected["Summary"] == "Parses small languages."
    assert meta["Author"] == expected["Author"] == "Ann Lee, Bo Park"
    # The full docstring stays in the module.
    out = run_installed(wheel, tmp_path, "import my_parser; print(len(my_parser.__doc__.strip().splitlines()))")
    assert out == ["3"]


# What a build must refuse rather than guess at: each error names the source and the fix.
REFUSED = {
    "a [project] table without version": (
        {"pyproject.toml": build_system() + '[project]\nname = "refused"\n',
         "src/refused/__init__.py": "__version__ = '1.0'\n"},
        ["must contain ['version']", 'dynamic = ["version"'],
    ),
    "[tool.setuptools_scm] without setuptools-scm": (
        {"pyproject.toml": build_system() + '[project]\nname = "refused"\ndynamic = ["version"]\n'
         "[tool.setuptools_scm]\n",
         "src/refused/__init__.py": ""},
        ["[tool.setuptools_scm]", 'add "setuptools-scm" to [build-system] requires'],
    ),
    "an attr that names nothing": (
        {"pyproject.toml": build_system() + '[project]\nname = "refused"\ndynamic = ["version"]\n'
         '[tool.setuptools.dynamic]\nversion = {attr = "refused.nothing"}\n',
         "src/refused/__init__.py": ""},
        ["refused.nothing", "[tool.setuptools.dynamic]"],
    ),
}


@pytest.mark.parametrize("files, messages", REFUSED.values(), ids=REFUSED)
def test_a_version_source_that_cannot_work(wheelhouse, tmp_path, files, messages):
    project = write_tree(tmp_path / "refused", files)
    proc = pip_wheel(wheelhouse, project, check=False)
    output = proc.stdout + proc.stderr
    assert proc.returncode != 0
    for message in messages:
        assert message in output
    assert not list((tmp_path / "refused-wheels").glob("*.whl"))


# Packages named like libraries that Nuitka's own configuration rewrites to
# shrink applications using them (its anti-bloat rules): compiled by kolvex,
# each must do what its source does. setBreak and the testing helpers are
# pyparsing's, the optional tornado integration tenacity's. A module and a
# package of one name (pyparsing/dup) make mypy's stubgen stop, so the
# project turns its stubs off.
LOOKALIKES = {
    "pyproject.toml": build_system(compiled=True)
    + '[project]\nname = "pyparsing"\nversion = "3.3.3"\n[tool.kolvex]\nstubs = false\n',
    "src/pyparsing/__init__.py": '''\
        """Parsing."""

        from . import dup
        from .testing import pyparsing_test as testing


        def setBreak(flag=True):
            return "break set"
        ''',
    "src/pyparsing/testing.py": "class pyparsing_test:\n    name = 'helpers'\n",
    "src/pyparsing/dup.py": "KIND = 'module'\n",
    "src/pyparsing/dup/__init__.py": "KIND = 'package'\n",
    "src/tenacity/__init__.py": "try:\n    import tornado\nexcept ImportError:\n    tornado = None\n",
}
LOOKALIKES_RUN = (
    "import pyparsing, tenacity; "
    "print(pyparsing.testing.name, pyparsing.setBreak().replace(' ', '-'), pyparsing.dup.KIND, tenacity.tornado.NAME)"
)


def test_library_named_in_nuitkas_configuration_compiled_wheel(compiling_build, wheelhouse, tmp_path):
    project = write_tree(tmp_path / "lookalikes", LOOKALIKES)
    wheel = pip_wheel(wheelhouse, project)
    # No stubs, and so no py.typed marker of kolvex's.
    assert wheel_names(wheel) == [f"pyparsing{SUFFIX}", f"tenacity{SUFFIX}"]
    target = tmp_path / "installed"
    with zipfile.ZipFile(wheel) as z:
        z.extractall(target)
    # The optional dependency, installed beside it.
    write_tree(tmp_path / "extra", {"tornado.py": "NAME = 'tornado'\n"})
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(target), str(tmp_path / "extra")]))
    proc = subprocess.run([sys.executable, "-c", LOOKALIKES_RUN], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert proc.stdout.split() == ["helpers", "break-set", "package", "tornado"], proc.stderr
