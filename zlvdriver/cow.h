// The control device, command dispatch and the module's load and unload.
#pragma once

#include <linux/atomic.h>
#include <linux/fs.h>
#include <linux/types.h>

#include "zlvdriver/zlvdriver.h"

// First argument of every message: "%s: ERROR: ..." with DRIVER_NAME.
#define DRIVER_NAME "zlv"

constexpr unsigned int ZLV_CHAR_MAJOR = 120;
constexpr unsigned int ZLV_CHAR_MINORS = 256;
constexpr const char *ZLV_CHAR_NAME = "zlvdriver";

constexpr u64 ZLV_VERSION_MAJOR = 4;
constexpr u64 ZLV_VERSION_MINOR = 18;
constexpr u64 ZLV_VERSION_MAINT = 414;
constexpr u64 ZLV_VERSION_BUILD = 269;
// NR_CPUS of the kernel the module is built for; only printed in the banner.
constexpr int ZLV_NR_CPUS = 8192;

// Opens of the control device; the last close runs the queue discard.
extern atomic_t users;

int cow_open(struct inode *inode, struct file *file);
ssize_t cow_read(struct file *file, char __user *buf, size_t len, loff_t *pos);
ssize_t cow_write(struct file *file, const char __user *buf, size_t len, loff_t *pos);
__poll_t cow_poll(struct file *file, struct poll_table_struct *wait);
int cow_mmap(struct file *file, struct vm_area_struct *vma);
int cow_release(struct inode *inode, struct file *file);
long cow_ioctl_unlocked(struct file *file, unsigned int cmd, unsigned long arg);
int cow_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg);

void ioctl_get_version(struct version_info *vi);
int handle_ioctlGetVersion(void __user *arg);
int handle_ioctlStartZV(void);

int zlv_init(void);
void zlv_exit(void);
