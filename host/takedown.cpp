// The take-down registry, its signal thread and the reaper of temporary
// directories; see takedown.h.
#include "host/takedown.h"

#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "host/trace.h"

namespace zlvhost {

namespace {

// A step that ignores its abort this long is left behind.
constexpr double ABORT_GRACE_S = 5;

struct step {
  uint64_t id;
  std::string name;
  takedown::step_fn take_down, abort;
  double limit_s;
  bool running = false;
  std::thread::id runner;  // the thread in take_down, while running (registry's mu)
  // The mount namespace it was registered in, where that is not the
  // take-down's own (a descriptor of it, else -1).
  ino_t ns = 0;
  int ns_fd = -1;

  ~step() {
    if (ns_fd >= 0)
      close(ns_fd);
  }
};

// The mount namespace of the calling thread (its inode), 0 when unknown.
ino_t thread_mount_ns() {
  struct stat st;
  return stat("/proc/thread-self/ns/mnt", &st) == 0 ? st.st_ino : 0;
}

struct registry {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::shared_ptr<step>> steps;  // oldest first
  uint64_t next_id = 1;
  std::string program = "zlv";
  takedown::step_fn on_signal;
  std::atomic<int> signal{0};
  std::atomic<bool> hurry{false};  // a second signal: abort at once
  // Where the take-down runs: the namespace of handle_signals' caller
  // (else of the first registration).
  std::atomic<ino_t> home_ns{0};
  // Set once the program's take-down has begun, under starting held
  // exclusively; every start_permit holds it shared.
  std::shared_mutex starting;
  std::atomic<bool> ending{false};
};

// Threads of the take-down itself (its own thread and each step's): they
// start host commands whatever happens.
thread_local bool in_take_down = false;
// Permits this thread holds (nested ones share the first's lock).
thread_local int permits_held = 0;
thread_local bool permit_granted = false;

std::mutex reaper_mu;
int reaper_fd = -1;  // write end; guarded by reaper_mu
// The thread that forks the reaper holds reaper_mu already.
thread_local bool starting_reaper = false;

registry &reg() {
  static registry *r = [] {
    auto *made = new registry;  // never destroyed: signals may come during exit
    // A forked child holds the locks' state of one instant, and what is
    // registered belongs to the parent: the child starts with nothing to
    // take down (its own steps are its own) and no signal in progress.
    pthread_atfork(
        [] {
          if (!starting_reaper)
            reaper_mu.lock();
          reg().mu.lock();
        },
        [] {
          reg().mu.unlock();
          if (!starting_reaper)
            reaper_mu.unlock();
        },
        [] {
          registry &c = reg();
          // Permits of the parent's other threads are not the child's (a
          // read-write lock cannot be released by another thread, nor in
          // another process): a fresh one. A thread never forks holding
          // one (children start through posix_spawn).
          if (permits_held == 0)
            new (&c.starting) std::shared_mutex;
          c.steps.clear();
          c.signal.store(0);
          c.hurry.store(false);
          c.ending.store(false);
          c.mu.unlock();
          if (!starting_reaper) {
            // Nor the parent's reaper: the child's directories go with the
            // child (its first one starts a reaper of its own), and the
            // parent's are not held up by a child that outlives it.
            if (reaper_fd >= 0)
              close(reaper_fd);
            reaper_fd = -1;
            reaper_mu.unlock();
          }
        });
    return made;
  }();
  return *r;
}

void trace(const char *what, const std::string &name) { zlvhost::trace("zlv host: %s %s", what, name.c_str()); }

// Runs s on a thread of its own; at its limit (or at once on a second
// signal) calls its abort, then waits ABORT_GRACE_S more. True when it
// ended.
bool execute(const std::shared_ptr<step> &s) {
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto st = std::make_shared<state>();
  trace("taking down", s->name);
  std::thread worker([s, st] {
    in_take_down = true;
    {
      std::lock_guard<std::mutex> g(reg().mu);
      s->runner = std::this_thread::get_id();
    }
    // Its mounts, devices and commands are those of the namespace it was
    // registered in (a thread's own once it has a file system context of
    // its own).
    if (s->ns_fd >= 0 && thread_mount_ns() != s->ns) {
      if (unshare(CLONE_FS) != 0 || setns(s->ns_fd, CLONE_NEWNS) != 0)
        trace("cannot enter the mount namespace of", s->name);
    }
    try {
      s->take_down();
    } catch (...) {
      // A step that throws has still ended.
    }
    std::lock_guard<std::mutex> g(st->mu);
    st->done = true;
    st->cv.notify_all();
  });
  auto start = std::chrono::steady_clock::now();
  auto limit = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(s->limit_s));
  bool aborted = false;
  std::unique_lock<std::mutex> lk(st->mu);
  for (;;) {
    if (st->done)
      break;
    auto now = std::chrono::steady_clock::now();
    if (!aborted && (now >= limit || reg().hurry.load())) {
      aborted = true;
      trace("aborting", s->name);
      if (s->abort) {
        lk.unlock();
        s->abort();
        lk.lock();
      }
      limit = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                     std::chrono::duration<double>(ABORT_GRACE_S));
      continue;
    }
    if (aborted && now >= limit)
      break;
    st->cv.wait_for(lk, std::chrono::milliseconds(100));
  }
  bool done = st->done;
  lk.unlock();
  if (done) {
    worker.join();
  } else {
    fprintf(stderr, "%s: %s did not end; left behind\n", reg().program.c_str(), s->name.c_str());
    worker.detach();
  }
  return done;
}

