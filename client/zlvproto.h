/* client/zlvproto.h -- the wire format of zlvd's control socket (DIR/zlvd.sock). C and C++; libc only.

   Every connection carries one request: a zlvp_request (72 bytes, native byte order: both ends run on one
   machine), possibly with descriptors (SCM_RIGHTS) on its first byte, answered by one zlvp_reply and
   `length` bytes of payload. The daemon takes the caller's identity from the socket (SO_PEERCRED), never
   from the request; `tid` only picks which of the caller's own threads the call runs as, and must be one.

   ZLVP_OPEN: opens the control device. One descriptor travels with it: the client's end of this very
     connection, which becomes the control descriptor once the reply says 0 (the daemon checks that it
     is, by sending on it and reading on its own end). The connection then carries nothing more; the
     driver's release runs when the daemon sees its end closed, that is when the last copy of the
     client's descriptor is gone. Anything sent on it later ends it.
   ZLVP_IOCTL: cmd and arg (an address in the caller's memory) on an open control device, named by the
     one descriptor that travels with the request (a copy of the control descriptor). result: what the
     ioctl returns (>= 0, or -errno).
   ZLVP_DEVICE: `name` (NUL-terminated) is a platform device; the payload is a zlvp_device.
   ZLVP_STATUS: the payload is the daemon's status, one JSON object.
   ZLVP_LOG: the kernel log lines begun after position arg (0: all kept), each "<level>text\n"; result
     is the position to ask from next time.
   A request the daemon cannot accept (size, magic, version, op, descriptors, fields) closes the
   connection without a reply, with a line in the daemon's log. */
#pragma once
#include <stdint.h>

#define ZLVP_MAGIC 0x5a4c5650u /* "ZLVP" */
#define ZLVP_VERSION 1
#define ZLVP_SOCKET "zlvd.sock"
#define ZLVP_NAME_MAX 48
/* Largest payload a reply carries. */
#define ZLVP_PAYLOAD_MAX (64u << 20)

enum zlvp_op { ZLVP_OPEN = 1, ZLVP_IOCTL = 2, ZLVP_DEVICE = 3, ZLVP_STATUS = 4, ZLVP_LOG = 5 };

struct zlvp_request {
  uint32_t magic;
  uint16_t version;
  uint16_t op;
  int32_t tid;                /* the calling thread (gettid) */
  uint32_t cmd;               /* ZLVP_IOCTL */
  uint64_t arg;               /* ZLVP_IOCTL: the argument; ZLVP_LOG: the position */
  char name[ZLVP_NAME_MAX];   /* ZLVP_DEVICE; zero elsewhere */
};

struct zlvp_reply {
  uint32_t magic;
  int32_t error;              /* 0, or the errno the request failed with */
  int64_t result;
  uint32_t length;            /* bytes of payload that follow */
  uint32_t reserved;
};

struct zlvp_device {
  uint32_t major, minor;
  uint64_t size;              /* bytes */
  int32_t is_block;
  int32_t reserved;
};

#ifdef __cplusplus
static_assert(sizeof(struct zlvp_request) == 72, "zlvp_request layout");
static_assert(sizeof(struct zlvp_reply) == 24, "zlvp_reply layout");
static_assert(sizeof(struct zlvp_device) == 24, "zlvp_device layout");
#else
_Static_assert(sizeof(struct zlvp_request) == 72, "zlvp_request layout");
_Static_assert(sizeof(struct zlvp_reply) == 24, "zlvp_reply layout");
_Static_assert(sizeof(struct zlvp_device) == 24, "zlvp_device layout");
#endif
