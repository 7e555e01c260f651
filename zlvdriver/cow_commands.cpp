// The session commands: start, stop, thread-wait, no-thread and the stop of
// every session at unload; and the query commands: listings, count, device
// lookup, the three string queries, the lock listing, SetCowFile and
// SetDefaultRequestFn.
//
// Start and stop take workLock interruptibly, thread-wait and no-thread
// without; workLock is held across creation, start, the snapshot-device
// shutdown attempts and stop, so session commands run one at a time. The
// queries do not take workLock: they hold session_list_lock while walking
// the registry into a kernel copy, never while touching user memory.
// Every command runs in the calling agent thread, in process context.
#include "zlvdriver/cow.h"

#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/delay.h>
#include <linux/jiffies.h>
#include <linux/kdev_t.h>
#include <linux/kernel.h>
#include <linux/semaphore.h>
#include <linux/slab.h>
#include <linux/sprintf.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "zlvdriver/clone.h"
#include "zlvdriver/mrf.h"
#include "zlvdriver/session.h"

/* ---- the request copy shared by the session commands ---- */

// A zero-filled kernel copy of the agent's request, or null after logging
// why.
static struct snap_shot_request *get_request(void __user *arg) {
  struct snap_shot_request *req;

  req = (struct snap_shot_request *)kzalloc(sizeof(*req), GFP_KERNEL);
  if (!req) {
    printk(KERN_ERR "%s: ERROR: Could not allocate kernel snapshot request.\n", DRIVER_NAME);
    return nullptr;
  }
  if (copy_from_user(req, arg, sizeof(*req))) {
    printk(KERN_ERR "%s: ERROR: Could not copy snapshot request from user space.\n", DRIVER_NAME);
    kfree(req);
    return nullptr;
  }
  return req;
}

/* ---- start ---- */

// Caller holds workLock. The running session with this stored backing-file
// name, compared over at most the array's length.
static struct cow_session *__backing_file_user(const char *backing_file) {
  struct cow_session *cs;

  list_for_each_entry(cs, &session_list_head, list) {
    if (strncmp(cs->other_info->backing_file, backing_file, ZLV_STRING_LEN) == 0)
      return cs;
  }
  return nullptr;
}

// Caller holds workLock, and keeps it until the agent has the reply.
static struct cow_session *__start_zlv_session(struct snap_shot_request *req) {
  struct cow_session *cs;
  int major, minor;

  if (session_count > ZLV_MAX_SESSIONS - 1) {
    printk(KERN_ERR "%s: ERROR: Reached max simultaneous snapshots. Can not create new snapshots!\n",
           DRIVER_NAME);
    goto out;
  }
  if (req->major == (int)ZLV_CLONE_MAJOR) {
    printk(KERN_ERR "%s: ERROR: Can not take snapshot of Zelvo Device!\n", DRIVER_NAME);
    goto out;
  }
  // A minor is or-ed into the device number: a wider one would change its
  // major (major 0, minor 121 << 20 | 1 names zlv1).
  if ((unsigned int)req->minor > MINORMASK) {
    printk(KERN_ERR "%s: ERROR: Invalid minor %d for device (%d,%d)!\n", DRIVER_NAME, req->minor, req->major,
           req->minor);
    goto out;
  }
  if (atomic_read(&shutdown_requested) == 1) {
    printk(KERN_ERR "%s: ERROR: Driver is currently not accepting new Zelvo sessions request.\n", DRIVER_NAME);
    goto out;
  }
  if (__backing_file_user(req->backing_file)) {
    req->id = -2;
    // Equal to a stored name, so it ends within the array.
    printk(KERN_ERR "%s: ERROR: Backing file `%s' is already in use by another active session.\n", DRIVER_NAME,
           req->backing_file);
    goto out;
  }

  cs = new_cow_session(req);
  if (!cs) {
    printk(KERN_ERR "%s: ERROR: could not create new session for device:(%d,%d).\n", DRIVER_NAME, req->major,
           req->minor);
    goto out;
  }
  major = (int)MAJOR(cs->dev);
  minor = (int)MINOR(cs->dev);
  printk(KERN_INFO "%s: INFO: starting new session on device:(%d,%d).\n", DRIVER_NAME, major, minor);

  if (start_cow_session(cs)) {
    printk(KERN_ERR "%s: ERROR: could not start new session for device:(%d,%d).\n", DRIVER_NAME, major, minor);
    stop_cow_session(cs);
    put_cow_session(cs);
    goto out;
  }
  printk(KERN_INFO "%s: INFO: session started for device:(%d,%d) with session id: zlv%d\n", DRIVER_NAME, major,
         minor, cs->clone_id);

