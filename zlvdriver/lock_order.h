// The driver's lock order, in one place.
//
// A lock may be taken only while holding locks of lower levels; locks of
// one level never nest in one another. Each entry names a lock by the last
// identifier at its definition (spin_lock_init, sema_init, mutex_init,
// init_rwsem, DEFINE_SPINLOCK, DECLARE_RWSEM; a wait queue's lock by the
// head given to init_waitqueue_head) and where it is defined (a part of
// the path: the driver's directory, or the one file for a name that is not
// unique). Every lock the driver defines is listed: the
// platform's lock validator is given this table by the test fixtures and
// reports a lock taken against it, and a driver lock missing from it.
//
//   0  workLock (semaphore): serialises the session commands, taken first.
//      session_work_lock (semaphore): kept but no longer taken; a
//      worker's final exit check is made under its io_threads_lock.
//   1  session_list_lock (semaphore): changes of the session registry and
//      the change-tracking list (with workLock held), and the command
//      paths' walks of them. Not taken on the request paths.
//      registry_srcu (SRCU domain): the request path's read side over both
//      lists, from the entry of cow_request to its return (under a file
//      system's s_umount while a freeze syncs); its grace periods are
//      waited for with workLock held, never under session_list_lock.
//      rw_mutex (rw_semaphore): the snapshot device table; write side
//      across creation and removal. None of the three nest in one another.
//   2  open_mutex (mutex, per snapshot device): its opens against its
//      shutdown, under rw_mutex.
//      em_lock (semaphore, per session).
//   3  The spinlocks, all taken with interrupts saved and disabled and
//      never nested in one another: users_lock of a session, the bitmaps'
//      and the extent map's lock (each claim of a block is a test-and-set
//      under its bitmap's lock), io_threads_lock of a worker queue (and
//      its unused bio_list_lock), record_list_lock of the change queue,
//      mrf_mapping_lock of the request-function table, a request queue's
//      queue_lock (a snapshot device's, and the platform's for a live
//      disk), cow_thread_lock of the worker registry, device_users_lock of
//      the snapshot devices.
//   4  The wait-queue heads' locks, taken by wake_up under a spinlock:
//      record_list_wait_queue, a worker queue's io_wait and queue_wait, a
//      session's claim_wait heads (held live writes, one head per block
//      modulo their number; one class, never two held at once).
#pragma once

struct zlv_lock_level {
  const char *name;   // last identifier at the definition
  const char *file;   // part of the defining file's path
  int level;
};

inline constexpr zlv_lock_level zlv_lock_order[] = {
    {"workLock", "zlvdriver/", 0},
    {"session_work_lock", "zlvdriver/", 0},
    {"session_list_lock", "zlvdriver/", 1},
    {"registry_srcu", "zlvdriver/", 1},
    {"rw_mutex", "zlvdriver/", 1},
    {"open_mutex", "zlvdriver/", 2},
    {"em_lock", "zlvdriver/", 2},
    {"users_lock", "zlvdriver/", 3},
    {"lock", "zlvdriver/chunk.cpp", 3},
    {"io_threads_lock", "zlvdriver/", 3},
    {"bio_list_lock", "zlvdriver/", 3},
    {"record_list_lock", "zlvdriver/", 3},
    {"mrf_mapping_lock", "zlvdriver/", 3},
    {"queue_lock", "zlvdriver/", 3},
    {"__queue_lock", "platform/src/block/", 3},
    {"cow_thread_lock", "zlvdriver/", 3},
    {"device_users_lock", "zlvdriver/", 3},
    {"record_list_wait_queue", "zlvdriver/", 4},
    {"io_wait", "zlvdriver/", 4},
    {"queue_wait", "zlvdriver/", 4},
    {"claim_wait", "zlvdriver/", 4},
};
