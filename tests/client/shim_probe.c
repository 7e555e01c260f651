/* A plain C program that makes the libc calls an agent makes, one step per
 * argument, and prints one line per step, for the shim's tests to run
 * with and without LD_PRELOAD. Built by cc against zlvdriver.h and libc. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zlvdriver.h"

/* The argument type's size is encoded in the request number, while the kernel stores a 64-bit byte
   count, which is why the size step passes a uint64_t. */
#define BLKGETSIZE64_ _IOR(0x12, 114, size_t)

/* Allocations counted while `counting`: this program's malloc stands for
 * libc's in every library it loads, the shim's included. */
extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
/* Nothing sets allocations back to zero, so a second noalloc step in one run prints the running
   total. */
static volatile int counting, allocations;
/* Forwarding to __libc_malloc avoids recursing into this definition, and since the block still
   comes from glibc's heap, free needs no replacement. */
void *malloc(size_t n) {
  if (counting)
    allocations++;
  return __libc_malloc(n);
}
void *calloc(size_t a, size_t b) {
  if (counting)
    allocations++;
  return __libc_calloc(a, b);
}
void *realloc(void *p, size_t n) {
  if (counting)
    allocations++;
  return __libc_realloc(p, n);
}

/* An unlisted error such as 22 becomes "errno22" in a static buffer that the next unlisted one
   overwrites, so use the result before calling again. */
static const char *err_name(int e) {
  switch (e) {
  case ENOENT: return "ENOENT";
  case EPERM: return "EPERM";
  case EACCES: return "EACCES";
  case ENOTTY: return "ENOTTY";
  case EBADF: return "EBADF";
  case EFAULT: return "EFAULT";
  default: {
    static char buf[16];
    snprintf(buf, sizeof buf, "errno%d", e);
    return buf;
  }
  }
}

/* Callers make the stat call in the argument list, so errno is still that call's when ret is
   negative; st is read only on success. */
static void print_stat(const char *step, int ret, const struct stat *st) {
  if (ret < 0) {
    printf("%s -1 %s\n", step, err_name(errno));
    return;
  }
  const char *type = S_ISBLK(st->st_mode) ? "blk" : S_ISCHR(st->st_mode) ? "chr" : S_ISREG(st->st_mode) ? "reg" : "other";
  if (S_ISBLK(st->st_mode) || S_ISCHR(st->st_mode))
    printf("%s %s %u:%u\n", step, type, major(st->st_rdev), minor(st->st_rdev));
  else
    printf("%s %s\n", step, type);
}

/* Fills out on failure too, for example "-1 EBADF" for a descriptor of -1, so callers may print it
   without checking the result. */
static int version(int fd, char *out, size_t cap) {
  version_info vi;
  memset(&vi, 0, sizeof vi);
  if (ioctl(fd, GetVersion, &vi) < 0)
    return snprintf(out, cap, "-1 %s", err_name(errno)), -1;
  snprintf(out, cap, "%llu.%llu.%llu.%llu", (unsigned long long)vi.major, (unsigned long long)vi.minor,
           (unsigned long long)vi.maint, (unsigned long long)vi.build);
  return 0;
}

static int control_fd = -1;
/* Stays -2 until the handler has run, then holds 1 for success or 0 for failure. */
static volatile sig_atomic_t handler_result = -2;

/* A signal handler may take the shim's paths: ioctl and close on the control device. */
static void on_alarm(int sig) {
  (void)sig;
  version_info vi;
  /* 414 is the third part of the version the daemon test expects, 4.18.414.269. The handler only
     records its result, because printf is not async-signal-safe. */
  int ok = ioctl(control_fd, GetVersion, &vi) == 0 && vi.maint == 414;
  handler_result = ok && close(control_fd) == 0;
}

/* Eight of these share one descriptor, making 400 queries in all; each returns its failure count
   through the pointer that pthread_join hands back. */
