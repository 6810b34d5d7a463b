"""kolvex.build and the package kolvex: hooks, compile switch and its precedence."""

import json
import pathlib
import types
import typing

import pytest
import setuptools.build_meta
import tomllib

import kolvex
import kolvex.build as kb
from conftest import module_names, run_python, write_tree

HOOKS = [
    "build_sdist",
    "build_wheel",
    "get_requires_for_build_sdist",
    "get_requires_for_build_wheel",
    "prepare_metadata_for_build_wheel",
]
EDITABLE_HOOKS = [
    "build_editable",
    "get_requires_for_build_editable",
    "prepare_metadata_for_build_editable",
]


@pytest.fixture
def calls(monkeypatch, tmp_path):
    """kolvex.build.setup bound to a recorder; default's recorded choice restored afterwards."""
    made = []
    recorder = types.SimpleNamespace(
        create=lambda: made.append("create") or "ignored",
        create_no_compile=lambda: made.append("create_no_compile") or "ignored",
    )
    monkeypatch.setattr(kb, "setup", recorder)
    monkeypatch.chdir(tmp_path)
    backend = kb.default
    saved = dict(vars(backend))
    yield made
    vars(backend).clear()
    vars(backend).update(saved)


@pytest.fixture
def base_build_wheel(monkeypatch):
    """setuptools' build_wheel replaced by one that records and runs the setup."""
    seen = []

    def fake(self, wheel_directory, config_settings=None, metadata_directory=None):
        seen.append((self, wheel_directory, config_settings, metadata_directory))
        self.run_setup()
        return "fake-1.0-py3-none-any.whl"

    monkeypatch.setattr(setuptools.build_meta._BuildMetaBackend, "build_wheel", fake)
    return seen


def write_pyproject(text):
    if text is not None:
        pathlib.Path("pyproject.toml").write_text(text)


PRECEDENCE = [
    ("no tool table", "[build-system]\nrequires = []\n", None, "create"),
    ("compile false", "[tool.kolvex]\ncompile = false\n", None, "create_no_compile"),
    ("compile true", "[tool.kolvex]\ncompile = true\n", None, "create"),
    ("other tool only", "[tool.black]\nline-length = 99\n", None, "create"),
    ("recorded False beats file", "[tool.kolvex]\ncompile = true\n", False, "create_no_compile"),
    ("recorded True, no file", None, True, "create"),
    ("recorded False, no file", None, False, "create_no_compile"),
    ("recorded truthy non-bool", None, 1, "create"),
    ("recorded falsy non-bool", None, "", "create_no_compile"),
]


@pytest.mark.parametrize(
    "text, recorded, expected", [c[1:] for c in PRECEDENCE], ids=[c[0] for c in PRECEDENCE]
)
def test_compile_precedence(calls, text, recorded, expected):
    write_pyproject(text)
    if recorded is not None:
        kb.default.compile_ = recorded
    assert kb.default.run_setup() is None
    assert kb.default.run_setup("anything.py") is None
    assert kb.default.run_setup(setup_script=None) is None
    assert calls == [expected] * 3


def test_pyproject_read_anew_at_every_call(calls):
    write_pyproject("[tool.kolvex]\ncompile = false\n")
    kb.default.run_setup()
    write_pyproject("[tool.kolvex]\ncompile = true\n")
    kb.default.run_setup()
    assert calls == ["create_no_compile", "create"]


def test_pyproject_path_and_toml_are_looked_up_when_called(calls, monkeypatch, tmp_path):
    other = tmp_path / "elsewhere.toml"
    other.write_text("[tool.kolvex]\ncompile = false\n")
    monkeypatch.setattr(kb, "PYPROJECT_TOML", other)
    kb.default.run_setup()
    monkeypatch.setattr(kb, "toml", types.SimpleNamespace(loads=lambda text: {"tool": {"kolvex": {"compile": True}}}))
    kb.default.run_setup()
    assert calls == ["create_no_compile", "create"]
    monkeypatch.delattr(kb, "toml")
    with pytest.raises(NameError, match="^name 'toml' is not defined$"):
        kb.default.run_setup()


