"""The extension file, its module table, the common prologue and the loader."""

import importlib
import json
import os
import shutil
import sys
import sysconfig
from pathlib import Path

import pytest

import kolvex
from conftest import run_python
from extension_checks import (
    ALLOWED_NEEDED,
    END_STATE,
    expected_end_state,
    exported_symbols,
    needed_libraries,
)

SO_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
EXTENSION_FILE = Path(kolvex.__spec__.origin).parent.parent / f"kolvex{SO_SUFFIX}"
D = str(EXTENSION_FILE.parent)
Loader = type(kolvex.__loader__)


def test_extension_file_is_the_top_level_package():
    assert EXTENSION_FILE.is_file()
    assert EXTENSION_FILE.parent.name == "site-packages"


def test_only_the_entry_point_is_exported():
    assert exported_symbols(EXTENSION_FILE) == {"PyInit_kolvex"}


@pytest.mark.skipif("_native_faults" in sys.modules, reason="a test build (KOLVEX_FAULTS=ON)")
def test_a_normal_build_has_no_trace_of_the_failing_call_countdown():
    # The countdown of the failure-path sweeps exists only in test builds:
    # neither its module nor its environment switch is in the shipped file.
    data = EXTENSION_FILE.read_bytes()
    assert b"_native_faults" not in data
    assert b"KOLVEX_FAULT_AT" not in data
    assert run_python("import sys, kolvex; print('_native_faults' in sys.modules)").stdout.strip() == "False"


@pytest.mark.skipif(
    os.environ.get("KOLVEX_SANITIZED") == "1",
    reason="a sanitizer build needs the sanitizer runtimes (scripts/sanitize)",
)
def test_needs_only_the_c_library():
    needed = needed_libraries(EXTENSION_FILE)
    assert needed and needed <= ALLOWED_NEEDED


def test_end_state_of_all_three_modules():
    rows = json.loads(run_python(END_STATE, env={"NUITKA_PACKAGE_kolvex": ""}).stdout)
    assert rows == expected_end_state(D)


def test_package_spec_is_the_import_systems_own_changed_in_place():
    out = run_python(
        """
        import importlib.machinery as m
        seen = []
        original = m.PathFinder.find_spec
        def spy(name, path=None, target=None):
            spec = original(name, path, target)
            if name == "kolvex":
                seen.append(spec)
            return spec
        m.PathFinder.find_spec = spy
        import kolvex
        spec = seen[0]
        print(kolvex.__spec__ is spec, spec.loader is kolvex.__loader__,
              spec.submodule_search_locations is kolvex.__path__)
        """
    ).stdout.split()
    assert out == ["True", "True", "True"]


def test_one_finder_and_one_hook_however_often_imported():
    out = run_python(
        """
        import sys
        for _ in range(3):
            import kolvex
            for name in [n for n in sys.modules if n == "kolvex" or n.startswith("kolvex.")]:
                del sys.modules[name]
        import kolvex
        finders = [f for f in sys.meta_path if type(f).__name__ == "kolvex_module_loader"]
        hooks = [h for h in sys.path_hooks if getattr(h, "__name__", "") == "sys_path_hook"]
        print(len(finders), len(hooks), sys.meta_path.index(finders[0]))
        print(kolvex.build_wheel.__self__ is kolvex.build.default, kolvex.__file__)
        """
    ).stdout.split()
    assert out[:3] == ["1", "1", "2"]
    assert out[3:] == ["True", f"{D}/kolvex/__init__.py"]


def test_finder_inserted_at_the_end_of_a_short_meta_path():
    out = run_python(
        """
        import sys
        # What the package imports must be loaded while the builtin finders are still there.
        import configparser, importlib.util, pathlib, types, typing, os, tomllib
        import setuptools, setuptools.build_meta, setuptools.command.build_py
        keep = [f for f in sys.meta_path if getattr(f, "__name__", "") == "PathFinder"]
        sys.meta_path[:] = keep
        import kolvex
        print([type(f).__name__ if not isinstance(f, type) else f.__name__ for f in sys.meta_path])
        """
    ).stdout.strip()
    assert out == "['PathFinder', 'kolvex_module_loader']"


