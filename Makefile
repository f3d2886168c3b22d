# The two commands of the README: `make demo` and `make test`. Both install what a fresh
# machine lacks, configure with the CMake preset and build with Ninja.
PRESET ?= default
BUILD := build
JOBS ?= $(shell nproc)

# Debian packages the build needs; `deps` installs only those that are missing.
PACKAGES := cmake ninja-build g++ binutils libexpat1-dev libssl-dev libgtest-dev libgmock-dev

.PHONY: all deps configure build test demo clean format

all: build

deps:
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

# The example calls, each with its transcript. The configuration is copied first: the route
# tables write their usage reports beside themselves, and those belong in the build tree.
DEMO := $(BUILD)/demo
demo: build
	rm -rf $(DEMO) && mkdir -p $(DEMO) && cp -r examples/conf $(DEMO)/conf
	$(BUILD)/bin/qorix --conf $(DEMO)/conf --log-level warning examples/scenarios/*.xml

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) build-*
