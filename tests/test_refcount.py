"""No reference leaks: every loader operation, native function and hook,
called with good and bad arguments many times under a debug interpreter
(scripts/refcount), leaves the interpreter's total reference count where it
was. Where setuptools itself grows per call, the same call made without
kolvex is the control and its growth is subtracted."""

import gc
import importlib
import importlib.util
import os
import sys
import tempfile
import textwrap
import types
from pathlib import Path

import pytest

pytestmark = pytest.mark.skipif(
    not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter (scripts/refcount)"
)

import kolvex  # noqa: E402
import kolvex.build as kb  # noqa: E402
import kolvex.setup as ks  # noqa: E402
import kolvex.check  # noqa: E402,F401
from module_bodies import rerun  # noqa: E402

Loader = type(kolvex.__loader__)
ROUNDS = 3
CALLS = 100
# Growth of the total over CALLS calls that still counts as none: the
# interpreter's caches move the total a little whatever runs.
SLACK = CALLS // 4


def growth(call, calls=CALLS):
    """The smallest growth of the total over `calls` calls, in ROUNDS rounds, after a warm-up."""
    for _ in range(3):
        call()
    best = None
    for _ in range(ROUNDS):
        gc.collect()
        before = sys.gettotalrefcount()
        for _ in range(calls):
            call()
        gc.collect()
        grown = sys.gettotalrefcount() - before
        best = grown if best is None else min(best, grown)
    return best


def failing(func, *args, **kwargs):
    """A call that must raise; what it raises does not matter here."""

    def call():
        try:
            func(*args, **kwargs)
        except Exception:
            pass
        else:
            raise AssertionError(f"{func!r} did not raise")

    return call


class Hostile:
    def __str__(self):
        raise RuntimeError("str")

    def __fspath__(self):
        raise RuntimeError("fspath")

    def __eq__(self, other):
        raise RuntimeError("eq")

    __hash__ = None


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    root = tmp_path_factory.mktemp("refcount")
    files = {
        "pyproject.toml": '[tool.kolvex]\ncompile = false\n',
        "setup.cfg": "[metadata]\nname = leaky\nversion = 1.0\n",
        "src/leaky/__init__.py": '"""Leaky."""\n__version__ = "1.0"\n__author__ = "A"\n',
        "src/leaky/sub/__init__.py": "",
        "src/tests/__init__.py": "",
        # Packages whose metadata reads go wrong, each its own way.
        "src/stopped/__init__.py": "import not_installed_here\n__version__ = compute()\n",
        "src/wrong/__init__.py": "__version__ = '1'\n__author__ = 5\n",
        "src/lazy/__init__.py": "def __getattr__(name):\n    raise KeyError(name)\n",
        "data.bin": "x" * 100,
    }
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    old = os.getcwd()
    os.chdir(root)
    yield root
    os.chdir(old)


@pytest.fixture
def recorded_setup(monkeypatch):
    monkeypatch.setattr(ks, "setup", lambda **kw: None)


