# make test : fresh-enough venv with CPython 3.13, the package built and
#             installed from this checkout with its test extra, then pytest.
# make demo : solves an example model and prints the results dictionary.
VENV   ?= .venv
PYTHON ?= $(shell scripts/find-python)
VPY    := $(VENV)/bin/python
PYTEST_ARGS ?=

.PHONY: test install venv demo bench clean

venv: $(VPY)

$(VPY):
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install --quiet --upgrade pip
	# Build requirements live in the venv so rebuilds reuse build/ incrementally.
	$(VPY) -m pip install --quiet "scikit-build-core>=0.10" "nanobind>=3.1,<4" cmake ninja

install: venv
	$(VPY) -m pip install --quiet --no-build-isolation ".[test]"

test: install
	$(VPY) -m pytest -q $(PYTEST_ARGS) tests

# Builds the environment when needed, then solves the knapsack example.
demo: install
	$(VPY) examples/solve_example.py examples/knapsack.mod examples/knapsack.dat

bench: install
	@for f in bench/*.py; do echo "== $$f"; $(VPY) $$f || exit 1; done

clean:
	rm -rf build $(VENV) .pytest_cache
