// Request queues, their limits, block-device operations and the submission
// path generic_make_request, with the 4.18 behaviour.
//
// Life of a bio in generic_make_request(bio):
//  1. The submission checks run first: no queue -> IOERR; REQ_NOWAIT on a
//     bio-based queue -> NOTSUPP; a partition bio is checked against the
//     partition's size and remapped to the whole disk (bi_partno 0), else
//     checked against the capacity ("attempt to access beyond end of
//     device" -> IOERR); without a write cache PREFLUSH/FUA are dropped and
//     an empty flush ends at once with OK; discard, secure erase, write
//     same and write zeroes need the queue's support (else NOTSUPP). A bio
//     that fails is ended with bio_endio and the call returns BLK_QC_T_NONE.
//  2. Inside a request function (current->bio_list set) the bio is only
//     appended to current->bio_list[0]; the call returns BLK_QC_T_NONE.
//  3. Otherwise this call dispatches: current->bio_list points at two lists
//     on its stack, [0] the bios made by the request function now running
//     and [1] the remainder. For each bio: enter its queue (waits while the
//     queue is frozen; a dying queue ends the bio with IOERR), move [0] to
//     [1], call make_request_fn (or blk_mq_make_request when it is null),
//     leave the queue, then sort what the call put in [0] into the bios of
//     other queues and of this queue, each in order, and make [0] = others +
//     same + [1]. The next bio is the head of [0].
//  4. When [0] is empty, current->bio_list is cleared; the result is the
//     cookie of the last request-function call. A request function that
//     waits for a bio it submitted itself therefore waits forever.
#pragma once
#include <linux/bio.h>
#include <linux/blk_types.h>
#include <linux/genhd.h>
#include <linux/fs_bdev.h>
#include <linux/spinlock.h>
#include <linux/types.h>

struct request_queue;
struct blk_mq_ops;
struct blk_mq_tag_set;
struct blk_queue_state;
struct module;

typedef blk_qc_t(make_request_fn)(struct request_queue *q, struct bio *bio);

// The control group every bio of a queue is charged to by default.
struct blkcg_gq {
  struct request_queue *q;
};

#define BLK_BOUNCE_HIGH ((u64)0xfffff)
#define BLK_BOUNCE_ANY ((u64)~0ULL)
#define BLK_SAFE_MAX_SECTORS 255
#define BLK_DEF_MAX_SECTORS 2560
#define BLK_MAX_SEGMENTS 128
#define BLK_MAX_SEGMENT_SIZE 65536
#define BLK_SEG_BOUNDARY_MASK 0xFFFFFFFFUL
#define BLKDEV_MAX_RQ 128
#define SECTOR_SHIFT 9
#define SECTOR_SIZE (1 << SECTOR_SHIFT)

struct queue_limits {
  unsigned long bounce_pfn;
  unsigned long seg_boundary_mask;
  unsigned long virt_boundary_mask;
  unsigned int max_hw_sectors;
  unsigned int max_dev_sectors;
  unsigned int chunk_sectors;
  unsigned int max_sectors;
  unsigned int max_segment_size;
  unsigned int physical_block_size;
  unsigned int alignment_offset;
  unsigned int io_min;
  unsigned int io_opt;
  unsigned int max_discard_sectors;
  unsigned int max_hw_discard_sectors;
  unsigned int max_write_same_sectors;
  unsigned int max_write_zeroes_sectors;
  unsigned int discard_granularity;
  unsigned int discard_alignment;
  unsigned short logical_block_size;
  unsigned short max_segments;
  unsigned short max_integrity_segments;
  unsigned short max_discard_segments;
  unsigned char misaligned;
  unsigned char discard_misaligned;
  unsigned char cluster;
};

// queue_flags bits (4.18 numbers).
#define QUEUE_FLAG_STOPPED 1
#define QUEUE_FLAG_DYING 2
#define QUEUE_FLAG_BYPASS 3
#define QUEUE_FLAG_NOMERGES 5
#define QUEUE_FLAG_NONROT 8
#define QUEUE_FLAG_IO_STAT 9
#define QUEUE_FLAG_DISCARD 10
#define QUEUE_FLAG_ADD_RANDOM 12
#define QUEUE_FLAG_SECERASE 13
#define QUEUE_FLAG_DEAD 15
#define QUEUE_FLAG_INIT_DONE 16
#define QUEUE_FLAG_WC 19
#define QUEUE_FLAG_FUA 20

struct request_queue {
  ::make_request_fn *make_request_fn;  // null: served by blk_mq_make_request
  const struct blk_mq_ops *mq_ops;
  unsigned long queue_flags;
  void *queuedata;
  spinlock_t __queue_lock;
  spinlock_t *queue_lock;  // &__queue_lock unless the driver points it elsewhere
  unsigned long nr_requests;
  unsigned int dma_alignment;
  unsigned int dma_pad_mask;
  struct queue_limits limits;
  struct blkcg_gq *root_blkg;
  struct blkcg_gq __root_blkg;
  int node;
  struct blk_mq_tag_set *tag_set;
  // Platform-private: references, usage across request-function calls,
  // freezing and dying (platform/src/block).
  struct blk_queue_state *__state;
};

