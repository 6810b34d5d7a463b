"""kolvex.setup: discovery, metadata and the two setup() calls."""

import os
import pathlib
import sys
import types
import typing

import pytest

import kolvex.setup as ks
from conftest import module_names, run_python, write_tree

PKG_DOC = '"""The docstring."""\n'


def test_module_body_names_in_order():
    assert module_names("kolvex.setup") == [
        "importlib",
        "ConfigParser",
        "Path",
        "ModuleType",
        "List",
        "Optional",
        "Tuple",
        "setup",
        "find_packages",
        "build_py",
        "ROOT_PATH",
        "PACKAGE_BLACKLIST",
        "SOURCE_DIRECTORY",
        "SOURCE_PATH",
        "SETUP_CFG",
        "get_packages",
        "load_module",
        "create_no_compile",
        "create",
        "load_setup_meta",
    ]
    import importlib
    import setuptools
    from setuptools.command.build_py import build_py

    assert ks.importlib is importlib and ks.importlib.util is importlib.util
    assert ks.setup is setuptools.setup and ks.find_packages is setuptools.find_packages
    assert ks.build_py is build_py
    assert ks.List is typing.List and ks.ModuleType is types.ModuleType
    assert ks.ROOT_PATH == pathlib.Path(".")
    assert type(ks.PACKAGE_BLACKLIST) is set and ks.PACKAGE_BLACKLIST == {"tests"}
    assert ks.SOURCE_DIRECTORY == "src"
    assert ks.SOURCE_PATH == pathlib.Path("src") and ks.SETUP_CFG == pathlib.Path("setup.cfg")
    assert not any(n in vars(ks) for n in ("NuitkaDistutilCommands", "stubgen", "BuildPy", "__all__"))


# --- get_packages -------------------------------------------------------------


@pytest.mark.parametrize(
    "dirs, top_level",
    [
        (["pkg", "pkg/sub", "tests", "tests/unit"], ["pkg"]),
        (["tests_util", "test"], ["test", "tests_util"]),
        (["a", "b", "a/c"], ["a", "b"]),
        ([], []),
        (["tests"], []),
    ],
)
def test_get_packages(project, dirs, top_level):
    project({f"src/{d}/__init__.py": "" for d in dirs})
    all_packages, packages = ks.get_packages()
    assert sorted(all_packages) == sorted(d.replace("/", ".") for d in dirs)
    assert sorted(packages) == top_level
    assert len(packages) == len(set(packages))


NAMESPACE_LAYOUTS = [
    (
        "modules without __init__.py, at two depths",
        ["pkg/__init__.py", "pkg/ns/a.py", "pkg/ns/deep/b.py"],
        ["pkg", "pkg.ns", "pkg.ns.deep"],
    ),
    (
        "a regular package below a namespace one",
        ["pkg/__init__.py", "pkg/ns/reg/__init__.py", "pkg/sub/__init__.py", "pkg/sub/ns/m.py"],
        ["pkg", "pkg.sub", "pkg.ns", "pkg.ns.reg", "pkg.sub.ns"],
    ),
    (
        "no module at any depth, hidden, cache, egg-info, no identifier",
        [
            "pkg/__init__.py",
            "pkg/data/x.json",
            "pkg/data/deeper/y.txt",
            "pkg/.hidden/m.py",
            "pkg/__pycache__/m.py",
            "pkg/old.egg-info/m.py",
            "pkg/my dir/m.py",
            "pkg/with-dash/m.py",
        ],
        ["pkg"],
    ),
    ("a namespace directory at the top stays out", ["top/m.py", "pkg/__init__.py"], ["pkg"]),
    ("tests and its own", ["tests/__init__.py", "tests/fixtures/f.py"], ["tests", "tests.fixtures"]),
]


@pytest.mark.parametrize(
    "files, expected", [c[1:] for c in NAMESPACE_LAYOUTS], ids=[c[0] for c in NAMESPACE_LAYOUTS]
)
def test_get_packages_finds_namespace_subpackages(project, files, expected):
    project({f"src/{name}": "" for name in files})
    all_packages, packages = ks.get_packages()
    assert all_packages == expected
    assert packages == [name for name in expected if "." not in name and name != "tests"]


MEMBER_LAYOUTS = [
    (
        "a member, its subpackage and namespace subpackage",
        ["ns/lib/__init__.py", "ns/lib/sub/__init__.py", "ns/lib/nsub/m.py"],
        ["ns.lib", "ns.lib.sub", "ns.lib.nsub"],
        ["ns.lib"],
    ),
    ("members two levels down", ["a/b/one/__init__.py", "a/two/__init__.py"], ["a.b.one", "a.two"], ["a.b.one", "a.two"]),
    ("a member beside a package", ["pkg/__init__.py", "ns/lib/__init__.py"], ["pkg", "ns.lib"], ["pkg", "ns.lib"]),
    ("a member of tests ships and counts for nothing else", ["tests/unit/__init__.py", "pkg/__init__.py"],
     ["pkg", "tests.unit"], ["pkg"]),
    ("loose modules of a namespace stay out", ["ns/m.py", "ns/data/x.json"], [], []),
]


@pytest.mark.parametrize(
    "files, expected, roots", [c[1:] for c in MEMBER_LAYOUTS], ids=[c[0] for c in MEMBER_LAYOUTS]
)
def test_get_packages_finds_namespace_members(project, files, expected, roots):
    project({f"src/{name}": "" for name in files})
    all_packages, packages = ks.get_packages()
    assert sorted(all_packages) == sorted(expected) and len(all_packages) == len(set(all_packages))
    assert sorted(packages) == sorted(roots)


def test_get_packages_does_not_follow_links(project):
    project({"src/pkg/__init__.py": "", "src/pkg/ns/m.py": ""})
    os.symlink("..", "src/pkg/ns/up")
    os.symlink("ns", "src/pkg/linked")
    assert ks.get_packages() == (["pkg", "pkg.ns"], ["pkg"])


def test_get_packages_missing_directory_and_other_root(project):
    project({"lib/x/__init__.py": ""})
    assert ks.get_packages() == ([], [])
    assert ks.get_packages("lib") == (["x"], ["x"])


def test_get_packages_reads_the_blacklist_at_call_time(project, monkeypatch):
    project({"src/pkg/__init__.py": "", "src/other/__init__.py": ""})
    monkeypatch.setattr(ks, "PACKAGE_BLACKLIST", {"tests"})
    ks.PACKAGE_BLACKLIST.add("pkg")
    all_packages, packages = ks.get_packages()
    assert "pkg" in all_packages and packages == ["other"]


def test_get_packages_returns_what_find_packages_returned(monkeypatch):
    found = ["z", "z.y", "a"]
    monkeypatch.setattr(ks, "find_packages", lambda **kw: found if kw == {"where": "w"} else None)
    all_packages, packages = ks.get_packages("w")
    assert all_packages is found and sorted(packages) == ["a", "z"]


