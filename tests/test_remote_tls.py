"""The remote cache over TLS: real nginx (https) and a real redis-server
started with TLS (rediss), each with a certificate from a test CA made here
with openssl; the certificate and the host name are checked. And the
cache page's GitHub Actions example, run as written for a push and for a pull
request against the https server."""

import re
import shutil
import subprocess

import pytest

from conftest import ROOT
from test_remote_cache import (CCACHE, REDIS_SERVER, Nginx, Runner, ccache_stats, free_port,
                               keys_of, stop, wait_for_port)

OPENSSL = shutil.which("openssl")

SERVER_EXTENSIONS = """\
[server]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid,issuer
"""


def make_ca(base):
    """A CA, and a certificate it signed for the name localhost (not for
    127.0.0.1): the paths of the CA's and the server's certificate and key."""
    if OPENSSL is None:
        pytest.skip("openssl is not installed (scripts/servers installs it)")
    base.mkdir(parents=True, exist_ok=True)
    (base / "ext.cnf").write_text(SERVER_EXTENSIONS)

    def run(*args):
        subprocess.run([OPENSSL, *args], cwd=base, check=True, capture_output=True)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "2", "-subj", "/CN=kolvex test CA", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=localhost")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf", "-extensions", "server")
    return base / "ca.pem", base / "server.pem", base / "server.key"


class TlsNginx(Nginx):
    def __init__(self, base, cert, key):
        super().__init__(base, tls=(cert, key))

    def url(self, host, space):
        return f"https://{host}:{self.port}/{space}"

    def holds(self, space):
        folder = self.root / str(space) / "kolvex"
        return sorted(p.name for p in folder.iterdir()) if folder.is_dir() else []


class TlsRedis:
    def __init__(self, base, ca, cert, key, password=None):
        if REDIS_SERVER is None:
            pytest.skip("redis-server is not installed (scripts/servers installs it)")
        self.port = free_port()
        self.log = base / "redis.log"
        self.proc = subprocess.Popen(
            [REDIS_SERVER, "--port", "0", "--tls-port", str(self.port), "--bind", "127.0.0.1",
             "--tls-cert-file", str(cert), "--tls-key-file", str(key), "--tls-ca-cert-file", str(ca),
             "--tls-auth-clients", "no", "--save", "", "--appendonly", "no", "--dir", str(base),
             "--logfile", str(self.log), *(["--requirepass", password] if password else [])],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port, self.proc, self.log)

    def url(self, host, space):
        return f"rediss://{host}:{self.port}/{space}"

    def stop(self):
        stop(self.proc)


@pytest.fixture(scope="module")
def tls(compiling_build, tmp_path_factory):
    base = tmp_path_factory.mktemp("tls")
    ca, cert, key = make_ca(base / "ca")
    made = {}
    try:
        (base / "nginx").mkdir()
        made["https"] = TlsNginx(base / "nginx", cert, key)
        (base / "redis").mkdir()
        made["rediss"] = TlsRedis(base / "redis", ca, cert, key)
        yield ca, made
    finally:
        for server in made.values():
            server.stop()


@pytest.fixture(scope="module")
def cold_wheel(compiling_build, tmp_path_factory):
    runner = Runner(tmp_path_factory.mktemp("cold"), "cold")
    proc, wheel = runner.build()
    assert wheel, proc.stderr
    return wheel


@pytest.mark.parametrize("scheme", ["https", "rediss"])
def test_a_runner_takes_over_tls_what_another_built(tls, cold_wheel, tmp_path, scheme):
    ca, servers = tls
    server = servers[scheme]
    trusting = {"SSL_CERT_FILE": str(ca)}
    a = Runner(tmp_path, "a")
    proc, wheel = a.build(remote=server.url("localhost", 1), env=trusting)
    assert wheel == cold_wheel and "kolvex:" not in proc.stderr, proc.stderr
    b = Runner(tmp_path, "b")
    proc, wheel = b.build(remote=server.url("localhost", 1), env=trusting, refuse=True)
    assert wheel == cold_wheel and "kolvex:" not in proc.stderr, proc.stdout + proc.stderr
    assert keys_of(b.cache) == keys_of(a.cache)


@pytest.mark.parametrize("given, said", [("tls%20p%40ss", None), ("badpass9", "WRONGPASS")])
def test_rediss_logs_in_with_a_password_alone(compiling_setup, tmp_path, given, said):
    """rediss://:PASSWORD@ sends AUTH PASSWORD over TLS, as redis:// does: a
    lookup that misses says nothing; a wrong password is one line, without it."""
    (tmp_path / "redis").mkdir()
    ca, cert, key = make_ca(tmp_path / "ca")
    server = TlsRedis(tmp_path / "redis", ca, cert, key, password="tls p@ss")
    try:
        runner = Runner(tmp_path, "runner")
        proc, _ = runner.build(remote=f"rediss://:{given}@localhost:{server.port}/0", refuse=True,
                               env={"SSL_CERT_FILE": str(ca)})
    finally:
        server.stop()
    assert "MISS" in proc.stdout, proc.stdout + proc.stderr
    lines = [line for line in proc.stderr.splitlines() if line.startswith("kolvex:")]
    if said is None:
        assert lines == [], proc.stderr
    else:
        assert len(lines) == 1 and said in lines[0] and given not in proc.stderr, proc.stderr


