"""mypy's stubgen in a child process of the build: the backend's own process
never imports mypy, and the wheels are the ones stubgen run in the process
gives (the way it runs when the process has mypy loaded already)."""

import hashlib
import os
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from conftest import copy_example, run_python, write_tree

EPOCH = "1700000000"

# kolvex's build_wheel hook in a fresh interpreter; with "in-process" mypy's
# stubgen is imported first, so the stubs are written in this process.
HOOK = """
import os, sys
dist, mode = sys.argv[1], sys.argv[2]
if mode == "in-process":
    import mypy.stubgen
import kolvex
print(kolvex.build_wheel(dist))
print("mypy loaded:", any(name == "mypy" or name.startswith("mypy.") for name in sys.modules))
"""

COMPILED_EXAMPLES = ["greeter", "typical", "tuned", "configured"]


@pytest.fixture(scope="module")
def example_wheels(compiling_build, tmp_path_factory):
    """Every compiled example built both ways, the two ways side by side,
    each with a cache of its own so that both compile. One example at a time:
    eight compiles at once can exhaust the memory of a machine that runs
    other suites beside this one."""
    base = tmp_path_factory.mktemp("stubgen-examples")
    built = {}
    for name in COMPILED_EXAMPLES:
        running = []
        for mode in ("child", "in-process"):
            where = base / mode
            where.mkdir(exist_ok=True)
            project = copy_example(name, where)
            tmp = where / f"tmp-{name}"
            tmp.mkdir()
            env = {
                **os.environ,
                "SOURCE_DATE_EPOCH": EPOCH,
                "KOLVEX_CACHE_DIR": str(where / f"cache-{name}"),
                "TMPDIR": str(tmp),
            }
            proc = subprocess.Popen(
                [sys.executable, "-c", HOOK, str(where / f"dist-{name}"), mode],
                cwd=project,
                env=env,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
            )
            running.append((mode, where, tmp, proc))
        for mode, where, tmp, proc in running:
            out, err = proc.communicate()
            assert proc.returncode == 0, f"{name} {mode}:\n{out}\n{err[-4000:]}"
            wheel_name, loaded = out.strip().splitlines()[-2:]
            built[name, mode] = (where / f"dist-{name}" / wheel_name, loaded, sorted(os.listdir(tmp)))
    return built


@pytest.mark.parametrize("name", COMPILED_EXAMPLES)
def test_child_stubgen_gives_the_in_process_wheel(example_wheels, name):
    child, child_loaded, child_tmp = example_wheels[name, "child"]
    ours, in_process_loaded, _ = example_wheels[name, "in-process"]
    assert child.read_bytes() == ours.read_bytes()
    with zipfile.ZipFile(child) as z:
        assert any(n.endswith(".pyi") for n in z.namelist())
    # The backend's process never imported mypy, and left no directory behind.
    assert (child_loaded, in_process_loaded) == ("mypy loaded: False", "mypy loaded: True")
    assert child_tmp == []


# BuildPy.run called directly, outside a build: the child is waited for at once.
RUN = """
import subprocess, sys, types
import kolvex.setup as ks
import nuitka.distutils.DistutilsCommands as commands

class Base:
    def run(self):
        print("base ran")

    def find_all_modules(self):
        # (package, module, file) of each module that ships, as build_py gives them.
        import pathlib
        return [(".".join(p.parent.relative_to("src").parts), p.stem, str(p))
                for p in sorted(pathlib.Path("src").rglob("*.py"))]

started = []
popen = subprocess.Popen
def recording_popen(argv, *args, **kwargs):
    started.append(argv)
    return popen(argv, *args, **kwargs)
subprocess.Popen = recording_popen

made = []
ks.setup = lambda **kw: made.append(kw["cmdclass"]["build_py"])
ks.build_py = Base
ks.create()
cmd = made[0]()
cmd.dry_run = False
cmd.build_lib = sys.argv[1]
cmd.distribution = types.SimpleNamespace(cmdclass={"build": commands.build})
try:
    cmd.run()
except Exception as error:
    print("error:", error)
print("children:", sum("stubgen" in " ".join(argv) for argv in started))
print("mypy loaded:", "mypy" in sys.modules)
"""

