// The built-in file workload, fio, and manifests; see file_workload.h.
#include "host/file_workload.h"
#include "host/takedown.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/fswork/work.h"
#include "host/host.h"
#include "host/subprocess.h"

extern char **environ;

namespace zlvhost {

uint64_t hash_bytes(const void *data, size_t len, uint64_t seed) { return XXH3_64bits_withSeed(data, len, seed); }

namespace {

std::string program_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string exe(buf, (size_t)n);
  return exe.substr(0, exe.rfind('/'));
}

int pidfd_open(pid_t pid) { return (int)syscall(SYS_pidfd_open, pid, 0); }
int pidfd_signal(int pidfd, int sig) { return (int)syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0); }

// Whether the process of pidfd ended within timeout_s (it is not reaped).
bool ended_within(int pidfd, double timeout_s) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    double left = timeout_s - seconds_since(start);
    struct pollfd p = {pidfd, POLLIN, 0};
    int n = poll(&p, 1, left > 0 ? (int)(left * 1000) + 1 : 0);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
    if (left <= 0) return false;
  }
}

std::string fswork_missing() {
  std::string where = program_dir();
#ifdef ZLV_FSWORK_INSTALLED
  where += " nor at " ZLV_FSWORK_INSTALLED;
#endif
  return "zlv-fswork is neither in " + where;
}

// A child of zlv-fswork: its pid, a descriptor of it, and its end of a
// socket that is both its standard input and output.
struct child {
  pid_t pid = -1;
  int pidfd = -1;
  int sock = -1;
};

// Children start from a thread that lasts as long as the process: the
// parent-death signal follows the thread that started a child, and the
// threads that ask (platform tasks) end long before the children do. A
// thread that entered a mount namespace of its own (the namespace is a
// thread's) gets a lasting thread of that namespace, made from it.
class spawner {
 public:
  static spawner &get() {
    struct stat st {};
    stat("/proc/thread-self/ns/mnt", &st);
    static std::mutex lock;
    static std::map<ino_t, spawner *> *all = new std::map<ino_t, spawner *>;  // never destroyed: children may start during exit
    std::lock_guard<std::mutex> guard(lock);
    spawner *&s = (*all)[st.st_ino];
    if (!s) s = new spawner;
    return *s;
  }
  // Runs fn on the lasting thread and waits for it.
  void run(const std::function<void()> &fn) {
    std::unique_lock<std::mutex> guard(lock_);
    uint64_t mine = ++posted_;
    queue_.push_back(&fn);
    changed_.notify_all();
    changed_.wait(guard, [&] { return done_ >= mine; });
  }

 private:
  spawner() {
    std::thread([this] {
      // Signals are for the program's own threads to take.
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      std::unique_lock<std::mutex> guard(lock_);
      for (;;) {
        changed_.wait(guard, [this] { return !queue_.empty(); });
        const std::function<void()> *fn = queue_.front();
        queue_.erase(queue_.begin());
        guard.unlock();
        (*fn)();
        guard.lock();
        done_++;
        changed_.notify_all();
      }
    }).detach();
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<const std::function<void()> *> queue_;
  uint64_t posted_ = 0, done_ = 0;
};

// Starts zlv-fswork with args after the program's name; "" or what failed.
std::string spawn_fswork(const std::vector<std::string> &args, child *out) {
  std::string program = fswork_program();
  if (program.empty()) return fswork_missing();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return std::string("socketpair: ") + strerror(errno);
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : all) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  int err = 0;
  pid_t pid = -1;
  // Refused once the program is being taken down (callers that register
  // the child as a step hold a permit of their own until they have).
  takedown::start_permit permit;
  if (!permit.granted()) {
    close(sv[0]);
    close(sv[1]);
    return program + ": not started: the program is being taken down";
  }
  spawner::get().run([&] {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 1);
    // Nothing else of the parent's: no descriptor of the device it serves
    // may outlive it in a child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all_signals;
    sigemptyset(&none);
    sigfillset(&all_signals);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all_signals);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    err = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  });
  close(sv[1]);
  if (err) {
    close(sv[0]);
    return program + ": " + strerror(err);
  }
  out->pid = pid;
  out->sock = sv[0];
  out->pidfd = pidfd_open(pid);
  if (out->pidfd < 0) {
    std::string error = std::string("pidfd_open: ") + strerror(errno);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(sv[0]);
    return error;
  }
  return "";
}

// Reaps an ended child; how it ended.
std::string reap(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) return "exit status " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return "killed by signal " + std::to_string(WTERMSIG(st));
  return "ended";
}