// Claims the newest step that nobody runs. It stays registered while it
// runs, so that its owner, arriving meanwhile, waits for it to end.
std::shared_ptr<step> take_newest() {
  registry &r = reg();
  std::unique_lock<std::mutex> lk(r.mu);
  for (;;) {
    for (auto it = r.steps.rbegin(); it != r.steps.rend(); ++it)
      if (!(*it)->running) {
        (*it)->running = true;
        return *it;
      }
    if (r.steps.empty())
      return nullptr;
    // Every step left is being run by its owner: wait for them.
    r.changed.wait_for(lk, std::chrono::milliseconds(100));
  }
}

// --- the reaper: removes the registered directories once the program is
// gone, however it went. It runs in a child forked from a process that may
// have threads, so it uses system calls only: no allocation, no locks.

constexpr int REAP_MAX = 64;
constexpr int REAP_PATH = 4096;
struct reap_table {
  char paths[REAP_MAX][REAP_PATH];
  bool used[REAP_MAX];
  char line[REAP_PATH + 2];
};

reap_table *reaper_table;  // made before the fork

void reap_remove(int dirfd, const char *name, dev_t dev, int depth);

void reap_remove(int dirfd, const char *name, dev_t dev, int depth) {
  struct stat st;
  if (depth > 64 || fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return;
  if (S_ISDIR(st.st_mode)) {
    if (st.st_dev != dev)
      return;  // a mount point: never crossed
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
      return;
    // Entries that cannot go would be read again forever: one pass each.
    char buf[4096];
    long n;
    while ((n = syscall(SYS_getdents64, fd, buf, sizeof(buf))) > 0) {
      for (long off = 0; off < n;) {
        struct linux_dirent64 {
          uint64_t d_ino;
          int64_t d_off;
          unsigned short d_reclen;
          unsigned char d_type;
          char d_name[];
        } *d = (linux_dirent64 *)(buf + off);
        off += d->d_reclen;
        if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0)
          continue;
        reap_remove(fd, d->d_name, dev, depth + 1);
      }
    }
    close(fd);
    unlinkat(dirfd, name, AT_REMOVEDIR);
  } else {
    unlinkat(dirfd, name, 0);
  }
}

[[noreturn]] void reaper_main(int in, reap_table *t) {
  // Signals meant for the program (a terminal's ^C reaches its whole
  // group) must not end the reaper before the program is gone.
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing of the program's stays open here: above all not /dev/fuse,
  // whose last close is what ends a connection when the program dies.
  if (in != 0) {
    dup2(in, 0);
    close(in);
  }
  if (syscall(SYS_close_range, 1u, ~0u, 0u) != 0)
    for (int fd = 1; fd < 65536; fd++)
      close(fd);
  for (int i = 0; i < REAP_MAX; i++)
    t->used[i] = false;
  size_t have = 0;
  for (;;) {
    ssize_t n = read(0, t->line + have, sizeof(t->line) - 1 - have);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    have += (size_t)n;
    for (;;) {
      char *nl = (char *)memchr(t->line, '\n', have);
      if (!nl)
        break;
      *nl = 0;
      size_t len = (size_t)(nl - t->line);
      if (len > 1 && len < REAP_PATH && (t->line[0] == '+' || t->line[0] == '-')) {
        const char *p = t->line + 1;
        if (t->line[0] == '+') {
          for (int i = 0; i < REAP_MAX; i++)
            if (!t->used[i]) {
              memcpy(t->paths[i], p, len);
              t->used[i] = true;
              break;
            }
        } else {
          for (int i = 0; i < REAP_MAX; i++)
            if (t->used[i] && strcmp(t->paths[i], p) == 0) {
              t->used[i] = false;
              break;
            }
        }
      }
      size_t rest = have - len - 1;
      memmove(t->line, nl + 1, rest);
      have = rest;
    }
    if (have >= sizeof(t->line) - 1)
      have = 0;  // a line too long for a path: dropped
  }
  for (int i = 0; i < REAP_MAX; i++) {
    if (!t->used[i] || t->paths[i][0] != '/')
      continue;
    struct stat st;
    if (lstat(t->paths[i], &st) != 0 || !S_ISDIR(st.st_mode))
      continue;
    reap_remove(AT_FDCWD, t->paths[i], st.st_dev, 0);
  }
  _exit(0);
}

