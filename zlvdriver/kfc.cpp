// Backing-file I/O through windows of the agent's memory: block data is
// copied between bio pages and user memory, and the file is read and
// written from that user memory by the file's own methods.
//
// No locks: each window belongs to one worker thread, which calls every
// function here in process context (inside the RunIOThread command). All
// of them may sleep.
#include "zlvdriver/kfc.h"

#include <linux/errno.h>
#include <linux/file.h>
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/uaccess.h>
#include <linux/uio.h>

#include "zlvdriver/common.h"

// Printed with the user-copy failures.
constexpr long KFC_PAGE_SIZE = 4096;

/* ---- one transfer between user memory and the file ---- */

ssize_t read_iter(struct file *file, char __user *buf, size_t len, loff_t *ppos) {
  struct iovec iov = {.iov_base = buf, .iov_len = len};
  struct kiocb kiocb;
  struct iov_iter iter;
  ssize_t ret;

  init_sync_kiocb(&kiocb, file);
  kiocb.ki_pos = *ppos;
  iov_iter_init(&iter, READ, &iov, 1, len);
  ret = file->f_op->read_iter(&kiocb, &iter);
  if (ret > 0)
    *ppos = kiocb.ki_pos;
  return ret;
}

ssize_t write_iter(struct file *file, const char __user *buf, size_t len, loff_t *ppos) {
  struct iovec iov = {.iov_base = (void __user *)buf, .iov_len = len};
  struct kiocb kiocb;
  struct iov_iter iter;
  ssize_t ret;

  init_sync_kiocb(&kiocb, file);
  kiocb.ki_pos = *ppos;
  iov_iter_init(&iter, WRITE, &iov, 1, len);
  ret = file->f_op->write_iter(&kiocb, &iter);
  if (ret > 0)
    *ppos = kiocb.ki_pos;
  return ret;
}

// A method that reports more than it was asked for has overrun the user
// memory behind the window: that is a failure, never a count to trust.
s64 buf_to_file_f_op(int rw, struct file *file, unsigned long uaddr, loff_t fpos,
                     s64 s, s64 need) {
  loff_t lpos = fpos;
  ssize_t ret;

  if (!file) {
    printk(KERN_ERR "%s: ERROR: An IO error occurred: file no longer exists.", DRIVER_NAME);
    return 0;
  }

  if (rw) {
    if (file->f_op->write) {
      ret = file->f_op->write(file, (const char __user *)uaddr, (size_t)s, &lpos);
    } else if (file->f_op->write_iter) {
      ret = write_iter(file, (const char __user *)uaddr, (size_t)s, &lpos);
    } else {
      printk(KERN_ERR "%s: ERROR: I don't know how to write with this file!\n", DRIVER_NAME);
      ret = -EIO;
    }
  } else {
    if (file->f_op->read) {
      ret = file->f_op->read(file, (char __user *)uaddr, (size_t)s, &lpos);
    } else if (file->f_op->read_iter) {
      ret = read_iter(file, (char __user *)uaddr, (size_t)s, &lpos);
    } else {
      printk(KERN_ERR "%s: ERROR: I don't know how to read with this file!\n", DRIVER_NAME);
      ret = -EIO;
    }
  }

  if (ret == s)
    return s;
  if (ret < s && ret >= need)
    return ret;

  if (!rw) {
    if (ret <= s)
      printk(KERN_ERR "%s: ERROR: An error occurred while reading from file: offset %llu, "
                      "length %ld, got %ld, needed %ld\n",
             DRIVER_NAME, (unsigned long long)lpos, (long)s, (long)ret, (long)need);
    else
      printk(KERN_ERR "%s: ERROR: An IO error occurred while reading from file: offset %llu, "
                      "length %ld\n, needed %ld, got %ld\n",
             DRIVER_NAME, (unsigned long long)lpos, (long)s, (long)need, (long)ret);
  } else if (ret == -ENOSPC) {
    printk(KERN_ERR "%s: ERROR: Out of space on file: offset %llu, length %ld\n", DRIVER_NAME,
           (unsigned long long)lpos, (long)s);
  } else if (ret <= s) {
    printk(KERN_ERR "%s: ERROR: An error occurred while writing to file: offset %llu, "
                    "length %ld, got %ld @ %p\n",
           DRIVER_NAME, (unsigned long long)lpos, (long)s, (long)ret, (void *)uaddr);
  } else {
    printk(KERN_ERR "%s: ERROR: An IO error occurred while writing to file: offset %llu, "
                    "length %ld\n",
           DRIVER_NAME, (unsigned long long)lpos, (long)s);
  }
  return 0;
}

/* ---- windows ---- */

s64 flush_ub(struct file *file, struct user_buffer *ub, int reset) {
  s64 ret;

  if (!ub->dirty)
    return 0;
  if (ub->pos == 0)
    return 0;

  ret = buf_to_file_f_op(1, file, ub->addr, ub->file_pos - ub->pos, ub->pos, ub->pos);
  // The bytes that failed to land are given up either way.
  ub->dirty = 0;
  ret = ret == ub->pos ? ub->pos : -1;
  if (reset) {
    ub->pos = 0;
    ub->used = 0;
    ub->file_pos = 0;
  }
  return ret;
}

