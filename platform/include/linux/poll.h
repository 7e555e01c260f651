// Poll masks and the poll table handed to f_op->poll. The platform's
// sys_poll asks for the current mask only and never waits, so its table
// has no queueing procedure and poll_wait does nothing there.
#pragma once
#include <linux/fs.h>
#include <linux/wait.h>

#ifndef EPOLLIN
#define EPOLLIN ((__poll_t)0x00000001)
#define EPOLLPRI ((__poll_t)0x00000002)
#define EPOLLOUT ((__poll_t)0x00000004)
#define EPOLLERR ((__poll_t)0x00000008)
#define EPOLLHUP ((__poll_t)0x00000010)
#define EPOLLNVAL ((__poll_t)0x00000020)
#define EPOLLRDNORM ((__poll_t)0x00000040)
#define EPOLLRDBAND ((__poll_t)0x00000080)
#define EPOLLWRNORM ((__poll_t)0x00000100)
#define EPOLLWRBAND ((__poll_t)0x00000200)
#define EPOLLMSG ((__poll_t)0x00000400)
#define EPOLLRDHUP ((__poll_t)0x00002000)
#endif

// The mask of a file without a poll method.
#define DEFAULT_POLLMASK (EPOLLIN | EPOLLOUT | EPOLLRDNORM | EPOLLWRNORM)

typedef struct poll_table_struct {
  void (*_qproc)(struct file *, wait_queue_head_t *, struct poll_table_struct *);
  __poll_t _key;
} poll_table;

static inline void poll_wait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p) {
  if (p != nullptr && p->_qproc != nullptr && wait_address != nullptr)
    p->_qproc(filp, wait_address, p);
}

static inline __poll_t vfs_poll(struct file *file, struct poll_table_struct *pt) {
  if (file->f_op == nullptr || file->f_op->poll == nullptr)
    return DEFAULT_POLLMASK;
  return file->f_op->poll(file, pt);
}
