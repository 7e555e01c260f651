// Control device "zlvdriver" (char major 120): file operations, ioctl
// dispatch, and the module's load and unload. The change record queue is in
// cow_records.cpp, the donated workers and the block-to-file mapping in
// cow_worker.cpp; cow.h declares them all.
//
// The dispatcher takes no lock and keeps no state: commands from several
// threads run at once and each handler takes the locks it needs. Lock order:
// workLock, then session_list_lock, then the leaf spinlocks (record_list_lock,
// io_threads_lock, cow_thread_lock), each taken with interrupts saved and
// never nested in another. Contexts: agent threads in process context (every
// command may sleep; RunIOThread keeps its thread until the session ends),
// and the request paths of every writer, which only record and queue. Load
// and unload run in the module loader's process context.
#include "zlvdriver/cow.h"

#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/poll.h>
#include <linux/semaphore.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/uaccess.h>
#include <linux/wait.h>

#include "zlvdriver/chunk.h"
#include "zlvdriver/mrf.h"
#include "zlvdriver/session.h"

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

// Last close: tracking of every registered session's device is marked
// broken and the queue is discarded, releasing waiting fetches.
int cow_release(struct inode *inode, struct file *file) {
  (void)inode;
  (void)file;
  if (atomic_dec_and_test(&users)) {
    clear_all_cts();
    safe_flush_changed_records();
  }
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
  case StopZV:
    return handle_ioctlStopZV(uarg);
  case GetZVList:
    return handle_ioctlGetZVList(uarg);
  case GetZVDev:
    return handle_ioctlGetZVDev(uarg);
  case GetDevPath:
    return handle_ioctlGetDevPath(uarg);
  case GetBackingFile:
    return handle_ioctlGetBackingFile(uarg);
  case GetSessionError:
    return handle_ioctlGetSessionError(uarg);
  case GetChangedRecords:
    return handle_ioctlGetChangedRecords(uarg);
  case UnblockChangeRecords:
    return handle_ioctlUnblockChangeRecords(uarg);
  case ListLokcs:
    ioctl_list_locks();
    return 0;
  case GetVersion:
    return handle_ioctlGetVersion(uarg);
  case GetZVList2:
    return handle_ioctlGetZVList2(uarg);
  case GetZVListCount:
    return handle_ioctlGetZVListCount(uarg);
  case Unload:
    return handle_ioctlUnload(uarg);
  case ErrorCTS:
    error_all_cts();
    return 0;
  case SetCowFile:
    return handle_SetCowFile(uarg);
  case StartZV2:
    return handle_ioctlStartZV2(uarg);
  case RunIOThread:
    return handel_RunIOThread(uarg);
  case ThreadWaitTimeout:
    return handle_ioctlThreadWaitTimeout(uarg);
  case NoThreadShutdown:
    return handle_ioctlNoThreadShutdown(uarg);
  case GetChangedRecordsV2:
    return handle_ioctlGetChangedRecordsV2(uarg);
  case SetDefaultRequestFn:
    return handle_ioctlSetDefaultRequestFn(uarg);
  default:
    printk(KERN_ERR "%s: ERROR: ioctl command not found.\n", DRIVER_NAME);
    return -1;
  }
}

long cow_ioctl_unlocked(struct file *file, unsigned int cmd, unsigned long arg) {
  return (long)cow_ioctl(nullptr, file, cmd, arg);
}
/* ---- load and unload ---- */

// Raised by zlv_unload and never lowered: no new session from then on.
atomic_t shutdown_requested = ATOMIC_INIT(0);
// 1 while loading and from the start of exit; nothing reads it.
atomic_t global_shutdown = ATOMIC_INIT(1);
atomic_t total_cow_pages = ATOMIC_INIT(0);

