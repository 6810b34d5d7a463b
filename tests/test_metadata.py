"""The metadata kolvex reads from a project, as its author meant it: the
summary, the author, the name that chooses the package, and where the
version comes from."""

import linecache

import pytest

import kolvex.setup as ks
from conftest import write_tree


@pytest.fixture
def recorder(monkeypatch):
    calls = []
    monkeypatch.setattr(ks, "setup", lambda **kwargs: calls.append(kwargs))
    return calls


def fields(kwargs):
    return tuple(kwargs[k] for k in ("name", "version", "author", "description"))


MULTILINE_DOC = '"""\n\n   A parser for small languages.  \n\nIt reads text and gives trees.\n"""\n'

# (id, files, what load_setup_meta returns)
READS = [
    (
        "a docstring of several lines: its first non-empty line",
        {"src/pkg/__init__.py": MULTILINE_DOC + "__version__ = '1.0'\n"},
        ("pkg", "1.0", "", "A parser for small languages."),
    ),
    (
        "a one-line docstring, stripped",
        {"src/pkg/__init__.py": '"""  Says hello.  """\n__version__ = "1"\n'},
        ("pkg", "1", "", "Says hello."),
    ),
    (
        "a docstring of blank lines only",
        {"src/pkg/__init__.py": '"""\n\n   \n"""\n__version__ = "1"\n'},
        ("pkg", "1", "", ""),
    ),
    (
        "__desc__ is the summary as given",
        {"src/pkg/__init__.py": MULTILINE_DOC + "__version__ = '1'\n__desc__ = 'Short.'\n"},
        ("pkg", "1", "", "Short."),
    ),
    (
        "a list of authors",
        {"src/pkg/__init__.py": "__version__ = '1'\n__author__ = ['Ann Lee', 'Bo Park']\n"},
        ("pkg", "1", "Ann Lee, Bo Park", None),
    ),
    (
        "a tuple of authors",
        {"src/pkg/__init__.py": "__version__ = '1'\n__author__ = ('Ann Lee',)\n"},
        ("pkg", "1", "Ann Lee", None),
    ),
    (
        "setup.cfg names the package in another spelling",
        {
            "src/my_pkg/__init__.py": '"""Summary."""\n__author__ = "Au"\n',
            "setup.cfg": "[metadata]\nname = my-pkg\nversion = 1.0\n",
        },
        ("my-pkg", "", "Au", "Summary."),
    ),
    (
        "setup.cfg names it with capitals and dots",
        {
            "src/my_pkg/__init__.py": '"""Summary."""\n__version__ = "2"\n',
            "setup.cfg": "[metadata]\nname = My.Pkg\n",
        },
        ("My.Pkg", "2", "", "Summary."),
    ),
]

# A module __getattr__ that raises for names it does not know.
LAZY = '"""Lazy."""\ndef __getattr__(name):\n    if name == "__version__":\n        return "3.0"\n    raise {}(name)\n'

for error in ("KeyError", "RuntimeError"):
    READS.append((
        f"{error} while reading __author__ and __desc__ means missing",
        {"src/pkg/__init__.py": LAZY.format(error)},
        ("pkg", "3.0", "", "Lazy."),
    ))


@pytest.mark.parametrize("files, expected", [c[1:] for c in READS], ids=[c[0] for c in READS])
def test_metadata_as_meant(project, files, expected):
    project(files)
    assert ks.load_setup_meta(ks.SETUP_CFG, ["my_pkg" if "src/my_pkg/__init__.py" in files else "pkg"]) == expected


# An __init__.py that needs the application's settings: it raises when run.
NEEDS_SETTINGS = '"""Demo."""\n__version__ = "9"\n__author__ = "Pkg"\nraise RuntimeError("settings not configured")\n'
ALL_FIELDS = "version = 1.0\nauthor = Ann\ndescription = A demo.\n"

