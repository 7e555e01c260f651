// libFuzzer target: each input is a sequence of client actions against
// zlvd's control socket, served by a control server in this process over a
// freshly booted platform with the driver loaded.
//
// An input is read as operations, one byte of kind and then the bytes it
// asks for (missing bytes read as 0): opens of the control device through
// libzlvclient, raw requests of any bytes with any descriptors attached
// (none, the request's own connection, an open control descriptor, an
// unrelated file, two of them), ioctls, closes, and the status, log and
// device queries. This process is the client, so the commands that may
// reach memory are kept to records in a page of its own followed by one it
// cannot touch, and to commands that neither block nor unload.
// After each input: no crash or sanitizer report (they abort), no warning,
// every open released once its descriptors are closed, the server stops,
// the module unloads, and after shutdown nothing is left allocated; any
// failure aborts with its text.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <emu/boot.h>
#include <emu/log.h>
#include <emu/mem.h>
#include <emu/module.h>

#include "client/zlvclient.h"
#include "client/zlvproto.h"
#include "daemon/control.h"
#include "fuzz/input_reader.h"
#include "host/takedown.h"
#include "zlvdriver/zlvdriver.h"

namespace {

[[noreturn]] void fail(const std::string &why) {
  fprintf(stderr, "protocol fuzz: %s\n%s", why.c_str(), emu::log_dump().c_str());
  abort();
}

// Commands that touch at most a record at their argument and return at
// once, plus codes the driver does not know.
const uint32_t kSafe[] = {GetVersion, GetZVListCount, UnblockChangeRecords, ListLokcs, 0x40042A18u, 0};

// A page the driver may use for records, then one it cannot touch.
struct record_page {
  record_page() {
    mem = (char *)mmap(nullptr, 8192, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    mprotect(mem, 4096, PROT_READ | PROT_WRITE);
  }
  char *mem;
};

record_page &page() {
  static record_page p;
  return p;
}

uint32_t safe_cmd(input_reader &r) { return kSafe[r.u8() % (sizeof(kSafe) / sizeof(kSafe[0]))]; }
uint64_t safe_arg(input_reader &r) { return (uint64_t)(uintptr_t)(page().mem + r.u16() % 4200); }

struct session {
  std::string dir;
  std::vector<int> controls;
  int unrelated = -1;

