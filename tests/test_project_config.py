"""The project's [tool.kolvex] table on the compiling path: Nuitka's options,
setup.cfg's [nuitka] section, and real builds of examples/tuned."""

import os
import subprocess
import sys

import pytest

import kolvex.setup as ks
from conftest import copy_example, make_venv, offline_pip_env, run_python, wheel_metadata, wheel_names

DEFAULTS = {
    "lto": "yes",
    "no-pyi-file": True,
    "python-flag": "-OO",
    "warn-implicit-exceptions": True,
    "warn-unusual-code": True,
    # Nuitka's rewrites of the libraries its configuration names stay off.
    "disable-plugin": "anti-bloat",
    # Nuitka runs its C build tool with this interpreter instead of searching PATH.
    "python-for-scons": os.path.realpath(sys.executable),
}


@pytest.fixture
def recorded(project, monkeypatch):
    """create() on a one-package project with setup replaced by a recorder; returns the Nuitka options."""
    calls = []
    monkeypatch.setattr(ks, "setup", lambda **kw: calls.append(kw))

    def build(files):
        project({"src/pkg/__init__.py": "__version__ = '1.0'\n", **files})
        ks.create()
        [kw] = calls
        # Beside Nuitka's table, only the build directory of the run, which
        # holds the egg-info too.
        options = dict(kw["command_options"])
        build = options.pop("build")
        assert list(build) == ["build_base"]
        assert options.pop("egg_info") == {"egg_base": build["build_base"]}
        return options

    return build


OVERRIDES = [
    ("no pyproject.toml", None, DEFAULTS),
    ("no nuitka table", "[tool.kolvex]\ncompile = true\n", DEFAULTS),
    ("empty nuitka table", "[tool.kolvex.nuitka]\n", DEFAULTS),
    (
        "keep the asserts",
        '[tool.kolvex.nuitka]\npython-flag = "no_docstrings"\n',
        {**DEFAULTS, "python-flag": "no_docstrings"},
    ),
    (
        "drop defaults",
        "[tool.kolvex.nuitka]\npython-flag = false\nwarn-unusual-code = false\n",
        {k: v for k, v in DEFAULTS.items() if k not in ("python-flag", "warn-unusual-code")},
    ),
    (
        "add options, in file order",
        '[tool.kolvex.nuitka]\njobs = 2\ninclude-package-data = ["pkg", "other"]\nlto = "no"\nshow-scons = true\n',
        {**DEFAULTS, "lto": "no", "jobs": 2, "include-package-data": ["pkg", "other"], "show-scons": True},
    ),
    ("false for an option not set", "[tool.kolvex.nuitka]\nfollow-imports = false\n", DEFAULTS),
    (
        "inline table",
        '[tool.kolvex]\nnuitka = { python-flag = ["no_asserts", "no_warnings"] }\n',
        {**DEFAULTS, "python-flag": ["no_asserts", "no_warnings"]},
    ),
]


@pytest.mark.parametrize("text, expected", [c[1:] for c in OVERRIDES], ids=[c[0] for c in OVERRIDES])
def test_nuitka_table_over_the_defaults(recorded, text, expected):
    files = {} if text is None else {"pyproject.toml": text}
    options = recorded(files)
    assert options == {"nuitka": expected}
    # Overridden defaults keep their place; added options follow.
    assert list(options["nuitka"]) == list(expected)


