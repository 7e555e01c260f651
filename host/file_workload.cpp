// The built-in file workload, fio, and manifests; see file_workload.h.
#include "host/file_workload.h"
#include "host/takedown.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "host/host.h"

namespace zlvhost {

uint64_t hash_bytes(const void *data, size_t len, uint64_t seed) {
  // 64-bit multiply-mix over words; a checksum for comparing copies, not a MAC.
  const unsigned char *p = (const unsigned char *)data;
  uint64_t h = seed ^ (len * 0x9e3779b97f4a7c15ull);
  while (len >= 8) {
    uint64_t w;
    memcpy(&w, p, 8);
    h = (h ^ (w * 0xbf58476d1ce4e5b9ull)) * 0x94d049bb133111ebull;
    h ^= h >> 29;
    p += 8;
    len -= 8;
  }
  uint64_t tail = 0;
  memcpy(&tail, p, len);
  h = (h ^ (tail * 0xbf58476d1ce4e5b9ull) ^ len) * 0x94d049bb133111ebull;
  return h ^ (h >> 31);
}

namespace {

bool hash_file(const std::string &path, file_entry *out, std::string *error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
  if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  std::vector<unsigned char> buf(1 << 20);
  uint64_t h = 0, size = 0;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = path + ": " + strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    h = hash_bytes(buf.data(), (size_t)n, h);
    size += (uint64_t)n;
  }
  close(fd);
  out->size = size;
  out->hash = h;
  return true;
}

bool walk(const std::string &root, const std::string &rel, manifest *out, std::string *error) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR *d = opendir(dir.c_str());
  if (!d) {
    *error = dir + ": " + strerror(errno);
    return false;
  }
  std::vector<std::pair<std::string, unsigned char>> names;
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || (rel.empty() && name == "lost+found")) continue;
    names.emplace_back(name, e->d_type);
  }
  closedir(d);
  for (auto &[name, type] : names) {
    std::string child = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (lstat((root + "/" + child).c_str(), &st) != 0) {
      *error = child + ": " + strerror(errno);
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!walk(root, child, out, error)) return false;
    } else if (S_ISREG(st.st_mode)) {
      file_entry e;
      if (!hash_file(root + "/" + child, &e, error)) return false;
      (*out)[child] = e;
    }
  }
  return true;
}

struct rng {
  uint64_t s;
  explicit rng(uint64_t seed) : s(seed * 0x9e3779b97f4a7c15ull + 1) {}
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  uint64_t below(uint64_t n) { return n ? next() % n : 0; }
};

}  // namespace

bool take_manifest(const std::string &dir, manifest *out, std::string *error) {
  out->clear();
  return walk(dir, "", out, error);
}

std::vector<std::string> compare_manifests(const manifest &expected, const manifest &got) {
  std::vector<std::string> diffs;
  for (auto &[name, e] : expected) {
    auto it = got.find(name);
    if (it == got.end())
      diffs.push_back("missing " + name);
    else if (it->second.size != e.size)
      diffs.push_back("size " + name + " " + std::to_string(it->second.size) + " != " + std::to_string(e.size));
    else if (it->second.hash != e.hash)
      diffs.push_back("content " + name);
  }
  for (auto &[name, e] : got)
    if (!expected.count(name)) diffs.push_back("extra " + name);
  return diffs;
}

unsigned count_changed(const manifest &before, const manifest &after) {
  unsigned n = 0;
  for (auto &[name, e] : before) {
    auto it = after.find(name);
    if (it == after.end() || !(it->second == e)) n++;
  }
  return n;
}