def loader_calls(root):
    spec = Loader.find_spec("kolvex.build")
    package_dir = os.path.dirname(kolvex.__file__)
    loader = kolvex.__loader__
    outside = types.ModuleType("outside_the_table")
    return {
        "find_spec row": lambda: Loader.find_spec("kolvex.setup"),
        "find_spec other": lambda: Loader.find_spec("json"),
        "find_spec below package": lambda: Loader.find_spec("kolvex.nothing"),
        "find_spec bad": failing(Loader.find_spec, 1),
        "find_spec surrogates": lambda: (Loader.find_spec("\ud800"), Loader.find_spec("\ud800.x")),
        "by keyword": lambda: (Loader.find_spec(fullname="kolvex"), Loader.module_repr(module=kolvex),
                               Loader.exec_module(module=outside), loader.iter_modules(prefix="p.")),
        "create_module": lambda: Loader.create_module(spec),
        "create_module bad": failing(Loader.create_module, object()),
        "exec_module outside": lambda: Loader.exec_module(outside),
        "exec_module bad": failing(Loader.exec_module, object()),
        "is_package": lambda: (Loader.is_package("kolvex"), Loader.is_package("x")),
        "is_package bad": failing(Loader.is_package, b"kolvex"),
        "find_module": lambda: (Loader.find_module("kolvex"), Loader.find_module("x")),
        "load_module present": lambda: Loader.load_module("kolvex.build"),
        "load_module missing": failing(Loader.load_module, "kolvex.missing"),
        "get_data": lambda: Loader.get_data(str(root / "data.bin")),
        "get_data missing": failing(Loader.get_data, str(root / "missing")),
        "get_data bad": failing(Loader.get_data, Hostile()),
        "module_repr": lambda: (Loader.module_repr(kolvex), Loader.module_repr(outside)),
        "module_repr bad": failing(Loader.module_repr, object()),
        "get_resource_reader": lambda: Loader.get_resource_reader("kolvex"),
        "get_resource_reader bad": failing(Loader.get_resource_reader, "x"),
        "find_distributions": lambda: list(Loader.find_distributions(None)),
        "sys_path_hook": lambda: Loader.sys_path_hook(package_dir),
        "sys_path_hook bad": failing(Loader.sys_path_hook, "/nowhere"),
        "iter_modules": lambda: (loader.iter_modules("p."), loader.iter_modules()),
        "get_code, get_source": lambda: (Loader.get_code("kolvex.check"), Loader.get_source("kolvex.setup")),
        "get_code outside": failing(Loader.get_code, "json"),
        "get_source outside": failing(Loader.get_source, "json"),
        "exec_in_namespace": run_as_main("kolvex.check"),
        "exec_in_namespace bad": failing(Loader.exec_in_namespace, "kolvex.check", {}),
        "exec_in_namespace outside": failing(Loader.exec_in_namespace, "json", {}),
        "name, path, repr": lambda: (loader.name, loader.path, repr(loader)),
    }


def run_as_main(name):
    """The row's code, as runpy gets it, run in a module of another name."""
    code = Loader.get_code(name)

    def call():
        module = types.ModuleType("refcount_main")
        module.__loader__ = Loader
        module.__package__ = "kolvex"
        sys.modules["refcount_main"] = module
        try:
            exec(code, module.__dict__)
        finally:
            del sys.modules["refcount_main"]

    return call


def check_calls():
    import kolvex.check as kc

    return {
        "check usage": lambda: (kc.check(["--help"]), kc.main(["--help"])),
        "check bad arguments": lambda: (kc.check(["--frob"]), kc.check(["--json"]), kc.main([]),
                                        kc.main(["frob"])),
        "check not a project": lambda: kc.check([]),
    }


