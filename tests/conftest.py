import ast
import os
import platform
import shutil
import shlex
import subprocess
import sys
import sysconfig
import textwrap
import venv
import zipfile
import email
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"


def run_python(code, *, cwd=None, env=None, unset=(), check=True, args=(), timeout=None, python=None):
    """Runs code in a fresh interpreter (this one, or python); returns the completed process."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    for name in unset:
        full_env.pop(name, None)
    proc = subprocess.run(
        [python or sys.executable, "-c", textwrap.dedent(code), *args],
        cwd=cwd,
        env=full_env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    if check and proc.returncode != 0:
        raise AssertionError(
            f"exit {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
        )
    return proc


def module_names(module):
    """The public names a module's body binds, in order, seen by a fresh interpreter."""
    code = f"import {module} as m; print(repr([n for n in vars(m) if not n.startswith('__')]))"
    return ast.literal_eval(run_python(code).stdout.strip())


def write_tree(base: Path, files: dict) -> Path:
    for name, text in files.items():
        path = base / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    return base


# The cache tests' build: runs kolvex.setup.create() as the backend would; with REFUSE set, the
# compiler may not run: the build stops and the script prints MISS.
CACHED_BUILD = """
import os, sys
dist = sys.argv[1]
import nuitka.distutils.DistutilsCommands as commands

class CompilerRan(Exception):
    pass

original = commands.check_call

def compile_step(*args, **kwargs):
    if os.environ.get("REFUSE"):
        raise CompilerRan()
    return original(*args, **kwargs)

commands.check_call = compile_step

# stubgen's children, counted: a build whose stubs are kept starts none.
import subprocess
stubgen_children = []
real_popen = subprocess.Popen
def counting_popen(argv, *args, **kwargs):
    if any("stubgen" in str(arg) for arg in argv):
        stubgen_children.append(argv)
    return real_popen(argv, *args, **kwargs)
subprocess.Popen = counting_popen
{prelude}
sys.argv = ["setup.py", "bdist_wheel", "--dist-dir", dist]
import kolvex.setup
try:
    kolvex.setup.create()
except CompilerRan:
    print("MISS")
else:
    print("BUILT")
print("STUBGEN", len(stubgen_children))
"""


# Fixtures whose tests build with Nuitka or through a front end; a test that
# asks for one of them only in some cases carries the compile_heavy mark there.
COMPILE_HEAVY = {"compiling_build", "wheelhouse"}


def compile_heavy(item):
    return bool(COMPILE_HEAVY & set(getattr(item, "fixturenames", ()))) or item.get_closest_marker("compile_heavy") is not None


def pytest_collection_modifyitems(config, items):
    """With KOLVEX_WITHOUT_COMPILES set (CI on a machine with few cores), the
    compile-heavy tests are left out of this run, and named."""
    if not os.environ.get("KOLVEX_WITHOUT_COMPILES"):
        return
    heavy = [item for item in items if compile_heavy(item)]
    if not heavy:
        return
    config.hook.pytest_deselected(items=heavy)
    items[:] = [item for item in items if item not in heavy]
    reporter = config.pluginmanager.get_plugin("terminalreporter")
    if reporter is not None:
        reporter.write_line(f"left out (compile-heavy, run on the target interpreter): {len(heavy)} tests")
        for item in heavy:
            reporter.write_line(f"  {item.nodeid}")


@pytest.fixture(scope="session", autouse=True)
def compile_cache(tmp_path_factory):
    """Compiled builds of the whole session keep their results here, not in the user's cache."""
    os.environ["KOLVEX_CACHE_DIR"] = str(tmp_path_factory.mktemp("kolvex-cache"))


@pytest.fixture
def project(tmp_path, monkeypatch):
    """A scratch project directory that is also the working directory."""
    monkeypatch.chdir(tmp_path)

    def make(files):
        return write_tree(tmp_path, files)

    return make


@pytest.fixture(scope="session")
def wheelhouse(tmp_path_factory):
    """kolvex's wheel with every wheel its builds, the test projects and the front ends need."""
    given = os.environ.get("KOLVEX_WHEELHOUSE")
    if given:
        return Path(given).resolve()
    target = tmp_path_factory.mktemp("wheelhouse")
    subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "-q", "-w", str(target), f"{ROOT}[compile,remote]", "build", "uv", "setuptools-scm",
         "scikit-build-core", "cmake", "ninja"],
        check=True,
        env={**os.environ, "PIP_CONSTRAINT": str(ROOT / "constraints.txt")},
    )
    return target