// Ends c: SIGKILL unless it ended within grace_s, on_stuck when it does
// not die within a few seconds, then a last wait. How it ended, or "" when
// it is still there (left unreaped).
std::string end_child_within(const child &c, double grace_s, const std::function<void()> &on_stuck) {
  if (!ended_within(c.pidfd, grace_s)) {
    pidfd_signal(c.pidfd, SIGKILL);
    if (!ended_within(c.pidfd, 5)) {
      if (on_stuck) on_stuck();
      if (!ended_within(c.pidfd, 15)) return "";
    }
  }
  return reap(c.pid);
}

// One line from sock into *line, within timeout_s; partial keeps what
// follows it. false at the end of the stream, on an error or past the time.
bool read_line(int sock, std::string *partial, double timeout_s, std::string *line) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    size_t nl = partial->find('\n');
    if (nl != std::string::npos) {
      *line = partial->substr(0, nl);
      partial->erase(0, nl + 1);
      return true;
    }
    double left = timeout_s - seconds_since(start);
    if (left <= 0) return false;
    struct pollfd p = {sock, POLLIN, 0};
    int n = poll(&p, 1, (int)(left * 1000) + 1);
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) continue;
    char buf[64 << 10];
    ssize_t got = read(sock, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    partial->append(buf, (size_t)got);
  }
}

bool send_line(int sock, const char *text) {
  size_t len = strlen(text);
  return send(sock, text, len, MSG_NOSIGNAL) == (ssize_t)len;
}

void figures_from(const nlohmann::json &j, workload_stats *st) {
  auto num = [&j](const char *key) { return j.contains(key) && j[key].is_number_unsigned() ? j[key].get<uint64_t>() : 0; };
  st->ops = num("ops");
  st->bytes = num("bytes");
  st->fsyncs = num("fsyncs");
  st->creates = num("creates");
  st->overwrites = num("overwrites");
  st->appends = num("appends");
  st->renames = num("renames");
  st->deletes = num("deletes");
  st->errors = num("errors");
  if (j.contains("first_error") && j["first_error"].is_string()) st->first_error = j["first_error"].get<std::string>();
}

}  // namespace

std::string fswork_program() {
  std::string here = program_dir() + "/zlv-fswork";
  if (access(here.c_str(), X_OK) == 0) return here;
#ifdef ZLV_FSWORK_INSTALLED
  if (access(ZLV_FSWORK_INSTALLED, X_OK) == 0) return ZLV_FSWORK_INSTALLED;
#endif
  return "";
}

std::string hold_mount_namespace() {
  child c;
  std::string err = spawn_fswork({"hold", "--parent", std::to_string(getpid())}, &c);
  if (!err.empty()) return err;
  // It says when it knows the mounts there were before: what is mounted
  // after that is this process's.
  auto start = std::chrono::steady_clock::now();
  std::string said;
  while (said.find('\n') == std::string::npos && seconds_since(start) < 120) {
    struct pollfd p = {c.sock, POLLIN, 0};
    if (poll(&p, 1, 1000) < 0 && errno != EINTR) break;
    if (!p.revents) continue;
    char buf[64];
    ssize_t n = read(c.sock, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buf, (size_t)n);
  }
  // It outlives this process by design: never reaped here.
  close(c.sock);
  close(c.pidfd);
  if (said.rfind("{\"ready\":true}", 0) != 0)
    return "zlv-fswork hold did not start (" + (said.empty() ? std::string("no answer") : said.substr(0, 100)) + ")";
  return "";
}

