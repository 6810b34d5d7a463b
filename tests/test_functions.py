"""The backend's functions and classes behave like the Python they stand for."""

import inspect
import pathlib
import pydoc
import types
import typing
import weakref

import pytest

import kolvex
import kolvex.build as kb
import kolvex.setup as ks
from conftest import run_python

# Python twins with the same parameters: the interpreter's own messages for bad calls.


def load_module(package, src_directory=None):
    pass


def load_setup_meta(config, modules):
    pass


class BuildBackend:
    def run_setup(self, setup_script="setup.py"):
        pass

    def build_wheel(self, wheel_directory, config_settings=None, metadata_directory=None):
        pass


BAD_CALLS = [
    ((), {}),
    ((1, 2, 3), {}),
    ((1, 2, 3, 4, 5), {}),
    ((1,), {"package": 2}),
    ((), {"src_directory": 1}),
    ((1,), {"nope": 2}),
    ((), {"modules": 1}),
    ((1,), {"config": 1}),
    ((), {"self": 1, "setup_script": 2, "other": 3}),
    ((1,), {"metadata_directory": 2}),
    ((1, 2), {"wheel_directory": 3}),
]

PAIRS = [
    (ks.load_module, load_module),
    (ks.load_setup_meta, load_setup_meta),
    (kb.BuildBackend.run_setup, BuildBackend.run_setup),
    (kb.BuildBackend.build_wheel, BuildBackend.build_wheel),
]


def error_of(func, args, kwargs):
    try:
        func(*args, **kwargs)
    except TypeError as e:
        return str(e)
    return None


@pytest.mark.parametrize("native, twin", PAIRS, ids=lambda f: f.__qualname__)
def test_bad_calls_get_the_interpreters_messages(native, twin):
    for args, kwargs in BAD_CALLS:
        expected = error_of(twin, args, kwargs)
        if expected is None:
            continue
        assert error_of(native, args, kwargs) == expected, (args, kwargs)


def test_non_string_keywords_are_rejected():
    with pytest.raises(TypeError, match="keywords must be strings"):
        ks.load_module(**{1: 2})


FUNCTIONS = [
    (
        ks.get_packages,
        "get_packages",
        "get_packages",
        "kolvex.setup",
        ("src",),
        {"src_directory": str, "return": typing.Tuple[typing.List[str], typing.List[str]]},
        "(src_directory: str = 'src') -> Tuple[List[str], List[str]]",
    ),
    (
        ks.load_module,
        "load_module",
        "load_module",
        "kolvex.setup",
        (pathlib.Path("src"),),
        {"package": str, "src_directory": pathlib.Path, "return": types.ModuleType},
        None,
    ),
    (
        ks.create_no_compile,
        "create_no_compile",
        "create_no_compile",
        "kolvex.setup",
        ("src",),
        {"src_dir": str, "return": None},
        "(src_dir: str = 'src') -> None",
    ),
    (
        ks.create,
        "create",
        "create",
        "kolvex.setup",
        ("src",),
        {"src_dir": str, "return": None},
        "(src_dir: str = 'src') -> None",
    ),
    (
        ks.load_setup_meta,
        "load_setup_meta",
        "load_setup_meta",
        "kolvex.setup",
        None,
        {
            "config": pathlib.Path,
            "modules": typing.List[str],
            "return": typing.Tuple[str, str, str, str],
        },
        None,
    ),
    (
        kb.BuildBackend.run_setup,
        "run_setup",
        "BuildBackend.run_setup",
        "kolvex.build",
        ("setup.py",),
        {"setup_script": str, "return": None},
        "(self, setup_script: str = 'setup.py') -> None",
    ),
    (
        kb.BuildBackend.build_wheel,
        "build_wheel",
        "BuildBackend.build_wheel",
        "kolvex.build",
        (None, None),
        {
            "wheel_directory": str,
            "config_settings": typing.Optional[typing.Dict[str, typing.List[str]]],
            "metadata_directory": typing.Optional[str],
            "return": typing.Any,
        },
        "(self, wheel_directory: str, config_settings: Optional[Dict[str, List[str]]] = None,"
        " metadata_directory: Optional[str] = None) -> Any",
    ),
]


@pytest.mark.parametrize(
    "func, name, qualname, module, defaults, annotations, signature",
    FUNCTIONS,
    ids=[f[2] for f in FUNCTIONS],
)
def test_function_attributes(func, name, qualname, module, defaults, annotations, signature):
    assert func.__name__ == name
    assert func.__qualname__ == qualname
    assert func.__module__ == module
    assert func.__doc__ is None
    assert func.__defaults__ == defaults
    assert func.__kwdefaults__ is None
    assert func.__annotations__ == annotations
    assert list(func.__annotations__) == list(annotations)
    params = inspect.signature(func).parameters.values()
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
    if signature is not None:
        # The same header written in Python: equal parameters and annotations,
        # printed as this interpreter prints them.
        expected = inspect.signature(python_twin(signature))
        assert inspect.signature(func) == expected
        assert str(inspect.signature(func)) == str(expected)


def python_twin(signature):
    """A Python function with the given header, its annotations from typing."""
    namespace = dict(vars(typing))
    exec(f"def twin{signature}: pass", namespace)
    return namespace["twin"]


def test_defaults_are_the_objects_evaluated_once():
    assert ks.get_packages.__defaults__[0] is ks.SOURCE_DIRECTORY
    assert ks.load_module.__defaults__[0] is ks.SOURCE_PATH
    assert ks.create.__annotations__ is not ks.create_no_compile.__annotations__