BAD_TABLES = [
    ("[tool.kolvex]\nnuitka = 5\n", "[tool.kolvex.nuitka] in pyproject.toml must be a table, not int"),
    ('[tool.kolvex]\nnuitka = ["lto"]\n', "[tool.kolvex.nuitka] in pyproject.toml must be a table, not list"),
    (
        "[tool.kolvex.nuitka]\npython-flag = 1.5\n",
        'option "python-flag" of [tool.kolvex.nuitka] in pyproject.toml must be a string, an integer, true, '
        "false or an array of strings, not float",
    ),
    (
        '[tool.kolvex.nuitka]\ninclude-package = ["a", 1]\n',
        'option "include-package" of [tool.kolvex.nuitka] in pyproject.toml must be a string, an integer, true, '
        "false or an array of strings, not list",
    ),
    (
        "[tool.kolvex.nuitka.lto]\nvalue = 1\n",
        'option "lto" of [tool.kolvex.nuitka] in pyproject.toml must be a string, an integer, true, '
        "false or an array of strings, not dict",
    ),
    # The same checks as the backend's, on the path the front end's --compile takes.
    (
        "[tool.kolvex]\nnutika = {}\n",
        'unknown key "nutika" (did you mean "nuitka"?) in [tool.kolvex] of pyproject.toml; the keys kolvex knows are "compile", "manylinux", "nuitka", "source", "stubs"',
    ),
    ("tool = 3\n", "[tool] in pyproject.toml must be a table, not int"),
]


@pytest.mark.parametrize("text, message", BAD_TABLES)
def test_bad_nuitka_table(recorded, text, message):
    with pytest.raises(Exception) as info:
        recorded({"pyproject.toml": text})
    assert type(info.value) is Exception
    assert info.value.args == (message,)


# --- option names: checked against the installed Nuitka before anything is built --

def nuitka_version():
    from nuitka.Version import getNuitkaVersion

    return getNuitkaVersion()


UNKNOWN_OPTIONS = [
    ("a typo", "quite = true\n", '"quite" (did you mean "quiet"?)', "option"),
    # Each unknown name, in file order; false drops an option, so a typo there is one as well.
    (
        "several, one with dashes",
        'nofolow-import-to = "pkg.slow"\n"--quite" = false\nxyzzy-plover = 1\n',
        '"nofolow-import-to" (did you mean "nofollow-import-to"?), "--quite" (did you mean "quiet"?), "xyzzy-plover"',
        "options",
    ),
    # A plugin's option counts only with the plugin enabled.
    (
        "a plugin's option, plugin not enabled",
        'include-qt-plugins = "sensible"\n',
        '"include-qt-plugins" (an option of the plugins "pyqt5", "pyqt6", "pyside2", "pyside6": enable one with '
        "enable-plugin)",
        "option",
    ),
    (
        "an option of one plugin",
        'tk-library-dir = "/tk"\n',
        '"tk-library-dir" (an option of the plugin "tk-inter": enable it with enable-plugin)',
        "option",
    ),
]


@pytest.mark.parametrize("text, named, noun", [c[1:] for c in UNKNOWN_OPTIONS], ids=[c[0] for c in UNKNOWN_OPTIONS])
def test_unknown_nuitka_option_fails_before_setup(recorded, text, named, noun):
    with pytest.raises(Exception) as info:
        recorded({"pyproject.toml": "[tool.kolvex.nuitka]\n" + text})
    assert type(info.value) is Exception
    assert info.value.args == (
        f"unknown {noun} {named} in [tool.kolvex.nuitka] of pyproject.toml: Nuitka {nuitka_version()} has no such "
        f"{noun} (python -m nuitka --help lists those it has)",
    )


KNOWN_OPTIONS = [
    ("an abbreviation Nuitka takes", "show-scon = true\n"),
    ("an option of a plugin that is always on", 'noinclude-pytest-mode = "nofollow"\n'),
    ("an enabled plugin's option", 'enable-plugin = "pyside6"\ninclude-qt-plugins = "sensible"\n'),
    (
        "plugins enabled by a list and a comma",
        'enable-plugins = ["tk-inter,pyside6"]\ninclude-qt-plugins = "sensible"\ntk-library-dir = "/tk"\n',
    ),
    # Their options cannot be known here; Nuitka reports an unknown plugin itself.
    ("a user plugin", 'user-plugin = "my_plugin.py"\nmy-plugin-setting = "x"\n'),
    ("a plugin Nuitka does not know", 'enable-plugin = "no-such-plugin"\nits-setting = 1\n'),
]


