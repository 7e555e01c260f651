// Host commands, prerequisites and mount namespace for real file system runs.
#include "host/host.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace zlvhost {

std::string command_result::describe(const std::vector<std::string> &argv) const {
  std::string s;
  for (auto &a : argv) s += (s.empty() ? "" : " ") + a;
  if (timed_out)
    s += ": timed out";
  else if (status < 0)
    s += ": did not run";
  else
    s += ": exit status " + std::to_string(status);
  if (!output.empty()) s += "\n" + output;
  return s;
}

namespace {

// Reaps pid within timeout_s; true when it ended (status in *status).
bool reap(pid_t pid, double timeout_s, int *status) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    int st;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return true;
    }
    if (r < 0 && errno != EINTR) return true;
    if (seconds_since(start) > timeout_s) return false;
    usleep(10000);
  }
}

}  // namespace

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

command_result run_command(const std::vector<std::string> &argv, double timeout_s,
                           const std::function<void()> &on_stuck) {
  command_result res;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    res.output = std::string("pipe: ") + strerror(errno);
    return res;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char *> args;
  for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // The command starts with no signal blocked or ignored: the program's
  // threads block the ones its take-down waits for.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int err = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (err) {
    close(fds[0]);
    res.output = argv[0] + ": " + strerror(err);
    return res;
  }
  auto start = std::chrono::steady_clock::now();
  bool open = true;
  while (open) {
    double left = timeout_s - seconds_since(start);
    if (left <= 0) {
      res.timed_out = true;
      break;
    }
    struct pollfd p = {fds[0], POLLIN, 0};
    int n = poll(&p, 1, (int)(left * 1000) + 1);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    char buf[4096];
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got > 0) {
      if (res.output.size() < (1u << 20)) res.output.append(buf, (size_t)got);
    } else if (got == 0 || errno != EINTR) {
      open = false;
    }
  }
  close(fds[0]);
  int status = -1;
  if (res.timed_out) {
    kill(pid, SIGKILL);
    if (!reap(pid, 3, &status)) {
      if (on_stuck) on_stuck();
      reap(pid, 10, &status);
    }
    res.status = -1;
    return res;
  }
  // Output closed: the command is ending (or closed its output early).
  double left = timeout_s - seconds_since(start);
  if (!reap(pid, left > 0 ? left : 0, &status)) {
    res.timed_out = true;
    kill(pid, SIGKILL);
    if (!reap(pid, 3, &status)) {
      if (on_stuck) on_stuck();
      reap(pid, 10, &status);
    }
    status = -1;
  }
  res.status = status;
  return res;
}

bool have_program(const char *name) {
  const char *path = getenv("PATH");
  std::string dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  dirs += ":/usr/sbin:/sbin";
  size_t at = 0;
  while (at <= dirs.size()) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(at, end - at) + "/" + name;
    if (end > at && access(candidate.c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

std::string missing_prerequisite() {
  if (geteuid() != 0) return "root";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse";
  struct stat st;
  if (stat("/dev/loop-control", &st) != 0 || !S_ISCHR(st.st_mode)) return "loop devices";
  for (const char *tool : {"losetup", "mkfs.ext4", "e2fsck", "mount", "umount"})
    if (!have_program(tool)) return tool;
  return "";
}

int enter_private_mounts() {
  if (unshare(CLONE_NEWNS) != 0) return -errno;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return -errno;
  // The FUSE control file system, for aborting a connection that hangs
  // (EBUSY: it is mounted already).
  mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr);
  return 0;
}

int detach_mount(const std::string &path) { return umount2(path.c_str(), MNT_DETACH) == 0 ? 0 : -errno; }

int open_fuse_abort_file(unsigned n) {
  std::string name = std::to_string(n) + "/abort";
  int fd = -1;
  int fs = fsopen("fusectl", FSOPEN_CLOEXEC);
  if (fs >= 0) {
    int mnt = fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0 ? fsmount(fs, FSMOUNT_CLOEXEC, 0) : -1;
    if (mnt >= 0) {
      fd = openat(mnt, name.c_str(), O_WRONLY | O_CLOEXEC);
      close(mnt);  // the open file keeps the mount
    }
    close(fs);
  }
  if (fd < 0) fd = open(("/sys/fs/fuse/connections/" + name).c_str(), O_WRONLY | O_CLOEXEC);
  return fd;
}

deadline::deadline(double timeout_s, std::function<void()> action) {
  thread_ = std::thread([this, timeout_s, action = std::move(action)] {
    std::unique_lock<std::mutex> guard(lock_);
    if (changed_.wait_for(guard, std::chrono::duration<double>(timeout_s), [this] { return cancelled_; })) return;
    fired_ = true;
    guard.unlock();
    action();
  });
}

deadline::~deadline() { cancel(); }

void deadline::cancel() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    cancelled_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool deadline::fired() const {
  std::lock_guard<std::mutex> guard(lock_);
  return fired_;
}

}  // namespace zlvhost