# --- load_module --------------------------------------------------------------


def test_load_module_executes_from_the_source_tree(project):
    project({"src/pkg/__init__.py": "__version__ = '1.0'\nimport sys\nLOADED_AS = __name__\n"})
    first = ks.load_module("pkg")
    second = ks.load_module("pkg")
    assert first.__name__ == "pkg" and first.LOADED_AS == "pkg" and first.__version__ == "1.0"
    assert first is not second
    assert "pkg" not in sys.modules


def test_load_module_keeps_what_ran_before_an_import_error(project):
    project({"src/pkg/__init__.py": "__version__ = '2'\nimport not_installed_anywhere\nLATER = 1\n"})
    module = ks.load_module("pkg")
    assert module.__version__ == "2" and not hasattr(module, "LATER")


@pytest.mark.parametrize(
    "files, call, error",
    [
        ({"src/pkg/__init__.py": "raise ValueError('boom')\n"}, ("pkg",), ValueError),
        ({"src/pkg/sub/__init__.py": ""}, ("pkg.sub",), FileNotFoundError),
        ({"src/pkg/__init__.py": ""}, ("pkg", "src"), TypeError),
    ],
)
def test_load_module_errors(project, files, call, error):
    project(files)
    with pytest.raises(error):
        ks.load_module(*call)


def test_load_module_takes_a_dotted_name_as_one_directory(project):
    project({"src/pkg.sub/__init__.py": "X = 1\n"})
    assert ks.load_module("pkg.sub").X == 1


# --- load_setup_meta ------------------------------------------------------------

MODULE = PKG_DOC + "__version__ = '1.2'\n__author__ = 'A'\n"

META_CASES = [
    ("no setup.cfg", None, MODULE, ["pkg"], ("pkg", "1.2", "A", "The docstring.")),
    (
        "__desc__ wins",
        None,
        MODULE + "__desc__ = 'Short'\n",
        ["pkg"],
        ("pkg", "1.2", "A", "Short"),
    ),
    (
        "cfg sets name and version",
        "[metadata]\nname = pkg\nversion = 2.0\n",
        MODULE,
        ["pkg"],
        ("pkg", "", "A", "The docstring."),
    ),
    (
        "cfg names another project",
        "[metadata]\nname = my-project\n",
        "raise RuntimeError('must not run')\n",
        ["pkg"],
        ("my-project", "", "", ""),
    ),
    ("no docstring, no __desc__", None, "__version__ = '3'\n", ["pkg"], ("pkg", "3", "", None)),
    ("no __version__", None, PKG_DOC, ["pkg"], ("pkg", "", "", "The docstring.")),
    (
        "only description in cfg",
        "[metadata]\ndescription = D\n",
        MODULE,
        ["pkg"],
        ("pkg", "1.2", "A", ""),
    ),
    ("cfg without metadata", "[other]\nx = 1\n", MODULE, ["pkg"], ("pkg", "1.2", "A", "The docstring.")),
    (
        "import fails after version",
        None,
        "__version__ = '4'\nimport not_installed_anywhere\n",
        ["pkg"],
        ("pkg", "4", "", None),
    ),
    (
        "interpolated name",
        "[metadata]\nbase = pkg\nname = %(base)s\nauthor = Z\n",
        MODULE,
        ["pkg"],
        ("pkg", "1.2", "", "The docstring."),
    ),
    (
        "import fails before the literals: read from the file",
        None,
        PKG_DOC + "import not_installed_anywhere\n__version__ = '5'\n__author__: str = 'B'\n"
        "__desc__ = summary = 'S'\n",
        ["pkg"],
        ("pkg", "5", "B", "S"),
    ),
    (
        "import fails before values that are no literals",
        None,
        "import not_installed_anywhere\n__version__ = compute()\n__author__ = b'bytes'\n"
        "if True:\n    __desc__ = 'nested'\n",
        ["pkg"],
        ("pkg", "", "", None),
    ),
    (
        "what ran wins over the literal",
        None,
        "__version__ = '6'\nimport not_installed_anywhere\n__version__ = '7'\n",
        ["pkg"],
        ("pkg", "6", "", None),
    ),
    (
        "module __getattr__ answers some names, AttributeError for the rest",
        None,
        PKG_DOC + "def __getattr__(name):\n"
        "    if name == '__author__':\n        return 'Lazy'\n"
        "    raise AttributeError(name)\n",
        ["pkg"],
        ("pkg", "", "Lazy", "The docstring."),
    ),
]


@pytest.mark.parametrize(
    "cfg, module, modules, expected", [c[1:] for c in META_CASES], ids=[c[0] for c in META_CASES]
)
def test_load_setup_meta(project, cfg, module, modules, expected):
    files = {"src/pkg/__init__.py": module}
    if cfg is not None:
        files["setup.cfg"] = cfg
    project(files)
    assert ks.load_setup_meta(ks.SETUP_CFG, modules) == expected


SOLO = PKG_DOC + "__version__ = '1.4'\n__author__ = 'Mo'\n"
SOURCES = [
    ("one module", {"src/solo.py": SOLO}, [], ("solo", "1.4", "Mo", "The docstring.")),
    (
        "one module named in setup.cfg",
        {"src/solo.py": SOLO, "setup.cfg": "[metadata]\nname = solo\nversion = 2\n"},
        [],
        ("solo", "", "Mo", "The docstring."),
    ),
    (
        "a module after a failing import: its literals",
        {"src/solo.py": "import not_installed_anywhere\n__version__ = '3'\n"},
        [],
        ("solo", "3", "", None),
    ),
    (
        "the [project] name chooses among modules",
        {"src/solo.py": SOLO, "src/other.py": "raise RuntimeError('not this one')\n",
         "pyproject.toml": '[project]\nname = "Solo"\n'},
        [],
        ("Solo", "1.4", "Mo", "The docstring."),
    ),
    (
        "a module beside the package counts for nothing",
        {"src/pkg/__init__.py": MODULE, "src/helper.py": "raise RuntimeError('not this one')\n"},
        ["pkg"],
        ("pkg", "1.2", "A", "The docstring."),
    ),
    (
        "a namespace member, with its relative imports",
        {"src/ns/lib/__init__.py": "from .core import VERSION as __version__\n", "src/ns/lib/core.py": "VERSION = '5'\n"},
        ["ns.lib"],
        ("ns.lib", "5", "", None),
    ),
]


@pytest.mark.parametrize("files, modules, expected", [c[1:] for c in SOURCES], ids=[c[0] for c in SOURCES])
def test_load_setup_meta_reads_modules_and_members(project, files, modules, expected):
    project(files)
    assert ks.load_setup_meta(ks.SETUP_CFG, modules) == expected
    assert not {"solo", "ns", "ns.lib", "ns.lib.core"} & set(sys.modules)