@pytest.mark.parametrize("text", [c[1] for c in KNOWN_OPTIONS], ids=[c[0] for c in KNOWN_OPTIONS])
def test_known_nuitka_options_pass(recorded, text):
    options = recorded({"pyproject.toml": "[tool.kolvex.nuitka]\n" + text})
    assert set(options["nuitka"]) > set(DEFAULTS)


def test_plugin_options_end_with_their_build(project, monkeypatch):
    """A plugin one build enables lends its options to no later build in the same process."""
    monkeypatch.setattr(ks, "setup", lambda **kw: None)
    enabled = '[tool.kolvex.nuitka]\nenable-plugin = "pyside6"\ninclude-qt-plugins = "sensible"\n'
    project({"src/pkg/__init__.py": "__version__ = '1'\n", "pyproject.toml": enabled})
    ks.create()
    ks.create()
    project({"pyproject.toml": '[tool.kolvex.nuitka]\ninclude-qt-plugins = "sensible"\n'})
    with pytest.raises(Exception, match='unknown option "include-qt-plugins"'):
        ks.create()


def test_unknown_nuitka_option_is_harmless_when_plain(project, monkeypatch):
    calls = []
    monkeypatch.setattr(ks, "setup", lambda **kw: calls.append(kw))
    project({"src/pkg/__init__.py": "__version__ = '1'\n", "pyproject.toml": "[tool.kolvex.nuitka]\nquite = true\n"})
    ks.create_no_compile()
    assert len(calls) == 1


# --- modules shipped as source: kept out of the compile by name -----------------

KEPT = [
    ("nothing to keep", {}, None, None),
    ("a __main__", {"src/pkg/__main__.py": ""}, None, ["pkg.__main__"]),
    # A submodule named tests, which Nuitka's build never compiles, and the project's own option first.
    ("tests submodule", {"src/pkg/tests.py": ""}, 'nofollow-import-to = "pkg.slow"', ["pkg.slow", "pkg.tests"]),
    (
        "tests subpackage after the project's list",
        {"src/pkg/sub/__init__.py": "", "src/pkg/sub/tests/__init__.py": ""},
        'nofollow-import-to = ["a", "b"]',
        ["a", "b", "pkg.sub.tests"],
    ),
    ("listed module", {"src/pkg/helper.py": "", "@source": '["pkg.helper"]'}, None, ["pkg.helper"]),
    (
        "listed package holds the rest",
        {
            "src/pkg/inner/__init__.py": "",
            "src/pkg/inner/__main__.py": "",
            "src/pkg/inner/tests/__init__.py": "",
            "src/pkg/__main__.py": "",
            "@source": '["pkg.inner"]',
        },
        None,
        ["pkg.__main__", "pkg.inner"],
    ),
]


def kept_project(files, option):
    files = dict(files)
    source = files.pop("@source", None)
    text = "[tool.kolvex]\n" + (f"source = {source}\n" if source else "")
    text += "[tool.kolvex.nuitka]\n" + (f"{option}\n" if option else "")
    return {**files, "pyproject.toml": text}


@pytest.mark.parametrize("files, option, expected", [c[1:] for c in KEPT], ids=[c[0] for c in KEPT])
def test_kept_modules_stay_out_of_the_compile(recorded, files, option, expected):
    options = recorded(kept_project(files, option))["nuitka"]
    assert options.get("nofollow-import-to") == expected
    assert {k: v for k, v in options.items() if k != "nofollow-import-to"} == DEFAULTS