bool take_manifest(const std::string &dir, manifest *out, std::string *error, double timeout_s,
                   const std::function<void()> &on_stuck) {
  out->clear();
  std::string program = fswork_program();
  if (program.empty()) {
    *error = "the manifest of " + dir + ": " + fswork_missing();
    return false;
  }
  // A child of the calling thread, which waits for it; a signal's take-down
  // kills it before the mount goes.
  process_options opts;
  opts.timeout_s = timeout_s;
  opts.on_stuck = on_stuck;
  opts.err = process_options::sink::inherit;
  opts.max_capture = 256u << 20;
  process_result r = run_process({program, "manifest", "--parent", std::to_string(getpid()), "--dir", dir}, opts);
  std::string line = r.out.substr(0, r.out.find('\n'));
  if (line.empty()) {
    *error = "the manifest of " + dir + ": zlv-fswork " + r.describe() + " without an answer";
    return false;
  }
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    *error = "the manifest of " + dir + ": zlv-fswork answered \"" + line.substr(0, 200) + "\"";
    return false;
  }
  if (j.contains("error")) {
    *error = j["error"].is_string() ? j["error"].get<std::string>() : j["error"].dump();
    return false;
  }
  for (const auto &f : j["files"]) {
    if (!f.is_array() || f.size() != 3 || !f[0].is_string() || !f[1].is_number_unsigned() ||
        !f[2].is_number_unsigned()) {
      *error = "the manifest of " + dir + ": a malformed entry " + f.dump();
      out->clear();
      return false;
    }
    (*out)[f[0].get<std::string>()] = file_entry{f[1].get<uint64_t>(), f[2].get<uint64_t>()};
  }
  return true;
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
  child c;
  std::vector<std::string> args = {"workload", "--parent", std::to_string(getpid()), "--dir", config_.dir, "--threads",
                                   std::to_string(config_.threads ? config_.threads : 1), "--seed",
                                   std::to_string(config_.seed), "--max-bytes", std::to_string(config_.max_bytes),
                                   "--max-file", std::to_string(config_.max_file)};
  if (!config_.within.empty()) args.insert(args.end(), {"--within", config_.within});
  // Started and registered with no take-down beginning in between.
  std::optional<takedown::start_permit> permit;
  permit.emplace();
  std::string err = spawn_fswork(args, &c);
  if (!err.empty()) {
    *error = "the file workload: " + err;
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    pid_ = c.pid;
    pidfd_ = c.pidfd;
    sock_ = c.sock;
  }
  int pidfd = c.pidfd;
  step_ = host_object("stop the file workload in " + config_.dir, [this] { end_child(); },
                      config_.stop_timeout_s + 30, [pidfd] { pidfd_signal(pidfd, SIGKILL); });
  permit.reset();
  std::string line;
  bool got;
  {
    std::lock_guard<std::mutex> guard(lock_);
    got = read_line(sock_, &partial_, config_.stop_timeout_s, &line);
  }
  nlohmann::json j = got ? nlohmann::json::parse(line, nullptr, false) : nlohmann::json();
  if (got && j.is_object() && j.contains("ready")) return true;
  stop();
  if (got && j.is_object() && j.contains("error") && j["error"].is_string())
    *error = j["error"].get<std::string>();
  else
    *error = "the file workload: " + (last_.first_error.empty() ? "zlv-fswork did not start" : last_.first_error);
  return false;
}

file_workload::~file_workload() {
  stop();
  if (takedown::signal_received()) return;  // the take-down may still use them
  if (sock_ >= 0) close(sock_);
  if (pidfd_ >= 0) close(pidfd_);
}

void file_workload::stop() {
  if (step_.armed())
    step_.take_down();
}

void file_workload::lost(const std::string &why) const {
  if (last_.first_error.empty()) last_.first_error = why;
  last_.errors++;
}

// The take-down step (stop(), or a signal's take-down).
void file_workload::end_child() {
  std::lock_guard<std::mutex> guard(lock_);
  if (ended_ || pidfd_ < 0) return;
  ended_ = true;
  child c{pid_, pidfd_, sock_};
  pidfd_signal(pidfd_, SIGTERM);
  // Its last figures, then its end.
  auto start = std::chrono::steady_clock::now();
  bool final_seen = false;
  std::string line;
  while (!final_seen && read_line(sock_, &partial_, config_.stop_timeout_s - seconds_since(start), &line)) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("ops")) continue;
    figures_from(j, &last_);
    final_seen = j.contains("final");
  }
  std::string how = end_child_within(c, final_seen ? config_.stop_timeout_s : 0, config_.on_stuck);
  if (!final_seen || how != "exit status 0")
    lost("the file workload's process " + (how.empty() ? std::string("did not end") : how) +
         (final_seen ? "" : " without its last figures"));
}

workload_stats file_workload::ask() const {
  std::lock_guard<std::mutex> guard(lock_);
  if (ended_ || sock_ < 0) return last_;
  std::string line;
  if (!send_line(sock_, "stats\n") || !read_line(sock_, &partial_, config_.stop_timeout_s, &line)) {
    return last_;
  }
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_object() && j.contains("ops")) figures_from(j, &last_);
  return last_;
}

workload_stats file_workload::stats() const {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (ended_ || sock_ < 0) return last_;
  }
  return ask();
}