# (id, setup.cfg's name, the fields it gives, what load_setup_meta returns or
# None for the package's RuntimeError): the package runs only when it has a
# field to give, but always when its name is exactly the one setup.cfg gives.
NORMALISED = [
    ("normalised, every field given: the package does not run",
     "demo-project", ALL_FIELDS, ("demo-project", "", "", "")),
    ("normalised, with capitals and dots, every field given",
     "Demo.Project", ALL_FIELDS, ("Demo.Project", "", "", "")),
    ("normalised, no version: the package runs", "demo-project", "author = Ann\ndescription = A demo.\n", None),
    ("normalised, no author: the package runs", "demo-project", "version = 1.0\ndescription = A demo.\n", None),
    ("normalised, no description: the package runs", "demo-project", "version = 1.0\nauthor = Ann\n", None),
    ("exact, every field given: the package runs, as ever", "demo_project", ALL_FIELDS, None),
]


@pytest.mark.parametrize("name, given, expected", [c[1:] for c in NORMALISED], ids=[c[0] for c in NORMALISED])
def test_a_package_matched_by_normalised_name_runs_only_to_give_a_field(project, name, given, expected):
    project({"src/demo_project/__init__.py": NEEDS_SETTINGS, "setup.cfg": f"[metadata]\nname = {name}\n{given}"})
    if expected is None:
        with pytest.raises(RuntimeError, match="settings not configured"):
            ks.load_setup_meta(ks.SETUP_CFG, ["demo_project"])
    else:
        assert ks.load_setup_meta(ks.SETUP_CFG, ["demo_project"]) == expected


def test_a_package_matched_by_normalised_name_gives_the_missing_field(project):
    project({"src/demo_project/__init__.py": '"""Demo."""\n__version__ = "9"\n',
             "setup.cfg": "[metadata]\nname = demo-project\nauthor = Ann\ndescription = A demo.\n"})
    assert ks.load_setup_meta(ks.SETUP_CFG, ["demo_project"]) == ("demo-project", "9", "", "")


NOT_STRINGS = [
    ("__author__", "5", "int"),
    ("__author__", "['A', 2]", "list"),
    ("__version__", "(1, 2)", "tuple"),
    ("__desc__", "b'bytes'", "bytes"),
]


@pytest.mark.parametrize("name, value, type_name", NOT_STRINGS)
def test_a_value_that_is_no_string_is_an_error(project, name, value, type_name):
    project({"src/pkg/__init__.py": f"__version__ = '1'\n{name} = {value}\n"})
    with pytest.raises(Exception) as info:
        ks.load_setup_meta(ks.SETUP_CFG, ["pkg"])
    assert type(info.value) is Exception
    message = str(info.value)
    assert name in message and type_name in message and "src/pkg/__init__.py" in message


RAISES_FOR_VERSION = (
    "def __getattr__(name):\n"
    "    if name == '__version__':\n"
    "        raise KeyError('no such key: version')\n"
    "    raise AttributeError(name)\n"
)

# Another source of the version, so the error of reading __version__ does not count.
OTHER_VERSION_SOURCES = {
    "a static [project] version": {"pyproject.toml": '[project]\nname = "pkg"\nversion = "1.0"\n'},
    "setup.cfg": {"setup.cfg": "[metadata]\nversion = 1.0\n"},
    "[tool.setuptools.dynamic]": {
        "pyproject.toml": '[project]\nname = "pkg"\ndynamic = ["version"]\n'
        '[tool.setuptools.dynamic]\nversion = {attr = "pkg._version.v"}\n',
        "src/pkg/_version.py": "v = '1.0'\n",
    },
}


@pytest.mark.parametrize("files", OTHER_VERSION_SOURCES.values(), ids=OTHER_VERSION_SOURCES)
def test_a_failing_version_read_with_another_source(project, recorder, files):
    project({"src/pkg/__init__.py": RAISES_FOR_VERSION, **files})
    ks.create_no_compile()
    assert recorder[0]["version"] is None


