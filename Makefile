# Thin wrapper over CMake. `make run` builds zlv and runs its default job;
# `make test` builds and runs every test under ASan+UBSan, then the
# multi-threaded tests under ThreadSanitizer, then replays the fuzzers' seed
# corpora and fuzzes for FUZZ_CI_TIME seconds (default 30) with a fixed seed.
# `make fuzz` fuzzes the control device for FUZZ_TIME seconds (default 60),
# `make fuzz-records` the change-record fetch path.
JOBS ?= $(shell nproc)
CMAKE ?= cmake

.PHONY: install man-deps zlvd service run test test-asan test-tsan test-release test-fuzz fuzz fuzz-records fuzz-protocol soak soak-tsan bench clean deps bench-deps deps-realfs

# Installs the toolchain, python3 (tools/ctest-brief), GoogleTest, CLI11,
# nlohmann-json, libfmt (zlv's progress and report), libdw (the platform's
# call traces) and xxHash (file checksums) only where they are missing.
deps:
	@command -v $(CMAKE) >/dev/null && command -v g++ >/dev/null && command -v python3 >/dev/null && \
	  ls /usr/lib/*/cmake/GTest/GTestConfig.cmake >/dev/null 2>&1 && \
	  ls /usr/share/cmake/CLI11/CLI11Config.cmake >/dev/null 2>&1 && \
	  ls /usr/share/cmake/nlohmann_json/nlohmann_jsonConfig.cmake >/dev/null 2>&1 && \
	  ls /usr/lib/*/cmake/fmt/fmt-config.cmake >/dev/null 2>&1 && \
	  ls /usr/include/elfutils/libdwfl.h >/dev/null 2>&1 && \
	  ls /usr/include/xxhash.h >/dev/null 2>&1 || \
	  (apt-get update && apt-get install -y cmake g++ make python3 libgtest-dev libcli11-dev nlohmann-json3-dev \
	     libfmt-dev libdw-dev libxxhash-dev)
	@command -v clang++ >/dev/null && \
	  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || \
	  (apt-get update && apt-get install -y clang libclang-rt-dev)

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

test: test-asan test-tsan test-fuzz

# Each build speaks only when it fails; ctest's output is kept to progress,
# failures with their output, and the summary (tools/ctest-brief).
define build_quietly
	@mkdir -p $(1)
	@printf 'building $(1) ... '
	@{ $(CMAKE) -S . -B $(1) $(2) && $(CMAKE) --build $(1) -j $(JOBS); } >$(1)/build.log 2>&1 || \
	  { echo failed; tail -n 200 $(1)/build.log; exit 1; }
	@echo done
endef

test-asan: | deps
	$(call build_quietly,build/asan,-DCMAKE_BUILD_TYPE=Debug -DZLV_SANITIZE=asan)
	@cd build/asan && ../../tools/ctest-brief -j $(JOBS)

test-tsan: | deps
	$(call build_quietly,build/tsan,-DCMAKE_BUILD_TYPE=Debug -DZLV_SANITIZE=tsan -DZLV_ONLY_MT_TESTS=ON)
	@cd build/tsan && ../../tools/ctest-brief -j $(JOBS)

# Every test in an optimised build (as `make run` and the benchmarks are
# built): not part of `make test`, whose time it would nearly double.
test-release: | deps
	$(call build_quietly,build/release-tests,-DCMAKE_BUILD_TYPE=Release)
	@cd build/release-tests && ../../tools/ctest-brief -j $(JOBS)

# The fuzzers' own build (clang, libFuzzer, ASan+UBSan, the lock validator).
# One kept system serves every input and checks its own allocations after
# each: libFuzzer's leak detection (which would count the kept system's
# host allocations) is off.
FUZZ_TIME ?= 60
FUZZ_CI_TIME ?= 30
# FUZZ_FORK=n: `make fuzz` and `make fuzz-records` run n fuzzing processes,
# each with a kept system of its own (libFuzzer's -fork); 0, one process.
FUZZ_FORK ?= 0
FUZZ_FORK_FLAG = $(if $(filter-out 0,$(FUZZ_FORK)),-fork=$(FUZZ_FORK))
FUZZ_FLAGS = -timeout=60 -detect_leaks=0 -artifact_prefix=build/fuzz/
PROTOCOL_FUZZ_RUNS ?= 300
build/fuzz/Makefile: | deps
	$(CMAKE) -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZLV_SANITIZE=asan -DZLV_FUZZ=ON -DZLV_TESTS=OFF -DZLV_LOCKDEP=ON

