# Thin wrapper over CMake. `make run` builds zlv and runs its default job;
# `make test` builds and runs every test under ASan+UBSan, then the
# multi-threaded tests under ThreadSanitizer.
JOBS ?= $(shell nproc)
CMAKE ?= cmake

.PHONY: run test test-asan test-tsan bench clean deps bench-deps

# Installs the toolchain, GoogleTest, CLI11 and nlohmann-json only where
# they are missing.
deps:
	@command -v $(CMAKE) >/dev/null && command -v g++ >/dev/null && \
	  ls /usr/lib/*/cmake/GTest/GTestConfig.cmake >/dev/null 2>&1 && \
	  ls /usr/share/cmake/CLI11/CLI11Config.cmake >/dev/null 2>&1 && \
	  ls /usr/share/cmake/nlohmann_json/nlohmann_jsonConfig.cmake >/dev/null 2>&1 || \
	  (apt-get update && apt-get install -y cmake g++ make libgtest-dev libcli11-dev nlohmann-json3-dev)

build/release/Makefile: | deps
	@mkdir -p build/release
	@$(CMAKE) -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZLV_TESTS=OFF >build/release/configure.log 2>&1 || \
	  { cat build/release/configure.log; exit 1; }

# The build speaks only when it fails; the job's report is what is read.
run: build/release/Makefile
	@printf 'building zlv ... '
	@$(CMAKE) --build build/release -j $(JOBS) --target zlv >build/release/build.log 2>&1 || \
	  { echo failed; cat build/release/build.log; exit 1; }
	@echo done
	@./build/release/zlv run

test: test-asan test-tsan

test-asan: | deps
	$(CMAKE) -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DZLV_SANITIZE=asan
	$(CMAKE) --build build/asan -j $(JOBS)
	cd build/asan && ctest -j $(JOBS) --output-on-failure

test-tsan: | deps
	$(CMAKE) -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DZLV_SANITIZE=tsan -DZLV_ONLY_MT_TESTS=ON
	$(CMAKE) --build build/tsan -j $(JOBS)
	cd build/tsan && ctest -j $(JOBS) --output-on-failure

# Benchmarks write their figures as JSON (Debian: nlohmann-json3-dev).
deps: bench-deps
bench-deps:
	@ls /usr/share/cmake/nlohmann_json/nlohmann_jsonConfig.cmake >/dev/null 2>&1 || \
	  (apt-get update && apt-get install -y nlohmann-json3-dev)

# Prints the table and writes build/bench.json; BENCH_ARGS go to zlvbench.
bench: build/release/Makefile
	$(CMAKE) --build build/release -j $(JOBS) --target zlvbench
	./build/release/zlvbench --json build/bench.json $(BENCH_ARGS)

clean:
	rm -rf build