static inline void blk_queue_flag_set(unsigned int flag, struct request_queue *q) {
  __atomic_fetch_or(&q->queue_flags, 1UL << flag, __ATOMIC_SEQ_CST);
}
static inline void blk_queue_flag_clear(unsigned int flag, struct request_queue *q) {
  __atomic_fetch_and(&q->queue_flags, ~(1UL << flag), __ATOMIC_SEQ_CST);
}
static inline bool blk_queue_flag_test_and_set(unsigned int flag, struct request_queue *q) {
  return (__atomic_fetch_or(&q->queue_flags, 1UL << flag, __ATOMIC_SEQ_CST) >> flag) & 1;
}
static inline bool blk_queue_flag_is_set(unsigned int flag, const struct request_queue *q) {
  return (__atomic_load_n(&q->queue_flags, __ATOMIC_SEQ_CST) >> flag) & 1;
}
#define blk_queue_dying(q) blk_queue_flag_is_set(QUEUE_FLAG_DYING, (q))
#define blk_queue_dead(q) blk_queue_flag_is_set(QUEUE_FLAG_DEAD, (q))
#define blk_queue_discard(q) blk_queue_flag_is_set(QUEUE_FLAG_DISCARD, (q))
#define blk_queue_secure_erase(q) blk_queue_flag_is_set(QUEUE_FLAG_SECERASE, (q))
#define blk_queue_nonrot(q) blk_queue_flag_is_set(QUEUE_FLAG_NONROT, (q))
static inline bool queue_is_mq(const struct request_queue *q) { return q->mq_ops != nullptr; }

struct request_queue *blk_alloc_queue(gfp_t gfp);
struct request_queue *blk_alloc_queue_node(gfp_t gfp, int node_id);
// Sets the request function; nr_requests 128, dma_alignment 511 and the
// default limits (set limits after it).
void blk_queue_make_request(struct request_queue *q, make_request_fn *mfn);
// Marks the queue dying (new entries fail), waits until no request-function
// call is inside it, marks it dead and drops the caller's reference.
void blk_cleanup_queue(struct request_queue *q);
bool blk_get_queue(struct request_queue *q);
void blk_put_queue(struct request_queue *q);
int blk_queue_enter(struct request_queue *q, unsigned int flags);
void blk_queue_exit(struct request_queue *q);
#define BLK_MQ_REQ_NOWAIT 1U

blk_qc_t generic_make_request(struct bio *bio);

void blk_set_default_limits(struct queue_limits *lim);
void blk_set_stacking_limits(struct queue_limits *lim);
void blk_queue_bounce_limit(struct request_queue *q, u64 max_addr);
void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors);
void blk_queue_max_dev_sectors(struct request_queue *q, unsigned int max_dev_sectors);
void blk_queue_chunk_sectors(struct request_queue *q, unsigned int chunk_sectors);
void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments);
void blk_queue_max_discard_segments(struct request_queue *q, unsigned short max_segments);
void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size);
void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int max_discard_sectors);
void blk_queue_max_write_same_sectors(struct request_queue *q, unsigned int max_write_same_sectors);
void blk_queue_max_write_zeroes_sectors(struct request_queue *q, unsigned int max_write_zeroes_sectors);
void blk_queue_logical_block_size(struct request_queue *q, unsigned short size);
void blk_queue_physical_block_size(struct request_queue *q, unsigned int size);
void blk_queue_io_min(struct request_queue *q, unsigned int min);
void blk_queue_io_opt(struct request_queue *q, unsigned int opt);
void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask);
void blk_queue_virt_boundary(struct request_queue *q, unsigned long mask);
void blk_queue_dma_alignment(struct request_queue *q, int mask);
void blk_queue_update_dma_alignment(struct request_queue *q, int mask);
void blk_queue_write_cache(struct request_queue *q, bool wc, bool fua);
static inline void blk_queue_max_integrity_segments(struct request_queue *q, unsigned int segs) {
  q->limits.max_integrity_segments = (unsigned short)segs;
}

static inline unsigned int queue_max_sectors(struct request_queue *q) { return q->limits.max_sectors; }
static inline unsigned int queue_max_hw_sectors(struct request_queue *q) { return q->limits.max_hw_sectors; }
static inline unsigned short queue_max_segments(struct request_queue *q) { return q->limits.max_segments; }
static inline unsigned int queue_max_segment_size(struct request_queue *q) { return q->limits.max_segment_size; }
static inline unsigned long queue_segment_boundary(struct request_queue *q) { return q->limits.seg_boundary_mask; }
static inline unsigned long queue_virt_boundary(struct request_queue *q) { return q->limits.virt_boundary_mask; }
static inline unsigned short queue_logical_block_size(struct request_queue *q) {
  return q->limits.logical_block_size ? q->limits.logical_block_size : 512;
}
static inline unsigned int queue_physical_block_size(struct request_queue *q) { return q->limits.physical_block_size; }
static inline unsigned int queue_io_min(struct request_queue *q) { return q->limits.io_min; }
static inline int queue_dma_alignment(struct request_queue *q) { return q ? (int)q->dma_alignment : 511; }
static inline struct request_queue *bdev_get_queue(struct block_device *bdev) { return bdev->bd_disk->queue; }
static inline unsigned short bdev_logical_block_size(struct block_device *bdev) {
  return queue_logical_block_size(bdev_get_queue(bdev));
}

struct hd_geometry;
struct block_device_operations {
  int (*open)(struct block_device *bdev, fmode_t mode);
  void (*release)(struct gendisk *disk, fmode_t mode);
  int (*ioctl)(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg);
  int (*compat_ioctl)(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg);
  int (*getgeo)(struct block_device *bdev, struct hd_geometry *geo);
  struct module *owner;
};

// Block-device node ioctls handled by the block layer itself.
#define BLKROSET 0x125d
#define BLKROGET 0x125e
#define BLKGETSIZE 0x1260
#define BLKFLSBUF 0x1261
#define BLKSSZGET 0x1268
#define BLKBSZGET 0x80081270
#define BLKGETSIZE64 0x80081272
