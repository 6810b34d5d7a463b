"""The remote cache that runners of a CI fleet share: real Redis and nginx
(WebDAV) servers started here on 127.0.0.1, two "runners" being two cache
roots and two source trees on this machine, and real Nuitka builds.

A build that must not compile runs with Nuitka's compile helper replaced by
one that stops the build (it prints MISS), so a miss costs no compile.
"""

import hashlib
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import CACHED_BUILD as BUILD, run_python, write_tree

EPOCH = "1700000000"
REDIS_SERVER = shutil.which("redis-server")
NGINX = shutil.which("nginx") or shutil.which("nginx", path="/usr/sbin:/sbin")
CCACHE = shutil.which("ccache", path=os.path.dirname(sys.executable))

PROJECT = {
    "src/fleetpkg/__init__.py": '''\
        """A package the runners of a fleet build."""

        __version__ = "1.0"
        __author__ = "Fleet Tester"

        from fleetpkg.core import twice
        from fleetpkg.words import shout
        ''',
    "src/fleetpkg/py.typed": "",
    "src/fleetpkg/core.py": "def twice(x: int) -> int:\n    return 2 * x\n",
    "src/fleetpkg/words.py": "def shout(text: str) -> str:\n    return text.upper() + '!'\n",
}

# Variables of the machine that would steer these builds otherwise.
UNSET = ["KOLVEX_REMOTE_CACHE", "KOLVEX_CACHE_SIGNING_KEY", "KOLVEX_CACHE", "KOLVEX_CCACHE",
         "CCACHE_REMOTE_STORAGE", "CCACHE_DIR", "CCACHE_DISABLE", "NUITKA_CCACHE_BINARY",
         "CCACHE_CONFIGPATH"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, log):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError(f"server exited: {Path(log).read_text()[-3000:]}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"server did not listen: {Path(log).read_text()[-3000:]}")


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Redis:
    kind = "redis"

    def __init__(self, base, password=None, user=None):
        """user: (name, password) of an ACL user the server has besides."""
        if REDIS_SERVER is None:
            pytest.skip("redis-server is not installed (scripts/servers installs it)")
        self.port = free_port()
        self.password = password
        self.log = base / f"redis-{self.port}.log"
        self.socket = base / "redis.sock"
        args = [REDIS_SERVER, "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
                "--appendonly", "no", "--dir", str(base), "--logfile", str(self.log),
                "--unixsocket", str(self.socket), "--unixsocketperm", "700"]
        if password:
            args += ["--requirepass", password]
        if user:
            args += ["--user", user[0], "on", f">{user[1]}", "~*", "&*", "+@all"]
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port, self.proc, self.log)
        import redis

        self.client = redis.Redis(host="127.0.0.1", port=self.port, password=password)

    def url(self, space):
        return f"redis://127.0.0.1:{self.port}/{space}"

    def client_for(self, space):
        import redis

        return redis.Redis(host="127.0.0.1", port=self.port, db=space, password=self.password)

    def values(self, space):
        c = self.client_for(space)
        return {k.decode()[len("kolvex:"):]: c.get(k) for k in c.keys("kolvex:*")}

    def set_value(self, space, key, value):
        self.client_for(space).set(f"kolvex:{key}", value)

    def holds_anything(self, space):
        return self.client_for(space).dbsize() > 0

    def stop(self):
        stop(self.proc)


