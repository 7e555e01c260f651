/* zlv-agent: a backup agent for zlvdriver in plain C, against zlvdriver.h
 * and libc only. It is meant to be read: every step an agent takes with the
 * driver is here, in order, with nothing else around it.
 *
 *   zlv-agent [-b DIR] [-i SECONDS] [-d] DEVICE FULL_IMAGE [INCR_IMAGE]
 *
 * Full backup of DEVICE (a mounted block device, e.g. /dev/sdb1) into
 * FULL_IMAGE: start a snapshot session with change tracking, donate a worker
 * thread that serves the session from its own backing file, copy the
 * snapshot device /dev/zlvN into the image, stop. With INCR_IMAGE, wait
 * SECONDS (default 5) while the driver records the writes, take a second
 * snapshot, and build INCR_IMAGE from a copy of FULL_IMAGE with only the
 * recorded ranges read from the new snapshot device.
 *
 * Build: cc -Wall -Wextra -O2 -I zlvdriver -o zlv-agent examples/agent/zlv_agent.c -pthread
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "zlvdriver.h"

#define CONTROL_DEVICE "/dev/zlvdriver"
#define WORKER_BUFFER (1 << 20) /* staging buffer donated with the worker */
#define COPY_CHUNK (1 << 20)
#define RECORD_BATCH 4096

static const char *prog = "zlv-agent";
static volatile sig_atomic_t interrupted;

static void on_signal(int sig) {
  (void)sig;
  interrupted = 1;
}

static void say(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "%s: ", prog);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
}

/* The driver answers -e as errno e; its -1 (EPERM) means "see the kernel log". */
static int ctl_ioctl(int ctl, unsigned long cmd, void *arg, const char *what) {
  int ret = ioctl(ctl, cmd, arg);
  if (ret < 0)
    say("%s failed: %s (errno %d)", what, strerror(errno), errno);
  return ret;
}

/* --- the fallback request function ------------------------------------- */

/* Multi-queue disks have no request function of their own: the driver is
 * told blk_mq_make_request's distance from printk, read from kallsyms. */
static void set_default_request_fn(int ctl) {
  FILE *f = fopen("/proc/kallsyms", "r");
  if (!f) {
    say("warning: /proc/kallsyms: %s; multi-queue disks cannot be snapshotted", strerror(errno));
    return;
  }
  char line[512];
  uint64_t printk_addr = 0, mq_addr = 0;
  while (fgets(line, sizeof line, f)) {
    unsigned long long addr;
    char type, name[256], module[256];
    int n = sscanf(line, "%llx %c %255s %255s", &addr, &type, name, module);
    if (n != 3) /* a module's symbol (n == 4) is not the kernel's */
      continue;
    if (!printk_addr && strcmp(name, "printk") == 0)
      printk_addr = addr;
    else if (!mq_addr && strcmp(name, "blk_mq_make_request") == 0)
      mq_addr = addr;
  }
  fclose(f);
  if (!printk_addr || !mq_addr) {
    say("warning: printk or blk_mq_make_request missing from /proc/kallsyms");
    return;
  }
  uint64_t offset = mq_addr - printk_addr;
  ctl_ioctl(ctl, SetDefaultRequestFn, &offset, "SetDefaultRequestFn");
}

/* --- a session and its donated worker ---------------------------------- */

struct session {
  snap_shot_request req; /* the start request, then StartZV2's reply */
  char backing[4096];
  int backing_fd;
  void *buffer;
  pthread_t worker;
  int worker_started;
  int worker_result, worker_errno;
  int ctl;
};

/* The donated thread: RunIOThread serves the session from this thread and
 * returns only when the session ends. */
static void *worker_main(void *arg) {
  struct session *s = arg;
  zn_thread_info info;
  memset(&info, 0, sizeof info);
  info.id = s->req.id;
  info.session_id = s->req.id;
  info.file_fd = s->backing_fd;
  info.buffer_size = WORKER_BUFFER;
  info.user_addr = (uint64_t)(uintptr_t)s->buffer;
  s->worker_result = ioctl(s->ctl, RunIOThread, &info);
  s->worker_errno = errno;
  return NULL;
}