fuzz: build/fuzz/Makefile
	$(CMAKE) --build build/fuzz -j $(JOBS) --target zlvfuzz
	mkdir -p build/fuzz/corpus
	./build/fuzz/zlvfuzz -max_total_time=$(FUZZ_TIME) $(FUZZ_FLAGS) $(FUZZ_FORK_FLAG) -print_final_stats=1 \
	  build/fuzz/corpus fuzz/corpus

# The change-record fetch path alone, for FUZZ_TIME seconds.
fuzz-records: build/fuzz/Makefile
	$(CMAKE) --build build/fuzz -j $(JOBS) --target zlvfuzz_records
	mkdir -p build/fuzz/records-corpus
	./build/fuzz/zlvfuzz_records -max_total_time=$(FUZZ_TIME) $(FUZZ_FLAGS) $(FUZZ_FORK_FLAG) -print_final_stats=1 \
	  build/fuzz/records-corpus fuzz/records_corpus

# zlvd's control socket (requests of any bytes and descriptors), likewise.
fuzz-protocol: build/fuzz/Makefile
	$(CMAKE) --build build/fuzz -j $(JOBS) --target zlvprotofuzz
	mkdir -p build/fuzz/protocol-corpus
	./build/fuzz/zlvprotofuzz -max_total_time=$(FUZZ_TIME) -timeout=60 -artifact_prefix=build/fuzz/ -print_final_stats=1 \
	  build/fuzz/protocol-corpus fuzz/protocol_corpus

