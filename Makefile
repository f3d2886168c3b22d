# The two commands of the README: `make demo` and `make test`. Both install what a fresh
# machine lacks, configure with the CMake preset and build with Ninja.
PRESET ?= default
BUILD := build
JOBS ?= $(shell nproc)
# What make runs (benchmarks and fuzzers among it) keeps any usage spool in the build tree, never
# in the user's state folder; the demos and the tests choose folders of their own.
export OSPTK_SPOOL_DIR ?= $(abspath $(BUILD))/spool

# Debian packages the build needs; `deps` installs only those that are missing. The product
# (the programs, the libraries, the module and their man pages) needs PRODUCT_PACKAGES alone;
# `make package` adds DEB_PACKAGES (dpkg-buildpackage and debhelper: the build itself runs without
# root, so no fakeroot); the tests, the benchmarks and the fuzzers add TEST_PACKAGES, lintian for
# the packages' test among them.
PRODUCT_PACKAGES := cmake ninja-build g++ binutils libexpat1-dev libssl-dev libcurl4-openssl-dev \
                    libsqlite3-dev libpugixml-dev libsystemd-dev
DEB_PACKAGES := dpkg-dev debhelper
TEST_PACKAGES := libgtest-dev libgmock-dev clang libclang-rt-dev libbenchmark-dev \
                 libcpp-httplib-dev valgrind wrk file pkgconf nlohmann-json3-dev lintian \
                 $(DEB_PACKAGES)
PACKAGES := $(PRODUCT_PACKAGES) $(TEST_PACKAGES)

.PHONY: all deps deps-product deps-package configure build test demo clean format

all: build

deps: PACKAGES := $(PACKAGES)
deps-product: PACKAGES := $(PRODUCT_PACKAGES)
deps-package: PACKAGES := $(PRODUCT_PACKAGES) $(DEB_PACKAGES)
deps deps-product deps-package:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=$$( [ "$$(id -u)" -eq 0 ] || echo sudo ); \
	  $$SUDO apt-get update && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y $$missing; \
	fi

configure: deps
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	ctest --preset $(PRESET) -j $(JOBS)
	$(MAKE) --no-print-directory test-sanitizers
	$(MAKE) --no-print-directory fuzz-smoke

# The whole suite again under AddressSanitizer (its leak checker included) and
# UndefinedBehaviorSanitizer, then the concurrency test, ospd's server against hostile clients,
# the health and spool tests and ospd's store under ThreadSanitizer: presets asan and tsan, in
# build-asan and build-tsan.
.PHONY: test-sanitizers test-asan test-tsan
test-sanitizers: test-asan test-tsan
test-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)
test-tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# The product alone (preset `product`, in build-product: no tests, benchmarks or fuzzers), which
# the demo runs and `make install` and `make package` take.
PRODUCT_BUILD := build-product
.PHONY: product
product: deps-product
	cmake --preset product
	cmake --build --preset product -j $(JOBS)

