"""Memory growth over repeated calls of the extension's entry points.

Run inside a project directory without pyproject.toml or src/. A per-call leak
shows as growth that scales with the number of rounds; a constant is caches.
"""

import gc
import sys
import tracemalloc

import kolvex
import kolvex.build as kb
import kolvex.setup as ks

Loader = type(kolvex.__loader__)


def attempt(func, *args, **kwargs):
    try:
        func(*args, **kwargs)
    except Exception:
        pass


def work():
    Loader.find_spec("kolvex.build")
    Loader.find_spec("json")
    Loader.is_package("kolvex")
    for bad in [(1,), (), ("\udcff",)]:
        attempt(Loader.find_spec, *bad)
    module = Loader.create_module(type(kolvex.__spec__)("x.y", Loader))
    Loader.exec_module(module)
    repr(kolvex.__loader__)
    kolvex.__loader__.iter_modules("p.")
    attempt(Loader.get_resource_reader, "json")
    for args, kwargs in [((), {}), ((1, 2, 3), {}), ((1,), {"zz": 2}), ((1,), {"package": 1})]:
        attempt(ks.load_module, *args, **kwargs)
    attempt(ks.load_setup_meta, ks.SETUP_CFG, [])
    ks.get_packages.__signature__
    ks.get_packages("nowhere")
    attempt(kb.default.run_setup)



def growth(rounds):
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.take_snapshot()
    for _ in range(rounds):
        work()
    gc.collect()
    after = tracemalloc.take_snapshot()
    tracemalloc.stop()
    return sum(s.size_diff for s in after.compare_to(before, "lineno"))


for _ in range(200):
    work()
rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
print(f"growth after {rounds} rounds: {growth(rounds)} bytes")
print(f"growth after {3 * rounds} rounds: {growth(3 * rounds)} bytes")
