// Host programs as children with time limits; see subprocess.h.
#include "host/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "host/takedown.h"

extern char **environ;

namespace zlvhost {

namespace {

using steady = std::chrono::steady_clock;

// One started child. Shared with its take-down step and, for a child that
// would not die, with the thread that reaps it later: the pidfd stays open
// as long as any of them may look at it.
struct child {
  pid_t pid = -1;
  int pidfd = -1;
  std::mutex mu;
  bool reaped = false;  // guarded by mu; from then on pid, and the group's id, may be another process's

  ~child() {
    if (pidfd >= 0)
      close(pidfd);
  }

  // Kills the child's process group while the ids are still ours: until
  // the child is reaped its pid, and so its group's id, cannot be reused.
  void kill_group() {
    std::lock_guard<std::mutex> g(mu);
    if (!reaped)
      kill(-pid, SIGKILL);
  }

  // Waits until the child has ended (without reaping it), at most s
  // seconds (s < 0: no limit). True when it has ended.
  bool wait_exit(double s) const {
    auto until = steady::now() + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(s));
    for (;;) {
      int ms = -1;
      if (s >= 0) {
        double left = std::chrono::duration<double>(until - steady::now()).count();
        ms = left <= 0 ? 0 : (int)std::min(std::ceil(left * 1000), (double)INT_MAX);
      }
      struct pollfd p = {pidfd, POLLIN, 0};
      int n = poll(&p, 1, ms);
      if (n > 0)
        return true;
      if (n == 0 || errno != EINTR)
        return false;
    }
  }

  // Reaps the ended child, killing first what is left of its group (its
  // helpers go with it). *r, when given, gets how it ended.
  void reap(process_result *r) {
    std::lock_guard<std::mutex> g(mu);
    if (reaped)
      return;
    kill(-pid, SIGKILL);
    siginfo_t si;
    memset(&si, 0, sizeof si);
    int rc;
    while ((rc = waitid((idtype_t)P_PIDFD, (id_t)pidfd, &si, WEXITED)) < 0 && errno == EINTR) {
    }
    reaped = true;
    if (rc != 0 || !r)
      return;  // ECHILD: reaped by someone else, status unknown
    if (si.si_code == CLD_EXITED) {
      r->exited = true;
      r->exit_status = si.si_status;
    } else if (si.si_code == CLD_KILLED || si.si_code == CLD_DUMPED) {
      r->signal = si.si_status;
    }
  }
};

// A pipe whose ends are above 0-2 (so that the child's dup2 onto its
// standard descriptors never lands on the other end) and close on exec.
bool make_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0)
    return false;
  for (int i = 0; i < 2; i++) {
    if (fds[i] > 2)
      continue;
    int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    close(fds[i]);
    fds[i] = moved;
  }
  if (fds[0] >= 0 && fds[1] >= 0)
    return true;
  for (int i = 0; i < 2; i++)
    if (fds[i] >= 0)
      close(fds[i]);
  return false;
}

void close_fd(int &fd) {
  if (fd >= 0)
    close(fd);
  fd = -1;
}

// One captured stream: the parent's read end.
struct capture {
  int fd = -1;
  std::string *into = nullptr;
  size_t max = 0;

  // Reads what is there; closes at end of file or on an error.
  void read_ready() {
    char buf[16384];
    for (int i = 0; i < 1024 && fd >= 0; i++) {
      ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0) {
        if (into->size() < max)
          into->append(buf, std::min((size_t)got, max - into->size()));
        continue;
      }
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0 && errno == EAGAIN)
        return;
      close_fd(fd);
    }
  }
};

// Writes what the child's stdin can take now; closes it when all is
// written or the child stopped reading. The SIGPIPE of a closed reader is
// kept from the program: blocked here, and taken back if it came.
void feed(int &fd, const std::string &data, size_t &at) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  while (fd >= 0 && at < data.size()) {
    ssize_t n = write(fd, data.data() + at, data.size() - at);
    if (n > 0) {
      at += (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno == EAGAIN)
      break;
    if (n < 0 && errno == EPIPE) {
      struct timespec zero = {0, 0};
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
    close_fd(fd);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (at >= data.size())
    close_fd(fd);
}

}  // namespace

std::string find_program(const std::string &name) {
  if (name.empty())
    return "";
  if (name.find('/') != std::string::npos)
    return name;  // exec itself says what is wrong with it
  const char *path = getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  dirs += ":/usr/sbin:/sbin";
  size_t at = 0;
  while (at <= dirs.size()) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos)
      end = dirs.size();
    if (end > at) {
      std::string candidate = dirs.substr(at, end - at) + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    at = end + 1;
  }
  return "";
}

