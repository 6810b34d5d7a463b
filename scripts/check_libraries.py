"""Real libraries converted to kolvex by changing only their [build-system].

For each library: its sdist and its release wheel come from the index; the
sdist's pyproject.toml gets kolvex as its build backend (requiring
kolvex[compile] from a wheelhouse built from this clone), a flat layout moves
under src/, and nothing else changes. `python -m build` makes a plain wheel
(--config-setting=--no-compile) and a compiled one. Each of the three wheels
goes alone into a fresh environment with the test dependencies, and the
library's own tests run there from a copy outside the source tree.

The plain wheel must pass every test the release wheel passes. The compiled
wheel may fail only the tests listed in EXPECTED below, each with its cause;
anything else is a failure of this check (exit status 1).

With --kolvex-check, the libraries of KOLVEX_CHECK also go through `kolvex
check` in their converted source tree, and its report is shown beside this
script's own: the two must name the same compiled-only failures.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import venv
import xml.etree.ElementTree as ET
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# name: (version, test dependencies[, options]); the options: "tests", the
# paths of the library's tests (default ["tests"]), "requires", what its
# build needs besides kolvex (its author keeps that in [build-system]), and
# "scripts", its console scripts to run from each installed wheel (each a
# command line), since its own tests do not all run them.; "setup_cfg", what
# a project whose metadata lives only in setup.py moves into setup.cfg when
# converted ({version} is the release's).
SCM = ["setuptools_scm[toml]>=3.4.1"]
LIBRARIES = {
    "click": ("8.5.1", ["pytest"]),
    # Its tests import a name that pytest 9 removed (its lock file has pytest 8).
    # Its console script goes into flask.cli, which has a main block (kept as source).
    "flask": ("3.1.3", ["pytest<9", "asgiref", "greenlet", "python-dotenv"],
              {"scripts": [["flask", "--help"]]}),
    "jinja2": ("3.1.6", ["pytest", "trio"]),
    # A flat layout, a __main__ that its tests run with `python -m idna`.
    "idna": ("3.22", ["pytest", "hypothesis"]),
    # One module in a flat layout, with setup.py and no pyproject.toml; its
    # version and author are the module's own.
    "six": ("1.17.0", ["pytest"], {"tests": ["test_six.py"]}),
    # Two members of the namespace family jaraco, flat, versions from
    # setuptools_scm; the tests install other members from the index beside them.
    "jaraco.functools": ("4.6.0", ["pytest", "jaraco.classes"],
                         {"tests": ["test_functools.py", "conftest.py"], "requires": SCM}),
    "jaraco.context": ("6.1.2", ["pytest", "jaraco.test>=5.6.0", "portend"],
                       {"tests": ["tests", "conftest.py"], "requires": SCM}),
    # A flat layout, its version and summary in __init__.py (flit reads them
    # there), and a public testing module that Nuitka's anti-bloat rules bind
    # to None in applications; its tests use it throughout.
    "pyparsing": ("3.3.3", ["pytest", "railroad-diagrams", "jinja2"]),
    # A front end whose console script goes into build.__main__; its tests
    # build small projects with setuptools, wheel and virtualenv.
    "build": ("1.6.1", ["pytest!=9.1.0", "pytest-mock", "pytest-rerunfailures", "filelock", "wheel", "setuptools",
                        "setuptools_scm", "virtualenv", "uv"],
              {"scripts": [["pyproject-build", "--version"]]}),
    # A flat layout named apart from its distribution (markdown_it); its
    # console script goes into markdown_it.cli.parse, which has a main block.
    # Its linkify extra's bound: linkify-it-py 3 changed the API its tests use.
    "markdown-it-py": ("4.4.0", ["pytest", "pytest-regressions", "pytest-timeout", "requests", "flit_core>=3.4,<5",
                                 "linkify-it-py>=2.2.1,<3"],
                       {"scripts": [["markdown-it", "--help"]]}),
    # A setup.py project (setuptools' calver) whose console script goes into
    # trove_classifiers.__main__. Its version (calver's use_calver keyword,
    # fixed in the sdist's PKG-INFO) and its console script are given only in
    # setup.py, which kolvex does not run, so its author converting it moves
    # them to setup.cfg, as "setup_cfg" does: the one change besides
    # [build-system].
    "trove-classifiers": ("2026.9.21.13", ["pytest"], {
        "scripts": [["trove-classifiers"]],
        "setup_cfg": "[metadata]\nname = trove-classifiers\nversion = {version}\nauthor = The PyPI Admins\n"
                     "description = Canonical source for classifiers on PyPI (pypi.org).\n\n"
                     "[options.entry_points]\nconsole_scripts =\n"
                     "    trove-classifiers = trove_classifiers.__main__:cli\n"}),
}

# Tests the compiled wheel fails while the release wheel passes them, by
# library, as (pattern on the test id, cause).
OO_DEBUG = "-OO (kolvex's default python-flag) sets __debug__ to False: the checks under `if __debug__:` do not run"
OO_ASSERT = "-OO (kolvex's default python-flag) removes assert statements"
NUITKA_BINDS = "Nuitka binds a standard-library name it knows at compile time, so monkeypatching it has no effect"
COMPILED_GENERATOR = (
    "Nuitka's generators are a type of their own: pyparsing.results takes _generator_type from a "
    "generator expression of its own module, which a plain Python generator of the test is no instance of"
)
EXPECTED = {
    "click": [
        (r"test_arguments::test_deprecated_required$", OO_DEBUG),
        (r"::test_duplicate_names_warning\[", OO_DEBUG),
        (r"test_arguments::test_nargs_mismatch_with_tuple_type$", OO_DEBUG),
        (r"test_basic::test_param_squatting_help_option_name$", OO_DEBUG),
        (r"test_options::test_argument_sharing_param_name_warning$", OO_DEBUG),
        (r"test_options::test_bad_defaults_for_multiple\[", OO_DEBUG),
        (r"test_options::test_deprecated_prompt$", OO_DEBUG),
        (r"test_options::test_deprecated_required$", OO_DEBUG),
        (r"test_options::test_flag_group_competition_duplicate_option_name$", OO_DEBUG),
        (r"test_options::test_invalid_flag_combinations\[", OO_DEBUG),
        (r"test_options::test_invalid_nargs$", OO_DEBUG),
        (r"test_abort_interrupt::test_interrupt_while_exiting_after_success$", NUITKA_BINDS + " (sys.exit)"),
        (r"test_termui::test_get_pager_file_nullpager_keeps_stringio_stream$",
         NUITKA_BINDS + " (io.StringIO, imported by name into click._termui_impl)"),
        (r"test_imports::test_light_imports$",
         "a compiled package's import itself loads posixpath, which the test's list of allowed modules lacks"),
    ],
    "flask": [
        # Flask(static_host=..., host_matching=...) checks its arguments with an assert.
        (r"test_basic::test_static_route_with_host_matching$", OO_ASSERT),
    ],
    "pyparsing": [
        # ParseResults(a generator) in each of the test classes that rerun the unit tests.
        (r"test_unit\.Test\d+_\w+::testParseResultsNewEdgeCases$", COMPILED_GENERATOR),
    ],
}

# The libraries --kolvex-check runs `kolvex check` on: click, whose compiled
# wheel fails tests for several causes, and jinja2, whose passes them all.
KOLVEX_CHECK = ("click", "jinja2")


def build_system(requires=()):
    listed = ", ".join(f'"{r}"' for r in ["kolvex[compile]", *requires])
    return f'[build-system]\nrequires = [{listed}]\nbuild-backend = "kolvex"\n\n'


# Names in a flat layout's root that are no part of the library.
NOT_THE_LIBRARY = ("tests", "docs", "tools", "examples", "setup", "conftest")


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def run(cmd, cwd=None, env=None, check=True, log_file=None):
    proc = subprocess.run(
        [str(c) for c in cmd], cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True
    )
    if log_file is not None:
        Path(log_file).write_text(proc.stdout)
    if check and proc.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, cmd))}: exit {proc.returncode}\n{proc.stdout[-6000:]}")
    return proc


def make_venv(path):
    venv.EnvBuilder(with_pip=True, clear=True).create(path)
    return path / "bin" / "python"


def index_env():
    """The environment for pip with the index, without this shell's pins."""
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    return env