// Subsystems come up in this order; the control device last, so that no
// command can arrive before the rest exists.
int zlv_init(void) {
  if (!extent_init_slabs()) {
    printk(KERN_ERR "%s: ERROR: Failed to initialize spbm slabs!\n", DRIVER_NAME);
    return -1;
  }

  sema_init(&session_list_lock, 1);
  sema_init(&session_work_lock, 1);
  sema_init(&workLock, 1);

  atomic_set(&global_shutdown, 1);
  atomic_set(&shutdown_requested, 0);
  atomic_set(&users, 0);
  spin_lock_init(&cow_thread_lock);
  atomic_set(&total_cow_pages, 0);
  spin_lock_init(&record_list_lock);
  atomic_set(&record_list_lenght, 0);
  atomic_set(&record_list_waiting, 0);
  atomic_set(&record_list_unblock, 0);
  init_waitqueue_head(&record_list_wait_queue);
  // A reload starts as a fresh load would: nothing of the last one remains.
  INIT_LIST_HEAD(&session_list_head);
  INIT_LIST_HEAD(&ct_list_head);
  INIT_LIST_HEAD(&record_list);
  INIT_LIST_HEAD(&cow_pids_list);
  session_count = 0;
  spin_lock_init(&mrf_mapping_lock);
  WRITE_ONCE(default_request_fn, nullptr);

  if (!init_mrf_hash()) {
    printk(KERN_ERR "%s: ERROR: Could not initialize mrf hash!\n", DRIVER_NAME);
    goto cleanup;
  }

  record_cache = nullptr;
  record_cache = kmem_cache_create_zn("wyr_record_cache", sizeof(struct change_record));
  if (!record_cache)
    printk(KERN_ERR "%s: ERROR: Could not create wyr record cache.\n", DRIVER_NAME);

  if (__register_chrdev(ZLV_CHAR_MAJOR, 0, ZLV_CHAR_MINORS, ZLV_CHAR_NAME, &cow_fops) < 0) {
    printk(KERN_ERR "%s: ERROR: Could not register char device.\n", DRIVER_NAME);
    goto cleanup;
  }

  printk(KERN_INFO "%s: INFO: zlv driver loaded: %d.%d.%d %d, NR_CPUS: %d\n", DRIVER_NAME,
         (int)ZLV_VERSION_MAJOR, (int)ZLV_VERSION_MINOR, (int)ZLV_VERSION_MAINT,
         (int)ZLV_VERSION_BUILD, ZLV_NR_CPUS);
  atomic_set(&global_shutdown, 0);
  return 0;

cleanup:
  if (record_cache) {
    kmem_cache_destroy(record_cache);
    record_cache = nullptr;
  }
  // A failed load leaves nothing allocated behind.
  free_mrf_hash();
  extent_destory_slabs();
  printk(KERN_ERR "%s: ERROR: %s: something failed!\n", DRIVER_NAME, "zlv_init");
  return -1;
}

// Every release step finds nothing the second time, so unload may run from
// the command and again at exit. It never succeeds while a disk queue may
// still carry the interposed request function.
int zlv_unload(void) {
  down(&workLock);
  atomic_set(&shutdown_requested, 1);
  if (stop_all_zlv_sessions()) {
    printk(KERN_ERR "%s: ERROR: could not stop all zlv sessions!\n", DRIVER_NAME);
    up(&workLock);
    return 1;
  }
  // A disk whose own function cannot be given back would call into a
  // removed module: that refuses the unload as a running session does.
  if (stop_all_cts() || unset_all_mrf()) {
    printk(KERN_ERR "%s: ERROR: could not stop all zlv sessions!\n", DRIVER_NAME);
    up(&workLock);
    return 1;
  }
  wait_request_path_idle();
  shutdown_flush_changed_recores();
  free_mrf_hash();
  extent_destory_slabs();
  printk(KERN_INFO "%s: INFO: zlv driver has been shutdown.\n", DRIVER_NAME);
  up(&workLock);
  return 0;
}

int handle_ioctlUnload(void __user *arg) {
  (void)arg;
  return zlv_unload() ? -1 : 0;
}

void zlv_exit(void) {
  atomic_set(&global_shutdown, 1);
  zlv_unload();
  __unregister_chrdev(ZLV_CHAR_MAJOR, 0, ZLV_CHAR_MINORS, ZLV_CHAR_NAME);
  if (record_cache) {
    kmem_cache_destroy(record_cache);
    record_cache = nullptr;
  }
  printk(KERN_INFO "%s: INFO: driver unloaded.\n", DRIVER_NAME);
}

module_init(zlv_init);
module_exit(zlv_exit);
MODULE_LICENSE("Proprietary");
MODULE_VERSION("4.18.414 build 269");
MODULE_DESCRIPTION("Linux Zelvo Driver");