@pytest.mark.parametrize(
    "name, expected",
    [
        ("kolvex", (True, f"{D}/kolvex/__init__.py")),
        ("kolvex.build", (False, f"{D}/kolvex/build.py")),
        ("kolvex.setup", (False, f"{D}/kolvex/setup.py")),
        ("json", None),
        ("kolvex.nothing", None),
        ("kolvexx", None),
    ],
)
def test_find_spec_and_is_package(name, expected):
    spec = Loader.find_spec(name)
    if expected is None:
        assert spec is None
        assert Loader.is_package(name) is None
        assert Loader.find_module(name) is None
        return
    is_pkg, origin = expected
    assert spec.name == name
    assert spec.loader is Loader
    assert spec.origin == origin
    assert (spec.submodule_search_locations is not None) is is_pkg
    assert Loader.is_package(name) is is_pkg
    # Static methods: the same on the type and on any object of it.
    assert kolvex.build.__loader__.is_package(name) is is_pkg
    assert Loader.find_module(name, None) is Loader


def test_loader_repr_name_and_path():
    finder = next(f for f in __import__("sys").meta_path if type(f) is Loader)
    assert repr(finder) == "<kolvex_module_loader>"
    assert repr(kolvex.build.__loader__) == "<kolvex_module_loader for 'kolvex.build'>"
    assert kolvex.build.__loader__.name == "kolvex.build"
    assert kolvex.__loader__.path == kolvex.__file__
    assert kolvex.setup.__loader__.path == kolvex.setup.__file__
    with pytest.raises(AttributeError):
        kolvex.__loader__.name = "other"


def test_loader_type_cannot_be_subclassed_or_instantiated():
    with pytest.raises(TypeError):
        type("Sub", (Loader,), {})
    with pytest.raises(TypeError):
        Loader()


def test_iter_modules_and_pkgutil():
    finder = next(f for f in __import__("sys").meta_path if type(f) is Loader)
    assert finder.iter_modules("") == [("kolvex", True)]
    assert kolvex.__loader__.iter_modules() == [("build", False), ("setup", False), ("check", False)]
    assert kolvex.__loader__.iter_modules("kolvex.") == [
        ("kolvex.build", False),
        ("kolvex.setup", False),
        ("kolvex.check", False),
    ]
    assert kolvex.build.__loader__.iter_modules("x") == []
    import pkgutil

    found = [(m.name, m.ispkg) for m in pkgutil.iter_modules(kolvex.__path__[:1], "kolvex.")]
    assert found == [("kolvex.build", False), ("kolvex.setup", False), ("kolvex.check", False)]


def test_sys_path_hook():
    loader = Loader.sys_path_hook(f"{D}/kolvex")
    assert loader.name == "kolvex"
    for path in [D, f"{D}/kolvex/", "/elsewhere", b"/bytes"]:
        with pytest.raises(ImportError):
            Loader.sys_path_hook(path)


def test_resource_reader():
    reader = Loader.get_resource_reader("kolvex.build")
    assert str(reader.files()) == f"{D}/kolvex"
    with pytest.raises(RuntimeError) as info:
        Loader.get_resource_reader("json")
    assert str(info.value) == "Requested resource reader for unhandled module json"


def test_distributions_data_and_module_repr(tmp_path):
    assert list(Loader.find_distributions(None)) == []
    import importlib.metadata

    assert importlib.metadata.version("kolvex") == "1.0.0"
    data = tmp_path / "data.bin"
    data.write_bytes(b"\x00\x01kolvex")
    assert Loader.get_data(str(data)) == b"\x00\x01kolvex"
    with pytest.raises(FileNotFoundError):
        Loader.get_data(str(tmp_path / "missing"))
    assert Loader.module_repr(kolvex.build) == f"<module 'kolvex.build' from '{D}/kolvex/build.py'>"
    bare = type(kolvex)("bare")
    assert Loader.module_repr(bare) == "<module 'bare' from 'unknown location'>"


