"""Each native module runs its body once per process, in one interpreter."""
import subprocess
import sys
import textwrap

import pytest

MODULES = ["vantel.wrenfold", "vantel.brackling", "vantel.glenvarr", "vantel.tarnwick", "vantel.corvale",
           "vantel.fellmark", "vantel._frontend"]


def run(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("name", MODULES)
def test_second_module_object_is_refused(name):
    proc = run(f"""
        import importlib, sys
        first = importlib.import_module({name!r})
        del sys.modules[{name!r}]
        try:
            importlib.import_module({name!r})
        except RuntimeError as e:
            print("RuntimeError:", e)
        sys.modules[{name!r}] = first
        # the first module object keeps working
        print("alive", bool(vars(first)))
    """)
    assert proc.returncode == 0, proc.stderr
    short = name.rsplit(".", 1)[1]
    assert f"RuntimeError: Module '{short}' has already been imported. Re-initialisation is not supported." in proc.stdout
    assert "alive True" in proc.stdout


@pytest.mark.parametrize("name", MODULES)
def test_second_interpreter_is_refused(name):
    pytest.importorskip("_interpreters")  # CPython 3.13+
    proc = run(f"""
        import {name}
        import _interpreters
        iid = _interpreters.create()
        err = _interpreters.exec(iid, "import {name}")
        print(err.type.__name__ if err else None, "|", err.msg if err else "")
    """)
    assert proc.returncode == 0, proc.stderr
    assert ("ImportError | Interpreter change detected - this module can only be loaded "
            "into one interpreter per process.") in proc.stdout
