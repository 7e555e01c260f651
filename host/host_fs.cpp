// ext4 through FUSE, loop and a host mount; see host_fs.h.
#include "host/host_fs.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <emu/mount.h>
#include <linux/err.h>

#include "host/trace.h"

namespace zlvhost {

namespace {

// The host's freeze and thaw of a mounted file system (the platform's
// headers, not the host's, are on the include path).
constexpr unsigned long kFifreeze = _IOWR('X', 119, int);
constexpr unsigned long kFithaw = _IOWR('X', 120, int);

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Whether the loop device is still bound to file.
bool loop_bound(const std::string &loop, const std::string &file) {
  std::string name = loop.substr(loop.rfind('/') + 1);
  int fd = open(("/sys/block/" + name + "/loop/backing_file").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  return n > 0 && trim(std::string(buf, (size_t)n)) == file;
}

// The loop devices bound to file, by the path the kernel shows for their
// backing file (whole while the mount holding file is attached).
std::vector<std::string> loops_bound_to(const std::string &file) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto &dev : std::filesystem::directory_iterator("/sys/block", ec)) {
    std::string name = dev.path().filename().string();
    if (name.rfind("loop", 0) == 0 && loop_bound("/dev/" + name, file)) found.push_back("/dev/" + name);
  }
  return found;
}

// The descriptor of ZLV_TEST_FREEZE_PAUSE_FD (a socket), or -1.
int freeze_pause_fd() {
  static const int fd = [] {
    const char *v = getenv("ZLV_TEST_FREEZE_PAUSE_FD");
    if (!v || !*v) return -1;
    char *end = nullptr;
    long n = strtol(v, &end, 10);
    struct stat st;
    if (*end || n < 3 || n > INT_MAX || fstat((int)n, &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
    fcntl((int)n, F_SETFD, FD_CLOEXEC);
    return (int)n;
  }();
  return fd;
}

// Tests hold a run inside its freeze window: "frozen" is said on the
// socket, and the run goes on once the other end writes a byte or closes.
void pause_if_asked() {
  int fd = freeze_pause_fd();
  if (fd < 0) return;
  static const char said[] = "frozen\n";
  if (send(fd, said, sizeof said - 1, MSG_NOSIGNAL) != (ssize_t)(sizeof said - 1)) return;
  char c;
  while (recv(fd, &c, 1, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// Detaching a loop device that a mount holds only marks it to be freed
// with the mount's last close: a run that dies with its mount namespace
// leaves no loop device behind.
void host_fs::autoclear_loop() {
  std::vector<std::string> detach = {"losetup", "-d", loop_};
  if (run(detach).status == 0) autoclear_ = true;
}

void host_fs::abort_export() {
  if (export_) export_->abort_connection();
  else if (config_.abort) config_.abort();
}

command_result host_fs::run(const std::vector<std::string> &argv) {
  auto t0 = std::chrono::steady_clock::now();
  command_result r = run_command(argv, config_.step_timeout_s, [this] { abort_export(); });
  if (trace_on()) trace("[realfs] %.3fs %s", seconds_since(t0), r.describe(argv).c_str());
  return r;
}

std::string host_fs::attach_and_export(bool read_only) {
  if (!config_.file.empty()) return attach(read_only);
  export_dir_ = config_.work_dir + "/" + config_.name + "-export";
  mnt_ = config_.work_dir + "/" + config_.name;
  if (mkdir(export_dir_.c_str(), 0700) != 0 && errno != EEXIST) return "cannot make " + export_dir_;
  if (mkdir(mnt_.c_str(), 0755) != 0 && errno != EEXIST) return "cannot make " + mnt_;
  export_config ec;
  ec.device = config_.device;
  ec.mount_dir = export_dir_;
  ec.read_only = read_only;
  ec.io_tasks = config_.io_tasks;
  ec.comm = read_only ? "wyr-export" : "fuse-live";
  ec.parent = config_.parent;
  std::string error;
  export_ = block_export::start(ec, &error);
  if (!export_) return error;
  // The host side's step before the loop device: newer than the export's,
  // it goes first, while the export's mount still names the file, and it
  // finds a device whose losetup was killed before it said its name.
  backing_ = export_->file_path();
  register_host_side();
  std::vector<std::string> argv = {"losetup", "--find", "--show", "--direct-io=on"};
  if (read_only) argv.push_back("--read-only");
  argv.push_back(export_->file_path());
  command_result r = run(argv);
  if (r.status != 0) return r.describe(argv);
  loop_ = trim(r.output);
  loop_attached_ = true;
  return "";
}

// A file that stands for the device already: a loop device over it.
std::string host_fs::attach(bool read_only) {
  mnt_ = config_.mount_point.empty() ? config_.work_dir + "/" + config_.name : config_.mount_point;
  if (mkdir(mnt_.c_str(), 0755) == 0)
    made_mnt_ = true;
  else if (errno != EEXIST)
    return "cannot make " + mnt_;
  std::vector<std::string> argv = {"losetup", "--find", "--show", "--direct-io=on"};
  if (read_only) argv.push_back("--read-only");
  argv.push_back(config_.file);
  command_result r = run(argv);
  if (r.status != 0) return r.describe(argv);
  loop_ = trim(r.output);
  backing_ = config_.file;
  loop_attached_ = true;
  return "";
}

std::unique_ptr<host_fs> host_fs::make_live(const fs_config &config, std::string *error) {
  return mount_live(config, true, "ext4", error);
}

std::unique_ptr<host_fs> host_fs::mount_live(const fs_config &config, bool make, const std::string &fstype,
                                             std::string *error) {
  std::unique_ptr<host_fs> fs(new host_fs(config));
  std::string err = fs->attach_and_export(false);
  fs->register_host_side();
  if (err.empty() && make) {
    std::vector<std::string> mkfs = {"mkfs.ext4", "-F", "-q", "-b", "4096", "-L", "zlv",
                                     "-E", "nodiscard,lazy_itable_init=0,lazy_journal_init=0", fs->loop_};
    command_result r = fs->run(mkfs);
    if (r.status != 0) err = r.describe(mkfs);
  }
  if (err.empty()) {
    std::string opts = fstype == "ext4" ? "noatime,nodiscard" : "noatime";
    std::vector<std::string> mount = {"mount", "-t", fstype, "-o", opts, fs->loop_, fs->mnt_};
    command_result r = fs->run(mount);
    if (r.status != 0) {
      err = r.describe(mount);
    } else {
      fs->mounted_ = true;
      fs->autoclear_loop();
    }
  }
  if (err.empty() && !config.children_only) {
    fs->mnt_fd_ = open(fs->mnt_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fs->mnt_fd_ < 0) err = "cannot open " + fs->mnt_ + ": " + strerror(errno);
  }
  if (err.empty()) {
    struct super_block *sb = emu::mount(config.dev, 4096);
    if (IS_ERR(sb)) {
      err = "cannot mount the platform's super block: " + std::string(strerror((int)-PTR_ERR(sb)));
    } else {
      fs->sb_ = sb;
      emu::fs_operations ops;
      host_fs *self = fs.get();
      ops.sync_fs = [self](struct super_block *) { return self->sync_fs(); };
      ops.freeze_fs = [self](struct super_block *) { return self->freeze_fs(); };
      ops.unfreeze_fs = [self](struct super_block *) { return self->unfreeze_fs(); };
      emu::set_fs_operations(sb, ops);
    }
  }
  if (!err.empty()) {
    std::string teardown = fs->stop();
    *error = err + (teardown.empty() ? "" : "; taking it down: " + teardown);
    return nullptr;
  }
  return fs;
}

std::unique_ptr<host_fs> host_fs::open_snapshot(const fs_config &config, std::string *error, fsck_result *fsck_out,
                                                bool mount_it) {
  std::unique_ptr<host_fs> fs(new host_fs(config));
  std::string err = fs->attach_and_export(true);
  fs->register_host_side();
  if (err.empty()) {
    std::vector<std::string> fsck = {"e2fsck", "-fn", fs->loop_};
    command_result r = fs->run(fsck);
    fs->fsck_.ran = !r.timed_out && r.status >= 0;
    fs->fsck_.status = r.status;
    fs->fsck_.output = r.output;
    if (fsck_out) *fsck_out = fs->fsck_;
    if (r.status != 0) err = r.describe(fsck);
  }
  if (err.empty() && mount_it) {
    std::vector<std::string> mount = {"mount", "-t", "ext4", "-o", "ro,noload,noatime", fs->loop_, fs->mnt_};
    command_result r = fs->run(mount);
    if (r.status != 0) {
      err = r.describe(mount);
    } else {
      fs->mounted_ = true;
      fs->autoclear_loop();
    }
  }
  if (!err.empty()) {
    std::string teardown = fs->stop();
    *error = err + (teardown.empty() ? "" : "; taking it down: " + teardown);
    return nullptr;
  }
  return fs;
}

host_fs::~host_fs() { stop(); }

freeze_times host_fs::freezes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return times_;
}

void host_fs::set_frozen_point(std::function<void()> fn) {
  std::lock_guard<std::mutex> guard(lock_);
  frozen_point_ = std::move(fn);
}

// A host command of the freeze steps: 0, or -EIO when it failed.
int host_fs::run_step(const std::vector<std::string> &argv) {
  command_result r = run_command(argv, config_.freeze_timeout_s, [this] { abort_export(); });
  if (trace_on()) trace("[realfs] %s", r.describe(argv).c_str());
  return r.status == 0 ? 0 : -EIO;
}

int host_fs::sync_fs() {
  if (config_.children_only) return run_step({"sync", "-f", mnt_});
  deadline guard(config_.freeze_timeout_s, [this] { abort_export(); });
  return syncfs(mnt_fd_) == 0 ? 0 : -errno;
}

int host_fs::freeze_fs() {
  auto start = std::chrono::steady_clock::now();
  freeze_step_.release();  // a freeze without its thaw: not run now
  {
    std::lock_guard<std::mutex> guard(lock_);
    thawed_early_ = false;
  }
  // Armed before the freeze: a signal that comes while it is under way
  // ends it and then thaws what it may have frozen.
  freeze_step_ = host_object(
      "thaw the " + config_.name + " file system at " + mnt_,
      [this] {
        host_thaw();
        std::lock_guard<std::mutex> guard(lock_);
        thawed_early_ = true;
      },
      config_.freeze_timeout_s + 10, [this] { abort_export(); });
  int err;
  if (config_.children_only) {
    err = run_step({"fsfreeze", "--freeze", mnt_});
  } else {
    deadline guard(config_.freeze_timeout_s, [this] { abort_export(); });
    err = ioctl(mnt_fd_, kFifreeze, 0) == 0 ? 0 : -errno;
  }
  std::function<void()> point;
  {
    std::lock_guard<std::mutex> guard(lock_);
    times_.freeze_s = seconds_since(start);
    if (!err) {
      frozen_at_ = std::chrono::steady_clock::now();
      times_.count++;
      point = frozen_point_;
    }
  }
  if (err) {
    freeze_step_.release();
    return err;
  }
  pause_if_asked();
  if (point) point();
  return 0;
}

// FITHAW of the host mount: 0 or -errno (-EIO from a child).
int host_fs::host_thaw() {
  if (config_.children_only) return run_step({"fsfreeze", "--unfreeze", mnt_});
  deadline guard(config_.freeze_timeout_s, [this] { abort_export(); });
  return ioctl(mnt_fd_, kFithaw, 0) == 0 ? 0 : -errno;
}

int host_fs::unfreeze_fs() {
  auto start = std::chrono::steady_clock::now();
  // Waits for a signal's thaw under way.
  freeze_step_.release();
  int err = 0;
  bool early;
  {
    std::lock_guard<std::mutex> guard(lock_);
    early = thawed_early_;
    thawed_early_ = false;
  }
  if (!early) err = host_thaw();
  std::lock_guard<std::mutex> guard(lock_);
  times_.thaw_s = seconds_since(start);
  if (!err) times_.frozen_s = seconds_since(frozen_at_);
  return err;
}

std::string host_fs::stop() {
  std::string first;
  auto t0 = std::chrono::steady_clock::now();
  auto note = [&first](const std::string &e) {
    if (first.empty() && !e.empty()) first = e;
  };
  auto step_done = [&t0](const char *what) { trace("[realfs] stop %.3fs %s", seconds_since(t0), what); };
  if (sb_) {
    // A run that failed while frozen: the host file system thaws first.
    for (int i = 0; i < 4 && emu::fs_frozen(sb_) != SB_UNFROZEN; i++) emu::fs_thaw(sb_);
    int err = emu::umount(sb_);
    if (err) note("the platform's super block stays mounted: " + std::string(strerror(-err)));
    else sb_ = nullptr;
  }
  step_done("platform super block");
  if (host_step_.armed()) {
    host_step_.take_down();
    note(host_step_error_);
  } else {
    note(host_side_down());
  }
  if (export_) {
    export_->stop(config_.step_timeout_s);
    export_.reset();
  }
  step_done("export");
  if (!mnt_.empty() && (config_.file.empty() || made_mnt_)) rmdir(mnt_.c_str());
  if (!export_dir_.empty()) rmdir(export_dir_.c_str());
  return first;
}

void host_fs::register_host_side() {
  if (host_step_.armed()) return;
  host_step_ = host_object(
      "take down the " + config_.name + " file system at " + mnt_,
      [this] { host_step_error_ = host_side_down(); }, 3 * config_.step_timeout_s + 10, [this] {
        if (export_) export_->abort_connection();
      });
}

std::string host_fs::host_side_down() {
  std::string first;
  auto t0 = std::chrono::steady_clock::now();
  auto note = [&first](const std::string &e) {
    if (first.empty() && !e.empty()) first = e;
  };
  auto step_done = [&t0](const char *what) { trace("[realfs] stop %.3fs %s", seconds_since(t0), what); };
  if (mnt_fd_ >= 0) {
    // A host freeze left behind (the platform's thaw failed) would hang the unmount.
    ioctl(mnt_fd_, kFithaw, 0);
    close(mnt_fd_);
    mnt_fd_ = -1;
  } else if (mounted_ && config_.children_only) {
    run_step({"fsfreeze", "--unfreeze", mnt_});  // fails when not frozen, as it should
  }
  if (mounted_) {
    std::vector<std::string> umount = {"umount", mnt_};
    command_result r = run(umount);
    if (r.status != 0 && config_.children_only && r.output.find("busy") != std::string::npos) {
      // Files of the mount still open on the host: it leaves the namespace
      // now and goes, with its loop device, when the last of them closes.
      std::vector<std::string> lazy = {"umount", "-l", mnt_};
      command_result l = run(lazy);
      if (l.status != 0) note(l.describe(lazy));
      else detached_lazily_ = true;
    } else if (r.status != 0) {
      note(r.describe(umount));
      abort_export();
      std::vector<std::string> lazy = {"umount", "-l", mnt_};
      command_result l = run(lazy);
      if (l.status != 0) note(l.describe(lazy));
    }
    mounted_ = false;
  }
  step_done("host mount");
  if (loop_attached_) {
    if (autoclear_ && !detached_lazily_) {
      auto start = std::chrono::steady_clock::now();
      while (loop_bound(loop_, backing_) && seconds_since(start) < config_.step_timeout_s) usleep(5000);
    }
    if (loop_bound(loop_, backing_)) {
      std::vector<std::string> detach = {"losetup", "-d", loop_};
      command_result r = run(detach);
      if (r.status != 0) note(r.describe(detach));
    }
    loop_attached_ = false;
  }
  if (export_ && !backing_.empty() && !detached_lazily_) {
    // A losetup killed (by a take-down or its time limit) after it
    // attached: the device is bound to this export's own file, and would
    // keep it, and the connection, for ever.
    for (const std::string &loop : loops_bound_to(backing_)) {
      std::vector<std::string> detach = {"losetup", "-d", loop};
      command_result r = run(detach);
      if (r.status != 0) note(r.describe(detach));
    }
  }
  step_done("loop device");
  return first;
}

}  // namespace zlvhost
