/* A host program that is not linked with the platform: it drives zlvd's control device through
   libzlvclient only, for the daemon tests. Each command prints what it saw on stdout, one line per
   step, and exits 0 when it ran (the test judges the lines).
     version DIR                 GetVersion: "version 4.18.414.269"
     fault DIR                   GetVersion on an unmapped and on a half-mapped record
     foreign DIR PID             ioctl requests that name thread PID, then this thread
     reopen DIR                  an open that hands over an open control descriptor
     fetch DIR                   "ready", then a fetch of change records that waits
     worker DIR MAJ MIN BACKING  starts a session, donates a worker, "session N", waits forever
     fork DIR                    the descriptor in a forked child, then in the parent
     hold DIR                    "open", holds a dup'd control descriptor until stdin ends
     raw DIR                     "ready", then for each stdin line "HEX" sends those bytes on a new
                                 connection and says "reply" or "closed" */
#define _GNU_SOURCE
#include "client/zlvclient.h"
#include "client/zlvproto.h"
#include "zlvdriver/zlvdriver.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

static void say(const char *fmt, long a) {
  printf(fmt, a);
  printf("\n");
  fflush(stdout);
}

static int open_or_die(const char *dir) {
  int fd = zlvc_open(dir, O_CLOEXEC);
  if (fd < 0) {
    say("open %ld", fd);
    exit(1);
  }
  return fd;
}

static int cmd_version(const char *dir) {
  int fd = open_or_die(dir);
  version_info vi;
  memset(&vi, 0, sizeof vi);
  long r = zlvc_ioctl(fd, GetVersion, (unsigned long)&vi);
  if (r != 0) {
    say("ioctl %ld", r);
    return 1;
  }
  printf("version %llu.%llu.%llu.%llu\n", (unsigned long long)vi.major, (unsigned long long)vi.minor,
         (unsigned long long)vi.maint, (unsigned long long)vi.build);
  return zlvc_close(fd) == 0 ? 0 : 1;
}

static int cmd_fault(const char *dir) {
  int fd = open_or_die(dir);
  char *m = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED || munmap(m + 4096, 4096) != 0)
    return 1;
  say("unmapped %ld", zlvc_ioctl(fd, GetVersion, (unsigned long)(m + 4096)));
  memset(m, 0, 4096);
  say("half %ld", zlvc_ioctl(fd, GetVersion, (unsigned long)(m + 4096 - 16)));
  uint64_t first;
  memcpy(&first, m + 4096 - 16, sizeof first);
  say("half-first %ld", (long)first);
  return 0;
}

/* One request of op naming thread tid, with descriptor ctl: the reply's result, or "closed". */
static void send_request_with(const char *dir, int op, int ctl, int tid, const char *label);

static void foreign_request(const char *dir, int ctl, int tid, const char *label) {
  send_request_with(dir, ZLVP_IOCTL, ctl, tid, label);
}

static void send_request_with(const char *dir, int op, int ctl, int tid, const char *label) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  zlvc_socket_path(dir, addr.sun_path, sizeof addr.sun_path);
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(s, (struct sockaddr *)&addr, sizeof addr) != 0) {
    printf("%s connect failed\n", label);
    return;
  }
  version_info vi;
  memset(&vi, 0, sizeof vi);
  struct zlvp_request req;
  memset(&req, 0, sizeof req);
  req.magic = ZLVP_MAGIC;
  req.version = ZLVP_VERSION;
  req.op = (uint16_t)op;
  req.tid = tid;
  if (op == ZLVP_IOCTL) {
    req.cmd = GetVersion;
    req.arg = (uint64_t)(uintptr_t)&vi;
  }
  struct iovec iov = {&req, sizeof req};
  union {
    char buf[CMSG_SPACE(sizeof(int))];
    struct cmsghdr align;
  } control;
  memset(&control, 0, sizeof control);
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.buf;
  msg.msg_controllen = sizeof control.buf;
  struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &ctl, sizeof(int));
  sendmsg(s, &msg, MSG_NOSIGNAL);
  struct zlvp_reply rep;
  ssize_t n = recv(s, &rep, sizeof rep, MSG_WAITALL);
  if (n == (ssize_t)sizeof rep)
    printf("%s reply %lld major %llu\n", label, (long long)rep.result, (unsigned long long)vi.major);
  else
    printf("%s closed\n", label);
  fflush(stdout);
  close(s);
}

static int cmd_foreign(const char *dir, int pid) {
  int fd = open_or_die(dir);
  foreign_request(dir, fd, pid, "other");
  foreign_request(dir, fd, (int)syscall(SYS_gettid), "own");
  return 0;
}

/* An open that hands over an open control descriptor instead of its own connection. */
static int cmd_reopen(const char *dir) {
  int fd = open_or_die(dir);
  send_request_with(dir, ZLVP_OPEN, fd, (int)syscall(SYS_gettid), "reopen");
  version_info vi;
  say("still %ld", zlvc_ioctl(fd, GetVersion, (unsigned long)&vi));
  return 0;
}

