# make test: set up what is missing, build, run the C++ and Python tests.
# make run ARGS="...": set up, build, run the command-line server.
# make bench: set up (plus wrk, nginx, granian), build, compare against the peers (bench/run.py).
SHELL := /bin/bash
.DEFAULT_GOAL := test

PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
JOBS ?= $(shell nproc)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo Ninja || echo "Unix Makefiles")

.PHONY: setup system-packages venv build build-module build-tests build-boost-next build-tsan tsan test test-cpp test-boost-next test-python test-python-versions fuzz-packages build-fuzz fuzz test-fuzz run bench bench-tools clean

setup: system-packages venv

# Installs only what is missing, so a rerun costs nothing. Package names are
# chosen from the machine's package lists (tools/debian_packages.sh); lists
# that offer no fitting name yet are refreshed once. APT_PACKAGES, when
# given, names the packages instead.
define install_packages
	@pkgs="$(APT_PACKAGES)"; [ -n "$$pkgs" ] || pkgs=$$(tools/debian_packages.sh $(1) 2>/dev/null) || { \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); $$SUDO apt-get update -qq && pkgs=$$(tools/debian_packages.sh $(1)); \
	} || exit 1; \
	missing=""; for p in $$pkgs; do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi
endef

system-packages:
	$(call install_packages,base)

venv: $(VENV)/.ready
$(VENV)/.ready: requirements-dev.txt
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q -r requirements-dev.txt
	touch $@

CMAKE := $(VENV)/bin/cmake

# CI builds (CI=true) treat every compiler warning as an error; every
# configure below passes this.
WERROR := -DTARNWICK_WERROR=$(if $(filter true,$(CI)),ON,OFF)

# The trees built only to be tested (sanitizers, the newer Boost) compile
# their sources in batches of 16, one translation unit a batch (a unity
# build: Asio's and Beast's templates are instantiated and compiled once a
# batch, not once a file), and keep line tables only (-g1) for debug
# information: a sanitizer report still names each frame's function, file
# and line, at a fraction of the disk and link time that full -g took.
TEST_TREE := -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16
# Each test is a process of its own and many wait on timers or sockets: twice
# as many at once as there are build jobs keep the cores busy.
CTEST_JOBS := $(shell echo $$(( $(JOBS) * 2 )))

build: build-module

# The extension module, optimised, written into python/tarnwick/. The
# wheel's test (tests/test_package.py) builds the wheel in this tree too,
# which sets the build backend's SKBUILD variables; they are dropped here, so
# the module is written into python/tarnwick/ again.
build-module: setup
	$(CMAKE) -S . -B build/release -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=Release -U 'SKBUILD*' \
	  -DTARNWICK_MODULE=ON -DTARNWICK_TESTS=OFF -DPython_EXECUTABLE=$(abspath $(VPY)) $(WERROR) > build-release.log || (cat build-release.log; exit 1)
	$(CMAKE) --build build/release -j $(JOBS)

# The C++ unit tests, with AddressSanitizer and UndefinedBehaviorSanitizer.
build-tests: setup
	$(CMAKE) -S . -B build/asan -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 $(TEST_TREE) \
	  -DTARNWICK_MODULE=OFF -DTARNWICK_TESTS=ON -DTARNWICK_SANITIZE=ON $(WERROR) > build-asan.log || (cat build-asan.log; exit 1)
	$(CMAKE) --build build/asan -j $(JOBS)

test-cpp: build-tests
	cd build/asan && $(abspath $(VENV))/bin/ctest --output-on-failure -j $(CTEST_JOBS)

# The C++ suite (sanitized, as above) and the module once more, against the
# newest Boost headers that the package index offers (boost-headers, in the
# virtual environment), newer than the distribution's Boost: the code leans
# on Asio internals that a newer Boost may change. The module is built here,
# not run; it goes to build/boost-next/python.
build-boost-next: setup
	@inc=$$($(VPY) -c 'import boost_headers; print(boost_headers.get_include())') || exit 1; \
	$(CMAKE) -S . -B build/boost-next -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 $(TEST_TREE) \
	  -DTARNWICK_BOOST_INCLUDE_DIR=$$inc \
	  -DTARNWICK_MODULE=ON -DTARNWICK_TESTS=ON -DTARNWICK_SANITIZE=ON -DPython_EXECUTABLE=$(abspath $(VPY)) \
	  -DTARNWICK_MODULE_OUTPUT_DIR=$(abspath build/boost-next/python/tarnwick) $(WERROR) > build-boost-next.log \
	  || (cat build-boost-next.log; exit 1)
	$(CMAKE) --build build/boost-next -j $(JOBS)

test-boost-next: build-boost-next
	cd build/boost-next && $(abspath $(VENV))/bin/ctest --output-on-failure -j $(CTEST_JOBS)

# The same C++ tests with ThreadSanitizer, in a folder of their own: any
# report fails its test (tools/tsan.supp lists the third-party false
# positives, each with its reason).
TSAN_OPTIONS_RUN := halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$(abspath tools/tsan.supp)

build-tsan: setup
	$(CMAKE) -S . -B build/tsan -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" $(TEST_TREE) \
	  -DTARNWICK_MODULE=OFF -DTARNWICK_TESTS=ON -DTARNWICK_TSAN=ON $(WERROR) > build-tsan.log || (cat build-tsan.log; exit 1)
	$(CMAKE) --build build/tsan -j $(JOBS)

