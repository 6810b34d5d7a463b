"""The loader's operations on hostile input: each case in a fresh interpreter,
since a wrong answer here can recurse, re-run a module or close a descriptor."""

import shutil
import sys
import sysconfig
from pathlib import Path

import pytest

import kolvex

from conftest import run_python

SO_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
EXTENSION_FILE = Path(kolvex.__spec__.origin).parent.parent / f"kolvex{SO_SUFFIX}"

# Runs one expression against the imported package, after `setup`; prints its
# outcome (the value's repr or the exception's type name), whether sys.modules
# is exactly as it was, and the value of `after`.
HARNESS = """
import importlib, os, sys, types
import kolvex
L = type(kolvex.__loader__)
{setup}
before = dict(sys.modules)
try:
    result = repr({expression})
except BaseException as e:
    result = type(e).__name__
now = dict(sys.modules)
same = set(now) == set(before) and all(now[k] is before[k] for k in before)
print(result, same, {after}, sep="\\n")
"""


def outcome(expression, setup="", after="True"):
    code = HARNESS.format(expression=expression, setup=setup, after=after)
    result, same, checked = run_python(code).stdout.splitlines()
    assert same == "True", "sys.modules changed"
    assert checked == "True"
    return result


# A name that is not exactly a row is not a row.
NUL_NAMES = [
    ("L.find_spec('kolvex\\x00')", "None"),
    ("L.find_spec('kolvex\\x00anything')", "None"),
    ("L.find_spec('kolvex.build\\x00')", "None"),
    ("L.find_spec('kolvex\\x00.build')", "None"),
    ("L.is_package('kolvex\\x00')", "None"),
    ("L.is_package('kolvex.setup\\x00x')", "None"),
    ("L.find_module('kolvex.setup\\x00')", "None"),
    ("L.find_module('kolvex\\x00', None)", "None"),
    ("L.get_resource_reader('kolvex\\x00x')", "RuntimeError"),
    ("L.load_module('kolvex.setup\\x00x')", "ImportError"),
    ("L.load_module('kolvex\\x00')", "ImportError"),
    ("L.exec_module(types.ModuleType('kolvex.build\\x00'))", "None"),
    ("L.exec_module(types.ModuleType('kolvex\\x00'))", "None"),
    ("type(L.create_module(types.SimpleNamespace(name='kolvex\\x00'))).__name__", "'module'"),
    ("importlib.import_module('kolvex\\x00')", "ModuleNotFoundError"),
    ("importlib.import_module('kolvex.setup\\x00x')", "ModuleNotFoundError"),
    ("L.sys_path_hook(os.path.dirname(kolvex.__file__) + '\\x00')", "ImportError"),
]

# A str with lone surrogates has no UTF-8 form and so is no row's name either:
# the finder answers as for any name it does not serve, and the import system
# goes on to the other finders.
SURROGATE_NAMES = [
    ("L.find_spec('\\udcff')", "None"),
    ("L.find_spec('kolvex\\ud800')", "None"),
    ("L.find_spec('\\ud800.build')", "None"),
    ("L.find_spec('kolvex.\\ud800')", "None"),
    ("L.is_package('\\ud800')", "None"),
    ("L.find_module('\\ud800')", "None"),
    ("type(L.create_module(types.SimpleNamespace(name='\\udcff'))).__name__", "'module'"),
    ("L.exec_module(types.ModuleType('kolvex\\ud800'))", "None"),
    ("L.get_resource_reader('\\ud800')", "RuntimeError"),
    ("L.load_module('\\ud800')", "ImportError"),
    ("importlib.import_module('\\ud800')", "ModuleNotFoundError"),
    ("importlib.import_module('kolvex.\\ud800')", "ModuleNotFoundError"),
]


@pytest.mark.parametrize("expression, expected", NUL_NAMES + SURROGATE_NAMES)
def test_a_name_that_is_not_exactly_a_row_names_no_row(expression, expected):
    assert outcome(expression) == expected


def test_reader_error_names_the_whole_name():
    out = run_python(
        """
        import kolvex
        try:
            type(kolvex.__loader__).get_resource_reader("kolvex\\x00x")
        except RuntimeError as e:
            print(repr(str(e)))
        """
    ).stdout.strip()
    assert out == repr("Requested resource reader for unhandled module kolvex\x00x")


# Names that are str subclasses, plain or with a raising __eq__ and __hash__:
# converted to exact str before they reach the table or a module object.
STR_SUBCLASS_SETUP = """
class S(str):
    pass
class H(str):
    def __eq__(self, other):
        raise RuntimeError("__eq__")
    def __hash__(self):
        raise RuntimeError("__hash__")
"""