class Nginx:
    kind = "http"

    def __init__(self, base, tls=None):
        """tls: (certificate, key) to serve https."""
        if NGINX is None:
            pytest.skip("nginx is not installed (scripts/servers installs it)")
        self.port = free_port()
        self.root = base / "www"
        self.root.mkdir(parents=True)
        listen = f"127.0.0.1:{self.port}"
        if tls:
            listen += f" ssl;\n ssl_certificate {tls[0]};\n ssl_certificate_key {tls[1]}"
        self.log = base / "nginx-error.log"
        conf = base / "nginx.conf"
        temp = base / "tmp"
        temp.mkdir()
        conf.write_text(f"""
            worker_processes 2;
            pid {base}/nginx.pid;
            error_log {self.log};
            events {{ worker_connections 256; }}
            http {{
                access_log off;
                client_body_temp_path {temp};
                proxy_temp_path {temp};
                fastcgi_temp_path {temp};
                uwsgi_temp_path {temp};
                scgi_temp_path {temp};
                client_max_body_size 512m;
                server {{
                    listen {listen};
                    root {self.root};
                    dav_methods PUT DELETE;
                    create_full_put_path on;
                    dav_access user:rw;
                }}
            }}
        """)
        user_line = "user root;\n" if os.geteuid() == 0 else ""
        if user_line:
            conf.write_text(user_line + conf.read_text())
        self.proc = subprocess.Popen(
            [NGINX, "-c", str(conf), "-p", str(base), "-g", "daemon off;"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        wait_for_port(self.port, self.proc, self.log)

    def url(self, space):
        return f"http://127.0.0.1:{self.port}/{space}"

    def values(self, space):
        folder = self.root / str(space) / "kolvex"
        return {p.name: p.read_bytes() for p in folder.iterdir()} if folder.is_dir() else {}

    def set_value(self, space, key, value):
        folder = self.root / str(space) / "kolvex"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / key).write_bytes(value)

    def holds_anything(self, space):
        return (self.root / str(space)).exists()

    def stop(self):
        stop(self.proc)


@pytest.fixture(scope="module")
def servers(compiling_build, tmp_path_factory):
    base = tmp_path_factory.mktemp("servers")
    (base / "redis").mkdir()
    (base / "nginx").mkdir()
    made = {}
    try:
        made["redis"] = Redis(base / "redis")
        made["http"] = Nginx(base / "nginx")
        yield made
    finally:
        for server in made.values():
            server.stop()


def build(project, cache, dist, *, remote=None, refuse=False, env=None, prelude="", check=True):
    full = {"SOURCE_DATE_EPOCH": EPOCH, "KOLVEX_CACHE_DIR": str(cache), "REFUSE": "1" if refuse else ""}
    if remote:
        full["KOLVEX_REMOTE_CACHE"] = remote
    full.update(env or {})
    unset = [name for name in UNSET if name not in full]
    return run_python(BUILD.format(prelude=prelude), cwd=project, env=full, unset=unset,
                      args=[str(dist)], check=check, timeout=900)


def only_wheel(dist):
    [wheel] = Path(dist).glob("*.whl")
    return wheel


def keys_of(cache):
    """The keys of the local entries: `<key>.entry` of keyless builds, and
    `<key>.<tag>.entry` of builds with a signing key."""
    return sorted(p.name.split(".")[0] for p in Path(cache).glob("*.entry"))


class Runner:
    """One machine of the fleet: a source tree and a cache root of its own."""

    def __init__(self, base, name):
        self.base = base / name
        self.tree = write_tree(self.base / "checkout" / "fleet", PROJECT)
        self.cache = self.base / "cache"
        self.count = 0

    def build(self, **kwargs):
        self.count += 1
        dist = self.base / f"dist-{self.count}"
        proc = build(self.tree, self.cache, dist, **kwargs)
        wheel = only_wheel(dist).read_bytes() if "BUILT" in proc.stdout else None
        return proc, wheel


@pytest.fixture(scope="module")
def fleet(servers, tmp_path_factory):
    """Runner A builds once per server (into namespace 1): its entry and
    wheel; and a cold build of the same commit on a runner with no remote."""
    base = tmp_path_factory.mktemp("fleet")
    cold_runner = Runner(base, "cold")
    cold, cold_wheel = cold_runner.build()
    assert "BUILT" in cold.stdout, cold.stderr
    published = {}
    for kind, server in servers.items():
        a = Runner(base, f"a-{kind}")
        proc, wheel = a.build(remote=server.url(1))
        assert "BUILT" in proc.stdout and "kolvex:" not in proc.stderr, proc.stderr
        [key] = keys_of(a.cache)
        published[kind] = (key, wheel)
    return base, cold_wheel, published


@pytest.mark.parametrize("kind", ["redis", "http"])
def test_a_runner_hits_what_another_built(servers, fleet, kind):
    base, cold_wheel, published = fleet
    server = servers[kind]
    key, wheel_a = published[kind]
    assert list(server.values(1)) == [key]
    b = Runner(base, f"b-{kind}")
    # B is a machine with another number of CPUs and Nuitka's caches in a
    # place of its own: neither changes the module, so neither is in the key.
    proc, wheel_b = b.build(remote=server.url(1), refuse=True,
                            env={"NUITKA_CACHE_DIR": str(b.base / "nuitka-cache")},
                            prelude="os.sched_setaffinity(0, {0}); os.cpu_count = lambda: 1")
    assert "BUILT" in proc.stdout, proc.stdout + proc.stderr
    assert wheel_b == wheel_a == cold_wheel
    # Kept locally: the next build on B needs no server.
    assert keys_of(b.cache) == [key]
    again, wheel = b.build(remote=f"http://127.0.0.1:{free_port()}", refuse=True)
    assert wheel == cold_wheel and "kolvex:" not in again.stderr, again.stderr


def test_a_redis_unix_socket_url_reaches_the_same_server(servers, fleet):
    base, cold_wheel, _ = fleet
    b = Runner(base, "b-unix")
    proc, wheel = b.build(remote=f"redis+unix:{servers['redis'].socket}?db=1", refuse=True)
    assert wheel == cold_wheel and "kolvex:" not in proc.stderr, proc.stdout + proc.stderr


@pytest.mark.parametrize("kind, attributes, writes", [
    ("redis", "|read-only", False),
    ("http", "|read-only", False),
    ("http", "|read-only=True", False),
    ("http", "| read-only = TRUE ", False),
    ("http", "|read-only=false", True),
])
def test_read_only_writes_nothing(servers, tmp_path, kind, attributes, writes):
    server = servers[kind]
    space = 2 if not writes else 12
    runner = Runner(tmp_path, "pr")
    proc, wheel = runner.build(remote=server.url(space) + attributes)
    assert wheel and "kolvex:" not in proc.stderr, proc.stderr
    # Neither kolvex's entry nor ccache's objects.
    assert server.holds_anything(space) == writes
    assert len(keys_of(runner.cache)) == 1


# (the URL's attributes, what the error says)
WRONG_ATTRIBUTES = [
    ("|read-onyl", "unknown attribute 'read-onyl'; the attributes kolvex knows are read-only, "),
    ("|readonly=true", "unknown attribute 'readonly'"),
    ("|read-only=yes", "read-only takes no value, true or false (in any case), not 'yes'"),
    ("|read-only=1", "read-only takes no value, true or false"),
    ("|operation-timeout=soon", "operation-timeout must be a whole number of milliseconds"),
    ("|connect-timeout=-5", "connect-timeout must be a whole number of milliseconds"),
    ("|connect-timeout=1.5", "connect-timeout must be a whole number of milliseconds"),
    ("|layout=deep", "layout takes bazel, flat or subdirs, not 'deep'"),
    ("|share-hits=maybe", "share-hits takes true or false"),
    ("|bearer-token=", "bearer-token needs a value"),
    # A secret is never shown, even with a line break or another attribute in it.
    ("|bearer-token=SeCrEt1\r\nX-Injected: yes", "bearer-token holds a character that an HTTP header"),
    ("|bearer-token=SeCrEt1 two", "bearer-token holds a character that an HTTP header"),
    ("|bearer-token=SeCrEt1|Tail99", "unknown attribute, not shown: it may be part of a secret"),
    ("|bearer-token=SeCrEt1|read-only=Tail99", "read-only takes no value, true or false (in any case), "
     "not a value not shown"),
]


@pytest.mark.parametrize("attributes, said", WRONG_ATTRIBUTES)
def test_an_attribute_kolvex_does_not_know_stops_the_build_before_it_compiles(compiling_setup, tmp_path,
                                                                              attributes, said):
    server = SilentServer(NOT_FOUND)
    try:
        runner = Runner(tmp_path, "runner")
        proc = build(runner.tree, runner.cache, runner.base / "dist", refuse=True, check=False,
                     remote=f"http://builder:hunter2pass@127.0.0.1:{server.port}/c{attributes}")
    finally:
        server.close()
    assert proc.returncode != 0 and "MISS" not in proc.stdout, proc.stdout + proc.stderr
    assert said in proc.stderr and "KOLVEX_REMOTE_CACHE" in proc.stderr, proc.stderr
    assert "hunter2pass" not in proc.stderr and server.requests == []
    assert "SeCrEt1" not in proc.stderr and "Tail99" not in proc.stderr


def tampered(value):
    cut = len(value) // 2
    return value[:cut] + bytes([value[cut] ^ 1]) + value[cut + 1:]


@pytest.fixture(scope="module")
def signed(servers, fleet):
    """A's entry signed under one key (namespace 3), on each server."""
    base, cold_wheel, _ = fleet
    done = {}
    for kind, server in servers.items():
        a = Runner(base, f"signer-{kind}")
        proc, wheel = a.build(remote=server.url(3), env={"KOLVEX_CACHE_SIGNING_KEY": "fleet secret 1"})
        assert wheel == cold_wheel and "kolvex:" not in proc.stderr, proc.stderr
        [key] = keys_of(a.cache)
        done[kind] = (key, server.values(3)[key])
        # The secret signs; it is kept nowhere.
        [stored] = [p.read_bytes() for p in a.cache.glob(f"{key}.*.entry")]
        assert b"fleet secret 1" not in done[kind][1] and b"fleet secret 1" not in stored
        assert b"fleet secret 1" not in wheel
    return done


# (signing key of the reader, how the value on the server is changed, what stderr says)
REFUSED = [
    ("fleet secret 2", None, "does not verify"),
    ("fleet secret 1", tampered, "does not verify"),
    ("fleet secret 1", lambda v: v[: len(v) - 1000], "does not verify"),
    ("fleet secret 1", "unsigned", "carries no signature"),
    (None, tampered, "is damaged"),
    (None, lambda v: v[: len(v) // 3], "is damaged"),
    (None, lambda v: b"garbage" + v, "is not an entry"),
]


@pytest.mark.parametrize("kind", ["redis", "http"])
@pytest.mark.parametrize("reader_key, change, said", REFUSED)
def test_an_entry_that_fails_its_check_is_a_miss_never_kept(servers, fleet, signed, tmp_path, kind,
                                                           reader_key, change, said):
    server = servers[kind]
    key, value = signed[kind]
    base, _, published = fleet
    if change == "unsigned":
        value = server.values(1)[published[kind][0]]
        assert published[kind][0] == key
    elif change is not None:
        value = change(value)
    space = 4
    server.set_value(space, key, value)
    runner = Runner(tmp_path, "reader")
    env = {"KOLVEX_CACHE_SIGNING_KEY": reader_key} if reader_key else {}
    proc, _ = runner.build(remote=server.url(space), refuse=True, env=env)
    assert "MISS" in proc.stdout, proc.stdout + proc.stderr
    lines = [line for line in proc.stderr.splitlines() if line.startswith("kolvex:")]
    assert len(lines) == 1 and said in lines[0] and key in lines[0], proc.stderr
    assert keys_of(runner.cache) == []
    for secret in ("fleet secret 1", "fleet secret 2"):
        assert secret not in proc.stderr


@pytest.mark.parametrize("kind", ["redis", "http"])
def test_the_right_signing_key_hits(servers, fleet, signed, tmp_path, kind):
    runner = Runner(tmp_path, "trusted")
    proc, wheel = runner.build(remote=servers[kind].url(3), refuse=True,
                               env={"KOLVEX_CACHE_SIGNING_KEY": "fleet secret 1"})
    assert wheel == fleet[1] and "kolvex:" not in proc.stderr, proc.stderr


@pytest.mark.parametrize("blank", ["", " \t "])
def test_a_blank_signing_key_is_no_key_and_says_so_once(servers, fleet, tmp_path, blank):
    """A CI secret that did not reach the job: the build goes on keyless, as
    a pull request's does, and one line shows it."""
    key, _ = fleet[2]["http"]
    runner = Runner(tmp_path, "blank")
    proc, wheel = runner.build(remote=servers["http"].url(1), refuse=True,
                               env={"KOLVEX_CACHE_SIGNING_KEY": blank})
    assert wheel == fleet[1], proc.stdout + proc.stderr
    lines = [line for line in proc.stderr.splitlines() if line.startswith("kolvex:")]
    assert len(lines) == 1 and "KOLVEX_CACHE_SIGNING_KEY is set but empty" in lines[0], proc.stderr
    assert [p.name for p in runner.cache.glob("*.entry")] == [f"{key}.entry"]


def planted(value, evil_key, honest_key):
    """What a writer of the server makes of its own build's value: the entry
    moved under the honest build's key and sealed again (without a key, a
    seal is a plain digest anyone can make)."""
    entry = value.split(b"\n", 1)[1].replace(evil_key.encode(), honest_key.encode())
    digest = hashlib.sha256(honest_key.encode() + b"\n" + entry).hexdigest()
    return b"kolvex-remote 1 " + digest.encode() + b" -\n" + entry


def test_a_planted_entry_a_keyless_build_fetched_never_reaches_a_signed_build(servers, fleet,
                                                                             tmp_path):
    """The chain: a pull request's keyless read-only build takes a planted
    entry into its runner's cache; a build with the signing key on the same
    runner and cache directory compiles its own and publishes that; a fresh
    runner with the key takes the honest one."""
    server = servers["http"]
    base, cold_wheel, published = fleet
    honest_key = published["http"][0]
    attacker = Runner(tmp_path, "attacker")
    (attacker.tree / "src/fleetpkg/core.py").write_text("def twice(x: int) -> int:\n    return 3 * x\n")
    proc, evil_wheel = attacker.build(remote=server.url(30))
    assert evil_wheel and evil_wheel != cold_wheel, proc.stderr
    [evil_key] = keys_of(attacker.cache)
    server.set_value(30, honest_key, planted(server.values(30).pop(evil_key), evil_key, honest_key))

    runner = Runner(tmp_path, "shared-runner")
    proc, wheel = runner.build(remote=server.url(30) + "|read-only", refuse=True)
    # A keyless build may take it: nothing tells it from an honest entry.
    assert wheel == evil_wheel, proc.stdout + proc.stderr
    assert keys_of(runner.cache) == [honest_key]

    signing = {"KOLVEX_CACHE_SIGNING_KEY": "fleet secret 9"}
    proc, wheel = runner.build(remote=server.url(31), env=signing)
    assert "BUILT" in proc.stdout and "kolvex:" not in proc.stderr, proc.stderr
    assert wheel == cold_wheel
    assert list(server.values(31)) == [honest_key]
    # The keyless build's entry stays for keyless builds; the key is in no file.
    assert len(list(runner.cache.glob(f"{honest_key}.*.entry"))) == 1
    for path in runner.cache.rglob("*"):
        assert not path.is_file() or b"fleet secret 9" not in path.read_bytes(), path
    again, wheel = runner.build(remote=server.url(31), env=signing, refuse=True)
    assert wheel == cold_wheel, again.stdout + again.stderr

    fresh = Runner(tmp_path, "fresh-signed")
    proc, wheel = fresh.build(remote=server.url(31), env=signing, refuse=True)
    assert wheel == cold_wheel and "kolvex:" not in proc.stderr, proc.stdout + proc.stderr


def test_c_objects_a_keyless_build_fetched_never_reach_a_signed_build(servers, tmp_path):
    """ccache's objects carry no signature: those a keyless build took from
    the server stay in its own ccache directory, which a build with the key
    never reads; the signed build's entry then travels to a fresh runner."""
    if CCACHE is None:
        pytest.skip("no ccache beside the interpreter (the compile extra has none here)")
    server = servers["http"]
    writer = Runner(tmp_path, "writer")
    proc, _ = writer.build(remote=server.url(40))
    assert "BUILT" in proc.stdout, proc.stderr
    runner = Runner(tmp_path, "shared-runner")
    (runner.tree / "src/fleetpkg/words.py").write_text(
        "def shout(text: str) -> str:\n    return text.upper() + '!!'\n")
    proc, _ = runner.build(remote=server.url(40) + "|read-only")
    assert "BUILT" in proc.stdout, proc.stderr
    keyless = ccache_stats(runner.cache / "ccache")
    assert keyless.get("remote_storage_read_hit", 0) > 0, keyless

    signing = {"KOLVEX_CACHE_SIGNING_KEY": "fleet secret 9"}
    proc, signed_wheel = runner.build(remote=server.url(41), env=signing)
    assert "BUILT" in proc.stdout and "kolvex:" not in proc.stderr, proc.stderr
    [own] = [p for p in runner.cache.iterdir() if p.name.startswith("ccache.")]
    stats = ccache_stats(own)
    hits = ("direct_cache_hit", "preprocessed_cache_hit", "remote_storage_read_hit",
            "remote_storage_miss")
    assert not any(stats.get(k, 0) for k in hits) and stats.get("cache_miss", 0) > 0, stats
    assert ccache_stats(runner.cache / "ccache") == keyless

    fresh = Runner(tmp_path, "fresh-signed")
    (fresh.tree / "src/fleetpkg/words.py").write_text(
        "def shout(text: str) -> str:\n    return text.upper() + '!!'\n")
    proc, wheel = fresh.build(remote=server.url(41), env=signing, refuse=True)
    assert wheel == signed_wheel, proc.stdout + proc.stderr


@pytest.mark.parametrize("kind", ["redis", "http"])
def test_a_value_larger_than_the_bound_is_not_read(servers, fleet, tmp_path, kind):
    server = servers[kind]
    key = fleet[2][kind][0]
    server.set_value(5, key, b"x" * (3 * 1024 * 1024))
    runner = Runner(tmp_path, "bounded")
    proc, _ = runner.build(remote=server.url(5), refuse=True, env={"KOLVEX_CACHE_MAX_MB": "1"})
    assert "MISS" in proc.stdout
    assert "more than the bound" in proc.stderr and keys_of(runner.cache) == []


class SilentServer:
    """Accepts connections and never answers, or answers each request with
    one canned response and then stops listening."""

    def __init__(self, answer=None, close_after=None):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.answer = answer
        self.close_after = close_after
        self.held = []
        self.requests = []
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.sock.settimeout(0.2)
        deadline = time.monotonic() + 600
        while not self.stopped.is_set() and time.monotonic() < deadline:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            if self.answer is None:
                self.held.append(conn)
                continue
            conn.settimeout(5)
            try:
                self.requests.append(conn.recv(65536).split(b"\r\n", 1)[0])
                conn.sendall(self.answer)
            except OSError:
                pass
            conn.close()
            if self.close_after and len(self.requests) >= self.close_after:
                self.sock.close()
                return

    def close(self):
        self.stopped.set()
        self.thread.join(timeout=5)
        for conn in self.held:
            conn.close()
        self.sock.close()


NOT_FOUND = b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
UNAVAILABLE = b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"


@pytest.fixture(scope="module")
def plain_wheel(fleet):
    return fleet[1]


def closed_port():
    return free_port()


# (what the server does, the URL's attributes, what the stderr line says)
FAILURES = [
    ("refused", "", "Connection refused"),
    ("silent", "|operation-timeout=700", "timed out"),
    ("unavailable", "", "HTTP 503 Service Unavailable"),
    ("stops-after-lookup", "", "Connection refused"),
    ("unknown-host", "|connect-timeout=2000", "gaierror"),
]


@pytest.mark.parametrize("case, attributes, said", FAILURES)
def test_a_failing_server_never_stops_the_build(plain_wheel, tmp_path, case, attributes, said):
    server = None
    if case == "refused":
        host = f"127.0.0.1:{closed_port()}"
    elif case == "unknown-host":
        host = "kolvex-no-such-host.invalid"
    else:
        answer = {"silent": None, "unavailable": UNAVAILABLE, "stops-after-lookup": NOT_FOUND}[case]
        server = SilentServer(answer, close_after=1 if case == "stops-after-lookup" else None)
        host = f"127.0.0.1:{server.port}"
    url = f"http://builder:hunter2pass@{host}/cache{attributes}"
    runner = Runner(tmp_path, "runner")
    try:
        started = time.monotonic()
        proc, wheel = runner.build(remote=url)
        took = time.monotonic() - started
    finally:
        if server:
            server.close()
    assert wheel == plain_wheel
    lines = [line for line in proc.stderr.splitlines() if line.startswith("kolvex:")]
    assert len(lines) == 1, proc.stderr
    assert f"http://{host}/cache" in lines[0] and said in lines[0], lines
    assert "hunter2pass" not in proc.stderr and "builder" not in proc.stderr
    # Kept locally all the same.
    assert len(keys_of(runner.cache)) == 1
    if case == "stops-after-lookup":
        assert server.requests[0].startswith(b"GET /cache/kolvex/")
    elif CCACHE is not None:
        # Found failing before the compile: ccache is not sent to it either.
        stats = ccache_stats(runner.cache / "ccache")
        assert not any(v for k, v in stats.items() if k.startswith("remote_storage")), stats
    assert took < 600


def test_a_redis_error_is_said_without_the_password(tmp_path, plain_wheel):
    server = Redis(tmp_path, password="right-password")
    try:
        runner = Runner(tmp_path, "runner")
        proc, wheel = runner.build(remote=f"redis://:wrong-password@127.0.0.1:{server.port}/0")
    finally:
        server.stop()
    assert wheel == plain_wheel
    lines = [line for line in proc.stderr.splitlines() if line.startswith("kolvex:")]
    assert len(lines) == 1 and f"redis://127.0.0.1:{server.port}" in lines[0], proc.stderr
    assert "wrong-password" not in proc.stderr


def test_a_redis_url_needs_no_client_package(servers, fleet, tmp_path):
    """kolvex speaks Redis's protocol itself: a build environment without the
    redis package takes the entry all the same."""
    runner = Runner(tmp_path, "runner")
    proc, wheel = runner.build(remote=servers["redis"].url(1), refuse=True,
                               prelude="sys.modules['redis'] = None")
    assert wheel == fleet[1] and "kolvex:" not in proc.stderr, proc.stdout + proc.stderr


@pytest.mark.parametrize("url, said", [
    ("ftp://127.0.0.1/cache", "scheme 'ftp'"),
    ("http://127.0.0.1:notaport/cache", "port"),
])
def test_a_remote_that_cannot_be_used_is_said_and_skipped(tmp_path, plain_wheel, url, said):
    runner = Runner(tmp_path, "runner")
    proc, wheel = runner.build(remote=url)
    assert wheel == plain_wheel
    lines = [line for line in proc.stderr.splitlines() if line.startswith("kolvex:")]
    assert len(lines) == 1 and said in lines[0], proc.stderr


def test_four_builds_at_once_share_one_server(servers, plain_wheel, tmp_path):
    server = servers["http"]
    runners = [Runner(tmp_path, f"r{i}") for i in range(4)]
    procs = []
    for i, runner in enumerate(runners):
        dist = runner.base / "dist"
        env = {"SOURCE_DATE_EPOCH": EPOCH, "KOLVEX_CACHE_DIR": str(runner.cache),
               "KOLVEX_REMOTE_CACHE": server.url(6)}
        full = {k: v for k, v in os.environ.items() if k not in UNSET}
        full.update(env)
        procs.append((subprocess.Popen(
            [sys.executable, "-c", BUILD.format(prelude=""), str(dist)], cwd=runner.tree, env=full,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True), dist))
    for proc, dist in procs:
        out, err = proc.communicate(timeout=900)
        assert proc.returncode == 0 and "kolvex:" not in err, err[-5000:]
        assert only_wheel(dist).read_bytes() == plain_wheel
    [key] = server.values(6)
    late = Runner(tmp_path, "late")
    proc, wheel = late.build(remote=server.url(6), refuse=True)
    assert wheel == plain_wheel, proc.stderr


def ccache_stats(ccache_dir):
    out = subprocess.run([CCACHE, "--print-stats"], env={**os.environ, "CCACHE_DIR": str(ccache_dir)},
                         capture_output=True, text=True, check=True).stdout
    values = dict(line.split("\t") for line in out.splitlines() if "\t" in line)
    return {k: int(v) for k, v in values.items() if v.isdigit()}


@pytest.mark.parametrize("kind", ["redis", "http"])
def test_ccache_takes_objects_from_the_same_server(servers, tmp_path, kind):
    """A one-module edit on a new runner misses the result cache, and ccache
    finds the objects of the modules that did not change on the server."""
    if CCACHE is None:
        pytest.skip("no ccache beside the interpreter (the compile extra has none here)")
    server = servers[kind]
    a = Runner(tmp_path, "a")
    proc, _ = a.build(remote=server.url(7))
    assert "BUILT" in proc.stdout, proc.stderr
    assert ccache_stats(a.cache / "ccache").get("remote_storage_write", 0) > 0
    b = Runner(tmp_path, "b")
    (b.tree / "src/fleetpkg/words.py").write_text("def shout(text: str) -> str:\n    return text.upper() + '!!'\n")
    proc, wheel = b.build(remote=server.url(7))
    assert wheel and "kolvex:" not in proc.stderr, proc.stderr
    stats = ccache_stats(b.cache / "ccache")
    assert stats.get("remote_storage_read_hit", 0) > 0, stats
    # ccache's objects carry no signature: a signing fleet keeps them local.
    c = Runner(tmp_path, "c")
    (c.tree / "src/fleetpkg/words.py").write_text("def shout(text: str) -> str:\n    return text + '?'\n")
    proc, wheel = c.build(remote=server.url(7), env={"KOLVEX_CACHE_SIGNING_KEY": "k"})
    assert wheel and "kolvex:" not in proc.stderr, proc.stderr
    # In the key's own ccache directory.
    assert not (c.cache / "ccache").exists()
    [own] = c.cache.glob("ccache.*")
    stats = ccache_stats(own)
    assert stats.get("cache_miss", 0) > 0, stats
    assert stats.get("remote_storage_read_hit", 0) == 0 and stats.get("remote_storage_miss", 0) == 0, stats


def test_ccache_keeps_a_remote_storage_of_the_users_own(servers, tmp_path):
    if CCACHE is None:
        pytest.skip("no ccache beside the interpreter (the compile extra has none here)")
    server = servers["http"]
    own = tmp_path / "ccache.conf"
    own.write_text(f"remote_storage = {server.url(8)}\n")
    runner = Runner(tmp_path, "own")
    proc, wheel = runner.build(remote=server.url(9), env={"CCACHE_CONFIGPATH": str(own)})
    assert wheel, proc.stderr
    assert (server.root / "8").is_dir()
    assert not [p for p in (server.root / "9").iterdir() if p.name != "kolvex"]


def front_end_build(python, tree, out, env):
    proc = subprocess.run([str(python), "-m", "build", "--outdir", str(out), str(tree)], cwd=tree,
                          env=env, capture_output=True, text=True, timeout=1800)
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-4000:]
    return proc, only_wheel(out).read_bytes()


def test_front_end_runners_at_other_paths_with_other_interpreters_share_one_key(servers, wheelhouse, tmp_path):
    """python -m build (the sdist, then the wheel from it unpacked in a new
    temporary directory) on two runners: other checkout paths, other cache
    roots, the interpreter installed at another place; B hits what A built,
    and its wheel is byte-identical to its own cold build."""
    from conftest import offline_pip_env

    base = Path(sys.base_prefix)
    if base in (Path("/usr"), Path("/usr/local")):
        pytest.skip(f"the interpreter at {base} is part of the system and cannot be copied elsewhere")
    moved = tmp_path / "opt" / "elsewhere" / "python"
    shutil.copytree(base, moved, symlinks=True)
    version = "%d.%d" % sys.version_info[:2]
    pythons = {"a": base / "bin" / f"python{version}", "b": moved / "bin" / f"python{version}"}
    env = offline_pip_env(wheelhouse)
    env.update(SOURCE_DATE_EPOCH=EPOCH, KOLVEX_REMOTE_CACHE=servers["http"].url(10))
    for name in UNSET[1:]:
        env.pop(name, None)
    head = '[build-system]\nrequires = ["kolvex[compile]"]\nbuild-backend = "kolvex"\n'
    wheels, outputs = {}, {}
    for name, checkout in (("a", tmp_path / "a" / "work" / "fleet"),
                           ("b", tmp_path / "b" / "deeper" / "place" / "fleet")):
        write_tree(checkout, {**PROJECT, "pyproject.toml": head})
        subprocess.run([str(pythons[name]), "-m", "venv", str(tmp_path / f"front-{name}")], check=True)
        front = tmp_path / f"front-{name}" / "bin" / "python"
        subprocess.run([str(front), "-m", "pip", "install", "-q", "build"], env=env, check=True)
        runner_env = {**env, "KOLVEX_CACHE_DIR": str(tmp_path / name / "cache")}
        outputs[name], wheels[name] = front_end_build(front, checkout, tmp_path / name / "dist",
                                                      runner_env)
        if name == "b":
            cold_env = {**runner_env, "KOLVEX_CACHE": "0"}
            del cold_env["KOLVEX_REMOTE_CACHE"]
            _, wheels["cold"] = front_end_build(front, checkout, tmp_path / "b" / "dist-cold",
                                                cold_env)
    compiled = "Nuitka: Starting Python compilation"
    assert compiled in outputs["a"].stdout + outputs["a"].stderr
    assert compiled not in outputs["b"].stdout + outputs["b"].stderr, outputs["b"].stdout[-4000:]
    assert wheels["b"] == wheels["cold"] == wheels["a"]
    assert len(servers["http"].values(10)) == 1


@pytest.mark.parametrize("kind", ["redis", "http"])
def test_a_fleet_that_adds_a_key_heals_the_cache_keyless_builds_filled(servers, fleet, tmp_path, kind):
    """Keyless builds filled the server; the fleet gets a signing key. The
    first signed runner refuses the unsigned entry, compiles and stores its
    own signed one in its place; the second signed runner hits."""
    server = servers[kind]
    base, cold_wheel, published = fleet
    key = published[kind][0]
    space = 14
    server.set_value(space, key, server.values(1)[key])
    signing = {"KOLVEX_CACHE_SIGNING_KEY": "fleet secret 50"}
    first = Runner(tmp_path, "first-signed")
    proc, wheel = first.build(remote=server.url(space), env=signing)
    assert "BUILT" in proc.stdout and wheel == cold_wheel, proc.stdout + proc.stderr
    lines = [line for line in proc.stderr.splitlines() if line.startswith("kolvex:")]
    assert len(lines) == 1 and "carries no signature" in lines[0], proc.stderr
    assert not server.values(space)[key].split(b"\n", 1)[0].endswith(b" -")
    second = Runner(tmp_path, "second-signed")
    proc, wheel = second.build(remote=server.url(space), env=signing, refuse=True)
    assert wheel == cold_wheel and "kolvex:" not in proc.stderr, proc.stdout + proc.stderr


# (how the URL logs in, with a password that needs percent-encoding)
LOGINS = [
    ("requirepass", ":p%40ss%3Aw%2Fr%7Cd"),
    ("acl-user", "builder:s%23cr%25t"),
]


@pytest.mark.parametrize("login, userinfo", LOGINS)
def test_redis_logs_in_as_its_users_expect(fleet, tmp_path, login, userinfo):
    """redis://:PASSWORD@ sends AUTH PASSWORD (requirepass), and
    redis://USER:PASSWORD@ AUTH USER PASSWORD (an ACL user): a runner stores,
    the next one hits, and ccache's objects travel through the same login."""
    base, cold_wheel, _ = fleet
    if login == "requirepass":
        server = Redis(tmp_path, password="p@ss:w/r|d")
    else:
        server = Redis(tmp_path, password="the-default-one", user=("builder", "s#cr%t"))
    url = f"redis://{userinfo}@127.0.0.1:{server.port}/3"
    try:
        a = Runner(tmp_path, "a")
        proc, wheel = a.build(remote=url)
        assert wheel == cold_wheel and "kolvex:" not in proc.stderr, proc.stdout + proc.stderr
        assert len(server.values(3)) == 1
        if CCACHE is not None:
            stats = ccache_stats(a.cache / "ccache")
            assert stats.get("remote_storage_write", 0) > 0 and not stats.get("remote_storage_error"), stats
        b = Runner(tmp_path, "b")
        proc, wheel = b.build(remote=url, refuse=True)
        assert wheel == cold_wheel and "kolvex:" not in proc.stderr, proc.stdout + proc.stderr
    finally:
        server.stop()
