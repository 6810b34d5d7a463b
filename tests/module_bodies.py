"""The module bodies of kolvex's package run again, for the reference checks
(tests/test_refcount.py) and the failure-path sweeps (tests/sweeps.py, run
as a script in forked children, without pytest)."""

import sys
import types


def rerun(name):
    """A call that runs the module's body again on a new module object, then
    puts the old one back, in sys.modules and on the package."""
    import kolvex

    loader = type(kolvex.__loader__)

    def call():
        old = sys.modules[name]
        try:
            module = types.ModuleType(name)
            module.__spec__ = loader.find_spec(name)
            loader.exec_module(module)
        finally:
            sys.modules[name] = old
            setattr(kolvex, name.rpartition(".")[2], old)

    return call
