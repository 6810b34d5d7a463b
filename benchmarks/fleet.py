"""The remote cache rows of the benchmark: runners of a CI fleet sharing one
server (Redis, and nginx with WebDAV), each runner a cache root and a source
tree of its own on this machine, the servers on 127.0.0.1.

- runner B after runner A: a cold build of the same commit on B, after A
  built it with the same server, against a cold build with no cache at all;
- a one-module edit on a new runner (empty local caches, the server warm
  from A) against the same edit on A with its local cache warm, each against
  the cold build.
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import harness

TARGETS = {"runner-b": 0.15, "edit-new-runner-slack": 0.05}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(port, proc):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"a benchmark server did not start on port {port}")


def start_redis(base):
    port = free_port()
    proc = subprocess.Popen(
        ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly",
         "no", "--dir", str(base)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(port, proc)
    return proc, lambda space: f"redis://127.0.0.1:{port}/{space}"


def start_nginx(base):
    port = free_port()
    (base / "www").mkdir(parents=True)
    (base / "tmp").mkdir()
    user = "user root;\n" if os.geteuid() == 0 else ""
    (base / "nginx.conf").write_text(
        f"{user}worker_processes 4;\npid {base}/nginx.pid;\nerror_log {base}/error.log;\n"
        "events { worker_connections 256; }\n"
        f"http {{ access_log off; client_body_temp_path {base}/tmp; client_max_body_size 1g;\n"
        f"  server {{ listen 127.0.0.1:{port}; root {base}/www;\n"
        "    dav_methods PUT DELETE; create_full_put_path on; dav_access user:rw; } }\n")
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    proc = subprocess.Popen([nginx, "-c", str(base / "nginx.conf"), "-p", str(base), "-g",
                             "daemon off;"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(port, proc)
    return proc, lambda space: f"http://127.0.0.1:{port}/{space}"


def runner_env(work, tag, remote=None):
    env = harness.no_cache_env(work, tag)
    if remote:
        env["KOLVEX_REMOTE_CACHE"] = remote
    return env


def bench_fleet(work, sizes, runs):
    rows = []
    servers = {"Redis": start_redis, "nginx WebDAV": start_nginx}
    for label, start in servers.items():
        base = Path(tempfile.mkdtemp(prefix="kolvex-bench-server-"))
        proc, url = start(base)
        try:
            for size in sizes:
                series = {name: [] for name in ("cold", "b", "edit-new", "edit-local")}
                for i in range(runs):
                    harness.progress(f"fleet, {label}, {size} modules, run {i + 1} of {runs}")
                    # A namespace of its own per run: a Redis database, an HTTP folder.
                    remote = url(1 + i + runs * sizes.index(size))
                    trees = {name: harness.make_project(work / f"fleet-{name}" / "checkout", size,
                                                      "kolvex")
                             for name in ("cold", "a", "b", "c")}
                    envs = {name: runner_env(work, f"fleet-{name}-{size}-{i}",
                                             None if name == "cold" else remote)
                            for name in trees}
                    code = harness.KOLVEX_COMPILED
                    series["cold"].append(harness.build(trees["cold"], code, work / "dist",
                                                      envs["cold"])[0])
                    _, digest_a = harness.build(trees["a"], code, work / "dist", envs["a"])
                    elapsed, digest_b = harness.build(trees["b"], code, work / "dist", envs["b"])
                    series["b"].append(elapsed)
                    if digest_b != digest_a:
                        raise SystemExit("runner B's wheel differs from runner A's")
                    # The same edit on a new runner (C) and on A, its caches warm.
                    harness.edit_one_module(trees["c"])
                    series["edit-new"].append(harness.build(trees["c"], code, work / "dist",
                                                          envs["c"])[0])
                    harness.edit_one_module(trees["a"])
                    local = dict(envs["a"])
                    del local["KOLVEX_REMOTE_CACHE"]
                    series["edit-local"].append(harness.build(trees["a"], code, work / "dist",
                                                            local)[0])
                cold = series["cold"]
                warm = harness.ratio_row(
                    f"one-module edit, warm local cache / cold, {size} modules, {label} runner A",
                    series["edit-local"], cold)
                rows += [
                    harness.ratio_row(f"runner B after runner A / cold, {size} modules: {label}",
                                    series["b"], cold, TARGETS["runner-b"],
                                    note="wheel byte-identical to A's"),
                    harness.ratio_row(
                        f"one-module edit on a new runner / cold, {size} modules: {label}",
                        series["edit-new"], cold,
                        round(warm["ratio"]["median"] + TARGETS["edit-new-runner-slack"], 2),
                        note="target: the warm local edit's ratio + 0.05"),
                    warm,
                ]
        finally:
            proc.terminate()
            proc.wait(timeout=30)
            shutil.rmtree(base, ignore_errors=True)
    return rows
