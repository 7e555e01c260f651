/* libzlvclient: the client side of zlvd's control socket (see zlvproto.h for the wire format).

   The control descriptor is the client's end of the connection that opened the device; each call opens
   a connection of its own and hands the daemon a copy of that descriptor, so calls of many threads and
   processes run at once and none of them can name an open it does not hold. Nothing here keeps state:
   a descriptor inherited through fork or exec works as in the process that opened it. */
#define _GNU_SOURCE
#include "client/zlvclient.h"
#include "client/zlvproto.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

static const char kDefaultState[] = "/run/zlv";

const char *zlvc_state_dir(void) {
  const char *dir = getenv("ZLV_STATE");
  return dir != NULL && dir[0] != '\0' ? dir : kDefaultState;
}

static const char *dir_or_default(const char *state_dir) {
  return state_dir != NULL ? state_dir : zlvc_state_dir();
}

int zlvc_socket_path(const char *state_dir, char *buf, size_t len) {
  int n = snprintf(buf, len, "%s/%s", dir_or_default(state_dir), ZLVP_SOCKET);
  return n < 0 || (size_t)n >= len ? -ENAMETOOLONG : 0;
}

/* A new connection to the daemon at addr: the descriptor, or -errno (-ENOENT when nothing listens). */
static int connect_addr(const struct sockaddr_un *addr, socklen_t addr_len, int cloexec) {
  int fd = socket(AF_UNIX, SOCK_STREAM | (cloexec ? SOCK_CLOEXEC : 0), 0);
  if (fd < 0)
    return -errno;
  while (connect(fd, (const struct sockaddr *)addr, addr_len) != 0) {
    int err = errno;
    if (err == EINTR)
      continue;
    close(fd);
    return err == ECONNREFUSED || err == ENOTDIR || err == ENOENT ? -ENOENT : -err;
  }
  return fd;
}

static int connect_daemon(const char *state_dir, int cloexec) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (zlvc_socket_path(state_dir, addr.sun_path, sizeof(addr.sun_path)) != 0)
    return -ENAMETOOLONG;
  return connect_addr(&addr, sizeof(addr), cloexec);
}

static void init_request(struct zlvp_request *req, int op) {
  memset(req, 0, sizeof(*req));
  req->magic = ZLVP_MAGIC;
  req->version = ZLVP_VERSION;
  req->op = (uint16_t)op;
  req->tid = (int32_t)syscall(SYS_gettid);
}

/* Sends the request, with pass_fd (>= 0) as SCM_RIGHTS: 0 or -errno. */
static int send_request(int sock, const struct zlvp_request *req, int pass_fd) {
  struct iovec iov = {(void *)req, sizeof(*req)};
  union {
    char buf[CMSG_SPACE(sizeof(int))];
    struct cmsghdr align;
  } control;
  struct msghdr msg;
  memset(&msg, 0, sizeof(msg));
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (pass_fd >= 0) {
    memset(&control, 0, sizeof(control));
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof(control.buf);
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
  }
  ssize_t n;
  do
    n = sendmsg(sock, &msg, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0)
    return -errno;
  return n == (ssize_t)sizeof(*req) ? 0 : -EIO;
}

/* Exactly len bytes: 0, -EIO when the daemon ended the connection first, or -errno. A signal does not
   end the wait: the call goes on in the daemon and its answer is still to come. */
static int recv_all(int sock, void *buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = recv(sock, (char *)buf + done, len - done, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return -errno;
    if (n == 0)
      return -EIO;
    done += (size_t)n;
  }
  return 0;
}

