# The two commands a newcomer needs: `make run` and `make test`.
PRESET ?= default

.PHONY: deps build test run package asan-test fuzz tsan-test clean

deps:
	./scripts/install-deps

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET)

test: build
	ctest --preset $(PRESET)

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
	cmake --build --preset fuzz

# The tests that involve threads, under ThreadSanitizer.
tsan-test: deps
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan

clean:
	rm -rf build build-asan build-fuzz build-tsan
