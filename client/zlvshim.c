/* libzlvshim.so: runs an unmodified agent binary against zlvd.
 *
 *   LD_PRELOAD=.../libzlvshim.so ZLV_STATE=DIR agent ...
 *
 * The libc calls an agent makes on the driver's paths go to libzlvclient:
 * /dev/zlvdriver opens the daemon's control device (a real descriptor of the
 * process) and ioctl on it reaches the driver; /dev/<name> of a device the
 * daemon serves opens DIR/dev/<name>; /proc/kallsyms opens the platform's
 * listing; stat of those paths, and fstat of their descriptors, report the
 * driver's character and block devices. Everything else goes straight to
 * libc. Nothing here allocates or takes a lock, so every call stays as safe
 * in a signal handler or a fork's child as the libc call it stands for.
 */
#define _GNU_SOURCE
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "client/zlvclient.h"

#define SHIM_EXPORT __attribute__((visibility("default")))
#define PATH_CAP 4096

/* Block-device size queries, as <linux/fs.h> numbers them. */
#define SHIM_BLKGETSIZE _IO(0x12, 96)
#define SHIM_BLKSSZGET _IO(0x12, 104)
#define SHIM_BLKGETSIZE64 _IOR(0x12, 114, size_t)

/* --- libc's own functions ---------------------------------------------- */

/* Resolved at load; a call made before our constructor ran (another
 * library's initialiser) resolves on the spot. */
#define REAL_FNS(X)                                                                                        \
  X(open, int, (const char *, int, ...))                                                                   \
  X(open64, int, (const char *, int, ...))                                                                 \
  X(openat, int, (int, const char *, int, ...))                                                            \
  X(openat64, int, (int, const char *, int, ...))                                                          \
  X(__open_2, int, (const char *, int))                                                                    \
  X(__open64_2, int, (const char *, int))                                                                  \
  X(__openat_2, int, (int, const char *, int))                                                             \
  X(__openat64_2, int, (int, const char *, int))                                                           \
  X(fopen, FILE *, (const char *, const char *))                                                           \
  X(fopen64, FILE *, (const char *, const char *))                                                         \
  X(ioctl, int, (int, unsigned long, ...))                                                                 \
  X(close, int, (int))                                                                                     \
  X(stat, int, (const char *, struct stat *))                                                              \
  X(lstat, int, (const char *, struct stat *))                                                             \
  X(fstat, int, (int, struct stat *))                                                                      \
  X(fstatat, int, (int, const char *, struct stat *, int))                                                 \
  X(statx, int, (int, const char *, int, unsigned int, struct statx *))

