# Thin wrapper over CMake. `make run` builds zlv and runs its default job;
# `make test` builds and runs every test under ASan+UBSan, then the
# multi-threaded tests under ThreadSanitizer.
JOBS ?= $(shell nproc)
CMAKE ?= cmake

.PHONY: run test test-asan test-tsan bench clean deps deps-realfs

# Installs the toolchain and GoogleTest only where they are missing.
deps:
	@command -v $(CMAKE) >/dev/null && command -v g++ >/dev/null && \
	  ls /usr/lib/*/cmake/GTest/GTestConfig.cmake >/dev/null 2>&1 || \
	  (apt-get update && apt-get install -y cmake g++ make libgtest-dev)

build/release/Makefile: | deps
	$(CMAKE) -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZLV_TESTS=OFF

run: build/release/Makefile
	$(CMAKE) --build build/release -j $(JOBS) --target zlv
	./build/release/zlv run

test: test-asan test-tsan

test-asan: | deps
	$(CMAKE) -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DZLV_SANITIZE=asan
	$(CMAKE) --build build/asan -j $(JOBS)
	cd build/asan && ctest -j $(JOBS) --output-on-failure

test-tsan: | deps
	$(CMAKE) -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DZLV_SANITIZE=tsan -DZLV_ONLY_MT_TESTS=ON
	$(CMAKE) --build build/tsan -j $(JOBS)
	cd build/tsan && ctest -j $(JOBS) --output-on-failure

bench: build/release/Makefile
	$(CMAKE) --build build/release -j $(JOBS) --target zlvbench
	./build/release/zlvbench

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
