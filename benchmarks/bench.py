"""Build speed of kolvex side by side with its peers, as ratios.

Every pair is measured in the same run, interleaved, and reported as the
median of the per-run ratios with their spread (min-max):

- import: `import kolvex` against importing its dependencies alone;
- hooks: kolvex.setup's native functions against benchmarks/twin.py, the same
  logic in Python, with setup() and find_packages() replaced by stubs in both;
- plain wheels: kolvex --no-compile against setuptools.build_meta with a
  [project] table, on the same generated project;
- compiled wheels: kolvex against Nuitka's own backend (nuitka.distutils.Build)
  with kolvex's Nuitka options, cold (fresh trees, no cache of any kind on
  either side: empty kolvex and Nuitka caches, ccache switched off), then
  kolvex's rebuilds against its own cold build: the same tree unchanged,
  through the hook, through `python -m build` (sdist, then the wheel from it)
  and `pip wheel`, and after an edit of one module;
- three top-level packages: one kolvex build of a project with three packages
  against the same three packages built one after another.
- libraries (--only libraries, not in the default run; libraries.py):
  pygments, docutils and networkx from their sdists, as Nuitka decides and
  whole, cold against Nuitka's backend and `python -m nuitka`, kolvex's
  rebuild and one-file edit against its cold build, and peak memory.

Run through benchmarks/run, which makes the environment. The default (sizes
10, 30, 100; 5 compiled runs) takes about half an hour on 16 cores; --quick
(sizes 10 and 30, one compiled run) about 5 minutes.
"""

import argparse
import hashlib
import json
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

from harness import (
    CCACHE,
    HERE,
    KOLVEX_COMPILED,
    KOLVEX_PLAIN,
    NUITKA,
    NUITKA_OPTIONS,
    ROOT,
    SETUPTOOLS,
    build,
    ccache_note,
    clean_env,
    edit_one_module,
    make_project,
    no_cache_env,
    progress,
    pyproject,
    ratio_row,
    timed_python,
    timed_run,
)

# Ratios each row must stay at or below; the hooks and plain rows are guards.
TARGETS = {
    "hooks": 1.1,
    "plain": 0.85,
    "cold": 0.95,
    "cold-direct": 1.03,
    "rebuild-no-isolation": 0.10,
    "rebuild-over-floor": 0.10,
    "edit-rebuild": 0.5,
    "three-packages": 0.6,
}


# The front end's floor: a backend that does nothing but write an empty
# wheel (and a minimal sdist, for the routes that go through one), with the
# same build requirements as kolvex's projects.
FLOOR_BACKEND = '''\
import base64, hashlib, io, os, tarfile, zipfile

NAME, VERSION = "genpkg", "1.0.0"
META = f"Metadata-Version: 2.1\\nName: {NAME}\\nVersion: {VERSION}\\n"


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_sdist(sdist_directory, config_settings=None):
    name = f"{NAME}-{VERSION}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as tar:
        for path in ("pyproject.toml", "floor_backend.py"):
            tar.add(path, f"{NAME}-{VERSION}/{path}")
        info = tarfile.TarInfo(f"{NAME}-{VERSION}/PKG-INFO")
        info.size = len(META)
        tar.addfile(info, io.BytesIO(META.encode()))
    return name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    name = f"{NAME}-{VERSION}-py3-none-any.whl"
    dist_info = f"{NAME}-{VERSION}.dist-info"
    files = {f"{dist_info}/METADATA": META,
             f"{dist_info}/WHEEL": "Wheel-Version: 1.0\\nGenerator: floor\\nRoot-Is-Purelib: true\\nTag: py3-none-any\\n"}
    record = []
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w") as z:
        for path, text in files.items():
            z.writestr(path, text)
            digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()
            record.append(f"{path},sha256={digest},{len(text)}")
        record.append(f"{dist_info}/RECORD,,")
        z.writestr(f"{dist_info}/RECORD", "\\n".join(record) + "\\n")
    return name
'''


def make_floor_project(base: Path, modules: int) -> Path:
    project = make_project(base, modules, "kolvex")
    (project / "pyproject.toml").write_text(
        '[build-system]\nrequires = ["kolvex[compile]"]\nbuild-backend = "floor_backend"\n'
        'backend-path = ["."]\n')
    (project / "floor_backend.py").write_text(FLOOR_BACKEND)
    return project




