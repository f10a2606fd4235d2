# The two commands a newcomer needs: `make run` and `make test`.
PRESET ?= default
# The presets' build folders: default and quick share build/, the others have their own.
BUILD_DIR ?= $(if $(filter default quick,$(PRESET)),build,build-$(PRESET))
# Tests and compiles run one a core; compiles also no more than one per 1.6 GB of memory
# (a Beast translation unit takes up to 1.5 GB).
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD_JOBS ?= $(shell m=$$(awk '/^MemTotal:/ { print int($$2 / 1600000) }' /proc/meminfo 2>/dev/null); \
	[ "$${m:-0}" -ge 1 ] && [ "$$m" -lt $(JOBS) ] && echo $$m || echo $(JOBS))

.PHONY: deps build test run package asan-test fuzz tsan-test lint format clean

deps:
	./scripts/install-deps

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(BUILD_JOBS)

# Layout and clang-tidy on the files changed (scripts/lint), then every test.
test: build
	./scripts/lint --changed --build-dir $(BUILD_DIR)
	ctest --preset $(PRESET) -j $(JOBS)

run: build
	./scripts/run-local build

# Debian packages tovrel, tovrel-engine and tovrel-server in build/packages.
package: build
	cd build && cpack

asan-test:
	$(MAKE) test PRESET=asan

# libFuzzer programs in build-fuzz/bin (clang); scripts/fuzz runs them.
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(BUILD_JOBS)

# The tests that involve threads, under ThreadSanitizer.
tsan-test: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(BUILD_JOBS)
	ctest --preset tsan -j $(JOBS)

# clang-format's layout and clang-tidy's checks over every source (needs a configured build).
lint: deps
	cmake --preset $(PRESET)
	./scripts/lint --build-dir $(BUILD_DIR)

# Lays every source out as .clang-format says.
format:
	git ls-files -- '*.cpp' '*.hpp' '*.h' '*.cc' | xargs clang-format-14 -i

clean:
	rm -rf build build-asan build-ci build-fuzz build-tsan