#define DECLARE_REAL(name, ret, args)                                                                      \
  typedef ret(*name##_fn) args;                                                                            \
  static name##_fn real_##name;
REAL_FNS(DECLARE_REAL)

static void *resolve(void **slot, const char *name) {
  void *fn = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (!fn) {
    fn = dlsym(RTLD_NEXT, name);
    __atomic_store_n(slot, fn, __ATOMIC_RELEASE);
  }
  return fn;
}
#define REAL(name) ((name##_fn)resolve((void **)&real_##name, #name))

__attribute__((constructor)) static void shim_init(void) {
#define RESOLVE_REAL(name, ret, args) (void)REAL(name);
  REAL_FNS(RESOLVE_REAL)
}

/* A libc call made by libzlvclient itself goes straight through. */
static __thread int in_client __attribute__((tls_model("initial-exec")));

static int fail(int err) {
  errno = err;
  return -1;
}

/* --- which paths are the driver's --------------------------------------- */

/* libc declares some paths never null; a caller may still pass one. */
static int is_empty(const char *path) { return path && !path[0]; }

enum kind { PASS, CONTROL, DEVICE, KALLSYMS, MISSING };

/* "zlv" and a number: the driver's snapshot devices, which never fall back
 * to a host file of the same name. */
static int is_snapshot_name(const char *name) {
  if (strncmp(name, "zlv", 3) != 0 || !name[3])
    return 0;
  for (const char *p = name + 3; *p; p++)
    if (*p < '0' || *p > '9')
      return 0;
  return 1;
}

/* DIR/dev/<name>: the daemon's file for a device, by the client's own
 * rule; 0, or -ENAMETOOLONG. */
static int device_file(const char *name, char *buf) {
  const char *dir = zlvc_state_dir();
  size_t a = strlen(dir), b = strlen(name);
  if (a + 5 + b + 1 > PATH_CAP)
    return -ENAMETOOLONG;
  memcpy(buf, dir, a);
  memcpy(buf + a, "/dev/", 5);
  memcpy(buf + a + 5, name, b + 1);
  return 0;
}

/* What an absolute path stands for; DEVICE and KALLSYMS put the host file's
 * path in `mapped`, DEVICE the device's name in `name`. Only the file
 * system is asked (no socket, no allocation): a device the daemon serves
 * has its file under DIR/dev. */
static enum kind classify(const char *path, char *mapped, const char **name) {
  if (!path || path[0] != '/')
    return PASS;
  if (strcmp(path, "/dev/zlvdriver") == 0)
    return CONTROL;
  if (strcmp(path, "/proc/kallsyms") == 0) {
    in_client++;
    int ret = zlvc_kallsyms_path(NULL, mapped, PATH_CAP);
    in_client--;
    return ret == 0 ? KALLSYMS : PASS;
  }
  if (strncmp(path, "/dev/", 5) != 0 || !path[5] || strchr(path + 5, '/'))
    return PASS;
  if (device_file(path + 5, mapped) == 0 && access(mapped, F_OK) == 0) {
    *name = path + 5;
    return DEVICE;
  }
  return is_snapshot_name(path + 5) ? MISSING : PASS;
}

static int device_info(const char *name, struct zlvc_device *info) {
  in_client++;
  int ret = zlvc_device_info(NULL, name, info);
  in_client--;
  return ret;
}

/* The device name a descriptor's file stands for, when it is one of the
 * daemon's device files: same file as DIR/dev/<its name>. */
static int fd_device(int fd, const struct stat *st, char *name, size_t cap) {
  char link[32] = "/proc/self/fd/", digits[12], target[PATH_CAP], path[PATH_CAP];
  if (!S_ISREG(st->st_mode) || fd < 0)
    return 0;
  int n_digits = 0;
  unsigned int v = (unsigned int)fd;
  do
    digits[n_digits++] = (char)('0' + v % 10);
  while ((v /= 10) > 0);
  size_t at = strlen(link);
  while (n_digits > 0)
    link[at++] = digits[--n_digits];
  link[at] = '\0';
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0)
    return 0;
  target[n] = '\0';
  char *slash = strrchr(target, '/');
  /* Only files in a directory named dev are worth asking about. */
  if (!slash || slash - target < 4 || strncmp(slash - 4, "/dev", 4) != 0 || strlen(slash + 1) >= cap)
    return 0;
  struct stat file;
  if (device_file(slash + 1, path) != 0 || REAL(stat)(path, &file) != 0 || file.st_dev != st->st_dev ||
      file.st_ino != st->st_ino)
    return 0;
  strcpy(name, slash + 1);
  return 1;
}

/* --- stat --------------------------------------------------------------- */

/* The control device: a character device of its own, made now. */
static int control_stat(struct stat *st) {
  struct zlvc_device info;
  if (device_info("zlvdriver", &info) != 0)
    return fail(ENOENT);
  memset(st, 0, sizeof *st);
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  st->st_mode = S_IFCHR | 0600;
  st->st_nlink = 1;
  st->st_rdev = makedev(info.major, info.minor);
  st->st_blksize = 4096;
  st->st_atim = st->st_mtim = st->st_ctim = now;
  return 0;
}

/* A device file becomes the block device it stands for: type, numbers and,
 * as for a device node, no size of its own. */
static int as_device(struct stat *st, const char *name) {
  struct zlvc_device info;
  if (device_info(name, &info) != 0)
    return fail(ENOENT);
  st->st_mode = (st->st_mode & 07777) | (info.is_block ? S_IFBLK : S_IFCHR);
  st->st_rdev = makedev(info.major, info.minor);
  st->st_size = 0;
  st->st_blocks = 0;
  return 0;
}

