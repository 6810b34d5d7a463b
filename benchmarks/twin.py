"""kolvex.setup's logic written as plain Python, for the benchmark only.

It does what the native module documents, step for step: the same lookups
of module names when a function runs, the same imports in create (the old
Nuitka module name first), the same setup() keywords. The benchmark swaps
setup and find_packages for stubs in both and times the two side by side.
"""

import ast
import functools
import importlib.machinery
import importlib.util
import os
import re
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
    lists = {name: getattr(sys, name) for name in ("path", "meta_path", "path_hooks")}
    contents = {name: list(value) for name, value in lists.items()}
    cwd = os.getcwd()
    dont_write_bytecode = sys.dont_write_bytecode
    sys.dont_write_bytecode = True
    try:
        sys.modules[package] = module
        spec.loader.exec_module(module)
    except ImportError:
        pass
    except SystemExit as exit:
        raise Exception(
            f"{module_init_path} called sys.exit({exit.code!r}) while kolvex ran it to read "
            "the project's metadata; a package must not exit when it is imported"
        )
    finally:
        _restore(sys.modules, modules)
        _restore(sys.path_importer_cache, finders)
        for name, value in lists.items():
            if getattr(sys, name) is not value:
                setattr(sys, name, value)
            value[:] = contents[name]
        os.chdir(cwd)
        sys.dont_write_bytecode = dont_write_bytecode
    return module


def _restore(mapping, before):
    for name in list(mapping):
        if name not in before:
            del mapping[name]
    for name, value in before.items():
        if mapping.get(name) is not value:
            mapping[name] = value


def _setup_field(value):
    return None if isinstance(value, str) and not value else value


def _egg_infos(src_dir):
    return set(Path(src_dir).glob("*.egg-info"))


def _setup_in_own_build_dir(src_dir, options, **kwargs):
    before = _egg_infos(src_dir)
    try:
        with tempfile.TemporaryDirectory(prefix="kolvex-build-") as build_dir:
            options.setdefault("build", {})["build_base"] = ("kolvex", build_dir)
            cwd = os.getcwd()
            try:
                setup(**kwargs)
            finally:
                os.chdir(cwd)
    finally:
        added = _egg_infos(src_dir) - before
        if added:
            from distutils.dir_util import remove_tree
        for path in added:
            remove_tree(str(path), False)


def _read_config(config, keep_case=False):
    cfg = ConfigParser()
    if keep_case:
        cfg.optionxform = str
    try:
        cfg.read(config)
    except UnicodeDecodeError as error:
        raise Exception(f"{config} is not valid UTF-8 text ({error}); save it as UTF-8")
    return cfg


def _read_pyproject():
    path = ROOT_PATH / "pyproject.toml"
    if not path.is_file():
        return None
    return tomllib.loads(path.read_text())


def _table_item(cfg, *keys):
    value = cfg
    for key in keys:
        if not isinstance(value, dict):
            return None
        value = value.get(key)
    return value


def _static_name(pyproject):
    name = _table_item(pyproject, "project", "name")
    return name if isinstance(name, str) else None


def _declares_version(pyproject):
    if isinstance(_table_item(pyproject, "project", "version"), str):
        return True
    if _table_item(pyproject, "tool", "setuptools", "dynamic", "version") is not None:
        return True
    return isinstance(_table_item(pyproject, "tool", "setuptools_scm"), dict)


def _is_distribution_name(name):
    def alnum(c):
        return c.isascii() and c.isalnum()

    return bool(name) and alnum(name[0]) and alnum(name[-1]) and all(
        alnum(c) or c in "._-" for c in name
    )


def _check_name_and_version(name, version):
    no_version = isinstance(version, str) and not version
    bad_name = isinstance(name, str) and not _is_distribution_name(name)
    if not no_version and not bad_name:
        return
    cfg = _read_config(SETUP_CFG)
    pyproject = _read_pyproject()
    if bad_name and not _static_name(pyproject):
        raise Exception(f"the project's name {name!r} is no valid distribution name")
    if not no_version or cfg.has_option("metadata", "version") or _declares_version(pyproject):
        return
    raise Exception(f"kolvex found no version for the project {name!r}")


def _settle_project(src_dir):
    all_packages, packages = get_packages(src_dir)
    name, version, author, desc = load_setup_meta(SETUP_CFG, packages)
    _check_name_and_version(name, version)
    return all_packages, packages, name, version, author, desc


def _cfg_list(value):
    parts = value.splitlines() if "\n" in value else value.split(",")
    return [item for item in (part.strip() for part in parts) if item]


def _add_patterns(data, package, patterns):
    data.setdefault("" if package == "*" else package, []).extend(patterns)


