"""Hostile use of the native core from Python: each case in a fresh
interpreter, since the fault it guards against is a crash."""

import os
import shutil
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

import kolvex
from conftest import EXAMPLES, run_python

SO_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
EXTENSION_FILE = Path(kolvex.__spec__.origin).parent.parent / f"kolvex{SO_SUFFIX}"

# Both native types; `f` a module-level function, `m` a method, `run` a
# function made inside create() (its class captured with a recorder).
PRELUDE = """
import copy, gc, inspect, pickle, pydoc, sys, weakref
import kolvex, kolvex.build as kb, kolvex.setup as ks
f = ks.get_packages
m = kb.BuildBackend.run_setup
Function = type(f)
Loader = type(kolvex.__loader__)
def made_run():
    holder = []
    saved = ks.setup
    ks.setup = lambda **kw: holder.append(kw["cmdclass"]["build_py"])
    try:
        ks.create()
    finally:
        ks.setup = saved
    return holder.pop().__dict__["run"]
"""

TYPE_CASES = {
    "function type cannot be instantiated": """
        for args in [(), (1,), (f,)]:
            try:
                Function(*args)
            except TypeError:
                pass
            else:
                raise AssertionError(args)
        """,
    "loader type cannot be instantiated": """
        try:
            Loader()
        except TypeError:
            pass
        else:
            raise AssertionError
        """,
    "neither type can be subclassed": """
        for base in (Function, Loader):
            try:
                type("Sub", (base,), {})
            except TypeError:
                pass
            else:
                raise AssertionError(base)
        """,
    "type __module__ is a str": """
        assert Function.__module__ == "kolvex", Function.__module__
        assert Loader.__module__ == "kolvex", Loader.__module__
        assert f.__module__ == "kolvex.setup" and m.__module__ == "kolvex.build"
        f.__module__ = "elsewhere"
        assert f.__module__ == "elsewhere"
        del f.__module__
        assert f.__module__ is None
        assert Function.__module__ == "kolvex"
        """,
    "copies are the function itself": """
        for func in (f, m, made_run()):
            assert copy.copy(func) is func
            assert copy.deepcopy(func) is func
            assert copy.deepcopy([func])[0] is func
        """,
    "pickled by qualified name as a def": """
        for func in (f, ks.create, m, kb.BuildBackend.build_wheel):
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                assert pickle.loads(pickle.dumps(func, protocol)) is func
        def outer():
            class Local:
                def run(self):
                    pass
            return Local.run
        for func in (made_run(), outer()):
            try:
                pickle.dumps(func)
            except (pickle.PicklingError, AttributeError):
                pass
            else:
                raise AssertionError(func)
        """,
    "cycle through a str subclass name is collected": """
        class Name(str):
            pass
        for attribute in ("__name__", "__qualname__"):
            run = made_run()
            name = Name("run")
            name.owner = run
            setattr(run, attribute, name)
            ref = weakref.ref(run)
            del run, name
            gc.collect()
            assert ref() is None, attribute
        """,
    "every path is safe after clearing": """
        import ctypes
        api = ctypes.pythonapi
        api.PyType_GetSlot.restype = ctypes.c_void_p
        api.PyType_GetSlot.argtypes = [ctypes.py_object, ctypes.c_int]
        TP_CLEAR = 51
        clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(
            api.PyType_GetSlot(Function, TP_CLEAR))
        run = made_run()
        for func in (ks.get_packages, ks.load_module, ks.create, kb.BuildBackend.build_wheel, run):
            func.__dict__["x"] = 1
            assert clear(func) == 0
            repr(func), func.__name__, func.__qualname__, func.__defaults__, func.__doc__
            func.__module__, func.__annotations__, func.__globals__, func.__dict__
            inspect.signature(func)
            pydoc.render_doc(func)
            copy.copy(func)
            for args in [(), (None,), (None, None), (None, None, None, None)]:
                try:
                    func(*args)
                except (TypeError, NameError, AttributeError):
                    pass
        """,
}


@pytest.mark.parametrize("case", list(TYPE_CASES), ids=list(TYPE_CASES))
def test_native_types(case):
    code = PRELUDE + textwrap.dedent(TYPE_CASES[case]) + "\nprint('done')\n"
    out = run_python(code, cwd=EXAMPLES / "greeter").stdout
    assert out.splitlines()[-1] == "done"


# sys.meta_path and sys.path_hooks rebound by the very calls that install the finder.
SETUP_CASES = {
    "insert rebinds path_hooks": """
        class Meta(list):
            def insert(self, i, x):
                sys.path_hooks = list(sys.path_hooks)
                gc.collect()
                super().insert(i, x)
        sys.meta_path = Meta(sys.meta_path)
        """,
    "insert rebinds meta_path": """
        class Meta(list):
            def insert(self, i, x):
                super().insert(i, x)
                sys.meta_path = list(self)
                gc.collect()
        sys.meta_path = Meta(sys.meta_path)
        """,
    "append rebinds path_hooks": """
        class Hooks(list):
            def append(self, x):
                super().append(x)
                sys.path_hooks = list(self)
                gc.collect()
        sys.path_hooks = Hooks(sys.path_hooks)
        """,
}