@pytest.mark.parametrize("name", list(check_calls()))
def test_check_calls_leak_nothing(name, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    assert growth(check_calls()[name]) <= SLACK


def function_calls(root):
    cfg = root / "setup.cfg"
    Function = type(ks.get_packages)
    return {
        "get_packages": lambda: ks.get_packages(),
        "get_packages bad": failing(ks.get_packages, Hostile()),
        "load_module": lambda: ks.load_module("leaky"),
        "load_module bad": failing(ks.load_module, "missing"),
        "load_setup_meta": lambda: ks.load_setup_meta(cfg, ["leaky"]),
        "load_setup_meta bad": failing(ks.load_setup_meta, root / "none.cfg", ["a", "b"]),
        "load_setup_meta stopped": lambda: ks.load_setup_meta(root / "none.cfg", ["stopped"]),
        "load_setup_meta no string": failing(ks.load_setup_meta, root / "none.cfg", ["wrong"]),
        "load_setup_meta failing reads": failing(ks.load_setup_meta, root / "none.cfg", ["lazy"]),
        "too many arguments": failing(ks.get_packages, 1, 2, 3),
        "missing arguments": failing(ks.load_setup_meta),
        "unknown keyword": failing(ks.load_module, "leaky", nope=1),
        "twice given": failing(ks.load_module, "leaky", package="leaky"),
        "bad keyword type": failing(ks.create, **{"src_dir": 1, "x": 2}),
        "signature": lambda: ks.create.__signature__,
        "attributes": lambda: (ks.create.__name__, ks.create.__qualname__, ks.create.__module__,
                               ks.create.__defaults__, ks.create.__annotations__, repr(ks.create)),
        "instantiate type": failing(Function),
        "copy and reduce": lambda: (ks.create.__reduce__(), ks.create.__copy__()),
        "bound method": lambda: kb.default.run_setup.__func__,
        "run_setup bad": failing(kb.BuildBackend.run_setup, object()),
        "build_wheel bad settings": failing(kb.default.build_wheel, "out", 1),
        "build_wheel both settings": failing(
            kb.default.build_wheel, "out", {"--compile": "", "--no-compile": ""}),
    }


@pytest.mark.parametrize("group", ["loader", "functions"])
def test_no_growth_per_call(project, recorded_setup, group):
    calls = loader_calls(project) if group == "loader" else function_calls(project)
    grown = {name: growth(call) for name, call in calls.items()}
    assert {name: g for name, g in grown.items() if g > SLACK} == {}


@pytest.mark.parametrize("name", ["kolvex.build", "kolvex.setup", "kolvex.check"])
def test_module_bodies_run_again_leave_nothing(project, name):
    assert growth(rerun(name), calls=20) <= 20 // 4


def test_setup_calls_against_the_control(project, recorded_setup, monkeypatch):
    # create_no_compile, create (falling back, with a recorder for setup) and
    # run_setup through both compile choices, all with the recorder.
    cases = {
        "create_no_compile": lambda: ks.create_no_compile(),
        "create": lambda: ks.create(),
        "run_setup": lambda: kb.default.run_setup(),
    }
    assert {n: g for n, g in ((n, growth(c)) for n, c in cases.items()) if g > SLACK} == {}


@pytest.fixture
def stand_in_compilers(monkeypatch):
    """Nuitka's command module and mypy's stubgen as bare modules, so that
    create() takes its compiling path without either installed."""
    nuitka = types.ModuleType("nuitka")
    nuitka.distutils = types.ModuleType("nuitka.distutils")
    commands = types.ModuleType("nuitka.distutils.DistutilCommands")
    commands.build = type("build", (), {})
    nuitka.distutils.DistutilCommands = commands
    mypy = types.ModuleType("mypy")
    mypy.stubgen = types.ModuleType("mypy.stubgen")
    for module in (nuitka, nuitka.distutils, commands, mypy, mypy.stubgen):
        monkeypatch.setitem(sys.modules, module.__name__, module)


def test_compiling_create_and_build_py_run(project, stand_in_compilers, monkeypatch, tmp_path):
    made = []
    monkeypatch.setattr(ks, "setup", lambda **kw: made.append(kw["cmdclass"]["build_py"]))
    ks.create()
    run = made.pop().__dict__["run"]
    monkeypatch.setattr(ks, "setup", lambda **kw: made.clear())
    # stubgen in the process, writing nothing: the tests package's stubs it
    # is not asked to leave out are looked for and not found.
    stubgen = sys.modules["mypy.stubgen"]
    monkeypatch.setattr(stubgen, "parse_options", lambda argv: argv, raising=False)
    monkeypatch.setattr(stubgen, "generate_stubs", lambda options: None, raising=False)
    commands = sys.modules["nuitka.distutils.DistutilCommands"]
    stubbing = types.SimpleNamespace(
        dry_run=False, build_lib=str(tmp_path),
        distribution=types.SimpleNamespace(cmdclass={"build": commands.build}, py_modules=None),
    )
    cases = {
        "create compiling": lambda: ks.create(),
        "BuildPy.run dry": failing(run, types.SimpleNamespace(dry_run=True)),
        "BuildPy.run no distribution": failing(run, types.SimpleNamespace(dry_run=False)),
        # The stubs, then a base class's run that a stand-in self cannot reach.
        "BuildPy.run stubs in process": failing(run, stubbing),
    }
    assert {n: g for n, g in ((n, growth(c)) for n, c in cases.items()) if g > SLACK} == {}


def test_real_setup_against_the_control(project, monkeypatch, capsys):
    """create_no_compile through setuptools' real setup(); the control is
    setup() called directly with the same keywords."""
    import setuptools

    monkeypatch.setattr(sys, "argv", ["setup.py", "--version"])
    keywords = {}
    monkeypatch.setattr(ks, "setup", lambda **kw: keywords.update(kw))
    ks.create_no_compile()
    monkeypatch.setattr(ks, "setup", setuptools.setup)
    ours = growth(lambda: ks.create_no_compile(), calls=20)
    theirs = growth(lambda: setuptools.setup(**keywords), calls=20)
    capsys.readouterr()
    print(f"setup(): kolvex {ours / 20:+.1f}, control {theirs / 20:+.1f} per call")
    assert ours - theirs <= 20 // 4, (ours, theirs)


# Enough calls that setuptools' stepwise growth averages out on both sides.
CALLS = 40


def test_hooks_against_setuptools_own_backend(project, tmp_path, monkeypatch):
    """The hooks through real setuptools; the control is setuptools' backend
    itself, its setup run making the very setup() call kolvex makes, on a
    copy of the project (a fresh build directory per run, as kolvex gives
    every build), so what setuptools keeps per call counts on both sides."""
    import copy

    import setuptools
    import setuptools.build_meta

    # The keywords kolvex gives setup() for this project, seen by a recorder.
    seen = []
    monkeypatch.setattr(ks, "setup", lambda **kw: seen.append(kw))
    ks.create_no_compile()
    monkeypatch.undo()
    [keywords] = seen

    class ControlBackend(setuptools.build_meta._BuildMetaBackend):
        def run_setup(self, setup_script="setup.py"):
            with tempfile.TemporaryDirectory(prefix="kolvex-build-") as build_dir:
                kw = copy.deepcopy(keywords)
                kw["command_options"]["build"]["build_base"] = ("kolvex", build_dir)
                kw["command_options"]["egg_info"]["egg_base"] = ("kolvex", build_dir)
                setuptools.setup(**kw)

    control_backend = ControlBackend()
    twin = project.parent / "refcount_twin"
    if not twin.exists():
        import shutil

        shutil.copytree(project, twin)
    out = tmp_path / "out"
    out.mkdir()

    def in_dir(directory, call, clean=False):
        def run():
            os.chdir(directory)
            try:
                call()
            finally:
                if clean:
                    # kolvex leaves no egg-info behind, so setuptools makes it
                    # anew at every call; the control does the same work.
                    from distutils.dir_util import remove_tree

                    for path in (directory / "src").glob("*.egg-info"):
                        remove_tree(str(path), False)
                os.chdir(project)
        return run

    hooks = {
        "get_requires_for_build_wheel": lambda b: b.get_requires_for_build_wheel(),
        "get_requires_for_build_sdist": lambda b: b.get_requires_for_build_sdist(),
        "prepare_metadata_for_build_wheel": lambda b: b.prepare_metadata_for_build_wheel(
            tempfile.mkdtemp(dir=out)),
    }
    excess = {}
    for name, hook in hooks.items():
        ours = growth(in_dir(project, lambda: hook(kolvex)), calls=CALLS)
        theirs = growth(in_dir(twin, lambda: hook(control_backend), clean=True), calls=CALLS)
        print(f"{name}: kolvex {ours / CALLS:+.1f}, control {theirs / CALLS:+.1f} per call")
        # setuptools' own containers grow in steps (a dict resized now and
        # then), so the two sides differ by a few references in all; a leak
        # of kolvex's keeps at least one reference per call.
        if ours - theirs >= CALLS:
            excess[name] = (ours, theirs)
    assert excess == {}
