"""Checks every build of the extension must pass, whatever its platform: what the
ELF file links against and exports, and the modules' end state after import."""

import subprocess

# The extension needs only the C library (and its maths part) from the loader.
ALLOWED_NEEDED = {"libc.so.6", "libm.so.6"}


def readelf(path, *options, tool="readelf"):
    return subprocess.run(
        [tool, *options, "-W", str(path)], check=True, capture_output=True, text=True
    ).stdout


def exported_symbols(path, tool="readelf"):
    exported = set()
    for line in readelf(path, "--dyn-syms", tool=tool).splitlines():
        fields = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(fields) >= 8 and fields[4] in ("GLOBAL", "WEAK") and fields[6] != "UND":
            exported.add(fields[7])
    return exported


def needed_libraries(path, tool="readelf"):
    out = readelf(path, "-d", tool=tool)
    return {line.split("[")[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line}


END_STATE = """
import json, sys, builtins
import kolvex
rows = {}
for name in ("kolvex", "kolvex.build", "kolvex.setup"):
    m = sys.modules[name]
    spec = m.__spec__
    rows[name] = {
        "name": m.__name__,
        "package": m.__package__,
        "file": m.__file__,
        "doc": m.__doc__,
        "cached": m.__cached__,
        "loader_type": type(m.__loader__).__name__,
        "loader_name": m.__loader__.name,
        "spec_loader_is_loader": spec.loader is m.__loader__,
        "spec_loader_is_type": spec.loader is type(m.__loader__),
        "origin": spec.origin,
        "has_location": spec.has_location,
        "ssl": spec.submodule_search_locations,
        "ssl_is_path": hasattr(m, "__path__") and spec.submodule_search_locations is m.__path__,
        "initializing": spec._initializing,
        "builtins": m.__builtins__ is builtins.__dict__,
        "has_path": hasattr(m, "__path__"),
    }
print(json.dumps(rows))
"""


def expected_end_state(d):
    """END_STATE's rows for an extension file in directory d, NUITKA_PACKAGE_kolvex empty."""
    rows = {
        "kolvex": {
            "name": "kolvex",
            "package": "kolvex",
            "file": f"{d}/kolvex/__init__.py",
            "doc": None,
            "cached": None,
            "loader_type": "kolvex_module_loader",
            "loader_name": "kolvex",
            "spec_loader_is_loader": True,
            "spec_loader_is_type": False,
            "origin": f"{d}/kolvex/__init__.py",
            "has_location": True,
            "ssl": [f"{d}/kolvex", ""],
            "ssl_is_path": True,
            "initializing": False,
            "builtins": True,
            "has_path": True,
        }
    }
    for name in ("kolvex.build", "kolvex.setup"):
        leaf = name.split(".")[1]
        rows[name] = {
            "name": name,
            "package": "kolvex",
            "file": f"{d}/kolvex/{leaf}.py",
            "doc": None,
            "cached": None,
            "loader_type": "kolvex_module_loader",
            "loader_name": name,
            "spec_loader_is_loader": False,
            "spec_loader_is_type": True,
            "origin": f"{d}/kolvex/{leaf}.py",
            "has_location": True,
            "ssl": None,
            "ssl_is_path": False,
            "initializing": False,
            "builtins": True,
            "has_path": False,
        }
    return rows