@pytest.mark.parametrize(
    "raised",
    ["importlib.metadata.PackageNotFoundError('pkg')", "ModuleNotFoundError('x')", "ImportError('x')"],
)
@pytest.mark.parametrize("missing, index", [("__version__", 1), ("__author__", 2), ("__desc__", 3)])
def test_import_errors_of_a_metadata_read_mean_missing(project, raised, missing, index):
    # A lazy __version__ asks importlib.metadata about a distribution that is not installed yet.
    project({"src/pkg/__init__.py": (
        PKG_DOC + "import importlib.metadata\n"
        "def __getattr__(name):\n"
        f"    if name == {missing!r}:\n        raise {raised}\n"
        "    return {'__version__': '1', '__author__': 'A', '__desc__': 'D'}[name]\n"
    )})
    expected = ["pkg", "1", "A", "D"]
    expected[index] = "The docstring." if missing == "__desc__" else ""
    assert ks.load_setup_meta(ks.SETUP_CFG, ["pkg"]) == tuple(expected)


@pytest.mark.parametrize("missing, index", [("__author__", 2), ("__desc__", 3)])
def test_other_errors_of_an_optional_read_mean_missing(project, missing, index):
    project({"src/pkg/__init__.py": (
        PKG_DOC + "def __getattr__(name):\n"
        f"    if name == {missing!r}:\n        raise LookupError(name)\n"
        "    return {'__version__': '1', '__author__': 'A', '__desc__': 'D'}[name]\n"
    )})
    expected = ["pkg", "1", "A", "D"]
    expected[index] = "The docstring." if missing == "__desc__" else ""
    assert ks.load_setup_meta(ks.SETUP_CFG, ["pkg"]) == tuple(expected)


def test_an_error_of_the_only_version_read_names_it(project):
    project({"src/pkg/__init__.py": (
        "def __getattr__(name):\n"
        "    if name == '__version__':\n        raise LookupError(name)\n"
        "    raise AttributeError(name)\n"
    )})
    with pytest.raises(Exception, match="__version__") as info:
        ks.load_setup_meta(ks.SETUP_CFG, ["pkg"])
    assert type(info.value) is Exception and type(info.value.__cause__) is LookupError


@pytest.mark.parametrize(
    "modules, message",
    [
        ([], "not enough values to unpack (expected 1, got 0)"),
        (["a", "b"], "too many values to unpack (expected 1)"),
    ],
)
def test_load_setup_meta_needs_exactly_one_package(project, modules, message):
    project({})
    with pytest.raises(ValueError) as info:
        ks.load_setup_meta(ks.SETUP_CFG, modules)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "cfg, error",
    [
        ("name = x\n", "MissingSectionHeaderError"),
        ("[metadata]\nname = a\nname = b\n", "DuplicateOptionError"),
        ("[metadata]\nname = %(missing)s\n", "InterpolationMissingOptionError"),
    ],
)
def test_load_setup_meta_bad_setup_cfg(project, cfg, error):
    project({"setup.cfg": cfg})
    with pytest.raises(Exception) as info:
        ks.load_setup_meta(ks.SETUP_CFG, ["pkg"])
    assert type(info.value).__name__ == error


def test_load_setup_meta_attribute_errors_other_than_missing_propagate(project, monkeypatch):
    class Odd(types.ModuleType):
        @property
        def __version__(self):
            raise KeyError("odd")

    monkeypatch.setattr(ks, "load_module", lambda name: Odd(name))
    with pytest.raises(Exception, match="__version__") as info:
        ks.load_setup_meta(ks.SETUP_CFG, ["pkg"])
    assert type(info.value.__cause__) is KeyError


# --- the setup() calls, with a recorder ------------------------------------------

PLAIN_KEYWORDS = [
    "name",
    "author",
    "version",
    "description",
    "packages",
    "package_data",
    "package_dir",
    "command_options",
]
COMPILE_KEYWORDS = [
    "name",
    "author",
    "version",
    "description",
    "packages",
    "cmdclass",
    "package_data",
    "package_dir",
    "command_options",
    "build_with_nuitka",
]
ALL_SOURCES = ["src/a/__init__.py", "src/a/c/__init__.py", "src/b/__init__.py"]
NUITKA_OPTIONS = {
    "nuitka": {
        "lto": "yes",
        "no-pyi-file": True,
        "python-flag": "-OO",
        "warn-implicit-exceptions": True,
        "warn-unusual-code": True,
        "disable-plugin": "anti-bloat",
        "python-for-scons": os.path.realpath(sys.executable),
    }
}


@pytest.fixture
def recorder(monkeypatch):
    calls = []

    def setup(*args, **kwargs):
        calls.append((args, kwargs))
        return "ignored"

    monkeypatch.setattr(ks, "setup", setup)
    return calls


@pytest.fixture
def two_packages(project):
    project(
        {
            "src/a/__init__.py": PKG_DOC + "__version__ = '0.1'\n__author__ = 'Au'\n",
            "src/a/c/__init__.py": "",
            "src/b/__init__.py": "",
            "setup.cfg": "[metadata]\nname = a\n",
        }
    )


def test_create_no_compile_keywords(two_packages, recorder):
    assert ks.create_no_compile() is None
    [(args, kw)] = recorder
    assert args == () and list(kw) == PLAIN_KEYWORDS
    assert kw["name"] == "a" and kw["version"] == "0.1" and kw["author"] == "Au"
    assert kw["description"] == "The docstring."
    assert sorted(kw["packages"]) == ["a", "a.c", "b"]
    assert kw["package_data"] == {"a": ["py.typed"], "b": ["py.typed"]}
    assert kw["package_data"]["a"] is not kw["package_data"]["b"]
    assert kw["package_dir"] == {"": "src"}


def test_empty_version_goes_to_setuptools_as_none(project, recorder):
    # setup.cfg sets the version, so it is setuptools' to read.
    project({"src/pkg/__init__.py": MODULE, "setup.cfg": "[metadata]\nversion = 9\n"})
    ks.create_no_compile()
    assert recorder[0][1]["version"] is None
    assert ks.load_setup_meta(ks.SETUP_CFG, ["pkg"])[1] == ""


@pytest.mark.parametrize(
    "module, cfg",
    [("__version__ = '1'\n", ""), (MODULE, "[metadata]\nauthor = Cfg\n")],
    ids=["no author anywhere", "the author in setup.cfg"],
)
def test_empty_author_goes_to_setuptools_as_none(project, recorder, module, cfg):
    # An empty string would be written as an empty Author: field.
    project({"src/pkg/__init__.py": module, "setup.cfg": cfg})
    ks.create_no_compile()
    assert recorder[0][1]["author"] is None
    assert ks.load_setup_meta(ks.SETUP_CFG, ["pkg"])[2] == ""


