"""The result cache of compiled packages, with real Nuitka builds.

One cold build fills a cache; each test works on its own copy of it. A build
that must not compile runs with Nuitka's compile helper replaced by one that
stops the build, so a miss costs no compile.
"""

import json
import os
import shutil
import stat
import subprocess
import sys
import time
import zipfile
from pathlib import Path

import pytest

from conftest import CACHED_BUILD as BUILD, run_python, write_tree

EPOCH = "1700000000"

PROJECT = {
    "src/cachepkg/__init__.py": '''\
        """A package for the cache tests."""

        __version__ = "1.0"
        __author__ = "Cache Tester"

        from cachepkg.core import twice
        ''',
    "src/cachepkg/py.typed": "",
    "src/cachepkg/core.py": "def twice(x: int) -> int:\n    return 2 * x\n",
}


def build_env(cache, **extra):
    env = {"SOURCE_DATE_EPOCH": EPOCH, "KOLVEX_CACHE_DIR": str(cache)}
    env.update(extra)
    return env


def build(project, cache, dist, *, prelude="", refuse=False, env=None, unset=(), check=True):
    proc = run_python(
        BUILD.format(prelude=prelude),
        cwd=project,
        env={**build_env(cache, REFUSE="1" if refuse else ""), **(env or {})},
        unset=unset,
        args=[str(dist)],
        check=check,
    )
    return proc


def only_wheel(dist):
    [wheel] = Path(dist).glob("*.whl")
    return wheel


def entries(cache):
    """What the result cache keeps there, beside the C compiler cache's
    directory and the entries of stubs."""
    return sorted(p.name for p in Path(cache).iterdir() if p.name != "ccache" and p.suffix != ".stubs")


def stub_entries(cache):
    return sorted(Path(cache).glob("*.stubs"))


@pytest.fixture(scope="session")
def cold(compiling_build, tmp_path_factory):
    """A cold build into the default location, XDG_CACHE_HOME/kolvex."""
    base = tmp_path_factory.mktemp("cache-cold")
    project = write_tree(base / "project", PROJECT)
    xdg = base / "xdg"
    dist = base / "dist"
    out = run_python(
        BUILD.format(prelude=""),
        cwd=project,
        env={"SOURCE_DATE_EPOCH": EPOCH, "XDG_CACHE_HOME": str(xdg)},
        unset=["KOLVEX_CACHE_DIR", "KOLVEX_CACHE"],
        args=[str(dist)],
    ).stdout
    assert "BUILT" in out
    return project, xdg / "kolvex", only_wheel(dist)


@pytest.fixture
def warm(cold, tmp_path):
    """A copy of the cold build's project and cache for one test."""
    project, cache, wheel = cold
    shutil.copytree(project, tmp_path / "project", symlinks=True)
    shutil.copytree(cache, tmp_path / "cache")
    return tmp_path / "project", tmp_path / "cache", wheel


def test_cold_build_leaves_one_entry(cold):
    _, cache, _ = cold
    [entry] = entries(cache)
    assert entry.endswith(".entry")
    # and one of the stubs stubgen wrote, as private as the compiled one
    [stubs] = stub_entries(cache)
    assert stubs.read_bytes().startswith(b"kolvex-stubs 1\n")
    assert stat.S_IMODE(stubs.stat().st_mode) == 0o600


@pytest.mark.parametrize("where", ["same tree", "moved tree"])
def test_hit_skips_the_compiler_and_gives_the_same_wheel(warm, tmp_path, where):
    project, cache, cold_wheel = warm
    if where == "moved tree":
        # Another place, and no build directory left from before.
        moved = tmp_path / "elsewhere" / "project"
        shutil.copytree(project, moved)
        shutil.rmtree(moved / "build", ignore_errors=True)
        project = moved
    out = build(project, cache, tmp_path / "dist", refuse=True).stdout
    assert "BUILT" in out
    assert "STUBGEN 0" in out
    assert only_wheel(tmp_path / "dist").read_bytes() == cold_wheel.read_bytes()


