"""What the benchmark's sections share: the generated project, the clean
environments without caches, timing a build, and the rows of ratios. Both
bench.py and fleet.py import it; it imports neither."""

import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import textwrap
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
EPOCH = "1700000000"

NUITKA_OPTIONS = {
    "lto": "yes",
    "no-pyi-file": True,
    "python-flag": "-OO",
    "warn-implicit-exceptions": True,
    "warn-unusual-code": True,
    "disable-plugin": "anti-bloat",
}



# --- the generated project ---------------------------------------------------

MODULE = '''\
"""Module {i} of the generated project."""

from typing import Dict, List, Optional


class Record{i}:
    """A small record."""

    def __init__(self, name: str, values: List[int]) -> None:
        self.name = name
        self.values = values

    def total(self) -> int:
        return sum(v * {i} for v in self.values)

    def scaled(self, factor: float = 1.5) -> List[float]:
        return [v * factor for v in self.values if v % 2 == 0]

    def describe(self) -> str:
        return f"{{self.name}}: {{len(self.values)}} values, total {{self.total()}}"


def index_{i}(records: List[Record{i}]) -> Dict[str, Record{i}]:
    return {{record.name: record for record in records}}


def find_{i}(records: List[Record{i}], name: str) -> Optional[Record{i}]:
    for record in records:
        if record.name == name:
            return record
    return None


def fold_{i}(text: str) -> str:
    out = []
    for position, word in enumerate(text.split()):
        out.append(word.upper() if position % 3 == 0 else word.lower())
    return " ".join(out)
'''

INIT = '''\
"""A generated project for the build benchmark."""

__version__ = "1.0.0"
__author__ = "Bench Mark"
'''


def toml_value(value):
    return "true" if value is True else json.dumps(value)


def pyproject(flavour):
    if flavour == "kolvex":
        return '[build-system]\nrequires = ["kolvex[compile]"]\nbuild-backend = "kolvex"\n'
    text = textwrap.dedent(
        """\
        [project]
        name = "genpkg"
        version = "1.0.0"
        description = "A generated project for the build benchmark."
        authors = [{name = "Bench Mark"}]

        [tool.setuptools.packages.find]
        where = ["src"]

        [tool.setuptools.package-dir]
        "" = "src"

        [tool.setuptools.package-data]
        genpkg = ["py.typed"]
        """
    )
    if flavour == "nuitka":
        text += "\n[tool.nuitka]\n" + "".join(
            f'"{key}" = {toml_value(value)}\n' for key, value in NUITKA_OPTIONS.items()
        )
    return text


def write_package(base: Path, name: str, modules: int):
    pkg = base / "src" / name
    (pkg / "sub").mkdir(parents=True)
    (pkg / "__init__.py").write_text(INIT)
    (pkg / "py.typed").write_text("")
    (pkg / "sub" / "__init__.py").write_text("")
    for i in range(modules - 2):
        where = pkg / "sub" if i % 3 == 2 else pkg
        (where / f"mod_{i:03d}.py").write_text(MODULE.format(i=i))


def make_project(base: Path, modules: int, flavour: str, packages=("genpkg",)) -> Path:
    """src/<package> with `modules` Python files in all (two __init__ included), per package."""
    if base.exists():
        shutil.rmtree(base)
    base.mkdir(parents=True)
    text = pyproject(flavour)
    if len(packages) > 1:
        # Several top-level packages: the name comes from setup.cfg.
        (base / "setup.cfg").write_text("[metadata]\nname = genpkg\nversion = 1.0.0\n")
    (base / "pyproject.toml").write_text(text)
    for name in packages:
        write_package(base, name, modules)
    return base


def edit_one_module(project: Path, tag: int = 0):
    """Appends a function to one module, as a developer's edit would; each
    tag makes another edit, one the caches have not seen."""
    module = project / "src" / "genpkg" / "mod_000.py"
    module.write_text(module.read_text() + f"\n\ndef edited_{tag}() -> int:\n    return {tag}\n")



# --- measuring ---------------------------------------------------------------

def summary(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values)}


def ratio_row(label, numerators, denominators, target=None, unit_scale=1.0, unit="s", note=""):
    ratios = [a / b for a, b in zip(numerators, denominators)]
    return {
        "label": label,
        "ratio": summary(ratios),
        "ours": statistics.median(numerators) * unit_scale,
        "theirs": statistics.median(denominators) * unit_scale,
        "unit": unit,
        "target": target,
        "runs": len(ratios),
        "note": note,
    }


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PIP_", "KOLVEX_", "NUITKA_"))}
    env.update(SOURCE_DATE_EPOCH=EPOCH, PYTHONDONTWRITEBYTECODE="1")
    env.update(extra)
    return env


# The ccache the compile extra installs beside the interpreter, if any.
CCACHE = shutil.which("ccache", path=str(Path(sys.executable).parent))


def no_cache_env(work: Path, tag: str, peer=False, **extra):
    """Cold: empty caches of their own for kolvex, Nuitka and ccache. ccache is
    on for both sides when it is installed (kolvex finds it beside the
    interpreter, Nuitka's backend is handed the same one), and off for both
    when it is not."""
    caches = work / "caches" / tag
    if caches.exists():
        shutil.rmtree(caches)
    caches.mkdir(parents=True)
    env = clean_env(
        KOLVEX_CACHE_DIR=str(caches / "kolvex"),
        NUITKA_CACHE_DIR=str(caches / "nuitka"),
        **extra,
    )
    env.pop("CCACHE_DIR", None)
    env.pop("CCACHE_DISABLE", None)
    if CCACHE is None:
        env["CCACHE_DISABLE"] = "1"
    elif peer:
        env.update(NUITKA_CCACHE_BINARY=CCACHE, CCACHE_DIR=str(caches / "ccache"))
    return env


def ccache_note():
    return "ccache on, empty, both sides" if CCACHE else "ccache off both sides (not installed)"


def timed_run(argv, *, cwd=None, env=None):
    start = time.perf_counter()
    proc = subprocess.run(argv, cwd=cwd, env=env or clean_env(), capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"benchmark step failed in {cwd}:\n{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}")
    return elapsed, proc.stdout


def timed_python(code, *, cwd=None, env=None, args=()):
    start = time.perf_counter()
    proc = subprocess.run(
        [sys.executable, "-c", code, *args],
        cwd=cwd,
        env=env or clean_env(),
        capture_output=True,
        text=True,
    )
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"benchmark step failed in {cwd}:\n{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}")
    return elapsed, proc.stdout


def build_code(backend, settings):
    return (
        f"import sys, {backend} as backend; "
        f"print(backend.build_wheel(sys.argv[1], {settings!r}))"
    )


KOLVEX_PLAIN = build_code("kolvex", {"--no-compile": ""})
KOLVEX_COMPILED = build_code("kolvex", None)
SETUPTOOLS = build_code("setuptools.build_meta", None)
NUITKA = build_code("nuitka.distutils.Build", None)


def progress(text):
    print(text, file=sys.stderr, flush=True)


def build(project, code, dist, env):
    if dist.exists():
        shutil.rmtree(dist)
    elapsed, out = timed_python(code, cwd=project, env=env, args=[str(dist)])
    wheel = dist / out.strip().splitlines()[-1]
    return elapsed, hashlib.sha256(wheel.read_bytes()).hexdigest()