def test_create_and_exec_module_outside_the_table():
    spec = type(kolvex.__spec__)("somewhere.else", Loader)
    module = Loader.create_module(spec)
    assert type(module) is type(kolvex) and module.__name__ == "somewhere.else"
    assert Loader.exec_module(module) is None
    assert not hasattr(module, "__file__")


def test_load_module_returns_the_registered_module():
    assert Loader.load_module("kolvex.setup") is kolvex.setup
    with pytest.raises(ImportError):
        Loader.load_module("kolvex.missing")


class Named:
    def __init__(self, name):
        self.name = name
        self.__name__ = name


BAD_CALLS = [
    ("find_spec", (), TypeError),
    ("find_spec", ("a", None, None, None), TypeError),
    ("find_spec", (1,), TypeError),
    ("find_spec", (b"kolvex",), TypeError),
    ("is_package", (), TypeError),
    ("is_package", (None,), TypeError),
    ("create_module", (), TypeError),
    ("create_module", (object(),), AttributeError),
    ("create_module", (Named(3),), TypeError),
    ("exec_module", (), TypeError),
    ("exec_module", (1, 2), TypeError),
    ("exec_module", (object(),), AttributeError),
    ("exec_module", (Named(None),), TypeError),
    ("find_module", (), TypeError),
    ("find_module", (1,), TypeError),
    ("load_module", (), TypeError),
    ("load_module", (2.5,), TypeError),
    ("get_data", (), TypeError),
    ("get_data", (None,), TypeError),
    ("module_repr", (), TypeError),
    ("module_repr", (object(),), AttributeError),
    ("get_resource_reader", (), TypeError),
    ("get_resource_reader", (1,), TypeError),
    ("find_distributions", (1, 2), TypeError),
    ("sys_path_hook", (), TypeError),
    ("iter_modules", (1, 2), TypeError),
]


@pytest.mark.parametrize("op, args, error", BAD_CALLS)
def test_bad_arguments_raise(op, args, error):
    target = kolvex.__loader__
    with pytest.raises(error):
        getattr(target, op)(*args)


def test_bad_keyword_arguments_raise():
    with pytest.raises(TypeError, match="find_spec"):
        Loader.find_spec(name="kolvex")
    with pytest.raises(TypeError):
        kolvex.__loader__.iter_modules(prefix=1)
    assert Loader.find_spec(fullname="kolvex.build").name == "kolvex.build"


REROOT = """
import sys
sys.path.insert(0, sys.argv[1])
import importlib
pkg = importlib.import_module(sys.argv[2])
print(pkg.__name__, pkg.build.__name__, pkg.setup.__name__)
print(sys.modules[sys.argv[2] + ".build"] is pkg.build, pkg.build_wheel.__self__ is pkg.build.default)
print(pkg.__file__)
print(pkg.build.__file__)
print(pkg.__package__, pkg.build.__package__)
print(type(pkg.__loader__).find_spec(sys.argv[2] + ".setup").name)
print(type(pkg.__loader__).find_spec("kolvex.setup"))
"""


def place_extension(tmp_path, parts):
    base = tmp_path
    for part in parts:
        base = base / part
        base.mkdir()
        (base / "__init__.py").write_text("")
    shutil.copy(EXTENSION_FILE, base / EXTENSION_FILE.name)
    return base


def test_reroot_under_another_package(tmp_path):
    where = place_extension(tmp_path, ["outer", "inner"])
    out = run_python(REROOT, args=[str(tmp_path), "outer.inner.kolvex"]).stdout.splitlines()
    assert out == [
        "outer.inner.kolvex outer.inner.kolvex.build outer.inner.kolvex.setup",
        "True True",
        f"{where}/kolvex/__init__.py",
        f"{where}/kolvex/build.py",
        "outer.inner.kolvex outer.inner.kolvex",
        "outer.inner.kolvex.setup",
        "None",
    ]