  int control_at(input_reader &r) { return controls.empty() ? -1 : controls[r.u8() % controls.size()]; }
};

int connect_to(const session &s) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/%s", s.dir.c_str(), ZLVP_SOCKET);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0)
    fail("cannot connect to the control socket");
  return fd;
}

// Raw bytes (an IOCTL keeps to a safe command and record) with descriptors.
void raw_request(session &s, input_reader &r) {
  uint8_t len = r.u8();
  uint8_t attach = r.u8() % 5;
  std::vector<uint8_t> msg(len);
  r.bytes(msg.data(), msg.size());
  if (msg.size() >= sizeof(zlvp_request)) {
    zlvp_request req;
    memcpy(&req, msg.data(), sizeof(req));
    if (req.op == ZLVP_IOCTL) {
      req.cmd = safe_cmd(r);
      req.arg = safe_arg(r);
    }
    if (r.u8() & 1)
      req.tid = (int32_t)syscall(SYS_gettid);
    memcpy(msg.data(), &req, sizeof(req));
  }
  int fd = connect_to(s);
  int fds[2] = {-1, -1};
  int nfds = 0;
  switch (attach) {
  case 1: fds[nfds++] = fd; break;
  case 2: fds[nfds++] = s.control_at(r); break;
  case 3: fds[nfds++] = s.unrelated; break;
  case 4:
    fds[nfds++] = fd;
    fds[nfds++] = s.unrelated;
    break;
  }
  if (nfds > 0 && fds[0] < 0)
    nfds = 0;
  struct iovec iov = {msg.data(), msg.size()};
  union {
    char buf[CMSG_SPACE(2 * sizeof(int))];
    struct cmsghdr align;
  } control;
  memset(&control, 0, sizeof(control));
  struct msghdr m = {};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  if (nfds > 0 && !msg.empty()) {
    m.msg_control = control.buf;
    m.msg_controllen = CMSG_SPACE(nfds * sizeof(int));
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(nfds * sizeof(int));
    memcpy(CMSG_DATA(c), fds, nfds * sizeof(int));
  }
  if (!msg.empty())
    sendmsg(fd, &m, MSG_NOSIGNAL);
  // A valid open proves its descriptor by a round trip first: the write
  // side stays open until the answer is in.
  struct pollfd p = {fd, POLLIN, 0};
  char buf[4096];
  if (attach == 1 || attach == 4) {
    if (poll(&p, 1, 10000) > 0)
      (void)!recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
  }
  shutdown(fd, SHUT_WR);
  while (poll(&p, 1, 10000) > 0 && recv(fd, buf, sizeof(buf), 0) > 0) {
  }
  close(fd);
}

void play(session &s, input_reader &r) {
  for (int ops = 0; !r.done() && ops < 24; ops++) {
    switch (r.u8() % 6) {
    case 0:
      if (s.controls.size() < 4) {
        int fd = zlvc_open(s.dir.c_str(), O_CLOEXEC);
        if (fd >= 0)
          s.controls.push_back(fd);
      }
      break;
    case 1: raw_request(s, r); break;
    case 2: {
      int fd = s.control_at(r);
      uint32_t cmd = safe_cmd(r);
      uint64_t arg = safe_arg(r);
      (void)zlvc_ioctl(fd >= 0 ? fd : s.unrelated, cmd, (unsigned long)arg);
      break;
    }
    case 3:
      if (!s.controls.empty()) {
        size_t k = r.u8() % s.controls.size();
        zlvc_close(s.controls[k]);
        s.controls.erase(s.controls.begin() + (long)k);
      }
      break;
    case 4: {
      char *text = nullptr;
      unsigned long long next;
      if (r.u8() & 1 ? zlvc_status(s.dir.c_str(), &text) == 0
                     : zlvc_log(s.dir.c_str(), r.u32(), &text, &next) == 0)
        free(text);
      break;
    }
    case 5: {
      char name[16] = {};
      r.bytes(name, sizeof(name) - 1);
      zlvc_device info;
      (void)zlvc_device_info(s.dir.c_str(), name, &info);
      break;
    }
    }
  }
}

// The server's count of opens, from its status.
long opens(const session &s) {
  char *text = nullptr;
  if (zlvc_status(s.dir.c_str(), &text) != 0)
    fail("no status");
  const char *at = strstr(text, "\"control_opens\":");
  long n = at ? strtol(at + strlen("\"control_opens\":"), nullptr, 10) : -1;
  free(text);
  return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Kept for the whole run, removed when the fuzzer ends in any way.
  static const zlvhost::temp_dir state("zlvpfuzz-", "/tmp");
  if (!state.ok())
    fail("no state directory");
  const std::string &dir = state.path();
  emu::boot();
  if (emu::insmod("zlvdriver") != 0)
    fail("driver did not load");
  zlvd::control_config config;
  config.state_dir = dir;
  std::string error;
  if (zlvd::control_start(config, &error) != 0)
    fail("control_start: " + error);

  session s;
  s.dir = dir;
  s.unrelated = open("/dev/null", O_RDONLY | O_CLOEXEC);
  input_reader r(data, size);
  play(s, r);
  for (int fd : s.controls)
    zlvc_close(fd);
  close(s.unrelated);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (opens(s) != 0)
    if (std::chrono::steady_clock::now() > deadline)
      fail("an open outlived its descriptors");
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));

  zlvd::control_stop();
  int ret = emu::rmmod("zlvdriver");
  if (ret != 0)
    fail("rmmod: " + std::to_string(ret));
  std::vector<std::string> warnings = emu::take_warnings();
  if (!warnings.empty())
    fail("warning: " + warnings[0]);
  emu::shutdown();
  if (emu::mem_outstanding() != 0)
    fail("leak: " + emu::mem_report());
  return 0;
}
