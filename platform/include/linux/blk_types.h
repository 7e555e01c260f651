// The bio record, its status codes, operations and flags (4.18 values).
#pragma once
#include <linux/atomic.h>
#include <linux/bvec.h>
#include <linux/fs_types.h>
#include <linux/types.h>

struct bio;
struct bio_set;
struct block_device;
struct gendisk;
struct request_queue;
struct blkcg_gq;

typedef void(bio_end_io_t)(struct bio *);

#define BLK_STS_OK 0
#define BLK_STS_NOTSUPP ((blk_status_t)1)
#define BLK_STS_TIMEOUT ((blk_status_t)2)
#define BLK_STS_NOSPC ((blk_status_t)3)
#define BLK_STS_TRANSPORT ((blk_status_t)4)
#define BLK_STS_TARGET ((blk_status_t)5)
#define BLK_STS_NEXUS ((blk_status_t)6)
#define BLK_STS_MEDIUM ((blk_status_t)7)
#define BLK_STS_PROTECTION ((blk_status_t)8)
#define BLK_STS_RESOURCE ((blk_status_t)9)
#define BLK_STS_IOERR ((blk_status_t)10)
#define BLK_STS_DM_REQUEUE ((blk_status_t)11)
#define BLK_STS_AGAIN ((blk_status_t)12)
#define BLK_STS_DEV_RESOURCE ((blk_status_t)13)

// The cookie of a submission that queued nothing trackable.
#define BLK_QC_T_NONE -1U

// The operation is the low REQ_OP_BITS of bi_opf; flags sit above it.
#define REQ_OP_BITS 8
#define REQ_OP_MASK ((1U << REQ_OP_BITS) - 1)

enum req_opf {
  REQ_OP_READ = 0,
  REQ_OP_WRITE = 1,
  REQ_OP_FLUSH = 2,
  REQ_OP_DISCARD = 3,
  REQ_OP_ZONE_REPORT = 4,
  REQ_OP_SECURE_ERASE = 5,
  REQ_OP_ZONE_RESET = 6,
  REQ_OP_WRITE_SAME = 7,
  REQ_OP_WRITE_ZEROES = 9,
  REQ_OP_LAST,
};

enum req_flag_bits {
  __REQ_FAILFAST_DEV = REQ_OP_BITS,
  __REQ_FAILFAST_TRANSPORT,
  __REQ_FAILFAST_DRIVER,
  __REQ_SYNC,
  __REQ_META,
  __REQ_PRIO,
  __REQ_NOMERGE,
  __REQ_IDLE,
  __REQ_INTEGRITY,
  __REQ_FUA,
  __REQ_PREFLUSH,
  __REQ_RAHEAD,
  __REQ_BACKGROUND,
  __REQ_NOWAIT,
  __REQ_NOUNMAP,
  __REQ_HIPRI,
  __REQ_NR_BITS,
};

#define REQ_FAILFAST_DEV (1U << __REQ_FAILFAST_DEV)
#define REQ_FAILFAST_TRANSPORT (1U << __REQ_FAILFAST_TRANSPORT)
#define REQ_FAILFAST_DRIVER (1U << __REQ_FAILFAST_DRIVER)
#define REQ_SYNC (1U << __REQ_SYNC)
#define REQ_META (1U << __REQ_META)
#define REQ_PRIO (1U << __REQ_PRIO)
#define REQ_NOMERGE (1U << __REQ_NOMERGE)
#define REQ_IDLE (1U << __REQ_IDLE)
#define REQ_INTEGRITY (1U << __REQ_INTEGRITY)
#define REQ_FUA (1U << __REQ_FUA)
#define REQ_PREFLUSH (1U << __REQ_PREFLUSH)
#define REQ_RAHEAD (1U << __REQ_RAHEAD)
#define REQ_BACKGROUND (1U << __REQ_BACKGROUND)
#define REQ_NOWAIT (1U << __REQ_NOWAIT)
#define REQ_NOUNMAP (1U << __REQ_NOUNMAP)
#define REQ_HIPRI (1U << __REQ_HIPRI)
#define REQ_FAILFAST_MASK (REQ_FAILFAST_DEV | REQ_FAILFAST_TRANSPORT | REQ_FAILFAST_DRIVER)

// bi_flags bits.
enum {
  BIO_SEG_VALID = 1,
  BIO_CLONED = 2,
  BIO_BOUNCED = 3,
  BIO_USER_MAPPED = 4,
  BIO_NULL_MAPPED = 5,
  BIO_QUIET = 6,
  BIO_CHAIN = 7,
  BIO_REFFED = 8,
  BIO_THROTTLED = 9,
  BIO_TRACE_COMPLETION = 10,
};


// A block I/O. The data is bi_io_vec[] as seen through bi_iter; bi_sector
// counts from the start of the partition bi_partno until the submission
// checks remap it to the whole disk (bi_partno 0).
struct bio {
  struct bio *bi_next;  // link in a bio_list
  struct gendisk *bi_disk;
  unsigned int bi_opf;  // operation | flags
  unsigned short bi_flags;
  unsigned short bi_ioprio;
  unsigned short bi_write_hint;
  blk_status_t bi_status;
  u8 bi_partno;
  unsigned int bi_phys_segments;
  struct bvec_iter bi_iter;
  atomic_t __bi_remaining;  // completions still owed while BIO_CHAIN is set
  bio_end_io_t *bi_end_io;
  void *bi_private;
  struct blkcg_gq *bi_blkg;
  unsigned short bi_vcnt;
  unsigned short bi_max_vecs;
  atomic_t __bi_cnt;  // references while BIO_REFFED is set
  struct bio_vec *bi_io_vec;
  struct bio_set *bi_pool;
  struct bio_vec bi_inline_vecs[];
};

static inline bool op_is_write(unsigned int op) { return (op & 1) != 0; }
static inline bool op_is_flush(unsigned int op) { return (op & (REQ_FUA | REQ_PREFLUSH)) != 0; }
static inline bool op_is_sync(unsigned int op) {
  return (op & REQ_OP_MASK) == REQ_OP_READ || (op & (REQ_SYNC | REQ_FUA | REQ_PREFLUSH));
}
static inline bool op_is_discard(unsigned int op) { return (op & REQ_OP_MASK) == REQ_OP_DISCARD; }

#define bio_op(bio) ((enum req_opf)((bio)->bi_opf & REQ_OP_MASK))
#define bio_data_dir(bio) (op_is_write(bio_op(bio)) ? WRITE : READ)