REROOT_PATHS = """
import importlib, importlib.resources, json, os, pkgutil, sys
sys.path.insert(0, sys.argv[1])
pkg = importlib.import_module("outer.inner.kolvex")
Loader = type(pkg.__loader__)
rows = {}
for m in (pkg, pkg.build, pkg.setup):
    rows[m.__name__] = {
        "file": m.__file__,
        "loader_path": m.__loader__.path,
        "origin": Loader.find_spec(m.__name__).origin,
        "resources": str(Loader.get_resource_reader(m.__name__).files()),
    }
home = os.path.dirname(pkg.__file__)
print(json.dumps({
    "rows": rows,
    "home": home,
    "path0": pkg.__path__[0],
    "files": str(importlib.resources.files(pkg)),
    "hook": Loader.sys_path_hook(home).name,
    "listed": [(i.name, i.ispkg) for i in pkgutil.iter_modules(pkg.__path__)],
}))
"""


def test_reroot_keeps_every_path_at_the_modules_files(tmp_path):
    where = place_extension(tmp_path, ["outer", "inner"])
    out = json.loads(run_python(REROOT_PATHS, args=[str(tmp_path)]).stdout)
    home = f"{where}/kolvex"
    assert out["home"] == out["path0"] == out["files"] == home
    for leaf, file in [("", "__init__.py"), (".build", "build.py"), (".setup", "setup.py")]:
        path = f"{home}/{file}"
        assert out["rows"]["outer.inner.kolvex" + leaf] == {
            "file": path,
            "loader_path": path,
            "origin": path,
            "resources": home,
        }
    assert out["hook"] == "outer.inner.kolvex"
    assert out["listed"] == [["build", False], ["setup", False], ["check", False]]


SECOND_NAME = """
import sys, importlib
sys.path[:0] = [sys.argv[1], sys.argv[2]]
first, second = sys.argv[3:5]
pkg = importlib.import_module(first)
try:
    importlib.import_module(second)
except ImportError as e:
    print(type(e).__name__, e.name, e)
print(sorted(n for n in sys.modules if "kolvex" in n))
print(pkg.build.default is not None)
"""


@pytest.mark.parametrize(
    "first, second",
    [("outer.inner.kolvex", "kolvex"), ("kolvex", "outer.inner.kolvex")],
)
def test_a_second_name_for_the_package_is_refused(tmp_path, first, second):
    # Both names reach the one extension file, so they share one module table.
    where = place_extension(tmp_path, ["outer", "inner"])
    out = run_python(SECOND_NAME, args=[str(where), str(tmp_path), first, second]).stdout
    assert out.splitlines() == [
        f"ImportError {second} cannot import '{second}': this kolvex extension already serves "
        f"its modules as '{first}' in this process",
        str(sorted(first + leaf for leaf in ["", ".build", ".setup"])),
        "True",
    ]


def long_parts(prefix_length):
    """Package names whose dotted prefix (with its final dot) has that length."""
    parts = []
    remaining = prefix_length
    while remaining > 0:
        size = min(250, remaining - 1)
        parts.append(chr(ord("a") + len(parts)) * size)
        remaining -= size + 1
    assert sum(len(p) + 1 for p in parts) == prefix_length
    return parts


@pytest.mark.parametrize("fits", [True, False])
def test_reroot_name_limit(tmp_path, fits):
    # The longest re-rooted row is prefix + "kolvex.build"; it must stay below 2048 bytes.
    prefix_length = 2047 - len("kolvex.build") + (0 if fits else 1)
    parts = long_parts(prefix_length)
    name = ".".join(parts + ["kolvex"])
    place_extension(tmp_path, parts)
    proc = run_python(
        """
        import sys, importlib
        sys.path.insert(0, sys.argv[1])
        try:
            pkg = importlib.import_module(sys.argv[2])
        except ImportError as e:
            print("ImportError", e.name == sys.argv[2], "2047 bytes" in str(e))
        else:
            print("ok", len(pkg.build.__name__))
        finders = [f for f in sys.meta_path if type(f).__name__ == "kolvex_module_loader"]
        print(len(finders), sys.argv[2] in sys.modules)
        """,
        args=[str(tmp_path), name],
    )
    lines = proc.stdout.splitlines()
    if fits:
        assert lines == ["ok 2047", "1 True"]
    else:
        assert lines == ["ImportError True True", "0 False"]