/* stat of a path, mapped. Returns 1 when the path is not the driver's. */
static int path_stat(const char *path, struct stat *st, int *ret) {
  if (in_client)
    return 1;
  char mapped[PATH_CAP];
  const char *name = NULL;
  switch (classify(path, mapped, &name)) {
  case PASS:
    return 1;
  case MISSING:
    *ret = fail(ENOENT);
    return 0;
  case CONTROL:
    *ret = control_stat(st);
    return 0;
  case KALLSYMS:
    *ret = REAL(stat)(mapped, st);
    return 0;
  case DEVICE:
    *ret = REAL(stat)(mapped, st);
    if (*ret == 0)
      *ret = as_device(st, name);
    return 0;
  }
  return 1;
}

static int fd_stat(int fd, struct stat *st) {
  if (in_client)
    return REAL(fstat)(fd, st);
  if (zlvc_is_control(fd))
    return control_stat(st);
  int ret = REAL(fstat)(fd, st);
  char name[256];
  if (ret == 0 && fd_device(fd, st, name, sizeof name) && as_device(st, name) != 0)
    ret = REAL(fstat)(fd, st); /* the device went away: the plain file then */
  return ret;
}

static int at_stat(int dirfd, const char *path, struct stat *st, int flags) {
  int ret;
  if (is_empty(path) && (flags & AT_EMPTY_PATH))
    return fd_stat(dirfd, st);
  if (!path_stat(path, st, &ret))
    return ret;
  return REAL(fstatat)(dirfd, path, st, flags);
}

SHIM_EXPORT int stat(const char *path, struct stat *st) {
  int ret;
  return path_stat(path, st, &ret) ? REAL(stat)(path, st) : ret;
}

SHIM_EXPORT int lstat(const char *path, struct stat *st) {
  int ret;
  return path_stat(path, st, &ret) ? REAL(lstat)(path, st) : ret;
}

SHIM_EXPORT int fstat(int fd, struct stat *st) { return fd_stat(fd, st); }

SHIM_EXPORT int fstatat(int dirfd, const char *path, struct stat *st, int flags) {
  return at_stat(dirfd, path, st, flags);
}

/* On x86-64 struct stat64 is struct stat. */
_Static_assert(sizeof(struct stat) == sizeof(struct stat64), "stat64 differs from stat");

SHIM_EXPORT int stat64(const char *path, struct stat64 *st) { return stat(path, (struct stat *)st); }
SHIM_EXPORT int lstat64(const char *path, struct stat64 *st) { return lstat(path, (struct stat *)st); }
SHIM_EXPORT int fstat64(int fd, struct stat64 *st) { return fd_stat(fd, (struct stat *)st); }
SHIM_EXPORT int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags) {
  return at_stat(dirfd, path, (struct stat *)st, flags);
}

/* Binaries built against glibc before 2.33 call these; on x86-64 their
 * one version has the layout of struct stat. */
SHIM_EXPORT int __xstat(int ver, const char *path, struct stat *st) {
  (void)ver;
  return stat(path, st);
}
SHIM_EXPORT int __lxstat(int ver, const char *path, struct stat *st) {
  (void)ver;
  return lstat(path, st);
}
SHIM_EXPORT int __fxstat(int ver, int fd, struct stat *st) {
  (void)ver;
  return fd_stat(fd, st);
}
SHIM_EXPORT int __fxstatat(int ver, int dirfd, const char *path, struct stat *st, int flags) {
  (void)ver;
  return at_stat(dirfd, path, st, flags);
}
SHIM_EXPORT int __xstat64(int ver, const char *path, struct stat64 *st) {
  return __xstat(ver, path, (struct stat *)st);
}
SHIM_EXPORT int __lxstat64(int ver, const char *path, struct stat64 *st) {
  return __lxstat(ver, path, (struct stat *)st);
}
SHIM_EXPORT int __fxstat64(int ver, int fd, struct stat64 *st) { return __fxstat(ver, fd, (struct stat *)st); }
SHIM_EXPORT int __fxstatat64(int ver, int dirfd, const char *path, struct stat64 *st, int flags) {
  return __fxstatat(ver, dirfd, path, (struct stat *)st, flags);
}

