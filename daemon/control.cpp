// The control socket: connections, the checks of each request, the opens
// of the control device and their release.
//
// Threads: one accepts; one watches the open control connections (their
// last copy closed: release); one serves each request. The server mutex
// guards the table of opens and the list of request threads; it is never
// held across a call into the platform except hold_file (a reference
// count), so a release cannot drop a file that a request is taking.
#include "daemon/control.h"

#include "client/zlvproto.h"
#include "daemon/processes.h"
#include "zlvdriver/zlvdriver.h"

#include <emu/disk.h>
#include <emu/files.h>
#include <emu/kallsyms.h>
#include <emu/log.h>
#include <emu/module.h>
#include <emu/syscalls.h>
#include <emu/task.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

constexpr const char kControlNode[] = "/dev/zlvdriver";
constexpr unsigned kControlMajor = 120;
// How long a client may take to send its request once connected.
constexpr int kRequestTimeoutS = 10;
// How long the check of an open's descriptor waits for its own bytes.
constexpr int kProofTimeoutMs = 5000;
constexpr int kLogInfo = 6, kLogWarning = 4;

struct control_open {
  struct file *file;   // the server's reference
  int sock;            // the server's end of the opening connection
  pid_t pid;           // who opened it
};

using open_key = std::pair<dev_t, ino_t>;

struct server {
  std::mutex mu;
  bool running = false;
  zlvd::control_config config;
  std::string socket_path, kallsyms_path;
  int listen_fd = -1, wake_fd = -1, epfd = -1;
  std::thread acceptor, watcher;
  task_struct *self = nullptr;   // the daemon's own process: releases run here
  std::chrono::steady_clock::time_point started;
  // Guarded by mu:
  std::map<open_key, control_open> opens;
  struct request_thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<request_thread> requests;
  unsigned long long served = 0, refused = 0;
  long calls = 0;   // opens and ioctls running in host processes' tasks
};

server &srv() {
  static server *s = new server;
  return *s;
}

void note(int level, const std::string &text) { emu::log_write(level, "zlvd: " + text); }

// --- the wire ---

bool send_all(int fd, const void *buf, size_t len) {
  const char *p = static_cast<const char *>(buf);
  while (len > 0) {
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    p += n;
    len -= (size_t)n;
  }
  return true;
}

// A reply; false when the client is gone (nothing else to do then).
bool reply(int fd, int error, long long result, const std::string &payload = std::string()) {
  zlvp_reply r = {};
  r.magic = ZLVP_MAGIC;
  r.error = error;
  r.result = result;
  r.length = (uint32_t)payload.size();
  return send_all(fd, &r, sizeof(r)) && send_all(fd, payload.data(), payload.size());
}

// Descriptors received with a request, closed unless taken.
struct received_fds {
  std::vector<int> fds;
  ~received_fds() {
    for (int fd : fds)
      if (fd >= 0)
        close(fd);
  }
};

// Reads one request: empty string, or why it is refused.
std::string read_request(int fd, zlvp_request *req, received_fds *rx) {
  char *p = reinterpret_cast<char *>(req);
  size_t got = 0;
  while (got < sizeof(*req)) {
    struct iovec iov = {p + got, sizeof(*req) - got};
    union {
      char buf[CMSG_SPACE(4 * sizeof(int))];
      struct cmsghdr align;
    } control;
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof(control.buf);
    ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR)
      continue;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; i++) {
          int rfd;
          memcpy(&rfd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
          rx->fds.push_back(rfd);
        }
      }
    }
    if (msg.msg_flags & MSG_CTRUNC)
      return "too many descriptors";
    if (n < 0)
      return errno == EAGAIN ? "no request in time" : std::string("receive failed: ") + strerror(errno);
    if (n == 0)
      return got == 0 ? "closed before its request" : "request cut short";
    got += (size_t)n;
  }
  if (req->magic != ZLVP_MAGIC)
    return "bad magic";
  if (req->version != ZLVP_VERSION)
    return "unknown version " + std::to_string(req->version);
  if (req->tid <= 0)
    return "bad thread id";
  size_t want_fds = req->op == ZLVP_OPEN || req->op == ZLVP_IOCTL ? 1 : 0;
  switch (req->op) {
  case ZLVP_OPEN:
  case ZLVP_STATUS:
    if (req->cmd != 0 || req->arg != 0)
      return "fields set that the request does not use";
    break;
  case ZLVP_IOCTL:
  case ZLVP_LOG:
    break;
  case ZLVP_DEVICE:
    if (memchr(req->name, '\0', sizeof(req->name)) == nullptr || req->name[0] == '\0' ||
        strchr(req->name, '/') != nullptr)
      return "bad device name";
    break;
  default:
    return "unknown request " + std::to_string(req->op);
  }
  if (req->op != ZLVP_DEVICE)
    for (char c : req->name)
      if (c != '\0')
        return "fields set that the request does not use";
  if (rx->fds.size() != want_fds)
    return std::to_string(rx->fds.size()) + " descriptors where " + std::to_string(want_fds) + " belong";
  return std::string();
}

