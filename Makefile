# The two commands a newcomer needs: `make run` and `make test`.
PRESET ?= default
# The presets' build folders: default and quick share build/, the others have their own.
BUILD_DIR ?= $(if $(filter default quick,$(PRESET)),build,build-$(PRESET))
# Tests and compiles run one a core; compiles also no more than one per 1.6 GB of memory
# (a Beast translation unit takes up to 1.5 GB).
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD_JOBS ?= $(shell m=$$(awk '/^MemTotal:/ { print int($$2 / 1600000) }' /proc/meminfo 2>/dev/null); \
	[ "$${m:-0}" -ge 1 ] && [ "$$m" -lt $(JOBS) ] && echo $$m || echo $(JOBS))

# The Windows programs (mingw-w64, tests under Wine) join `make test` wherever the
# cross compiler and Wine are installed (install-deps installs them), but not the
# sanitizer runs; WINDOWS= skips them.
WINDOWS ?= $(if $(filter asan tsan fuzz,$(PRESET)),,$(shell command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 && command -v wine >/dev/null 2>&1 && echo yes))
WINDOWS_ENGINE = $(CURDIR)/build-windows/bin/tovrel-engine.exe

.PHONY: deps build test run package asan-test fuzz tsan-test lint format clean windows windows-test

deps:
	./scripts/install-deps

build: deps
	cmake --preset $(PRESET) -DTOVREL_WINDOWS_ENGINE=$(if $(WINDOWS),$(WINDOWS_ENGINE))
	cmake --build --preset $(PRESET) -j $(BUILD_JOBS)

# Layout and clang-tidy on the files changed (scripts/lint), then every test; with Windows,
# its build first (the Linux tests view its engine) and its tests under Wine last.
test: $(if $(WINDOWS),windows) build
	./scripts/lint --changed --build-dir $(BUILD_DIR)
	ctest --preset $(PRESET) -j $(JOBS)
	$(if $(WINDOWS),ctest --preset windows -j $(JOBS))

# The Windows programs in build-windows/bin, from a sysroot built once from Debian's sources.
windows: deps
	TOVREL_WIN_SYSROOT="$$(./scripts/windows-sysroot --jobs $(BUILD_JOBS))" && \
	  TOVREL_WIN_SYSROOT="$$TOVREL_WIN_SYSROOT" cmake --preset windows
	cmake --build --preset windows -j $(BUILD_JOBS) --target all windows_package

windows-test: windows
	ctest --preset windows -j $(JOBS)

run: build
	./scripts/run-local build

# Debian packages tovrel, tovrel-engine and tovrel-server in build/packages; with Windows,
# its installer and zip in build-windows/packages.
package: build $(if $(WINDOWS),windows)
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
	rm -rf build build-asan build-ci build-fuzz build-tsan build-windows
