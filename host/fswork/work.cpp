// zlv-fswork's writers and manifests; see work.h.
#include "host/fswork/work.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <map>
#include <memory>

namespace fswork {

namespace {

// Xorshift generator behind a writer's choices and its file data. The + 1 makes seed 0 start from
// state 1, because xorshift cannot leave state 0. Equal seeds repeat the same sequence.
struct rng {
  uint64_t s;
  explicit rng(uint64_t seed) : s(seed * 0x9e3779b97f4a7c15ull + 1) {}
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Gives 0 to n - 1, and 0 when n is 0, which avoids a division by zero.
  uint64_t below(uint64_t n) { return n ? next() % n : 0; }
};

struct hash_state_free {
  void operator()(XXH3_state_t *s) const { XXH3_freeState(s); }
};

// Size and XXH3-64 of a file's contents; "" or what failed.
std::string hash_file(const std::string &path, uint64_t *size_out, uint64_t *hash_out) {
  // The kernel refuses O_NOATIME with EPERM to a process that neither owns the file nor is
  // privileged, hence the second try without it.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
  if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return path + ": " + strerror(errno);
  std::unique_ptr<XXH3_state_t, hash_state_free> state(XXH3_createState());
  // Seed 0 is also the default of hash_bytes, and a streamed XXH3 digest does not depend on how
  // read() cuts the data, so the two agree on the same contents.
  XXH3_64bits_reset_withSeed(state.get(), 0);
  std::vector<unsigned char> buf(1 << 20);
  uint64_t size = 0;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string error = path + ": " + strerror(errno);
      close(fd);
      return error;
    }
    if (n == 0) break;
    XXH3_64bits_update(state.get(), buf.data(), (size_t)n);
    // Counted from the bytes hashed rather than taken from stat, so size and hash describe the
    // same reading of the file.
    size += (uint64_t)n;
  }
  close(fd);
  *size_out = size;
  *hash_out = XXH3_64bits_digest(state.get());
  return "";
}

// Appends [path relative to root, size, hash] for the regular files under root/rel, depth first
// and in readdir's order, so unsorted. The first failure ends the whole walk and its text is
// handed up; manifest_of then drops what was gathered.
std::string walk(const std::string &root, const std::string &rel, nlohmann::json *files) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR *d = opendir(dir.c_str());
  if (!d) return dir + ": " + strerror(errno);
  // The names are gathered first so that the directory is closed before descending; a deep tree
  // then does not hold a descriptor open per level.
  std::vector<std::string> names;
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || (rel.empty() && name == "lost+found")) continue;
    names.push_back(name);
  }
  closedir(d);
  for (auto &name : names) {
    std::string child = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    // lstat shows a symbolic link as itself. It then matches neither branch below, so links are
    // neither listed nor followed and cannot lead the walk in a circle.
    if (lstat((root + "/" + child).c_str(), &st) != 0) return child + ": " + strerror(errno);
    if (S_ISDIR(st.st_mode)) {
      std::string error = walk(root, child, files);
      if (!error.empty()) return error;
    } else if (S_ISREG(st.st_mode)) {
      uint64_t size = 0, hash = 0;
      std::string error = hash_file(root + "/" + child, &size, &hash);
      if (!error.empty()) return error;
      files->push_back(nlohmann::json::array({child, size, hash}));
    }
  }
  return "";
}

}  // namespace