open_key key_of(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
    return {0, 0};
  return {st.st_dev, st.st_ino};
}

// Whether descriptor r is the client's end of connection conn: bytes sent
// on r must arrive on conn. r must be connected to this daemon first, so
// that the bytes never reach anyone else.
bool is_client_end(int conn, int r) {
  struct ucred peer = {};
  socklen_t len = sizeof(peer);
  if (getsockopt(r, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.pid != getpid())
    return false;
  unsigned char nonce[16], echo[16];
  if (getrandom(nonce, sizeof(nonce), 0) != (ssize_t)sizeof(nonce))
    return false;
  if (send(r, nonce, sizeof(nonce), MSG_DONTWAIT | MSG_NOSIGNAL) != (ssize_t)sizeof(nonce))
    return false;
  size_t got = 0;
  while (got < sizeof(echo)) {
    struct pollfd p = {conn, POLLIN, 0};
    if (poll(&p, 1, kProofTimeoutMs) <= 0)
      return false;
    ssize_t n = recv(conn, echo + got, sizeof(echo) - got, MSG_DONTWAIT);
    if (n <= 0)
      return false;
    got += (size_t)n;
  }
  return memcmp(nonce, echo, sizeof(nonce)) == 0;
}

// --- releases ---

// Runs the driver's release of an open whose last client copy closed, in
// the daemon's own process (the closing client may be gone).
void release(control_open o) {
  server &s = srv();
  close(o.sock);
  emu::run_in_process(s.self, [f = o.file] { emu::put_file(f); });
}

void watch_loop() {
  server &s = srv();
  for (;;) {
    struct epoll_event ev[16];
    int n = epoll_wait(s.epfd, ev, 16, -1);
    if (n < 0 && errno == EINTR)
      continue;
    std::vector<control_open> ended;
    {
      std::lock_guard<std::mutex> lk(s.mu);
      if (!s.running)
        return;
      for (int i = 0; i < n; i++) {
        int fd = ev[i].data.fd;
        if (fd == s.wake_fd)
          continue;
        char c;
        ssize_t got = recv(fd, &c, 1, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
          continue;
        for (auto it = s.opens.begin(); it != s.opens.end(); ++it)
          if (it->second.sock == fd) {
            if (got > 0)
              note(kLogWarning, "closed the control device of pid " + std::to_string(it->second.pid) +
                                    ": data on its control descriptor");
            epoll_ctl(s.epfd, EPOLL_CTL_DEL, fd, nullptr);
            ended.push_back(it->second);
            s.opens.erase(it);
            break;
          }
      }
    }
    for (control_open &o : ended)
      release(o);
  }
}

// --- requests ---

void refuse(int fd, pid_t pid, const std::string &why) {
  {
    server &s = srv();
    std::lock_guard<std::mutex> lk(s.mu);
    s.refused++;
  }
  note(kLogWarning, "closed a connection of pid " + std::to_string(pid) + ": " + why);
  close(fd);
}

// Runs fn, counted as a call in progress.
template <typename Fn> int in_call(Fn fn) {
  server &s = srv();
  {
    std::lock_guard<std::mutex> lk(s.mu);
    s.calls++;
  }
  int ret = fn();
  std::lock_guard<std::mutex> lk(s.mu);
  s.calls--;
  return ret;
}

std::string thread_refusal(pid_t pid, pid_t tid) {
  return "thread " + std::to_string(tid) + " is not a thread of pid " + std::to_string(pid);
}

void serve_open(int fd, pid_t pid, const zlvp_request &req, received_fds *rx) {
  server &s = srv();
  int r = rx->fds[0];
  open_key key = key_of(r);
  bool known;
  {
    // An open's control descriptor is no new connection: the proof's bytes
    // would land on that open's connection and end it for every holder.
    std::lock_guard<std::mutex> lk(s.mu);
    known = s.opens.count(key) != 0;
  }
  if (key.second == 0 || known || !is_client_end(fd, r))
    return refuse(fd, pid, "an open's descriptor that is not its own connection");
  close(r);
  rx->fds.clear();
  struct file *file = nullptr;
  long err = 0;
  int ran = in_call([&] {
    return zlvd::run_in_host_thread(pid, req.tid, [&] { file = emu::open_file(kControlNode, O_RDWR, 0, &err); });
  });
  if (ran != 0)
    return refuse(fd, pid, thread_refusal(pid, req.tid));
  if (file == nullptr) {
    reply(fd, (int)-err, -1);
    close(fd);
    return;
  }
  {
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.running && s.opens.count(key) == 0) {
      s.opens[key] = control_open{file, fd, pid};
      struct epoll_event ev = {};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.fd = fd;
      epoll_ctl(s.epfd, EPOLL_CTL_ADD, fd, &ev);
      file = nullptr;
    }
  }
  if (file != nullptr) {   // stopping meanwhile
    release(control_open{file, fd, pid});
    return;
  }
  // Sent after the open is in the table: the client's first ioctl finds it.
  // A client gone by now is seen by the watch.
  reply(fd, 0, 0);
}

void serve_ioctl(int fd, pid_t pid, const zlvp_request &req, received_fds *rx) {
  server &s = srv();
  open_key key = key_of(rx->fds[0]);
  struct file *file = nullptr;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    auto it = s.opens.find(key);
    if (it != s.opens.end())
      file = emu::hold_file(it->second.file);
  }
  // The reference stands for the descriptor from here on, as fget's does.
  close(rx->fds[0]);
  rx->fds.clear();
  if (file == nullptr) {
    reply(fd, EBADF, -1);
    close(fd);
    return;
  }
  long result = 0;
  auto call = [&](bool last) {
    return in_call([&] {
      return zlvd::run_in_host_thread(pid, req.tid, [&] {
        result = emu::ioctl_file(file, req.cmd, (unsigned long)req.arg);
        if (last)
          emu::put_file(file);
      });
    });
  };
  bool again = req.cmd == StopZV && s.config.wait_closed;
  int ran = call(!again);
  if (again && ran == 0) {
    // A refused stop right after the caller closed zlvN (the driver
    // refuses a stop of a device in use): the release of that close may
    // still be on its way to the export.
    int32_t id = -1;
    struct iovec mine = {&id, sizeof(id)}, theirs = {(void *)(uintptr_t)req.arg, sizeof(id)};
    if (result < 0 && process_vm_readv(pid, &mine, 1, &theirs, 1, 0) == (ssize_t)sizeof(id) && id >= 0 &&
        s.config.wait_closed("zlv" + std::to_string(id)))
      ran = call(true);
    else
      ran = in_call([&] { return zlvd::run_in_host_thread(pid, req.tid, [&] { emu::put_file(file); }); });
  }
  if (ran != 0) {
    emu::run_in_process(s.self, [file] { emu::put_file(file); });
    return refuse(fd, pid, thread_refusal(pid, req.tid));
  }
  reply(fd, 0, result);
  close(fd);
}