VERSION_SOURCES = [
    ("setup.cfg", {"setup.cfg": "[metadata]\nversion = 1.0\n"}),
    ("static [project] version", {"pyproject.toml": '[project]\nname = "pkg"\nversion = "1.0"\n'}),
    (
        "[tool.setuptools.dynamic]",
        {"pyproject.toml": '[project]\nname = "pkg"\ndynamic = ["version"]\n'
         '[tool.setuptools.dynamic]\nversion = {attr = "pkg._version.__version__"}\n'},
    ),
]
# setuptools-scm's [tool.setuptools_scm] needs setuptools-scm in the build
# environment: test_frontends builds from a git tag with it, test_metadata
# without it.


@pytest.mark.parametrize("files", [c[1] for c in VERSION_SOURCES], ids=[c[0] for c in VERSION_SOURCES])
def test_a_version_that_setuptools_reads(project, recorder, files):
    project({"src/pkg/__init__.py": "", **files})
    ks.create_no_compile()
    assert recorder[0][1]["version"] is None


@pytest.mark.parametrize(
    "files",
    [
        {"src/pkg/__init__.py": "import not_installed_anywhere\n__version__ = make_version()\n"},
        {"src/pkg/__init__.py": "", "src/pkg/_version.py": "__version__ = '1.0'\n"},
        {"src/pkg/__init__.py": "", "pyproject.toml": '[project]\nname = "pkg"\ndynamic = ["version"]\n'},
        {"src/pkg/__init__.py": "__version__ = '1'\n", "setup.cfg": "[metadata]\nname = other\n"},
    ],
    ids=["no literal", "a _version.py nobody reads", "dynamic without a source", "another project's name"],
)
@pytest.mark.parametrize("func", ["create_no_compile", "create"])
def test_no_version_anywhere_is_an_error(project, recorder, files, func):
    project(files)
    with pytest.raises(Exception) as info:
        getattr(ks, func)()
    assert type(info.value) is Exception
    message = str(info.value)
    assert message.startswith("kolvex found no version for the project ")
    for place in ("[metadata] section of setup.cfg", "[project] table of pyproject.toml",
                  "[tool.setuptools.dynamic]", '__version__ = "..."'):
        assert place in message
    assert recorder == []


PACKAGE_DATA = [
    (
        "setup.cfg",
        {"setup.cfg": "[metadata]\nname = a\n[options.package_data]\na = *.txt, data/*.json\n"
         "Mixed_Case =\n  *.dat\n  *.csv\n* = *.cfg\n"},
        {"a": ["*.txt", "data/*.json", "py.typed"], "b": ["py.typed"], "Mixed_Case": ["*.dat", "*.csv"],
         "": ["*.cfg"]},
    ),
    (
        "pyproject.toml",
        {"pyproject.toml": '[tool.setuptools.package-data]\nb = ["*.txt", "py.typed"]\n"*" = ["*.cfg"]\n'},
        {"a": ["py.typed"], "b": ["*.txt", "py.typed"], "": ["*.cfg"]},
    ),
    (
        "both",
        {"setup.cfg": "[metadata]\nname = a\n[options.package_data]\na = *.txt\n",
         "pyproject.toml": '[tool.setuptools.package-data]\na = ["*.json"]\n'},
        {"a": ["*.txt", "*.json", "py.typed"], "b": ["py.typed"]},
    ),
]


@pytest.mark.parametrize("files, expected", [c[1:] for c in PACKAGE_DATA], ids=[c[0] for c in PACKAGE_DATA])
@pytest.mark.parametrize("func", ["create_no_compile", "create"])
def test_package_data_adds_py_typed_to_the_projects_own(two_packages, project, recorder, files, expected, func):
    project(files)
    getattr(ks, func)()
    assert recorder[0][1]["package_data"] == expected


CHOSEN_BY_PROJECT_NAME = [
    ("the package's own name", "b", ("b", "2", "Bee", "")),
    ("another spelling of it", "B.Pkg", ("B.Pkg", "3", "", "")),
    ("no package of that name", "neither", ("neither", "", "", "")),
]


@pytest.mark.parametrize("name, expected", [c[1:] for c in CHOSEN_BY_PROJECT_NAME], ids=[c[0] for c in CHOSEN_BY_PROJECT_NAME])
def test_a_static_project_name_chooses_among_packages(project, name, expected):
    project({
        "src/a/__init__.py": "raise RuntimeError('must not run')\n",
        "src/b/__init__.py": "__version__ = '2'\n__author__ = 'Bee'\n__desc__ = ''\n",
        "src/b_pkg/__init__.py": "__version__ = '3'\n__desc__ = ''\n",
        "pyproject.toml": f'[project]\nname = "{name}"\n',
    })
    assert ks.load_setup_meta(ks.SETUP_CFG, ks.get_packages()[1]) == expected


@pytest.mark.parametrize(
    "pyproject",
    ['[project]\ndynamic = ["name"]\n', "[project]\nname = 5\n", "[tool.other]\nname = 'a'\n"],
    ids=["dynamic", "no string", "elsewhere"],
)
def test_only_a_static_project_name_chooses(project, pyproject):
    project({"src/a/__init__.py": "", "src/b/__init__.py": "", "pyproject.toml": pyproject})
    with pytest.raises(ValueError, match="too many values to unpack") as info:
        ks.load_setup_meta(ks.SETUP_CFG, ks.get_packages()[1])
    [note] = info.value.__notes__
    assert "a static name in the [project] table of pyproject.toml" in note


def test_setup_cfg_name_wins_over_project_name(project):
    project({
        "src/a/__init__.py": "__version__ = '1'\n",
        "src/b/__init__.py": "raise RuntimeError('must not run')\n",
        "setup.cfg": "[metadata]\nname = a\n",
        "pyproject.toml": '[project]\nname = "b"\n',
    })
    assert ks.load_setup_meta(ks.SETUP_CFG, ["a", "b"])[:2] == ("a", "1")


# --- errors that name their cause ---------------------------------------------------


@pytest.mark.parametrize("code", ["0", "'bye'", ""])
def test_sys_exit_in_the_package_is_an_error_naming_it(project, code):
    project({"src/pkg/__init__.py": f"import sys\n__version__ = '1'\nsys.exit({code})\n"})
    with pytest.raises(Exception) as info:
        ks.load_setup_meta(ks.SETUP_CFG, ["pkg"])
    assert type(info.value) is Exception
    shown = {"0": "0", "'bye'": "'bye'", "": "None"}[code]
    assert str(info.value).startswith(f"src/pkg/__init__.py called sys.exit({shown}) while kolvex ran it")
    assert type(info.value.__context__) is SystemExit
    assert "pkg" not in sys.modules


@pytest.mark.parametrize("func", ["load_setup_meta", "create_no_compile", "create"])
def test_setup_cfg_that_is_not_utf8(project, recorder, func):
    project({"src/pkg/__init__.py": "__version__ = '1'\n"})
    pathlib.Path("setup.cfg").write_bytes(b"[metadata]\nauthor = Jos\xe9\n")
    with pytest.raises(Exception) as info:
        if func == "load_setup_meta":
            ks.load_setup_meta(ks.SETUP_CFG, ["pkg"])
        else:
            getattr(ks, func)()
    assert type(info.value) is Exception
    assert str(info.value).startswith("setup.cfg is not valid UTF-8 text (")
    assert "save it as UTF-8" in str(info.value)