def build_env(wheelhouse):
    """Build environments get kolvex from the wheelhouse and this clone's pins."""
    env = index_env()
    env["PIP_FIND_LINKS"] = " ".join(filter(None, [str(wheelhouse), env.get("PIP_FIND_LINKS")]))
    env["PIP_CONSTRAINT"] = str(ROOT / "constraints.txt")
    return env


def is_namespace(directory):
    """A directory without __init__.py that holds a package (PEP 420)."""
    return not (directory / "__init__.py").exists() and any(
        (d / "__init__.py").is_file() or (d.is_dir() and is_namespace(d)) for d in directory.iterdir() if d.is_dir()
    )


def convert(source, requires=()):
    """Only [build-system] changes (a project without pyproject.toml gets one
    with only that); a flat layout moves under src/: its packages, namespace
    directories and modules."""
    pyproject = source / "pyproject.toml"
    text = pyproject.read_text() if pyproject.is_file() else "[build-system]\n"
    converted, count = re.subn(r"(?ms)^\[build-system\]\n.*?(?=^\[|\Z)", build_system(requires), text)
    if count != 1:
        raise RuntimeError(f"{pyproject}: expected one [build-system] table, found {count}")
    pyproject.write_text(converted)
    if not (source / "src").is_dir():
        code = [
            p for p in sorted(source.iterdir())
            if p.stem not in NOT_THE_LIBRARY and not p.name.startswith("test_") and (
                (p / "__init__.py").is_file() or (p.is_dir() and is_namespace(p))
                or (p.suffix == ".py" and p.is_file())
            )
        ]
        (source / "src").mkdir()
        for path in code:
            shutil.move(str(path), str(source / "src" / path.name))


