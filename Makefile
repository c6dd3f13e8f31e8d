# Thin wrapper over CMake.  `make test` installs what is missing, builds, and
# runs the suite three times: a plain build, one under AddressSanitizer and
# UndefinedBehaviorSanitizer, and one under ThreadSanitizer.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CTEST_FLAGS ?= --output-on-failure --timeout 300 -j $(JOBS)

.PHONY: all deps build build-asan build-tsan test test-plain test-asan test-tsan run bench fuzz clean faults soak

all: build

deps:
	./scripts/install-deps.sh

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

build-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)

build-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread
	cmake --build build-tsan -j $(JOBS)

test-plain: build
	cd build && ctest $(CTEST_FLAGS)

test-asan: build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest $(CTEST_FLAGS)

test-tsan: build-tsan
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest $(CTEST_FLAGS)

test: test-plain test-asan test-tsan

# The demo builds only what it runs (web server, module, sample application
# server, TLS kit) in build/demo, so a compiler, CMake and OpenSSL (its
# headers for the build, its command for the demo's certificates) are all
# it needs.
# DEMO_FLAGS passes options to the script (scripts/run-demo.sh --help);
# `make run HOST=apache24` runs the demo in Debian's Apache httpd 2.4 (only
# a HOST given to make counts: some shells set HOST to the machine's name).
DEMO_HOST := $(if $(filter command line,$(origin HOST)),$(HOST),ap13d)
run:
	./scripts/install-deps.sh g++ cmake libssl-dev openssl $(if $(filter apache24,$(DEMO_HOST)),apache2 apache2-dev)
	JOBS=$(JOBS) DEMO_HOST=$(DEMO_HOST) ./scripts/run-demo.sh $(DEMO_FLAGS)

# Side-by-side benchmark (nginx, HAProxy, Apache, ap13d) and the
# micro-benchmarks; the table goes to bench/results/latest.md.
bench:
	./bench/run-bench.sh

# The parsers' fuzz targets with libFuzzer (clang) for FUZZ_SECONDS each
# (default 60); what fails is kept in tests/fuzz/regressions/ for make test.
fuzz:
	JOBS=$(JOBS) ./scripts/run-fuzz.sh

# Reliability drivers (tests/reliability/): the fault matrix for FAULT_SECONDS
# per fault (default 20) followed by 2000 hostile clients, and a soak of
# SOAK_REQUESTS (default one million) whose figures and RSS/descriptor plot
# go to bench/results/soak.*.  FAULTS_BUILD_DIR runs them against another build.
PYTHON ?= /usr/bin/python3
faults: build
	FAULT_SECONDS=$(or $(FAULT_SECONDS),20) $(PYTHON) tests/reliability/faults.py --hostile
soak: build
	./scripts/install-deps.sh python3-matplotlib
	$(PYTHON) tests/reliability/soak.py

clean:
	rm -rf build build-asan build-tsan