SOABI_PATCH = """
import sysconfig
real_get_config_var = sysconfig.get_config_var
sysconfig.get_config_var = lambda name: "cpython-99-other" if name == "SOABI" else real_get_config_var(name)
"""

OPTION_PATCH = """
import setuptools
def setup(**kwargs):
    kwargs["command_options"]["nuitka"]["lto"] = "no"
    return setuptools.setup(**kwargs)
import kolvex.setup
kolvex.setup.setup = setup
"""

NUITKA_PATCH = """
import nuitka.Version
nuitka.Version.getNuitkaVersion = lambda: "0.0.1"
"""


# Each change, and whether it changes the stubs' key too: the stubs depend
# on the sources and the interpreter, not on how Nuitka compiles.
CHANGES = {
    "source edit": True,
    "file added": True,
    "option change": False,
    "interpreter ABI": True,
    "Nuitka version": False,
    "compiler flags": False,
    "Nuitka environment": False,
    # A module moved from the compile to the source list: its stub leaves the wheel.
    "kept as source": True,
}


@pytest.mark.parametrize("change", CHANGES)
def test_miss_after_an_input_change(warm, tmp_path, change):
    project, cache, _ = warm
    prelude, env = "", {}
    if change == "source edit":
        core = project / "src/cachepkg/core.py"
        core.write_text(core.read_text().replace("2 * x", "x + x"))
    elif change == "file added":
        (project / "src/cachepkg/extra.py").write_text("MORE = 1\n")
    elif change == "option change":
        prelude = OPTION_PATCH
    elif change == "interpreter ABI":
        prelude = SOABI_PATCH
    elif change == "Nuitka version":
        prelude = NUITKA_PATCH
    elif change == "compiler flags":
        env = {"CFLAGS": "-O1"}
    elif change == "kept as source":
        (project / "pyproject.toml").write_text('[tool.kolvex]\nsource = ["cachepkg.core"]\n')
    else:
        # Options Nuitka takes from its environment (where it keeps its own
        # caches is no such thing: see the remote cache's tests).
        env = {"NUITKA_EXTRA_OPTIONS": "--python-flag=no_docstrings"}
    out = build(project, cache, tmp_path / "dist", prelude=prelude, env=env, refuse=True).stdout
    assert "MISS" in out
    assert f"STUBGEN {int(CHANGES[change])}" in out


@pytest.mark.parametrize("setting", ["0", "off", "OFF", "false", "no"])
def test_switched_off(warm, tmp_path, setting):
    project, cache, _ = warm
    out = build(project, cache, tmp_path / "dist", env={"KOLVEX_CACHE": setting}, refuse=True)
    assert "MISS" in out.stdout
    assert "STUBGEN 1" in out.stdout


def test_unusable_cache_directory_builds_uncached(warm, tmp_path):
    project, _, _ = warm
    not_a_dir = tmp_path / "file"
    not_a_dir.write_text("")
    out = build(project, not_a_dir / "cache", tmp_path / "dist", refuse=True).stdout
    assert "MISS" in out


def test_bad_size_bound_is_a_clear_error(warm, tmp_path):
    project, cache, _ = warm
    proc = build(project, cache, tmp_path / "dist", env={"KOLVEX_CACHE_MAX_MB": "lots"},
                 refuse=True, check=False)
    assert proc.returncode != 0
    assert "KOLVEX_CACHE_MAX_MB must be a whole number of megabytes, not 'lots'" in proc.stderr


def corrupt(entry: Path, how: str):
    data = entry.read_bytes()
    if how == "flipped byte":
        middle = len(data) // 2
        data = data[:middle] + bytes([data[middle] ^ 0xFF]) + data[middle + 1 :]
    elif how == "truncated":
        data = data[: len(data) - 100]
    elif how == "extra bytes":
        data = data + b"x"
    elif how == "bad header":
        data = data.replace(b'"files"', b'"filez"', 1)
    else:
        data = b""
    entry.write_bytes(data)