static void *thread_main(void *arg) {
  int fd = *(int *)arg, bad = 0;
  char v[64];
  for (int i = 0; i < 50; i++)
    bad += version(fd, v, sizeof v) != 0;
  return (void *)(intptr_t)bad;
}

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    /* Steps that take a path advance i once more to consume it: in "stat /dev/null version", stat
       uses two arguments and version one. A path step given last gets "". */
    const char *step = argv[i], *path = i + 1 < argc ? argv[i + 1] : "";
    struct stat st;
    char v[64];
    if (!strcmp(step, "open") || !strcmp(step, "openat") || !strcmp(step, "open64")) {
      int fd = !strcmp(step, "open")     ? open(path, O_RDONLY)
               : !strcmp(step, "openat") ? openat(AT_FDCWD, path, O_RDONLY)
                                         : open64(path, O_RDONLY);
      if (fd < 0)
        printf("%s -1 %s\n", step, err_name(errno));
      else
        printf("%s ok\n", step), close(fd);
      i++;
    } else if (!strcmp(step, "fopen")) {
      FILE *f = fopen(path, "r");
      if (!f)
        printf("fopen NULL %s\n", err_name(errno));
      else
        printf("fopen ok\n"), fclose(f);
      i++;
    } else if (!strcmp(step, "stat")) {
      print_stat("stat", stat(path, &st), &st), i++;
    } else if (!strcmp(step, "lstat")) {
      print_stat("lstat", lstat(path, &st), &st), i++;
    } else if (!strcmp(step, "fstatat")) {
      print_stat("fstatat", fstatat(AT_FDCWD, path, &st, 0), &st), i++;
    } else if (!strcmp(step, "statx")) {
      struct statx sx;
      int ret = statx(AT_FDCWD, path, 0, STATX_BASIC_STATS, &sx);
      memset(&st, 0, sizeof st);
      /* Only the mode and device number are carried over, as print_stat reads nothing else; after
         a failed statx it looks at ret and errno alone. */
      st.st_mode = sx.stx_mode;
      st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
      print_stat("statx", ret, &st), i++;
    } else if (!strcmp(step, "fstat")) {
      int fd = open(path, O_RDONLY);
      /* A failed open is passed on as -1 so that its errno is printed; closing waits until after
         the print for the same reason. */
      print_stat("fstat", fd < 0 ? -1 : fstat(fd, &st), &st);
      if (fd >= 0)
        close(fd);
      i++;
    } else if (!strcmp(step, "size")) {
      int fd = open(path, O_RDONLY);
      uint64_t size = 0;
      if (fd < 0 || ioctl(fd, BLKGETSIZE64_, &size) < 0)
        printf("size -1 %s\n", err_name(errno));
      else
        printf("size %llu\n", (unsigned long long)size);
      if (fd >= 0)
        close(fd);
      i++;
    } else if (!strcmp(step, "version")) {
      int fd = open("/dev/zlvdriver", O_RDWR);
      if (fd < 0)
        printf("version -1 %s\n", err_name(errno));
      else
        version(fd, v, sizeof v), printf("version %s\n", v), close(fd);
    } else if (!strcmp(step, "fork-version")) {
      /* The child uses the descriptor it inherited, then a dup of it. */
      int fd = open("/dev/zlvdriver", O_RDWR);
      /* Output to a pipe is buffered, so lines still pending at the fork would be copied into the
         child and printed twice. */
      fflush(stdout);
      pid_t pid = fork();
      if (pid == 0) {
        int d = dup(fd);
        char a[64], b[64];
        version(fd, a, sizeof a), version(d, b, sizeof b);
        printf("child %s %s\n", a, b);
        /* _exit skips the stdio flush, so without this the child's line would be lost. */
        fflush(stdout);
        _exit(0);
      }
      int status;
      /* Waiting keeps the child's line ahead of the parent's, and makes the parent's query run
         after the child has exited and its copies of the descriptor are gone. */
      waitpid(pid, &status, 0);
      version(fd, v, sizeof v);
      printf("parent %s\n", v);
      close(fd);
    } else if (!strcmp(step, "threads")) {
      int fd = open("/dev/zlvdriver", O_RDWR), bad = 0;
      pthread_t t[8];
      for (int k = 0; k < 8; k++)
        pthread_create(&t[k], NULL, thread_main, &fd);
      for (int k = 0; k < 8; k++) {
        void *r;
        pthread_join(t[k], &r);
        bad += (int)(intptr_t)r;
      }
      printf("threads %s\n", fd >= 0 && bad == 0 ? "ok" : "failed");
      close(fd);
    } else if (!strcmp(step, "signal")) {
      control_fd = open("/dev/zlvdriver", O_RDWR);
      signal(SIGALRM, on_alarm);
      /* raise returns only after the handler has run, so handler_result is settled when it is read
         below. */
      raise(SIGALRM);
      printf("signal %s\n", handler_result == 1 ? "ok" : "failed");
    } else if (!strcmp(step, "noalloc")) {
      /* What a signal handler may call on the driver's paths allocates nothing. */
      int fd = open("/dev/zlvdriver", O_RDWR);
      version_info vi;
      /* Counting covers only the calls under test; it must be off again before printf, which may
         allocate the stdout buffer. */
      counting = 1;
      int ok = fd >= 0 && ioctl(fd, GetVersion, &vi) == 0 && fstat(fd, &st) == 0;
      /* A path of "-" limits the step to the control device; any other path must open as a block
         device for the result to be ok. */
      if (strcmp(path, "-") != 0) { /* a device too */
        int dev = open(path, O_RDONLY);
        ok = ok && dev >= 0 && fstat(dev, &st) == 0 && S_ISBLK(st.st_mode) && close(dev) == 0;
        ok = ok && stat(path, &st) == 0;
      }
      ok = ok && stat("/dev/zlvdriver", &st) == 0 && close(fd) == 0;
      counting = 0;
      printf("noalloc %s %d\n", ok ? "ok" : "failed", allocations);
      i++;
    } else if (!strcmp(step, "kallsyms")) {
      FILE *f = fopen("/proc/kallsyms", "r");
      char line[512];
      int found = 0;
      /* The leading space ties the match to the start of a symbol name, so a longer name merely
         ending in this text does not count. */
      while (f && fgets(line, sizeof line, f))
        found |= strstr(line, " blk_mq_make_request") != NULL;
      printf("kallsyms %s\n", found ? "found" : "missing");
      if (f)
        fclose(f);
    } else {
      /* A stray path where a step is expected also ends here, with status 2 and the remaining
         steps not run. */
      fprintf(stderr, "shim_probe: unknown step %s\n", step);
      return 2;
    }
  }
  /* Failed steps still exit with 0; callers must compare the printed lines to detect them. */
  return 0;
}