void serve_device(int fd, const zlvp_request &req) {
  std::string name = req.name;
  zlvp_device d = {};
  emu::block_device_info info;
  umode_t mode = 0;
  dev_t dev = 0;
  if (emu::find_block_device(name, &info)) {
    d.major = (uint32_t)(info.dev >> 20);
    d.minor = (uint32_t)(info.dev & 0xfffff);
    d.size = info.bytes;
    d.is_block = 1;
  } else if (emu::stat_node(("/dev/" + name).c_str(), &mode, &dev) == 0 && S_ISCHR(mode)) {
    d.major = (uint32_t)(dev >> 20);
    d.minor = (uint32_t)(dev & 0xfffff);
  } else {
    reply(fd, ENOENT, -1);
    close(fd);
    return;
  }
  reply(fd, 0, 0, std::string(reinterpret_cast<const char *>(&d), sizeof(d)));
  close(fd);
}

std::string status_json() {
  server &s = srv();
  nlohmann::json j;
  size_t opens;
  unsigned long long served, refused;
  long calls;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    opens = s.opens.size();
    calls = s.calls;
    served = s.served;
    refused = s.refused;
  }
  double uptime = std::chrono::duration<double>(std::chrono::steady_clock::now() - s.started).count();
  j["daemon"] = {{"pid", getpid()},         {"state_dir", s.config.state_dir}, {"socket", s.socket_path},
                 {"uptime_s", uptime},      {"control_opens", opens},          {"requests", served},
                 {"refused", refused},     {"calls_in_progress", calls}};
  const char *version = emu::module_info("zlvdriver", "version");
  j["driver"] = {{"loaded", emu::module_loaded("zlvdriver")}, {"version", version ? version : ""}};
  nlohmann::json devices = nlohmann::json::array();
  for (const emu::block_device_info &d : emu::block_devices())
    devices.push_back({{"name", d.name},
                       {"major", (unsigned)(d.dev >> 20)},
                       {"minor", (unsigned)(d.dev & 0xfffff)},
                       {"bytes", d.bytes},
                       {"partno", d.partno},
                       {"read_only", d.read_only}});
  j["devices"] = devices;
  if (s.config.status_extra) {
    nlohmann::json extra = nlohmann::json::parse(s.config.status_extra(), nullptr, false);
    if (extra.is_object())
      j.update(extra);
  }
  return j.dump();
}