# The example calls, each with its transcript. The configuration is copied first: the route
# tables write their usage reports beside themselves, and those belong in the build tree; so do
# the usage spools of the profiles with OSP servers (else they would go to the user's home).
# The build says nothing unless it fails: the demo's output is the calls.
DEMO := $(PRODUCT_BUILD)/demo
demo: deps-product
	@mkdir -p $(PRODUCT_BUILD) && echo "building the product (its output: $(PRODUCT_BUILD)/build.log)"
	@{ cmake --preset product && cmake --build --preset product -j $(JOBS); } \
	  > $(PRODUCT_BUILD)/build.log 2>&1 || { cat $(PRODUCT_BUILD)/build.log; exit 1; }
	rm -rf $(DEMO) && mkdir -p $(DEMO) && cp -r examples/conf $(DEMO)/conf
	OSPTK_SPOOL_DIR=$(abspath $(DEMO))/spool \
	  $(PRODUCT_BUILD)/bin/qorix --conf $(DEMO)/conf --log-level warning examples/scenarios/*.xml

# The product installed under PREFIX (default /usr/local), inside DESTDIR when given:
#   make install PREFIX=/opt/zelkor DESTDIR=/tmp/stage
PREFIX ?= /usr/local
.PHONY: install package
install: product
	DESTDIR="$(DESTDIR)" cmake --install $(PRODUCT_BUILD) --prefix "$(PREFIX)"

# The Debian packages, built by dpkg-buildpackage from debian/ with the product's options (no
# tests, benchmarks or fuzzers) on a copy of the tree in build-product/packages, where the .deb
# files go (libosptk4, libosptk-dev, qorix, ospd and their debug symbols); the build's output is
# build-product/packages/build.log. DEBFULLNAME and DEBEMAIL, when set, name the maintainer.
package: deps-package
	packaging/build-debs.sh $(PRODUCT_BUILD)/packages $(JOBS)

# The example calls again, through two ospd servers (HTTP and HTTPS) instead of the route
# tables; key material is made for the run. Everything goes to $(BUILD)/demo-ospd.
.PHONY: demo-ospd
demo-ospd: build
	examples/ospd/run.sh $(BUILD)

# Benchmarks: a Release build of their own (build-bench), each figure the median of five runs
# taken in random turns with the others (so that all meet the same disturbances);
# the goals they are held to are printed at the end. BENCH_ARGS go to the benchmark programs.
BENCH_BUILD := build-bench
BENCH_ARGS ?= --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
              --benchmark_report_aggregates_only=true
.PHONY: bench bench-build bench-http
bench-build: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELKOR_BENCH=ON \
	  -DZELKOR_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target bench_helpers bench_call bench_wire
bench: bench-build
	$(BENCH_BUILD)/bench/bench_helpers $(BENCH_ARGS)
	$(BENCH_BUILD)/bench/bench_call $(BENCH_ARGS)
	$(BENCH_BUILD)/bench/bench_wire $(BENCH_ARGS)

# Usage indications ospd stores a second, its store synced and not, in turns (docs/ospd.md,
# "The store"), over STORE_CONNECTIONS keep-alive connections at once.
STORE_CONNECTIONS ?= 16
.PHONY: bench-store
bench-store: bench-build
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target store_rate
	$(BENCH_BUILD)/bench/store_rate $(BENCH_BUILD)/bin/ospd --connections $(STORE_CONNECTIONS) \
	  --count 20000 --rounds 5

# Lookups through the module to ospd over HTTP against wrk, at each count of connections
# (bench/RESULTS_HTTP.md); about 90 s each. Exits non-zero when any count missed its goal.
HTTP_CONNECTIONS ?= 1 4 16 64
HTTP_ROUNDS ?= 5
bench-http: bench-build
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target bench_http
	@status=0; for c in $(HTTP_CONNECTIONS); do \
	  $(BENCH_BUILD)/bench/bench_http --connections $$c --seconds 5 --rounds $(HTTP_ROUNDS) \
	    || status=$$?; done; exit $$status

# User-space instructions of one lookup over HTTP through the module against a bare libcurl
# client POSTing the same message, each counted by callgrind over BENCH_COST_LOOKUPS round trips
# on one persistent connection (bench/RESULTS_HTTP.md); the callgrind outputs stay in
# build-bench/bench-cost for callgrind_annotate.
BENCH_COST_LOOKUPS ?= 200
.PHONY: bench-cost
bench-cost: bench-build
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target bench_cost
	$(BENCH_BUILD)/bench/bench_cost --lookups $(BENCH_COST_LOOKUPS)

# The fault-injection test of the usage path, longer and several times (docs/wire.md, "Exactly
# once"): CHAOS_SECONDS of faults in each of CHAOS_RUNS runs, on the default build.
CHAOS_SECONDS ?= 120
CHAOS_RUNS ?= 3
.PHONY: bench-chaos
bench-chaos: build
	bench/chaos.sh $(BUILD) $(CHAOS_SECONDS) $(CHAOS_RUNS)

# Fuzzing: a clang build with libFuzzer and the sanitizers (build-fuzz). `make fuzz` runs every
# target for FUZZ_SECONDS, FUZZ_JOBS at once (FUZZ_TARGETS picks some); `make fuzz-smoke` runs
# each over its corpus for a few seconds through CTest.
FUZZ_BUILD := build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
FUZZ_TARGETS ?=
.PHONY: fuzz fuzz-build fuzz-smoke
fuzz-build: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZELKOR_FUZZ=ON -DZELKOR_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target zelkor_fuzzers
fuzz-smoke: fuzz-build
	ctest --test-dir $(FUZZ_BUILD) -j $(JOBS) --output-on-failure --no-tests=error
fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_TARGETS)

# Links left out (src/osptk/include/osptk.h): formatting one would put a copy in its place.
format:
	clang-format -i $$(git ls-files -s '*.cpp' '*.h' | awk '$$1 != "120000" { print $$4 }')

clean:
	rm -rf $(BUILD) build-*
