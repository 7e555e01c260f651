// Snapshot sessions and change-tracking sessions: the records, the registry
// of started sessions with its locks, user counts, per-bio lookups, error
// state and teardown.
//
// The request path finds sessions and change-tracking sessions inside a
// read side of registry_srcu, without a lock; the session commands link and
// unlink them under session_list_lock (and workLock) and wait for a grace
// period before anything unlinked is freed.
//
// Lock order: zlvdriver/lock_order.h (workLock -> session_list_lock or a
// grace period of registry_srcu -> the spinlocks, never nested;
// session_work_lock is no longer taken).
#pragma once

#include <linux/atomic.h>
#include <linux/bio.h>
#include <linux/blk_types.h>
#include <linux/compiler.h>
#include <linux/completion.h>
#include <linux/genhd.h>
#include <linux/list.h>
#include <linux/semaphore.h>
#include <linux/spinlock.h>
#include <linux/srcu.h>
#include <linux/types.h>
#include <linux/wait.h>

struct block_device;
struct saved_mrf;
struct sp_bitmap;
struct extent_map;
struct ct_session;

constexpr size_t ZLV_ERROR_MSG_LEN = 256;
constexpr size_t ZLV_DEVICE_NAME_LEN = 256;
constexpr size_t ZLV_STRING_LEN = 4096;
// One worker queue per session.
constexpr int ZLV_IO_THREADS = 1;

// Freeze timing of a session; written once by start, read by the queries.
struct snap_info {
  u64 sec_get_freez;  // freeze requested -> freeze returned
  u64 nsec_get_freez; // always below 1000000000
  u64 sec_froze;      // freeze requested -> thaw returned
  u64 nsec_froze;
  u64 snap_time;      // wall clock just after the freeze, seconds
};

// Strings of a session, each NUL-terminated within its array. Immutable
// once creation filled them.
struct other_info {
  char device_name[ZLV_DEVICE_NAME_LEN];
  char device_path[ZLV_STRING_LEN];
  char backing_file[ZLV_STRING_LEN]; // request name + ".cow_zlv" + number
  char backing_device[ZLV_STRING_LEN];
};

// One queue of bios served by the session's worker.
struct io_thread {
  wait_queue_head_t io_wait;    // the worker sleeps here
  wait_queue_head_t queue_wait; // woken by the worker when below 256 bios; writes held for a long queue wait here
  atomic_t started;             // workers attached (0 or 1), never lowered
  sector_t thread_pos;
  spinlock_t bio_list_lock;     // unused: io_threads_lock guards bio_list
  atomic_t bio_list_count;      // bios in bio_list
  struct bio_list bio_list;     // guarded by io_thread_info.io_threads_lock
  // Set (under io_threads_lock) by the worker as it leaves an empty queue:
  // what comes later is ended at once, as nobody would serve it.
  int closed;
};

struct io_thread_info {
  struct io_thread *io_threads[ZLV_IO_THREADS];
  atomic_t io_threads_started; // donated threads that tried to attach
  atomic_t io_threads_stop;    // raised by stop, never lowered
  spinlock_t io_threads_lock;  // irqsave; guards attach and every bio_list
  struct completion io_thread_done;
};

// One snapshot session. Identity, geometry and owned items are fixed by
// creation and read without locks; the flags are atomic counters that are
// raised and never lowered; cs_users is guarded by users_lock (irqsave: it
// is also dropped from completion callbacks). list is changed under both
// workLock and session_list_lock; readers hold either, or a read side of
// registry_srcu (the request path).
// Wait-queue heads of a session's held writes.
constexpr unsigned int CLAIM_WAIT_HEADS = 64;

struct cow_session {
  dev_t dev;          // request major << 20 | request minor
  int major;          // whole disk's gendisk major
  int first_minor;    // whole disk's gendisk first_minor
  struct hd_struct part; // copy at creation: start_sect, nr_sects used
  u32 hw_sector_size;
  int clone_id;       // snapshot device zlvN; 0 before start, < 1 after a failed one
  int mode;
  struct io_thread_info *thread_info;
  struct snap_info *snap_info;
  struct other_info *other_info;
  int set_mrf;        // 1 once start installed the interposition
  struct block_device *bdev;  // bdget reference, given back at teardown
  struct ct_session *cts;     // not owned; outlives the session
  struct saved_mrf *smrf;     // one reference held
  u64 bfree;
  atomic_t sd;        // shutdown flag
  atomic_t close_files;
  atomic_t error;     // failure flag
  spinlock_t users_lock;
  u64 cs_users;       // operations in flight; guarded by users_lock
  char *errorMsg;     // ZLV_ERROR_MSG_LEN bytes, first failure's text; written under users_lock
  u32 chunk_len;      // blocks per 128 KiB chunk
  u32 blk_size;       // file-system block size at creation
  struct sp_bitmap *copying;
  struct sp_bitmap *cowed;
  struct sp_bitmap *reading;
  struct semaphore em_lock;
  struct extent_map *em;
  struct list_head list; // in session_list_head while registered
  // Held writes of this session sleep on their block's head (block number
  // modulo CLAIM_WAIT_HEADS) until it is no longer being copied or read:
  // a head is woken whenever a copying or reading bit of one of its blocks
  // is cleared, and every head when the session fails or stops. One head
  // per session had every cleared bit wake every held write.
  wait_queue_head_t claim_wait[CLAIM_WAIT_HEADS];
};

// A short-lived reference on a session while one bio is processed; holds
// one user of cs.
struct session_node {
  struct cow_session *cs;
  struct list_head list;
};

