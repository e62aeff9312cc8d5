"""The Python the native modules carry or load is linted like any other."""
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


@pytest.mark.parametrize("path", ["src/vantel/_gurobi_helpers.py", "src/vantel/_mcp_tools.py",
                                  "src/vantel/_ashgrove_calls.py", "src/vantel/_server_functions.py",
                                  "src/vantel/_dunmere_functions.py", "src/vantel/_ashgrove_functions.py",
                                  "src/vantel/_scipy_split.py", "src/vantel/_scipy_presolve.py", "src/vantel/_stdio.py",
                                  "src/vantel/_work.py"])
def test_passes_the_linter(path):
    ruff = shutil.which("ruff") or str(Path(sys.executable).parent / "ruff")
    if not Path(ruff).exists():
        pytest.skip("ruff is not installed")
    out = subprocess.run([ruff, "check", "--no-cache", str(ROOT / path)], capture_output=True, text=True, cwd=ROOT)
    assert out.returncode == 0, out.stdout + out.stderr
