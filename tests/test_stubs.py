"""The committed type stubs are those of the built modules, ship with the
package and pass a type checker."""
import importlib.util
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "scripts"))
try:
    import stubs
finally:
    sys.path.remove(str(ROOT / "scripts"))


def installed_package():
    return pathlib.Path(next(iter(importlib.util.find_spec("vantel").submodule_search_locations)))


def test_committed_stubs_match_the_built_modules(tmp_path):
    written = stubs.generate(tmp_path)
    assert stubs.MARKER in written
    diff = stubs.differences(tmp_path)
    assert not diff, stubs.stale_message(diff)


def test_every_extension_module_has_a_stub():
    names = {p.stem for p in stubs.committed_stubs()}
    modules = {m.rsplit(".", 1)[1] for m in stubs.extension_modules()}
    assert modules == names
    # the modules this package is built from, at the least
    assert {"wrenfold", "brackling", "glenvarr", "tarnwick", "corvale", "fellmark", "_frontend", "_dunmere",
            "_ashgrove"} <= modules


def test_a_stale_stub_is_reported_with_the_command_that_fixes_it(tmp_path):
    fresh, committed = tmp_path / "fresh", tmp_path / "committed"
    fresh.mkdir()
    committed.mkdir()
    (fresh / "m.pyi").write_text("def f(x: int) -> int: ...\n")
    (committed / "m.pyi").write_text("def f(x: object) -> object: ...\n")
    (fresh / "gone_from_git.pyi").write_text("X: int = ...\n")
    (fresh / stubs.MARKER).write_text("")
    (committed / stubs.MARKER).write_text("")
    diff = stubs.differences(fresh, committed)
    assert "-def f(x: object) -> object: ..." in diff and "+def f(x: int) -> int: ..." in diff
    assert "gone_from_git.pyi" in diff
    assert "Regenerate them with `make stubs`" in stubs.stale_message(diff)
    assert stubs.differences(fresh, fresh) == ""


def test_stubs_and_marker_are_installed():
    pkg = installed_package()
    assert (pkg / stubs.MARKER).is_file()
    for stub in stubs.committed_stubs():
        installed = pkg / stub.name
        assert installed.is_file(), f"{stub.name} is not installed with the package"
        assert installed.read_text(encoding="utf-8") == stub.read_text(encoding="utf-8"), (
            f"the installed {stub.name} is not the committed one: reinstall (make install)")


def test_installed_stubs_pass_mypy(tmp_path):
    pytest.importorskip("mypy")
    cmd = [sys.executable, "-m", "mypy", "--follow-imports=silent", "--no-incremental", "--cache-dir",
           str(tmp_path / "cache")]
    for name in stubs.extension_modules():
        cmd += ["-m", name]
    # Outside the checkout: the package is the installed one.
    proc = subprocess.run(cmd, capture_output=True, text=True, cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