/* statx answers from the same struct stat the other calls give. */
static void stat_to_statx(const struct stat *st, struct statx *sx) {
  memset(sx, 0, sizeof *sx);
  sx->stx_mask = STATX_BASIC_STATS;
  sx->stx_blksize = (uint32_t)st->st_blksize;
  sx->stx_nlink = (uint32_t)st->st_nlink;
  sx->stx_uid = st->st_uid;
  sx->stx_gid = st->st_gid;
  sx->stx_mode = (uint16_t)st->st_mode;
  sx->stx_ino = st->st_ino;
  sx->stx_size = (uint64_t)st->st_size;
  sx->stx_blocks = (uint64_t)st->st_blocks;
  sx->stx_atime.tv_sec = st->st_atim.tv_sec;
  sx->stx_atime.tv_nsec = (uint32_t)st->st_atim.tv_nsec;
  sx->stx_mtime.tv_sec = st->st_mtim.tv_sec;
  sx->stx_mtime.tv_nsec = (uint32_t)st->st_mtim.tv_nsec;
  sx->stx_ctime.tv_sec = st->st_ctim.tv_sec;
  sx->stx_ctime.tv_nsec = (uint32_t)st->st_ctim.tv_nsec;
  sx->stx_rdev_major = major(st->st_rdev);
  sx->stx_rdev_minor = minor(st->st_rdev);
  sx->stx_dev_major = major(st->st_dev);
  sx->stx_dev_minor = minor(st->st_dev);
}

SHIM_EXPORT int statx(int dirfd, const char *path, int flags, unsigned int mask, struct statx *sx) {
  struct stat st;
  int ret;
  if (!in_client && is_empty(path) && (flags & AT_EMPTY_PATH)) {
    /* A descriptor: the control device, or a device file. */
    if (zlvc_is_control(dirfd)) {
      ret = control_stat(&st);
      if (ret == 0)
        stat_to_statx(&st, sx);
      return ret;
    }
    ret = REAL(statx)(dirfd, path, flags, mask, sx);
    char name[256];
    if (ret == 0 && S_ISREG(sx->stx_mode) && REAL(fstat)(dirfd, &st) == 0 &&
        fd_device(dirfd, &st, name, sizeof name) && as_device(&st, name) == 0)
      stat_to_statx(&st, sx);
    return ret;
  }
  if (!path_stat(path, &st, &ret)) {
    if (ret == 0)
      stat_to_statx(&st, sx);
    return ret;
  }
  return REAL(statx)(dirfd, path, flags, mask, sx);
}

/* --- open, close, ioctl --------------------------------------------------- */

static int control_open(int flags) {
  in_client++;
  int fd = zlvc_open(NULL, flags);
  in_client--;
  return fd < 0 ? fail(-fd) : fd;
}

/* open of an absolute path, mapped. Returns 1 when the path is not the driver's. */
static int path_open(const char *path, int flags, mode_t mode, int *ret) {
  if (in_client)
    return 1;
  char mapped[PATH_CAP];
  const char *name = NULL;
  switch (classify(path, mapped, &name)) {
  case PASS:
    return 1;
  case MISSING:
    *ret = fail(ENOENT);
    return 0;
  case CONTROL:
    *ret = control_open(flags);
    return 0;
  case DEVICE:
  case KALLSYMS:
    *ret = REAL(open)(mapped, flags, mode);
    return 0;
  }
  return 1;
}

static mode_t open_mode(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

SHIM_EXPORT int open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = open_mode(flags, ap);
  va_end(ap);
  int ret;
  return path_open(path, flags, mode, &ret) ? REAL(open)(path, flags, mode) : ret;
}

SHIM_EXPORT int open64(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = open_mode(flags, ap);
  va_end(ap);
  int ret;
  return path_open(path, flags, mode, &ret) ? REAL(open64)(path, flags, mode) : ret;
}

SHIM_EXPORT int openat(int dirfd, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = open_mode(flags, ap);
  va_end(ap);
  int ret;
  return path_open(path, flags, mode, &ret) ? REAL(openat)(dirfd, path, flags, mode) : ret;
}