  req->id = cs->clone_id;
  req->time = cs->snap_info->snap_time;
  req->sec_froze = cs->snap_info->sec_froze;
  req->nsec_froze = cs->snap_info->nsec_froze;
  req->sec_get_freez = cs->snap_info->sec_get_freez;
  req->nsec_get_freez = cs->snap_info->nsec_get_freez;
  // The agent's mode may be any number: the 2 wraps at the top of the range.
  req->mode = (int)((unsigned int)req->mode + MODE_STARTED);
  return cs;

out:
  return nullptr;
}

struct cow_session *ioctl_start_zlv_session(struct snap_shot_request *req) {
  struct cow_session *cs;

  if (down_interruptible(&workLock))
    return nullptr;
  cs = __start_zlv_session(req);
  up(&workLock);
  return cs;
}

// Caller holds workLock. A session whose id never reached the agent goes at
// once: kept registered, it would keep a number that the stop has already
// given back, and the next start's session would share its id.
static void __drop_unreported_session(struct cow_session *cs) {
  unlink_session(cs);
  stop_cow_session(cs);
  put_cow_session(cs);
}

int handle_ioctlStartZV2(void __user *arg) {
  struct snap_shot_request *req;
  struct cow_session *cs = nullptr;
  int locked, ret = -1;

  req = get_request(arg);
  if (!req)
    return -1;
  // workLock stays held until the reply is written, so that no other
  // command sees the session before the agent has learnt of it.
  locked = down_interruptible(&workLock) == 0;
  if (locked)
    cs = __start_zlv_session(req);
  req->active_sessions = READ_ONCE(session_count);
  if (copy_to_user(arg, req, sizeof(*req))) {
    printk(KERN_ERR "%s: ERROR: Could not copy snapshot request to user space.\n", DRIVER_NAME);
    if (cs)
      __drop_unreported_session(cs);
  } else if (cs) {
    ret = 0;
  }
  if (locked)
    up(&workLock);
  kfree(req);
  return ret;
}

/* ---- stop ---- */

int bdev_stop_wait_flush(int major, int minor) {
  struct block_device *bdev;
  int i;

  for (i = 0; i < ZLV_SHUTDOWN_ATTEMPTS; i++) {
    bdev = bdget(MKDEV(major, minor));
    if (bdev) {
      fsync_bdev(bdev);
      bdput(bdev);
    }
    if (blkdev_shutdown(minor) == 0)
      return 0;
    msleep(ZLV_SHUTDOWN_PAUSE_MS);
  }
  return 1;
}

int ioctl_stop_zlv_session(struct snap_shot_request *req) {
  struct cow_session *cs;

  if (down_interruptible(&workLock))
    return 1;
  if (bdev_stop_wait_flush((int)ZLV_CLONE_MAJOR, req->id)) {
    printk(KERN_ERR "%s: ERROR: Can not stop mounted zlv session zlv%d, please unmount and try again.\n",
           DRIVER_NAME, req->id);
    up(&workLock);
    return 1;
  }

  down(&session_list_lock);
  cs = get_cow_session_by_id(req->id);
  if (!cs) {
    up(&session_list_lock);
    up(&workLock);
    return 0;
  }
  printk(KERN_INFO "%s: INFO: stopping zlv session zlv%d.\n", DRIVER_NAME, req->id);
  __unlink_session(cs);
  up(&session_list_lock);

  memcpy(req->backing_file, cs->other_info->backing_file, sizeof(req->backing_file));
  stop_cow_session(cs);
  put_cow_session(cs);
  printk(KERN_INFO "%s: INFO: zlv session zlv%d stopped.\n", DRIVER_NAME, req->id);
  up(&workLock);
  return 0;
}

int handle_ioctlStopZV(void __user *arg) {
  struct snap_shot_request *req;
  int stopped;

  req = get_request(arg);
  if (!req)
    return -1;
  stopped = ioctl_stop_zlv_session(req);
  req->active_sessions = READ_ONCE(session_count);
  if (copy_to_user(arg, req, sizeof(*req))) {
    kfree(req);
    return -1;
  }
  kfree(req);
  return stopped ? -1 : 0;
}

