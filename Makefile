# make test : fresh-enough venv with CPython 3.13, the package built and
#             installed from this checkout with its test extra, then pytest.
# make demo : solves an example model and prints the results dictionary.
# make bench: every benchmark's figures, side by side with its peers (linopy,
#             Pyomo: the bench extra, installed here).
# make bench-smoke: every benchmark at its target size once, as CI runs it
#             (bench/smoke.py): a refusal, a crash or a wrong objective fails.
# make asan : the test suite against an ASan + UBSan build, in its own venv (but the timed tests of the MCP
#             servers' answers under load, marked served: two thirds of the serial pass, and timing the
#             sanitizer only distorts; the plain build runs them).
# make stubs: rewrites the type stubs src/vantel/*.pyi from a fresh build
#             (after changing a binding; the test suite fails while they differ).
# make fuzz : the fuzz harness (tests/fuzzing.py) alone: generated and damaged
#             model texts, and the generators' methods called with odd
#             arguments, each input in a watched child process. FUZZ_SECONDS
#             long (default 1800), from seed FUZZ_SEED (default: the time, so
#             a new one each run), FUZZ_JOBS children at a time (default 2);
#             FUZZ_SANITIZE=1 runs it against the ASan + UBSan build. Every
#             crash, sanitizer report, hang or SystemError is printed with the
#             program that reproduces it (python that_program.py). The test
#             suite runs the same harness for a short fixed budget
#             (VANTEL_FUZZ_SECONDS, default 20; ASAN_FUZZ_SECONDS in make asan).
VENV   ?= .venv
PYTHON ?= $(shell scripts/find-python)
VPY    := $(VENV)/bin/python
PYTEST_ARGS ?=

.PHONY: test install venv demo bench bench-install bench-smoke clean asan asan-install stubs fuzz

venv: $(VPY)

$(VPY):
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install --quiet --upgrade pip
	# Build requirements live in the venv so rebuilds reuse build/ incrementally.
	$(VPY) -m pip install --quiet "scikit-build-core>=0.10" "nanobind>=3.1,<4" cmake ninja

# The checkout's build is a test build: a nanobind object still alive at
# interpreter exit aborts the process (see VANTEL_ABORT_ON_LEAK in CMakeLists.txt).
TEST_BUILD := -Ccmake.define.VANTEL_ABORT_ON_LEAK=ON

# The build's steps show as it runs (scripts/pip-install.py): the first build
# compiles the C++ core, six to seven minutes; later ones only what changed.
install: venv
	@echo "Building vantel from this checkout (the first build takes six to seven minutes)"
	$(VPY) scripts/pip-install.py --no-build-isolation $(TEST_BUILD) ".[test]"

# The suite runs on TEST_JOBS workers (auto: the cores this process may use, at most 4, tests/conftest.py), then
# the tests marked timed (they bound how long something takes) one at a time; either pass failing fails. A pass
# that PYTEST_ARGS leaves empty (pytest's status 5) is no failure.
TEST_JOBS ?= auto
SUITE = $(2) $(1) -m pytest -q -p no:cacheprovider -n $(TEST_JOBS) -m "not timed" $(PYTEST_ARGS) tests; a=$$?; \
	$(2) $(1) -m pytest -q -p no:cacheprovider -m "$(or $(3),timed)" $(PYTEST_ARGS) tests; b=$$?; \
	for s in $$a $$b; do [ $$s -eq 0 ] || [ $$s -eq 5 ] || exit 1; done

test: install
	$(call SUITE,$(VPY),VANTEL_TEST_BUILD=1)

stubs: install
	$(VPY) scripts/stubs.py

# Builds the environment when needed, then solves the knapsack example.
demo: install
	$(VPY) examples/solve_example.py examples/knapsack.mod examples/knapsack.dat

# The peers the benchmarks measure against come with the bench extra.
bench-install: venv
	$(VPY) scripts/pip-install.py --no-build-isolation $(TEST_BUILD) ".[test,bench]"

bench: bench-install
	@for f in bench/bench_*.py; do echo "== $$f"; $(VPY) $$f || exit 1; done

bench-smoke: install
	$(VPY) bench/smoke.py

# The interpreter is not instrumented, so the sanitizer runtimes are preloaded;
# ASan's leak checking is off because CPython keeps its objects alive at exit
# (nanobind's own check, of our objects, stays on).
# PYTHONMALLOC=malloc hands Python objects to the sanitizer's allocator: under
# CPython's own small-object allocator a freed dict, list or tuple that is
# still read (a borrowed reference held too long) goes unseen.
ASAN_VENV := .venv-asan
ASAN_VPY  := $(ASAN_VENV)/bin/python
ASAN_ENV  := LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The fuzz harness's budget inside the sanitizer pass (seconds).
ASAN_FUZZ_SECONDS ?= 150
asan-install:
	test -x $(ASAN_VPY) || { $(PYTHON) -m venv $(ASAN_VENV) && \
	  $(ASAN_VPY) -m pip install --quiet --upgrade pip && \
	  $(ASAN_VPY) -m pip install --quiet "scikit-build-core>=0.10" "nanobind>=3.1,<4" cmake ninja; }
	$(ASAN_VPY) -m pip install --quiet --no-build-isolation \
	  -Cbuild-dir=build/asan -Ccmake.define.VANTEL_SANITIZE=ON $(TEST_BUILD) ".[test]"

asan: asan-install
	$(call SUITE,$(ASAN_VPY),$(ASAN_ENV) VANTEL_FUZZ_SECONDS=$(ASAN_FUZZ_SECONDS) VANTEL_TEST_BUILD=1,timed and not served)

FUZZ_SECONDS  ?= 1800
FUZZ_SEED     ?= $(shell date +%s)
FUZZ_JOBS     ?= 2
FUZZ_SANITIZE ?=
FUZZ_ARGS = --seconds $(FUZZ_SECONDS) --seed $(FUZZ_SEED) --jobs $(FUZZ_JOBS)
ifeq ($(FUZZ_SANITIZE),1)
fuzz: asan-install
	$(ASAN_ENV) VANTEL_TEST_BUILD=1 $(ASAN_VPY) tests/fuzzing.py $(FUZZ_ARGS)
else
fuzz: install
	VANTEL_TEST_BUILD=1 $(VPY) tests/fuzzing.py $(FUZZ_ARGS)
endif

clean:
	rm -rf build $(VENV) $(ASAN_VENV) .pytest_cache