BAD_SOURCE = [
    ('"pkg.helper"', 'key "source" of [tool.kolvex] in pyproject.toml must be an array of module names, '
                     'such as ["pkg.module"], not str'),
    ("[1]", 'key "source" of [tool.kolvex] in pyproject.toml must be an array of module names, '
            'such as ["pkg.module"], not list'),
    ('["pkg"]', '"pkg" in the key "source" of [tool.kolvex] in pyproject.toml is a top-level package: a compiled '
                "build compiles it; a package kept whole as source is a plain build (compile = false)"),
    ('["pkg.nothing"]', '"pkg.nothing" in the key "source" of [tool.kolvex] in pyproject.toml is no module of the '
                        "project; there is no src/pkg/nothing.py and no package directory src/pkg/nothing"),
    ('["other.helper"]', '"other.helper" in the key "source" of [tool.kolvex] in pyproject.toml is no module of '
                         "the project; there is no src/other/helper.py and no package directory src/other/helper"),
    ('["pkg/helper.py"]', '"pkg/helper.py" in the key "source" of [tool.kolvex] in pyproject.toml is not a dotted '
                          'module name, such as "pkg.module"'),
    ('["pkg..helper"]', '"pkg..helper" in the key "source" of [tool.kolvex] in pyproject.toml is not a dotted '
                        'module name, such as "pkg.module"'),
]


@pytest.mark.parametrize("value, message", BAD_SOURCE)
def test_bad_source_list(recorded, value, message):
    with pytest.raises(Exception) as info:
        recorded({"src/pkg/helper.py": "", "src/other/helper.py": "", "pyproject.toml": f"[tool.kolvex]\nsource = {value}\n"})
    assert type(info.value) is Exception
    assert info.value.args == (message,)


@pytest.mark.parametrize("value", ['"false"', "0", "[]"])
def test_bad_stubs_value(recorded, value):
    with pytest.raises(Exception) as info:
        recorded({"pyproject.toml": f"[tool.kolvex]\nstubs = {value}\n"})
    assert type(info.value) is Exception
    shown = value.strip('"')
    assert info.value.args == (f'invalid option "{shown}" for tool.kolvex.stubs. Must be either true or false',)


SETUP_CFG_NUITKA = "setup.cfg has a [nuitka] section, which does not reach Nuitka intact; " \
    "move its options to [tool.kolvex.nuitka] in pyproject.toml"


@pytest.mark.parametrize("section", ["[nuitka]\npython-flag = no_asserts\n", "[nuitka]\n"])
def test_setup_cfg_nuitka_section_is_refused(recorded, section):
    with pytest.raises(Exception) as info:
        recorded({"setup.cfg": "[metadata]\nname = pkg\n\n" + section})
    assert type(info.value) is Exception
    assert info.value.args == (SETUP_CFG_NUITKA,)


def test_setup_cfg_nuitka_section_is_harmless_when_plain(project, monkeypatch):
    calls = []
    monkeypatch.setattr(ks, "setup", lambda **kw: calls.append(kw))
    project({"src/pkg/__init__.py": "__version__ = '1'\n", "setup.cfg": "[nuitka]\npython-flag = no_asserts\n"})
    ks.create_no_compile()
    assert len(calls) == 1 and list(calls[0]["command_options"]) == ["build", "egg_info"]


# --- real builds of examples/tuned through pip ----------------------------------

# What the installed package does: an assert guards positive().
PROBE = """
import tuned
try:
    tuned.positive(-1)
    asserts = "stripped"
except AssertionError as e:
    asserts = "kept:" + str(e).replace(" ", "_")
print(asserts, tuned.positive.__doc__ is not None, tuned.__doc__ is not None, tuned.__version__)
"""


def pip(python, *args, cwd, env=None, check=True):
    proc = subprocess.run([str(python), "-m", "pip", *map(str, args)], cwd=cwd, env=env, capture_output=True, text=True)
    if check and proc.returncode != 0:
        raise AssertionError(f"pip {args} exit {proc.returncode}\n{proc.stdout[-4000:]}\n{proc.stderr[-4000:]}")
    return proc


