// zlvd's hosting; see hosting.h.
//
// Daemon threads never do I/O on the daemon's own export or on the file
// systems mounted over it: mkfs, mount, umount, losetup, freeze, thaw and
// sync of those run as child processes with time limits, so a stuck FUSE
// request can hold up a child, which is killed, never the daemon.
#include "daemon/hosting.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <emu/boot.h>
#include <emu/disk.h>
#include <emu/log.h>
#include <emu/mem.h>
#include <emu/module.h>
#include <emu/task.h>

#include <linux/kdev_t.h>

#include "agent/agent.h"
#include "daemon/control.h"
#include "daemon/processes.h"
#include "host/fuse_export.h"
#include "host/host.h"
#include "host/host_fs.h"

namespace zlvd {

namespace {

constexpr unsigned long long kPartStart = 2048;  // sectors: partitions begin at 1 MiB
constexpr unsigned long kBlkGetSize64 = _IOR(0x12, 114, size_t);
constexpr double kStepTimeout = 60;

std::mutex say_lock;
bool json_messages = false;

// zlvd's own messages, on stderr (JSON objects with --json-log).
void say(const std::string &text) {
  std::lock_guard<std::mutex> guard(say_lock);
  if (json_messages)
    fprintf(stderr, "%s\n",
            nlohmann::json{{"source", "zlvd"}, {"text", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  else
    fprintf(stderr, "zlvd: %s\n", text.c_str());
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string mib(unsigned long long bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// --- host objects -----------------------------------------------------------

std::string unescape(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && isdigit((unsigned char)s[i + 1])) {
      out += (char)strtol(s.substr(i + 1, 3).c_str(), nullptr, 8);
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct mount_entry {
  std::string point, source;
};

std::vector<mount_entry> host_mounts() {
  std::vector<mount_entry> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, devno, root, point, rest;
    f >> id >> parent >> devno >> root >> point;
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string fstype, source;
    tail >> fstype >> source;
    out.push_back({unescape(point), unescape(source)});
  }
  return out;
}

// (/dev/loopN, backing file) of every bound loop device.
std::vector<std::pair<std::string, std::string>> host_loops() {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < 1024; i++) {
    std::ifstream in("/sys/block/loop" + std::to_string(i) + "/loop/backing_file");
    std::string backing;
    if (in && std::getline(in, backing)) out.push_back({"/dev/loop" + std::to_string(i), backing});
  }
  return out;
}

bool under(const std::string &path, const std::string &dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// What a daemon of state_dir left on the host, in the order it must go: file
// systems on loop devices over its device files, those loop devices, every
// mount under the state directory (its FUSE export last, deepest first).
// The number of objects taken down.
int take_down_leftovers(const std::string &dir, bool tell) {
  int n = 0;
  auto run = [&](const std::vector<std::string> &argv) {
    zlvhost::command_result r = zlvhost::run_command(argv, 20);
    if (tell) say((r.status == 0 ? "took down: " : "could not take down: ") + r.describe(argv));
    n++;
  };
  std::string devdir = dir + "/dev";
  for (auto &[loop, backing] : host_loops()) {
    if (!under(backing, devdir)) continue;
    for (auto &m : host_mounts())
      if (m.source == loop) {
        // A daemon killed inside a freeze left it frozen: a detached frozen
        // file system stays, and its loop device with it. Fails when it is
        // not frozen, as it should.
        zlvhost::run_command({"fsfreeze", "--unfreeze", m.point}, 20);
        run({"umount", "-l", m.point});
      }
    run({"losetup", "-d", loop});
  }
  std::vector<mount_entry> ours;
  for (auto &m : host_mounts())
    if (under(m.point, dir)) ours.push_back(m);
  std::sort(ours.begin(), ours.end(), [](auto &a, auto &b) { return a.point.size() > b.point.size(); });
  for (auto &m : ours) run({"umount", "-l", m.point});
  return n;
}

// --- the state directory's lock -----------------------------------------------

// Locks DIR/zlvd.pid for this process: its descriptor, or -1 with *holder
// set to the pid that holds it (0 if unknown) or *error set.
int take_lock(const std::string &dir, pid_t *holder, std::string *error) {
  std::string path = dir + "/zlvd.pid";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    char buf[32] = {};
    ssize_t got = pread(fd, buf, sizeof buf - 1, 0);
    *holder = got > 0 ? (pid_t)atoi(buf) : 0;
    close(fd);
    return -1;
  }
  std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != (ssize_t)pid.size()) {
    *error = "cannot write " + path + ": " + strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

int make_dir(const std::string &dir, mode_t mode) {
  std::string at;
  std::istringstream parts(dir);
  std::string part;
  if (!dir.empty() && dir[0] == '/') at = "";
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    at += "/" + part;
    if (mkdir(at.c_str(), mode) != 0 && errno != EEXIST) return -errno;
  }
  return 0;
}

// --- signals ---------------------------------------------------------------------

// The first SIGTERM or SIGINT asks for the orderly stop; a second forces
// the exit, still taking the host objects down.
struct stop_signal {
  std::mutex lock;
  std::condition_variable changed;
  int count = 0;
  std::function<void()> force;  // set once there is something to take down

  void wait() {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [this] { return count > 0; });
  }
  bool requested() {
    std::lock_guard<std::mutex> guard(lock);
    return count > 0;
  }
};

stop_signal stopping;

void signal_loop(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::function<void()> force;
    {
      std::lock_guard<std::mutex> guard(stopping.lock);
      stopping.count++;
      if (stopping.count == 1) {
        stopping.changed.notify_all();
        say(std::string("stopping (") + strsignal(sig) + "); a second signal forces the exit");
        continue;
      }
      force = stopping.force;
    }
    say(std::string("forced exit (") + strsignal(sig) + "): taking the host objects down");
    if (force) force();
    _exit(1);
  }
}

// --- the daemon ------------------------------------------------------------------

std::vector<emu::disk_partition> layout(unsigned long long sectors, unsigned n) {
  std::vector<emu::disk_partition> parts;
  if (n == 0 || sectors <= kPartStart) return parts;
  // As zlv run lays its disk out: from 1 MiB on, the first takes what the
  // others leave, each other an eighth of the disk.
  unsigned long long eighth = sectors / 8 / 2048 * 2048;
  unsigned long long others = (unsigned long long)(n - 1) * eighth;
  if (kPartStart + others + 2048 > sectors) return parts;
  unsigned long long at = kPartStart;
  parts.push_back({at, sectors - kPartStart - others});
  at += sectors - kPartStart - others;
  for (unsigned i = 1; i < n; i++, at += eighth) parts.push_back({at, eighth});
  return parts;
}

struct daemon {
  const options &opt;
  std::string dir, devdir;
  FILE *klog = stderr;
  std::vector<emu::test_disk *> disks;
  std::unique_ptr<zlvhost::block_export> exporter;
  std::atomic<zlvhost::block_export *> live_export{nullptr};
  std::vector<std::unique_ptr<zlvhost::host_fs>> mounted;
  std::vector<std::string> disk_paths;
  bool control_up = false;
  int watch = 0;
  bool failed = false;

  explicit daemon(const options &o) : opt(o) {}

  bool set_up();
  void stop_sessions(bool quiet);
  void tear_down();
};

bool daemon::set_up() {
  if (!opt.log_file.empty()) {
    klog = fopen(opt.log_file.c_str(), "a");
    if (!klog) {
      say("cannot open " + opt.log_file + ": " + strerror(errno));
      klog = stderr;
      return false;
    }
    setvbuf(klog, nullptr, _IOLBF, 0);
  }
  FILE *out = klog;
  bool json = opt.json_log;
  emu::log_set_sink([out, json](const emu::log_line &l) {
    if (json)
      fprintf(out, "%s\n",
              nlohmann::json{{"time", now_s()}, {"level", l.level}, {"text", l.text}}
                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                  .c_str());
    else
      fprintf(out, "<%d>%s\n", l.level, l.text.c_str());
  });
  emu::boot();

  // The disks: each --disk, or the default image (made, with a fresh ext4,
  // when it is not there yet).
  bool fresh_default = false;
  std::vector<std::string> paths = opt.disks;
  std::vector<mount_request> mounts = opt.mounts;
  unsigned parts = opt.partitions;
  if (paths.empty()) {
    struct stat st;
    fresh_default = stat(default_image(dir).c_str(), &st) != 0;
    paths.push_back(default_image(dir));
    parts = 1;
    if (mounts.empty()) mounts.push_back({"sdb1", default_mount(dir)});
  }
  for (size_t i = 0; i < paths.size(); i++) {
    std::string name = std::string("sd") + (char)('b' + i);
    unsigned long long bytes = 0;
    struct stat st;
    if (stat(paths[i].c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      int fd = open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ioctl(fd, kBlkGetSize64, &bytes) != 0) bytes = 0;
      if (fd >= 0) close(fd);
    } else if (stat(paths[i].c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      bytes = (unsigned long long)st.st_size;
    } else if (opt.disks.empty()) {
      bytes = (unsigned long long)opt.default_disk_mib << 20;
    } else {
      say("--disk " + paths[i] + ": not an image file or a block device");
      return false;
    }
    emu::disk_config dc;
    dc.name = name;
    dc.sectors = bytes / 512;
    dc.backing_file = paths[i];
    dc.write_cache = true;
    dc.irq_completion = true;
    dc.delay_min_us = dc.delay_max_us = 0;
    dc.partitions = layout(dc.sectors, parts);
    if (parts && dc.partitions.empty()) {
      say("--disk " + paths[i] + ": " + mib(bytes) + " is too small for " + std::to_string(parts) + " partitions");
      return false;
    }
    emu::test_disk *d = emu::create_disk(dc);
    if (!d) {
      say("cannot make a disk of " + paths[i]);
      return false;
    }
    disks.push_back(d);
    disk_paths.push_back(paths[i]);
    say(name + ": " + paths[i] + " (" + mib(bytes) + ", " + std::to_string(dc.partitions.size()) + " partitions)");
  }
  int err = emu::insmod("zlvdriver");
  if (err) {
    say("loading zlvdriver failed: " + std::string(strerror(-err)));
    return false;
  }

  // The device files.
  devdir = dir + "/dev";
  if (mkdir(devdir.c_str(), 0755) != 0 && errno != EEXIST) {
    say("cannot make " + devdir + ": " + strerror(errno));
    return false;
  }
  zlvhost::export_config ec;
  ec.mount_dir = devdir;
  ec.all_devices = true;
  ec.comm = "zlvd-dev";
  ec.parent = emu::init_task();
  ec.run_as_caller = [](pid_t tid, const std::function<void()> &fn) -> int {
    pid_t pid = tid > 0 ? host_thread_group(tid) : -1;
    // The daemon's own threads never reach the export; a request of no
    // known host process runs in the export's own.
    if (pid <= 0 || pid == getpid()) return -ESRCH;
    int r = run_in_host_thread(pid, tid, fn);
    if (r == -ESRCH && tid != pid) r = run_in_host_thread(pid, 0, fn);  // that thread ended: its process
    return r;
  };
  std::string error;
  exporter = zlvhost::block_export::start(ec, &error);
  if (!exporter) {
    say("cannot export the devices at " + devdir + ": " + error);
    return false;
  }
  live_export = exporter.get();
  watch = emu::watch_block_devices([this](const emu::block_device_info &i, bool added) {
    say(i.name + (added ? " appeared as " : " is gone from ") + devdir + "/" + i.name + " (" +
        std::to_string(MAJOR(i.dev)) + ":" + std::to_string(MINOR(i.dev)) + ", " + mib(i.bytes) + ")");
  });

  // The file systems.
  std::string missing = zlvhost::missing_prerequisite();
  for (auto &m : mounts) {
    emu::block_device_info info;
    if (!emu::find_block_device(m.device, &info)) {
      say("--mount " + m.device + ":" + m.dir + ": no such device");
      return false;
    }
    if (!missing.empty()) {
      say("no " + missing + " on this machine: the mount of " + m.device + " on " + m.dir +
          " is skipped (the device files are served)");
      continue;
    }
    if (make_dir(m.dir, 0755) != 0) {
      say("cannot make " + m.dir + ": " + strerror(errno));
      return false;
    }
    zlvhost::fs_config fc;
    fc.device = "/dev/" + m.device;
    fc.dev = info.dev;
    fc.work_dir = dir;
    fc.name = m.device;
    fc.file = exporter->file_path(m.device);
    fc.mount_point = m.dir;
    zlvhost::block_export *ex = exporter.get();
    fc.abort = [ex] { ex->abort_connection(); };
    fc.children_only = true;
    fc.step_timeout_s = kStepTimeout;
    fc.freeze_timeout_s = 30;
    bool make = opt.mkfs || fresh_default;
    std::unique_ptr<zlvhost::host_fs> fs = zlvhost::host_fs::mount_live(fc, make, "ext4", &error);
    if (!fs) {
      say("mounting " + m.device + " on " + m.dir + " failed: " + error);
      return false;
    }
    say(m.device + " (" + (make ? "new ext4" : "ext4") + ") mounted on " + m.dir + " through " + fs->loop_path());
    mounted.push_back(std::move(fs));
  }

  // The control device over DIR/zlvd.sock, and DIR/kallsyms.
  zlvd::control_config cc;
  cc.state_dir = dir;
  cc.group = opt.group;
  cc.status_extra = [this] {
    nlohmann::json disks_j = nlohmann::json::array(), mounts_j = nlohmann::json::array();
    for (size_t i = 0; i < disks.size(); i++)
      disks_j.push_back({{"name", emu::disk_path(disks[i]).substr(5)}, {"path", disk_paths[i]}});
    for (auto &m : mounted) mounts_j.push_back({{"dir", m->mount_point()}, {"loop", m->loop_path()}});
    return nlohmann::json{{"state_dir", dir}, {"dev_dir", devdir}, {"disks", disks_j}, {"mounts", mounts_j}}
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  // Long enough for a release on its way on a loaded machine; a file that
  // stays open makes the stop wait this long before it is refused.
  cc.wait_closed = [this](const std::string &device) {
    zlvhost::block_export *ex = live_export.load();
    return ex != nullptr && ex->wait_closed(device, 5);
  };
  if (control_start(cc, &error) != 0) {
    say("cannot serve " + dir + "/zlvd.sock: " + error);
    return false;
  }
  control_up = true;
  return true;
}

// Stops every session through the control device, from a process of the
// daemon's own.
void daemon::stop_sessions(bool quiet) {
  if (!emu::module_loaded("zlvdriver")) return;
  task_struct *self = emu::create_process("zlvd");
  emu::run_in_process(self, [&] {
    zlvagent::control ctl;
    if (ctl.open() < 0) return;
    std::vector<session_list> list;
    if (ctl.list_sessions(&list) >= 0) {
      for (auto &s : list) {
        long r = ctl.stop_session(s.id);
        if (r < 0 && !quiet) say("StopZV of zlv" + std::to_string(s.id) + ": " + strerror((int)-r));
        else if (r >= 0) say("session zlv" + std::to_string(s.id) + " stopped");
      }
    }
    ctl.close();
  });
  emu::exit_process(self);
}

void daemon::tear_down() {
  // Sessions stop first, their donated workers ending by the driver's own
  // path; then the clients' calls end (their processes are killed).
  if (emu::booted()) stop_sessions(true);
  if (control_up) control_stop();
  control_up = false;
  if (emu::booted()) stop_sessions(true);
  int err = emu::booted() && emu::module_loaded("zlvdriver") ? emu::rmmod("zlvdriver") : 0;
  for (auto it = mounted.rbegin(); it != mounted.rend(); ++it) {
    std::string point = (*it)->mount_point();
    std::string down = (*it)->stop();
    if (!down.empty()) {
      say("taking " + point + " down: " + down);
      failed = true;
    } else if ((*it)->detached_lazily()) {
      say(point + " was busy: detached; it and its loop device go when the last file on it closes");
    }
  }
  mounted.clear();
  if (watch) emu::unwatch_block_devices(watch);
  watch = 0;
  if (exporter) {
    live_export = nullptr;
    exporter->stop();
    exporter.reset();
  }
  if (err == -EBUSY) {
    // A snapshot device was held through the export until now.
    stop_sessions(false);
    err = emu::rmmod("zlvdriver");
  }
  if (err) {
    say("unloading zlvdriver failed: " + std::string(strerror(-err)));
    failed = true;
  }
  processes_stop();
  for (emu::test_disk *d : disks) emu::destroy_disk(d);
  disks.clear();
  if (emu::booted()) emu::shutdown();
  emu::log_set_sink(nullptr);
  if (emu::mem_outstanding()) {
    say("kernel memory left allocated:\n" + emu::mem_report());
    failed = true;
  }
  if (klog != stderr) fclose(klog);
  klog = stderr;
}

}  // namespace

std::string default_image(const std::string &state_dir) { return state_dir + "/disk.img"; }
std::string default_mount(const std::string &state_dir) { return state_dir + "/mnt"; }

int cleanup(const std::string &state_dir) {
  pid_t holder = 0;
  std::string error;
  struct stat st;
  if (stat(state_dir.c_str(), &st) != 0) {
    say(state_dir + ": nothing to clean up");
    return 0;
  }
  int lock = take_lock(state_dir, &holder, &error);
  if (lock < 0) {
    if (error.empty()) say(state_dir + " is served by zlvd pid " + std::to_string(holder) + ": nothing cleaned up");
    else say(error);
    return 2;
  }
  int n = take_down_leftovers(state_dir, true);
  say(n ? "cleaned up " + state_dir : state_dir + ": nothing left behind");
  unlink((state_dir + "/zlvd.sock").c_str());
  unlink((state_dir + "/kallsyms").c_str());
  close(lock);
  return 0;
}

int run(const options &opt) {
  json_messages = opt.json_log;
  // Signals go to one thread of their own, from before the first thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    say("needs /dev/fuse on this machine");
    return 2;
  }
  if (geteuid() != 0) {
    say("needs root (FUSE mounts for every host user, loop devices)");
    return 2;
  }
  std::string dir = opt.state_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty() || dir[0] != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return 2;
    dir = std::string(cwd) + "/" + dir;
  }
  if (make_dir(dir, 0755) != 0) {
    say("cannot make " + dir + ": " + strerror(errno));
    return 2;
  }
  pid_t holder = 0;
  std::string error;
  int lock = take_lock(dir, &holder, &error);
  if (lock < 0) {
    say(error.empty() ? dir + " is served by zlvd pid " + std::to_string(holder) : error);
    return 2;
  }
  // What a daemon that died here left behind goes first.
  take_down_leftovers(dir, true);

  std::thread signals(signal_loop, set);
  signals.detach();
  daemon d(opt);
  d.dir = dir;
  {
    std::lock_guard<std::mutex> guard(stopping.lock);
    stopping.force = [&d, dir] {
      if (zlvhost::block_export *ex = d.live_export.load()) ex->abort_connection();
      take_down_leftovers(dir, false);
      unlink((dir + "/zlvd.sock").c_str());
      unlink((dir + "/kallsyms").c_str());
    };
  }
  bool up = d.set_up();
  if (up) {
    say("ready: devices in " + dir + "/dev");
    stopping.wait();
  }
  d.tear_down();
  {
    std::lock_guard<std::mutex> guard(stopping.lock);
    stopping.force = nullptr;
  }
  close(lock);
  if (!up || d.failed) return 1;
  say("stopped");
  return 0;
}

}  // namespace zlvd
