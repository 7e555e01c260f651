// zlv-hostio: a plain host program, built with libc alone (not linked with
// the platform), that the daemon's tests run against the files zlvd serves:
//   zlv-hostio write FILE OFFSET LENGTH SEED   pwrite a seeded pattern (FILE made if
//                                              missing), then fsync
//   zlv-hostio check FILE OFFSET LENGTH SEED   pread it back and compare
//   zlv-hostio copy SRC DST                    SRC byte for byte into DST
// Exit status 0 on success, 1 on a failed call or a mismatch (said on stderr).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

unsigned char pattern(uint64_t pos, uint64_t seed) {
  uint64_t x = (pos + 1) * 0x9E3779B97F4A7C15ull ^ (seed * 0xBF58476D1CE4E5B9ull);
  x ^= x >> 29;
  return (unsigned char)(x >> 7);
}

int fail(const char *what, const char *path) {
  fprintf(stderr, "zlv-hostio: %s %s: %s\n", what, path, strerror(errno));
  return 1;
}

// Odd-sized pieces, so that requests do not all fall on block boundaries.
constexpr size_t kPiece = 65536 + 512 + 3;

int write_pattern(const char *path, uint64_t off, uint64_t len, uint64_t seed) {
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail("open", path);
  std::vector<unsigned char> buf(kPiece);
  for (uint64_t done = 0; done < len;) {
    size_t n = (size_t)(len - done < kPiece ? len - done : kPiece);
    for (size_t i = 0; i < n; i++) buf[i] = pattern(off + done + i, seed);
    ssize_t w = pwrite(fd, buf.data(), n, (off_t)(off + done));
    if (w <= 0) return fail("pwrite", path);
    done += (uint64_t)w;
  }
  if (fsync(fd) != 0) return fail("fsync", path);
  if (close(fd) != 0) return fail("close", path);
  return 0;
}

int check_pattern(const char *path, uint64_t off, uint64_t len, uint64_t seed) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open", path);
  std::vector<unsigned char> buf(kPiece);
  for (uint64_t done = 0; done < len;) {
    size_t n = (size_t)(len - done < kPiece ? len - done : kPiece);
    ssize_t r = pread(fd, buf.data(), n, (off_t)(off + done));
    if (r < 0) return fail("pread", path);
    if (r == 0) {
      fprintf(stderr, "zlv-hostio: %s ends at %llu\n", path, (unsigned long long)(off + done));
      return 1;
    }
    for (ssize_t i = 0; i < r; i++) {
      if (buf[(size_t)i] != pattern(off + done + (uint64_t)i, seed)) {
        fprintf(stderr, "zlv-hostio: %s: byte %llu differs\n", path, (unsigned long long)(off + done + (uint64_t)i));
        return 1;
      }
    }
    done += (uint64_t)r;
  }
  close(fd);
  return 0;
}

int copy(const char *src, const char *dst) {
  int in = open(src, O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail("open", src);
  int out = open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return fail("open", dst);
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t r = read(in, buf.data(), buf.size());
    if (r < 0) return fail("read", src);
    if (r == 0) break;
    for (ssize_t at = 0; at < r;) {
      ssize_t w = write(out, buf.data() + at, (size_t)(r - at));
      if (w <= 0) return fail("write", dst);
      at += w;
    }
  }
  close(in);
  if (close(out) != 0) return fail("close", dst);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 6 && (!strcmp(argv[1], "write") || !strcmp(argv[1], "check"))) {
    uint64_t off = strtoull(argv[3], nullptr, 0), len = strtoull(argv[4], nullptr, 0);
    uint64_t seed = strtoull(argv[5], nullptr, 0);
    return !strcmp(argv[1], "write") ? write_pattern(argv[2], off, len, seed) : check_pattern(argv[2], off, len, seed);
  }
  if (argc == 4 && !strcmp(argv[1], "copy")) return copy(argv[2], argv[3]);
  fprintf(stderr, "usage: zlv-hostio write|check FILE OFFSET LENGTH SEED | copy SRC DST\n");
  return 2;
}