@pytest.mark.parametrize("how", ["flipped byte", "truncated", "extra bytes", "bad header", "empty"])
def test_corrupt_entry_is_a_miss(warm, tmp_path, how):
    project, cache, _ = warm
    [entry] = Path(cache).glob("*.entry")
    corrupt(entry, how)
    out = build(project, cache, tmp_path / "dist", refuse=True).stdout
    assert "MISS" in out
    assert not entry.exists()


def test_corrupt_entry_is_rebuilt_and_old_entries_evicted(warm, tmp_path):
    project, cache, cold_wheel = warm
    [entry] = Path(cache).glob("*.entry")
    corrupt(entry, "flipped byte")
    # An old entry too big for the bound, a temporary file a dead build left
    # long ago, and one a running build is still writing.
    old = Path(cache) / ("0" * 64 + ".entry")
    old.write_bytes(b"x" * 2 * 1024 * 1024)
    dead = Path(cache) / ".tmp-dead01"
    dead.write_bytes(b"partial")
    long_ago = time.time() - 7200
    os.utime(old, (long_ago, long_ago))
    os.utime(dead, (long_ago, long_ago))
    live = Path(cache) / ".tmp-live01"
    live.write_bytes(b"partial")

    out = build(project, cache, tmp_path / "dist", env={"KOLVEX_CACHE_MAX_MB": "1"}).stdout
    assert "BUILT" in out
    assert only_wheel(tmp_path / "dist").read_bytes() == cold_wheel.read_bytes()
    assert entries(cache) == sorted([entry.name, live.name])
    out = build(project, cache, tmp_path / "dist2", refuse=True).stdout
    assert "BUILT" in out


def wheel_file(wheel, name):
    with zipfile.ZipFile(wheel) as z:
        return z.read(name).decode()


def test_edited_source_gets_new_stubs_kept_for_the_next_build(warm, tmp_path):
    project, cache, cold_wheel = warm
    assert "def twice(x: int) -> int" in wheel_file(cold_wheel, "cachepkg/core.pyi")
    core = project / "src/cachepkg/core.py"
    core.write_text("def twice(x: float) -> float:\n    return 2 * x\n")
    out = build(project, cache, tmp_path / "dist").stdout
    assert "BUILT" in out and "STUBGEN 1" in out
    edited = only_wheel(tmp_path / "dist")
    assert "def twice(x: float) -> float" in wheel_file(edited, "cachepkg/core.pyi")
    assert len(stub_entries(cache)) == 2
    # The next build of the edited tree starts no stubgen and ships the same.
    out = build(project, cache, tmp_path / "dist2", refuse=True).stdout
    assert "BUILT" in out and "STUBGEN 0" in out
    assert only_wheel(tmp_path / "dist2").read_bytes() == edited.read_bytes()


@pytest.mark.parametrize("how", ["flipped byte", "truncated", "extra bytes", "bad header", "empty"])
def test_corrupt_stubs_entry_is_made_again(warm, tmp_path, how):
    project, cache, cold_wheel = warm
    [stubs] = stub_entries(cache)
    good = stubs.read_bytes()
    corrupt(stubs, how)
    out = build(project, cache, tmp_path / "dist").stdout
    assert "BUILT" in out and "STUBGEN 1" in out
    assert only_wheel(tmp_path / "dist").read_bytes() == cold_wheel.read_bytes()
    assert stubs.read_bytes() == good