// Starts the reaper once; reaper_mu held.
void __start_reaper() {
  if (reaper_fd >= 0)
    return;
  if (!reaper_table)
    reaper_table = new reap_table;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return;
  reg();  // its fork handlers are in place before the first fork
  starting_reaper = true;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[1]);
    // Not a child of the program: whoever kills the program with every
    // child it has (a test runner's time-out or interrupt does) must miss
    // the reaper. The middle process leaves at once.
    pid_t reaper = fork();
    if (reaper != 0)
      _exit(reaper < 0 ? 1 : 0);
    // Its own process group: a terminal's signals are for the program.
    setpgid(0, 0);
    reaper_main(fds[0], reaper_table);
  }
  starting_reaper = false;
  close(fds[0]);
  int st = 0;
  pid_t got = pid;
  if (pid > 0)
    while ((got = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
  // (A program that ignores SIGCHLD has it reaped for it: got is -1.)
  if (pid < 0 || (got == pid && (!WIFEXITED(st) || WEXITSTATUS(st) != 0))) {
    close(fds[1]);
    return;
  }
  reaper_fd = fds[1];
}

void reaper_send(char op, const std::string &path) {
  if (path.empty() || path.size() >= (size_t)REAP_PATH - 1 || path.find('\n') != std::string::npos)
    return;
  std::lock_guard<std::mutex> g(reaper_mu);
  if (op == '-' && reaper_fd < 0)
    return;  // nothing to forget: no reaper of this process holds it
  __start_reaper();
  if (reaper_fd < 0)
    return;
  std::string line = std::string(1, op) + path + "\n";
  const char *p = line.data();
  size_t left = line.size();
  while (left) {
    ssize_t n = write(reaper_fd, p, left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    p += n;
    left -= (size_t)n;
  }
}

// --- signals

sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// From now on only the take-down starts host commands.
void begin_ending() {
  registry &r = reg();
  std::unique_lock<std::shared_mutex> g(r.starting);
  r.ending.store(true);
}

[[noreturn]] void finish(int sig, int status) {
  registry &r = reg();
  in_take_down = true;
  begin_ending();
  takedown::run_all();
  if (sig) {
    fprintf(stderr, "%s: interrupted\n", r.program.c_str());
    fflush(stderr);
  }
  _exit(status);
}

void signal_thread() {
  sigset_t set = handled_signals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0)
      continue;
    registry &r = reg();
    int expected = 0;
    if (r.signal.compare_exchange_strong(expected, sig)) {
      begin_ending();
      std::thread([sig] {
        in_take_down = true;
        registry &rr = reg();
        takedown::step_fn on_signal;
        {
          std::lock_guard<std::mutex> g(rr.mu);
          on_signal = rr.on_signal;
        }
        trace("signal", strsignal(sig));
        if (on_signal)
          on_signal();
        finish(sig, 128 + sig);
      }).detach();
    } else {
      // A second signal: whatever runs is aborted, and so is every step
      // after it.
      r.hurry.store(true);
      std::lock_guard<std::mutex> g(r.mu);
      r.changed.notify_all();
    }
  }
}

}  // namespace