BAD_PROJECTS = [
    ('[tool.kolvex]\ncompile = "false"\n', Exception, 'invalid option "false" for tool.kolvex.compile. Must be either true or false'),
    ("[tool.kolvex]\ncompile = 1\n", Exception, 'invalid option "1" for tool.kolvex.compile. Must be either true or false'),
    ("[tool.kolvex]\ncompile = [true]\n", Exception, 'invalid option "[True]" for tool.kolvex.compile. Must be either true or false'),
    ("[tool.kolvex.compile]\nx = 1\n", Exception, "invalid option \"{'x': 1}\" for tool.kolvex.compile. Must be either true or false"),
    ("tool = 1\n", Exception, "[tool] in pyproject.toml must be a table, not int"),
    ("[tool]\nkolvex = 5\n", Exception, "[tool.kolvex] in pyproject.toml must be a table, not int"),
    ('[tool]\nkolvex = "yes"\n', Exception, "[tool.kolvex] in pyproject.toml must be a table, not str"),
    ("[tool]\nkolvex = [1, 2]\n", Exception, "[tool.kolvex] in pyproject.toml must be a table, not list"),
    (
        "[tool.kolvex]\ncompiled = false\n",
        Exception,
        'unknown key "compiled" (did you mean "compile"?) in [tool.kolvex] of pyproject.toml; the keys kolvex knows are "compile", "manylinux", "nuitka", "source", "stubs"',
    ),
    (
        # Checked before the value of compile, which is then not consulted.
        '[tool.kolvex]\ncompile = "no"\nother = 1\n"no compile" = true\n',
        Exception,
        'unknown keys "other", "no compile" (did you mean "compile"?) in [tool.kolvex] of pyproject.toml; the keys kolvex knows are "compile", "manylinux", "nuitka", "source", "stubs"',
    ),
    (None, FileNotFoundError, None),
]


@pytest.mark.parametrize("text, error, message", BAD_PROJECTS)
def test_bad_project_input(calls, text, error, message):
    write_pyproject(text)
    with pytest.raises(error) as info:
        kb.default.run_setup()
    if message is not None:
        assert type(info.value) is Exception
        assert info.value.args == (message,)
    assert calls == []


# What build_wheel does with the name setuptools gave, by the project's
# manylinux switch. Only a linux_* name reads it; none of these wheels exists,
# so any case that ran the analysis would fail with auditwheel's words.
RETAG_SWITCH = [
    ("switched off", "[tool.kolvex]\nmanylinux = false\n", "fake-1.0-cp313-cp313-linux_x86_64.whl", None),
    ("plain wheel, switch not read", '[tool.kolvex]\nmanylinux = "no"\n', "fake-1.0-py3-none-any.whl", None),
    ("a string", '[tool.kolvex]\nmanylinux = "no"\n', "fake-1.0-cp313-cp313-linux_x86_64.whl",
     'invalid option "no" for tool.kolvex.manylinux. Must be either true or false'),
    ("an integer", "[tool.kolvex]\nmanylinux = 0\n", "fake-1.0-cp313-cp313-linux_x86_64.whl",
     'invalid option "0" for tool.kolvex.manylinux. Must be either true or false'),
    ("analysis fails", "[tool.kolvex]\ncompile = true\n", "fake-1.0-cp313-cp313-linux_x86_64.whl",
     "auditwheel failed on fake-1.0-cp313-cp313-linux_x86_64.whl (exit status 2):\n"),
]


@pytest.mark.parametrize("text, name, message", [c[1:] for c in RETAG_SWITCH], ids=[c[0] for c in RETAG_SWITCH])
def test_manylinux_switch(calls, monkeypatch, text, name, message):
    def fake(self, wheel_directory, config_settings=None, metadata_directory=None):
        self.run_setup()
        return name

    monkeypatch.setattr(setuptools.build_meta._BuildMetaBackend, "build_wheel", fake)
    write_pyproject(text)
    if message is None:
        assert kolvex.build_wheel("out") == name
    else:
        with pytest.raises(Exception) as info:
            kolvex.build_wheel("out")
        assert type(info.value) is Exception
        assert str(info.value).startswith(message)
    assert calls == ["create"]