def test_stubs_entry_naming_a_path_outside_is_a_miss(warm, tmp_path):
    """A planted entry whose stub would land outside the build directory."""
    project, cache, cold_wheel = warm
    [stubs] = stub_entries(cache)
    data = stubs.read_bytes()
    head, _, rest = data.partition(b"\n")
    header, _, body = rest.partition(b"\n")
    planted = header.replace(b'"cachepkg/core.pyi"', b'"../../escaped.pyi"', 1)
    assert planted != header
    stubs.write_bytes(head + b"\n" + planted + b"\n" + body)
    out = build(project, cache, tmp_path / "dist").stdout
    assert "BUILT" in out and "STUBGEN 1" in out
    assert only_wheel(tmp_path / "dist").read_bytes() == cold_wheel.read_bytes()
    assert not list(tmp_path.rglob("escaped.pyi"))


def test_two_builds_racing_for_one_entry(cold, tmp_path):
    source, _, cold_wheel = cold
    cache = tmp_path / "cache"
    procs = []
    for name in ("one", "two"):
        project = write_tree(tmp_path / name, PROJECT)
        procs.append(
            subprocess.Popen(
                [sys.executable, "-c", BUILD.format(prelude=""), str(tmp_path / name / "dist")],
                cwd=project,
                env={**os.environ, **build_env(cache)},
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
            )
        )
    for proc in procs:
        out, err = proc.communicate()
        assert proc.returncode == 0, err
        assert "BUILT" in out
    wheels = [only_wheel(tmp_path / name / "dist").read_bytes() for name in ("one", "two")]
    assert wheels[0] == wheels[1] == cold_wheel.read_bytes()
    [entry] = entries(cache)
    assert entry.endswith(".entry")
    out = build(tmp_path / "one", cache, tmp_path / "dist3", refuse=True).stdout
    assert "BUILT" in out


# --- whom the cache trusts: only what the building user owns ----------------

OTHER_UID = 54321


def need_root(reason):
    if os.geteuid() != 0:
        pytest.skip(f"giving a file to another user needs root: {reason}")


def refusal(stderr):
    """The one line that says why the cache was not used."""
    lines = [line for line in stderr.splitlines() if line.startswith("kolvex:")]
    assert len(lines) == 1, stderr
    return lines[0]


def test_cold_build_keeps_entries_and_directories_private(cold):
    _, cache, _ = cold
    [entry] = Path(cache).glob("*.entry")
    assert stat.S_IMODE(entry.stat().st_mode) == 0o600
    # The cache directory and its parent were both made by the build.
    for made in (Path(cache), Path(cache).parent):
        assert stat.S_IMODE(made.stat().st_mode) == 0o700


@pytest.mark.parametrize(
    "how, problem",
    [
        ("owned by another user", "is owned by another user"),
        ("group-writable", "is writable by other users"),
        ("world-writable, sticky", "is writable by other users"),
        ("symbolic link", "is a symbolic link"),
    ],
)
def test_untrusted_cache_directory_is_not_used(warm, tmp_path, how, problem):
    # Each holds a good entry that a planted one would look like: before,
    # the build was a hit from it.
    project, cache, _ = warm
    named = cache
    if how == "owned by another user":
        need_root("a directory of another uid")
        for path in [cache, *cache.iterdir()]:
            os.chown(path, OTHER_UID, -1)
    elif how == "group-writable":
        cache.chmod(0o770)
    elif how == "world-writable, sticky":
        cache.chmod(0o1777)
    else:
        named = tmp_path / "link"
        named.symlink_to(cache)
    before = {str(p): p.lstat().st_mtime_ns for p in cache.rglob("*")}
    proc = build(project, named, tmp_path / "dist", refuse=True)
    assert "MISS" in proc.stdout
    line = refusal(proc.stderr)
    assert f"{named} {problem};" in line
    assert "KOLVEX_CACHE_DIR" in line or "chmod" in line
    # Nothing in it was touched, the C compiler cache's directory included.
    assert {str(p): p.lstat().st_mtime_ns for p in cache.rglob("*")} == before
    assert len(list(cache.glob("*.entry"))) == 1