def outcomes(junit):
    """{test id: passed | failed | skipped} from a JUnit XML report, with failure texts."""
    results, messages = {}, {}
    for case in ET.parse(junit).getroot().iter("testcase"):
        test = f"{case.get('classname')}::{case.get('name')}"
        kinds = {child.tag for child in case}
        if kinds & {"failure", "error"}:
            results[test] = "failed"
            child = case.find("failure") if case.find("failure") is not None else case.find("error")
            messages[test] = (child.get("message") or "").splitlines()[:1]
        elif "skipped" in kinds:
            results[test] = "skipped"
        else:
            results[test] = "passed"
    return results, messages


def run_scripts(python, scripts, base):
    """Each console script from the installed wheel, outside any source tree:
    [(command line, exit status, its first line of output)]."""
    ran = []
    for argv in scripts:
        where = base / "scripts"
        where.mkdir(exist_ok=True)
        proc = subprocess.run([str(python.parent / argv[0]), *argv[1:]], cwd=where, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, stdin=subprocess.DEVNULL)
        first = next((line for line in proc.stdout.splitlines() if line.strip()), "")
        ran.append((" ".join(argv), proc.returncode, first))
    return ran


def test_wheel(name, kind, wheel, source, work, deps, test_paths, scripts):
    """Installs the wheel alone with the test dependencies, runs its console
    scripts and the tests from a copy: (outcomes, messages, scripts run)."""
    base = work / name / kind
    shutil.rmtree(base, ignore_errors=True)
    python = make_venv(base / "venv")
    env = index_env()
    run([python, "-m", "pip", "install", "-q", wheel, *deps], env=env, log_file=base / "install.log")
    ran = run_scripts(python, scripts, base)
    tests = base / "run"
    tests.mkdir(parents=True)
    for path in test_paths:
        (tests / path).parent.mkdir(parents=True, exist_ok=True)
        if (source / path).is_dir():
            shutil.copytree(source / path, tests / path)
        else:
            shutil.copy(source / path, tests / path)
    # Some tests import the examples shipped beside them (pyparsing's do).
    if (source / "examples").is_dir():
        shutil.copytree(source / "examples", tests / "examples")
    # The test configuration of the project ([tool.pytest.ini_options], tox.ini).
    for config in ("pyproject.toml", "tox.ini", "setup.cfg", "pytest.ini"):
        if (source / config).is_file():
            shutil.copy(source / config, tests / config)
    # Without a pytest configuration of the library's, pytest would look for
    # one further up and take that directory for the root. A tox.ini or
    # setup.cfg counts only with a pytest section (pyparsing's tox.ini has none).
    sections = {"pytest.ini": "", "tox.ini": "[pytest]", "setup.cfg": "[tool:pytest]", "pyproject.toml": "[tool.pytest"}
    if not any((tests / config).is_file() and marker in (tests / config).read_text()
               for config, marker in sections.items()):
        (tests / "pytest.ini").write_text("[pytest]\n")
    junit = base / "junit.xml"
    run(
        [python, "-m", "pytest", "-p", "no:cacheprovider", "-q", f"--rootdir={tests}", f"--junitxml={junit}",
         *[p for p in test_paths if p != "conftest.py"]],
        cwd=tests, env=env, check=False, log_file=base / "pytest.log",
    )
    if not junit.is_file():
        raise RuntimeError(f"{name} {kind}: pytest wrote no report; see {base / 'pytest.log'}")
    return (*outcomes(junit), ran)