tsan: build-tsan
	cd build/tsan && TSAN_OPTIONS="$(TSAN_OPTIONS_RUN)" $(abspath $(VENV))/bin/ctest --output-on-failure -j $(CTEST_JOBS)

test-python: build-module
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) PYTHONPATH=$(abspath python) $(VPY) -m pytest -q tests

# The same built module (abi3) under the oldest and the newest Python 3.10+
# found on the machine, each in its own virtual environment under build/.
test-python-versions: build-module
	@set -e; main=$$($(VPY) -c 'import sys; print(sys.version.split()[0])'); \
	for py in $$(tools/python_interpreters.sh); do \
	  v=$$($$py -c 'import sys; print(sys.version.split()[0])'); \
	  if [ "$$v" = "$$main" ]; then echo "Python $$v: ran above in $(VENV)"; continue; fi; \
	  env=build/pythons/$$v; \
	  [ -f $$env/.ready ] || { $$py -m venv $$env && $$env/bin/python -m pip install -q "pytest>=7" && touch $$env/.ready; }; \
	  echo "Python suite on Python $$v ($$py)"; \
	  PYTHONPATH=$(abspath python) $$env/bin/python -m pytest -q tests; \
	done

# libFuzzer targets (fuzz/), built with the clang that the package lists offer.
FUZZ_TARGETS := http1_request target_path authority proxy forwarded http_date listing http1_engine pipeline planner
FUZZ_TIME ?= 60
FUZZ_SMOKE_TIME ?= 10
FUZZ_PARALLEL ?= 3

fuzz-packages:
	$(call install_packages,fuzz)

build-fuzz: fuzz-packages venv
	@n=$$(tools/debian_packages.sh fuzz | sed -n 's/^clang-\([0-9]*\) .*/\1/p'); \
	CXX=clang++-$$n $(CMAKE) -S . -B build/fuzz -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
	  -DTARNWICK_MODULE=OFF -DTARNWICK_TESTS=OFF -DTARNWICK_FUZZ=ON $(WERROR) > build-fuzz.log || (cat build-fuzz.log; exit 1)
	$(CMAKE) --build build/fuzz -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))

# Runs every target for $(1) seconds, at most FUZZ_PARALLEL at a time (the
# machine is shared): first its seeds, then new inputs (kept in
# build/fuzz-corpus, not in the repository). A crash or a failed property
# stops that target's run with the input saved in build/fuzz-findings.
define run_fuzzers
	@mkdir -p build/fuzz-corpus build/fuzz-findings build/fuzz-logs; \
	for t in $(FUZZ_TARGETS); do \
	  while [ $$(jobs -rp | wc -l) -ge $(FUZZ_PARALLEL) ]; do wait -n || true; done; \
	  mkdir -p build/fuzz-corpus/$$t; rm -f build/fuzz-logs/$$t.rc; \
	  ( nice -n 19 build/fuzz/fuzz/fuzz_$$t -max_total_time=$(1) -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
	      -print_final_stats=1 -artifact_prefix=build/fuzz-findings/$$t- \
	      build/fuzz-corpus/$$t fuzz/corpus/$$t > build/fuzz-logs/$$t.log 2>&1; \
	    echo $$? > build/fuzz-logs/$$t.rc ) & \
	done; \
	wait; failed=""; \
	for t in $(FUZZ_TARGETS); do \
	  [ "$$(cat build/fuzz-logs/$$t.rc)" = 0 ] || failed="$$failed $$t"; \
	  printf '%-14s %s %s\n' $$t "$$(grep -h -e '^stat::number_of_executed_units' -e '^stat::average_exec_per_sec' build/fuzz-logs/$$t.log | tr '\n' ' ')" \
	    "$$(grep -ao 'cov: [0-9]* ft: [0-9]*' build/fuzz-logs/$$t.log | tail -n 1)"; \
	done; \
	for t in $$failed; do echo "== fuzz_$$t failed:"; tail -n 60 build/fuzz-logs/$$t.log; done; \
	test -z "$$failed"
endef

fuzz: build-fuzz
	$(call run_fuzzers,$(FUZZ_TIME))

test-fuzz: build-fuzz
	$(call run_fuzzers,$(FUZZ_SMOKE_TIME))

test: test-cpp tsan test-boost-next test-python test-python-versions test-fuzz

# The type stub against the built module (mypy.stubtest), then the package and
# the README's examples type-checked against the stub.
.PHONY: test-stub
test: test-stub
test-stub: build-module
	MYPY_CACHE_DIR=build/mypy PYTHONPATH=$(abspath python) MYPYPATH=$(abspath python) $(VPY) -m mypy.stubtest tarnwick._native
	MYPY_CACHE_DIR=build/mypy $(VPY) -m mypy --strict --python-version 3.10 python/tarnwick examples

run: build-module
	PYTHONPATH=$(abspath python) $(VPY) -m tarnwick $(ARGS)

# The peers and the load generator; not part of `make test`.
BENCH_APT_PACKAGES := wrk nginx-light
bench-tools: setup
	@$(MAKE) --no-print-directory system-packages APT_PACKAGES="$(BENCH_APT_PACKAGES)"
	@$(VPY) -m pip show -q granian >/dev/null 2>&1 || $(VPY) -m pip install -q -r bench/requirements.txt

# BENCH_ROUNDS, BENCH_SECONDS, BENCH_CONNECTIONS, BENCH_SCENARIOS, BENCH_SERVERS, ... (see bench/run.py).
bench: bench-tools build-module
	$(VPY) bench/run.py

clean:
	rm -rf build build-*.log python/tarnwick/_native*.so