def test_directories_made_on_the_way_are_private(warm, tmp_path):
    """What kolvex makes is the user's alone; a shared parent it did not make is not judged."""
    project, _, _ = warm
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o777)
    # The parent exists and is not kolvex's: it is not judged; the cache
    # directory is made below it, private.
    proc = build(project, shared / "a" / "cache", tmp_path / "dist", refuse=True)
    assert "MISS" in proc.stdout
    assert "kolvex:" not in proc.stderr
    for made in (shared / "a", shared / "a" / "cache"):
        assert stat.S_IMODE(made.stat().st_mode) == 0o700


def test_unusable_cache_directory_says_why(warm, tmp_path):
    project, _, _ = warm
    not_a_dir = tmp_path / "file"
    not_a_dir.write_text("")
    proc = build(project, not_a_dir / "cache", tmp_path / "dist", refuse=True)
    assert "MISS" in proc.stdout
    assert f"{not_a_dir} cannot be used (Not a directory)" in refusal(proc.stderr)


@pytest.mark.parametrize("how", ["symbolic link to an entry", "owned by another user"])
def test_entry_that_is_not_ours_is_a_miss_left_alone(warm, tmp_path, how):
    project, cache, _ = warm
    [entry] = Path(cache).glob("*.entry")
    long_ago = time.time() - 7200
    if how == "symbolic link to an entry":
        # A valid entry outside the cache: a hit would ship it and touch it.
        planted = tmp_path / "planted.entry"
        shutil.move(entry, planted)
        os.utime(planted, (long_ago, long_ago))
        entry.symlink_to(planted)
    else:
        need_root("an entry of another uid")
        os.chown(entry, OTHER_UID, -1)
    proc = build(project, cache, tmp_path / "dist", refuse=True)
    assert "MISS" in proc.stdout
    assert "kolvex:" not in proc.stderr
    assert os.path.lexists(entry)
    if how == "symbolic link to an entry":
        assert entry.is_symlink()
        assert planted.stat().st_mtime == pytest.approx(long_ago)
    else:
        assert entry.stat().st_uid == OTHER_UID


def test_eviction_leaves_what_is_not_ours(warm, tmp_path):
    need_root("entries of another uid")
    project, cache, cold_wheel = warm
    [entry] = Path(cache).glob("*.entry")
    corrupt(entry, "flipped byte")
    long_ago = time.time() - 7200
    # Old and big enough to go if they were ours: a file of another user, a
    # link to a big file outside, a dead build's temporary file of another
    # user; and one old entry of ours, which does go.
    foreign = Path(cache) / ("1" * 64 + ".entry")
    foreign.write_bytes(b"x" * 2 * 1024 * 1024)
    os.chown(foreign, OTHER_UID, -1)
    outside = tmp_path / "outside"
    outside.write_bytes(b"y" * 2 * 1024 * 1024)
    link = Path(cache) / ("2" * 64 + ".entry")
    link.symlink_to(outside)
    foreign_temp = Path(cache) / ".tmp-foreign"
    foreign_temp.write_bytes(b"partial")
    os.chown(foreign_temp, OTHER_UID, -1)
    own = Path(cache) / ("0" * 64 + ".entry")
    own.write_bytes(b"z" * 2 * 1024 * 1024)
    for path in (foreign, foreign_temp, own):
        os.utime(path, (long_ago, long_ago))
    os.utime(link, (long_ago, long_ago), follow_symlinks=False)

    out = build(project, cache, tmp_path / "dist", env={"KOLVEX_CACHE_MAX_MB": "1"}).stdout
    assert "BUILT" in out
    assert only_wheel(tmp_path / "dist").read_bytes() == cold_wheel.read_bytes()
    assert entries(cache) == sorted([entry.name, foreign.name, link.name, foreign_temp.name])
    assert outside.stat().st_size == 2 * 1024 * 1024
    assert stat.S_IMODE(entry.stat().st_mode) == 0o600


# --- code from outside the package -------------------------------------------

