"""The large-library rows: real libraries from their sdists (fetched with
`pip download`), each converted by its [build-system] alone (a flat layout
moved under src/, as scripts/check-libraries does), built cold by kolvex, by
Nuitka's own backend (the project's [project] table with setuptools finding
its package) and by `python -m nuitka` on the package alone, with the same
options and no cache of any kind; then kolvex's unchanged rebuild and a
one-file edit against its cold build, and the peak memory of each cold
build's process tree (proportional set size, sampled every second).

Each library is built as Nuitka decides (it keeps the modules it judges not
worth compiling as bytecode) and whole (`experimental = "no-unworthy"`).
bench.py imports it only for `--only libraries`.
"""

import os
import re
import shutil
import subprocess
import sys
import tarfile
import threading
import time
from pathlib import Path

from harness import KOLVEX_COMPILED, NUITKA, NUITKA_OPTIONS, ccache_note, no_cache_env, progress, ratio_row, toml_value

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))
import check_libraries  # noqa: E402  (the conversion the library check makes)

# (sdist name, version, the top-level package, the file a one-file edit touches)
LIBRARIES = [
    ("pygments", "2.21.1", "pygments", "pygments/util.py"),
    ("docutils", "0.23.2", "docutils", "docutils/utils/__init__.py"),
    ("networkx", "3.7", "networkx", "networkx/convert.py"),
]
MODES = {"as Nuitka decides": {}, "whole": {"experimental": "no-unworthy"}}
TARGETS = {"cold": 0.95, "cold-direct": 1.03, "edit": 0.5, "memory": 1.10}


def fetch(work, name, version):
    """The sdist, unpacked: work/sdists/<name>-<version>/."""
    where = work / "sdists"
    where.mkdir(parents=True, exist_ok=True)
    subprocess.run([sys.executable, "-m", "pip", "download", "-q", "--no-deps", "--no-binary", ":all:",
                    "-d", str(where), f"{name}=={version}"], check=True)
    [archive] = [p for p in where.iterdir() if p.name.lower().startswith(f"{name}-{version}".lower())
                 and p.name.endswith(".tar.gz")]
    with tarfile.open(archive) as tar:
        tar.extractall(where / "unpacked", filter="data")
    [tree] = [p for p in (where / "unpacked").iterdir() if p.name.lower() == f"{name}-{version}".lower()]
    return tree


def options_table(header, extra):
    return f"\n[{header}]\n" + "".join(f'"{k}" = {toml_value(v)}\n' for k, v in {**NUITKA_OPTIONS, **extra}.items())


def kolvex_tree(source, dest, extra):
    shutil.copytree(source, dest)
    check_libraries.convert(dest)
    if extra:
        # kolvex's own options stay; the project adds only these.
        with open(dest / "pyproject.toml", "a") as f:
            f.write("\n[tool.kolvex.nuitka]\n" + "".join(f'"{k}" = {toml_value(v)}\n' for k, v in extra.items()))
    return dest


def peer_tree(source, dest, package, extra):
    """Nuitka's backend on the library's own [project] table; setuptools is told
    where the package and (when dynamic) the version are, if the project does not."""
    shutil.copytree(source, dest)
    pyproject = dest / "pyproject.toml"
    text = re.sub(r"(?ms)^\[build-system\]\n.*?(?=^\[|\Z)",
                  '[build-system]\nrequires = ["nuitka"]\nbuild-backend = "nuitka.distutils.Build"\n\n',
                  pyproject.read_text())
    if "[tool.setuptools" not in text:
        if re.search(r'(?m)^dynamic = \[[^\]]*"version"', text):
            text += f'\n[tool.setuptools.dynamic]\nversion = {{attr = "{package}.__version__"}}\n'
        text += f'\n[tool.setuptools.packages.find]\ninclude = ["{package}", "{package}.*"]\n'
    pyproject.write_text(text + options_table("tool.nuitka", extra))
    return dest


def direct_argv(out, package, extra):
    # What Nuitka's build command adds of its own: the tests stay out of the compile.
    argv = [sys.executable, "-m", "nuitka", "--mode=package", f"--output-dir={out}", "--nofollow-import-to=*.tests"]
    for key, value in {**NUITKA_OPTIONS, **extra}.items():
        argv.append(f"--{key}" if value is True else f"--{key}={value}")
    return argv + [package]


