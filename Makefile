# The two entry points of the project. Both install missing Debian packages
# first (scripts/install-deps.sh does nothing when all are present).
#
#   make demo   build the library, qvtool and qvsim, then run the main job
#   make test   build and run the whole test suite (normal and sanitizer builds)

BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all demo test build deps clean

all: build

deps:
	@./scripts/install-deps.sh

# The build for working on the tree: optimised, with full debug information.
build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g -DNDEBUG"
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The demo builds only what it runs: the library, qvtool and qvsim, with
# line tables only as debug information (a quarter less compile time).
demo: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
	cmake --build $(BUILD_DIR) -j $(JOBS) --target qvtool qvsim
	@./scripts/demo.sh $(BUILD_DIR)

test: deps
	@./scripts/run-tests.sh

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-fuzz