IMPORT_KOLVEX = "import time; t = time.perf_counter(); import kolvex; print(time.perf_counter() - t)"
# What kolvex, kolvex.build and kolvex.setup import, and nothing of kolvex's own.
IMPORT_DEPS = (
    "import time; t = time.perf_counter(); "
    "import os.path, pathlib, typing, types, configparser, importlib.util, tomllib, "
    "setuptools, setuptools.build_meta, setuptools.command.build_py; "
    "print(time.perf_counter() - t)"
)


def bench_import(runs):
    ours, theirs = [], []
    for i in range(runs):
        pair = [(IMPORT_KOLVEX, ours), (IMPORT_DEPS, theirs)]
        for code, out in pair if i % 2 == 0 else reversed(pair):
            out.append(float(timed_python(code)[1]))
    return [ratio_row("import kolvex / its dependencies", ours, theirs, unit_scale=1e3, unit="ms")]


HOOK_CASES = [
    # label, function, arguments (as code), calls per round, configparser stubbed
    ("get_packages", "get_packages", "()", 20000, True),
    ("load_setup_meta", "load_setup_meta", "(m.SETUP_CFG, ['genpkg'])", 20000, True),
    ("create_no_compile", "create_no_compile", "()", 10000, True),
    ("create", "create", "()", 5000, True),
    ("create, real setup.cfg read, package module run", "create", "()", 1000, False),
]


class StubConfig:
    """ConfigParser's part that load_setup_meta uses, with no file behind it."""

    OPTIONS = {"name": "genpkg-dist", "version": "1.0"}

    def read(self, filenames):
        return []

    def has_option(self, section, option):
        return option in self.OPTIONS

    def get(self, section, option):
        return self.OPTIONS[option]

    def has_section(self, section):
        return False