# TOML 1.0 as projects write it today: arrays that mix strings and tables.
TOML_1_0 = [
    ("dependency groups", '[dependency-groups]\ntest = ["pytest"]\ndev = ["ruff", {include-group = "test"}]\n'),
    (
        "tox commands",
        '[tool.tox.env_run_base]\ncommands = [["pytest", {replace = "posargs", default = ["tests"], extend = true}]]\n',
    ),
    ("mixed values", 'values = [1, "two", 3.5, true, {four = 4}]\n'),
    ("arrays of arrays", 'grid = [[1, 2], ["a", "b"], []]\n'),
]


@pytest.mark.parametrize("text", [c[1] for c in TOML_1_0], ids=[c[0] for c in TOML_1_0])
def test_toml_1_0_files(calls, text):
    write_pyproject(text + "[tool.kolvex]\ncompile = false\n")
    kb.default.run_setup()
    assert calls == ["create_no_compile"]
    # Read as written, not merely accepted.
    assert kb.toml.loads(text) == tomllib.loads(text)


def test_mixed_arrays_read_as_written():
    cfg = kb.toml.loads(TOML_1_0[0][1] + TOML_1_0[1][1])
    assert cfg["dependency-groups"]["dev"] == ["ruff", {"include-group": "test"}]
    assert cfg["tool"]["tox"]["env_run_base"]["commands"] == [
        ["pytest", {"replace": "posargs", "default": ["tests"], "extend": True}]
    ]


@pytest.mark.parametrize(
    "text, where",
    [
        ("[tool.kolvex\ncompile = false\n", "line 1"),
        ("[tool.kolvex]\ncompile = false\ncompile = true\n", "line 3"),
        ("[tool.kolvex]\ncompile = False\n", "line 2"),
    ],
)
def test_invalid_toml_names_problem_and_line(calls, text, where):
    write_pyproject(text)
    with pytest.raises(ValueError) as info:
        kb.default.run_setup()
    assert isinstance(info.value, tomllib.TOMLDecodeError)
    assert where in str(info.value)
    assert calls == []


SWITCHES = [
    ({"--no-compile": ""}, False, "create_no_compile"),
    ({"--no-compile": ["x"], "other": 1}, False, "create_no_compile"),
    ({"--compile": None}, True, "create"),
    (["--compile"], True, "create"),
    ("--no-compile", False, "create_no_compile"),
]


@pytest.mark.parametrize("settings, recorded, expected", SWITCHES)
def test_config_setting_switches(calls, base_build_wheel, settings, recorded, expected):
    # No pyproject.toml: a recorded choice means the file is never read.
    assert kolvex.build_wheel("out", settings) == "fake-1.0-py3-none-any.whl"
    assert kb.default.compile_ is recorded
    assert calls == [expected]
    [(self, wheel_dir, passed, meta_dir)] = base_build_wheel
    assert self is kb.default and wheel_dir == "out" and passed is settings and meta_dir is None


def test_both_switches_fail_and_leave_false(calls, base_build_wheel):
    with pytest.raises(Exception) as info:
        kolvex.build_wheel("out", {"--compile": "", "--no-compile": ""})
    assert type(info.value) is Exception
    assert info.value.args == ("got two contradicting build parameters --compile and --no-compile",)
    assert kb.default.compile_ is False
    assert base_build_wheel == [] and calls == []
    # The choice holds for the other hooks of the same process.
    assert kolvex.get_requires_for_build_sdist() == []
    assert calls == ["create_no_compile"]