static int cmd_fetch(const char *dir) {
  int fd = open_or_die(dir);
  change_record_usr_v2 rec[1];
  change_recrod_request_v2 req;
  memset(&req, 0, sizeof req);
  req.size = 1;
  req.cru = rec;
  say("ready %ld", 0);
  say("fetched %ld", zlvc_ioctl(fd, GetChangedRecordsV2, (unsigned long)&req));
  return 0;
}

struct worker {
  int ctl;
  zn_thread_info info;
  long result;
};

static void *run_worker(void *arg) {
  struct worker *w = arg;
  w->result = zlvc_ioctl(w->ctl, RunIOThread, (unsigned long)&w->info);
  return NULL;
}

static int cmd_worker(const char *dir, int major, int minor, const char *backing) {
  int fd = open_or_die(dir);
  static snap_shot_request req;
  memset(&req, 0, sizeof req);
  req.major = major;
  req.minor = minor;
  req.mode = 1 | 4;
  snprintf(req.device_name, sizeof req.device_name, "probe");
  snprintf(req.backing_file, sizeof req.backing_file, "%s", backing);
  snprintf(req.backing_dev, sizeof req.backing_dev, "host");
  long r = zlvc_ioctl(fd, StartZV2, (unsigned long)&req);
  if (r != 0) {
    say("start %ld", r);
    return 1;
  }
  static struct worker w;
  w.ctl = fd;
  w.info.session_id = req.id;
  w.info.file_fd = open(backing, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  w.info.buffer_size = 1 << 20;
  w.info.user_addr = (uint64_t)(uintptr_t)malloc((size_t)w.info.buffer_size);
  pthread_t t;
  pthread_create(&t, NULL, run_worker, &w);
  r = zlvc_ioctl(fd, ThreadWaitTimeout, (unsigned long)&req);
  if (r != 0) {
    say("wait %ld", r);
    return 1;
  }
  say("session %ld", req.id);
  for (;;)
    pause();
}

static int cmd_fork(const char *dir) {
  int fd = open_or_die(dir);
  int inherited = zlvc_open(dir, 0);
  pid_t child = fork();
  if (child == 0) {
    version_info vi;
    long r = zlvc_ioctl(inherited, GetVersion, (unsigned long)&vi);
    _exit(r == 0 && vi.build == 269 && zlvc_is_control(inherited) ? 0 : 3);
  }
  int status = 0;
  waitpid(child, &status, 0);
  say("child %ld", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  say("is_control %ld", zlvc_is_control(fd));
  say("is_control-stdin %ld", zlvc_is_control(0));
  version_info vi;
  say("parent %ld", zlvc_ioctl(inherited, GetVersion, (unsigned long)&vi));
  say("not-control %ld", zlvc_ioctl(1, GetVersion, (unsigned long)&vi));
  say("bad-fd %ld", zlvc_ioctl(999, GetVersion, (unsigned long)&vi));
  return 0;
}

static int cmd_hold(const char *dir) {
  int fd = open_or_die(dir);
  int copy = dup(fd);
  zlvc_close(fd);
  say("open %ld", copy >= 0);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}

static int hexval(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

static int cmd_raw(const char *dir) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  zlvc_socket_path(dir, addr.sun_path, sizeof addr.sun_path);
  say("ready %ld", 0);
  char line[4096];
  while (fgets(line, sizeof line, stdin) != NULL) {
    unsigned char bytes[2048];
    size_t n = 0;
    for (char *p = line; hexval(p[0]) >= 0 && hexval(p[1]) >= 0 && n < sizeof bytes; p += 2)
      bytes[n++] = (unsigned char)(hexval(p[0]) * 16 + hexval(p[1]));
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(s, (struct sockaddr *)&addr, sizeof addr) != 0) {
      say("connect-failed %ld", errno);
      continue;
    }
    if (n > 0)
      send(s, bytes, n, MSG_NOSIGNAL);
    shutdown(s, SHUT_WR);
    struct zlvp_reply rep;
    ssize_t got = recv(s, &rep, sizeof rep, MSG_WAITALL);
    say(got == (ssize_t)sizeof rep ? "reply %ld" : "closed %ld", got == (ssize_t)sizeof rep ? rep.error : 0);
    close(s);
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 3)
    return 2;
  const char *cmd = argv[1], *dir = argv[2];
  if (strcmp(cmd, "version") == 0)
    return cmd_version(dir);
  if (strcmp(cmd, "fault") == 0)
    return cmd_fault(dir);
  if (strcmp(cmd, "foreign") == 0 && argc == 4)
    return cmd_foreign(dir, atoi(argv[3]));
  if (strcmp(cmd, "fetch") == 0)
    return cmd_fetch(dir);
  if (strcmp(cmd, "reopen") == 0)
    return cmd_reopen(dir);
  if (strcmp(cmd, "worker") == 0 && argc == 6)
    return cmd_worker(dir, atoi(argv[3]), atoi(argv[4]), argv[5]);
  if (strcmp(cmd, "fork") == 0)
    return cmd_fork(dir);
  if (strcmp(cmd, "hold") == 0)
    return cmd_hold(dir);
  if (strcmp(cmd, "raw") == 0)
    return cmd_raw(dir);
  return 2;
}
