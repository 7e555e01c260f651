// client/zlvclient.h -- the client side of zlvd's control socket. C and C++; includes only libc headers.
// Paths under the state directory DIR: DIR/zlvd.sock (control socket), DIR/dev/<name> (device files,
// served by zlvd's FUSE export), DIR/kallsyms (the platform's /proc/kallsyms listing).
#pragma once
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
/* The daemon's state directory: $ZLV_STATE when set and non-empty, else "/run/zlv". */
const char *zlvc_state_dir(void);
/* Opens the driver's control device of the daemon serving state_dir (NULL: zlvc_state_dir()).
   Returns a new descriptor of the calling process that stands for the open control device, or -errno:
   -ENOENT when no daemon answers. flags: O_CLOEXEC is honoured, the rest ignored. The descriptor stays
   valid across dup, fork and exec; the driver's release runs when its last copy closes. */
int zlvc_open(const char *state_dir, int flags);
/* 1 when fd stands for a control device opened by zlvc_open (in this process or inherited), else 0.
   Async-signal-safe, no allocation. */
int zlvc_is_control(int fd);
/* ioctl(cmd, arg) on the control device: the driver's result (>= 0), or -errno. arg is an address in
   the caller's memory, copied from and to by the daemon as the kernel would (a bad address gives the
   driver's answer for a faulting copy). Blocks only the calling thread; any number of threads and
   processes may call it at once on one descriptor. */
long zlvc_ioctl(int fd, unsigned long cmd, unsigned long arg);
/* Closes fd (plain close also works). 0 or -errno. */
int zlvc_close(int fd);
/* Host path of the file standing for platform block device `name` ("sdb", "sdb1", "zlv1"; a leading
   "/dev/" is accepted) in buf: 0, -ENOENT when the daemon has no such device now, -ENAMETOOLONG. */
int zlvc_device_path(const char *state_dir, const char *name, char *buf, size_t len);
struct zlvc_device { unsigned major, minor; unsigned long long size; int is_block; };
/* The numbers and size of a platform device now ("zlvdriver" names the control device, a character
   device). 0 or -ENOENT. */
int zlvc_device_info(const char *state_dir, const char *name, struct zlvc_device *out);
/* Host path of a file holding the platform's /proc/kallsyms listing. 0 or -errno. */
int zlvc_kallsyms_path(const char *state_dir, char *buf, size_t len);

/* Beyond the calls above (zlv status, zlv log). */
/* Host path of the control socket, DIR/zlvd.sock: 0 or -ENAMETOOLONG. */
int zlvc_socket_path(const char *state_dir, char *buf, size_t len);
/* The daemon's status as one JSON object, NUL-terminated, in *json (free with free): 0, -ENOENT when no
   daemon answers, or -errno. */
int zlvc_status(const char *state_dir, char **json);
/* The kernel log lines begun after position since (0: every line kept), each "<level>text\n",
   NUL-terminated, in *text (free with free), and the position to ask from next in *next: 0, -ENOENT
   when no daemon answers, or -errno. */
int zlvc_log(const char *state_dir, unsigned long long since, char **text, unsigned long long *next);
#ifdef __cplusplus
}
#endif