SHIM_EXPORT int openat64(int dirfd, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = open_mode(flags, ap);
  va_end(ap);
  int ret;
  return path_open(path, flags, mode, &ret) ? REAL(openat64)(dirfd, path, flags, mode) : ret;
}

/* What _FORTIFY_SOURCE builds call for an open without a mode. */
SHIM_EXPORT int __open_2(const char *path, int flags) {
  int ret;
  return path_open(path, flags, 0, &ret) ? REAL(__open_2)(path, flags) : ret;
}
SHIM_EXPORT int __open64_2(const char *path, int flags) {
  int ret;
  return path_open(path, flags, 0, &ret) ? REAL(__open64_2)(path, flags) : ret;
}
SHIM_EXPORT int __openat_2(int dirfd, const char *path, int flags) {
  int ret;
  return path_open(path, flags, 0, &ret) ? REAL(__openat_2)(dirfd, path, flags) : ret;
}
SHIM_EXPORT int __openat64_2(int dirfd, const char *path, int flags) {
  int ret;
  return path_open(path, flags, 0, &ret) ? REAL(__openat64_2)(dirfd, path, flags) : ret;
}

/* fopen's own open is inside libc, out of our reach: map the path first. */
static FILE *stream_open(const char *path, const char *mode, fopen_fn real) {
  if (in_client)
    return real(path, mode);
  char mapped[PATH_CAP];
  const char *name = NULL;
  int fd;
  FILE *f;
  switch (classify(path, mapped, &name)) {
  case PASS:
    return real(path, mode);
  case MISSING:
    errno = ENOENT;
    return NULL;
  case DEVICE:
  case KALLSYMS:
    return real(mapped, mode);
  case CONTROL:
    fd = control_open(strchr(mode, 'e') ? O_CLOEXEC : 0);
    if (fd < 0)
      return NULL;
    f = fdopen(fd, mode);
    if (!f) {
      int err = errno;
      close(fd);
      errno = err;
    }
    return f;
  }
  return real(path, mode);
}

SHIM_EXPORT FILE *fopen(const char *path, const char *mode) { return stream_open(path, mode, REAL(fopen)); }
SHIM_EXPORT FILE *fopen64(const char *path, const char *mode) {
  return stream_open(path, mode, (fopen_fn)REAL(fopen64));
}

SHIM_EXPORT int close(int fd) {
  if (in_client || !zlvc_is_control(fd))
    return REAL(close)(fd);
  in_client++;
  int ret = zlvc_close(fd);
  in_client--;
  return ret < 0 ? fail(-ret) : 0;
}

/* A device file answers the size queries a block device answers. */
static int device_ioctl(int fd, unsigned long cmd, void *arg, int *ret) {
  if (cmd != SHIM_BLKGETSIZE64 && cmd != SHIM_BLKGETSIZE && cmd != SHIM_BLKSSZGET)
    return 1;
  struct stat st;
  char name[256];
  if (REAL(fstat)(fd, &st) != 0 || !fd_device(fd, &st, name, sizeof name))
    return 1;
  if (!arg) {
    *ret = fail(EFAULT);
  } else if (cmd == SHIM_BLKGETSIZE64) {
    uint64_t size = (uint64_t)st.st_size;
    memcpy(arg, &size, sizeof size);
    *ret = 0;
  } else if (cmd == SHIM_BLKGETSIZE) {
    unsigned long sectors = (unsigned long)st.st_size / 512;
    memcpy(arg, &sectors, sizeof sectors);
    *ret = 0;
  } else {
    int sector = 512;
    memcpy(arg, &sector, sizeof sector);
    *ret = 0;
  }
  return 0;
}

SHIM_EXPORT int ioctl(int fd, unsigned long cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  int ret;
  if (in_client)
    return REAL(ioctl)(fd, cmd, arg);
  if (zlvc_is_control(fd)) {
    /* May block for as long as the driver keeps this thread (RunIOThread). */
    long r = zlvc_ioctl(fd, cmd, (unsigned long)arg);
    return r < 0 ? fail((int)-r) : (int)r;
  }
  if (!device_ioctl(fd, cmd, arg, &ret))
    return ret;
  return REAL(ioctl)(fd, cmd, arg);
}