@pytest.mark.parametrize("case", list(SETUP_CASES), ids=list(SETUP_CASES))
def test_setup_survives_lists_rebound_during_installation(case):
    code = (
        "import gc, sys\n"
        + textwrap.dedent(SETUP_CASES[case])
        + """
import kolvex, kolvex.setup
Loader = type(kolvex.__loader__)
print(sum(type(x) is Loader for x in sys.meta_path),
      sum(getattr(h, "__qualname__", "") == "kolvex_module_loader.sys_path_hook"
          for h in sys.path_hooks))
"""
    )
    # Freed lists used to make the interpreter crash or spin.
    assert run_python(code, timeout=120).stdout.split() == ["1", "1"]


# An installation that fails after the finder went into sys.meta_path leaves
# nothing behind, so that the import tried again installs one finder and one
# hook, not a second of either.
FAILED_SETUP_CASES = {
    "path_hooks.append raises": """
        class Hooks(list):
            fail = True
            def append(self, x):
                if Hooks.fail:
                    Hooks.fail = False
                    raise RuntimeError("append")
                super().append(x)
        sys.path_hooks = Hooks(sys.path_hooks)
        """,
    "sys.path_hooks deleted by meta_path.insert": """
        class Meta(list):
            def insert(self, i, x):
                super().insert(i, x)
                sys.saved_hooks = sys.path_hooks
                del sys.path_hooks
        sys.meta_path = Meta(sys.meta_path)
        """,
}


@pytest.mark.parametrize("case", list(FAILED_SETUP_CASES), ids=list(FAILED_SETUP_CASES))
def test_failed_setup_leaves_no_finder_behind(case):
    code = (
        "import gc, sys\n"
        + textwrap.dedent(FAILED_SETUP_CASES[case])
        + """
try:
    import kolvex
except (RuntimeError, ImportError) as e:
    print("failed:", type(e).__name__)
if hasattr(sys, "saved_hooks"):
    sys.path_hooks = sys.saved_hooks
    sys.meta_path = list(sys.meta_path)
import kolvex, kolvex.setup
Loader = type(kolvex.__loader__)
print(sum(type(x) is Loader for x in sys.meta_path),
      sum(getattr(h, "__qualname__", "") == "kolvex_module_loader.sys_path_hook"
          for h in sys.path_hooks))
"""
    )
    lines = run_python(code, timeout=120).stdout.splitlines()
    assert lines[0].startswith("failed:")
    assert lines[1].split() == ["1", "1"]


@pytest.fixture
def undecodable_site(tmp_path, probe_extension):
    """The installed extension copied into a directory whose name is not UTF-8."""
    site = os.fsencode(tmp_path) + b"/site\xff"
    os.mkdir(site)
    shutil.copy(EXTENSION_FILE, os.fsdecode(site + b"/" + os.fsencode(EXTENSION_FILE.name)))
    # Some interpreters (3.12, 3.13) cannot load any extension from there.
    probe = shutil.copy(probe_extension, os.fsdecode(site))
    proc = run_python(
        """
        import importlib.util, sys
        spec = importlib.util.spec_from_file_location("_probe", sys.argv[1])
        importlib.util.module_from_spec(spec)
        """,
        args=[probe],
        check=False,
    )
    os.remove(probe)
    if "UnicodeEncodeError" in proc.stderr:
        pytest.skip("this interpreter loads no extension from a directory whose name is not UTF-8")
    return os.fsdecode(site)


def test_failing_package_in_undecodable_directory_keeps_its_exception(undecodable_site):
    proc = run_python(
        """
        import os, sys, traceback
        sys.path.insert(0, sys.argv[1])
        sys.modules["setuptools"] = None
        try:
            import kolvex
        except BaseException as e:
            print(type(e).__name__, e.name.split(".")[0])
            files = [frame.f_code.co_filename for frame, _ in traceback.walk_tb(e.__traceback__)]
            print(os.path.join(sys.argv[1], "kolvex", "__init__.py") in files)
            print("kolvex" in sys.modules, "kolvex.build" in sys.modules)
        """,
        args=[undecodable_site],
    )
    assert proc.stdout.split() == ["ModuleNotFoundError", "setuptools", "True", "False", "False"]