@pytest.mark.parametrize("error", ["KeyError('no such key: version')", "RuntimeError('not configured')"])
def test_a_failing_version_read_as_the_only_source(project, recorder, error):
    project({"src/pkg/__init__.py": RAISES_FOR_VERSION.replace("KeyError('no such key: version')", error)})
    with pytest.raises(Exception) as info:
        ks.create_no_compile()
    assert type(info.value) is Exception
    message = str(info.value)
    assert "__version__" in message and error.split("(")[0] in message
    assert "src/pkg/__init__.py" in message and "line 3" in message
    assert isinstance(info.value.__cause__, (KeyError, RuntimeError))
    assert recorder == []


def test_an_import_that_stops_the_package_before_its_version(project, recorder):
    project({"src/pkg/__init__.py": '"""Pkg."""\nimport requests_not_here\n__version__ = get_version()\n'})
    with pytest.raises(Exception) as info:
        ks.create_no_compile()
    text = str(info.value) + "\n".join(getattr(info.value, "__notes__", []))
    assert text.startswith("kolvex found no version for the project 'pkg'")
    assert "import requests_not_here" in text and "line 2" in text
    assert "No module named 'requests_not_here'" in text
    assert "cannot be read" in text


def test_the_stopped_import_is_read_from_this_tree(project, recorder, tmp_path, monkeypatch):
    # Another tree's src/pkg/__init__.py, read earlier in this process under
    # the same relative name, is not taken for this one's.
    project({"src/pkg/__init__.py": '"""Pkg."""\nimport requests_not_here\n__version__ = get_version()\n'})
    other = write_tree(tmp_path / "other", {"src/pkg/__init__.py": '"""Other."""\n\nimport elsewhere\n'})
    monkeypatch.chdir(other)
    assert linecache.getline("src/pkg/__init__.py", 2) == "\n"
    monkeypatch.chdir(tmp_path)
    with pytest.raises(Exception) as info:
        ks.create_no_compile()
    text = str(info.value) + "\n".join(getattr(info.value, "__notes__", []))
    assert "line 2, import requests_not_here," in text


DYNAMIC = '[project]\nname = "pkg"\ndynamic = ["version", "authors", "description"]\n'


def test_dynamic_fields_kolvex_finds_no_value_for(project, recorder):
    # No docstring: the summary is left out rather than refused by setuptools.
    project({"pyproject.toml": DYNAMIC, "src/pkg/__init__.py": "__version__ = '1.0'\n__author__ = 'Au'\n"})
    ks.create_no_compile()
    assert fields(recorder[0]) == ("pkg", "1.0", "Au", "")


STATIC = '[project]\nname = "pkg"\nversion = "1.0"\ndescription = "From the table."\n' \
    'authors = [{name = "Ann Lee", email = "ann@example.org"}]\n'


def test_fields_the_project_table_gives_are_left_to_it(project, recorder):
    # An author passed beside authors with e-mail addresses would be written as one more field.
    project({"pyproject.toml": STATIC, "src/pkg/__init__.py": '"""Docstring."""\n__author__ = "Someone Else"\n'})
    ks.create_no_compile()
    assert fields(recorder[0]) == ("pkg", None, None, None)


def test_dynamic_authors_without_an_author(project, recorder):
    project({"pyproject.toml": DYNAMIC, "src/pkg/__init__.py": '"""Pkg."""\n__version__ = "1.0"\n'})
    with pytest.raises(Exception) as info:
        ks.create_no_compile()
    message = str(info.value)
    assert type(info.value) is Exception and recorder == []
    assert '"authors"' in message and "__author__" in message and "src/pkg/__init__.py" in message


def test_setuptools_scm_without_it_in_the_build_environment(project, recorder):
    import importlib.util

    # setuptools-scm is in the wheelhouse for the front ends, never in the suite's own environment.
    assert importlib.util.find_spec("setuptools_scm") is None
    project({
        "pyproject.toml": '[project]\nname = "pkg"\ndynamic = ["version"]\n[tool.setuptools_scm]\n',
        "src/pkg/__init__.py": "",
    })
    with pytest.raises(Exception) as info:
        ks.create_no_compile()
    message = str(info.value)
    assert "[tool.setuptools_scm]" in message and "setuptools-scm" in message
    assert "[build-system] requires" in message
    assert recorder == []
