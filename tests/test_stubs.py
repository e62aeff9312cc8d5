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


# Calls as a user writes them: each must type-check against the stubs.
USES = """
from vantel._frontend import parse_data, parse_model
from vantel.corvale import SciPyCodeGenerator
from vantel.fellmark import GurobiCodeGenerator
from vantel.glenvarr import DenseRows, SparseRows
from vantel.wrenfold import SemanticError

data = parse_data("n = 2;")
ast = parse_model("int n = ...; dvar float+ x; minimize x;", data)
generator = SciPyCodeGenerator(ast, data)
reveal_type(generator)
problem = generator.build_problem()
program = SciPyCodeGenerator(ast, data, "csc").generate_code()
text: str = GurobiCodeGenerator(ast, data).generate_code()
rows = SparseRows()
rows.append_row({0: 1.0}, 2.0)
dense: DenseRows = rows.to_dense(3)
size: int = len(dense)
same: bool = dense == dense
try:
    raise SemanticError("x", 3)
except SemanticError:
    pass
"""


def test_installed_stubs_pass_mypy(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "uses.py").write_text(USES)
    mypy = [sys.executable, "-m", "mypy", "--follow-imports=silent", "--no-incremental", "--cache-dir",
            str(tmp_path / "cache")]

    def check(*what):
        # Outside the checkout: the package is the installed one.
        proc = subprocess.run(mypy + list(what), capture_output=True, text=True, cwd=tmp_path)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        return proc.stdout

    check(*[arg for name in stubs.extension_modules() for arg in ("-m", name)])
    out = check("uses.py")
    # the factory's product is the generator it hands out
    assert 'Revealed type is "vantel.tarnwick.SciPyCSCCodeGenerator"' in out, out


def test_hand_written_factory_signature_follows_the_binding():
    # stubs.pat writes SciPyCodeGenerator.__new__ (the generator skips __new__):
    # its parameters must stay those of the binding.
    import ast as pyast
    import re

    from vantel.corvale import SciPyCodeGenerator

    runtime, _, defaults = SciPyCodeGenerator.__dict__["__new__"].__func__.__nb_signature__[0]
    runtime = re.sub(r"\\(\d+)", lambda m: repr(defaults[int(m.group(1))]), runtime)
    stub = next(line for line in stubs.PATTERNS.read_text().splitlines() if "def __new__" in line)

    def params(text):
        fn = pyast.parse(text.strip().split(" -> ")[0] + ": ...").body[0]
        a = fn.args
        return [x.arg for x in a.args], [pyast.unparse(d) for d in a.defaults]

    assert params(stub) == params(runtime)
