// File I/O of the backing file staged through windows of the agent's memory.
//
// A user_buffer mirrors one contiguous range of the backing file in user
// memory of the calling process. The worker owns its windows outright: no
// locks, one thread, process context; every call may sleep (file methods,
// faults on user memory).
#pragma once

#include <linux/bvec.h>
#include <linux/compiler.h>
#include <linux/fs.h>
#include <linux/types.h>

// One window. When pos > 0, byte i (i < pos) of the window is byte
// file_pos - pos + i of the file; dirty says the window's bytes are newer
// than the file's. When pos == 0 the window stands for nothing and
// file_pos is 0.
struct user_buffer {
  unsigned long addr; // first byte, in the agent's address space; fixed
  int size;           // capacity in bytes; fixed
  int pos;            // valid bytes at the start of the window
  int used;           // set by a buffered write, cleared by a reset
  int dirty;          // 1 while the file lacks the window's bytes
  loff_t file_pos;    // file offset just past the last valid byte
  // Kernel memory of its own (or null): a run of blocks leaves the window
  // with one user copy into it. Owned by the window's worker.
  void *bounce;
  int bounce_size;
};

// Moves one segment between its page and file position fpos through ub
// (rw 1 write, 0 read). The segment's length when done; 0 on failure,
// after a message. Any other rw is logged and "done" without I/O.
s64 bvec_to_file_f_op(u64 rw, struct file *file, struct user_buffer *ub,
                      struct bio_vec *bvec, loff_t fpos);
// The segment's length; 0 when the user copy faulted; -1 when a flush on the
// way failed.
s64 bvec_buffered_write(struct file *file, struct user_buffer *ub,
                        struct bio_vec *bvec, loff_t fpos);
// The segment's length; -1 when the fill failed; 0 when the user copy
// faulted or the window still does not cover the range.
s64 bvec_buffered_read(struct file *file, struct user_buffer *ub,
                       struct bio_vec *bvec, loff_t fpos);
// Fills ub from fpos with up to size bytes, at least min_size: the count
// read, or -1 (window left as it was).
s64 populate_ub(struct file *file, struct user_buffer *ub, loff_t fpos, s64 min_size);
// Writes a dirty window back: 0 when clean or empty, pos when written, -1
// on failure. dirty is cleared either way; reset also empties the window.
s64 flush_ub(struct file *file, struct user_buffer *ub, int reset);

// One transfer of s bytes between user address uaddr and the file at fpos
// (rw non-zero: write). s, or a smaller count of at least need; 0 on
// failure, after a message.
s64 buf_to_file_f_op(int rw, struct file *file, unsigned long uaddr, loff_t fpos,
                     s64 s, s64 need);
// The file's own read_iter/write_iter over one user segment, as a
// synchronous call; *ppos advances only on a positive result.
ssize_t read_iter(struct file *file, char __user *buf, size_t len, loff_t *ppos);
ssize_t write_iter(struct file *file, const char __user *buf, size_t len, loff_t *ppos);

// 1 when the window's valid bytes include [fpos, fpos + len), else 0.
int ub_holds(const struct user_buffer *ub, loff_t fpos, s64 len);
// Empties a clean window whose valid bytes overlap [fpos, fpos + len): the
// file is about to hold newer bytes there. For the read window, which is
// never dirty.
void ub_forget(struct user_buffer *ub, loff_t fpos, s64 len);

// Drops the module's reference to the file; null is ignored.
void kernel_close_file(struct file *file);