@pytest.fixture(scope="session")
def tuned_builds(wheelhouse, tmp_path_factory):
    """examples/tuned as pip wheel builds it: as it is (its Nuitka table keeps
    the asserts), without its Nuitka table (the built-in options), and plain."""
    base = tmp_path_factory.mktemp("tuned")
    python = sys.executable
    env = offline_pip_env(wheelhouse)
    running = {}
    # Three independent builds, two of them Nuitka compiles: run side by side.
    for kind in ("tuned", "defaults", "plain"):
        project = copy_example("tuned", base / kind)
        if kind == "defaults":
            text = (project / "pyproject.toml").read_text()
            (project / "pyproject.toml").write_text(text.split("# Keep the asserts")[0])
        extra = ["--config-settings=--no-compile="] if kind == "plain" else []
        cmd = [python, "-m", "pip", "wheel", "--no-deps", "-w", project / "wheels", *extra, project]
        running[kind] = (project, subprocess.Popen([str(c) for c in cmd], cwd=project, env=env,
                                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
    outputs = {kind: proc.communicate()[0] for kind, (_, proc) in running.items()}
    wheels = {}
    for kind, (project, proc) in running.items():
        assert proc.returncode == 0, f"pip wheel of {kind} exit {proc.returncode}\n{outputs[kind][-4000:]}"
        [wheels[kind]] = (project / "wheels").glob("*.whl")
    return wheels


@pytest.mark.parametrize(
    "kind, compiled, behaviour",
    [
        # no_docstrings only: the asserts stay, the docstrings go.
        ("tuned", True, ["kept:x_must_be_positive", "False", "False", "0.2.0"]),
        # -OO: asserts and docstrings both gone.
        ("defaults", True, ["stripped", "False", "False", "0.2.0"]),
        ("plain", False, ["kept:x_must_be_positive", "True", "True", "0.2.0"]),
    ],
)
def test_tuned_wheels(tuned_builds, tmp_path, kind, compiled, behaviour):
    wheel = tuned_builds[kind]
    assert wheel.name.endswith("-py3-none-any.whl") is not compiled
    names = wheel_names(wheel)
    assert ("tuned/__init__.py" in names) is not compiled
    assert ("tuned/__init__.pyi" in names) is compiled
    meta = wheel_metadata(wheel)
    assert (meta["Name"], meta["Version"], meta["Author"]) == ("tuned", "0.2.0", "Tess Tuned")
    target = make_venv(tmp_path / "target")
    pip(target, "install", "-q", "--no-index", "--no-deps", wheel, cwd=tmp_path)
    out = subprocess.run([str(target), "-c", PROBE], cwd=tmp_path, capture_output=True, text=True, check=True)
    assert out.stdout.split() == behaviour


def test_setup_cfg_nuitka_section_fails_the_build_clearly(wheelhouse, tmp_path):
    project = copy_example("tuned", tmp_path)
    (project / "setup.cfg").write_text("[nuitka]\npython-flag = no_asserts\n")
    proc = pip(sys.executable, "wheel", "--no-deps", "-w", project / "wheels", project, cwd=project,
               env=offline_pip_env(wheelhouse), check=False)
    assert proc.returncode != 0
    output = proc.stdout + proc.stderr
    assert SETUP_CFG_NUITKA in output
    assert "Unsupported python flag" not in output
    assert not list((project / "wheels").glob("*.whl"))


def test_failed_compile_leaves_the_working_directory(tmp_path):
    # Nuitka's build changes into the build directory and does not change back
    # when the compile fails; the caller must get its own directory back.
    project = copy_example("tuned", tmp_path)
    pyproject = project / "pyproject.toml"
    text = pyproject.read_text()
    assert 'python-flag = "no_docstrings"' in text
    # Nuitka itself rejects the flag, inside its compile step.
    pyproject.write_text(text.replace('python-flag = "no_docstrings"', 'python-flag = "no_such_flag"'))
    proc = run_python(
        """
        import os, sys
        import kolvex
        before = os.getcwd()
        try:
            kolvex.build_wheel(sys.argv[1], {"--compile": ""})
        except Exception as e:
            print("RESULT failed", type(e).__name__)
        try:
            print("RESULT cwd", os.getcwd() == before)
        except FileNotFoundError:
            print("RESULT cwd removed")
        """,
        cwd=project,
        args=[str(tmp_path / "wheels")],
    )
    results = [line for line in proc.stdout.splitlines() if line.startswith("RESULT ")]
    assert results == ["RESULT failed CalledProcessError", "RESULT cwd True"]