@pytest.mark.parametrize("settings", [None, {}, {"--other": "x"}])
def test_no_switch_leaves_the_choice(calls, base_build_wheel, settings):
    write_pyproject("[tool.kolvex]\ncompile = false\n")
    kb.default.compile_ = True
    kolvex.build_wheel("out", settings, "meta")
    assert kb.default.compile_ is True and calls == ["create"]
    assert base_build_wheel[0][2] is settings and base_build_wheel[0][3] == "meta"
    del kb.default.compile_
    kolvex.build_wheel("out", settings)
    assert "compile_" not in vars(kb.default) and calls == ["create", "create_no_compile"]


def test_recorded_choice_holds_for_later_calls(calls, base_build_wheel):
    write_pyproject("[tool.kolvex]\ncompile = false\n")
    kolvex.build_wheel("out", {"--compile": ""})
    kolvex.build_wheel("out")
    kolvex.get_requires_for_build_wheel()
    assert calls == ["create", "create", "create"]


class Counting:
    def __init__(self, *present):
        self.present = set(present)
        self.asked = []

    def __contains__(self, key):
        self.asked.append(key)
        return key in self.present


@pytest.mark.parametrize(
    "present, asked",
    [
        ((), ["--no-compile", "--compile"]),
        (("--no-compile",), ["--no-compile", "--compile", "--compile"]),
        (("--compile",), ["--no-compile", "--compile"]),
    ],
)
def test_membership_tests(calls, base_build_wheel, present, asked):
    settings = Counting(*present)
    write_pyproject("")
    kolvex.build_wheel("out", settings)
    assert settings.asked == asked


def test_settings_without_membership_test(calls, base_build_wheel):
    with pytest.raises(TypeError):
        kolvex.build_wheel("out", 5)
    assert base_build_wheel == []


def test_base_call_uses_the_class_the_body_made(calls, base_build_wheel, monkeypatch):
    write_pyproject("")
    monkeypatch.setattr(kb, "BuildBackend", object)
    monkeypatch.setattr(kb, "default", None)
    assert kolvex.build_wheel("out") == "fake-1.0-py3-none-any.whl"
    assert calls == ["create"]


def test_module_names_and_hooks():
    assert module_names("kolvex.build") == [
        "Path",
        "Any",
        "Dict",
        "List",
        "Optional",
        "toml",
        "_BuildMetaBackend",
        "setup",
        "ROOT",
        "PYPROJECT_TOML",
        "BuildBackend",
        "default",
        *HOOKS,
        "editable",
        *EDITABLE_HOOKS,
    ]
    assert kb.Path is pathlib.Path and kb.Optional is typing.Optional and kb.toml is tomllib
    assert kb.setup is kolvex.setup
    assert kb._BuildMetaBackend is setuptools.build_meta._BuildMetaBackend
    assert kb.ROOT == pathlib.Path(".") and kb.PYPROJECT_TOML == pathlib.Path("pyproject.toml")
    assert kb.BuildBackend.compile_ is None and "compile_" not in vars(kb.default)
    assert kb.build_wheel.__self__ is kb.default
    assert kb.build_wheel.__func__ is kb.BuildBackend.build_wheel
    for hook in HOOKS:
        assert getattr(kolvex, hook) is getattr(kb, hook)
        assert getattr(kb, hook).__self__ is kb.default
        if hook != "build_wheel":
            assert getattr(kb, hook).__func__ is getattr(kb._BuildMetaBackend, hook)
    # The editable hooks belong to a second instance that never compiles.
    assert type(kb.editable) is kb.BuildBackend and kb.editable is not kb.default
    assert vars(kb.editable) == {"compile_": False}
    for hook in EDITABLE_HOOKS:
        assert getattr(kolvex, hook) is getattr(kb, hook)
        assert getattr(kb, hook).__self__ is kb.editable
        assert getattr(kb, hook).__func__ is getattr(kb._BuildMetaBackend, hook)
    assert not hasattr(kb, "__all__")


