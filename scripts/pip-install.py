"""pip install with the build's progress on the screen: the arguments go to
`python -m pip install -v`, and of what it prints only the steps of the build
are shown (CMake's configure, each compiled file as [n/N], the wheel), not
the packages already installed nor the files copied. Exits with pip's code.

    python scripts/pip-install.py --no-build-isolation ".[test]"
"""
import subprocess
import sys

# Lines that say nothing of the build's progress.
NOISE = ("Requirement already satisfied", "WARNING: Location", "Looking in", "Using pip", "Removing file or directory",
         "-- Installing:", "-- Install configuration", "Stored in directory", "Created wheel", "loading initial cache")


def main(args):
    pip = subprocess.Popen([sys.executable, "-m", "pip", "install", "-v", *args], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, errors="replace")
    for line in pip.stdout:
        if not line.strip().startswith(NOISE):
            sys.stdout.write(line)
            sys.stdout.flush()
    return pip.wait()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