# (the host the URL names, whether the test CA is trusted, what the line says)
UNTRUSTED = [
    ("localhost", False, "CERTIFICATE_VERIFY_FAILED] certificate verify failed"),
    ("127.0.0.1", True, "certificate is not valid for '127.0.0.1'"),
]


@pytest.mark.parametrize("scheme", ["https", "rediss"])
@pytest.mark.parametrize("host, trusted, said", UNTRUSTED)
def test_a_server_whose_certificate_does_not_verify_is_not_used(tls, cold_wheel, tmp_path, scheme,
                                                                host, trusted, said):
    ca, servers = tls
    server = servers[scheme]
    runner = Runner(tmp_path, "runner")
    env = {"SSL_CERT_FILE": str(ca) if trusted else str(tmp_path / "no-such-bundle.pem")}
    proc, wheel = runner.build(remote=server.url(host, 2), env=env)
    assert wheel == cold_wheel, proc.stdout + proc.stderr
    lines = [line for line in proc.stderr.splitlines() if line.startswith("kolvex:")]
    assert len(lines) == 1 and said in lines[0] and server.url(host, 2)[:-2] in lines[0], lines
    if scheme == "https":
        assert server.holds(2) == []


EXPRESSION = re.compile(
    r"\$\{\{\s*github\.event_name\s*(==|!=)\s*'([^']*)'\s*&&\s*(?:'([^']*)'|secrets\.(\w+))"
    r"\s*\|\|\s*'([^']*)'\s*\}\}")


def readme_actions_env(event, secrets):
    """The env: of the cache page's GitHub Actions example, its expressions
    worked out for event as GitHub does."""
    text = (ROOT / "docs" / "cache.md").read_text()
    [block] = re.findall(r"in GitHub Actions:\n\n```yaml\n(.*?)```", text, re.S)
    lines = block.splitlines()
    assert lines[0] == "env:", block
    env, name = {}, None
    for line in lines[1:]:
        key, sep, value = line.strip().partition(": ")
        if line.startswith("  ") and not line.startswith("    ") and sep:
            name = key
            env[name] = "" if value.strip() == ">-" else value.strip()
        else:
            env[name] = (env[name] + " " + line.strip()).strip()

    def worked_out(match):
        op, wanted, literal, secret, otherwise = match.groups()
        if (event == wanted) != (op == "=="):
            return otherwise
        chosen = literal if literal is not None else secrets.get(secret, "")
        return chosen or otherwise

    rendered = {k: EXPRESSION.sub(worked_out, v) for k, v in env.items()}
    assert not any("${{" in v for v in rendered.values()), rendered
    return rendered


def test_the_readmes_ci_example_runs_as_written(tls, cold_wheel, tmp_path):
    """A push builds signed and publishes; a pull request (a one-module edit,
    so it compiles, with ccache) builds keyless and read-only, takes what it
    can and writes nothing; ccache, which has no https, is not handed the
    server."""
    ca, servers = tls
    server = servers["https"]
    where = f"localhost:{server.port}"
    secrets = {"KOLVEX_CACHE_SIGNING_KEY": "the fleet's secret"}
    push = readme_actions_env("push", secrets)
    pull = readme_actions_env("pull_request", secrets)
    assert pull["KOLVEX_CACHE_SIGNING_KEY"] == "" and pull["KOLVEX_REMOTE_CACHE"].endswith("|read-only")
    for env in (push, pull):
        env["KOLVEX_REMOTE_CACHE"] = env["KOLVEX_REMOTE_CACHE"].replace("cache.example", where)
        env["SSL_CERT_FILE"] = str(ca)

    main = Runner(tmp_path, "main")
    proc, wheel = main.build(env=push)
    assert wheel == cold_wheel and "kolvex:" not in proc.stderr, proc.stderr
    [key] = server.holds("kolvex")

    pr = Runner(tmp_path, "pr")
    (pr.tree / "src/fleetpkg/words.py").write_text("def shout(text: str) -> str:\n    return text + '?'\n")
    proc, wheel = pr.build(env=pull)
    assert wheel and "BUILT" in proc.stdout, proc.stdout + proc.stderr
    lines = [line for line in proc.stderr.splitlines() if line.startswith("kolvex:")]
    assert len(lines) == 1 and "KOLVEX_CACHE_SIGNING_KEY is set but empty" in lines[0], proc.stderr
    assert server.holds("kolvex") == [key]
    if CCACHE is not None:
        stats = ccache_stats(pr.cache / "ccache")
        assert stats.get("cache_miss", 0) > 0, stats
        assert not any(v for k, v in stats.items() if k.startswith("remote_storage")), stats

    # The pull request's runner, on the commit main built: the signed entry.
    fresh = Runner(tmp_path, "pr-again")
    proc, wheel = fresh.build(env=pull, refuse=True)
    assert wheel == cold_wheel, proc.stdout + proc.stderr