// Unlike the stop command, each session is stopped before it is unlinked.
int stop_all_zlv_sessions(void) {
  struct cow_session *cs, *next;
  int id;

  list_for_each_entry_safe(cs, next, &session_list_head, list) {
    id = cs->clone_id;
    if (bdev_stop_wait_flush((int)ZLV_CLONE_MAJOR, id)) {
      printk(KERN_ERR "%s: ERROR: Can not stop mounted zlv session zlv%d, please unmount and try again.\n",
             DRIVER_NAME, id);
      return 1;
    }
    printk(KERN_INFO "%s: INFO: stopping zlv session zlv%d.\n", DRIVER_NAME, id);
    stop_cow_session(cs);
    down(&session_list_lock);
    __unlink_session(cs);
    up(&session_list_lock);
    // A request that found the session between the stop and the unlink
    // still holds a user: a repeated stop waits for it before the free.
    stop_cow_session(cs);
    put_cow_session(cs);
    printk(KERN_INFO "%s: INFO: zlv session zlv%d stopped.\n", DRIVER_NAME, id);
  }
  return 0;
}

/* ---- the worker's arrival ---- */

int handle_ioctlThreadWaitTimeout(void __user *arg) {
  struct snap_shot_request *req;
  struct cow_session *cs;
  unsigned long left;
  int ret = 0;

  req = get_request(arg);
  if (!req)
    return -1;
  down(&workLock);
  cs = get_cow_session_by_id(req->id);
  if (!cs) {
    up(&workLock);
    kfree(req);
    return -1;
  }
  // The user keeps cs alive through the wait; a stop waits for it.
  inc_users(cs);
  up(&workLock);

  left = wait_for_completion_timeout(&cs->thread_info->io_thread_done, msecs_to_jiffies(ZLV_THREAD_WAIT_MS));
  if (!left) {
    printk(KERN_ERR "%s: ERROR: Backing thread for session %d did not start after %d msecs!\n", DRIVER_NAME,
           req->id, (int)ZLV_THREAD_WAIT_MS);
    ret = -1;
  } else if (atomic_read(&cs->thread_info->io_threads_started) <= 0) {
    // Woken by a thread that gave up or was refused before it attached:
    // the session still has no worker.
    ret = -1;
  }
  kfree(req);
  dec_users(cs);
  return ret;
}

int handle_ioctlNoThreadShutdown(void __user *arg) {
  struct snap_shot_request *req;
  struct cow_session *cs;

  req = get_request(arg);
  if (!req)
    return -1;
  down(&workLock);
  cs = get_cow_session_by_id(req->id);
  if (cs && atomic_read(&cs->thread_info->io_threads_started) <= 0) {
    invalidate_session(cs, "NO THREADS");
    printk(KERN_ERR "%s: ERROR: zelvo session zlv%d had no threads running, shutting down!\n", DRIVER_NAME,
           cs->clone_id);
    up(&workLock);
    ioctl_stop_zlv_session(req);
    kfree(req);
    return -1;
  }
  up(&workLock);
  kfree(req);
  return 0;
}

/* ---- listings ---- */

// Caller holds session_list_lock.
static void fill_session_list(struct session_list *sl, struct cow_session *cs) {
  sl->id = cs->clone_id;
  sl->time = cs->snap_info->snap_time;
  sl->block_size = cs->blk_size;
  sl->sec_get_freez = cs->snap_info->sec_get_freez;
  sl->nsec_get_freez = cs->snap_info->nsec_get_freez;
  sl->sec_froze = cs->snap_info->sec_froze;
  sl->nsec_froze = cs->snap_info->nsec_froze;
  sl->mode = cs->mode;
  sl->error = atomic_read(&cs->error);
}

int ioctl_get_session_list(struct session_list *sl, int capacity) {
  struct cow_session *cs;
  int n = 0;

  down(&session_list_lock);
  list_for_each_entry(cs, &session_list_head, list) {
    if (n >= capacity)
      break;
    fill_session_list(&sl[n++], cs);
  }
  up(&session_list_lock);
  return 0;
}

int ioctl_get_session_list_count(void) {
  struct cow_session *cs;
  int n = 0;

  down(&session_list_lock);
  list_for_each_entry(cs, &session_list_head, list) n++;
  up(&session_list_lock);
  return n;
}

// The caller's 16 records go in and come back with the sessions written
// over them; the rest keep the caller's bytes.
int handle_ioctlGetZVList(void __user *arg) {
  const size_t bytes = ZLV_LIST_V1_RECORDS * sizeof(struct session_list);
  struct session_list *sl;

  sl = (struct session_list *)kzalloc(bytes, GFP_KERNEL);
  if (!sl) {
    printk(KERN_ERR "%s: ERROR: Could not allocate session list.\n", DRIVER_NAME);
    return -1;
  }
  if (copy_from_user(sl, arg, bytes)) {
    kfree(sl);
    return -1;
  }
  ioctl_get_session_list(sl, ZLV_LIST_V1_RECORDS);
  if (copy_to_user(arg, sl, bytes)) {
    printk(KERN_ERR "%s: ERROR: Could not copy session list to user space.\n", DRIVER_NAME);
    kfree(sl);
    return -1;
  }
  kfree(sl);
  return 0;
}