// A read that fails may already have overwritten part of the window, so a
// failed fill leaves the window empty rather than claiming its old range.
s64 populate_ub(struct file *file, struct user_buffer *ub, loff_t fpos, s64 min_size) {
  s64 got;

  if (ub->dirty && flush_ub(file, ub, 1) < 0)
    return -1;

  got = buf_to_file_f_op(0, file, ub->addr, fpos, ub->size, min_size);
  if (got < min_size || got <= 0) {
    ub->pos = 0;
    ub->file_pos = 0;
    return -1;
  }
  ub->pos = (int)got;
  ub->file_pos = fpos + got;
  return got;
}

int ub_holds(const struct user_buffer *ub, loff_t fpos, s64 len) {
  return ub->pos > 0 && ub->file_pos > fpos && ub->file_pos - ub->pos <= fpos &&
         ub->file_pos >= fpos + len;
}

void ub_forget(struct user_buffer *ub, loff_t fpos, s64 len) {
  if (ub->pos > 0 && fpos < ub->file_pos && fpos + len > ub->file_pos - ub->pos) {
    ub->pos = 0;
    ub->file_pos = 0;
  }
}

s64 bvec_buffered_read(struct file *file, struct user_buffer *ub, struct bio_vec *bvec,
                       loff_t fpos) {
  s64 n = bvec->bv_len;
  unsigned long uaddr;
  int fills;

  for (fills = 0; !ub_holds(ub, fpos, n); fills++) {
    if (fills == 2)
      return 0;
    if (populate_ub(file, ub, fpos, n) < 0)
      return -1;
  }

  uaddr = ub->addr + (unsigned long)(fpos - (ub->file_pos - ub->pos));
  if (copy_from_user((char *)page_address(bvec->bv_page) + bvec->bv_offset,
                     (const void __user *)uaddr, (unsigned long)n)) {
    printk(KERN_ERR "%s: ERROR: Error copying %ld bytes from user space at address %p!\n",
           DRIVER_NAME, (long)n, (void *)uaddr);
    return 0;
  }
  return n;
}

s64 bvec_buffered_write(struct file *file, struct user_buffer *ub, struct bio_vec *bvec,
                        loff_t fpos) {
  s64 n = bvec->bv_len;
  loff_t start = ub->file_pos - ub->pos;
  unsigned long uaddr;
  loff_t file_diff;

  if (ub->pos != 0 && start <= fpos && fpos <= ub->file_pos && fpos + n <= start + ub->size) {
    uaddr = ub->addr + (unsigned long)(fpos - start);
    file_diff = ub->file_pos - fpos;
  } else {
    if (ub->dirty) {
      if (flush_ub(file, ub, 1) < 0)
        return -1;
    } else {
      ub->pos = 0;
      ub->file_pos = 0;
    }
    uaddr = ub->addr;
    file_diff = 0;
  }

  if (n == 0)
    return 0;

  if (copy_to_user((void __user *)uaddr,
                   (const char *)page_address(bvec->bv_page) + bvec->bv_offset,
                   (unsigned long)n)) {
    printk(KERN_ERR "%s: ERROR: Error copying %ld bytes to user space at address %p! "
                    "PAGE_SIZE(%ld)\n",
           DRIVER_NAME, (long)n, (void *)uaddr, KFC_PAGE_SIZE);
    return 0;
  }

  ub->used = 1;
  ub->dirty = 1;
  if (fpos + n > ub->file_pos) {
    ub->file_pos = fpos + n;
    ub->pos = (int)(ub->pos + n - file_diff);
  }
  // A full window goes to the file at once and stays as a clean copy.
  if (ub->pos == ub->size && flush_ub(file, ub, 0) < 0)
    return -1;
  return n;
}

s64 bvec_to_file_f_op(u64 rw, struct file *file, struct user_buffer *ub, struct bio_vec *bvec,
                      loff_t fpos) {
  s64 ret;

  if (rw == 1) {
    ret = bvec_buffered_write(file, ub, bvec, fpos);
    if (ret > 0)
      return ret;
    printk(KERN_ERR "%s: ERROR: An error occurred while writing to backing buffer!\n",
           DRIVER_NAME);
    return 0;
  }
  if (rw == 0) {
    ret = bvec_buffered_read(file, ub, bvec, fpos);
    if (ret > 0)
      return ret;
    printk(KERN_ERR "%s: ERROR: An error occurred while reading from backing buffer!\n",
           DRIVER_NAME);
    return 0;
  }
  printk(KERN_ERR "%s: ERROR: I/O on file was not a READ or a WRITE!\n", DRIVER_NAME);
  return bvec->bv_len;
}

void kernel_close_file(struct file *file) {
  if (file)
    fput(file);
}