def tree_pss(pid):
    """kB of proportional set size of pid and its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                ppid = int(open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    total, todo = 0, [pid]
    while todo:
        current = todo.pop()
        todo += children.get(current, [])
        try:
            for line in open(f"/proc/{current}/smaps_rollup"):
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def measured(argv, cwd, env):
    """(seconds, peak PSS in GiB) of one run; it must succeed."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    peak = [0]

    def sample():
        while proc.poll() is None:
            peak[0] = max(peak[0], tree_pss(proc.pid))
            time.sleep(1)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    output = proc.communicate()[0]
    elapsed = time.perf_counter() - start
    sampler.join()
    if proc.returncode != 0:
        sys.exit(f"benchmark step failed in {cwd}:\n{output[-4000:]}")
    return elapsed, peak[0] / 1048576


def hook(project, code, dist, env):
    if dist.exists():
        shutil.rmtree(dist)
    return measured([sys.executable, "-c", code, str(dist)], project, env)


def bench_libraries(work, runs, names=None):
    rows = []
    for name, version, package, edited in LIBRARIES:
        if names and name not in names:
            continue
        progress(f"libraries: fetching {name} {version}")
        source = fetch(work, name, version)
        for mode, extra in MODES.items():
            series = {key: [] for key in ("cold", "peer", "direct", "rebuilt", "edit", "mem", "peer-mem")}
            for i in range(runs):
                progress(f"libraries: {name} {mode}, run {i + 1} of {runs}")
                base = work / "libraries"
                shutil.rmtree(base, ignore_errors=True)
                ours = kolvex_tree(source, base / "kolvex", extra)
                peer = peer_tree(source, base / "peer", package, extra)
                direct = kolvex_tree(source, base / "direct", extra)
                kolvex_env = no_cache_env(work, f"lib-kolvex-{name}-{i}")
                steps = [("kolvex", lambda: hook(ours, KOLVEX_COMPILED, base / "dist", kolvex_env)),
                         ("peer", lambda: hook(peer, NUITKA, base / "dist-peer",
                                               no_cache_env(work, f"lib-peer-{name}-{i}", peer=True))),
                         ("direct", lambda: measured(direct_argv(base / "direct-out", package, extra),
                                                     direct / "src",
                                                     no_cache_env(work, f"lib-direct-{name}-{i}", peer=True)))]
                for tag, step in steps if i % 2 == 0 else reversed(steps):
                    elapsed, peak = step()
                    series[{"kolvex": "cold", "peer": "peer", "direct": "direct"}[tag]].append(elapsed)
                    if tag in ("kolvex", "peer"):
                        series["mem" if tag == "kolvex" else "peer-mem"].append(peak)
                series["rebuilt"].append(hook(ours, KOLVEX_COMPILED, base / "dist", kolvex_env)[0])
                path = ours / "src" / edited
                path.write_text(path.read_text() + f"\n\ndef _bench_edited_{i}():\n    return {i}\n")
                series["edit"].append(hook(ours, KOLVEX_COMPILED, base / "dist", kolvex_env)[0])
            label = f"{name} {version} {mode}"
            cold = series["cold"]
            rows += [
                ratio_row(f"library cold, {label}: kolvex / Nuitka backend", cold, series["peer"],
                          TARGETS["cold"], note="no cache either side, " + ccache_note()),
                ratio_row(f"library cold, {label}: kolvex / python -m nuitka on the package", cold,
                          series["direct"], TARGETS["cold-direct"], note="same options, no cache"),
                ratio_row(f"library unchanged rebuild / cold, {label}: kolvex hook", series["rebuilt"], cold),
                ratio_row(f"library one-file edit / cold, {label}: kolvex hook ({edited})", series["edit"],
                          cold, TARGETS["edit"], note="ccache as the cold build left it"),
                ratio_row(f"library cold peak memory, {label}: kolvex / Nuitka backend", series["mem"],
                          series["peer-mem"], TARGETS["memory"], unit="GiB",
                          note="proportional set size of the build's process tree, sampled every second"),
            ]
    return rows