def hooks_worker(rounds, case_index, scale):
    """In a fresh interpreter in the project directory: native against twin, one case."""
    sys.path.insert(0, str(HERE))
    import kolvex.setup as native
    import twin

    _label, func_name, arg_code, calls, stub_cfg = HOOK_CASES[case_index]
    calls = max(calls // scale, 50)
    for module in (native, twin):
        module.setup = lambda **kwargs: None
        module.find_packages = lambda where=".": ["genpkg", "genpkg.sub", "tests"]
        if stub_cfg:
            module.ConfigParser = StubConfig
    funcs = []
    for module in (native, twin):
        func = getattr(module, func_name)
        args = eval(arg_code, {"m": module})
        func(*args)  # the first call imports Nuitka and mypy
        funcs.append((func, args))
    times = ([], [])
    for r in range(rounds):
        for side in (0, 1) if r % 2 == 0 else (1, 0):
            func, args = funcs[side]
            start = time.perf_counter()
            for _ in range(calls):
                func(*args)
            times[side].append((time.perf_counter() - start) / calls)
    print(json.dumps(times))


def bench_hooks(work, rounds, scale):
    rows = []
    for index, (label, *_rest, stub_cfg) in enumerate(HOOK_CASES):
        project = make_project(work / "hooks", 4, "kolvex")
        _, out = timed_python(
            f"import sys; sys.path.insert(0, {str(HERE)!r}); import bench; "
            f"bench.hooks_worker({rounds}, {index}, {scale})",
            cwd=project,
        )
        native, python = json.loads(out)
        stubs = "setup, find_packages" + (", ConfigParser" if stub_cfg else "")
        rows.append(
            ratio_row(f"hooks: {label}, native / Python twin", native, python,
                      TARGETS["hooks"] if stub_cfg else None, unit_scale=1e6, unit="us",
                      note=f"stubbed: {stubs}")
        )
    return rows



def bench_plain(work, sizes, runs):
    rows = []
    for size in sizes:
        progress(f"plain wheels, {size} modules")
        ours, theirs = [], []
        for i in range(runs):
            steps = [("kolvex", KOLVEX_PLAIN, ours), ("setuptools", SETUPTOOLS, theirs)]
            for flavour, code, out in steps if i % 2 == 0 else reversed(steps):
                project = make_project(work / f"plain-{flavour}", size, flavour)
                out.append(build(project, code, work / "dist", clean_env())[0])
        rows.append(ratio_row(f"plain wheel, {size} modules: kolvex / setuptools", ours, theirs,
                              TARGETS["plain"]))
    return rows


def wheel_digest(dist):
    [wheel] = Path(dist).glob("*.whl")
    return hashlib.sha256(wheel.read_bytes()).hexdigest()


def frontend_env(env, wheelhouse):
    """The front ends' isolated build environments, installed offline from the wheelhouse."""
    env = dict(env)
    env.update(PIP_NO_INDEX="1", PIP_FIND_LINKS=str(wheelhouse), PIP_CONFIG_FILE=os.devnull,
               PIP_DISABLE_PIP_VERSION_CHECK="1")
    constraints = ROOT / "constraints.txt"
    if constraints.exists():
        env["PIP_CONSTRAINT"] = str(constraints)
    return env


def python_build(project, dist, env):
    """`python -m build`: the sdist, then the wheel from it."""
    if dist.exists():
        shutil.rmtree(dist)
    return timed_run([sys.executable, "-m", "build", "--outdir", str(dist), str(project)],
                     cwd=project, env=env)[0]


def pip_wheel(project, dist, env):
    if dist.exists():
        shutil.rmtree(dist)
    return timed_run([sys.executable, "-m", "pip", "wheel", "-q", "--no-deps", "-w", str(dist),
                      str(project)], cwd=project, env=env)[0]


def direct_nuitka(out):
    """`python -m nuitka` on the package itself with kolvex's options."""
    if out.exists():
        shutil.rmtree(out)
    argv = [sys.executable, "-m", "nuitka", "--mode=package", f"--output-dir={out}"]
    for key, value in NUITKA_OPTIONS.items():
        argv.append(f"--{key}" if value is True else f"--{key}={value}")
    return argv + ["genpkg"]


def bench_compiled(work, sizes, runs, wheelhouse):
    rows = []
    for size in sizes:
        series = {name: [] for name in
                  ("cold", "nuitka", "direct", "rebuilt", "build", "pip", "edit")}
        identical = True
        for i in range(runs):
            progress(f"compiled wheels, {size} modules, run {i + 1} of {runs}")
            kolvex_project = make_project(work / "compiled-kolvex", size, "kolvex")
            nuitka_project = make_project(work / "compiled-nuitka", size, "nuitka")
            # Cold, side by side: nothing cached on either side.
            steps = [(kolvex_project, KOLVEX_COMPILED, "cold", "kolvex"),
                     (nuitka_project, NUITKA, "nuitka", "nuitka")]
            for project, code, name, tag in steps if i % 2 == 0 else reversed(steps):
                env = no_cache_env(work, f"{tag}-{size}-{i}", peer=tag == "nuitka")
                if tag == "kolvex":
                    kolvex_env = env
                elapsed, digest = build(project, code, work / "dist", env)
                series[name].append(elapsed)
                if tag == "kolvex":
                    cold_digest = digest
            # The floor: Nuitka run directly on the package with the same options.
            direct_project = make_project(work / "compiled-direct", size, "kolvex")
            env = no_cache_env(work, f"direct-{size}-{i}", peer=True)
            series["direct"].append(timed_run(direct_nuitka(work / "direct-out"),
                                              cwd=direct_project / "src", env=env)[0])
            # kolvex's rebuilds with what its cold build left (the result cache).
            elapsed, digest = build(kolvex_project, KOLVEX_COMPILED, work / "dist", kolvex_env)
            series["rebuilt"].append(elapsed)
            identical &= digest == cold_digest
            fe_env = frontend_env(kolvex_env, wheelhouse)
            series["build"].append(python_build(kolvex_project, work / "dist-build", fe_env))
            series["pip"].append(pip_wheel(kolvex_project, work / "dist-pip", fe_env))
            identical &= wheel_digest(work / "dist-pip") == cold_digest
            edit_one_module(kolvex_project)
            series["edit"].append(build(kolvex_project, KOLVEX_COMPILED, work / "dist",
                                        kolvex_env)[0])
        note = "rebuilt wheels byte-identical to cold" if identical else "REBUILT WHEEL DIFFERS"
        cold = series["cold"]
        rows += [
            ratio_row(f"compiled cold, {size} modules: kolvex / Nuitka backend", cold,
                      series["nuitka"], TARGETS["cold"], note="no cache either side, " + ccache_note()),
            ratio_row(f"compiled cold, {size} modules: kolvex / python -m nuitka run directly", cold,
                      series["direct"], TARGETS["cold-direct"],
                      note="same options, no cache either side, " + ccache_note()),
            ratio_row(f"unchanged rebuild / cold, {size} modules: kolvex hook", series["rebuilt"],
                      cold, note=note),
            ratio_row(f"unchanged rebuild / cold, {size} modules: python -m build (sdist, wheel)",
                      series["build"], cold),
            ratio_row(f"unchanged rebuild / cold, {size} modules: pip wheel", series["pip"], cold),
            ratio_row(f"one-module-edit rebuild / cold, {size} modules: kolvex hook",
                      series["edit"], cold, TARGETS["edit-rebuild"],
                      note="ccache as the cold build left it" if CCACHE else "no ccache installed"),
        ]
    return rows


UV = shutil.which("uv", path=str(Path(sys.executable).parent))


def uv_env(env, wheelhouse, work):
    """uv's settings under which only the wheelhouse is seen, with a cache of
    its own that lasts the whole benchmark (as a developer's does)."""
    env = dict(env, UV_NO_CONFIG="1", UV_OFFLINE="1", UV_FIND_LINKS=str(wheelhouse),
               UV_CACHE_DIR=str(work / "uv-cache"), UV_PYTHON_DOWNLOADS="never")
    constraints = ROOT / "constraints.txt"
    if constraints.exists():
        env.update(UV_CONSTRAINT=str(constraints), UV_BUILD_CONSTRAINT=str(constraints))
    return env


# Every route a user takes to a wheel: (name, isolated, argv for a project and dist).
ROUTES = [
    ("python -m build --no-isolation", False,
     lambda project, dist, wh: [sys.executable, "-m", "build", "--no-isolation", "--outdir", dist, project]),
    ("python -m build", True,
     lambda project, dist, wh: [sys.executable, "-m", "build", "--outdir", dist, project]),
    ("python -m build --installer uv", True,
     lambda project, dist, wh: [sys.executable, "-m", "build", "--installer", "uv", "--outdir", dist, project]),
    ("uv build", True,
     lambda project, dist, wh: [UV, "build", "--offline", "--no-index", "--find-links", wh, "--python",
                                sys.executable, "--out-dir", dist, project]),
    ("pip wheel", True,
     lambda project, dist, wh: [sys.executable, "-m", "pip", "wheel", "-q", "--no-deps", "-w", dist, project]),
]


def route_run(argv, project, dist, env):
    if dist.exists():
        shutil.rmtree(dist)
    elapsed = timed_run([str(a) for a in argv], cwd=project, env=env)[0]
    return elapsed, wheel_digest(dist)


def bench_routes(work, sizes, runs, wheelhouse, only_routes=None):
    """Every front end's route beside a cold build through the hook: the
    unchanged rebuild, the same route with a backend that only writes an
    empty wheel (the floor), and a rebuild after a one-module edit."""
    routes = [r for r in ROUTES if (UV or "uv" not in r[0]) and
              (only_routes is None or r[0] in only_routes)]
    rows = []
    for size in sizes:
        cold, unchanged, floor, edited = [], {}, {}, {}
        identical = True
        for i in range(runs):
            progress(f"front-end routes, {size} modules, run {i + 1} of {runs}")
            project = make_project(work / "routes-kolvex", size, "kolvex")
            floor_project = make_floor_project(work / "routes-floor", size)
            env = no_cache_env(work, f"routes-{size}-{i}")
            elapsed, cold_digest = build(project, KOLVEX_COMPILED, work / "dist", env)
            cold.append(elapsed)
            fe_env = uv_env(frontend_env(env, wheelhouse), wheelhouse, work)
            for name, _, argv in routes:
                progress(f"  {name}")
                # A rebuild follows a build of the same tree through the same
                # route: a front end's own environment (pip's PYTHONNOUSERSITE,
                # say) is part of what the caches key on.
                route_run(argv(project, work / "dist-route", wheelhouse), project,
                          work / "dist-route", fe_env)
                elapsed, digest = route_run(argv(project, work / "dist-route", wheelhouse),
                                            project, work / "dist-route", fe_env)
                unchanged.setdefault(name, []).append(elapsed)
                identical &= digest == cold_digest
                elapsed, _ = route_run(argv(floor_project, work / "dist-floor", wheelhouse),
                                       floor_project, work / "dist-floor", fe_env)
                floor.setdefault(name, []).append(elapsed)
            for tag, (name, _, argv) in enumerate(routes, start=1):
                edit_one_module(project, tag)
                elapsed, _ = route_run(argv(project, work / "dist-route", wheelhouse),
                                       project, work / "dist-route", fe_env)
                edited.setdefault(name, []).append(elapsed)
        note = "rebuilt wheels byte-identical to cold" if identical else "REBUILT WHEEL DIFFERS"
        for name, isolated, _ in routes:
            sdist_route = name.startswith(("python -m build", "uv build"))
            if isolated:
                over = [u - f for u, f in zip(unchanged[name], floor[name])]
                rows.append(ratio_row(
                    f"unchanged rebuild minus the front end's floor / cold, {size} modules: {name}",
                    over, cold, TARGETS["rebuild-over-floor"],
                    note=f"floor {statistics.median(floor[name]):.3g} s, rebuild "
                         f"{statistics.median(unchanged[name]):.3g} s; " + note))
            else:
                rows.append(ratio_row(f"unchanged rebuild / cold, {size} modules: {name}",
                                      unchanged[name], cold, TARGETS["rebuild-no-isolation"],
                                      note=note))
            rows.append(ratio_row(f"one-module-edit rebuild / cold, {size} modules: {name}",
                                  edited[name], cold,
                                  TARGETS["edit-rebuild"] if sdist_route else None,
                                  note="sdist route" if sdist_route else ""))
    return rows


def bench_three_packages(work, runs, size=10):
    """Three top-level packages in one build against the three built one after another."""
    names = ("alpha", "beta", "gamma")
    together, apart = [], []
    for i in range(runs):
        progress(f"three top-level packages, run {i + 1} of {runs}")
        project = make_project(work / "three", size, "kolvex", packages=names)
        singles = [make_project(work / f"single-{name}", size, "kolvex", packages=(name,))
                   for name in names]
        steps = ["together", "apart"] if i % 2 == 0 else ["apart", "together"]
        for step in steps:
            if step == "together":
                env = no_cache_env(work, f"three-{i}")
                together.append(build(project, KOLVEX_COMPILED, work / "dist", env)[0])
            else:
                total = 0.0
                for single in singles:
                    env = no_cache_env(work, f"single-{single.name}-{i}")
                    total += build(single, KOLVEX_COMPILED, work / "dist", env)[0]
                apart.append(total)
    return [ratio_row(f"three top-level packages of {size} modules, cold: kolvex / one after another",
                      together, apart, TARGETS["three-packages"])]


def machine_load():
    load = os.getloadavg()
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return f"load average {load[0]:.1f} / {load[1]:.1f} / {load[2]:.1f} (1/5/15 min) on {cpus} CPUs"


# --- reporting ---------------------------------------------------------------

def table(rows):
    lines = [
        "| measurement | ratio (median) | spread (min-max) | ours | theirs | target | runs |",
        "|---|---|---|---|---|---|---|",
    ]
    for row in rows:
        ratio = row["ratio"]
        target = row["target"]
        verdict = "" if target is None else (
            f"<= {target} {'met' if ratio['median'] <= target else 'MISSED'}")
        unit = row["unit"]
        lines.append(
            f"| {row['label']}{' (' + row['note'] + ')' if row['note'] else ''} "
            f"| {ratio['median']:.2f}x | {ratio['min']:.2f}-{ratio['max']:.2f} "
            f"| {row['ours']:.3g} {unit} | {row['theirs']:.3g} {unit} | {verdict} | {row['runs']} |"
        )
    return "\n".join(lines)


def chart(rows, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    short = [(", native / Python twin", ""), (": kolvex / setuptools", ", vs setuptools"),
             (": kolvex / Nuitka backend", ", vs Nuitka"), (": kolvex", ""),
             (": kolvex / Nuitka backend", ""), (", real setup.cfg read, package module run",
                                                 ", real cfg + module")]
    labels = []
    for row in rows[::-1]:
        label = row["label"]
        for old, new in short:
            label = label.replace(old, new)
        labels.append(label)
    medians = [row["ratio"]["median"] for row in rows][::-1]
    low = [row["ratio"]["median"] - row["ratio"]["min"] for row in rows][::-1]
    high = [row["ratio"]["max"] - row["ratio"]["median"] for row in rows][::-1]
    targets = [row["target"] for row in rows][::-1]
    fig, ax = plt.subplots(figsize=(10, 0.32 * len(rows) + 1.4))
    colours = ["tab:gray" if t is None else ("tab:green" if m <= t else "tab:red")
               for m, t in zip(medians, targets)]
    ax.barh(range(len(rows)), medians, xerr=[low, high], color=colours, capsize=3)
    for y, target in enumerate(targets):
        if target is not None:
            ax.plot([target, target], [y - 0.4, y + 0.4], color="black", linewidth=1.5)
    ax.axvline(1.0, color="black", linestyle=":", linewidth=0.8)
    ax.set_yticks(range(len(rows)), labels, fontsize=7)
    ax.set_xlabel("ratio, kolvex / peer (lower is faster); black ticks: targets")
    ax.set_title("kolvex build speed", fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="sizes 10 and 30, fewer runs")
    parser.add_argument("--runs", type=int, help="compiled runs per size (default 5, quick 1)")
    parser.add_argument("--sizes", help="comma-separated module counts (default 10,30,100)")
    parser.add_argument("--only",
                        help="comma-separated sections: import,hooks,plain,compiled,routes,three,fleet,"
                        "libraries (the last not in the default run)")
    parser.add_argument("--libraries", help="comma-separated libraries of the libraries section "
                        "(default pygments,docutils,networkx)")
    parser.add_argument("--routes", help="comma-separated front-end routes of the routes section "
                        f"(default all: {', '.join(r[0] for r in ROUTES)})")
    parser.add_argument("--wheelhouse", default=str(ROOT / "build" / "bench-wheelhouse-3.13"),
                        help="wheels the front ends' isolated environments install from")
    parser.add_argument("--out", default=str(ROOT / "build" / "bench"), help="result directory")
    opts = parser.parse_args()

    sizes = [int(s) for s in opts.sizes.split(",")] if opts.sizes else (
        [10, 30] if opts.quick else [10, 30, 100])
    compiled_runs = opts.runs or (1 if opts.quick else 5)
    sections = set(opts.only.split(",")) if opts.only else {
        "import", "hooks", "plain", "compiled", "routes", "three", "fleet"}
    out = Path(opts.out)
    out.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="kolvex-bench-"))
    started = time.perf_counter()
    load_before = machine_load()
    rows = []
    try:
        if "import" in sections:
            progress("imports")
            rows += bench_import(7 if opts.quick else 21)
        if "hooks" in sections:
            progress("hooks")
            rows += bench_hooks(work, 5 if opts.quick else 9, 5 if opts.quick else 1)
        if "plain" in sections:
            rows += bench_plain(work, sizes, 3 if opts.quick else 5)
        if "compiled" in sections:
            rows += bench_compiled(work, sizes, compiled_runs, Path(opts.wheelhouse).resolve())
        if "routes" in sections:
            only_routes = set(opts.routes.split(",")) if opts.routes else None
            rows += bench_routes(work, sizes, opts.runs or (1 if opts.quick else 2),
                                 Path(opts.wheelhouse).resolve(), only_routes)
        if "three" in sections:
            rows += bench_three_packages(work, compiled_runs)
        if "fleet" in sections:
            import fleet

            rows += fleet.bench_fleet(work, sizes, compiled_runs)
        if "libraries" in sections:
            import libraries

            rows += libraries.bench_libraries(work, opts.runs or (1 if opts.quick else 3),
                                              set(opts.libraries.split(",")) if opts.libraries else None)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    text = table(rows)
    text += (f"\n\n{sys.implementation.name} {sys.version.split()[0]}, "
             f"{time.perf_counter() - started:.0f} s; at the start {load_before}, "
             f"at the end {machine_load()}")
    print(text)
    (out / "results.md").write_text(text + "\n")
    (out / "results.json").write_text(json.dumps(rows, indent=1))
    chart(rows, out / "bench.png")
    print(f"table: {out / 'results.md'}, chart: {out / 'bench.png'}")


if __name__ == "__main__":
    main()