namespace takedown {

uint64_t add(std::string name, step_fn take_down, double limit_s, step_fn abort) {
  registry &r = reg();
  auto s = std::make_shared<step>();
  s->name = std::move(name);
  s->take_down = std::move(take_down);
  s->abort = std::move(abort);
  s->limit_s = limit_s > 0 ? limit_s : 1;
  s->ns = thread_mount_ns();
  ino_t home = 0;
  if (r.home_ns.compare_exchange_strong(home, s->ns) || home == s->ns || s->ns == 0)
    ;  // the take-down's own namespace
  else
    s->ns_fd = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
  std::lock_guard<std::mutex> g(r.mu);
  s->id = r.next_id++;
  r.steps.push_back(s);
  return s->id;
}

bool run(uint64_t id) {
  registry &r = reg();
  std::shared_ptr<step> s;
  {
    std::unique_lock<std::mutex> lk(r.mu);
    for (;;) {
      auto it = std::find_if(r.steps.begin(), r.steps.end(), [id](const auto &p) { return p->id == id; });
      if (it == r.steps.end())
        return true;  // run already, or forgotten
      if (!(*it)->running) {
        s = *it;
        s->running = true;
        break;
      }
      r.changed.wait_for(lk, std::chrono::milliseconds(100));
    }
  }
  bool ended = execute(s);
  std::lock_guard<std::mutex> g(r.mu);
  auto it = std::find(r.steps.begin(), r.steps.end(), s);
  if (it != r.steps.end())
    r.steps.erase(it);
  r.changed.notify_all();
  return ended;
}

void forget(uint64_t id) {
  registry &r = reg();
  std::unique_lock<std::mutex> lk(r.mu);
  for (;;) {
    auto it = std::find_if(r.steps.begin(), r.steps.end(), [id](const auto &p) { return p->id == id; });
    if (it == r.steps.end())
      break;
    if (!(*it)->running) {
      r.steps.erase(it);
      break;
    }
    // A signal's take-down runs it: the owner frees the object once it has
    // ended, not while the step may still reach it (unless the step forgets
    // itself).
    if ((*it)->runner == std::this_thread::get_id())
      break;
    r.changed.wait_for(lk, std::chrono::milliseconds(100));
  }
  r.changed.notify_all();
}

void run_all() {
  while (std::shared_ptr<step> s = take_newest()) {
    execute(s);
    registry &r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = std::find(r.steps.begin(), r.steps.end(), s);
    if (it != r.steps.end())
      r.steps.erase(it);
    r.changed.notify_all();
  }
}

size_t count() {
  std::lock_guard<std::mutex> g(reg().mu);
  return reg().steps.size();
}

void handle_signals(const std::string &program, step_fn on_signal) {
  registry &r = reg();
  {
    std::lock_guard<std::mutex> g(r.mu);
    r.program = program;
    r.on_signal = std::move(on_signal);
  }
  r.home_ns.store(thread_mount_ns());
  // The reaper first, while this process may still be in the mount
  // namespace it started in.
  {
    std::lock_guard<std::mutex> g(reaper_mu);
    __start_reaper();
  }
  static std::once_flag started;
  std::call_once(started, [] {
    sigset_t set = handled_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(signal_thread).detach();
  });
}

int signal_received() { return reg().signal.load(); }

bool ending() { return reg().ending.load(); }

start_permit::start_permit() {
  if (in_take_down) {
    granted_ = true;
    return;
  }
  counted_ = true;
  if (permits_held++ == 0) {
    reg().starting.lock_shared();
    locked_ = true;
    permit_granted = !reg().ending.load();
  }
  granted_ = permit_granted;
}

start_permit::~start_permit() {
  if (!counted_)
    return;
  permits_held--;
  if (locked_)
    reg().starting.unlock_shared();
}

void start_reaper() {
  std::lock_guard<std::mutex> g(reaper_mu);
  __start_reaper();
}

void take_down_and_exit(int status) { finish(0, status); }

void remove_at_exit(const std::string &path) { reaper_send('+', path); }
void forget_at_exit(const std::string &path) { reaper_send('-', path); }

}  // namespace takedown

void remove_tree(const std::string &path) {
  struct stat st;
  if (path.empty() || lstat(path.c_str(), &st) != 0)
    return;
  if (!S_ISDIR(st.st_mode)) {
    unlink(path.c_str());
    return;
  }
  reap_remove(AT_FDCWD, path.c_str(), st.st_dev, 0);
}

temp_dir::temp_dir(const char *prefix, const std::string &parent) {
  const char *base = getenv("TMPDIR");
  std::string dir = !parent.empty() ? parent : base && *base ? base : "/tmp";
  std::string templ = dir + "/" + prefix + "XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data()))
    return;
  path_ = buf.data();
  takedown::remove_at_exit(path_);
  std::string p = path_;
  step_ = host_object("remove " + p, [p] { remove_tree(p); }, 60);
}

temp_dir::~temp_dir() { remove(); }

void temp_dir::remove() {
  if (path_.empty())
    return;
  // A signal's take-down may have run the step already, while mounts under
  // the directory were still being taken down by their owners (it never
  // crosses into them): what they left goes now.
  bool armed = step_.armed();  // not kept
  if (step_.take_down() && armed && access(path_.c_str(), F_OK) == 0)
    remove_tree(path_);
  // What still cannot go is left to the reaper, for when the program is
  // gone.
  if (armed && access(path_.c_str(), F_OK) != 0)
    takedown::forget_at_exit(path_);
  path_.clear();
}

void temp_dir::keep() {
  if (path_.empty())
    return;
  step_.release();
  takedown::forget_at_exit(path_);
}

}  // namespace zlvhost