FOLLOWING = {
    **PROJECT,
    "pyproject.toml": '[tool.kolvex.nuitka]\nfollow-import-to = ["extmod"]\n',
    "src/cachepkg/core.py": "import extmod\n\ndef twice(x: int) -> int:\n    return 2 * x\n",
}

# What the compiled package took in: extmod is compiled into it, so the
# wheel's module answers without extmod.py on the path.
SHIPPED = """
import sys
sys.path.insert(0, sys.argv[1])
import cachepkg, extmod
print(extmod.VALUE, extmod.__file__)
"""


def shipped_value(wheel, tmp_path):
    import zipfile

    unpacked = tmp_path / "unpacked"
    shutil.rmtree(unpacked, ignore_errors=True)
    zipfile.ZipFile(wheel).extractall(unpacked)
    out = run_python(SHIPPED, args=[str(unpacked)], unset=["PYTHONPATH"]).stdout.split()
    assert out[1].startswith(str(unpacked))  # nothing outside the wheel
    return out[0]


@pytest.fixture(scope="module")
def following(tmp_path_factory):
    """A package that Nuitka compiles together with extmod from PYTHONPATH."""
    base = tmp_path_factory.mktemp("cache-following")
    project = write_tree(base / "project", FOLLOWING)
    ext = write_tree(base / "ext", {"extmod.py": "VALUE = 1\n"})
    cache = base / "cache"
    out = build(project, cache, base / "dist", env={"PYTHONPATH": str(ext)}).stdout
    assert "BUILT" in out
    return project, ext, cache, only_wheel(base / "dist")


def test_followed_module_is_in_the_first_wheel(following, tmp_path):
    *_, wheel = following
    assert shipped_value(wheel, tmp_path) == "1"


def test_followed_module_edited_is_a_miss_and_the_new_code_ships(following, tmp_path):
    project, ext, cache, _ = following
    env = {"PYTHONPATH": str(ext)}
    out = build(project, cache, tmp_path / "dist", env=env, refuse=True).stdout
    assert "BUILT" in out  # unchanged: a hit
    (ext / "extmod.py").write_text("VALUE = 2\n")
    out = build(project, cache, tmp_path / "dist2", env=env, refuse=True).stdout
    assert "MISS" in out
    out = build(project, cache, tmp_path / "dist3", env=env).stdout
    assert "BUILT" in out
    assert shipped_value(only_wheel(tmp_path / "dist3"), tmp_path) == "2"
    # The new entry serves the new code; a vanished module is a miss.
    out = build(project, cache, tmp_path / "dist4", env=env, refuse=True).stdout
    assert "BUILT" in out
    assert shipped_value(only_wheel(tmp_path / "dist4"), tmp_path) == "2"
    (ext / "extmod.py").rename(ext / "extmod.py.gone")
    try:
        out = build(project, cache, tmp_path / "dist5", env=env, refuse=True).stdout
        assert "MISS" in out
    finally:
        (ext / "extmod.py.gone").rename(ext / "extmod.py")


# The module search path as the compiler's interpreter makes it is checked
# on lookup: the same name found elsewhere first is other code, while a new
# directory in front that holds no such module (as a front end's isolated
# build puts on PYTHONPATH each time) changes nothing.
SEARCH_PATHS = [
    ("another directory", ["other"], "MISS"),
    ("shadowed by one in front", ["other", "ext"], "MISS"),
    ("unrelated directory in front", ["empty", "ext"], "BUILT"),
]


@pytest.mark.parametrize("case, dirs, outcome", SEARCH_PATHS, ids=[c[0] for c in SEARCH_PATHS])
def test_module_search_path_on_lookup(following, tmp_path, case, dirs, outcome):
    project, ext, cache, _ = following
    write_tree(tmp_path / "other", {"extmod.py": (ext / "extmod.py").read_text()})
    (tmp_path / "empty").mkdir()
    places = {"ext": ext, "other": tmp_path / "other", "empty": tmp_path / "empty"}
    pythonpath = os.pathsep.join(str(places[d]) for d in dirs)
    out = build(project, cache, tmp_path / "dist", env={"PYTHONPATH": pythonpath},
                refuse=True).stdout
    assert outcome in out


