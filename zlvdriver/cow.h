// The cow component: the control device, command dispatch and the module's
// load and unload (cow.cpp), the change record queue (cow_records.cpp), the
// donated workers and the block-to-file mapping (cow_worker.cpp).
#pragma once

#include <linux/atomic.h>
#include <linux/fs.h>
#include <linux/list.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/types.h>
#include <linux/wait.h>

#include "zlvdriver/common.h"
#include "zlvdriver/zlvdriver.h"
#include "zlvdriver/cow_commands.h"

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

extern atomic_t shutdown_requested;
extern atomic_t global_shutdown;
extern atomic_t total_cow_pages;

// 0 when loaded, -1 when the load failed.
int zlv_init(void);
// Shuts the driver down and keeps the module: 0, or 1 when a session could
// not be stopped.
int zlv_unload(void);
// Command Unload: -1 when zlv_unload returned non-zero, else 0.
int handle_ioctlUnload(void __user *arg);
void zlv_exit(void);

/* ---- change record queue (cow_records.cpp) ---- */

struct bio;
struct ct_session;

// One queued change. Objects from record_cache (or kmalloc when the cache
// could not be made). list is guarded by record_list_lock; cts is not owned
// and is cleared before its session is freed at unload.
struct change_record {
  u64 major;
  u64 minor;
  sector_t start_sector; // from the start of the device major:minor
  sector_t num_sectors;  // bytes / 512, rounded up
  struct ct_session *cts;
  struct list_head list;
};

typedef struct kmem_cache kmem_cache_zn;

extern struct list_head record_list;       // oldest at the head
extern spinlock_t record_list_lock;        // irqsave; after session_list_lock
extern atomic_t record_list_lenght;        // records in record_list
extern atomic_t record_list_unblock;       // raised to release fetches
extern atomic_t record_list_waiting;
extern wait_queue_head_t record_list_wait_queue;
extern kmem_cache_zn *record_cache;        // "wyr_record_cache", may be null

kmem_cache_zn *kmem_cache_create_zn(const char *name, size_t size);
struct change_record *alloc_change_record(void);
void put_change_record(struct change_record *cr);
void record_change(struct ct_session *cts, struct bio *bio, int virt);
int ioctl_get_changed_records(struct change_recrod_request *crr, struct change_record_usr *cru,
                              struct list_head *taken);
int ioctl_get_changed_records_v2(struct change_recrod_request_v2 *crr, struct change_record_usr_v2 *cru,
                                 struct list_head *taken);
void put_change_records(struct list_head *taken);
int handle_ioctlGetChangedRecords(void __user *arg);
int handle_ioctlGetChangedRecordsV2(void __user *arg);
int handle_ioctlUnblockChangeRecords(void __user *arg);
void safe_flush_changed_records(void);
void shutdown_flush_changed_recores(void);
void detach_cts_records(struct ct_session *cts);

/* ---- block-to-file mapping (cow_worker.cpp) ---- */

struct page;
struct cow_session;
struct io_thread;
struct user_buffer;
struct extent_map;

// Carries out one queued bio against the backing file and always completes
// it. Worker only; pos and em are the worker's slot cursor and chunk map.
void processBIO(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
                struct user_buffer *ubwrite, struct extent_map *em, struct file *file,
                struct bio *bio);
// Bytes done: the segment's length on success.
u32 processBVEC(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
                struct user_buffer *ubwrite, struct extent_map *em, struct file *file, u64 rw,
                sector_t sector, struct bio_vec *bvec);
// blk_size, or 0 when the block failed.
u32 processBlocks(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
                  struct user_buffer *ubwrite, struct extent_map *em, struct file *file, u64 rw,
                  sector_t sector, struct bio_vec *bvec);
// Bytes moved, or (u32)-1 when the chunk has no slot and cannot get one.
u32 processBlock(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
                 struct user_buffer *ubwrite, struct extent_map *em, struct file *file, u64 rw,
                 u64 blk, struct bio_vec *bvec);
// Bytes done before the first failed sector, or (u32)-1 on a mapping failure.
u32 processSectors(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
                   struct user_buffer *ubwrite, struct extent_map *em, struct file *file, u64 rw,
                   sector_t sector, struct bio_vec *bvec);
// 1 when count blocks of blk_size bytes from pos read as zeros, 0 on failure.
int zeroBlocks(struct file *file, struct user_buffer *ub, loff_t pos, int blk_size, int count);
struct user_buffer *pickUB(struct cow_session *cs, u64 rw, loff_t fpos, s64 len,
                           struct user_buffer *ubread, struct user_buffer *ubwrite);

/* ---- I/O worker threads (cow_worker.cpp) ---- */

// One registered worker thread (its task id, not its process id).
struct cow_pid_tracker {
  s32 pid;
  struct list_head list; // in cow_pids_list: changed under cow_thread_lock, read under RCU
};