namespace {

// Moves exactly n bytes, going on after short transfers and EINTR. False means an error or the
// other end closed, possibly with part of the data moved, so callers give up on the stream. n of 0
// succeeds without touching p, which may then be null.
bool all(int sock, char *p, size_t n, bool out) {
  while (n) {
    ssize_t got = out ? write(sock, p, n) : read(sock, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= (size_t)got;
  }
  return true;
}

struct aligned_free {
  void operator()(char *p) const { free(p); }
};

}  // namespace

// Answers first with the result of the open (0 or -errno), then serves one request at a time: the
// header, the data of a 'w', the answer, the data of an 'r'. Both directions use sock, and main
// passes descriptor 0, so stdin has to be a two-way socket. Returns 0 once the stream ends.
int serve_file(const std::string &path, int flags, int sock) {
  int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
  file_answer a{fd < 0 ? -errno : 0};
  if (!all(sock, (char *)&a, sizeof a, true) || fd < 0) return 1;
  std::unique_ptr<char, aligned_free> buf;
  size_t have = 0;
  for (;;) {
    file_request rq{};
    if (!all(sock, (char *)&rq, sizeof rq, false)) break;  // the caller is done
    if ((rq.op == 'r' || rq.op == 'w') && rq.len > have) {
      // Rounded up to whole 4096-byte blocks, as aligned_alloc wants a multiple of the alignment:
      // 5000 becomes 8192. The buffer grows but does not shrink, so a later request of 8000 reuses
      // it.
      have = (rq.len + 4095) & ~(size_t)4095;
      buf.reset((char *)aligned_alloc(4096, have));  // O_DIRECT wants aligned memory
      if (!buf) return 1;
    }
    // The data is taken off the stream before the write is tried, so a pwrite that fails still
    // leaves the next request header in its place.
    if (rq.op == 'w' && !all(sock, buf.get(), rq.len, false)) break;
    ssize_t r = -EINVAL;
    struct stat st;
    switch (rq.op) {
      case 'r': r = pread(fd, buf.get(), rq.len, (off_t)rq.off); break;
      case 'w': r = pwrite(fd, buf.get(), rq.len, (off_t)rq.off); break;
      case 'f': r = fsync(fd); break;
      case 's': r = fstat(fd, &st) == 0 ? st.st_size : -1; break;
    }
    // The calls fail with -1, which becomes -errno. An unknown op leaves r at its initial -EINVAL,
    // where errno would mean nothing, so that value passes as it is.
    a.result = r < 0 && r != -EINVAL ? -errno : r;
    if (!all(sock, (char *)&a, sizeof a, true)) break;
    // r bytes follow, not rq.len: after a short read at the end of the file the caller has to go
    // by the result it just received.
    if (rq.op == 'r' && r > 0 && !all(sock, buf.get(), (size_t)r, true)) break;
  }
  close(fd);
  return 0;
}

nlohmann::json manifest_of(const std::string &dir) {
  nlohmann::json files = nlohmann::json::array();
  std::string error = walk(dir, "", &files);
  if (!error.empty()) return {{"error", error}};
  return {{"files", std::move(files)}};
}

std::string writers::start() {
  std::error_code ec;
  std::filesystem::create_directories(p_.dir, ec);
  if (ec) return p_.dir + ": " + ec.message();
  // All directories are made before the first thread starts, so an error returned from here leaves
  // no writer running.
  for (unsigned i = 0; i < p_.threads; i++) {
    std::string sub = p_.dir + "/w" + std::to_string(i);
    // An existing directory is reused, but files already in it are not in the writer's list and so
    // are not picked for later operations.
    if (mkdir(sub.c_str(), 0755) != 0 && errno != EEXIST) return sub + ": " + strerror(errno);
  }
  for (unsigned i = 0; i < p_.threads; i++) threads_.emplace_back([this, i] { run(i); });
  return "";
}

// Writers look at stop_ between operations, so the join lasts until each has finished the one it
// is in.
void writers::stop() {
  stop_ = true;
  for (auto &t : threads_) t.join();
  threads_.clear();
}

nlohmann::json writers::stats() const {
  uint64_t ops = 0, bytes = 0, fsyncs = 0, creates = 0, overwrites = 0, appends = 0, renames = 0, deletes = 0,
           errors = 0;
  // Writers may still be running, so the sum is a running figure rather than a snapshot of one
  // instant; after stop() it is final.
  for (auto &c : counts_) {
    ops += c.ops;
    bytes += c.bytes;
    fsyncs += c.fsyncs;
    creates += c.creates;
    overwrites += c.overwrites;
    appends += c.appends;
    renames += c.renames;
    deletes += c.deletes;
    errors += c.errors;
  }
  std::lock_guard<std::mutex> guard(error_lock_);
  return {{"ops", ops},         {"bytes", bytes},         {"fsyncs", fsyncs},
          {"creates", creates}, {"overwrites", overwrites}, {"appends", appends},
          {"renames", renames}, {"deletes", deletes},     {"errors", errors},
          {"first_error", first_error_}};
}

void writers::failed(const std::string &what) {
  // errno is turned into text before the lock is taken, so nothing in between can change it.
  std::string text = what + ": " + strerror(errno);
  std::lock_guard<std::mutex> guard(error_lock_);
  if (first_error_.empty()) first_error_ = text;
}

// One writer's loop. It works in its own directory and keeps its own list of files with their
// sizes, so it picks targets without locks and without meeting another writer's files.
void writers::run(unsigned index) {
  counts &st = counts_[index];
  // With at most 64 writers, as main allows, neighbouring seeds share no generator: seed 1 with
  // three writers gives 131 to 133, seed 2 starts at 262.
  rng r(p_.seed * 131 + index);
  const std::string dir = p_.dir + "/w" + std::to_string(index);
  // Each writer's share of the total: 48 MiB over 3 writers is 16 MiB.
  const uint64_t budget = p_.max_bytes / (p_.threads ? p_.threads : 1);
  struct kept {
    std::string name;
    uint64_t size;
  };
  std::vector<kept> files;
  uint64_t total = 0, seq = 0;
  std::vector<unsigned char> buf(256 << 10);

  auto fail = [&](const std::string &what) {
    st.errors++;
    failed(what);
  };
  auto fill = [&](size_t n) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
      uint64_t v = r.next();
      memcpy(&buf[i], &v, 8);
    }
    // The tail that does not fill 8 bytes: for n = 13 the loop above wrote bytes 0 to 7 and this
    // one starts at 8.
    for (size_t i = n & ~(size_t)7; i < n; i++) buf[i] = (unsigned char)r.next();
  };
  // Out of 100 files about 5 are empty, 25 are under 4 KiB, 35 are from 4 KiB to under 64 KiB, 30
  // run up to under 1 MiB, and 5 start at 1 MiB.
  auto pick_size = [&]() -> uint64_t {
    uint64_t c = r.below(100);
    if (c < 5) return 0;
    if (c < 30) return 1 + r.below(4095);
    if (c < 65) return 4096 + r.below(60 << 10);
    if (c < 95) return (64 << 10) + r.below((1 << 20) - (64 << 10));
    return (1 << 20) + r.below(p_.max_file > (1u << 20) ? p_.max_file - (1u << 20) : 1);
  };
  // Writes len bytes at off (append when off < 0); false on failure.
  auto put = [&](int fd, int64_t off, uint64_t len) {
    while (len) {
      // 300 KiB goes out as 256 KiB and then 44 KiB. After a short write the rest is filled with
      // new random data.
      size_t n = (size_t)std::min<uint64_t>(len, buf.size());
      fill(n);
      ssize_t w = off < 0 ? write(fd, buf.data(), n) : pwrite(fd, buf.data(), n, off);
      if (w <= 0) return false;
      st.bytes += (uint64_t)w;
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

  while (!stop_) {
    uint64_t op = r.below(100);
    // An empty list forces a create, since the other branches index into files. Below the budget
    // the shares are 30 create, 25 overwrite, 20 append, 12 rename and 13 delete; once it is
    // reached, creates and appends turn into overwrites.
    if (files.empty() || (op < 30 && total < budget)) {
      std::string name = "f";  // appended, not "f" + ...: GCC 12 warns falsely on that at -O2
      name += std::to_string(seq++);
      std::string path = dir + "/" + name;
      uint64_t size = std::min<uint64_t>(pick_size(), budget);
      // seq does not repeat a name within a run, so O_EXCL fails on a file left from before
      // instead of writing into it.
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
      // The + 1 allows an offset right at the end, and makes offset 0 valid for an empty file.
      uint64_t off = r.below(f.size + 1);
      uint64_t len = 1 + r.below(256 << 10);
      if (!put(fd, (int64_t)off, len)) fail("overwrite " + path);
      // Only growth is added to the total: size 100, offset 90 and length 50 end at 140, so 40 is
      // added.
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
      // The number comes from the same seq as the creates, so the rename does not replace another
      // file of this run.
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
      // The size is taken off before the last entry is moved into this slot; the order of the list
      // does not matter.
      total -= files[i].size;
      files[i] = files.back();
      files.pop_back();
      st.deletes++;
    }
    // Operations left by continue count as errors but not here; one whose write or fsync failed
    // counts in both.
    st.ops++;
  }
}

namespace {

// The host's thaw of a mounted file system.
constexpr unsigned long kFithaw = _IOWR('X', 120, int);

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescape(const std::string &s) {
  auto octal = [&s](size_t at) { return at < s.size() && s[at] >= '0' && s[at] <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. A backslash without three octal digits after
    // it is copied as it is.
    if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += (char)((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The abort file of FUSE connection n: fusectl where this namespace has it
// mounted, else a mount of it attached nowhere (it goes with the file).
int fuse_abort_file(unsigned n) {
  std::string name = std::to_string(n) + "/abort";
  int fd = open(("/sys/fs/fuse/connections/" + name).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) return fd;
  int fs = fsopen("fusectl", FSOPEN_CLOEXEC);
  if (fs < 0) return -1;
  // Without a mount fd keeps the -1 of the first open, so the caller sees one kind of failure.
  int mnt = fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0 ? fsmount(fs, FSMOUNT_CLOEXEC, 0) : -1;
  if (mnt >= 0) {
    fd = openat(mnt, name.c_str(), O_WRONLY | O_CLOEXEC);
    close(mnt);
  }
  close(fs);
  return fd;
}

}  // namespace

std::vector<mount_entry> namespace_mounts() {
  std::vector<mount_entry> found;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root point options [optional fields] - fstype source super-options
    std::istringstream f(line);
    mount_entry m;
    std::string parent, dev, root, point;
    // Reading the point as one word works because its spaces are escaped; for the same reason " -
    // " cannot occur inside it.
    if (!(f >> m.id >> parent >> dev >> root >> point)) continue;
    size_t colon = dev.find(':'), sep = line.find(" - ");
    if (colon == std::string::npos || sep == std::string::npos) continue;
    // strtoul stops at the colon: "0:52" gives major 0 and minor 52.
    m.major = (unsigned)strtoul(dev.c_str(), nullptr, 10);
    m.minor = (unsigned)strtoul(dev.c_str() + colon + 1, nullptr, 10);
    m.point = unescape(point);
    std::istringstream rest(line.substr(sep + 3));
    rest >> m.fstype;
    found.push_back(std::move(m));
  }
  return found;
}

// Returns the points of the mounts it thawed. Failures are passed over so that one mount that
// cannot be opened does not keep the others from being released.
std::vector<std::string> release_mounts(const std::vector<mount_entry> &mounts) {
  // The dot in "fuse." matters: it takes in the subtypes but leaves out fusectl, which is not a
  // served file system.
  auto is_fuse = [](const mount_entry &m) { return m.fstype == "fuse" || m.fstype.rfind("fuse.", 0) == 0 || m.fstype == "fuseblk"; };
  // The connections first: a thaw writes the super block, and a write that
  // reaches a FUSE file nobody serves would wait for ever.
  for (const mount_entry &m : mounts) {
    if (!is_fuse(m)) continue;
    // The connection's directory is named after the device number, which is the minor when the
    // major is 0: 0:52 is connection 52.
    int fd = fuse_abort_file(m.minor);
    if (fd < 0) continue;
    ssize_t n = write(fd, "1", 1);
    (void)n;
    close(fd);
  }
  // Then the loop devices over those FUSE files: one attached but not yet
  // marked to go with its last close (the program died between losetup
  // and that mark) would keep the file, and so the connection, for ever.
  // Detaching one that a mount still holds only marks it.
  std::error_code ec;
  for (const auto &dev : std::filesystem::directory_iterator("/sys/block", ec)) {
    const std::string name = dev.path().filename().string();
    if (name.rfind("loop", 0) != 0) continue;
    std::ifstream in(dev.path() / "loop" / "backing_file");
    std::string backing;
    if (!std::getline(in, backing)) continue;
    // The slash check keeps a mount at /mnt/a from claiming /mnt/ab/img, while /mnt/a/img matches.
    bool over_ours = std::any_of(mounts.begin(), mounts.end(), [&](const mount_entry &m) {
      return is_fuse(m) && backing.size() > m.point.size() && backing.compare(0, m.point.size(), m.point) == 0 &&
             backing[m.point.size()] == '/';
    });
    if (!over_ours) continue;
    int fd = open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    (void)ioctl(fd, LOOP_CLR_FD, 0);
    close(fd);
  }
  std::vector<std::string> thawed;
  for (const mount_entry &m : mounts) {
    if (is_fuse(m) || m.fstype == "fusectl") continue;
    int fd = open(m.point.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    // Only the mount named: another one over the same point is not ours to thaw.
    struct stat st;
    // The thaw fails on a file system that is not frozen, so the list names those that really
    // were, which the message in hold_until_gone relies on.
    if (fstat(fd, &st) == 0 && major(st.st_dev) == m.major && minor(st.st_dev) == m.minor &&
        ioctl(fd, kFithaw, 0) == 0)
      thawed.push_back(m.point);
    close(fd);
  }
  return thawed;
}

// True when a SIGKILL is pending for the process or one of its threads. Every task is looked at
// because the one stuck in the kernel need not be the first. A process already gone has no task
// directory and gives false.
bool dying(pid_t pid) {
  // Signal n is bit n - 1 of the mask: SIGKILL is 9, so the bit is 0x100.
  const unsigned long long kill_bit = 1ull << (SIGKILL - 1);
  std::error_code ec;
  for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0) continue;
      // 7 is the length of either label; strtoull skips the blank after it.
      if (strtoull(line.c_str() + 7, nullptr, 16) & kill_bit) return true;
    }
  }
  return false;
}

}  // namespace fswork