# Every seed of both driver targets once, then bounded runs from scratch
# corpora with a fixed seed: FUZZ_CI_TIME seconds of the control device, a
# third of that of the fetch path; the control socket's seeds and
# PROTOCOL_FUZZ_RUNS of its executions.
test-fuzz: build/fuzz/Makefile
	$(CMAKE) --build build/fuzz -j $(JOBS) --target zlvfuzz zlvfuzz_records
	./build/fuzz/zlvfuzz $(FUZZ_FLAGS) fuzz/corpus/*
	./build/fuzz/zlvfuzz_records $(FUZZ_FLAGS) fuzz/records_corpus/*
	rm -rf build/fuzz/ci-corpus build/fuzz/ci-records && mkdir -p build/fuzz/ci-corpus build/fuzz/ci-records
	./build/fuzz/zlvfuzz -max_total_time=$(FUZZ_CI_TIME) -seed=1 $(FUZZ_FLAGS) -print_final_stats=1 \
	  build/fuzz/ci-corpus fuzz/corpus
	./build/fuzz/zlvfuzz_records -max_total_time=$$(( $(FUZZ_CI_TIME) / 3 )) -seed=1 $(FUZZ_FLAGS) \
	  -print_final_stats=1 build/fuzz/ci-records fuzz/records_corpus
	$(CMAKE) --build build/fuzz -j $(JOBS) --target zlvprotofuzz
	./build/fuzz/zlvprotofuzz -timeout=60 -artifact_prefix=build/fuzz/ fuzz/protocol_corpus/*
	rm -rf build/fuzz/ci-protocol-corpus && mkdir -p build/fuzz/ci-protocol-corpus
	./build/fuzz/zlvprotofuzz -runs=$(PROTOCOL_FUZZ_RUNS) -seed=1 -timeout=60 -artifact_prefix=build/fuzz/ -print_final_stats=1 \
	  build/fuzz/ci-protocol-corpus fuzz/protocol_corpus

# The soak run: backup cycles on two disks under writes, faults, killed
# workers and reloads, for SOAK_MINUTES under ASan (soak) or under TSan
# (soak-tsan, SOAK_TSAN_MINUTES); SOAK_SEED replays a run.
SOAK_MINUTES ?= 30
SOAK_TSAN_MINUTES ?= 10
SOAK_SEED ?= 1
soak: | deps
	$(CMAKE) -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DZLV_SANITIZE=asan >/dev/null
	$(CMAKE) --build build/asan -j $(JOBS) --target zlvsoak
	./build/asan/zlvsoak --minutes $(SOAK_MINUTES) --seed $(SOAK_SEED)

soak-tsan: | deps
	$(CMAKE) -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DZLV_SANITIZE=tsan -DZLV_ONLY_MT_TESTS=ON >/dev/null
	$(CMAKE) --build build/tsan -j $(JOBS) --target zlvsoak
	./build/tsan/zlvsoak --minutes $(SOAK_TSAN_MINUTES) --seed $(SOAK_SEED)

# zlvd, the driver as a service (README: zlvd).
zlvd: build/release/Makefile
	@$(CMAKE) --build build/release -j $(JOBS) --target zlvd >build/release/build.log 2>&1 || \
	  { cat build/release/build.log; exit 1; }
	@echo built build/release/zlvd

# zlvd with what backs it up: zlv, libzlvshim.so and the example agent (README).
service: build/release/Makefile
	@$(CMAKE) --build build/release -j $(JOBS) --target zlvd zlv zlvshim zlv_example_agent >build/release/build.log 2>&1 || \
	  { cat build/release/build.log; exit 1; }
	@echo built build/release/zlvd, zlv, libzlvshim.so and zlv-agent

# Benchmarks write their figures as JSON (Debian: nlohmann-json3-dev).
deps: bench-deps
# Their chart is drawn by Debian's python3 and matplotlib
# (python3-matplotlib), whatever python3 comes first on the PATH.
BENCH_PYTHON ?= /usr/bin/python3
bench-deps:
	@ls /usr/share/cmake/nlohmann_json/nlohmann_jsonConfig.cmake >/dev/null 2>&1 || \
	  (apt-get update && apt-get install -y nlohmann-json3-dev)
	@$(BENCH_PYTHON) -c 'import matplotlib' 2>/dev/null || \
	  (apt-get update && apt-get install -y python3-matplotlib)

# Prints the table (kept in build/bench.txt), writes the figures to
# BENCH_JSON and draws them into BENCH_SVG beside it; the last line says how
# many figures meet their goals. BENCH_ARGS go to zlvbench.
BENCH_JSON ?= build/bench.json
BENCH_SVG ?= $(BENCH_JSON:.json=.svg)
bench: build/release/Makefile | bench-deps
	@printf 'building zlvbench ... '
	@$(CMAKE) --build build/release -j $(JOBS) --target zlvbench >build/release/build.log 2>&1 || \
	  { echo failed; cat build/release/build.log; exit 1; }
	@echo done
	@rc=0; ./build/release/zlvbench --json $(BENCH_JSON) $(BENCH_ARGS) >build/bench.txt || rc=$$?; \
	  if [ $$rc -le 1 ] && tail -n 1 build/bench.txt | grep -q ' figures meet their goals$$'; then \
	    sed '$$d' build/bench.txt; \
	    $(BENCH_PYTHON) bench/plot.py $(BENCH_JSON) $(BENCH_SVG) || rc=1; \
	    tail -n 1 build/bench.txt; \
	  else \
	    cat build/bench.txt; \
	  fi; \
	  exit $$rc

clean:
	rm -rf build

# Real file systems through the host: libfuse3, fuse3, e2fsprogs,
# util-linux and fio, installed only where missing.
deps: deps-realfs
deps-realfs:
	@pkg-config --exists fuse3 2>/dev/null && command -v fusermount3 >/dev/null && \
	  command -v mkfs.ext4 >/dev/null && command -v e2fsck >/dev/null && \
	  command -v losetup >/dev/null && command -v fio >/dev/null || \
	  (apt-get update && apt-get install -y pkg-config libfuse3-dev fuse3 e2fsprogs util-linux fio)

# `make install`: zlv and its manual page (made by help2man from its --help
# and --version) under PREFIX (default /usr/local).
PREFIX ?= /usr/local
deps: man-deps
man-deps:
	@command -v help2man >/dev/null || (apt-get update && apt-get install -y help2man)

install: build/release/Makefile | man-deps
	@$(CMAKE) -S . -B build/release -DCMAKE_INSTALL_PREFIX=$(PREFIX) >build/release/configure.log 2>&1 || \
	  { cat build/release/configure.log; exit 1; }
	@$(CMAKE) --build build/release -j $(JOBS) --target zlv zlv_man >build/release/build.log 2>&1 || \
	  { cat build/release/build.log; exit 1; }
	$(CMAKE) --install build/release --component Unspecified