def test_a_package_directory_that_is_no_identifier(project):
    project({"src/my pkg/__init__.py": "", "src/good/__init__.py": ""})
    with pytest.raises(Exception) as info:
        ks.get_packages()
    assert type(info.value) is Exception
    assert str(info.value).startswith(
        "src/my pkg has an __init__.py, but 'my pkg' is no Python identifier, so it cannot be imported"
    )


@pytest.mark.parametrize(
    "files, source",
    [
        ({"src/_private/__init__.py": "__version__ = '1'\n"}, "the name of its package under src/"),
        ({"src/pkg/__init__.py": "__version__ = '1'\n", "setup.cfg": "[metadata]\nname = my project!\n"},
         "from the [metadata] section of setup.cfg"),
    ],
)
def test_a_name_that_is_no_distribution_name(project, recorder, files, source):
    project(files)
    with pytest.raises(Exception) as info:
        ks.create_no_compile()
    assert type(info.value) is Exception
    assert f"({source}) is no valid distribution name" in str(info.value)
    assert 'set one as name = "..." in the [project] table of pyproject.toml' in str(info.value)
    # A static name in [project] is the one setuptools uses.
    pathlib.Path("pyproject.toml").write_text('[project]\nname = "fine"\nversion = "1"\n')
    ks.create_no_compile()
    assert len(recorder) == 1


def test_top_level_modules_go_to_setup_after_the_packages(project, recorder):
    project({"src/pkg/__init__.py": MODULE, "src/helper.py": "", "src/_x.py": "", "src/no-id.py": "", "src/data.txt": ""})
    ks.create_no_compile()
    [(_, kw)] = recorder
    assert list(kw) == PLAIN_KEYWORDS[:5] + ["py_modules"] + PLAIN_KEYWORDS[5:]
    assert kw["packages"] == ["pkg"] and kw["py_modules"] == ["_x", "helper"]
    # The check for code to build is in place only while setup() runs.
    import setuptools.dist

    assert "run_commands" not in vars(setuptools.dist.Distribution)


def test_data_folders_named_in_package_data_become_packages(project, recorder):
    project({
        "src/pkg/__init__.py": MODULE,
        "src/pkg/assets/a.json": "",
        "src/pkg/assets/icons/b.png": "",
        "setup.cfg": "[options.package_data]\npkg.assets = *.json\npkg.assets.icons = *.png\n"
        "pkg.missing = *.txt\nother.assets = *.json\n",
    })
    ks.create_no_compile()
    [(_, kw)] = recorder
    assert kw["packages"] == ["pkg", "pkg.assets", "pkg.assets.icons"]


def test_create_no_compile_other_source_dir(project, recorder, monkeypatch):
    project({"lib/pkg/__init__.py": MODULE, "setup.cfg": "[metadata]\nname = proj\nversion = 1\n"})
    seen = []
    real = ks.load_setup_meta
    monkeypatch.setattr(ks, "load_setup_meta", lambda cfg, mods: seen.append((cfg, mods)) or real(cfg, mods))
    ks.create_no_compile("lib")
    kw = recorder[0][1]
    assert kw["package_dir"] == {"": "lib"} and kw["packages"] == ["pkg"] and kw["name"] == "proj"
    assert seen == [(ks.SETUP_CFG, ["pkg"])]


def test_create_no_compile_with_nothing_found(recorder, monkeypatch):
    monkeypatch.setattr(ks, "get_packages", lambda src: ([], []))
    monkeypatch.setattr(ks, "load_setup_meta", lambda cfg, mods: ("n", "1", "a", "d"))
    ks.create_no_compile()
    kw = recorder[0][1]
    assert kw["packages"] == [] and kw["package_data"] == {}


@pytest.mark.parametrize(
    "packages_result, meta_result, error, message",
    [
        ((1, 2, 3), None, ValueError, "too many values to unpack (expected 2)"),
        ((1,), None, ValueError, "not enough values to unpack (expected 2, got 1)"),
        (None, None, TypeError, "cannot unpack non-iterable NoneType object"),
        (([], []), ("n", "v"), ValueError, "not enough values to unpack (expected 4, got 2)"),
        (([], []), 5, TypeError, "cannot unpack non-iterable int object"),
    ],
)
def test_unpacking_errors(recorder, monkeypatch, packages_result, meta_result, error, message):
    monkeypatch.setattr(ks, "get_packages", lambda src: packages_result)
    monkeypatch.setattr(ks, "load_setup_meta", lambda cfg, mods: meta_result)
    for func in (ks.create_no_compile, ks.create):
        with pytest.raises(error) as info:
            func()
        assert str(info.value) == message
    assert recorder == []


def test_create_keywords(compiling_build, two_packages, recorder):
    assert ks.create() is None
    assert ks.create() is None
    (args1, kw1), (args2, kw2) = recorder
    assert args1 == () and list(kw1) == COMPILE_KEYWORDS
    assert list(kw1["cmdclass"]) == ["build_py"]
    assert list(kw1["command_options"]) == ["nuitka", "build", "egg_info"]
    assert kw1["command_options"]["egg_info"] == {"egg_base": kw1["command_options"]["build"]["build_base"]}
    assert kw1["command_options"]["nuitka"] == NUITKA_OPTIONS["nuitka"]
    assert list(kw1["command_options"]["nuitka"]) == list(NUITKA_OPTIONS["nuitka"])
    assert kw1["build_with_nuitka"] is True
    assert kw1["package_dir"] == {"": "src"} and kw1["name"] == "a"
    # Fresh per call.
    kw1["command_options"]["nuitka"]["lto"] = "no"
    assert kw2["command_options"]["nuitka"] == NUITKA_OPTIONS["nuitka"]
    assert kw1["command_options"]["nuitka"] is not kw2["command_options"]["nuitka"]
    one, two = kw1["cmdclass"]["build_py"], kw2["cmdclass"]["build_py"]
    assert one is not two
    assert one.__bases__ == (ks.build_py,) and two.__bases__ == (ks.build_py,)
    assert one.__name__ == "BuildPy" and one.__qualname__ == "create.<locals>.BuildPy"
    assert one.__module__ == "kolvex.setup" and one.__doc__ is None
    assert "__orig_bases__" not in one.__dict__
    run = one.__dict__["run"]
    assert run.__name__ == "run" and run.__qualname__ == "create.<locals>.BuildPy.run"
    assert run.__annotations__ == {"return": None} and run.__defaults__ is None


# --- BuildPy.run ------------------------------------------------------------------


class FakeStubgen(types.ModuleType):
    def __init__(self):
        super().__init__("stubgen")
        self.calls = []

    def parse_options(self, argv):
        self.calls.append(("parse_options", argv))
        return ("options", argv)

    def generate_stubs(self, options):
        self.calls.append(("generate_stubs", options))
        return "ignored"