def test_help_and_signature_of_bound_hooks():
    sig = inspect.signature(kolvex.build_wheel)
    assert list(sig.parameters) == ["wheel_directory", "config_settings", "metadata_directory"]
    text = pydoc.render_doc(kolvex.build_wheel, renderer=pydoc.plaintext)
    assert "method build_wheel in module kolvex.build" in text
    twin = inspect.signature(python_twin("(metadata_directory: Optional[str] = None) -> Any"))
    for shown in ["wheel_directory: str", str(twin.parameters["metadata_directory"]), ") -> Any"]:
        assert shown in text
    text = pydoc.render_doc(ks.create, renderer=pydoc.plaintext)
    assert "create(src_dir: str = 'src') -> None" in text
    text = pydoc.render_doc(kb.BuildBackend, renderer=pydoc.plaintext)
    assert "run_setup(self, setup_script: str = 'setup.py') -> None" in text


def test_binding_as_a_method():
    func = kb.BuildBackend.__dict__["run_setup"]
    assert kb.BuildBackend.run_setup is func
    bound = kb.default.run_setup
    assert isinstance(bound, types.MethodType)
    assert bound.__func__ is func and bound.__self__ is kb.default
    assert func.__get__(None, kb.BuildBackend) is func
    assert repr(func).startswith("<function BuildBackend.run_setup at 0x")


def test_function_dict_and_weakref_and_gc(compiling_build):
    func = ks.create
    func.__dict__["marker"] = 1
    assert func.marker == 1
    del func.marker
    ref = weakref.ref(func)
    assert ref() is func
    # A cycle through a function's own dict is collected.
    out = run_python(
        """
        import gc, weakref, kolvex.setup as ks
        build_py = ks.build_py
        class Base(build_py):
            pass
        holder = []
        ks.build_py = Base
        ks.setup = lambda **kw: holder.append(kw["cmdclass"]["build_py"])
        ks.create()
        cls = holder.pop()
        run = cls.__dict__["run"]
        run.__dict__["self_ref"] = run
        ref = weakref.ref(run)
        del cls, run
        gc.collect()
        print(ref() is None)
        """,
        cwd=pathlib.Path(__file__).parent.parent / "examples" / "greeter",
    )
    assert out.stdout.strip() == "True"


def test_name_lookup_falls_back_to_builtins_and_raises_name_error(monkeypatch):
    monkeypatch.delitem(ks.__dict__, "find_packages")
    with pytest.raises(NameError, match="^name 'find_packages' is not defined$") as info:
        ks.get_packages()
    assert info.value.name == "find_packages"
    monkeypatch.setitem(__builtins__ if isinstance(__builtins__, dict) else vars(__builtins__),
                        "find_packages", lambda where: ["x", "x.y"])
    assert ks.get_packages("anything") == (["x", "x.y"], ["x"])


def test_backend_class_namespace():
    # type() takes __qualname__ out of the namespace; the order of the rest stays.
    ns = list(kb.BuildBackend.__dict__)
    assert ns[:5] == ["__module__", "__annotations__", "compile_", "run_setup", "build_wheel"]
    assert "__orig_bases__" not in kb.BuildBackend.__dict__
    assert kb.BuildBackend.__bases__ == (kb._BuildMetaBackend,)
    assert kb.BuildBackend.__annotations__ == {"compile_": typing.Optional[bool]}
    assert kb.BuildBackend.__doc__ is None
    assert kb.BuildBackend.__qualname__ == "BuildBackend"
    assert kb.BuildBackend.__module__ == "kolvex.build"


PREPARE = """
import sys, setuptools.build_meta as bm
order = []
class Recording(dict):
    def __setitem__(self, key, value):
        order.append(key)
        super().__setitem__(key, value)
class Meta(type):
    calls = []
    @classmethod
    def __prepare__(mcls, name, bases, **kw):
        Meta.calls.append((name, bases, kw))
        return {PREPARED} if name == "BuildBackend" else {}
class Base(bm._BuildMetaBackend, metaclass=Meta):
    pass
bm._BuildMetaBackend = Base
try:
    import kolvex
except TypeError as e:
    print("TypeError", e)
    print(sorted(n for n in sys.modules if n.startswith("kolvex")))
else:
    cls = kolvex.build.BuildBackend
    print(type(cls).__name__, Meta.calls[-1][0], Meta.calls[-1][1] == (Base,), Meta.calls[-1][2])
    print(order)
"""


def test_prepare_must_return_a_mapping():
    out = run_python(PREPARE.replace("{PREPARED}", "42")).stdout.splitlines()
    assert out[0] == "TypeError Meta.__prepare__() must return a mapping, not int"
    # The setup module had finished; the failed ones are gone.
    assert out[1] == "['kolvex.setup']"


def test_most_derived_metaclass_and_its_prepare():
    out = run_python(PREPARE.replace("{PREPARED}", "Recording()")).stdout.splitlines()
    assert out[0] == "Meta BuildBackend True {}"
    assert out[1] == str(["__module__", "__qualname__", "__annotations__", "compile_", "run_setup", "build_wheel"])


def test_mro_entries_and_orig_bases(compiling_build, project, monkeypatch):
    project({"src/pkg/__init__.py": "__version__ = '1'\n"})
    real = ks.build_py

    class Stand:
        def __mro_entries__(self, bases):
            return (real,)

    stand = Stand()
    calls = []
    monkeypatch.setattr(ks, "build_py", stand)
    monkeypatch.setattr(ks, "setup", lambda **kw: calls.append(kw))
    ks.create()
    cls = calls[0]["cmdclass"]["build_py"]
    assert cls.__bases__ == (real,)
    assert cls.__orig_bases__ == (stand,)
    assert list(cls.__dict__)[:3] == ["__module__", "run", "__orig_bases__"]
    assert cls.__qualname__ == "create.<locals>.BuildPy"