# Trees Nuitka warns about: the project's own option leaves a module out;
# with two top-level packages, the second compiles ahead of its turn.
WARNING_PROJECTS = {
    "one package": {
        "pyproject.toml": '[tool.kolvex.nuitka]\nnofollow-import-to = "warnpkg.extra"\n',
        "src/warnpkg/__init__.py": '__version__ = "1.0"\n\nfrom warnpkg import extra\n',
        "src/warnpkg/extra.py": "X = 1\n",
    },
    "two packages side by side": {
        "pyproject.toml": '[project]\nname = "warnpkg"\nversion = "1.0"\n\n'
                          '[tool.kolvex.nuitka]\nnofollow-import-to = ["warnpkg.extra", "warnother.extra"]\n',
        "src/warnpkg/__init__.py": "from warnpkg import extra\n",
        "src/warnpkg/extra.py": "X = 1\n",
        "src/warnother/__init__.py": "from warnother import extra\n",
        "src/warnother/extra.py": "Y = 1\n",
    },
}
WARNED = {
    "one package": ["Nuitka-Inclusion:WARNING: Not allowed to include module 'warnpkg.extra'"],
    "two packages side by side": ["Nuitka-Inclusion:WARNING: Not allowed to include module 'warnother.extra'",
                                  "Nuitka-Inclusion:WARNING: Not allowed to include module 'warnpkg.extra'"],
}


def warnings_of(stderr):
    return [line for line in stderr.splitlines() if ":WARNING:" in line and not line.startswith("Nuitka-Scons:")]


@pytest.fixture(scope="module")
def warned(compiling_build, tmp_path_factory):
    """The cold build of a warning tree, made on first use: kind -> (project, cache, its warnings)."""
    built = {}

    def cold_build(kind):
        if kind not in built:
            base = tmp_path_factory.mktemp("cache-warned")
            project = write_tree(base / "project", WARNING_PROJECTS[kind])
            proc = build(project, base / "cache", base / "dist")
            assert "BUILT" in proc.stdout
            built[kind] = project, base / "cache", warnings_of(proc.stderr)
        return built[kind]

    return cold_build


@pytest.mark.parametrize("kind", list(WARNING_PROJECTS))
def test_a_hit_replays_the_warnings_of_the_compile(warned, tmp_path, kind):
    project, cache, cold_warnings = warned(kind)
    assert [w.split(" due to ")[0] for w in sorted(cold_warnings)] == WARNED[kind], cold_warnings
    proc = build(project, cache, tmp_path / "dist", refuse=True)
    assert "BUILT" in proc.stdout
    assert sorted(warnings_of(proc.stderr)) == sorted(cold_warnings)


def test_replayed_words_steer_no_terminal(warned, tmp_path):
    # An entry is no terminal's to steer: from a shared cache it could hold anything.
    project, cache, _ = warned("one package")
    shutil.copytree(cache, tmp_path / "cache")
    [entry] = [tmp_path / "cache" / name for name in entries(tmp_path / "cache")]
    data = entry.read_bytes()
    magic, rest = data.split(b"\n", 1)
    header, body = rest.split(b"\n", 1)
    fields = json.loads(header)
    fields["output"] = "Nuitka:WARNING: \x1b]0;owned\x07clear\x1b[2J here\r\n"
    entry.write_bytes(magic + b"\n" + json.dumps(fields).encode() + b"\n" + body)
    proc = build(project, tmp_path / "cache", tmp_path / "dist", refuse=True)
    assert "BUILT" in proc.stdout
    # Replaced, not dropped: what is left shows that something was there.
    assert "Nuitka:WARNING: ?]0;owned?clear?[2J here\n" in proc.stderr
    assert "\x1b" not in proc.stderr and "\x07" not in proc.stderr