def _package_data(packages):
    data = {}
    cfg = _read_config(SETUP_CFG, keep_case=True)
    if cfg.has_section("options.package_data"):
        for package, value in cfg.items("options.package_data"):
            _add_patterns(data, package, _cfg_list(value))
    table = _table_item(_read_pyproject(), "tool", "setuptools", "package-data")
    if isinstance(table, dict):
        for package, patterns in table.items():
            if isinstance(patterns, list):
                _add_patterns(data, package, patterns)
    for package in packages:
        if "py.typed" not in data.get(package, ()):
            _add_patterns(data, package, ["py.typed"])
    return data


def create_no_compile(src_dir: str = SOURCE_DIRECTORY) -> None:
    all_packages, packages, name, version, author, desc = _settle_project(src_dir)
    package_data = _package_data(packages)
    options = {}
    _setup_in_own_build_dir(
        src_dir,
        options,
        name=name,
        author=_setup_field(author),
        version=_setup_field(version),
        description=desc,
        packages=all_packages,
        package_data=package_data,
        package_dir={"": src_dir},
        command_options=options,
    )


KNOWN_KEYS = ("compile", "nuitka", "source", "stubs")


def _table(mapping, key, name, path):
    value = mapping.get(key, {})
    if not isinstance(value, dict):
        raise Exception(f"{name} in {path} must be a table, not {type(value).__name__}")
    return value


def _nuitka_options():
    """The Nuitka options, the [tool.kolvex] source list and the pyproject path."""
    options = {
        "lto": "yes",
        "no-pyi-file": True,
        "python-flag": "-OO",
        "warn-implicit-exceptions": True,
        "warn-unusual-code": True,
        "disable-plugin": "anti-bloat",
    }
    if isinstance(sys.executable, str) and sys.executable:
        options["python-for-scons"] = os.path.realpath(sys.executable)
    cfg = _read_config(SETUP_CFG)
    if cfg.has_section("nuitka"):
        raise Exception(f"{SETUP_CFG} has a [nuitka] section, which does not reach Nuitka intact")
    pyproject = ROOT_PATH / "pyproject.toml"
    listed = []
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
        listed = table.get("source", [])
        if not isinstance(listed, list) or not all(isinstance(n, str) for n in listed):
            raise Exception(f'key "source" of [tool.kolvex] in {pyproject} must be an array')
    return {"nuitka": options}, listed, pyproject


def _module_path(root, name, suffix):
    return root / (name.replace(".", "/") + suffix)


def _check_listed(root, name, top_level, pyproject):
    parts = name.split(".")
    if not all(part.isidentifier() for part in parts):
        raise Exception(f'"{name}" in the key "source" of [tool.kolvex] in {pyproject} is no dotted name')
    is_project = parts[0] in top_level
    if len(parts) == 1 and is_project:
        raise Exception(f'"{name}" in the key "source" of [tool.kolvex] is a top-level package')
    if not (is_project and (_module_path(root, name, ".py").is_file()
                            or _module_path(root, name, "").is_dir())):
        raise Exception(f'"{name}" in the key "source" of [tool.kolvex] is no module of the project')


def _outermost(found):
    kept = []
    for name in sorted(found):
        if kept and name.startswith(kept[-1] + "."):
            continue
        kept.append(name)
    return kept


def _find_kept_source(src_dir, all_packages, listed, pyproject):
    root = Path(src_dir)
    found, top_level = set(), []
    for package in all_packages:
        if not isinstance(package, str):
            continue
        head, _, last = package.rpartition(".")
        if not head:
            top_level.append(package)
        elif last == "tests":
            found.add(package)
        for module in ("__main__", "tests"):
            name = f"{package}.{module}"
            if _module_path(root, name, ".py").is_file():
                found.add(name)
    for name in listed:
        _check_listed(root, name, top_level, pyproject)
        found.add(name)
    names = _outermost(found)
    runnable = [package for package in top_level if f"{package}.__main__" in names]
    return names, runnable


def _exclude_from_compile(options, names):
    if not names:
        return
    given = options.get("nofollow-import-to")
    if given is None and "nofollow-import-to" not in options:
        values = []
    else:
        values = list(given) if isinstance(given, list) else [given]
    options["nofollow-import-to"] = values + names


def _find_stubgen():
    """mypy's stubgen when mypy is loaded already; None when it is only found."""
    if "mypy" in sys.modules or "mypy.stubgen" in sys.modules:
        from mypy import stubgen

        return stubgen
    spec = importlib.util.find_spec("mypy")
    if spec is None:
        raise ModuleNotFoundError("No module named 'mypy'", name="mypy")
    locations = spec.submodule_search_locations
    found = None
    if locations is not None:
        found = importlib.machinery.PathFinder.find_spec("stubgen", locations)
    if found is None:
        raise ModuleNotFoundError("No module named 'mypy.stubgen'", name="mypy.stubgen")
    return None


def _run_then_stubs(original):
    @functools.wraps(original)
    def run(*args, **kwargs):
        return original(*args, **kwargs)

    return run


def _build_then_keep(original, src_dir, names, runnable, typed):
    def _build(self, build_lib):
        return original(self, build_lib)

    return _build


