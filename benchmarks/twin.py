"""kolvex.setup's logic written as plain Python, for the benchmark only.

It does what the native module documents, step for step: the same lookups
of module names when a function runs, the same imports in create (the old
Nuitka module name first), the same setup() keywords. The benchmark swaps
setup and find_packages for stubs in both and times the two side by side.
"""

import functools
import importlib.util
import shutil
import sys
import tempfile
import tomllib
from configparser import ConfigParser
from pathlib import Path
from types import ModuleType
from typing import List, Optional, Tuple

from setuptools import find_packages, setup
from setuptools.command.build_py import build_py

ROOT_PATH = Path(".")
PACKAGE_BLACKLIST = {"tests"}
SOURCE_DIRECTORY = "src"
SOURCE_PATH = ROOT_PATH / SOURCE_DIRECTORY
SETUP_CFG = ROOT_PATH / "setup.cfg"


def _ignored(name):
    return name.startswith(".") or name == "__pycache__" or name.endswith(".egg-info")


def _sorted_entries(directory):
    return sorted(directory.iterdir()) if directory.is_dir() else []


def _namespace_subpackages(directory, dotted, known, found):
    has_module = False
    for entry in _sorted_entries(directory):
        name = entry.name
        if _ignored(name):
            continue
        if not entry.is_dir():
            has_module = has_module or name.endswith(".py")
            continue
        if entry.is_symlink() or not name.isidentifier():
            continue
        sub = f"{dotted}.{name}"
        position = len(found)
        if not _namespace_subpackages(entry, sub, known, found):
            continue
        has_module = True
        if sub not in known:
            found.insert(position, sub)
    return has_module


def get_packages(src_directory: str = SOURCE_DIRECTORY) -> Tuple[List[str], List[str]]:
    all_packages = find_packages(where=src_directory)
    packages = [name for name in all_packages if "." not in name]
    for name in packages:
        if not name.isidentifier():
            raise Exception(f"{src_directory}/{name} has an __init__.py, but {name!r} is no Python identifier")
    known, found, root = set(all_packages), [], Path(src_directory)
    for package in packages:
        _namespace_subpackages(root / package, package, known, found)
    if found:
        if type(all_packages) is list:
            all_packages[len(all_packages):] = found
        else:
            all_packages = list(all_packages) + found
    return all_packages, list(set(packages) - PACKAGE_BLACKLIST)


def load_module(package: str, src_directory: Path = SOURCE_PATH) -> ModuleType:
    package_dir = src_directory / package
    module_init_path = package_dir / "__init__.py"
    spec = importlib.util.spec_from_file_location(
        package, str(module_init_path), submodule_search_locations=[str(package_dir)]
    )
    module = importlib.util.module_from_spec(spec)
    modules = dict(sys.modules)
    finders = dict(sys.path_importer_cache)
    dont_write_bytecode = sys.dont_write_bytecode
    sys.dont_write_bytecode = True
    try:
        sys.modules[package] = module
        spec.loader.exec_module(module)
    except ImportError:
        pass
    finally:
        _restore(sys.modules, modules)
        _restore(sys.path_importer_cache, finders)
        sys.dont_write_bytecode = dont_write_bytecode
    return module


def _restore(mapping, before):
    for name in list(mapping):
        if name not in before:
            del mapping[name]
    for name, value in before.items():
        if mapping.get(name) is not value:
            mapping[name] = value


def _setup_version(version):
    return None if isinstance(version, str) and not version else version


def _egg_infos(src_dir):
    return set(Path(src_dir).glob("*.egg-info"))


def _setup_in_own_build_dir(src_dir, options, **kwargs):
    before = _egg_infos(src_dir)
    try:
        with tempfile.TemporaryDirectory(prefix="kolvex-build-") as build_dir:
            options.setdefault("build", {})["build_base"] = ("kolvex", build_dir)
            setup(**kwargs)
    finally:
        for path in _egg_infos(src_dir) - before:
            shutil.rmtree(path)