def offline_pip_env(wheelhouse: Path) -> dict:
    """pip settings under which only the wheelhouse is seen."""
    env = dict(os.environ)
    for key in list(env):
        if key.startswith("PIP_"):
            del env[key]
    env.update(
        PIP_CONFIG_FILE=os.devnull,
        PIP_NO_INDEX="1",
        PIP_FIND_LINKS=str(wheelhouse),
        PIP_DISABLE_PIP_VERSION_CHECK="1",
    )
    return env


def make_venv(path: Path) -> Path:
    venv.EnvBuilder(with_pip=True, clear=True).create(path)
    return path / "bin" / "python"


@pytest.fixture(scope="session")
def frontend(wheelhouse, tmp_path_factory):
    """A scratch environment with the front ends, and pip settings that see only the wheelhouse."""
    base = tmp_path_factory.mktemp("frontend")
    env = offline_pip_env(wheelhouse)
    python = make_venv(base / "venv")
    subprocess.run([str(python), "-m", "pip", "install", "-q", "build"], cwd=base, env=env, check=True)
    return python, env


def copy_example(name: str, dest: Path) -> Path:
    target = dest / name
    shutil.copytree(EXAMPLES / name, target, ignore=shutil.ignore_patterns("build", "dist", "*.egg-info"))
    return target


def wheel_names(wheel):
    """The wheel's files outside its .dist-info."""
    with zipfile.ZipFile(wheel) as z:
        return sorted(n for n in z.namelist() if ".dist-info/" not in n)


def wheel_metadata(wheel):
    with zipfile.ZipFile(wheel) as z:
        [meta] = [n for n in z.namelist() if n.endswith(".dist-info/METADATA")]
        return email.message_from_bytes(z.read(meta))


def skip_without_compiling_build():
    proc = run_python("import nuitka.distutils.DistutilsCommands, mypy.stubgen", check=False)
    if proc.returncode != 0:
        error = (proc.stderr.strip().splitlines() or ["no error text"])[-1]
        machine = platform.machine()
        pytest.skip(f"no compiling build on {machine} (Nuitka's commands and mypy.stubgen: {error})")


@pytest.fixture(scope="session")
def compiling_build():
    """Skips unless the compiling build can run here, with every dependency of the compile
    extra: on armhf the index has no wheel of compiled dependencies of mypy's stubgen."""
    skip_without_compiling_build()


@pytest.fixture(scope="session")
def compiling_setup():
    """The same, for a test whose build goes through Nuitka's build command but stops at
    the cache's lookup, before anything compiles: cheap, so not compile-heavy (it runs
    under the sanitizers too)."""
    skip_without_compiling_build()


# A minimal extension module of the tests' own: the standard library's
# extension modules may be built into the interpreter (Debian does that with
# _bisect), so none of them is sure to be a file that can be copied.
PROBE_NAME = "_probe"
PROBE_SOURCE = r"""
#include <Python.h>

static PyObject *twice(PyObject *self, PyObject *arg) { return PyNumber_Add(arg, arg); }

static PyMethodDef methods[] = {{"twice", twice, METH_O, NULL}, {NULL, NULL, 0, NULL}};
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "_probe", NULL, 0, methods};

PyMODINIT_FUNC PyInit__probe(void) { return PyModuleDef_Init(&def); }
"""


def compile_probe(target: Path, *link_args) -> Path:
    """The probe module's file, compiled into target with the interpreter's own
    compiler settings and headers, linked with link_args."""
    source = target / "probe.c"
    source.write_text(PROBE_SOURCE)
    output = target / (PROBE_NAME + sysconfig.get_config_var("EXT_SUFFIX"))
    cc = shlex.split(os.environ.get("CC") or sysconfig.get_config_var("CC") or "cc")
    if not shutil.which(cc[0]):
        cc = ["cc"]
    subprocess.run(
        [*cc, "-shared", "-fPIC", "-O1", f"-I{sysconfig.get_path('include')}", str(source), "-o", str(output),
         *link_args],
        check=True,
    )
    return output


@pytest.fixture(scope="session")
def probe_extension(tmp_path_factory):
    """The file of an extension module _probe (a function twice(x) giving x + x), compiled
    once per session."""
    return compile_probe(tmp_path_factory.mktemp("probe"))