/* The reply, and its payload (NUL-terminated, malloc'd) when payload is not null: 0 or -errno. */
static int recv_reply(int sock, struct zlvp_reply *reply, char **payload) {
  int ret = recv_all(sock, reply, sizeof(*reply));
  if (ret != 0)
    return ret;
  if (reply->magic != ZLVP_MAGIC || reply->length > ZLVP_PAYLOAD_MAX)
    return -EPROTO;
  if (payload == NULL) {
    /* Nothing to keep: drained through the stack, so that the calls a
       signal handler makes through the shim never allocate. */
    char sink[256];
    for (uint32_t left = reply->length; left > 0;) {
      uint32_t n = left < sizeof(sink) ? left : (uint32_t)sizeof(sink);
      ret = recv_all(sock, sink, n);
      if (ret != 0)
        return ret;
      left -= n;
    }
    return 0;
  }
  char *data = malloc((size_t)reply->length + 1);
  if (data == NULL)
    return -ENOMEM;
  ret = recv_all(sock, data, reply->length);
  if (ret != 0) {
    free(data);
    return ret;
  }
  data[reply->length] = '\0';
  if (payload != NULL)
    *payload = data;
  else
    free(data);
  return 0;
}

/* One request on a connection of its own: 0 with the reply (and payload), or -errno. */
static int transact(int sock, const struct zlvp_request *req, int pass_fd, struct zlvp_reply *reply,
                    char **payload) {
  int ret = send_request(sock, req, pass_fd);
  if (ret == 0)
    ret = recv_reply(sock, reply, payload);
  close(sock);
  return ret;
}

int zlvc_open(const char *state_dir, int flags) {
  int sock = connect_daemon(state_dir, (flags & O_CLOEXEC) != 0);
  if (sock < 0)
    return sock;
  struct zlvp_request req;
  init_request(&req, ZLVP_OPEN);
  int ret = send_request(sock, &req, sock);
  struct zlvp_reply reply;
  if (ret == 0)
    ret = recv_reply(sock, &reply, NULL);
  if (ret == 0 && reply.error != 0)
    ret = -reply.error;
  if (ret != 0) {
    close(sock);
    return ret;
  }
  return sock;
}

/* The daemon's address behind a control descriptor; 0 or -errno. */
static int control_peer(int fd, struct sockaddr_un *addr, socklen_t *addr_len) {
  int type = 0;
  socklen_t type_len = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0)
    return -errno;
  if (type != SOCK_STREAM)
    return -ENOTTY;
  memset(addr, 0, sizeof(*addr));
  *addr_len = sizeof(*addr);
  if (getpeername(fd, (struct sockaddr *)addr, addr_len) != 0 || addr->sun_family != AF_UNIX)
    return -ENOTTY;
  size_t path_len = *addr_len > offsetof(struct sockaddr_un, sun_path)
                        ? strnlen(addr->sun_path, *addr_len - offsetof(struct sockaddr_un, sun_path))
                        : 0;
  size_t name_len = sizeof(ZLVP_SOCKET) - 1;
  if (path_len < name_len || addr->sun_path[0] == '\0' ||
      memcmp(addr->sun_path + path_len - name_len, ZLVP_SOCKET, name_len) != 0 ||
      (path_len > name_len && addr->sun_path[path_len - name_len - 1] != '/'))
    return -ENOTTY;
  return 0;
}

int zlvc_is_control(int fd) {
  struct sockaddr_un addr;
  socklen_t len;
  return control_peer(fd, &addr, &len) == 0;
}

long zlvc_ioctl(int fd, unsigned long cmd, unsigned long arg) {
  struct sockaddr_un addr;
  socklen_t addr_len;
  int ret = control_peer(fd, &addr, &addr_len);
  if (ret != 0)
    return ret == -EBADF ? -EBADF : -ENOTTY;
  if (cmd > 0xffffffffUL)
    return -ENOTTY;
  int sock = connect_addr(&addr, addr_len, 1);
  if (sock < 0)
    return sock == -ENOENT ? -EIO : sock;
  struct zlvp_request req;
  init_request(&req, ZLVP_IOCTL);
  req.cmd = (uint32_t)cmd;
  req.arg = arg;
  struct zlvp_reply reply;
  ret = transact(sock, &req, fd, &reply, NULL);
  if (ret != 0)
    return ret;
  return reply.error != 0 ? -(long)reply.error : (long)reply.result;
}

