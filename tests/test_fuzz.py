"""Fuzz smoke: every public callable of the three modules and of the loader
type, called with hostile values (seeded, bounded), in fresh interpreters
started in an empty scratch directory, with setup() replaced by a recorder
so that nothing is really built. A call fails the test when it kills the
interpreter, raises SystemError, or changes sys.modules, sys.meta_path,
sys.path_hooks, the working directory or the open descriptors in a way it
should not."""

import json

import pytest

from conftest import run_python

SEED = 20261218
CALLS_PER_TARGET = 150

DRIVER = r'''
import io, itertools, json, os, random, sys, types
import kolvex, kolvex.build as kb, kolvex.setup as ks

Loader = type(kolvex.__loader__)
Function = type(ks.get_packages)
ks.setup = lambda *args, **kwargs: None
target_name, family, seed, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])


class RaisingStr:
    def __str__(self):
        raise RuntimeError("__str__")
    __repr__ = __str__


class RaisingFspath:
    def __fspath__(self):
        raise RuntimeError("__fspath__")


class RaisingEqHash:
    def __eq__(self, other):
        raise RuntimeError("__eq__")
    def __hash__(self):
        raise RuntimeError("__hash__")


class RaisingIndex:
    def __index__(self):
        raise RuntimeError("__index__")


class Sub(str):
    pass


class HostileSub(str):
    def __eq__(self, other):
        raise RuntimeError("__eq__")
    def __hash__(self):
        raise RuntimeError("__hash__")


class RaisingGetattr:
    def __getattr__(self, name):
        raise RuntimeError(name)


def module_named(name):
    module = types.ModuleType("placeholder")
    module.__name__ = name
    return module


PACKAGE_DIR = kolvex.__path__[0]

BASE = [
    None, 0, -1, 2 ** 100, -(2 ** 100), 1.5, float("nan"), [], {}, (), object(),
    "", "x", ".", "..", "kolvex.", ".kolvex", "kolvex..build", "\ud800", "kolvex\ud800",
    "a" * 10 ** 6, "kolvex." * 10 ** 5, "/", "/nonexistent/file", "x\x00y", "src\x00", b"\x00",
    b"", b"kolvex", b"\xff" * 10, bytearray(b"kolvex"), memoryview(b"x"),
    RaisingStr(), RaisingFspath(), RaisingEqHash(), RaisingIndex(), RaisingGetattr(),
    Sub("kolvex.build"), Sub("kolvex"), Sub("nothing"), HostileSub("kolvex"), HostileSub("x"),
    types.SimpleNamespace(), types.SimpleNamespace(name=None), types.SimpleNamespace(name=1),
    types.SimpleNamespace(name=RaisingStr()), module_named(None), module_named(1),
    module_named("outside"), module_named("\ud800"), types.ModuleType("outside"),
]
FAMILIES = {
    "hostile": BASE,
    # Handed to the loader these once named file descriptors.
    "ints": [5, 0, 1, 2, False, True, 3, 4],
    # Names that contain a NUL and agree with a table row up to it.
    "nul names": ["kolvex\x00", "kolvex\x00anything", "kolvex.setup\x00x", "kolvex.build\x00",
                  "\x00", Sub("kolvex\x00")],
    # str subclasses, plain and with a raising __eq__ and __hash__, as names,
    # spec names, module names and paths; the package's __path__ holds them
    # too (set below).
    "str subclasses": [
        Sub("kolvex"), Sub("kolvex.build"), Sub("kolvex.nothing"), Sub(""),
        HostileSub("kolvex"), HostileSub("kolvex.setup"), HostileSub("kolvex.nothing"),
        HostileSub("outside"), HostileSub(""),
        types.SimpleNamespace(name=Sub("kolvex")), types.SimpleNamespace(name=Sub("kolvex.build")),
        types.SimpleNamespace(name=HostileSub("kolvex")),
        types.SimpleNamespace(name=HostileSub("kolvex.setup")),
        types.SimpleNamespace(name=HostileSub("kolvex.nothing")),
        types.SimpleNamespace(name=HostileSub("outside")),
        module_named(Sub("kolvex.nothing")), module_named(HostileSub("kolvex.nothing")),
        module_named(HostileSub("outside")),
        Sub(PACKAGE_DIR), HostileSub(PACKAGE_DIR), HostileSub(PACKAGE_DIR + "/__init__.py"),
        HostileSub("/nonexistent/file"),
    ],
    # Objects with a table row's name that are not modules.
    "non-modules": [types.SimpleNamespace(__name__="kolvex"),
                    types.SimpleNamespace(__name__="kolvex.setup"),
                    types.SimpleNamespace(__name__="kolvex.build")],
}


def resolve(name):
    obj = {"Loader": Loader, "Function": Function, "finder": [f for f in sys.meta_path if type(f) is Loader][0],
           "loader": kolvex.__loader__, "kolvex": kolvex, "kb": kb, "ks": ks}
    head, *rest = name.split(".")
    value = obj[head]
    for part in rest:
        value = getattr(value, part)
    return value


def arity(func):
    if isinstance(func, type):
        return 3
    if type(func) is Function:
        return func.__code__.co_argcount if hasattr(func, "__code__") else len(
            __import__("inspect").signature(func).parameters)
    if isinstance(func, types.MethodType):
        return len(__import__("inspect").signature(func).parameters)
    return 3


def fds():
    found = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            found[name] = os.readlink(f"/proc/self/fd/{name}")
        except OSError:
            pass  # the listing's own descriptor, closed by now
    return found


def mapped_files():
    with open("/proc/self/maps") as maps:
        return {fields[5].strip() for fields in (line.split(None, 5) for line in maps) if len(fields) == 6}


def snapshot():
    return (dict(sys.modules), list(sys.meta_path), list(sys.path_hooks), os.getcwd(), fds(), mapped_files())


def changes(before):
    modules, meta_path, path_hooks, cwd, descriptors, mapped = before
    found = []
    for key, value in modules.items():
        if sys.modules.get(key, None) is not value:
            found.append(f"sys.modules[{key!r}] replaced or removed")
    for key in sys.modules.keys() - modules.keys():
        if not isinstance(key, str) or key.split(".")[0] == "kolvex" or not key.isprintable():
            found.append(f"sys.modules[{key!r}] added")
    if sys.meta_path != meta_path:
        found.append("sys.meta_path changed")
    if sys.path_hooks != path_hooks:
        found.append("sys.path_hooks changed")
    if os.getcwd() != cwd:
        found.append("working directory changed")
    # A shared library that a call loads (libffi, with ctypes imported
    # through Nuitka) may keep a descriptor on its own file: not one of ours.
    now = fds()
    loaded = mapped_files() - mapped
    opened = [fd for fd, target in now.items() if descriptors.get(fd) != target and target not in loaded]
    if opened or descriptors.keys() - now.keys():
        found.append("open descriptors changed")
    return found


def restore(before):
    modules, meta_path, path_hooks, cwd, _, _ = before
    for key in list(sys.modules.keys() - modules.keys()):
        if not isinstance(key, str) or key.split(".")[0] == "kolvex":
            del sys.modules[key]
    sys.modules.update(modules)
    sys.meta_path[:] = meta_path
    sys.path_hooks[:] = path_hooks
    os.chdir(cwd)
    kb.default.compile_ = None


def shown(value):
    try:
        text = repr(value)
    except BaseException:
        text = f"<{type(value).__name__} with failing repr>"
    return text if len(text) < 80 else text[:60] + f"...({len(text)} chars)"


if family == "str subclasses":
    kolvex.__path__[:0] = [HostileSub(PACKAGE_DIR), Sub(""), HostileSub("")]

rng = random.Random(f"{seed}:{target_name}:{family}")
func = resolve(target_name)
n = arity(func)
values = FAMILIES[family]
base = BASE
if target_name == "Loader.get_data":
    # Descriptor numbers have a family of their own there.
    def descriptor(v):
        return type(v) in (int, bool) and 0 <= v < 1024
    base = [v for v in BASE if not descriptor(v)]
    values = values if family == "ints" else [v for v in values if not descriptor(v)]
plans = [(v,) + (None,) * (n - 1) if n else () for v in values]
plans += [tuple(values[i:i + 1]) for i in range(len(values))]
while len(plans) < count:
    k = rng.randint(0, n + 1)
    plans.append(tuple(rng.choice(values if rng.random() < 0.8 else base) for _ in range(k)))

for index, args in enumerate(plans):
    print(json.dumps({"call": index, "args": [shown(a) for a in args]}), flush=True)
    before = snapshot()
    try:
        result = func(*args)
        repr(result) if not isinstance(result, types.ModuleType) else None
    except SystemError as error:
        print(json.dumps({"problem": f"SystemError: {error}", "args": [shown(a) for a in args]}))
    except BaseException:
        pass
    for problem in changes(before):
        print(json.dumps({"problem": problem, "args": [shown(a) for a in args]}))
    restore(before)
print(json.dumps({"done": len(plans)}))
'''