def create_no_compile(src_dir: str = SOURCE_DIRECTORY) -> None:
    all_packages, packages = get_packages(src_dir)
    name, version, author, desc = load_setup_meta(SETUP_CFG, packages)
    options = {}
    _setup_in_own_build_dir(
        src_dir,
        options,
        name=name,
        author=author,
        version=_setup_version(version),
        description=desc,
        packages=all_packages,
        package_data={package: ["py.typed"] for package in packages},
        package_dir={"": src_dir},
        command_options=options,
    )


KNOWN_KEYS = ("compile", "nuitka")


def _table(mapping, key, name, path):
    value = mapping.get(key, {})
    if not isinstance(value, dict):
        raise Exception(f"{name} in {path} must be a table, not {type(value).__name__}")
    return value


def _nuitka_options():
    options = {
        "lto": "yes",
        "no-pyi-file": True,
        "python-flag": "-OO",
        "warn-implicit-exceptions": True,
        "warn-unusual-code": True,
    }
    cfg = ConfigParser()
    cfg.read(SETUP_CFG)
    if cfg.has_section("nuitka"):
        raise Exception(f"{SETUP_CFG} has a [nuitka] section, which does not reach Nuitka intact")
    pyproject = ROOT_PATH / "pyproject.toml"
    if pyproject.is_file():
        parsed = tomllib.loads(pyproject.read_text())
        table = _table(_table(parsed, "tool", "[tool]", pyproject), "kolvex", "[tool.kolvex]",
                       pyproject)
        unknown = [str(key) for key in table if key not in KNOWN_KEYS]
        if unknown:
            raise Exception(f"unknown keys {unknown} in [tool.kolvex] of {pyproject}")
        for key, value in _table(table, "nuitka", "[tool.kolvex.nuitka]", pyproject).items():
            if value is False:
                options.pop(key, None)
            else:
                options[key] = value
    return {"nuitka": options}


def create(src_dir: str = SOURCE_DIRECTORY) -> None:
    try:
        try:
            import nuitka.distutils.DistutilCommands as NuitkaDistutilCommands
        except ImportError:
            import nuitka.distutils.DistutilsCommands as NuitkaDistutilCommands
        from mypy import stubgen
    except ImportError:
        return create_no_compile(src_dir)

    all_packages, packages = get_packages(src_dir)
    name, version, author, desc = load_setup_meta(SETUP_CFG, packages)

    class BuildPy(build_py):
        def run(self) -> None:
            cmdclasses = self.distribution.cmdclass
            if (
                not self.dry_run
                and "build" in cmdclasses
                and cmdclasses["build"] == NuitkaDistutilCommands.build
            ):
                options = stubgen.parse_options(["-o", str(self.build_lib), str(SOURCE_PATH)])
                stubgen.generate_stubs(options)
            return super(BuildPy, self).run()

    options = _nuitka_options()
    # The result cache goes in front of Nuitka's compile step for the call.
    compile_loop = getattr(NuitkaDistutilCommands.build, "_build", None)
    namespace = getattr(compile_loop, "__globals__", None)
    original = namespace.get("check_call") if isinstance(namespace, dict) else None
    if callable(original):
        namespace["check_call"] = functools.partial(_cached_check_call, original)
    try:
        _setup_in_own_build_dir(
            src_dir,
            options,
            name=name,
            author=author,
            version=_setup_version(version),
            description=desc,
            packages=all_packages,
            cmdclass={"build_py": BuildPy},
            package_data={package: ["py.typed"] for package in packages},
            package_dir={"": src_dir},
            command_options=options,
            build_with_nuitka=True,
        )
    finally:
        if callable(original):
            namespace["check_call"] = original


def _cached_check_call(original, *args, **kwargs):
    return original(*args, **kwargs)


def load_setup_meta(config: Path, modules: List[str]) -> Tuple[str, str, str, str]:
    cfg = ConfigParser()
    cfg.read(config)
    if cfg.has_option("metadata", "name"):
        name = cfg.get("metadata", "name")
    else:
        (name,) = modules
    version = author = desc = ""
    if name in modules:
        module = load_module(name)
        if not cfg.has_option("metadata", "version"):
            version = getattr(module, "__version__", "")
        if not cfg.has_option("metadata", "author"):
            author = getattr(module, "__author__", "")
        if not cfg.has_option("metadata", "description"):
            desc = getattr(module, "__desc__", getattr(module, "__doc__", ""))
    return name, version, author, desc