std::string process_result::describe() const {
  if (!started)
    return std::string("did not start: ") + strerror(start_error);
  if (timed_out)
    return left_running ? "timed out, and did not die when killed" : "timed out";
  if (exited)
    return "exit status " + std::to_string(exit_status);
  if (signal)
    return "killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
  return "ended, status unknown";
}

process_result run_process(const std::vector<std::string> &argv, const process_options &opts) {
  using sink = process_options::sink;
  process_result res;
  std::string path = argv.empty() ? "" : find_program(argv[0]);
  if (path.empty()) {
    res.start_error = argv.empty() ? EINVAL : ENOENT;
    return res;
  }
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int *p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  bool piped = (!opts.input || make_pipe(in)) && (opts.out != sink::capture || make_pipe(out)) &&
               (opts.err != sink::capture || make_pipe(err));
  if (!piped) {
    res.start_error = errno;
    close_all();
    return res;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (opts.input)
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (opts.out == sink::capture)
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  else if (opts.out == sink::discard)
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (opts.err == sink::capture)
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  else if (opts.err == sink::discard)
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  else if (opts.err == sink::to_stdout)
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Whatever this process opened without O_CLOEXEC (a library's file, a
  // FUSE device) is not the child's.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Every signal at its default and none blocked (the program's threads
  // block the ones its take-down waits for), in a group of its own.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<char *> args;
  for (auto &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  auto c = std::make_shared<child>();
  // Nothing starts once the program is being taken down, and from here
  // until the child is registered as a step no take-down begins.
  std::optional<takedown::start_permit> permit;
  permit.emplace();
  int spawn_err = permit->granted() ? posix_spawn(&c->pid, path.c_str(), &actions, &attr, args.data(), environ)
                                    : ECANCELED;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  if (spawn_err) {
    res.start_error = spawn_err;
    close_all();
    return res;
  }
  // The child is not reaped before we do: its pid is still its own here.
  // (Through syscall: this glibc's <sys/pidfd.h> declares it without C linkage.)
  c->pidfd = (int)syscall(SYS_pidfd_open, c->pid, 0u);
  if (c->pidfd < 0) {
    res.start_error = errno;
    kill(-c->pid, SIGKILL);
    while (waitpid(c->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    close_all();
    return res;
  }
  res.started = true;
  host_object step("stop " + argv[0] + " (pid " + std::to_string(c->pid) + ")",
                   [c, wait = opts.kill_wait_s + opts.stuck_wait_s] {
                     c->kill_group();
                     c->wait_exit(wait);
                   },
                   opts.kill_wait_s, opts.on_stuck);
  permit.reset();

  for (int fd : {in[1], out[0], err[0]})
    if (fd >= 0)
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  capture outs[2] = {{out[0], &res.out, opts.max_capture}, {err[0], &res.err, opts.max_capture}};
  size_t fed = 0;
  if (opts.input)
    feed(in[1], *opts.input, fed);
  auto until = steady::now() + std::chrono::duration_cast<steady::duration>(
                                   std::chrono::duration<double>(opts.timeout_s > 0 ? opts.timeout_s : 0));
  bool ended = false;
  int poll_error = 0;
  while (!ended) {
    int ms = -1;
    if (opts.timeout_s > 0) {
      double left = std::chrono::duration<double>(until - steady::now()).count();
      if (left <= 0) {
        res.timed_out = true;
        break;
      }
      ms = (int)std::min(std::ceil(left * 1000), (double)INT_MAX);
    }
    struct pollfd p[4] = {{c->pidfd, POLLIN, 0}, {outs[0].fd, POLLIN, 0}, {outs[1].fd, POLLIN, 0},
                          {in[1], POLLOUT, 0}};  // poll skips negative descriptors
    int n = poll(p, 4, ms);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      poll_error = errno;
      break;
    }
    for (int i = 0; i < 2; i++)
      if (p[1 + i].revents)
        outs[i].read_ready();
    if (p[3].revents)
      feed(in[1], *opts.input, fed);
    ended = p[0].revents != 0;
  }
  close_fd(in[1]);
  if (!ended) {
    c->kill_group();
    ended = c->wait_exit(opts.kill_wait_s);
    if (!ended && opts.on_stuck) {
      opts.on_stuck();
      ended = c->wait_exit(opts.stuck_wait_s);
    }
  }
  if (ended) {
    // What the child wrote before it ended is in the pipes; helpers that
    // outlive it are killed with the reap.
    for (auto &o : outs)
      o.read_ready();
    c->reap(&res);
  } else {
    res.left_running = true;
    std::thread([c] {
      c->wait_exit(-1);
      c->reap(nullptr);
    }).detach();
  }
  if (poll_error && !res.exited && !res.signal)
    res.start_error = poll_error;
  step.release();
  for (auto &o : outs)
    close_fd(o.fd);
  return res;
}

}  // namespace zlvhost
