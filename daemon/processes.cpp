// Host processes as platform processes: the registry, the serving threads
// of host threads, and the watch that ends a platform process with its host
// process.
//
// Locks: the registry mutex guards the map of processes and each process's
// map of threads; an executor's own mutex guards its queue and is taken
// under the registry mutex or alone. Neither is held while a call runs, and
// the platform's locks are only ever taken inside (create_process,
// start_task), never around them.
#include "daemon/processes.h"

#include <emu/files.h>
#include <emu/task.h>
#include <emu/uaccess.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// How often threads that ended inside live processes are looked for.
constexpr int kSweepMs = 1000;
constexpr const char kHostComm[] = "host";

// What /proc says of one host thread.
struct proc_stat {
  pid_t ppid = 0;
  unsigned long long start = 0;   // start time in clock ticks after boot
  std::string comm;
};

bool read_file(const std::string &path, std::string *out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
  ::close(fd);
  if (n <= 0)
    return false;
  out->assign(buf, (size_t)n);
  return true;
}

// /proc/<pid>/task/<tid>/stat: false when the thread is gone.
bool read_stat(pid_t pid, pid_t tid, proc_stat *st) {
  std::string base = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
  std::string text;
  if (!read_file(base + "/stat", &text))
    return false;
  // The name may hold spaces and parentheses: the fields follow the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string::npos)
    return false;
  char state = 0;
  int ppid = 0;
  unsigned long long start = 0;
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice num_threads itrealvalue starttime
  if (sscanf(text.c_str() + close + 1,
             " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state,
             &ppid, &start) != 3)
    return false;
  if (state == 'Z' || state == 'X')
    return false;
  st->ppid = ppid;
  st->start = start;
  std::string comm;
  if (read_file(base + "/comm", &comm)) {
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0'))
      comm.pop_back();
    st->comm = comm;
  }
  if (st->comm.empty())
    st->comm = "?";
  return true;
}

int pidfd_open(pid_t pid) { return (int)syscall(SYS_pidfd_open, pid, 0); }