static void copy_field(char *dst, size_t cap, const char *src) {
  snprintf(dst, cap, "%s", src);
}

static int stop_session(struct session *s);

static int start_session(struct session *s, int ctl, const char *device, dev_t dev, const char *backing) {
  memset(s, 0, sizeof *s);
  s->ctl = ctl;
  s->backing_fd = -1;
  copy_field(s->backing, sizeof s->backing, backing);
  s->req.major = (int32_t)major(dev);
  s->req.minor = (int32_t)minor(dev);
  s->req.mode = MODE_CHANGE_TRACKING | USER_SPACE_FILE;
  const char *base = strrchr(device, '/');
  copy_field(s->req.device_name, sizeof s->req.device_name, base ? base + 1 : device);
  copy_field(s->req.device_path, sizeof s->req.device_path, device);
  copy_field(s->req.backing_file, sizeof s->req.backing_file, backing);
  copy_field(s->req.backing_dev, sizeof s->req.backing_dev, "host");

  /* The driver flushes and freezes the device for a moment here. */
  if (ioctl(ctl, StartZV2, &s->req) < 0) {
    int e = errno;
    if (s->req.id == -2)
      say("StartZV2 failed: backing file %s is in use by another session", backing);
    else
      say("StartZV2 failed for %s: %s (errno %d); the kernel log says why", device, strerror(e), e);
    return -1;
  }
  double froze = (double)s->req.sec_froze + (double)s->req.nsec_froze / 1e9;
  say("session %d started on %s (%d,%d), frozen for %.3f ms", s->req.id, device, s->req.major, s->req.minor,
      froze * 1e3);

  /* The worker does all backing-file I/O on our descriptor, through our buffer. */
  s->backing_fd = open(backing, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (s->backing_fd < 0)
    say("backing file %s: %s", backing, strerror(errno));
  if (s->backing_fd >= 0 && posix_memalign(&s->buffer, 4096, WORKER_BUFFER) != 0) {
    say("no memory for the worker's buffer");
    s->buffer = NULL;
  }
  if (s->buffer && pthread_create(&s->worker, NULL, worker_main, s) == 0)
    s->worker_started = 1;
  if (!s->worker_started) {
    /* No worker will come: the driver gives the session up. */
    ioctl(ctl, NoThreadShutdown, &s->req);
    stop_session(s);
    return -1;
  }
  /* Wait (up to 30 s) until the worker has attached; NoThreadShutdown then
   * changes nothing, but stops a session whose worker was turned away. */
  int waited = ctl_ioctl(ctl, ThreadWaitTimeout, &s->req, "ThreadWaitTimeout");
  if (ioctl(ctl, NoThreadShutdown, &s->req) < 0 || waited < 0) {
    say("the worker of session %d did not attach", s->req.id);
    stop_session(s);
    return -1;
  }
  return 0;
}

/* StopZV, then the worker leaves the driver. A snapshot device that another
 * process still holds open makes the driver refuse after about 5 s. */
static int stop_session(struct session *s) {
  int ret = 0;
  snap_shot_request stop;
  memset(&stop, 0, sizeof stop);
  stop.id = s->req.id;
  if (s->req.id > 0 && ioctl(s->ctl, StopZV, &stop) < 0) {
    say("StopZV of session %d failed: %s; is /dev/zlv%d still open or mounted?", s->req.id, strerror(errno),
        s->req.id);
    return -1;
  }
  if (s->worker_started) {
    pthread_join(s->worker, NULL);
    s->worker_started = 0;
    if (s->worker_result < 0) {
      say("the worker of session %d ended with %s", s->req.id, strerror(s->worker_errno));
      ret = -1;
    }
  }
  if (s->backing_fd >= 0) {
    close(s->backing_fd);
    unlink(s->backing); /* meaningless without the driver's map of it */
    s->backing_fd = -1;
  }
  free(s->buffer);
  s->buffer = NULL;
  return ret;
}

/* GetSessionError: empty while the session is healthy. */
static int session_failed(int ctl, int id) {
  get_string gs;
  memset(&gs, 0, sizeof gs);
  gs.id = id;
  if (ioctl(ctl, GetSessionError, &gs) < 0 || gs.string[0] == '\0')
    return 0;
  say("session %d failed: %s", id, gs.string);
  return 1;
}

/* --- copies ------------------------------------------------------------ */

static int write_all(int fd, const char *buf, size_t len, off_t pos) {
  while (len > 0) {
    ssize_t n = pwrite(fd, buf, len, pos);
    if (n < 0 && errno == EINTR && !interrupted)
      continue;
    if (n <= 0)
      return -1;
    buf += n;
    len -= (size_t)n;
    pos += n;
  }
  return 0;
}

/* len bytes at pos from `from` to `to`: 0, or -1 with errno set. */
static int copy_range(int from, int to, char *buf, off_t pos, uint64_t len) {
  while (len > 0) {
    if (interrupted) {
      errno = EINTR;
      return -1;
    }
    size_t want = len < COPY_CHUNK ? (size_t)len : COPY_CHUNK;
    ssize_t n = pread(from, buf, want, pos);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return -1;
    if (n == 0) {
      errno = EIO; /* the device ended early */
      return -1;
    }
    if (write_all(to, buf, (size_t)n, pos) < 0)
      return -1;
    pos += n;
    len -= (uint64_t)n;
  }
  return 0;
}

/* A line at every tenth of the copy. */
static void progress(const char *what, uint64_t done, uint64_t total) {
  static int shown = -1;
  int tenth = total ? (int)(done * 10 / total) : 10;
  if (tenth == shown)
    return;
  shown = tenth == 10 ? -1 : tenth;
  fprintf(stderr, "%s: %s %llu/%llu MiB\n", prog, what, (unsigned long long)(done >> 20),
          (unsigned long long)(total >> 20));
}

/* The whole snapshot device into a new image. */
static int copy_device(const char *snapshot, const char *image) {
  int in = open(snapshot, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    say("%s: %s", snapshot, strerror(errno));
    return -1;
  }
  off_t size = lseek(in, 0, SEEK_END);
  int out = open(image, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  char *buf = malloc(COPY_CHUNK);
  int ret = -1;
  if (size < 0 || out < 0 || !buf) {
    say("%s: %s", size < 0 ? snapshot : image, strerror(errno));
    goto out;
  }
  for (off_t pos = 0; pos < size; pos += COPY_CHUNK) {
    uint64_t len = (uint64_t)(size - pos) < COPY_CHUNK ? (uint64_t)(size - pos) : COPY_CHUNK;
    if (copy_range(in, out, buf, pos, len) < 0) {
      say("copying %s to %s: %s", snapshot, image, strerror(errno));
      goto out;
    }
    progress("copied", (uint64_t)pos + len, (uint64_t)size);
  }
  ret = fsync(out);
out:
  free(buf);
  if (out >= 0)
    close(out);
  close(in);
  return ret;
}

/* The same copy by a child process: the driver lets the session's starter
 * and its descendants open the snapshot device, and refuses anyone else. */
static int copy_device_dd(const char *snapshot, const char *image) {
  char in[4200], out[4200];
  snprintf(in, sizeof in, "if=%s", snapshot);
  snprintf(out, sizeof out, "of=%s", image);
  pid_t pid = fork();
  if (pid < 0) {
    say("fork: %s", strerror(errno));
    return -1;
  }
  if (pid == 0) {
    execlp("dd", "dd", in, out, "bs=1M", "conv=fsync", "status=none", (char *)NULL);
    _exit(127);
  }
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR)
      return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    say("dd of %s failed (status %d)", snapshot, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return -1;
  }
  return 0;
}

/* --- change records ---------------------------------------------------- */

struct ranges {
  uint64_t (*r)[2]; /* start sector, sector count */
  size_t n, cap;
};

/* Every queued record of (major, minor). The unblock makes the fetch return
 * with what is queued instead of waiting for a full batch. 0, or -1 when
 * the driver lost records (a full backup is then needed). */
static int drain_changes(int ctl, dev_t dev, struct ranges *out) {
  change_record_usr_v2 *batch = calloc(RECORD_BATCH, sizeof *batch);
  int complete = 1, ret = 0;
  if (!batch)
    return -1;
  for (;;) {
    change_recrod_request_v2 req;
    memset(&req, 0, sizeof req);
    req.size = RECORD_BATCH;
    req.cru = batch;
    if (ioctl(ctl, UnblockChangeRecords, 0) < 0 ||
        (ret = ctl_ioctl(ctl, GetChangedRecordsV2, &req, "GetChangedRecordsV2")) < 0) {
      complete = 0;
      break;
    }
    if (!req.tracking)
      complete = 0;
    for (int i = 0; i < ret; i++) {
      if (batch[i].major != major(dev) || batch[i].minor != minor(dev))
        continue;
      if (out->n == out->cap) {
        size_t cap = out->cap ? out->cap * 2 : 1024;
        void *r = realloc(out->r, cap * sizeof *out->r);
        if (!r) {
          free(batch);
          return -1;
        }
        out->r = r;
        out->cap = cap;
      }
      out->r[out->n][0] = batch[i].start_sector;
      out->r[out->n][1] = batch[i].num_sectors;
      out->n++;
    }
    if (ret < RECORD_BATCH)
      break;
  }
  free(batch);
  return complete ? 0 : -1;
}

/* A copy of base with every recorded range read from the snapshot over it. */
static int build_incremental(const char *snapshot, const char *base, const char *image, const struct ranges *c,
                             uint64_t *bytes) {
  int in = open(snapshot, O_RDONLY | O_CLOEXEC);
  int from = open(base, O_RDONLY | O_CLOEXEC);
  int out = open(image, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  char *buf = malloc(COPY_CHUNK);
  int ret = -1;
  off_t size = in >= 0 ? lseek(in, 0, SEEK_END) : -1;
  struct stat st;
  if (in < 0 || from < 0 || out < 0 || !buf || size < 0 || fstat(from, &st) < 0) {
    say("opening %s, %s or %s: %s", snapshot, base, image, strerror(errno));
    goto out;
  }
  if (st.st_size != size) {
    say("%s holds %lld bytes, the device %lld: not a backup of this device", base, (long long)st.st_size,
        (long long)size);
    goto out;
  }
  if (copy_range(from, out, buf, 0, (uint64_t)size) < 0) {
    say("copying %s: %s", base, strerror(errno));
    goto out;
  }
  *bytes = 0;
  for (size_t i = 0; i < c->n; i++) {
    uint64_t pos = c->r[i][0] * 512, len = c->r[i][1] * 512;
    if (pos >= (uint64_t)size)
      continue;
    if (len > (uint64_t)size - pos)
      len = (uint64_t)size - pos;
    if (copy_range(in, out, buf, (off_t)pos, len) < 0) {
      say("copying changed sectors from %s: %s", snapshot, strerror(errno));
      goto out;
    }
    *bytes += len;
  }
  ret = fsync(out);
out:
  free(buf);
  if (out >= 0)
    close(out);
  if (from >= 0)
    close(from);
  if (in >= 0)
    close(in);
  return ret;
}

/* --- main -------------------------------------------------------------- */

static void usage(void) {
  fprintf(stderr,
          "usage: %s [-b DIR] [-i SECONDS] [-d] DEVICE FULL_IMAGE [INCR_IMAGE]\n"
          "  full backup of the mounted block device DEVICE into FULL_IMAGE; with INCR_IMAGE, an\n"
          "  incremental one SECONDS later (default 5) from the driver's change records\n"
          "  -b DIR   directory of the backing files (default: that of FULL_IMAGE; not on DEVICE)\n"
          "  -d       copy the snapshot device with a forked dd instead of our own reads\n",
          prog);
}

int main(int argc, char **argv) {
  const char *backing_dir = NULL;
  int interval = 5, use_dd = 0, opt;
  while ((opt = getopt(argc, argv, "b:i:dh")) != -1) {
    switch (opt) {
    case 'b': backing_dir = optarg; break;
    case 'i': interval = atoi(optarg); break;
    case 'd': use_dd = 1; break;
    case 'h': usage(); return 0;
    default: usage(); return 2;
    }
  }
  if (argc - optind < 2 || argc - optind > 3 || interval < 0) {
    usage();
    return 2;
  }
  const char *device = argv[optind], *full = argv[optind + 1];
  const char *incr = argc - optind == 3 ? argv[optind + 2] : NULL;

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);

  struct stat st;
  if (stat(device, &st) < 0) {
    say("%s: %s", device, strerror(errno));
    return 1;
  }
  if (!S_ISBLK(st.st_mode)) {
    say("%s: not a block device", device);
    return 1;
  }
  char dir[4096], backing[4200], snapshot[64];
  if (!backing_dir) {
    copy_field(dir, sizeof dir, full);
    char *slash = strrchr(dir, '/');
    if (slash)
      *slash = '\0';
    else
      copy_field(dir, sizeof dir, ".");
    backing_dir = dir;
  }

  int ctl = open(CONTROL_DEVICE, O_RDWR | O_CLOEXEC);
  if (ctl < 0) {
    say("%s: %s%s", CONTROL_DEVICE, strerror(errno), errno == ENOENT ? " (is zlvdriver loaded?)" : "");
    return 1;
  }
  version_info vi;
  if (ctl_ioctl(ctl, GetVersion, &vi, "GetVersion") < 0)
    return 1;
  say("zlvdriver %llu.%llu.%llu build %llu", (unsigned long long)vi.major, (unsigned long long)vi.minor,
      (unsigned long long)vi.maint, (unsigned long long)vi.build);
  set_default_request_fn(ctl);

  /* Full backup. Change tracking starts with this session and goes on after it. */
  struct session s;
  snprintf(backing, sizeof backing, "%s/zlv-agent-%d.cow", backing_dir, (int)getpid());
  if (start_session(&s, ctl, device, st.st_rdev, backing) < 0)
    return 1;
  snprintf(snapshot, sizeof snapshot, "/dev/zlv%d", s.req.id);
  int failed = (use_dd ? copy_device_dd : copy_device)(snapshot, full) < 0;
  failed |= session_failed(ctl, s.req.id);
  failed |= stop_session(&s) < 0;
  if (failed || interrupted) {
    say("full backup of %s failed", device);
    return 1;
  }
  printf("full: %s -> %s\n", snapshot, full);
  if (!incr)
    return 0;

  /* Incremental: the records of every write since the first session. We
   * hold the control device open all along: its last close discards them. */
  struct timespec ts = {interval, 0};
  while (nanosleep(&ts, &ts) < 0 && errno == EINTR && !interrupted)
    ;
  struct ranges changed = {NULL, 0, 0};
  uint64_t bytes = 0;
  /* A new session clears a lost-records mark, so look at it before. */
  if (!interrupted && drain_changes(ctl, st.st_rdev, &changed) < 0) {
    say("the driver lost change records of %s: take a full backup", device);
    return 1;
  }
  if (interrupted || start_session(&s, ctl, device, st.st_rdev, backing) < 0)
    return 1;
  snprintf(snapshot, sizeof snapshot, "/dev/zlv%d", s.req.id);
  /* Records queued up to now cover the frozen point; later ones only add. */
  if (drain_changes(ctl, st.st_rdev, &changed) < 0) {
    say("the driver lost change records of %s: take a full backup", device);
    failed = 1;
  }
  failed = failed || build_incremental(snapshot, full, incr, &changed, &bytes) < 0;
  failed |= session_failed(ctl, s.req.id);
  failed |= stop_session(&s) < 0;
  free(changed.r);
  if (failed || interrupted) {
    say("incremental backup of %s failed", device);
    return 1;
  }
  printf("incremental: %s -> %s, %zu records, %llu bytes read\n", snapshot, incr, changed.n,
         (unsigned long long)bytes);
  close(ctl);
  return 0;
}
