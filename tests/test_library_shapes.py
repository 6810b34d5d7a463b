"""Small projects shaped like popular libraries, converted by changing only
[build-system], built by pip in an isolated, offline build environment."""

import os
import subprocess
import sys
import sysconfig
import zipfile

import pytest

from conftest import offline_pip_env, wheel_metadata, wheel_names, write_tree

SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")


def build_system(compiled=False):
    requires = "kolvex[compile]" if compiled else "kolvex"
    return f'[build-system]\nrequires = ["{requires}"]\nbuild-backend = "kolvex"\n'


def pip_wheel(wheelhouse, project, *extra, check=True):
    """pip wheel of the project; the wheel, or the failed process when check is false."""
    out = project.parent / (project.name + "-wheels")
    proc = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-deps", "-w", str(out), *extra, str(project)],
        cwd=project,
        env=offline_pip_env(wheelhouse),
        capture_output=True,
        text=True,
    )
    if not check:
        return proc
    if proc.returncode != 0:
        raise AssertionError(f"pip wheel exit {proc.returncode}\n{proc.stdout[-4000:]}\n{proc.stderr[-4000:]}")
    [wheel] = out.glob("*.whl")
    return wheel


def run_installed(wheel, base, code):
    """Unpacks the wheel into a directory of its own and runs code against it
    in a fresh interpreter, outside the source tree; its output lines."""
    target = base / (wheel.stem + "-installed")
    with zipfile.ZipFile(wheel) as z:
        z.extractall(target)
    env = dict(os.environ, PYTHONPATH=str(target))
    proc = subprocess.run([sys.executable, "-c", code], cwd=base, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        raise AssertionError(f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}")
    return proc.stdout.split()


# click: a module __getattr__ answers __version__ from importlib.metadata,
# which knows nothing of the distribution while it is being built.
LAZY_VERSION = {
    "pyproject.toml": build_system()
    + '[project]\nname = "lazy"\nversion = "8.2.1"\n',
    "src/lazy/__init__.py": '''\
        """Lazy about its version."""

        def __getattr__(name):
            if name == "__version__":
                import importlib.metadata

                return importlib.metadata.version("lazy")
            raise AttributeError(name)
        ''',
}


def test_lazy_version_builds(wheelhouse, tmp_path):
    wheel = pip_wheel(wheelhouse, write_tree(tmp_path / "lazy", LAZY_VERSION))
    assert wheel.name == "lazy-8.2.1-py3-none-any.whl"
    assert wheel_metadata(wheel)["Version"] == "8.2.1"


# flask: src/flask/sansio/ holds modules and no __init__.py.
NAMESPACE_SUBPACKAGE = {
    "src/nsdemo/__init__.py": '__version__ = "3.1.0"\nfrom .sansio.app import App\n',
    "src/nsdemo/sansio/app.py": "from .deep.base import Base\n\nclass App(Base):\n    pass\n",
    "src/nsdemo/sansio/deep/base.py": "class Base:\n    kind = 'base'\n",
    # Never imported by the package: only discovery ships it.
    "src/nsdemo/sansio/extra.py": "EXTRA = 7\n",
    "src/nsdemo/sansio/__pycache__/junk.py": "",
    "src/nsdemo/.hidden/skipped.py": "",
    "src/nsdemo/data/readme.txt": "no modules here\n",
}
NAMESPACE_IMPORT = (
    "import nsdemo, nsdemo.sansio.extra as e; "
    "print(nsdemo.App.kind, e.EXTRA, nsdemo.__version__, nsdemo.sansio.__file__)"
)


@pytest.fixture(scope="module")
def namespace_project(tmp_path_factory):
    def make(compiled):
        base = tmp_path_factory.mktemp("compiled" if compiled else "plain")
        return write_tree(base / "nsdemo", {"pyproject.toml": build_system(compiled), **NAMESPACE_SUBPACKAGE})

    return make


def test_namespace_subpackage_ships_in_plain_wheel(wheelhouse, namespace_project):
    project = namespace_project(False)
    wheel = pip_wheel(wheelhouse, project)
    assert wheel_names(wheel) == [
        "nsdemo/__init__.py",
        "nsdemo/sansio/app.py",
        "nsdemo/sansio/deep/base.py",
        "nsdemo/sansio/extra.py",
    ]
    assert run_installed(wheel, project.parent, NAMESPACE_IMPORT) == ["base", "7", "3.1.0", "None"]


def test_namespace_subpackage_ships_in_compiled_wheel(compiling_build, wheelhouse, namespace_project):
    project = namespace_project(True)
    wheel = pip_wheel(wheelhouse, project)
    names = wheel_names(wheel)
    assert f"nsdemo{SUFFIX}" in names
    assert {"nsdemo/sansio/app.pyi", "nsdemo/sansio/deep/base.pyi", "nsdemo/sansio/extra.pyi"} <= set(names)
    assert not [n for n in names if n.endswith(".py") or "hidden" in n or "skipped" in n]
    out = run_installed(wheel, project.parent, NAMESPACE_IMPORT)
    assert out[:3] == ["base", "7", "3.1.0"]