def create(src_dir: str = SOURCE_DIRECTORY) -> None:
    try:
        try:
            import nuitka.distutils.DistutilCommands as NuitkaDistutilCommands
        except ImportError:
            import nuitka.distutils.DistutilsCommands as NuitkaDistutilCommands
        stubgen = _find_stubgen()
    except ImportError:
        return create_no_compile(src_dir)

    all_packages, packages, name, version, author, desc = _settle_project(src_dir)

    class BuildPy(build_py):
        def run(self) -> None:
            cmdclasses = self.distribution.cmdclass
            if (
                not self.dry_run
                and "build" in cmdclasses
                and cmdclasses["build"] == NuitkaDistutilCommands.build
                and stubgen is not None
            ):
                options = stubgen.parse_options(["-o", str(self.build_lib), str(SOURCE_PATH)])
                stubgen.generate_stubs(options)
            return super(BuildPy, self).run()

    package_data = _package_data(packages)
    options, listed, pyproject = _nuitka_options()
    names, runnable = _find_kept_source(src_dir, all_packages, listed, pyproject)
    _exclude_from_compile(options["nuitka"], names)
    build = NuitkaDistutilCommands.build
    # The result cache goes in front of Nuitka's compile step for the call.
    _cache_names = sorted(p for p in all_packages if isinstance(p, str) and "." not in p)
    compile_loop = getattr(build, "_build", None)
    namespace = getattr(compile_loop, "__globals__", None)
    original = namespace.get("check_call") if isinstance(namespace, dict) else None
    if callable(original):
        namespace["check_call"] = functools.partial(_cached_check_call, original)
    # Stubs in a child join the build when Nuitka's build.run is done.
    original_run = build.__dict__.get("run")
    if isinstance(original_run, type(create)):
        build.run = _run_then_stubs(original_run)
    else:
        original_run = None
    # Modules kept as source are copied after the compile step.
    original_build = getattr(build, "_build", None)
    if original_build is not None:
        build._build = _build_then_keep(original_build, os.path.abspath(src_dir), names,
                                        runnable, packages)
    try:
        _setup_in_own_build_dir(
            src_dir,
            options,
            name=name,
            author=_setup_field(author),
            version=_setup_field(version),
            description=desc,
            packages=all_packages,
            cmdclass={"build_py": BuildPy},
            package_data=package_data,
            package_dir={"": src_dir},
            command_options=options,
            build_with_nuitka=True,
        )
    finally:
        if original_build is not None:
            build._build = original_build
        if original_run is not None:
            build.run = original_run
        if callable(original):
            namespace["check_call"] = original


def _cached_check_call(original, *args, **kwargs):
    return original(*args, **kwargs)


def _metadata_attr(module, name):
    """(found, value); an ImportError while reading counts as missing."""
    try:
        return True, getattr(module, name)
    except AttributeError:
        return False, None
    except ImportError:
        return False, None


def _literal_metadata(package):
    """The string literals bound to the metadata names in the package's __init__.py."""
    init = SOURCE_PATH / package / "__init__.py"
    if not init.is_file():
        return {}
    found = {}
    for statement in ast.parse(init.read_bytes(), str(init)).body:
        if isinstance(statement, ast.Assign):
            targets = statement.targets
        elif isinstance(statement, ast.AnnAssign):
            targets = (statement.target,)
        else:
            continue
        value = statement.value
        literal = value.value if isinstance(value, ast.Constant) else None
        if not isinstance(literal, str):
            continue
        for target in targets:
            if isinstance(target, ast.Name) and target.id in METADATA_NAMES:
                found[target.id] = literal
    return found


METADATA_NAMES = ("__version__", "__author__", "__desc__")


def _same_name(a, b):
    def normalized(name):
        return re.sub(r"[-_.]+", "-", name).lower()

    return normalized(a) == normalized(b)


def load_setup_meta(config: Path, modules: List[str]) -> Tuple[str, str, str, str]:
    cfg = _read_config(config)
    package = None
    if cfg.has_option("metadata", "name"):
        name = cfg.get("metadata", "name")
        if name in modules:
            package = name
    else:
        listed = list(modules)
        if len(listed) == 1:
            (name,) = listed
            package = name
        else:
            name = _static_name(_read_pyproject()) if len(listed) >= 2 else None
            if name is None:
                (name,) = modules
            package = next((m for m in listed if isinstance(m, str) and _same_name(m, name)), None)
    version = author = desc = ""
    if package:
        module = load_module(package)
        literals = None

        def read(key, fallback):
            nonlocal literals
            found, value = _metadata_attr(module, key)
            if found:
                return value
            if literals is None:
                literals = _literal_metadata(package)
            return literals.get(key, fallback)

        if not cfg.has_option("metadata", "version"):
            version = read("__version__", "")
        if not cfg.has_option("metadata", "author"):
            author = read("__author__", "")
        if not cfg.has_option("metadata", "description"):
            has_doc, doc = _metadata_attr(module, "__doc__")
            desc = read("__desc__", doc if has_doc else "")
    return name, version, author, desc