class FakeBase:
    runs = 0

    def run(self):
        FakeBase.runs += 1
        return "base result"


class Path_:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


@pytest.fixture
def build_py_class(two_packages, recorder, monkeypatch):
    """BuildPy over a fake base, with a fake stubgen; returns (class, stubgen, nuitka build)."""
    import mypy
    import nuitka.distutils.DistutilsCommands as commands

    stubgen = FakeStubgen()
    monkeypatch.setattr(mypy, "stubgen", stubgen, raising=False)
    monkeypatch.setattr(ks, "build_py", FakeBase)
    FakeBase.runs = 0
    # Another source directory, with the project's package in it, so that
    # the metadata still comes from src/a.
    write_tree(pathlib.Path("elsewhere"), {"a/__init__.py": ""})
    ks.create("elsewhere")
    return recorder[0][1]["cmdclass"]["build_py"], stubgen, commands.build


def make_command(cls, cmdclass, dry_run=False, build_lib="build/lib"):
    cmd = cls()
    cmd.dry_run = dry_run
    cmd.build_lib = build_lib
    cmd.distribution = types.SimpleNamespace(cmdclass=cmdclass)
    return cmd


def test_run_writes_stubs_when_nuitka_builds(build_py_class):
    cls, stubgen, nuitka_build = build_py_class
    cmd = make_command(cls, {"build": nuitka_build}, build_lib=pathlib.Path("out/lib"))
    assert cmd.run() == "base result"
    argv = ["-o", "out/lib", *ALL_SOURCES]
    assert stubgen.calls == [("parse_options", argv), ("generate_stubs", ("options", argv))]
    assert FakeBase.runs == 1


@pytest.mark.parametrize(
    "dry_run, cmdclass",
    [
        (True, "nuitka"),
        (1, "nuitka"),
        (False, {}),
        (False, {"build": object}),
        (False, {"build_py": "x"}),
    ],
)
def test_run_skips_stubs(build_py_class, dry_run, cmdclass):
    cls, stubgen, nuitka_build = build_py_class
    if cmdclass == "nuitka":
        cmdclass = {"build": nuitka_build}
    cmd = make_command(cls, cmdclass, dry_run=dry_run)
    assert cmd.run() == "base result"
    assert stubgen.calls == [] and FakeBase.runs == 1


def test_run_reads_source_path_each_time(build_py_class, monkeypatch, tmp_path):
    cls, stubgen, nuitka_build = build_py_class
    (tmp_path / "other-src" / "x").mkdir(parents=True)
    (tmp_path / "other-src" / "x" / "__init__.py").write_text("")
    monkeypatch.setattr(ks, "SOURCE_PATH", Path_("other-src"))
    make_command(cls, {"build": nuitka_build}).run()
    assert stubgen.calls[0] == ("parse_options", ["-o", "build/lib", "other-src/x/__init__.py"])


def test_run_failures_stop_before_the_base_run(build_py_class):
    cls, stubgen, nuitka_build = build_py_class

    class BadStr:
        def __str__(self):
            return 1

    cmd = make_command(cls, {"build": nuitka_build}, build_lib=BadStr())
    # The interpreter's own message, which 3.15 words anew.
    bad_str = r"__str__\(\) must return a str" if sys.version_info >= (3, 15) else "__str__ returned non-string"
    with pytest.raises(TypeError, match=bad_str):
        cmd.run()

    class NoContains:
        pass

    cmd = make_command(cls, NoContains())
    with pytest.raises(TypeError):
        cmd.run()
    assert FakeBase.runs == 0


def test_a_failing_stubgen_in_the_process_says_how_to_build_without_it(build_py_class, monkeypatch):
    cls, stubgen, nuitka_build = build_py_class

    def generate_stubs(options):
        raise SystemExit("Critical error during semantic analysis")

    monkeypatch.setattr(stubgen, "generate_stubs", generate_stubs)
    with pytest.raises(SystemExit) as info:
        make_command(cls, {"build": nuitka_build}).run()
    assert info.value.__notes__ == [
        "To build it compiled without generated stubs, set stubs = false in [tool.kolvex] of pyproject.toml."
    ]
    assert FakeBase.runs == 0


# --- the fallback, in fresh interpreters -------------------------------------------

FALLBACK = """
import sys
for name in sys.argv[1].split(","):
    sys.modules[name] = None
import kolvex.setup as ks
calls = []
ks.setup = lambda **kw: calls.append(list(kw))
print(ks.create(), calls[0])
print("nuitka.distutils.DistutilsCommands" in sys.modules)
def broken(src):
    raise RuntimeError("fallback failed " + src)
ks.create_no_compile = broken
try:
    ks.create()
except RuntimeError as e:
    print(e, type(e.__context__).__name__)
"""


@pytest.mark.parametrize(
    "hidden, nuitka_loaded",
    [("nuitka", False), ("mypy", True), ("mypy.stubgen", True), ("nuitka.distutils", False)],
)
def test_fallback_without_nuitka_or_mypy(tmp_path, hidden, nuitka_loaded):
    (tmp_path / "src" / "pkg").mkdir(parents=True)
    (tmp_path / "src" / "pkg" / "__init__.py").write_text("__version__ = '1'\n")
    out = run_python(FALLBACK, cwd=tmp_path, args=[hidden]).stdout.splitlines()
    assert out == [
        f"None [{', '.join(repr(k) for k in PLAIN_KEYWORDS)}]",
        str(nuitka_loaded),
        "fallback failed src ModuleNotFoundError",
    ]


def test_other_import_errors_are_not_a_fallback(tmp_path):
    proc = run_python(
        """
        import sys, types
        class Boom(types.ModuleType):
            def __getattr__(self, name):
                if name == "stubgen":
                    raise KeyError(name)
                raise AttributeError(name)
        sys.modules["mypy"] = Boom("mypy")
        import kolvex.setup as ks
        ks.setup = lambda **kw: print("setup called")
        try:
            ks.create()
        except KeyError as e:
            print("KeyError", e)
        """,
        cwd=tmp_path,
    )
    assert proc.stdout.strip() == "KeyError 'stubgen'"


# --- a failing module body -----------------------------------------------------------


@pytest.mark.parametrize(
    "prepare, hidden, stays",
    [
        ("", "tomllib", []),
        ("", "setuptools", []),
        ("import setuptools.build_meta", "configparser", []),
    ],
)
def test_failing_module_body_leaves_no_trace(prepare, hidden, stays):
    out = run_python(
        f"""
        import sys, traceback
        {prepare}
        sys.modules["{hidden}"] = None
        try:
            import kolvex
        except ModuleNotFoundError as e:
            files = [f.filename for f in traceback.extract_tb(e.__traceback__)]
            print("error", e.name)
            print(any(f.endswith("/kolvex/__init__.py") for f in files))
        print(sorted(n for n in sys.modules if n.startswith("kolvex")))
        print(sum(type(f).__name__ == "kolvex_module_loader" for f in sys.meta_path))
        del sys.modules["{hidden}"]
        import kolvex
        print(kolvex.build.default.__class__.__name__, kolvex.__file__.endswith("/kolvex/__init__.py"))
        """
    ).stdout.splitlines()
    assert out[0].startswith(f"error {hidden}")
    assert out[1] == "True"
    assert out[2] == str(sorted(stays))
    assert out[3] == "1"
    # The finder serves the next import of the package.
    assert out[4] == "BuildBackend True"