void serve_log(int fd, const zlvp_request &req) {
  uint64_t next = emu::log_mark();
  std::string text;
  for (const emu::log_line &l : emu::log_since(req.arg))
    text += "<" + std::to_string(l.level) + ">" + l.text + "\n";
  if (text.size() > ZLVP_PAYLOAD_MAX)
    text.erase(0, text.size() - ZLVP_PAYLOAD_MAX);
  reply(fd, 0, (long long)next, text);
  close(fd);
}

void serve_connection(int fd) {
  struct ucred cred = {};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0)
    return refuse(fd, 0, "no peer credentials");
  struct timeval tv = {kRequestTimeoutS, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  zlvp_request req;
  received_fds rx;
  std::string why = read_request(fd, &req, &rx);
  if (!why.empty())
    return refuse(fd, cred.pid, why);
  {
    server &s = srv();
    std::lock_guard<std::mutex> lk(s.mu);
    s.served++;
  }
  switch (req.op) {
  case ZLVP_OPEN: return serve_open(fd, cred.pid, req, &rx);
  case ZLVP_IOCTL: return serve_ioctl(fd, cred.pid, req, &rx);
  case ZLVP_DEVICE: return serve_device(fd, req);
  case ZLVP_STATUS:
    reply(fd, 0, 0, status_json());
    close(fd);
    return;
  case ZLVP_LOG: return serve_log(fd, req);
  }
}

// With the server locked: the request threads that are done.
void take_finished(server &s, std::vector<std::thread> *out) {
  for (auto it = s.requests.begin(); it != s.requests.end();) {
    if (it->done->load()) {
      out->push_back(std::move(it->thread));
      it = s.requests.erase(it);
    } else {
      ++it;
    }
  }
}

void accept_loop() {
  server &s = srv();
  for (;;) {
    struct pollfd p[2] = {{s.listen_fd, POLLIN, 0}, {s.wake_fd, POLLIN, 0}};
    int n = poll(p, 2, -1);
    if (n < 0 && errno == EINTR)
      continue;
    std::vector<std::thread> finished;
    {
      std::lock_guard<std::mutex> lk(s.mu);
      if (!s.running)
        return;
      take_finished(s, &finished);
      if (p[0].revents & POLLIN) {
        int fd = accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          auto done = std::make_shared<std::atomic<bool>>(false);
          s.requests.push_back({std::thread([fd, done] {
                                  serve_connection(fd);
                                  done->store(true);
                                }),
                                done});
        }
      }
    }
    for (std::thread &t : finished)
      t.join();
  }
}

// --- start and stop ---

int fail(std::string *error, const std::string &what, int err) {
  if (error != nullptr)
    *error = what + ": " + strerror(err);
  return -err;
}

// Writes path with text, owned by root (and group), mode as given, in one step.
int write_file(const std::string &path, const std::string &text, mode_t mode, gid_t group) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0)
    return -errno;
  bool ok = fchmod(fd, mode) == 0 && (group == (gid_t)-1 || fchown(fd, 0, group) == 0);
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0)
      ok = false;
    else
      done += (size_t)n;
  }
  int err = ok ? 0 : errno;
  close(fd);
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    return -(err != 0 ? err : EIO);
  }
  return 0;
}

}  // namespace