namespace {

using fswork::file_answer;
using fswork::file_request;

std::chrono::steady_clock::time_point after(double s) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// All of n bytes, within the time left until deadline; false when the
// stream ended, failed or the time ran out.
bool io_all(int sock, char *p, size_t n, bool out, std::chrono::steady_clock::time_point deadline) {
  while (n) {
    double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    struct pollfd pf = {sock, (short)(out ? POLLOUT : POLLIN), 0};
    int r = poll(&pf, 1, (int)(left * 1000) + 1);
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    ssize_t got = out ? send(sock, p, n, MSG_NOSIGNAL) : recv(sock, p, n, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return false;
    p += got;
    n -= (size_t)got;
  }
  return true;
}

}  // namespace

std::unique_ptr<child_file> child_file::open(const std::string &path, int flags, double timeout_s) {
  child c;
  std::optional<takedown::start_permit> permit;
  permit.emplace();
  std::string err = spawn_fswork({"file", "--parent", std::to_string(getpid()), "--path", path, "--flags",
                                  std::to_string(flags)},
                                 &c);
  if (!err.empty()) {
    errno = ECHILD;
    return nullptr;
  }
  std::unique_ptr<child_file> f(new child_file);
  f->pid_ = c.pid;
  f->pidfd_ = c.pidfd;
  f->sock_ = c.sock;
  f->timeout_s_ = timeout_s;
  int pidfd = c.pidfd;
  f->step_ = host_object("end the child holding " + path, [pidfd] {
    pidfd_signal(pidfd, SIGKILL);
    ended_within(pidfd, 10);
  }, 15);
  permit.reset();
  file_answer a{};
  auto deadline = after(timeout_s);
  if (!io_all(f->sock_, (char *)&a, sizeof a, false, deadline)) {
    f->end();
    errno = ETIMEDOUT;
    return nullptr;
  }
  if (a.result < 0) {
    f->end();
    errno = (int)-a.result;
    return nullptr;
  }
  return f;
}

child_file::~child_file() { end(); }

void child_file::end() {
  if (pid_ < 0) return;
  shutdown(sock_, SHUT_RDWR);  // its end of input: it exits
  end_child_within(child{pid_, pidfd_, sock_}, timeout_s_, nullptr);
  step_.release();
  close(sock_);
  if (!takedown::signal_received()) close(pidfd_);
  pid_ = -1;
}

int64_t child_file::call(uint32_t op, uint64_t off, uint64_t len, const void *out, void *in) {
  if (pid_ < 0) {
    errno = ECHILD;
    return -1;
  }
  auto deadline = after(timeout_s_);
  file_request rq{op, 0, off, len};
  file_answer a{};
  bool ok = io_all(sock_, (char *)&rq, sizeof rq, true, deadline) &&
            (!out || io_all(sock_, (char *)out, len, true, deadline)) &&
            io_all(sock_, (char *)&a, sizeof a, false, deadline) &&
            (!in || a.result <= 0 || io_all(sock_, (char *)in, (size_t)a.result, false, deadline));
  if (!ok) {
    bool gone = ended_within(pidfd_, 0);
    if (!gone) pidfd_signal(pidfd_, SIGKILL);
    end();
    errno = gone ? ECHILD : ETIMEDOUT;
    return -1;
  }
  if (a.result < 0) {
    errno = (int)-a.result;
    return -1;
  }
  return a.result;
}

ssize_t child_file::pread(void *buf, size_t n, off_t off) { return (ssize_t)call('r', (uint64_t)off, n, nullptr, buf); }
ssize_t child_file::pwrite(const void *buf, size_t n, off_t off) {
  return (ssize_t)call('w', (uint64_t)off, n, buf, nullptr);
}
int child_file::fsync() { return (int)call('f', 0, 0, nullptr, nullptr); }
long long child_file::size() { return (long long)call('s', 0, 0, nullptr, nullptr); }

fio_result run_fio(const std::string &dir, double seconds, uint64_t size_per_job, double timeout_s,
                   const std::string &within) {
  fio_result res;
  std::string fswork = fswork_program();
  if (fswork.empty()) {
    res.error = "fio: " + fswork_missing();
    return res;
  }
  // fio dies with this process (through zlv-fswork), its jobs threads of it.
  std::vector<std::string> argv = {fswork, "run", "--parent", std::to_string(getpid())};
  if (!within.empty()) {
    // zlv-fswork makes dir in the file system mounted at within and starts
    // fio there: its files go to that file system, or nowhere.
    argv.insert(argv.end(), {"--within", within, "--dir", dir, "--", "fio", "--directory=."});
  } else {
    // Made by a child too: no call of this process goes to the mount.
    std::vector<std::string> mkdir_argv = {"mkdir", "-p", dir};
    command_result made = run_command(mkdir_argv, timeout_s);
    if (made.status != 0) {
      res.error = made.describe(mkdir_argv);
      return res;
    }
    argv.insert(argv.end(), {"--", "fio", "--directory=" + dir});
  }
  argv.insert(argv.end(), {"--thread",
                                   "--name=zlv",
                                   "--rw=randwrite",
                                   "--bsrange=4k-64k",
                                   "--size=" + std::to_string(size_per_job),
                                   "--numjobs=2",
                                   "--ioengine=psync",
                                   "--fsync=16",
                                   "--time_based",
                                   "--runtime=" + std::to_string(seconds < 1 ? 1 : (int)seconds),
                                   "--group_reporting",
                                   "--output-format=json"});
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