int handle_ioctlGetZVList2(void __user *arg) {
  struct session_list_request slr;
  struct session_list *sl = nullptr;
  size_t bytes = 0;
  int ret = 0;

  if (copy_from_user(&slr, arg, sizeof(slr))) {
    printk(KERN_ERR "%s: ERROR: Could not copy session list requset from user space.\n", DRIVER_NAME);
    return -1;
  }
  // A size from the agent never reaches the allocator beyond its cap.
  if (slr.size >= 0 && (size_t)slr.size <= KMALLOC_MAX_SIZE / sizeof(struct session_list)) {
    bytes = (size_t)slr.size * sizeof(struct session_list);
    sl = (struct session_list *)kzalloc(bytes, GFP_KERNEL);
  }
  if (!sl) {
    printk(KERN_ERR "%s: ERROR: Could not allocate session list.\n", DRIVER_NAME);
    return -1;
  }
  ioctl_get_session_list(sl, slr.size);
  if (bytes && copy_to_user((void __user *)slr.sl, sl, bytes))
    ret = -1;
  kfree(sl);
  return ret;
}

int handle_ioctlGetZVListCount(void __user *arg) {
  int n = ioctl_get_session_list_count();

  if (copy_to_user(arg, &n, sizeof(n)))
    return -1;
  return 0;
}

/* ---- lookups by device and by id ---- */

int ioctl_get_zlv_device(struct snap_shot_request *req) {
  struct cow_session *cs;
  int ret = ZLV_NO_SESSION;

  down(&session_list_lock);
  list_for_each_entry(cs, &session_list_head, list) {
    if ((int)MAJOR(cs->dev) == req->major && (int)MINOR(cs->dev) == req->minor) {
      req->id = cs->clone_id;
      ret = 0;
      break;
    }
  }
  up(&session_list_lock);
  return ret;
}

int handle_ioctlGetZVDev(void __user *arg) {
  struct snap_shot_request *req;

  req = get_request(arg);
  if (!req)
    return -1;
  if (ioctl_get_zlv_device(req)) {
    kfree(req);
    return -1;
  }
  if (copy_to_user(arg, req, sizeof(*req))) {
    printk(KERN_ERR "%s: ERROR: Could not copy snapshot request to user space.\n", DRIVER_NAME);
    kfree(req);
    return -1;
  }
  kfree(req);
  return 0;
}

static const char *device_path_of(struct cow_session *cs) { return cs->other_info->device_path; }

static const char *backing_file_of(struct cow_session *cs) { return cs->other_info->backing_file; }

// 0 with the string that pick gives of the session named by gs->id in
// gs->string; 255, string unchanged, without such a session.
static int get_session_string(struct get_string *gs, const char *(*pick)(struct cow_session *)) {
  struct cow_session *cs;
  int ret = ZLV_NO_SESSION;

  down(&session_list_lock);
  cs = get_cow_session_by_id(gs->id);
  if (cs) {
    strscpy(gs->string, pick(cs), sizeof(gs->string));
    ret = 0;
  }
  up(&session_list_lock);
  return ret;
}

int ioctl_get_real_device_path(struct get_string *gs) { return get_session_string(gs, device_path_of); }

int ioctl_get_backing_file(struct get_string *gs) { return get_session_string(gs, backing_file_of); }

// The error text is 256 bytes: the text, then NULs. Without a session the
// answer is "NO ERROR" and NULs over the whole string.
int ioctl_get_session_error(struct get_string *gs) {
  struct cow_session *cs;
  unsigned long flags;
  size_t len;

  down(&session_list_lock);
  cs = get_cow_session_by_id(gs->id);
  if (cs) {
    // A failing copy may be writing the text right now.
    spin_lock_irqsave(&cs->users_lock, flags);
    len = strnlen(cs->errorMsg, ZLV_ERROR_MSG_LEN);
    memcpy(gs->string, cs->errorMsg, len);
    spin_unlock_irqrestore(&cs->users_lock, flags);
    memset(gs->string + len, 0, ZLV_ERROR_MSG_LEN - len);
  } else {
    memset(gs->string, 0, sizeof(gs->string));
    strscpy(gs->string, "NO ERROR", sizeof(gs->string));
  }
  up(&session_list_lock);
  return 0;
}