RUN_CASES = {
    "stubs written": (
        {"src/pkg/__init__.py": "def f(x: int) -> int:\n    return x\n", "src/pkg/m.py": "y = 1\n"},
        ["pkg/__init__.pyi", "pkg/m.pyi"],
        ["base ran", "children: 1"],
    ),
    "every module has its own stub": (
        {"src/pkg/__init__.py": "", "src/pkg/__init__.pyi": "", "src/pkg/m.py": "", "src/pkg/m.pyi": ""},
        [],
        ["base ran", "children: 0"],
    ),
    # Code that compiles: the failure is stubgen's own, with the way around it.
    "stubgen fails": (
        {"src/pkg/__init__.py": "", "src/pkg/m.py": "", "src/pkg/m/__init__.py": ""},
        [],
        ["error: mypy's stubgen failed (exit status 1):", "children: 1"],
    ),
    # Code that does not compile stops before stubgen, and stubs are not the way around it.
    "a module does not compile": (
        {"src/pkg/__init__.py": "", "src/pkg/m.py": "x = 1\ndef f(:\n"},
        [],
        ["error: src/pkg/m.py, line 2: invalid syntax: the module does not compile under Python "
         f"{sys.version_info[0]}.{sys.version_info[1]}, so a compiled wheel would ship it as a native module "
         "that raises SyntaxError when imported; mend the module", "children: 0"],
    ),
    # A module and a package of one name: stubgen stops, so the project turns stubs off.
    "stubs turned off": (
        {"src/pkg/__init__.py": "", "src/pkg/m.py": "", "src/pkg/m/__init__.py": "",
         "pyproject.toml": "[tool.kolvex]\nstubs = false\n"},
        [],
        ["base ran", "children: 0"],
    ),
}


# Modules kept as source and test packages: stubgen still reads them (the
# compiled modules' stubs may name what they take from them), but their
# stubs stay out of the build.
KEPT = {
    "pyproject.toml": '[tool.kolvex]\nsource = ["pkg.listed"]\n',
    "src/pkg/__init__.py": "from .listed import Z\n\n\ndef f(x: int) -> int:\n    return x\n",
    "src/pkg/m.py": "y = 1\n",
    "src/pkg/__main__.py": "print(1)\n",
    "src/pkg/tool.py": 'if __name__ == "__main__":\n    print(2)\n',
    "src/pkg/listed.py": "Z = 2\n",
    "src/pkg/sub/__init__.py": "",
    "src/pkg/sub/tests/__init__.py": "",
    "src/pkg/sub/tests/test_m.py": "def test() -> None:\n    pass\n",
    "src/pkg/tests.py": "",
    "src/tests/__init__.py": "",
    "src/tests/test_top.py": "",
}
RUN_CASES["kept as source and tests"] = (
    KEPT,
    ["pkg/__init__.pyi", "pkg/m.pyi", "pkg/sub/__init__.pyi"],
    ["base ran", "children: 1"],
)


@pytest.mark.parametrize("files, stubs, lines", RUN_CASES.values(), ids=RUN_CASES)
def test_build_py_run_with_stubgen_in_a_child(compiling_build, tmp_path, files, stubs, lines):
    # A version, without which create() stops before it makes the command class.
    project = write_tree(tmp_path / "project", {"pyproject.toml": "", "setup.cfg": "[metadata]\nversion = 1\n", **files})
    out_dir = tmp_path / "lib"
    out_dir.mkdir()
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    out = run_python(RUN, cwd=project, args=[str(out_dir)], env={"TMPDIR": str(tmp)}).stdout
    got = out.splitlines()
    assert got[0] == lines[0]
    assert got[-2:] == [lines[1], "mypy loaded: False"]
    assert sorted(str(p.relative_to(out_dir)) for p in out_dir.rglob("*.pyi")) == stubs
    assert os.listdir(tmp) == []
    if "failed" in lines[0]:
        # stubgen's own message, naming the file and the fault.
        assert 'error: Duplicate module named "pkg.m"' in out and "base ran" not in out
        # And the way to build without generated stubs.
        assert "stubs = false in [tool.kolvex] of pyproject.toml" in out
    else:
        assert "stubs = false" not in out