@pytest.fixture
def extension_beside_package(tmp_path, probe_extension):
    """A directory holding an extension module's file; its module's name and a call with its result."""
    shutil.copy(probe_extension, tmp_path / probe_extension.name)
    return tmp_path, "_probe", "twice(21)", "42"


def test_native_extension_file_in_package_path(extension_beside_package):
    directory, name, call, result = extension_beside_package
    out = run_python(
        f"""
        import kolvex
        import kolvex.{name} as b
        print(b.{call}, b.__spec__.loader is type(kolvex.__loader__))
        print(b.__file__ == b.__spec__.origin, b.__name__)
        import importlib.util
        print(importlib.util.find_spec("kolvex._nothing_here"))
        """,
        env={"NUITKA_PACKAGE_kolvex": str(directory)},
    ).stdout.split()
    assert out == [result, "True", "True", f"kolvex.{name}", "None"]


# One attempt to import the package in a sub-interpreter of the given kind,
# before or after the main interpreter's own import; the sub-interpreter
# appends what it saw to the file argv[3].
SUBINTERPRETER = r'''
import sys
order, kind, out = sys.argv[1:4]
CODE = f"""
try:
    import kolvex
except ImportError as e:
    seen = type(e).__name__ + ": " + str(e)
else:
    seen = "imported"
with open({out!r}, "a") as f:
    f.write(seen + "\\n")
"""

def in_subinterpreter():
    import _testcapi
    if kind == "legacy":
        # Shared GIL and no check of extension modules.
        _testcapi.run_in_subinterp(CODE)
        return
    try:
        import _interpreters as interpreters
    except ImportError:
        import _xxsubinterpreters as interpreters
    if kind == "checked" and not hasattr(interpreters, "new_config"):
        # Shared GIL, extension modules checked.
        _testcapi.run_in_subinterp_with_config(
            CODE, use_main_obmalloc=True, allow_fork=True, allow_exec=True, allow_threads=True,
            allow_daemon_threads=True, check_multi_interp_extensions=True, gil=1)
        return
    if kind == "checked":
        interp = interpreters.create(
            interpreters.new_config("legacy", check_multi_interp_extensions=True))
    else:
        interp = interpreters.create()
    try:
        interpreters.run_string(interp, CODE)
    finally:
        interpreters.destroy(interp)

def in_main():
    for name in [n for n in sys.modules if n == "kolvex" or n.startswith("kolvex.")]:
        del sys.modules[name]
    import kolvex
    print(type(kolvex.build.default).__name__, kolvex.setup.__name__)

if order == "main first":
    in_main()
in_subinterpreter()
in_main()
finders = [f for f in sys.meta_path if type(f).__name__ == "kolvex_module_loader"]
print(len(finders))
'''

OWN_REFUSAL = (
    "ImportError: kolvex cannot be imported in a sub-interpreter: its state is process-wide "
    "and belongs to the main interpreter"
)
INTERPRETER_REFUSAL = "ImportError: module kolvex does not support loading in subinterpreters"


@pytest.mark.parametrize("order", ["main first", "sub first"])
@pytest.mark.parametrize("kind", ["legacy", "isolated", "checked"])
def test_every_subinterpreter_is_refused(tmp_path, order, kind):
    if kind == "checked" and sys.version_info < (3, 12):
        pytest.skip("no configurable sub-interpreters before 3.12")
    out = tmp_path / "seen.txt"
    lines = run_python(SUBINTERPRETER, args=[order, kind, str(out)]).stdout.splitlines()
    assert lines == ["BuildBackend kolvex.setup"] * (2 if order == "main first" else 1) + ["1"]
    [seen] = out.read_text().splitlines()
    if kind == "legacy" or sys.version_info < (3, 12):
        # The interpreter lets these load any module; the exec step refuses.
        assert seen == OWN_REFUSAL
    else:
        # The module definition declares it: the interpreter refuses first.
        assert seen == INTERPRETER_REFUSAL