namespace zlvd {

int control_start(const control_config &config, std::string *error) {
  server &s = srv();
  {
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.running)
      return fail(error, "control socket", EBUSY);
  }
  s.config = config;
  s.socket_path = config.state_dir + "/" + ZLVP_SOCKET;
  s.kallsyms_path = config.state_dir + "/kallsyms";
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (s.socket_path.size() >= sizeof(addr.sun_path))
    return fail(error, s.socket_path, ENAMETOOLONG);
  memcpy(addr.sun_path, s.socket_path.c_str(), s.socket_path.size() + 1);
  if (mkdir(config.state_dir.c_str(), 0755) != 0 && errno != EEXIST)
    return fail(error, config.state_dir, errno);
  bool grouped = config.group != (gid_t)-1;
  mode_t mode = grouped ? 0660 : 0600;
  // The control device's node, as udev makes it when the driver registers.
  if (emu::mknod(kControlNode, S_IFCHR | 0600, (dev_t)kControlMajor << 20) != 0) {
    umode_t m;
    if (emu::stat_node(kControlNode, &m, nullptr) != 0)
      return fail(error, kControlNode, EINVAL);
  }
  int ret = write_file(s.kallsyms_path, emu::kallsyms_listing(), grouped ? 0640 : 0600, config.group);
  if (ret != 0)
    return fail(error, s.kallsyms_path, -ret);

  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0) {
    int err = errno;
    unlink(s.kallsyms_path.c_str());
    return fail(error, "socket", err);
  }
  unlink(s.socket_path.c_str());
  // Bound with no access at all, then opened up to its owners only.
  mode_t old_umask = umask(0777);
  int bound = bind(lfd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
  int bind_err = errno;
  umask(old_umask);
  int err = 0;
  std::string what = s.socket_path;
  if (bound != 0)
    err = bind_err;
  else if (grouped && chown(s.socket_path.c_str(), 0, config.group) != 0)
    err = errno;
  else if (chmod(s.socket_path.c_str(), mode) != 0)
    err = errno;
  else if (listen(lfd, 128) != 0)
    err = errno;
  int wake = err == 0 ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  int epfd = err == 0 ? epoll_create1(EPOLL_CLOEXEC) : -1;
  if (err == 0 && (wake < 0 || epfd < 0)) {
    err = errno;
    what = "eventfd/epoll";
  }
  if (err != 0) {
    close(lfd);
    if (wake >= 0)
      close(wake);
    if (epfd >= 0)
      close(epfd);
    if (bound == 0)
      unlink(s.socket_path.c_str());
    unlink(s.kallsyms_path.c_str());
    return fail(error, what, err);
  }
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.fd = wake;
  epoll_ctl(epfd, EPOLL_CTL_ADD, wake, &ev);
  s.self = emu::create_process("zlvd", emu::init_task());
  s.started = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lk(s.mu);
    s.listen_fd = lfd;
    s.wake_fd = wake;
    s.epfd = epfd;
    s.served = s.refused = 0;
    s.running = true;
  }
  s.acceptor = std::thread(accept_loop);
  s.watcher = std::thread(watch_loop);
  note(kLogInfo, "serving the control device at " + s.socket_path);
  return 0;
}

void control_stop() {
  server &s = srv();
  {
    std::lock_guard<std::mutex> lk(s.mu);
    if (!s.running)
      return;
    s.running = false;
    uint64_t one = 1;
    (void)!write(s.wake_fd, &one, sizeof(one));
  }
  s.acceptor.join();
  s.watcher.join();
  // No new requests; those in progress end with their host processes.
  close(s.listen_fd);
  unlink(s.socket_path.c_str());
  // A request that was reading its message may still reach a host process
  // after a stop made it anew: stop again until every request is done.
  std::vector<server::request_thread> requests;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    requests.swap(s.requests);
  }
  for (;;) {
    zlvd::processes_stop();
    bool all_done = true;
    for (auto &r : requests)
      all_done = all_done && r.done->load();
    if (all_done)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto &r : requests)
    r.thread.join();
  std::map<open_key, control_open> opens;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    opens.swap(s.opens);
  }
  for (auto &o : opens)
    release(o.second);
  emu::exit_process(s.self);
  s.self = nullptr;
  close(s.wake_fd);
  close(s.epfd);
  s.listen_fd = s.wake_fd = s.epfd = -1;
  unlink(s.kallsyms_path.c_str());
  note(kLogInfo, "control socket closed");
}

}  // namespace zlvd