static int handle_string_query(void __user *arg, int (*query)(struct get_string *)) {
  struct get_string *gs;
  int found, ret = 0;

  gs = (struct get_string *)kzalloc(sizeof(*gs), GFP_KERNEL);
  if (!gs) {
    printk(KERN_ERR "%s: ERROR: Could not allocate string.\n", DRIVER_NAME);
    return -1;
  }
  if (copy_from_user(gs, arg, sizeof(*gs))) {
    printk(KERN_ERR "%s: ERROR: Could not copy string request from user space.\n", DRIVER_NAME);
    kfree(gs);
    return -1;
  }
  found = query(gs);
  if (copy_to_user(arg, gs, sizeof(*gs))) {
    printk(KERN_ERR "%s: ERROR: Could not copy string erquest to user space.\n", DRIVER_NAME);
    ret = -1;
  }
  kfree(gs);
  return (ret || found) ? -1 : 0;
}

int handle_ioctlGetDevPath(void __user *arg) { return handle_string_query(arg, ioctl_get_real_device_path); }

int handle_ioctlGetBackingFile(void __user *arg) { return handle_string_query(arg, ioctl_get_backing_file); }

int handle_ioctlGetSessionError(void __user *arg) { return handle_string_query(arg, ioctl_get_session_error); }

/* ---- lock listing, SetCowFile, SetDefaultRequestFn ---- */

int ioctl_list_locks(void) {
  struct cow_session *cs;
  int i;

  down(&session_list_lock);
  list_for_each_entry(cs, &session_list_head, list) {
    if (atomic_read(&cs->thread_info->io_threads_started) < 1)
      continue;
    for (i = 0; i < ZLV_IO_THREADS; i++) {
      if (!cs->thread_info->io_threads[i])
        continue;
      printk(KERN_INFO "%s: INFO: SESSION %d: tid: %d, bio_list_count: %d\n", DRIVER_NAME, cs->clone_id, i,
             atomic_read(&cs->thread_info->io_threads[i]->bio_list_count));
    }
  }
  up(&session_list_lock);
  return 0;
}

int handle_ioctlListLokcs(void __user *arg) {
  (void)arg;
  ioctl_list_locks();
  return 0;
}

// Accepted and ignored.
int handle_SetCowFile(void __user *arg) {
  struct set_cow_file *scf;

  scf = (struct set_cow_file *)kzalloc(sizeof(*scf), GFP_KERNEL);
  if (!scf) {
    printk(KERN_ERR "%s: ERROR: Could not allocate set file request.\n", DRIVER_NAME);
    return 1;
  }
  if (copy_from_user(scf, arg, sizeof(*scf)))
    printk(KERN_ERR "%s: ERROR: Could not copy set file requset from user space.\n", DRIVER_NAME);
  kfree(scf);
  return 1;
}

// Symbol names that %ps gives are at most this long here.
constexpr size_t ZLV_SYMBOL_LEN = 256;
constexpr const char *ZLV_DEFAULT_FN_NAME = "blk_mq_make_request";

// The agent names the fallback by its distance from printk, so that the
// address holds wherever the kernel was loaded; only a function of the
// multi-queue submission name is taken.
int handle_ioctlSetDefaultRequestFn(void __user *arg) {
  char name[ZLV_SYMBOL_LEN];
  unsigned long addr;
  u64 offset;

  if (copy_from_user(&offset, arg, sizeof(offset))) {
    printk(KERN_ERR "%s: ERROR: could not copy default_request_fn_addr from user space.\n", DRIVER_NAME);
    return -12;
  }
  if (offset == 0) {
    printk(KERN_ERR "%s: ERROR: invalid default request function address\n", DRIVER_NAME);
    return -22;
  }
  addr = (unsigned long)(offset + (u64)(unsigned long)&printk);
  scnprintf(name, sizeof(name), "%ps", (void *)addr);
  if (!strstr(name, ZLV_DEFAULT_FN_NAME)) {
    printk(KERN_ERR "%s: ERROR: invalid default request fn (%s) instead of (%s)\n", DRIVER_NAME, name,
           ZLV_DEFAULT_FN_NAME);
    return -22;
  }
  // Only the function's entry may be called: an address inside it names
  // the same symbol.
  scnprintf(name, sizeof(name), "%pS", (void *)addr);
  if (!strstr(name, "+0x0/")) {
    printk(KERN_ERR "%s: ERROR: invalid default request fn (%s) instead of (%s)\n", DRIVER_NAME, name,
           ZLV_DEFAULT_FN_NAME);
    return -22;
  }
  WRITE_ONCE(default_request_fn, (make_request_fn *)addr);
  printk(KERN_INFO "%s: INFO: setting default request function\n", DRIVER_NAME);
  return 0;
}