STR_SUBCLASS_NAMES = [
    # This one aborted the interpreter on 3.13.
    ("type(L.create_module(types.SimpleNamespace(name=S('kolvex')))).__name__", "'module'"),
    ("type(L.create_module(types.SimpleNamespace(name=S('kolvex'))).__name__).__name__", "'str'"),
    ("L.create_module(types.SimpleNamespace(name=H('kolvex.build'))).__name__", "'kolvex.build'"),
    ("type(L.create_module(types.SimpleNamespace(name=H('outside'))).__name__).__name__", "'str'"),
    ("L.find_spec(H('kolvex.build')).name", "'kolvex.build'"),
    ("type(L.find_spec(S('kolvex.setup')).name).__name__", "'str'"),
    ("L.find_spec(H('kolvex.nothing'))", "None"),
    ("L.is_package(H('kolvex'))", "True"),
    ("L.find_module(H('outside'))", "None"),
    ("L.load_module(H('kolvex.build')) is sys.modules['kolvex.build']", "True"),
    ("L.exec_module(types.ModuleType(H('kolvex.nothing')))", "None"),
    ("type(L.get_resource_reader(H('kolvex'))).__name__", "'FileReader'"),
]


@pytest.mark.parametrize("expression, expected", STR_SUBCLASS_NAMES)
def test_str_subclass_names_become_exact_str(expression, expected):
    assert outcome(expression, STR_SUBCLASS_SETUP) == expected


@pytest.fixture
def search_dir(tmp_path, probe_extension):
    """A directory holding a real extension file, a plain file "a" and a
    subdirectory with another copy of the extension file."""
    shutil.copy(probe_extension, tmp_path / probe_extension.name)
    (tmp_path / "sub").mkdir()
    shutil.copy(probe_extension, tmp_path / "sub" / probe_extension.name)
    (tmp_path / "a").write_bytes(b"")
    return tmp_path


# The extension-file search: a name component, a __path__ entry or an
# extension suffix that the file system would cut short or read as several
# entries finds nothing. Suffixes None: the interpreter's own.
EXTENSION_SEARCH = [
    ("[D]", None, "kolvex._probe", "'found'"),
    ("[D + '/_probe' + SUFFIX + '\\x00']", None, "kolvex._probe", "None"),
    ("[D + '\\x00/elsewhere']", None, "kolvex._probe", "None"),
    ("[D]", None, "kolvex.a\\x00b", "None"),
    ("[D]", None, "kolvex.sub/_probe", "None"),
    ("[D]", "[SUFFIX + '\\x00junk']", "kolvex._probe", "None"),
    ("[D]", "['\\x00', SUFFIX]", "kolvex._probe", "'found'"),
]


@pytest.mark.parametrize("path, suffixes, name, expected", EXTENSION_SEARCH)
def test_extension_search_takes_only_whole_entries(search_dir, path, suffixes, name, expected):
    setup = f"D = {str(search_dir)!r}; SUFFIX = {SO_SUFFIX!r}; kolvex.__path__[:] = {path}"
    if suffixes is not None:
        setup += f"\nimport importlib.machinery\nimportlib.machinery.EXTENSION_SUFFIXES[:] = {suffixes}"
    expression = f"'found' if L.find_spec('{name}') else None"
    assert outcome(expression, setup) == expected


# An empty __path__ entry is the working directory, as it is to the path
# finder (it once meant "/"); str subclasses as entries are searched as text.
# path, the working directory (below D, or "/"), where the file is found
# (below D) or None.
EMPTY_AND_SUBCLASS_ENTRIES = [
    ("['']", "", ""),
    ("['']", "sub", "sub"),
    ("['']", "/", None),
    ("[S('')]", "", ""),
    ("[H(D)]", "/", ""),
    ("[H(''), D]", "/", ""),
]


@pytest.mark.parametrize("path, cwd, found", EMPTY_AND_SUBCLASS_ENTRIES)
def test_extension_search_empty_entry_is_the_working_directory(search_dir, path, cwd, found):
    where = "'/'" if cwd == "/" else f"os.path.join(D, {cwd!r})"
    setup = (f"D = {str(search_dir)!r}\n{STR_SUBCLASS_SETUP}\n"
             f"os.chdir({where})\nkolvex.__path__[:] = {path}")
    expression = "getattr(L.find_spec('kolvex._probe'), 'origin', None)"
    expected = None if found is None else str(search_dir / found / f"_probe{SO_SUFFIX}")
    assert outcome(expression, setup) == repr(expected)