PACKAGE = """
import json, os, sys
import kolvex
print(json.dumps([kolvex.__path__, kolvex.__version__, kolvex.__author__, kolvex.__desc__,
                  kolvex.__all__, kolvex.__doc__, kolvex.build is sys.modules["kolvex.build"],
                  kolvex.setup is sys.modules["kolvex.setup"]]))
kolvex.__all__.append("changed")
for name in [n for n in sys.modules if n.startswith("kolvex")]:
    del sys.modules[name]
import kolvex
ns = {}
exec("from kolvex import *", ns)
print(json.dumps([kolvex.__all__, sorted(n for n in ns if n != "__builtins__")]))
"""


@pytest.mark.parametrize("value", [None, "/opt/some where/kolvex", ""])
def test_package_attributes(value):
    if value is None:
        proc = run_python(PACKAGE, unset=["NUITKA_PACKAGE_kolvex"])
    else:
        proc = run_python(PACKAGE, env={"NUITKA_PACKAGE_kolvex": value})
    first, second = (json.loads(line) for line in proc.stdout.splitlines())
    directory = str(pathlib.Path(kolvex.__file__).parent)
    assert first == [
        [directory, "/not_existing" if value is None else value],
        "1.0.0",
        "zarn",
        None,
        HOOKS + EDITABLE_HOOKS,
        None,
        True,
        True,
    ]
    assert second == [HOOKS + EDITABLE_HOOKS, sorted(HOOKS + EDITABLE_HOOKS)]


def test_failing_build_module_leaves_neither():
    out = run_python(
        """
        import sys
        sys.modules["tomllib"] = None
        try:
            import kolvex
        except ImportError as e:
            print(type(e).__name__, e.name)
        print("kolvex" in sys.modules, "kolvex.build" in sys.modules)
        """
    ).stdout.split()
    assert out == ["ModuleNotFoundError", "tomllib", "False", "False"]


def test_editable_hooks_never_compile(calls, monkeypatch):
    # The project asks for compiling and so did the front end, for the wheel.
    write_pyproject("[tool.kolvex]\ncompile = true\n")
    kb.default.compile_ = True
    assert kolvex.get_requires_for_build_editable() == []
    assert kolvex.get_requires_for_build_editable({"--compile": ""}) == []
    assert calls == ["create_no_compile", "create_no_compile"]
    # Neither instance's choice moved.
    assert kb.default.compile_ is True and vars(kb.editable) == {"compile_": False}
    assert kolvex.get_requires_for_build_wheel() == []
    assert calls[-1] == "create"


SETUP_PY_NOTICE = ("kolvex: setup.py is never run: the build takes nothing from it "
                   "(move what it sets into pyproject.toml or setup.cfg)")


@pytest.mark.parametrize("with_setup_py", [True, False], ids=["setup.py beside", "no setup.py"])
def test_setup_py_beside_is_said_once_and_never_run(tmp_path, with_setup_py):
    """A leftover setup.py (one that would stop the build, here) is passed
    over, and said once on stderr however many hooks the process runs."""
    files = {
        "pyproject.toml": '[build-system]\nrequires = ["kolvex"]\nbuild-backend = "kolvex"\n\n[tool.kolvex]\ncompile = false\n',
        "src/leftover/__init__.py": '"""A package."""\n__version__ = "1.0"\n__author__ = "A"\n',
    }
    if with_setup_py:
        files["setup.py"] = 'raise SystemExit("setup.py ran")\nfrom setuptools import setup, Extension\n'
    write_tree(tmp_path, files)
    proc = run_python(
        """
        import kolvex
        kolvex.get_requires_for_build_wheel()
        print(kolvex.build_sdist("dist"), kolvex.build_wheel("dist"))
        """,
        cwd=tmp_path,
    )
    assert proc.stdout.split()[-2:] == ["leftover-1.0.tar.gz", "leftover-1.0-py3-none-any.whl"]
    said = [line for line in proc.stderr.splitlines() if line.startswith("kolvex: setup.py")]
    assert said == ([SETUP_PY_NOTICE] if with_setup_py else [])
