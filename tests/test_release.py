"""A kolvex release as its users get it: scripts/release run for this
interpreter on a clean clone of the working tree (sdist, the wheel built
from it, both checked), uploaded with twine to a real package index server
on 127.0.0.1 (pypiserver) together with the build requirements, and then a
kolvex project's sdist installed from that index and nothing else, in fresh
environments: plain `pip install` (build isolation on), `uv pip install`,
and `python -m build` in the unpacked sdist. Each gets a compiled wheel."""

import hashlib
import os
import re
import socket
import subprocess
import sys
import tarfile
import time
import urllib.request

import pytest

from conftest import ROOT, copy_example, make_venv
from test_readme import INSTALLING, QUICK_START, bash, block, folder, here, page, uv_binary  # noqa: F401  (the fixture)

VERSION = "%d.%d" % sys.version_info[:2]
TAG = "cp%d%d" % sys.version_info[:2]
INDEX_ROUTE = block(INSTALLING, "## From a package index")
HOOK_CALL = block(page("hooks"), "## Calling a hook yourself")

pytestmark = pytest.mark.compile_heavy


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def release(folder, tmp_path_factory):  # noqa: F811
    """scripts/release for this interpreter, run in the test's clone of the
    working tree (what a clean clone of the tagged commit holds)."""
    origin = folder["KOLVEX_URL"]
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PIP_FIND_LINKS", "PIP_NO_INDEX", "VIRTUAL_ENV"))}
    env["PYTHON"] = sys.executable
    out = tmp_path_factory.mktemp("release")
    started = time.monotonic()
    proc = subprocess.run([f"{origin}/scripts/release", "--out", str(out), "--python", sys.executable],
                          env=env, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr[-6000:]
    assert proc.stdout.strip().splitlines()[-1] == str(out)
    return out, proc.stderr, time.monotonic() - started


def test_release_artifacts(release):
    """The sdist and this interpreter's wheel, tagged for an index, each
    checked by twine and listed with its digest in SHA256SUMS."""
    out, log, _ = release
    names = sorted(p.name for p in out.iterdir())
    [wheel] = [n for n in names if n.endswith(".whl")]
    assert wheel.startswith(f"kolvex-1.0.0-{TAG}-{TAG}-manylinux_") and wheel.endswith("_x86_64.whl")
    assert names == sorted(["SHA256SUMS", "kolvex-1.0.0.tar.gz", wheel])
    sums = dict(reversed(line.split("  ", 1)) for line in (out / "SHA256SUMS").read_text().splitlines())
    assert sums == {n: hashlib.sha256((out / n).read_bytes()).hexdigest() for n in names if n != "SHA256SUMS"}
    assert log.count("PASSED") == 2
    assert f"{wheel} checked" in log and "installed and imported" in log
    # The sdist holds what a build from source needs, nothing of build/.
    with tarfile.open(out / "kolvex-1.0.0.tar.gz") as sdist:
        members = sdist.getnames()
    assert "kolvex-1.0.0/src/extension/exports.map" in members and "kolvex-1.0.0/CMakeLists.txt" in members
    assert not [m for m in members if m.startswith("kolvex-1.0.0/build/")]


def test_release_refuses_a_wheel_it_cannot_check(folder, tmp_path):  # noqa: F811
    """A target that is not an interpreter stops the script before any build."""
    proc = subprocess.run([f"{folder['KOLVEX_URL']}/scripts/release", "--python", str(tmp_path / "none")],
                          capture_output=True, text=True)
    assert proc.returncode != 0 and "does not run" in proc.stderr


@pytest.fixture(scope="module")
def index(release, wheelhouse, tmp_path_factory):
    """pypiserver on 127.0.0.1 holding the release and the build
    requirements (the suite's wheelhouse but its own kolvex wheel), every
    file uploaded with twine; no fallback to another index."""
    base = tmp_path_factory.mktemp("index")
    packages = base / "packages"
    packages.mkdir()
    port = free_port()
    server = subprocess.Popen(
        [sys.executable, "-m", "pypiserver", "run", "-i", "127.0.0.1", "-p", str(port), "-a", ".", "-P", ".",
         "--disable-fallback", str(packages)],
        stdout=subprocess.DEVNULL, stderr=open(base / "server.log", "w"))
    url = f"http://127.0.0.1:{port}"
    try:
        for _ in range(100):
            try:
                urllib.request.urlopen(url + "/simple/", timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        else:
            raise AssertionError((base / "server.log").read_text())
        out, _, _ = release
        files = [*sorted(out.glob("kolvex-*")), *(w for w in sorted(wheelhouse.glob("*.whl"))
                                                  if not w.name.startswith("kolvex-"))]
        upload = subprocess.run([sys.executable, "-m", "twine", "upload", "--non-interactive", "--disable-progress-bar",
                                 "--repository-url", url + "/", "-u", "any", "-p", "any", *map(str, files)],
                                capture_output=True, text=True)
        assert upload.returncode == 0, upload.stdout[-4000:] + upload.stderr[-4000:]
        yield url + "/simple/"
    finally:
        server.terminate()
        server.wait(timeout=10)


def index_env(index, tmp_path):
    """pip and uv see that index and nothing else: no configuration file,
    no folder of wheels, no other index."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PIP_", "UV_", "VIRTUAL_ENV"))}
    env.update(PIP_CONFIG_FILE=os.devnull, PIP_INDEX_URL=index, PIP_DISABLE_PIP_VERSION_CHECK="1",
               PIP_CACHE_DIR=str(tmp_path / "pip-cache"), UV_CACHE_DIR=str(tmp_path / "uv-cache"),
               UV_NO_CONFIG="1", UV_INDEX_URL=index, HOME=str(tmp_path / "home"))
    return env


@pytest.fixture(scope="module")
def sdist(tmp_path_factory):
    """The demo project's sdist, as its author uploads it."""
    base = tmp_path_factory.mktemp("greeter")
    project = copy_example("greeter", base)
    subprocess.run([sys.executable, "-m", "build", "-q", "--sdist", "--no-isolation", "--outdir", str(base / "dist"),
                    str(project)], check=True, capture_output=True)
    [made] = (base / "dist").glob("greeter-*.tar.gz")
    return made


def compiled(python, cwd):
    # The spec as the finder gives it, before the module replaces it with its own.
    code = ("import importlib.machinery as m, importlib.util as u; native = u.find_spec('greeter').origin; "
            "import greeter; print(native.endswith(tuple(m.EXTENSION_SUFFIXES)), greeter.greet('index'))")
    proc = subprocess.run([str(python), "-c", code], cwd=cwd, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.split()[0] == "True"


def test_pip_install_sdist_from_index(index, sdist, tmp_path):
    env = index_env(index, tmp_path)
    python = make_venv(tmp_path / "venv")
    proc = subprocess.run([str(python), "-m", "pip", "install", str(sdist)], env=env, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-4000:]
    assert compiled(python, tmp_path)


def test_uv_pip_install_sdist_from_index(index, sdist, tmp_path):
    env = index_env(index, tmp_path)
    uv = uv_binary()
    subprocess.run([uv, "venv", "-q", "--python", sys.executable, str(tmp_path / "venv")], env=env, check=True)
    python = tmp_path / "venv" / "bin" / "python"
    proc = subprocess.run([uv, "pip", "install", "--python", str(python), str(sdist)], env=env, capture_output=True,
                          text=True)
    assert proc.returncode == 0, proc.stderr[-6000:]
    assert compiled(python, tmp_path)


def test_build_from_sdist_with_index(index, sdist, tmp_path):
    """build itself comes from the index; its isolated environment too."""
    env = index_env(index, tmp_path)
    python = make_venv(tmp_path / "venv")
    subprocess.run([str(python), "-m", "pip", "install", "-q", "build"], env=env, check=True)
    with tarfile.open(sdist) as archive:
        archive.extractall(tmp_path, filter="data")
    [source] = tmp_path.glob("greeter-*/")
    proc = subprocess.run([str(python), "-m", "build", "--wheel", "--outdir", str(tmp_path / "dist"), str(source)],
                          env=env, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-4000:]
    [wheel] = (tmp_path / "dist").glob("greeter-*.whl")
    assert f"-{TAG}-{TAG}-manylinux_" in wheel.name
    target = make_venv(tmp_path / "target")
    subprocess.run([str(target), "-m", "pip", "install", "-q", "--no-deps", str(wheel)], env=env, check=True)
    assert compiled(target, tmp_path)


def test_installing_page_index_route(index, tmp_path):
    """The installing page's first route, as written, against the index;
    then the hooks page's call in the Quick start's project."""
    env = index_env(index, tmp_path)
    (tmp_path / "home").mkdir()
    env["PATH"] = f"{os.path.dirname(sys.executable)}:{env['PATH']}"
    bash(here(INDEX_ROUTE).replace("python3 -m venv", f"{sys.executable} -m venv"), tmp_path, env)
    shown = bash(". .venv/bin/activate\npython -c 'import kolvex, nuitka, mypy; print(kolvex.__version__)'",
                 tmp_path, env).stdout
    assert shown.split() == ["1.0.0"]
    project = QUICK_START.rsplit("\n", 1)[0]
    shown = bash(f". .venv/bin/activate\n{project}\n{HOOK_CALL}", tmp_path, env).stdout
    assert shown.splitlines()[-1] == "[] hello-0.1.0-py3-none-any.whl"
    assert (tmp_path / "hello" / "dist" / "hello-0.1.0-py3-none-any.whl").is_file()


PUBLISHING = page("publishing")
CI_WHEEL = block(PUBLISHING, "## A release workflow")
WORKFLOW = block(PUBLISHING, "## A release workflow", "```yaml\n")


def test_release_workflow_commands(index, tmp_path):
    """The publishing page's workflow, where it can run here: its sdist step
    and its ci/wheel script as written, in a library's checkout, for this
    interpreter on x86_64, with kolvex from the index server."""
    assert 'python: ["3.11", "3.12", "3.13", "3.14", "3.15"]' in WORKFLOW
    assert 'platform: ["linux/amd64", "linux/arm64", "linux/arm/v7"]' in WORKFLOW
    assert WORKFLOW.count(" sh ci/wheel") == 1 and "secrets.KOLVEX_CACHE_SIGNING_KEY" in WORKFLOW
    [sdist_step] = re.findall(r"^      - run: (python -m pip install build && .*)$", WORKFLOW, re.M)
    env = index_env(index, tmp_path)
    runner = make_venv(tmp_path / "runner")  # the job's python
    env.update(PATH=f"{runner.parent}:{env['PATH']}", LIBRARY="greeter")
    project = copy_example("greeter", tmp_path)
    (project / "ci").mkdir()
    (project / "ci" / "wheel").write_text(CI_WHEEL + "\n")
    bash(sdist_step, project, env)
    proc = subprocess.run(["sh", "ci/wheel"], cwd=project, env=env, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-4000:]
    [wheel, sdist] = sorted(p.name for p in (project / "dist").iterdir())
    assert sdist == "greeter-0.3.1.tar.gz"
    assert wheel.startswith(f"greeter-0.3.1-{TAG}-{TAG}-manylinux_") and wheel.endswith("_x86_64.whl")
    assert f"{wheel} is consistent with" in " ".join(proc.stdout.split())