// Change tracking of one device, from its first start to unload. Identity
// fields never change after creation; the flags are single atomic words
// read without locks. list is changed under session_list_lock (and
// workLock) and read under session_list_lock or in a read side of
// registry_srcu.
struct ct_session {
  dev_t dev;          // the device as the agent named it
  int major;          // whole disk
  int first_minor;
  sector_t start_sect;
  sector_t nr_sects;
  atomic_t missed_write; // 1 once a write may have gone unrecorded
  atomic_t started;      // 1 once linked into ct_list_head
  atomic_t reset;
  atomic_t mapped;       // 1 once the session holds its own mapping
  struct saved_mrf *smrf; // one reference held
  struct list_head list;
};

/* ---- registry ---- */

extern struct list_head session_list_head; // started sessions, in start order
extern int session_count;                  // guarded by workLock
extern struct semaphore workLock;
extern struct semaphore session_list_lock;
extern struct semaphore session_work_lock;
extern struct list_head ct_list_head;      // started ct_sessions, in start order
// The request path's read side over both lists: what it finds stays
// allocated until its srcu_read_unlock.
extern struct srcu_struct registry_srcu;

// Unlinks cs from the registry, once (a session never linked, or already
// unlinked, is left alone); takes session_list_lock. The request path may
// still be on cs until synchronize_srcu(&registry_srcu) returns.
void unlink_session(struct cow_session *cs);
// Caller holds session_list_lock.
void __unlink_session(struct cow_session *cs);
// Wakes the writes held for a block of cs. Any context.
void wake_held_writes(struct cow_session *cs);
// The head a write held for blk sleeps on, and its wake-up after a bit of
// blk was cleared.
wait_queue_head_t *claim_wait_of(struct cow_session *cs, u64 blk);
void wake_held_block(struct cow_session *cs, u64 blk);
// Gives back a claim of blk that this caller won in bm (copying or
// reading); the writes held for cs decide again. Any context.
void unclaim_block(struct cow_session *cs, struct sp_bitmap *bm, u64 blk);

/* ---- snapshot sessions ---- */

struct cow_session *alloc_cow_session(void);
void put_cow_session(struct cow_session *cs);
// A session's worker queues: 1 when every slot of io_threads holds a new
// empty queue, 0 (logged, none left) when one cannot be had.
int new_io_threads(struct io_thread **io_threads);
// Frees the queue of each slot that holds one and clears the slot.
void free_io_threads(struct io_thread **io_threads);

// The first registered session with this clone_id, or null. Caller holds
// workLock or session_list_lock.
struct cow_session *get_cow_session_by_id(int id);
struct cow_session *get_cow_session(struct bio *bio);
u64 get_cow_sessions(struct bio *bio, struct list_head *list);
// Caller is in a read side of registry_srcu: up to max live sessions that
// the bio hits, into out; their number.
int collect_cow_sessions(struct bio *bio, struct cow_session **out, int max);
u64 get_all_sessions(struct list_head *list);
void put_cow_sessions(struct list_head *list);
struct session_node *get_session_node(struct cow_session *cs);
void put_session_node(struct session_node *sn);

void inc_users(struct cow_session *cs);
void dec_users(struct cow_session *cs);
u64 get_users(struct cow_session *cs);

void set_close_files(struct cow_session *cs);
int close_files(struct cow_session *cs);
int is_error(struct cow_session *cs);
int is_shutdown(struct cow_session *cs);
int is_valid_session(struct cow_session *cs);
void invalidate_session(struct cow_session *cs, const char *msg);
int is_wyr_process(void);

/* ---- change-tracking sessions ---- */

struct ct_session *alloc_cts_session(void);
void populate_cts_cs(struct cow_session *cs, struct ct_session *cts);
struct ct_session *get_cts_session_cs(struct cow_session *cs);
struct ct_session *get_cts_session_bio(struct bio *bio);
// 1 when cts is on ct_list_head, for a record whose session may be gone.
// Caller holds session_list_lock.
int __cts_listed(struct ct_session *cts);
void cts_set_error(struct ct_session *cts);
void cts_clear_error(struct ct_session *cts);
void start_cts(struct ct_session *cts);
int any_cts_has_error(void);
void error_all_cts(void);
void clear_all_cts(void);
// 0 when every change-tracking session is gone; 1 when a disk's own request
// function could not be given back (then nothing was freed).
int stop_all_cts(void);
int handle_ioctlErrorCTS(void __user *arg);

// Once no queue carries the interposed request function and what it could
// find is unlinked, returns when every call of it that began before has
// returned (a grace period of registry_srcu).
void wait_request_path_idle(void);

/* ---- creation, start and stop ---- */

struct snap_shot_request;
struct timespec64;

// Blocks of a backing-file chunk are counted from this many bytes.
constexpr u32 ZLV_CHUNK_BYTES = 131072;

// A new, unregistered session for the request's device; null after logging
// why. Caller holds workLock.
struct cow_session *new_cow_session(struct snap_shot_request *req);
// The snapshot moment. 0 when the session runs; 1 after logging why, with
// the file system thawed and the session unregistered (the caller stops and
// frees it). Caller holds workLock.
int start_cow_session(struct cow_session *cs);
// 0, or 1 when the disk's own request function could not be given back. A
// repeated stop only waits for the users. Caller holds workLock.
int stop_cow_session(struct cow_session *cs);

void lock_bdev(struct block_device *bdev);
void unlock_bdev(struct block_device *bdev);
// *diff = end - start, nanoseconds kept below one second.
void calcTimeDiff(struct timespec64 *start, struct timespec64 *end, struct timespec64 *diff);

int get_cow_session_count(void);
void stop_all_cow_sessions(void);
void put_all_cow_sessions(void);