# --- the package runs as a package, and leaves sys.modules as it found it ---------

PACKAGE_RUNS = [
    (
        "relative import before the version",
        {"__init__.py": "from ._impl import thing\n__version__ = '1.2.3'\n", "_impl.py": "thing = 7\n"},
        {"__version__": "1.2.3", "thing": 7},
    ),
    (
        "absolute import of its own subpackage",
        {"__init__.py": "from pkg.sub.x import y\n__version__ = '2'\n", "sub/__init__.py": "", "sub/x.py": "y = 1\n"},
        {"__version__": "2", "y": 1},
    ),
    (
        "relative import of what is missing",
        {"__init__.py": "__version__ = '3'\nfrom .absent import nothing\nLATER = 1\n"},
        {"__version__": "3"},
    ),
]


@pytest.mark.parametrize("files, expected", [c[1:] for c in PACKAGE_RUNS], ids=[c[0] for c in PACKAGE_RUNS])
def test_load_module_runs_the_package_as_a_package(project, files, expected):
    project({f"src/pkg/{name}": text for name, text in files.items()})
    before = dict(sys.modules)
    module = ks.load_module("pkg")
    assert {k: getattr(module, k, None) for k in expected} == expected
    assert not hasattr(module, "LATER")
    assert module.__name__ == "pkg" and module.__package__ == "pkg"
    assert module.__path__ == [str(pathlib.Path("src", "pkg"))]
    assert sys.modules == before


def test_load_module_restores_what_was_there(tmp_path):
    # In a fresh interpreter: which modules exist before decides what stays.
    pkg = tmp_path / "src" / "json"
    pkg.mkdir(parents=True)
    (pkg / "__init__.py").write_text(
        "import colorsys, textwrap, sys\nfrom . import _impl\n__version__ = '1'\n"
        "sys.modules['textwrap'] = 'replaced'\n"
    )
    (pkg / "_impl.py").write_text("")
    out = run_python(
        """
        import json, sys, textwrap
        before = dict(sys.modules)
        import kolvex.setup as ks
        before = dict(sys.modules)
        module = ks.load_module("json")
        print(module.__version__, sys.modules["json"] is json, sys.modules["textwrap"] is textwrap)
        print("colorsys" in sys.modules, "json._impl" in sys.modules, sys.modules == before)
        print(sys.dont_write_bytecode)
        import os
        print(sorted(os.listdir("src/json")))
        """,
        cwd=tmp_path,
        unset=["PYTHONDONTWRITEBYTECODE"],
    ).stdout.split()
    # The package's name clashes with the standard library's json: that one comes back.
    assert out == ["1", "True", "True", "False", "False", "True", "False", "['__init__.py',", "'_impl.py']"]


def test_load_module_puts_back_the_import_system_and_the_directory(tmp_path):
    # Lists come back as the same objects with what they held; a package that
    # raises after its changes leaves nothing behind either.
    pkg = tmp_path / "src" / "pkg"
    pkg.mkdir(parents=True)
    (tmp_path / "elsewhere").mkdir()
    (pkg / "__init__.py").write_text(
        "import os, sys\n__version__ = '1'\n"
        "sys.path.insert(0, os.path.dirname(__file__))\n"
        "class Finder:\n    def find_spec(self, *args):\n        return None\n"
        "sys.meta_path.insert(0, Finder())\n"
        "sys.path_hooks.append(lambda path: None)\n"
        "sys.path_hooks = []\n"
        "os.chdir('elsewhere')\n"
        "if os.environ.get('PKG_FAILS'):\n    raise ValueError('after the changes')\n"
        "import not_installed_anywhere\n"
    )
    code = """
        import os, sys
        import kolvex.setup as ks
        lists = [sys.path, sys.meta_path, sys.path_hooks]
        before = [list(x) for x in lists], os.getcwd()
        try:
            print(ks.load_module("pkg").__version__)
        except ValueError as error:
            print(error)
        now = [sys.path, sys.meta_path, sys.path_hooks]
        print(all(a is b for a, b in zip(lists, now)), ([list(x) for x in now], os.getcwd()) == before)
        """
    out = run_python(code, cwd=tmp_path).stdout.splitlines()
    assert out == ["1", "True True"]
    out = run_python(code, cwd=tmp_path, env={"PKG_FAILS": "1"}).stdout.splitlines()
    assert out == ["after the changes", "True True"]


# --- layout mistakes: the same error, with a note that says what to do -------------

LAYOUTS = [
    (
        "two top-level packages",
        {"src/a/__init__.py": "", "src/b/__init__.py": ""},
        "too many values to unpack (expected 1)",
        ["found 2 top-level packages under src/: a, b", 'name = a', "[metadata] section of setup.cfg"],
    ),
    (
        "an empty src",
        {"src/.keep": ""},
        "not enough values to unpack (expected 1, got 0)",
        ["found nothing under src/", "src/<name>/__init__.py"],
    ),
    (
        "a flat layout",
        {"flatpkg/__init__.py": "", "README.md": ""},
        "not enough values to unpack (expected 1, got 0)",
        ["no src/ directory", "the package flatpkg in the project root", "src/flatpkg/__init__.py"],
    ),
    (
        "nothing at all",
        {"README.md": ""},
        "not enough values to unpack (expected 1, got 0)",
        ["no src/ directory", "src/<name>/__init__.py"],
    ),
    (
        "only src/tests",
        {"src/tests/__init__.py": "", "src/tests/test_x.py": ""},
        "not enough values to unpack (expected 1, got 0)",
        ["found the package tests under src/", "never taken for the project's own package"],
    ),
    (
        "several module files and no name",
        {"src/mod.py": "", "src/other.py": ""},
        "not enough values to unpack (expected 1, got 0)",
        ["found the module files mod.py, other.py under src/", 'the project\'s name chooses', 'name = "mod"'],
    ),
    (
        "a directory without __init__.py",
        {"src/pkg/core.py": ""},
        "not enough values to unpack (expected 1, got 0)",
        ["the directory pkg without an __init__.py", "src/pkg/__init__.py"],
    ),
]


@pytest.mark.parametrize("files, message, notes", [c[1:] for c in LAYOUTS], ids=[c[0] for c in LAYOUTS])
@pytest.mark.parametrize("entry", ["load_setup_meta", "create_no_compile"])
def test_layout_mistakes_get_a_note(project, recorder, files, message, notes, entry):
    project(files)
    with pytest.raises(ValueError) as info:
        if entry == "load_setup_meta":
            ks.load_setup_meta(ks.SETUP_CFG, ks.get_packages()[1])
        else:
            ks.create_no_compile()
    assert str(info.value) == message
    [note] = info.value.__notes__
    for part in notes:
        assert part in note
    assert recorder == []


