// Control device "zlvdriver" (char major 120): file operations, ioctl dispatch
// and the module's load and unload.
//
// The dispatcher takes no lock and keeps no state: commands from several
// threads run at once and each handler takes the locks it needs. Called from
// agent threads in process context; every handler may sleep.
#include "zlvdriver/cow.h"

#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/poll.h>
#include <linux/uaccess.h>

atomic_t users = ATOMIC_INIT(0);

static const struct file_operations cow_fops = {
    .owner = THIS_MODULE,
    .read = cow_read,
    .write = cow_write,
    .poll = cow_poll,
    .unlocked_ioctl = cow_ioctl_unlocked,
    .mmap = cow_mmap,
    .open = cow_open,
    .release = cow_release,
};

/* ---- file operations ---- */

int cow_open(struct inode *inode, struct file *file) {
  (void)inode;
  (void)file;
  atomic_inc(&users);
  return 0;
}

ssize_t cow_read(struct file *file, char __user *buf, size_t len, loff_t *pos) {
  (void)file;
  (void)buf;
  (void)len;
  (void)pos;
  return 0;
}

ssize_t cow_write(struct file *file, const char __user *buf, size_t len, loff_t *pos) {
  (void)file;
  (void)buf;
  (void)len;
  (void)pos;
  return 0;
}

__poll_t cow_poll(struct file *file, struct poll_table_struct *wait) {
  (void)file;
  (void)wait;
  return 0;
}

int cow_mmap(struct file *file, struct vm_area_struct *vma) {
  (void)file;
  (void)vma;
  return 0;
}

int cow_release(struct inode *inode, struct file *file) {
  (void)inode;
  (void)file;
  atomic_dec(&users);
  return 0;
}

/* ---- version and retired commands ---- */

void ioctl_get_version(struct version_info *vi) {
  vi->major = ZLV_VERSION_MAJOR;
  vi->minor = ZLV_VERSION_MINOR;
  vi->maint = ZLV_VERSION_MAINT;
  vi->build = ZLV_VERSION_BUILD;
}

// The code's size field says 8; the whole 32-byte record is written.
int handle_ioctlGetVersion(void __user *arg) {
  struct version_info vi;

  ioctl_get_version(&vi);
  if (copy_to_user(arg, &vi, sizeof(vi))) {
    printk(KERN_ERR "%s: ERROR: Could not copy version info to user space.\n", DRIVER_NAME);
    return -1;
  }
  return 0;
}

int handle_ioctlStartZV(void) {
  printk(KERN_ERR "%s: ERROR: The zelvo or wyr-agent making this snapshot request is out of date. "
                  "Please update to the latest version.\n",
         DRIVER_NAME);
  return -255;
}

/* ---- dispatch ---- */

// Codes are compared whole; their fields are never taken apart.
int cow_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg) {
  void __user *uarg = (void __user *)arg;

  (void)inode;
  (void)file;
  switch (cmd) {
  case StartZV:
    return handle_ioctlStartZV();
  case GetVersion:
    return handle_ioctlGetVersion(uarg);
  default:
    printk(KERN_ERR "%s: ERROR: ioctl command not found.\n", DRIVER_NAME);
    return -1;
  }
}

long cow_ioctl_unlocked(struct file *file, unsigned int cmd, unsigned long arg) {
  return (long)cow_ioctl(nullptr, file, cmd, arg);
}

/* ---- load and unload ---- */

int zlv_init(void) {
  atomic_set(&users, 0);

  if (__register_chrdev(ZLV_CHAR_MAJOR, 0, ZLV_CHAR_MINORS, ZLV_CHAR_NAME, &cow_fops) < 0) {
    printk(KERN_ERR "%s: ERROR: Could not register char device.\n", DRIVER_NAME);
    goto cleanup;
  }

  printk(KERN_INFO "%s: INFO: zlv driver loaded: %d.%d.%d %d, NR_CPUS: %d\n", DRIVER_NAME,
         (int)ZLV_VERSION_MAJOR, (int)ZLV_VERSION_MINOR, (int)ZLV_VERSION_MAINT,
         (int)ZLV_VERSION_BUILD, ZLV_NR_CPUS);
  return 0;

cleanup:
  printk(KERN_ERR "%s: ERROR: %s: something failed!\n", DRIVER_NAME, "zlv_init");
  return -1;
}

void zlv_exit(void) {
  __unregister_chrdev(ZLV_CHAR_MAJOR, 0, ZLV_CHAR_MINORS, ZLV_CHAR_NAME);
  printk(KERN_INFO "%s: INFO: driver unloaded.\n", DRIVER_NAME);
}

module_init(zlv_init);
module_exit(zlv_exit);
MODULE_LICENSE("Proprietary");
MODULE_VERSION("4.18.414 build 269");
MODULE_DESCRIPTION("Linux Zelvo Driver");