# Bad arguments get a clear exception; nothing is registered, read or closed.
BAD_INPUT = [
    ("L.exec_module(types.SimpleNamespace(__name__='kolvex'))", "TypeError"),
    ("L.exec_module(types.SimpleNamespace(__name__='kolvex.build'))", "TypeError"),
    ("L.exec_module(types.SimpleNamespace(__name__='kolvex.setup'))", "TypeError"),
    ("L.get_data(FD)", "TypeError"),
    ("L.get_data(0)", "TypeError"),
    ("L.get_data(1)", "TypeError"),
    ("L.get_data(False)", "TypeError"),
    ("L.get_data(None)", "TypeError"),
    ("L.get_data(2.5)", "TypeError"),
    ("L.get_data(BadPath())", "TypeError"),
    ("L.get_data(FILE)", "b'kolvex data'"),
    ("L.get_data(FILE.encode())", "b'kolvex data'"),
    ("L.get_data(pathlib.Path(FILE))", "b'kolvex data'"),
    ("L.get_data(FILE + '\\x00')", "ValueError"),
]

BAD_INPUT_SETUP = """
import pathlib, tempfile
class BadPath:
    def __fspath__(self):
        return 3
FILE = os.path.join(tempfile.mkdtemp(), "data.bin")
with open(FILE, "wb") as f:
    f.write(b"kolvex data")
FD = os.open(FILE, os.O_RDONLY)
"""

# The descriptors that no call may read or close.
STILL_OPEN = "all(os.fstat(fd) is not None for fd in (0, 1, 2, FD))"


@pytest.mark.parametrize("expression, expected", BAD_INPUT)
def test_loader_operations_on_bad_input(expression, expected):
    assert outcome(expression, BAD_INPUT_SETUP, STILL_OPEN) == expected


# The extension file itself loaded under a name with a NUL, as the standard
# extension-file loader allows up to 3.13: refused before anything is
# installed, so the plain import still works afterwards. From 3.14 on the
# interpreter's own loader refuses the name before the module is entered.
PACKAGE_UNDER_NAME = """
import importlib.machinery, importlib.util, sys
name, file = sys.argv[1].encode().decode("unicode_escape"), sys.argv[2]
loader = importlib.machinery.ExtensionFileLoader(name, file)
spec = importlib.util.spec_from_loader(name, loader)
try:
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    loader.exec_module(module)
except (ImportError, ValueError) as e:
    print(type(e).__name__, e)
finders = [f for f in sys.meta_path if type(f).__name__ == "kolvex_module_loader"]
import kolvex
print(len(finders), kolvex.build.__name__)
"""


@pytest.mark.parametrize("name", ["kolvex\x00", "outer\x00.kolvex", "kolvex\x00.kolvex"])
def test_package_under_a_name_with_a_nul_is_refused(name):
    escaped = name.encode("unicode_escape").decode()
    lines = run_python(PACKAGE_UNDER_NAME, args=[escaped, str(EXTENSION_FILE)]).stdout.splitlines()
    if sys.version_info >= (3, 14):
        refusal = "ValueError embedded null character"
    else:
        refusal = f"ImportError cannot import the package as {name!r}: the name holds a NUL"
    assert lines == [refusal, "0 kolvex.build"]


# An argument given by keyword is held by the call's keyword dict alone; code
# that the operation runs (a property, __bool__) can empty that dict. The
# operation holds its own reference, so what it reads afterwards is still the
# argument.
UNHELD_SETUP = """
import gc
D = {search_dir!r}
def cut(obj):
    for holder in gc.get_referrers(obj):
        if type(holder) is dict and len(holder) == 1 and next(iter(holder.values())) is obj:
            holder.clear()
class Unheld:
    __file__ = "F"
    def __init__(self, name, origin=None):
        self.value = name
        self.origin = origin
    @property
    def __name__(self):
        cut(self)
        return self.value
    name = __name__
class UnheldPrefix(str):
    def __bool__(self):
        cut(self)
        return True
kolvex.__path__[:] = [D]
ORIGIN = L.find_spec("kolvex._probe").origin
"""

UNHELD_ARGUMENTS = [
    ("L.module_repr(**{'module': Unheld('x')})", repr("<module 'x' from 'F'>")),
    ("L.exec_module(**{'module': Unheld('kolvex.setup')})", "TypeError"),
    ("type(L.create_module(**{'spec': Unheld('kolvex._probe', ORIGIN)})).__name__", "'module'"),
    ("kolvex.__loader__.iter_modules(**{'prefix': UnheldPrefix('p.')})",
     "[('p.build', False), ('p.setup', False), ('p.check', False)]"),
]


@pytest.mark.parametrize("expression, expected", UNHELD_ARGUMENTS)
def test_keyword_arguments_stay_held_while_the_operation_runs(search_dir, expression, expected):
    setup = UNHELD_SETUP.format(search_dir=str(search_dir))
    assert outcome(expression, setup) == expected