def test_errors_of_iterating_the_packages_get_no_note(project):
    def broken():
        raise ValueError("from the iterator")
        yield

    with pytest.raises(ValueError, match="from the iterator") as info:
        ks.load_setup_meta(ks.SETUP_CFG, broken())
    assert not hasattr(info.value, "__notes__")


# --- the fallback's handled exception ----------------------------------------------

HANDLED = """
import sys
sys.modules["nuitka"] = None
import kolvex.setup as ks
seen = []
ks.setup = lambda **kw: seen.append(type(sys.exception()).__name__)
ks.create()
print("top", seen[-1], sys.exception())
try:
    raise KeyError("outer")
except KeyError:
    ks.create()
    print("in block", seen[-1], type(sys.exception()).__name__)
print("after block", sys.exception())

def gen():
    yield
    ks.create()
    yield type(sys.exception()).__name__
    yield sys.exception()

g = gen()
next(g)
try:
    raise KeyError("outer")
except KeyError:
    print("generator in block", next(g), seen[-1])
print("generator after block", next(g))
"""


def test_fallback_restores_the_handled_exception(tmp_path):
    (tmp_path / "src" / "pkg").mkdir(parents=True)
    (tmp_path / "src" / "pkg" / "__init__.py").write_text("__version__ = '1'\n")
    out = run_python(HANDLED, cwd=tmp_path).stdout.splitlines()
    assert out == [
        "top ModuleNotFoundError None",
        "in block ModuleNotFoundError KeyError",
        "after block None",
        "generator in block KeyError ModuleNotFoundError",
        "generator after block None",
    ]


# --- stubs only where the project has none -------------------------------------------


def test_run_leaves_the_projects_own_stubs_alone(build_py_class, project, monkeypatch):
    cls, stubgen, nuitka_build = build_py_class
    project({"src/a/__init__.pyi": "", "src/a/_cmp.py": "", "src/a/_cmp.pyi": "", "src/a/c/x.py": ""})
    seen = []
    monkeypatch.setenv("MYPY_CACHE_DIR", "mine")
    monkeypatch.setattr(stubgen, "generate_stubs", lambda o: seen.append(os.environ["MYPY_CACHE_DIR"]))
    make_command(cls, {"build": nuitka_build}).run()
    assert stubgen.calls == [("parse_options", ["-o", "build/lib", "src/a/c/__init__.py", "src/a/c/x.py", "src/b/__init__.py"])]
    # mypy writes no cache into the project meanwhile; the setting is back afterwards.
    assert seen == [os.devnull] and os.environ["MYPY_CACHE_DIR"] == "mine"
    monkeypatch.delenv("MYPY_CACHE_DIR")
    make_command(cls, {"build": nuitka_build}).run()
    assert "MYPY_CACHE_DIR" not in os.environ


def test_run_stubs_only_modules_that_ship(build_py_class, project):
    # A module outside every package would get a stub at the top of the wheel.
    cls, stubgen, nuitka_build = build_py_class
    project({f"src/{p}": "" for p in (
        "loose.py", ".hidden/m.py", "notpkg/m.py", "a/__pycache__/x.py", "a/ns/y.py", "a/my dir/z.py",
        "a/.cache/w.py",
    )})
    make_command(cls, {"build": nuitka_build}).run()
    assert stubgen.calls[0] == ("parse_options", ["-o", "build/lib", *ALL_SOURCES[:2], "src/a/ns/y.py", ALL_SOURCES[2]])


def test_run_without_modules_to_stub_calls_no_stubgen(build_py_class, project):
    cls, stubgen, nuitka_build = build_py_class
    project({f"src/{p}.pyi": "" for p in ("a/__init__", "a/c/__init__", "b/__init__")})
    assert make_command(cls, {"build": nuitka_build}).run() == "base result"
    assert stubgen.calls == [] and FakeBase.runs == 1


# --- every setup() run gets a build directory of its own ----------------------------


@pytest.mark.parametrize("func", ["create_no_compile", "create"])
def test_setup_runs_in_a_fresh_build_directory(two_packages, monkeypatch, func):
    seen = []

    def setup(**kw):
        [(source, base)] = kw["command_options"]["build"].items() and [kw["command_options"]["build"]["build_base"]]
        seen.append((source, base, os.listdir(base)))
        pathlib.Path("src", "a.egg-info").mkdir()

    (pathlib.Path("src") / "old.egg-info").mkdir()
    monkeypatch.setattr(ks, "setup", setup)
    getattr(ks, func)()
    getattr(ks, func)()
    (source1, base1, content1), (source2, base2, content2) = seen
    assert source1 == "kolvex" and content1 == [] and content2 == [] and base1 != base2
    assert not os.path.exists(base1) and not os.path.exists(base2)
    # What setuptools wrote beside the sources goes; what was there stays.
    assert sorted(os.listdir("src")) == ["a", "b", "old.egg-info"]


def test_build_directory_goes_when_setup_fails(two_packages, monkeypatch):
    seen = []

    def setup(**kw):
        seen.append(kw["command_options"]["build"]["build_base"][1])
        pathlib.Path("src", "a.egg-info").mkdir()
        raise RuntimeError("setup failed")

    monkeypatch.setattr(ks, "setup", setup)
    with pytest.raises(RuntimeError, match="setup failed") as info:
        ks.create_no_compile()
    assert info.value.__context__ is None
    assert not os.path.exists(seen[0]) and sorted(os.listdir("src")) == ["a", "b"]


def test_hooks_run_twice_in_one_process(tmp_path):
    # setuptools remembers the directories it made; the egg-info that a build
    # removes must be made again by the next hook in the same process.
    project = write_tree(
        tmp_path / "twice",
        {
            "pyproject.toml": "[tool.kolvex]\ncompile = false\n",
            "src/twice/__init__.py": '__version__ = "1.0"\n',
        },
    )
    out = run_python(
        """
        import os, sys
        import kolvex
        dirs = [os.path.join(sys.argv[1], str(n)) for n in range(4)]
        for d in dirs:
            os.makedirs(d)
        requires = [kolvex.get_requires_for_build_wheel() for _ in range(2)]
        names = [kolvex.prepare_metadata_for_build_wheel(d) for d in dirs[:2]]
        names += [kolvex.build_wheel(d) for d in dirs[2:]]
        print(*names, requires[0] == requires[1])
        print(sorted(os.listdir("src")))
        """,
        cwd=project,
        args=[str(tmp_path / "out")],
    ).stdout.splitlines()
    assert out[-2].split() == ["twice-1.0.dist-info"] * 2 + ["twice-1.0-py3-none-any.whl"] * 2 + ["True"]
    assert out[-1] == "['twice']"