int zlvc_close(int fd) { return close(fd) == 0 ? 0 : -errno; }

/* A simple request: 0 with the reply and payload, -ENOENT when no daemon answers, or -errno. */
static int simple_request(const char *state_dir, struct zlvp_request *req, struct zlvp_reply *reply,
                          char **payload) {
  int sock = connect_daemon(state_dir, 1);
  if (sock < 0)
    return sock;
  int ret = transact(sock, req, -1, reply, payload);
  if (ret == 0 && reply->error != 0) {
    if (payload != NULL)
      free(*payload);
    ret = -reply->error;
  }
  return ret;
}

static int device_request(const char *state_dir, const char *name, struct zlvp_device *out) {
  if (name == NULL)
    return -ENOENT;
  if (strncmp(name, "/dev/", 5) == 0)
    name += 5;
  size_t len = strlen(name);
  if (len == 0 || len >= ZLVP_NAME_MAX || strchr(name, '/') != NULL)
    return -ENOENT;
  struct zlvp_request req;
  init_request(&req, ZLVP_DEVICE);
  memcpy(req.name, name, len);
  /* The reply's payload is one record, received in place: no allocation,
     since the shim asks this on stat, which a signal handler may call. */
  int sock = connect_daemon(state_dir, 1);
  if (sock < 0)
    return sock;
  struct zlvp_reply reply;
  int ret = send_request(sock, &req, -1);
  if (ret == 0)
    ret = recv_all(sock, &reply, sizeof(reply));
  if (ret == 0 && reply.magic != ZLVP_MAGIC)
    ret = -EPROTO;
  if (ret == 0 && reply.error != 0)
    ret = -reply.error;
  if (ret == 0 && reply.length != sizeof(*out))
    ret = -EPROTO;
  if (ret == 0)
    ret = recv_all(sock, out, sizeof(*out));
  close(sock);
  return ret;
}

int zlvc_device_path(const char *state_dir, const char *name, char *buf, size_t len) {
  struct zlvp_device dev;
  int ret = device_request(state_dir, name, &dev);
  if (ret != 0)
    return ret;
  if (strncmp(name, "/dev/", 5) == 0)
    name += 5;
  int n = snprintf(buf, len, "%s/dev/%s", dir_or_default(state_dir), name);
  return n < 0 || (size_t)n >= len ? -ENAMETOOLONG : 0;
}

int zlvc_device_info(const char *state_dir, const char *name, struct zlvc_device *out) {
  struct zlvp_device dev;
  int ret = device_request(state_dir, name, &dev);
  if (ret != 0)
    return ret;
  out->major = dev.major;
  out->minor = dev.minor;
  out->size = dev.size;
  out->is_block = dev.is_block;
  return 0;
}

int zlvc_kallsyms_path(const char *state_dir, char *buf, size_t len) {
  int n = snprintf(buf, len, "%s/kallsyms", dir_or_default(state_dir));
  if (n < 0 || (size_t)n >= len)
    return -ENAMETOOLONG;
  return access(buf, R_OK) == 0 ? 0 : -errno;
}

int zlvc_status(const char *state_dir, char **json) {
  struct zlvp_request req;
  init_request(&req, ZLVP_STATUS);
  struct zlvp_reply reply;
  return simple_request(state_dir, &req, &reply, json);
}

int zlvc_log(const char *state_dir, unsigned long long since, char **text, unsigned long long *next) {
  struct zlvp_request req;
  init_request(&req, ZLVP_LOG);
  req.arg = since;
  struct zlvp_reply reply;
  int ret = simple_request(state_dir, &req, &reply, text);
  if (ret == 0 && next != NULL)
    *next = (unsigned long long)reply.result;
  return ret;
}
