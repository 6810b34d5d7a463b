"""A compiled build names the modules Nuitka kept as bytecode inside the
native module (its compilation report gives each module's kind), after a
compile and after a result-cache hit alike; a build whose modules were all
compiled says nothing of the kind."""

import pytest

from conftest import run_python

FILES = {
    "pyproject.toml": '[build-system]\nrequires = ["kolvex[compile]"]\nbuild-backend = "kolvex"\n',
    "src/kept/__init__.py": '__version__ = "1.0"\n\nfrom . import util, more\n',
    "src/kept/util.py": "def twice(x: int) -> int:\n    return 2 * x\n",
    "src/kept/more.py": "def thrice(x: int) -> int:\n    return 3 * x\n",
}

# The build through the hook; with sys.argv[2] set, the report Nuitka's build
# command reads marks those modules as kept as bytecode, as Nuitka writes it
# for a module it judged not worth compiling.
BUILD = """
import sys
import nuitka.distutils.DistutilsCommands as commands

marked = set(sys.argv[2].split(",")) if len(sys.argv) > 2 else set()
reader = commands.parseCompilationReport

def marking_reader(filename):
    report = reader(filename)
    for node in report.findall("module"):
        if node.attrib["name"] in marked:
            node.attrib["kind"] = "Uncompiled" + node.attrib["kind"].removeprefix("Compiled")
    return report

commands.parseCompilationReport = marking_reader
import kolvex
print(kolvex.build_wheel(sys.argv[1]))
"""


@pytest.mark.parametrize(
    "marked, said",
    [
        ((), None),
        (("kept.util",), "kept: 1 of its 3 modules ship as bytecode inside the native module, not compiled, "
                         'as Nuitka decided (experimental = "no-unworthy" in [tool.kolvex.nuitka] compiles them): '
                         "kept.util"),
        (("kept.more", "kept.util"), "kept: 2 of its 3 modules ship as bytecode inside the native module, "
                                     'not compiled, as Nuitka decided (experimental = "no-unworthy" in '
                                     "[tool.kolvex.nuitka] compiles them): kept.more, kept.util"),
    ],
    ids=["all compiled", "one kept", "two kept, sorted"],
)
def test_bytecode_modules_named(compiling_build, project, tmp_path, marked, said):
    root = project(FILES)
    args = [str(tmp_path / "dist")] + ([",".join(marked)] if marked else [])
    proc = run_python(BUILD, cwd=root, args=args)
    lines = [line for line in proc.stderr.splitlines() if "as bytecode" in line]
    assert lines == ([] if said is None else ["kolvex: " + said]), proc.stderr[-3000:]
