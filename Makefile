# Thin wrapper over CMake. `make run` and `make test` do all the set-up on a
# fresh Debian 12 machine.
BUILD   ?= build
JOBS    ?= $(shell nproc)
CMAKE_FLAGS ?=
# The service the web client is built for; on this machine's loopback,
# `make run` starts the local stand-in service there.
MORVA_SERVICE_URL ?= http://127.0.0.1:8787

# Where `make install` puts the program: a user's own folder by default, so
# that no root is needed and the updater can replace the executable.
PREFIX  ?= $(HOME)/.local

.PHONY: all deps configure build test run bench sanitize fuzz fuzz-smoke lint clean install uninstall package package-check

all: build

deps:
	@tools/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DMORVA_SERVICE_URL=$(MORVA_SERVICE_URL) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@tools/run-tests.sh $(BUILD)

# Only the host and what it needs (the client's npm packages bring the
# stand-in's), no test binaries. The script starts the stand-in when the
# address is on loopback and ends with the host's own status, 0 after
# Ctrl-C, so make reports no interrupt.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target morva-desktop
	@tools/run-host.sh $(BUILD)

# Built for the same service as $(BUILD): every build directory writes the one
# client folder, frontend/web/site.
bench:
	@tools/install-deps.sh --bench
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVA_BUILD_TESTS=ON -DMORVA_BUILD_BENCH=ON \
		-DMORVA_SERVICE_URL=$(MORVA_SERVICE_URL) >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@bench/run.sh build-bench

# The runner's tests again under AddressSanitizer and UBSan (the desktop's
# web engine is left out: its own leaks would drown ours).
sanitize:
	@$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DMORVA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DMORVA_BUILD_DESKTOP=OFF"

# One libFuzzer target per parser of outside input, built with clang,
# AddressSanitizer and UBSan in their own tree; `make fuzz-smoke` runs each
# for a few seconds from its seeds. Long runs by hand:
#   build-fuzz/fuzz/url_fuzzer -max_total_time=600 /tmp/url-corpus runner/fuzz/corpus/url
FUZZ_BUILD ?= build-fuzz
fuzz: deps
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DMORVA_FUZZ=ON -DCMAKE_C_COMPILER=clang-16 \
		-DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target morva_fuzzers

fuzz-smoke: fuzz
	@tools/fuzz-smoke.sh $(FUZZ_BUILD)

# The format check and clang-tidy; the script makes the generated headers the
# sources include, so a configured tree is enough.
lint: configure
	@LINT_JOBS=$(JOBS) tools/lint.sh $(BUILD)

# The program, its keep-awake watcher, the desktop entry, icons and metadata
# under $(PREFIX); the files installed are listed in $(BUILD)/install_manifest.txt,
# which `make uninstall` removes again.
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

uninstall:
	@cmake -DMANIFEST=$(abspath $(BUILD))/install_manifest.txt -P cmake/Uninstall.cmake

# The Debian package, installing to /usr, in $(BUILD).
package: build
	@cd $(BUILD) && cpack -G DEB

# The package checked as CI does: lintian, then installed with dpkg, started
# under Xvfb and removed again (needs root).
package-check: package
	@tools/package-check.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-bench build-fuzz