def test_stubgen_failure_fails_the_build_after_the_compile(compiling_build, tmp_path):
    """A real build whose stubgen fails (a stand-in mypy found first on
    sys.path) fails with stubgen's message, and leaves no child's directory."""
    project = copy_example("greeter", tmp_path)
    fake = write_tree(
        tmp_path / "fake-mypy",
        {
            "mypy/__init__.py": "",
            "mypy/stubgen.py": """\
                def parse_options(args):
                    return args

                def generate_stubs(options):
                    raise SystemExit("stand-in stubgen refuses " + options[-1])
                """,
        },
    )
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    proc = run_python(
        f"import sys; sys.path.insert(0, {str(fake)!r})\n" + HOOK,
        cwd=project,
        args=[str(tmp_path / "dist"), "child"],
        env={"TMPDIR": str(tmp), "SOURCE_DATE_EPOCH": EPOCH},
        check=False,
    )
    assert proc.returncode != 0
    assert "mypy's stubgen failed (exit status 1):\nstand-in stubgen refuses src/" in proc.stderr
    assert os.listdir(tmp) == []
    assert not (tmp_path / "dist").exists() or list((tmp_path / "dist").iterdir()) == []


# A module with a syntax error, imported by __init__.py or not: a compiled
# build stops before stubgen and the compile, in-process stubgen or not,
# naming the file, the line and the message; a plain build is setuptools' own.
# setup.cfg gives every field, so the package itself never runs for its metadata.
BROKEN = {
    "pyproject.toml": "",
    "setup.cfg": "[metadata]\nname = my-pkg\nversion = 1.0\nauthor = Ann\ndescription = Formats.\n",
    "src/my_pkg/formats.py": "x = 1\ndef parse(:\n    pass\n",
}
SYNTAX_CASES = {
    "unimported": {**BROKEN, "src/my_pkg/__init__.py": ""},
    "imported": {**BROKEN, "src/my_pkg/__init__.py": "from . import formats\n"},
}
BUILD_HOOK = """
import sys
dist, mode = sys.argv[1], sys.argv[2]
if mode == "in-process":
    import mypy.stubgen
import kolvex
print(kolvex.build_wheel(dist, {"--no-compile": ""} if mode == "plain" else None))
"""


@pytest.mark.parametrize("mode", ["child", "in-process", "plain"])
@pytest.mark.parametrize("files", SYNTAX_CASES.values(), ids=SYNTAX_CASES)
def test_a_syntax_error_stops_a_compiled_build(compiling_build, tmp_path, files, mode):
    project = write_tree(tmp_path / "project", files)
    proc = run_python(BUILD_HOOK, cwd=project, args=[str(tmp_path / "dist"), mode], check=False)
    if mode == "plain":
        assert proc.returncode == 0, proc.stderr[-4000:]
        return
    assert proc.returncode != 0
    last = proc.stderr.strip().splitlines()[-1]
    assert last == (
        "Exception: src/my_pkg/formats.py, line 2: invalid syntax: the module does not compile under Python "
        f"{sys.version_info[0]}.{sys.version_info[1]}, so a compiled wheel would ship it as a native module that "
        "raises SyntaxError when imported; mend the module"
    ), proc.stderr[-4000:]
    assert "stubs = false" not in proc.stderr and "Nuitka-Wheel: Building" not in proc.stderr


def test_in_process_stubgen_leaves_out_the_kept_modules_too(compiling_build, tmp_path):
    """With mypy loaded already, stubgen writes into the build directory
    itself: the kept modules' stubs go from there before the build goes on."""
    project = write_tree(tmp_path / "project", {"setup.cfg": "[metadata]\nversion = 1\n", **KEPT})
    out_dir = tmp_path / "lib"
    out_dir.mkdir()
    code = RUN.replace("import kolvex.setup as ks\n", "import mypy.stubgen\nimport kolvex.setup as ks\n", 1)
    got = run_python(code, cwd=project, args=[str(out_dir)]).stdout.splitlines()
    # stubgen says what it did on stdout, before the base class's run.
    assert got[-3:] == ["base ran", "children: 0", "mypy loaded: True"], got
    assert sorted(str(p.relative_to(out_dir)) for p in out_dir.rglob("*.pyi")) == [
        "pkg/__init__.pyi", "pkg/m.pyi", "pkg/sub/__init__.pyi"
    ]
    # The re-export from the kept module is in the compiled package's stub.
    assert "Z" in (out_dir / "pkg/__init__.pyi").read_text()