IMPORT_CASES = {
    # A hook installed after kolvex was imported sees create()'s imports.
    "__import__ read at every import": """
        import builtins, sys
        import kolvex.setup as ks
        seen = []
        original = builtins.__import__
        def hook(name, *args, **kwargs):
            seen.append(name)
            return original(name, *args, **kwargs)
        builtins.__import__ = hook
        ks.setup = lambda **kw: None
        ks.create()
        # mypy is found, not imported: its stubgen runs in a child process.
        child = any(name.startswith("nuitka.distutils.") for name in seen) and "mypy" not in seen
        import mypy.stubgen
        seen.clear()
        ks.create()
        builtins.__import__ = original
        # Once this process has mypy, stubgen runs here, imported as the statement does.
        print(child and "mypy" in seen)
        """,
    # A module whose __name__ read fails, as the interpreter's own from-import sees it.
    "from-import error as the statement gives": """
        import builtins, sys, types
        class Hostile(types.ModuleType):
            def __getattribute__(self, name):
                if name == "__name__":
                    raise RuntimeError("no name")
                return super().__getattribute__(name)
        sys.modules["hostile"] = Hostile("hostile")
        try:
            from hostile import setup
        except BaseException as e:
            expected = type(e).__name__
        original = builtins.__import__
        def hook(name, globals=None, locals=None, fromlist=(), level=0):
            if name == "setuptools" and (globals or {}).get("__name__") == "kolvex.setup":
                return sys.modules["hostile"]
            return original(name, globals, locals, fromlist, level)
        builtins.__import__ = hook
        try:
            import kolvex
        except BaseException as e:
            got = type(e).__name__
        print(expected == got, got)
        """,
    # The spec's _initializing is looked for as hasattr() does: only an
    # AttributeError means there is none.
    "only AttributeError means no _initializing": """
        import sys, types
        from importlib.machinery import ModuleSpec
        import kolvex.setup
        Loader = type(kolvex.__loader__)
        class Spec(ModuleSpec):
            @property
            def _initializing(self):
                raise RuntimeError("unreadable")
            @_initializing.setter
            def _initializing(self, value):
                pass
        module = types.ModuleType("kolvex.setup")
        module.__spec__ = Spec("kolvex.setup", Loader)
        saved = sys.modules["kolvex.setup"]
        try:
            Loader.exec_module(module)
        except RuntimeError as e:
            print(str(e) == "unreadable")
        else:
            print(False)
        """,
    # The module's __spec__ is looked for as getattr(module, "__spec__", None)
    # does: only an AttributeError means there is none. (The first read is
    # the prologue's, which finds None and makes the spec.)
    "only AttributeError means no __spec__": """
        import sys, types
        import kolvex.setup
        Loader = type(kolvex.__loader__)
        class Module(types.ModuleType):
            reads = 0
            @property
            def __spec__(self):
                Module.reads += 1
                if Module.reads == 1:
                    return None
                raise RuntimeError("unreadable")
        try:
            Loader.exec_module(Module("kolvex.setup"))
        except RuntimeError as e:
            print(str(e) == "unreadable" and Module.reads == 2)
        else:
            print(False)
        """,
}


# The ImportError of a from-import whose name the module lacks, with its
# name and path None where the statement gives None.
FROM_IMPORT_ERROR = """
    import builtins, sys, types
    class Nameless(types.ModuleType):
        def __getattribute__(self, name):
            if name == "__name__":
                raise AttributeError(name)
            return super().__getattribute__(name)
    sys.modules["stand_in"] = {module}
    try:
        from stand_in import setup
    except ImportError as e:
        expected = (str(e), e.name, e.path)
    original = builtins.__import__
    def hook(name, globals=None, locals=None, fromlist=(), level=0):
        if name == "setuptools" and (globals or {{}}).get("__name__") == "kolvex.setup":
            return sys.modules["stand_in"]
        return original(name, globals, locals, fromlist, level)
    builtins.__import__ = hook
    try:
        import kolvex
    except ImportError as e:
        got = (str(e), e.name, e.path)
    print(expected == got, expected, got)
    """
IMPORT_CASES["from-import error of a module with no file"] = FROM_IMPORT_ERROR.format(
    module='types.ModuleType("nofile")')
IMPORT_CASES["from-import error of a module with no name"] = FROM_IMPORT_ERROR.format(
    module='Nameless("nameless")')


@pytest.mark.parametrize("case", list(IMPORT_CASES), ids=list(IMPORT_CASES))
def test_imports_as_the_statements(case, tmp_path):
    (tmp_path / "src" / "pkg").mkdir(parents=True)
    (tmp_path / "src" / "pkg" / "__init__.py").write_text("__version__ = '1'\n")
    out = run_python(IMPORT_CASES[case], cwd=tmp_path).stdout.split()
    assert out[0] == "True", out


# The plain-build fallback runs with the compilers' ImportError handled, and
# leaves the handled exception of every level as it found it.
FALLBACK = """
import sys
sys.modules["nuitka"] = None
import kolvex.setup as ks
seen = []
ks.setup = lambda **kw: seen.append(type(sys.exception()).__name__)

def direct():
    ks.create()
    return repr(sys.exception())

def generator():
    ks.create()
    yield repr(sys.exception())
    yield repr(sys.exception())

print(direct())
try:
    raise KeyError("outer")
except KeyError:
    print(direct())
    g = generator()
    print(next(g))
print(repr(sys.exception()))
print(next(g))
print(*seen)
"""


def test_fallback_restores_the_handled_exception_at_its_level(tmp_path):
    (tmp_path / "src" / "pkg").mkdir(parents=True)
    (tmp_path / "src" / "pkg" / "__init__.py").write_text("__version__ = '1'\n")
    lines = run_python(FALLBACK, cwd=tmp_path).stdout.splitlines()
    assert lines == [
        "None",
        "KeyError('outer')",
        "KeyError('outer')",
        "None",
        "None",
        "ModuleNotFoundError ModuleNotFoundError ModuleNotFoundError",
    ]