def check_library(name, version, deps, options, work, wheelhouse, frontend):
    lib = work / name
    shutil.rmtree(lib, ignore_errors=True)
    downloads = lib / "downloads"
    env = index_env()
    run([frontend, "-m", "pip", "download", "-q", "--no-deps", "--no-binary", ":all:", "-d", downloads / "sdist",
         f"{name}=={version}"], env=env)
    run([frontend, "-m", "pip", "download", "-q", "--no-deps", "--only-binary", ":all:", "-d", downloads / "release",
         f"{name}=={version}"], env=env)
    [sdist] = (downloads / "sdist").glob("*.tar.gz")
    [release] = (downloads / "release").glob("*.whl")
    with tarfile.open(sdist) as tar:
        tar.extractall(lib / "unpacked", filter="data")
    [source] = (lib / "unpacked").iterdir()
    original = lib / "original"
    shutil.copytree(source, original)
    convert(source, options.get("requires", ()))
    if "setup_cfg" in options:
        cfg = source / "setup.cfg"
        text = cfg.read_text() if cfg.is_file() else ""
        cfg.write_text(options["setup_cfg"].format(version=version) + "\n" + text)

    wheels = {"release": release}
    for kind, extra in [("plain", ["--config-setting=--no-compile"]), ("compiled", [])]:
        out = lib / "dist" / kind
        run([frontend, "-m", "build", "--wheel", "--outdir", out, *extra, source], cwd=source,
            env=build_env(wheelhouse), log_file=lib / f"build-{kind}.log")
        [wheels[kind]] = out.glob("*.whl")
    test_paths = options.get("tests", ["tests"])
    scripts = options.get("scripts", [])
    results = {kind: test_wheel(name, kind, wheel, original, work, deps, test_paths, scripts)
               for kind, wheel in wheels.items()}
    return wheels, results, source


def kolvex_check(name, deps, options, source, work, wheelhouse):
    """`kolvex check` in the converted source tree, from an environment with
    kolvex[compile] and the library's build requirements: its JSON report."""
    base = work / name / "kolvex-check"
    shutil.rmtree(base, ignore_errors=True)
    python = make_venv(base / "venv")
    run([python, "-m", "pip", "install", "-q", "kolvex[compile]", *options.get("requires", ())],
        env=build_env(wheelhouse), log_file=base.parent / "kolvex-check-install.log")
    report = base / "report.json"
    proc = run([python.parent / "kolvex", "check", "--json", report, *[a for d in deps for a in ("--with", d)]],
               cwd=source, env=index_env(), check=False, log_file=base.parent / "kolvex-check.log")
    if proc.returncode == 2 or not report.is_file():
        raise RuntimeError(f"kolvex check could not run (exit {proc.returncode}); see {base.parent / 'kolvex-check.log'}")
    return json.loads(report.read_text())


def report_kolvex_check(name, found, results):
    """Prints what kolvex check reported; returns 1 when its compiled-only
    failures are not those this script found, else 0."""
    runs = found["runs"]
    print(f"- kolvex check (test dependencies: {found['test_dependencies']}): exit {found['exit_status']}; "
          + "; ".join(f"{kind} {r['passed']} passed, {r['failed']} failed, {r['skipped']} skipped, "
                      f"{r['xfailed']} xfailed in {r['duration']:.1f} s"
                      for kind, r in runs.items()))
    for item in found["compiled_only"]:
        print(f"  - {item['test']}: {item['message'][:160]}")
        print(f"    cause ({item['kind']}): {item['cause'] or 'not a known difference'}"
              + (f"; to do: {item['advice']}" if item["advice"] else ""))
    if found["failing_in_both"]:
        print(f"  - failing in both: {len(found['failing_in_both'])}")
    for item in found["flaky"]:
        print(f"  - flaky (failed compiled once, not again): {item['test']}")
    # The script's own compiled-only failures, against the plain wheel, by test id.
    plain, compiled = results["plain"][0], results["compiled"][0]
    own = {t for t, r in plain.items() if r == "passed" and compiled.get(t) == "failed"}
    theirs = {item["test"] for item in found["compiled_only"]}
    if own != theirs:
        print(f"  - kolvex check differs from this script: only here {sorted(own - theirs)}, "
              f"only in kolvex check {sorted(theirs - own)} [UNEXPECTED]")
        return 1
    return 0


def counts(results):
    values = list(results.values())
    return f"{values.count('passed')} passed, {values.count('failed')} failed, {values.count('skipped')} skipped"


def expected_cause(name, test):
    for pattern, cause in EXPECTED.get(name, []):
        if re.search(pattern, test):
            return cause
    return None