bool file_workload::start(std::string *error) {
  std::error_code ec;
  std::filesystem::create_directories(config_.dir, ec);
  if (ec) {
    *error = config_.dir + ": " + ec.message();
    return false;
  }
  per_thread_.assign(config_.threads, workload_stats{});
  for (unsigned i = 0; i < config_.threads; i++) {
    std::string sub = config_.dir + "/w" + std::to_string(i);
    if (mkdir(sub.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = sub + ": " + strerror(errno);
      return false;
    }
  }
  for (unsigned i = 0; i < config_.threads; i++) threads_.emplace_back([this, i] { run(i); });
  return true;
}

void file_workload::stop() {
  stop_ = true;
  for (auto &t : threads_) t.join();
  threads_.clear();
}

workload_stats file_workload::stats() const {
  workload_stats all;
  for (auto &s : per_thread_) {
    all.ops += s.ops;
    all.bytes += s.bytes;
    all.fsyncs += s.fsyncs;
    all.creates += s.creates;
    all.overwrites += s.overwrites;
    all.appends += s.appends;
    all.renames += s.renames;
    all.deletes += s.deletes;
    all.errors += s.errors;
    if (all.first_error.empty()) all.first_error = s.first_error;
  }
  return all;
}

void file_workload::run(unsigned index) {
  workload_stats &st = per_thread_[index];
  rng r(config_.seed * 131 + index);
  const std::string dir = config_.dir + "/w" + std::to_string(index);
  const uint64_t budget = config_.max_bytes / (config_.threads ? config_.threads : 1);
  struct kept {
    std::string name;
    uint64_t size;
  };
  std::vector<kept> files;
  uint64_t total = 0, seq = 0;
  std::vector<unsigned char> buf(256 << 10);

  auto fail = [&](const std::string &what) {
    st.errors++;
    if (st.first_error.empty()) st.first_error = what + ": " + strerror(errno);
  };
  auto fill = [&](size_t n) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
      uint64_t v = r.next();
      memcpy(&buf[i], &v, 8);
    }
    for (size_t i = n & ~(size_t)7; i < n; i++) buf[i] = (unsigned char)r.next();
  };
  auto pick_size = [&]() -> uint64_t {
    uint64_t c = r.below(100);
    if (c < 5) return 0;
    if (c < 30) return 1 + r.below(4095);
    if (c < 65) return 4096 + r.below(60 << 10);
    if (c < 95) return (64 << 10) + r.below((1 << 20) - (64 << 10));
    return (1 << 20) + r.below(config_.max_file > (1u << 20) ? config_.max_file - (1u << 20) : 1);
  };
  // Writes len bytes at off (append when off < 0); false on failure.
  auto put = [&](int fd, int64_t off, uint64_t len) {
    while (len) {
      size_t n = (size_t)std::min<uint64_t>(len, buf.size());
      fill(n);
      ssize_t w = off < 0 ? write(fd, buf.data(), n) : pwrite(fd, buf.data(), n, off);
      if (w <= 0) return false;
      st.bytes += (uint64_t)w;
      bytes_ += (uint64_t)w;
      len -= (uint64_t)w;
      if (off >= 0) off += w;
    }
    return true;
  };
  auto maybe_sync = [&](int fd) {
    if (r.below(3) == 0) {
      if (fsync(fd) != 0) fail("fsync");
      st.fsyncs++;
    }
  };

  // A signal's take-down is under way: the mount is about to go.
  while (!stop_ && !zlvhost::takedown::signal_received()) {
    uint64_t op = r.below(100);
    if (files.empty() || (op < 30 && total < budget)) {
      std::string name = "f";  // appended, not "f" + ...: GCC 12 warns falsely on that at -O2
      name += std::to_string(seq++);
      std::string path = dir + "/" + name;
      uint64_t size = std::min<uint64_t>(pick_size(), budget);
      int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) {
        fail("create " + path);
        continue;
      }
      if (!put(fd, 0, size)) fail("write " + path);
      maybe_sync(fd);
      close(fd);
      files.push_back({name, size});
      total += size;
      st.creates++;
    } else if (op < 55 || (op < 75 && total >= budget)) {
      kept &f = files[r.below(files.size())];
      std::string path = dir + "/" + f.name;
      int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) {
        fail("open " + path);
        continue;
      }
      uint64_t off = r.below(f.size + 1);
      uint64_t len = 1 + r.below(256 << 10);
      if (!put(fd, (int64_t)off, len)) fail("overwrite " + path);
      if (off + len > f.size) {
        total += off + len - f.size;
        f.size = off + len;
      }
      maybe_sync(fd);
      close(fd);
      st.overwrites++;
    } else if (op < 75) {
      kept &f = files[r.below(files.size())];
      std::string path = dir + "/" + f.name;
      int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) {
        fail("open " + path);
        continue;
      }
      uint64_t len = 1 + r.below(128 << 10);
      if (!put(fd, -1, len)) fail("append " + path);
      f.size += len;
      total += len;
      maybe_sync(fd);
      close(fd);
      st.appends++;
    } else if (op < 87) {
      kept &f = files[r.below(files.size())];
      std::string to = "r";
      to += std::to_string(seq++);
      if (rename((dir + "/" + f.name).c_str(), (dir + "/" + to).c_str()) != 0) {
        fail("rename " + f.name);
        continue;
      }
      f.name = to;
      st.renames++;
    } else {
      size_t i = r.below(files.size());
      if (unlink((dir + "/" + files[i].name).c_str()) != 0) {
        fail("unlink " + files[i].name);
        continue;
      }
      total -= files[i].size;
      files[i] = files.back();
      files.pop_back();
      st.deletes++;
    }
    st.ops++;
    ops_++;
  }
}

fio_result run_fio(const std::string &dir, double seconds, uint64_t size_per_job, double timeout_s) {
  fio_result res;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::vector<std::string> argv = {"fio",
                                   "--name=zlv",
                                   "--directory=" + dir,
                                   "--rw=randwrite",
                                   "--bsrange=4k-64k",
                                   "--size=" + std::to_string(size_per_job),
                                   "--numjobs=2",
                                   "--ioengine=psync",
                                   "--fsync=16",
                                   "--time_based",
                                   "--runtime=" + std::to_string(seconds < 1 ? 1 : (int)seconds),
                                   "--group_reporting",
                                   "--output-format=json"};
  command_result r = run_command(argv, timeout_s);
  if (r.status != 0) {
    res.error = r.describe(argv);
    return res;
  }
  // The group's write figures: "write" : { "io_bytes" : N, "io_kbytes" : .., "bw_bytes" : N, ...
  size_t at = r.output.find("\"write\"");
  auto number_after = [&](const char *key) -> double {
    size_t k = r.output.find(key, at);
    if (k == std::string::npos) return -1;
    k = r.output.find(':', k);
    return k == std::string::npos ? -1 : strtod(r.output.c_str() + k + 1, nullptr);
  };
  double bytes = at == std::string::npos ? -1 : number_after("\"io_bytes\"");
  double bw = at == std::string::npos ? -1 : number_after("\"bw_bytes\"");
  if (bytes < 0 || bw < 0) {
    res.error = "fio: no write figures in its report";
    return res;
  }
  res.ok = true;
  res.write_bytes = (uint64_t)bytes;
  res.write_bytes_per_s = bw;
  return res;
}

}  // namespace zlvhost