extern struct list_head cow_pids_list;
extern spinlock_t cow_thread_lock; // irqsave, leaf

// Command RunIOThread: 1 when the record cannot be read; otherwise what
// runIOThread returns, once the worker has ended.
int handel_RunIOThread(void __user *arg);
// The whole life of one donated thread: 0 (also when turned away or unable
// to start), -EINVAL when the buffer cannot hold a block of read window and
// a block of write window.
int runIOThread(struct zn_thread_info zti);
// Appends bio to iot and wakes the worker; never waits. Any context.
void submit(struct cow_session *cs, struct io_thread *iot, struct bio *bio);
// Ends every bio still queued on the session with the I/O-error status;
// for teardown, once the session has no users.
void end_queued_bios(struct cow_session *cs);
// 0 when the calling thread is registered (also when it already was), 1 on
// no memory.
int add_cow_thread(void);
void remove_cow_thread(void);
// 1 when the calling thread is a registered worker, else 0. Request path.
int is_cow_thread(void);
void adjust_thread_properites(int id, int thread_id);

/* ---- write interception: the interposed request function and the block copy ---- */

#include <linux/blkdev.h>

struct gendisk;
struct request_queue;

// Installed on the queue of every disk with a snapshot session. Holds a
// write (resubmits it) until every block it touches in every live session
// is copied, then records it and hands it to the disk's own function.
// Reads and the workers' own I/O pass at once. Request path: may sleep.
blk_qc_t cow_request(struct request_queue *q, struct bio *bio);
// The function a bio of disk goes on to: the disk's saved one, else
// default_request_fn. When the disk has no linked record but its queue no
// longer carries cow_request (a bio that read cow_request just before the
// disk's own function came back), the function the queue carries now.
// Null (logged) when the disk has no record and still carries cow_request.
make_request_fn *get_mrf_fn(struct gendisk *disk);
// Writes waiting on the first of the calling task's pending lists.
int current_outstanding_writes(void);
// 1 when the calling thread is a registered worker; the list and the bio
// are not looked at.
int is_cow_file_for_any_session(struct list_head *sessions, struct bio *bio);

// A block copy in flight: the read bio's bi_private, freed when the read
// completes. The copy holds one user of cs until then.
struct cow_block_info {
  struct cow_session *cs;
  struct page *page; // the first block's; released through the bio's segments
  u64 blk;           // from the partition's start, in blk_size units
  int tid;           // worker queue of the copy
  u64 blks;          // blocks from blk the copy reads, one page each
};

// Starts the copy of block blk of cs, whose copying bit the caller has set:
// 1 when the read of the live disk was submitted; 0 when it could not be
// set up (nothing allocated, submitted or changed; the caller fails the
// session). Request path: may sleep.
int cow_block(struct cow_session *cs, u64 blk, struct gendisk *disk);
// The same for count adjacent blocks from blk, each claimed by the caller,
// as one read of the live disk (at most BIO_MAX_PAGES blocks).
int cow_blocks(struct cow_session *cs, u64 blk, u64 count, struct gendisk *disk);
// Read completion: the bio becomes the write of its blocks into the
// backing file, queued to the worker, and the blocks count as copied. A
// failed read fails the session instead. Any context, never sleeps.
void copy_block_endIO(struct bio *bio);
// The worker's completion of the copy: frees its pages and the bio.
void write_block_endIO(struct bio *bio);
// A bio of nr_segs segments from fs_bio_set (GFP_NOIO, one retry), or null.
struct bio *alloc_bio(unsigned int nr_segs);
// The worker queue of a block: 0, a session has one.
int calc_thread_id(struct cow_session *cs, u64 blk);

/* ---- end of write interception ---- */

/* ---- snapshot device request path ---- */

// A snapshot read served by the live device: the bio's own completion and
// private data, put back by forward_endIO. Holds one user of cs and the
// block's reading bit while the read is in flight.
struct forward_info {
  struct cow_session *cs;
  u64 blk;
  void (*end_io)(struct bio *bio);
  void *private_; // "private" is a C++ keyword
  u64 blks;       // blocks from blk the read covers, each with its reading bit
};

// Request function of every snapshot device; always BLK_QC_T_NONE.
blk_qc_t virt_request(struct request_queue *q, struct bio *bio);
blk_qc_t _virt_request(struct cow_session *cs, struct gendisk *disk, struct bio *bio);
blk_qc_t _virt_request_read(struct cow_session *cs, struct gendisk *disk, struct bio *bio);
blk_qc_t _virt_request_write(struct cow_session *cs, struct gendisk *disk, struct bio *bio);
blk_qc_t _virt_request_forward(struct cow_session *cs, struct gendisk *disk, u64 blk, struct bio *bio);
blk_qc_t _virt_request_submit(struct cow_session *cs, u64 blk, struct bio *bio);
void forward_endIO(struct bio *bio);

/* ---- end of snapshot device request path ---- */