def report(name, version, wheels, results):
    """Prints the library's lines; returns the number of unexplained failures."""
    release, release_messages, release_scripts = results["release"]
    print(f"\n## {name} {version}")
    for kind in ("release", "plain", "compiled"):
        print(f"- {kind}: {counts(results[kind][0])} ({wheels[kind].name})")
    problems = 0
    # Each console script runs from each wheel as it runs from the release's.
    for kind in ("release", "plain", "compiled"):
        for (command, status, first), (_, release_status, _) in zip(results[kind][2], release_scripts):
            fails = status != 0 and release_status == 0
            problems += fails
            print(f"- {kind}: `{command}` exits {status}: {first[:120]}" + (" [UNEXPECTED]" if fails else ""))
    for kind in ("plain", "compiled"):
        # name-version-...: the version kolvex found must be the release's.
        built = wheels[kind].name.split("-")[1]
        if built != version:
            print(f"- {kind}: the wheel has version {built}, the release {version} [UNEXPECTED]")
            problems += 1
    for kind in ("plain", "compiled"):
        got, messages, _ = results[kind]
        lost = sorted(t for t, r in release.items() if r == "passed" and got.get(t) != "passed")
        if not lost:
            print(f"- {kind}: every test the release wheel passes passes")
            continue
        print(f"- {kind} fails {len(lost)} test(s) the release wheel passes:")
        for test in lost:
            cause = expected_cause(name, test) if kind == "compiled" else None
            if cause is None:
                problems += 1
            message = " ".join(messages.get(test, [])) or got.get(test, "missing")
            print(f"  - {test}: {message[:200]}" + (f" [expected: {cause}]" if cause else " [UNEXPECTED]"))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("libraries", nargs="*", default=list(LIBRARIES), help="libraries to check (default: all)")
    parser.add_argument("--work", type=Path, default=ROOT / "build" / "check-libraries", help="scratch directory")
    parser.add_argument("--wheelhouse", type=Path, help="an existing wheelhouse with kolvex[compile] to use")
    parser.add_argument("--jobs", type=int, default=2, help="libraries checked at once (default 2)")
    parser.add_argument("--kolvex-check", action="store_true",
                        help=f"also run `kolvex check` on {' and '.join(KOLVEX_CHECK)} and show its report")
    args = parser.parse_args()
    unknown = set(args.libraries) - set(LIBRARIES)
    if unknown:
        parser.error(f"unknown libraries: {', '.join(sorted(unknown))}; known: {', '.join(LIBRARIES)}")

    work = args.work.resolve()
    work.mkdir(parents=True, exist_ok=True)
    frontend = make_venv(work / "frontend")
    run([frontend, "-m", "pip", "install", "-q", "build"], env=index_env())
    wheelhouse = args.wheelhouse
    if wheelhouse is None:
        wheelhouse = work / "wheelhouse"
        shutil.rmtree(wheelhouse, ignore_errors=True)
        log(f"building kolvex[compile] from {ROOT} into {wheelhouse}")
        env = index_env()
        env["PIP_CONSTRAINT"] = str(ROOT / "constraints.txt")
        run([frontend, "-m", "pip", "wheel", "-q", "-w", wheelhouse, f"{ROOT}[compile]"], env=env)
    wheelhouse = wheelhouse.resolve()

    problems = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        futures = {}
        for name in args.libraries:
            version, deps, *options = LIBRARIES[name]
            log(f"checking {name} {version}")
            futures[name] = pool.submit(
                check_library, name, version, deps, options[0] if options else {}, work, wheelhouse, frontend
            )
        print("# Libraries converted to kolvex: release wheel, plain wheel, compiled wheel")
        for name in args.libraries:
            version = LIBRARIES[name][0]
            try:
                wheels, results, source = futures[name].result()
            except Exception as error:  # one library's failure is its report, the others go on
                print(f"\n## {name} {version}\n- FAILED: {error}")
                problems += 1
                continue
            problems += report(name, version, wheels, results)
            if args.kolvex_check and name in KOLVEX_CHECK:
                _, deps, *options = LIBRARIES[name]
                try:
                    found = kolvex_check(name, deps, options[0] if options else {}, source, work, wheelhouse)
                except Exception as error:
                    print(f"- kolvex check FAILED: {error}")
                    problems += 1
                    continue
                problems += report_kolvex_check(name, found, results)
    print(f"\n{'OK' if problems == 0 else f'{problems} unexplained failure(s)'}; logs under {work}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