bool pidfd_exited(int pidfd) {
  struct pollfd p = {pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// One host thread's serving thread, bound to its platform task.
struct executor {
  struct job {
    const std::function<void()> *fn;
    bool done = false;
  };
  pid_t tid = 0;
  unsigned long long start = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<job *> jobs;   // guarded by mu
  bool running = false;     // a job is running; guarded by mu
  bool stopping = false;    // guarded by mu
  emu::task_thread thread;

  void serve() {
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
      cv.wait(lk, [this] { return !jobs.empty() || stopping; });
      if (jobs.empty())
        return;
      job *j = jobs.front();
      jobs.pop_front();
      running = true;
      lk.unlock();
      (*j->fn)();
      lk.lock();
      running = false;
      j->done = true;
      cv.notify_all();
    }
  }

  // Under mu or the registry mutex (whoever queues holds the registry).
  void stop() {
    std::lock_guard<std::mutex> lk(mu);
    stopping = true;
    cv.notify_all();
  }
};

struct host_proc {
  pid_t pid = 0;
  unsigned long long start = 0;
  int pidfd = -1;                    // the watch's; the descriptor table holds its own
  task_struct *leader = nullptr;
  std::map<pid_t, std::shared_ptr<executor>> threads;   // guarded by the registry mutex
};

struct registry {
  std::mutex mu;
  std::map<pid_t, std::shared_ptr<host_proc>> procs;
  task_struct *host = nullptr;       // stands for every unknown host process
  int epfd = -1, wakefd = -1;
  std::thread watch;
  bool watching = false;
  // Threads ending processes: joined by the watch once done, or by
  // processes_stop.
  struct reaper {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<reaper> reapers;
};

registry &reg() {
  static registry *r = new registry;
  return *r;
}

// Ends a platform process whose host process ended (or that the daemon
// gives up): SIGKILL to every task, then each serving thread finishes what
// it was given and leaves, then the process exits. Not under the registry
// mutex.
void end_process(const std::shared_ptr<host_proc> &p) {
  emu::kill_process(p->leader, SIGKILL);
  for (auto &e : p->threads)
    e.second->stop();
  for (auto &e : p->threads)
    e.second->thread.join();
  p->threads.clear();
  emu::exit_process(p->leader);
  if (p->pidfd >= 0)
    ::close(p->pidfd);
}

// With the registry locked: forgets p and hands it to a reaper of its own,
// so that a call that is slow to see its SIGKILL holds up nothing else.
void retire(registry &r, std::shared_ptr<host_proc> p) {
  r.procs.erase(p->pid);
  if (r.epfd >= 0)
    epoll_ctl(r.epfd, EPOLL_CTL_DEL, p->pidfd, nullptr);
  auto done = std::make_shared<std::atomic<bool>>(false);
  r.reapers.push_back({std::thread([p, done] {
                         end_process(p);
                         done->store(true);
                       }),
                       done});
}

// With the registry locked: the reapers that are done.
void take_finished_reapers(registry &r, std::vector<std::thread> *out) {
  for (auto it = r.reapers.begin(); it != r.reapers.end();) {
    if (it->done->load()) {
      out->push_back(std::move(it->thread));
      it = r.reapers.erase(it);
    } else {
      ++it;
    }
  }
}

// With the registry locked: ends the serving threads of host threads that
// ended inside processes that live on. Busy ones wait for the next sweep.
void sweep_threads(registry &r, std::vector<std::shared_ptr<executor>> *ended) {
  for (auto &pp : r.procs) {
    host_proc &p = *pp.second;
    for (auto it = p.threads.begin(); it != p.threads.end();) {
      executor &e = *it->second;
      proc_stat st;
      bool alive = e.tid == p.pid || (read_stat(p.pid, e.tid, &st) && st.start == e.start);
      bool idle;
      {
        std::lock_guard<std::mutex> lk(e.mu);
        idle = !e.running && e.jobs.empty();
      }
      if (alive || !idle) {
        ++it;
        continue;
      }
      e.stop();
      ended->push_back(std::move(it->second));
      it = p.threads.erase(it);
    }
  }
}

void watch_loop() {
  registry &r = reg();
  auto last_sweep = std::chrono::steady_clock::now();
  for (;;) {
    struct epoll_event ev[16];
    int n = epoll_wait(r.epfd, ev, 16, kSweepMs);
    // On time even while processes keep ending.
    bool sweep = std::chrono::steady_clock::now() - last_sweep >= std::chrono::milliseconds(kSweepMs);
    if (sweep)
      last_sweep = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<executor>> ended;
    std::vector<std::thread> finished;
    {
      std::lock_guard<std::mutex> lk(r.mu);
      if (!r.watching)
        return;
      take_finished_reapers(r, &finished);
      for (int i = 0; i < n; i++) {
        if (ev[i].data.fd == r.wakefd)
          continue;
        for (auto &pp : r.procs)
          if (pp.second->pidfd == ev[i].data.fd) {
            retire(r, pp.second);
            break;
          }
      }
      if (sweep)
        sweep_threads(r, &ended);
    }
    for (auto &e : ended)
      e->thread.join();
    for (auto &t : finished)
      t.join();
  }
}

// With the registry locked: starts the watch on first use.
bool start_watch(registry &r) {
  if (r.watching)
    return true;
  r.epfd = epoll_create1(EPOLL_CLOEXEC);
  r.wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (r.epfd < 0 || r.wakefd < 0) {
    if (r.epfd >= 0)
      ::close(r.epfd);
    if (r.wakefd >= 0)
      ::close(r.wakefd);
    r.epfd = r.wakefd = -1;
    return false;
  }
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.fd = r.wakefd;
  epoll_ctl(r.epfd, EPOLL_CTL_ADD, r.wakefd, &ev);
  r.watching = true;
  r.watch = std::thread(watch_loop);
  return true;
}

// With the registry locked: the serving thread of host thread tid of p,
// started on first use; null when the thread is gone. Shared with the
// callers waiting on it, who may still be leaving its lock when it ends.
std::shared_ptr<executor> thread_of(host_proc &p, pid_t tid) {
  auto it = p.threads.find(tid);
  if (it != p.threads.end())
    return it->second;
  proc_stat st;
  if (!read_stat(p.pid, tid, &st) || (tid == p.pid && st.start != p.start))
    return nullptr;
  auto e = std::make_shared<executor>();
  e->tid = tid;
  e->start = st.start;
  executor *raw = e.get();
  e->thread = emu::start_task(p.leader, [raw] { raw->serve(); }, st.comm.c_str());
  p.threads.emplace(tid, e);
  return e;
}

// With the registry locked: the record of live host process pid, made on
// first contact; null when it is not alive.
std::shared_ptr<host_proc> find_process(registry &r, pid_t pid) {
  if (pid <= 0)
    return nullptr;
  auto it = r.procs.find(pid);
  if (it != r.procs.end()) {
    // Until its pidfd says it exited, the pid names that same process.
    if (!pidfd_exited(it->second->pidfd))
      return it->second;
    retire(r, it->second);   // ended; the pid may already name another process
  }
  proc_stat st;
  if (!read_stat(pid, pid, &st) || !start_watch(r))
    return nullptr;
  int pidfd = pidfd_open(pid);
  if (pidfd < 0)
    return nullptr;
  // The pidfd pins the process: while it has not exited, /proc/<pid> is it.
  int table_pidfd = fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
  if (table_pidfd < 0 || !read_stat(pid, pid, &st) || pidfd_exited(pidfd)) {
    ::close(pidfd);
    if (table_pidfd >= 0)
      ::close(table_pidfd);
    return nullptr;
  }
  task_struct *parent = nullptr;
  auto pit = r.procs.find(st.ppid);
  if (pit != r.procs.end() && !pidfd_exited(pit->second->pidfd)) {
    std::shared_ptr<executor> e = thread_of(*pit->second, st.ppid);
    if (e)
      parent = e->thread.task();
  }
  if (parent == nullptr) {
    if (r.host == nullptr)
      r.host = emu::create_process(kHostComm, emu::init_task());
    parent = r.host;
  }
  auto p = std::make_shared<host_proc>();
  p->pid = pid;
  p->start = st.start;
  p->pidfd = pidfd;
  p->leader = emu::create_process(st.comm.c_str(), parent);
  emu::set_process_memory(p->leader, emu::process_address_space(pid));
  emu::set_host_descriptors(p->leader, table_pidfd);
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.fd = pidfd;
  epoll_ctl(r.epfd, EPOLL_CTL_ADD, pidfd, &ev);
  r.procs.emplace(pid, p);
  return p;
}

}  // namespace

namespace zlvd {

task_struct *host_process(pid_t pid) {
  registry &r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  std::shared_ptr<host_proc> p = find_process(r, pid);
  return p ? p->leader : nullptr;
}

int run_in_host_thread(pid_t pid, pid_t tid, const std::function<void()> &fn) {
  registry &r = reg();
  std::shared_ptr<executor> e;
  executor::job j{&fn};
  {
    std::lock_guard<std::mutex> lk(r.mu);
    std::shared_ptr<host_proc> p = find_process(r, pid);
    if (!p)
      return -ESRCH;
    e = thread_of(*p, tid == 0 ? pid : tid);
    if (!e)
      return -ESRCH;
    // Queued under the registry mutex: whoever stops this executor takes
    // it from the registry first, so the job is queued before the stop.
    std::lock_guard<std::mutex> elk(e->mu);
    e->jobs.push_back(&j);
    e->cv.notify_all();
  }
  std::unique_lock<std::mutex> lk(e->mu);
  e->cv.wait(lk, [&j] { return j.done; });
  return 0;
}

pid_t host_thread_group(pid_t tid) {
  std::string text;
  if (!read_file("/proc/" + std::to_string(tid) + "/status", &text))
    return -1;
  size_t at = text.find("\nTgid:");
  if (at == std::string::npos)
    return -1;
  return (pid_t)strtol(text.c_str() + at + 6, nullptr, 10);
}

pid_t host_pid_of(task_struct *t) {
  registry &r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  for (auto &pp : r.procs) {
    if (pp.second->leader == t)
      return pp.first;
    for (auto &e : pp.second->threads)
      if (e.second->thread.task() == t)
        return pp.first;
  }
  return 0;
}

void processes_stop() {
  registry &r = reg();
  std::vector<std::shared_ptr<host_proc>> left;
  std::vector<std::thread> reapers;
  task_struct *host;
  std::thread watch;
  {
    std::lock_guard<std::mutex> lk(r.mu);
    for (auto &pp : r.procs)
      left.push_back(pp.second);
    r.procs.clear();
    for (auto &rp : r.reapers)
      reapers.push_back(std::move(rp.thread));
    r.reapers.clear();
    host = r.host;
    r.host = nullptr;
    if (r.watching) {
      r.watching = false;
      uint64_t one = 1;
      (void)!::write(r.wakefd, &one, sizeof(one));
      watch = std::move(r.watch);
    }
  }
  if (watch.joinable())
    watch.join();
  for (auto &p : left)
    reapers.emplace_back([p] { end_process(p); });
  for (auto &t : reapers)
    t.join();
  // Children of the processes above are reparented to init by now.
  if (host != nullptr)
    emu::exit_process(host);
  std::lock_guard<std::mutex> lk(r.mu);
  if (r.epfd >= 0)
    ::close(r.epfd);
  if (r.wakefd >= 0)
    ::close(r.wakefd);
  r.epfd = r.wakefd = -1;
}

}  // namespace zlvd
