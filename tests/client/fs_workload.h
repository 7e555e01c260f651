// A file workload whose files describe themselves, for backups of a mounted
// file system taken while it runs: every file is written whole under a
// temporary name and renamed into place, and carries its name, version and
// length in a header followed by bytes derived from them. A consistent
// image of the file system, taken at whatever moment, therefore holds for
// each name one complete version, and the check needs no manifest taken
// at the frozen point: each file must match what its header says.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace shimtest {

inline uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

// The whole content of version v of file `name`.
inline std::string file_content(const std::string &name, uint64_t version, size_t len) {
  char head[128];
  int n = snprintf(head, sizeof(head), "zlvw %s %" PRIu64 " %zu\n", name.c_str(), version, len);
  std::string s(head, (size_t)n);
  uint64_t seed = mix(std::hash<std::string>{}(name) ^ mix(version + 1));
  while (s.size() < len) {
    seed = mix(seed);
    s.append(reinterpret_cast<const char *>(&seed), std::min<size_t>(8, len - s.size()));
  }
  return s;
}

// Writes whole files into dir until stopped: "keep-*" once at the start,
// then new versions of "f-*", each in one write and renamed into place.
class file_workload {
public:
  explicit file_workload(std::string dir, unsigned files = 24) : dir_(std::move(dir)), files_(files) {}
  ~file_workload() { stop(); }

  bool start() {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    for (unsigned k = 0; k < 8; k++)
      if (!put("keep-" + std::to_string(k), 0, 4096 * (k + 1)))
        return false;
    thread_ = std::thread([this] {
      uint64_t version = 1;
      while (!stop_.load()) {
        unsigned k = (unsigned)(mix(version) % files_);
        size_t len = 100 + (size_t)(mix(version * 7) % (256 * 1024));
        if (!put("f-" + std::to_string(k), version, len))
          errors_++;
        version++;
        writes_++;
      }
    });
    return true;
  }
  void stop() {
    stop_.store(true);
    if (thread_.joinable())
      thread_.join();
  }
  uint64_t writes() const { return writes_.load(); }
  uint64_t errors() const { return errors_.load(); }

private:
  bool put(const std::string &name, uint64_t version, size_t len) {
    std::string tmp = dir_ + "/." + name + ".tmp", content = file_content(name, version, len);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
      return false;
    bool ok = ::write(fd, content.data(), content.size()) == (ssize_t)content.size();
    ok = ::close(fd) == 0 && ok;
    return ok && ::rename(tmp.c_str(), (dir_ + "/" + name).c_str()) == 0;
  }

  std::string dir_;
  unsigned files_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> writes_{0}, errors_{0};
};

// The files of dir as the workload left them: name -> version. Every
// problem found is appended to *problems (a file that does not match its
// header, a missing keep-* file).
inline std::map<std::string, uint64_t> check_files(const std::string &dir, std::vector<std::string> *problems) {
  std::map<std::string, uint64_t> versions;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name[0] == '.')
      continue;  // a version not yet renamed into place
    FILE *f = fopen(e.path().c_str(), "rb");
    std::string got;
    char buf[65536];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof(buf), f)) > 0)
      got.append(buf, n);
    if (f)
      fclose(f);
    char hname[256];
    uint64_t version = 0;
    size_t len = 0;
    if (sscanf(got.c_str(), "zlvw %255s %" SCNu64 " %zu\n", hname, &version, &len) != 3 || hname != name ||
        got != file_content(name, version, len)) {
      problems->push_back("content " + name);
      continue;
    }
    versions[name] = version;
  }
  if (ec)
    problems->push_back("cannot list " + dir + ": " + ec.message());
  for (unsigned k = 0; k < 8; k++)
    if (!versions.count("keep-" + std::to_string(k)))
      problems->push_back("missing keep-" + std::to_string(k));
  return versions;
}

} // namespace shimtest