LOADER_OPERATIONS = [
    "find_spec", "create_module", "exec_module", "is_package", "find_module", "load_module",
    "get_data", "module_repr", "get_resource_reader", "find_distributions", "sys_path_hook",
]
TARGETS = (
    ["Loader", "Function"]
    + [f"Loader.{op}" for op in LOADER_OPERATIONS]
    + ["finder.iter_modules", "loader.iter_modules", "finder.find_spec"]
    + [f"ks.{name}" for name in
       ("get_packages", "load_module", "load_setup_meta", "create_no_compile", "create")]
    + ["kb.BuildBackend", "kb.BuildBackend.run_setup", "kb.BuildBackend.build_wheel"]
    + [f"kolvex.{hook}" for hook in
       ("build_sdist", "build_wheel", "get_requires_for_build_sdist",
        "get_requires_for_build_wheel", "prepare_metadata_for_build_wheel")]
)

NAME_OPERATIONS = ["find_spec", "find_module", "is_package", "get_resource_reader",
                   "load_module", "create_module", "exec_module"]


def case(target, family):
    return pytest.param(target, family, id=f"{target}-{family}")


CASES = (
    [case(target, "hostile") for target in TARGETS]
    + [case("Loader.get_data", "ints")]
    + [case(f"Loader.{op}", "nul names") for op in NAME_OPERATIONS]
    + [case(f"Loader.{op}", "non-modules") for op in ["exec_module", "load_module", "module_repr"]]
    + [case(f"Loader.{op}", "str subclasses")
       for op in NAME_OPERATIONS + ["get_data", "module_repr", "sys_path_hook"]]
    + [case("finder.find_spec", "str subclasses"), case("loader.iter_modules", "str subclasses")]
)


def fuzz(target, family, cwd):
    proc = run_python(
        DRIVER, cwd=cwd, args=[target, family, str(SEED), str(CALLS_PER_TARGET)], check=False,
        timeout=600,
    )
    records = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    problems = [r for r in records if "problem" in r]
    if proc.returncode != 0:
        last = [r for r in records if "call" in r][-1:]
        problems.append({"problem": f"exit status {proc.returncode}", "last call": last,
                         "stderr": proc.stderr[-2000:]})
    elif not any("done" in r for r in records):
        problems.append({"problem": "driver did not finish", "stderr": proc.stderr[-2000:]})
    return problems


@pytest.mark.parametrize("target, family", CASES)
def test_fuzz(target, family, tmp_path):
    assert fuzz(target, family, tmp_path) == []
