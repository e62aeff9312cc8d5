#!/usr/bin/env python3
"""Type stubs (.pyi) of the package's extension modules, written by nanobind's
stub generator from the installed, built modules.

    make stubs                        # build, then rewrite src/vantel/*.pyi and py.typed
    python scripts/stubs.py           # the same from an environment that has the build
    python scripts/stubs.py --check   # exit 1, with a diff, when the committed stubs differ
    python scripts/stubs.py --out DIR # write the stubs to DIR

Every extension module found in the installed package gets a stub; the
patterns in scripts/stubs.pat adjust what the generator writes. Run `make
stubs` after changing a binding and commit the stubs with it: the test suite
regenerates them and fails while the committed ones differ.
"""
import argparse
import difflib
import importlib.machinery
import importlib.util
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
COMMITTED = ROOT / "src" / "vantel"
PATTERNS = ROOT / "scripts" / "stubs.pat"
MARKER = "py.typed"
REGENERATE = "make stubs"


def extension_modules():
    """Names (vantel.x) of the extension modules in the installed package."""
    spec = importlib.util.find_spec("vantel")
    if spec is None or not spec.submodule_search_locations:
        sys.exit("vantel is not installed in this environment: run `make install` first")
    names = set()
    for folder in spec.submodule_search_locations:
        for path in pathlib.Path(folder).iterdir():
            for suffix in importlib.machinery.EXTENSION_SUFFIXES:
                if path.name.endswith(suffix):  # the most specific suffix comes first
                    names.add("vantel." + path.name[: -len(suffix)])
                    break
    if not names:
        sys.exit(f"no extension modules in {spec.submodule_search_locations}: is the package built?")
    return sorted(names)


def generate(out):
    """Writes one stub per extension module and the py.typed marker to `out`."""
    out = pathlib.Path(out)
    out.mkdir(parents=True, exist_ok=True)
    cmd = [sys.executable, "-m", "nanobind.stubgen", "-q", "-p", str(PATTERNS), "-O", str(out),
           "-M", str(out / MARKER)]
    for name in extension_modules():
        cmd += ["-m", name]
    # Run apart from this process and outside the checkout, so that what is
    # imported is the installed package in a fresh interpreter.
    proc = subprocess.run(cmd, capture_output=True, text=True, cwd=tempfile.gettempdir())
    if proc.returncode != 0:
        sys.exit(f"the stub generator failed:\n{proc.stdout}{proc.stderr}")
    return sorted(p.name for p in out.iterdir() if p.suffix == ".pyi" or p.name == MARKER)


def committed_stubs(folder=COMMITTED):
    """The generated stubs in a folder: .pyi files with no Python source beside them."""
    return [p for p in pathlib.Path(folder).glob("*.pyi") if not p.with_suffix(".py").exists()]


def differences(fresh_dir, committed_dir=COMMITTED):
    """A unified diff of the committed stubs against fresh ones ('' when equal)."""
    fresh_dir, committed_dir = pathlib.Path(fresh_dir), pathlib.Path(committed_dir)
    names = {p.name for p in fresh_dir.iterdir() if p.suffix == ".pyi" or p.name == MARKER}
    names |= {p.name for p in committed_stubs(committed_dir)}
    if (committed_dir / MARKER).exists():
        names.add(MARKER)
    out = []
    for name in sorted(names):
        old, new = committed_dir / name, fresh_dir / name
        a = old.read_text(encoding="utf-8").splitlines(keepends=True) if old.exists() else []
        b = new.read_text(encoding="utf-8").splitlines(keepends=True) if new.exists() else []
        if a != b or old.exists() != new.exists():
            diff = difflib.unified_diff(a, b, f"src/vantel/{name} (committed)", f"src/vantel/{name} (generated)")
            out.append("".join(diff) or f"--- src/vantel/{name}: {'missing' if not old.exists() else 'no module'}\n")
    return "".join(out)


def stale_message(diff):
    return (f"The committed stubs in src/vantel/ differ from those of the built modules.\n"
            f"Regenerate them with `{REGENERATE}` and commit the result.\n\n{diff}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--check", action="store_true", help="compare with the committed stubs; exit 1 when they differ")
    ap.add_argument("--out", help="write the stubs to this folder instead of src/vantel/")
    args = ap.parse_args()
    if args.check:
        with tempfile.TemporaryDirectory() as tmp:
            generate(tmp)
            diff = differences(tmp)
        if diff:
            print(stale_message(diff), file=sys.stderr)
            sys.exit(1)
        print("stubs up to date")
        return
    out = pathlib.Path(args.out) if args.out else COMMITTED
    if args.out is None:
        # A module that is gone takes its stub with it.
        for old in committed_stubs():
            old.unlink()
    for name in generate(out):
        print(out / name)


if __name__ == "__main__":
    main()
