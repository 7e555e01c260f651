// Queue limits: the defaults and the setters, with the floors the kernel
// enforces. The values are only kept and read back: nothing in this block
// layer splits a bio by them.
#include <linux/blkdev.h>
#include <linux/printk.h>

namespace {
// The shift must stay the base-2 logarithm of the size (1 << 12 = 4096). blk_queue_max_hw_sectors
// tests against one and builds its floor from the other.
constexpr unsigned int kPageSize = 4096;
constexpr unsigned int kPageShift = 12;
}  // namespace

void blk_set_default_limits(struct queue_limits *lim) {
  lim->max_segments = BLK_MAX_SEGMENTS;
  lim->max_discard_segments = 1;
  lim->max_integrity_segments = 0;
  lim->seg_boundary_mask = BLK_SEG_BOUNDARY_MASK;
  lim->virt_boundary_mask = 0;
  lim->max_segment_size = BLK_MAX_SEGMENT_SIZE;
  lim->max_sectors = lim->max_hw_sectors = BLK_SAFE_MAX_SECTORS;
  // Zero means that no device limit is set: blk_queue_max_hw_sectors then leaves it out of its
  // minimum.
  lim->max_dev_sectors = 0;
  lim->chunk_sectors = 0;
  lim->max_write_same_sectors = 0;
  lim->max_write_zeroes_sectors = 0;
  lim->max_discard_sectors = 0;
  lim->max_hw_discard_sectors = 0;
  lim->discard_granularity = 0;
  lim->discard_alignment = 0;
  lim->discard_misaligned = 0;
  // The three sizes start equal, which satisfies logical <= physical <= io_min. The block size and
  // io_min setters below keep that order by raising the larger ones.
  lim->logical_block_size = 512;
  lim->physical_block_size = 512;
  lim->io_min = 512;
  lim->io_opt = 0;
  lim->bounce_pfn = (unsigned long)(BLK_BOUNCE_ANY >> kPageShift);
  lim->alignment_offset = 0;
  lim->misaligned = 0;
  lim->cluster = 1;
}

// Limits of a stacking driver: no limit of its own.
void blk_set_stacking_limits(struct queue_limits *lim) {
  // The defaults go first because they write every field raised below. What is not raised keeps
  // its default, such as the 512-byte block sizes and the zero discard sizes.
  blk_set_default_limits(lim);
  // The cast cuts ~0U down to 65535, the largest unsigned short.
  lim->max_segments = (unsigned short)~0U;
  lim->max_discard_segments = (unsigned short)~0U;
  lim->max_hw_sectors = ~0U;
  lim->max_segment_size = ~0U;
  lim->max_sectors = ~0U;
  lim->max_dev_sectors = ~0U;
  lim->max_write_same_sectors = ~0U;
  lim->max_write_zeroes_sectors = ~0U;
}

// The byte address is kept as a page frame number, so its low 12 bits are dropped: 0xffffffff
// becomes 0xfffff.
void blk_queue_bounce_limit(struct request_queue *q, u64 max_addr) {
  q->limits.bounce_pfn = (unsigned long)(max_addr >> kPageShift);
}

// Stores the hardware limit, then derives max_sectors as the smallest of that limit, a nonzero
// max_dev_sectors and BLK_DEF_MAX_SECTORS. Each call works max_sectors out afresh, so an earlier
// value is lost.
void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors) {
  struct queue_limits *limits = &q->limits;
  if ((max_hw_sectors << 9) < kPageSize) {
    // One page in 512-byte sectors: 1 << (12 - 9) = 8. A request for 7 sectors is 3584 bytes, less
    // than a page, and becomes 8.
    max_hw_sectors = 1 << (kPageShift - 9);
    printk(KERN_INFO "%s: set to minimum %u\n", __func__, max_hw_sectors);
  }
  limits->max_hw_sectors = max_hw_sectors;
  unsigned int max_sectors = max_hw_sectors;
  if (limits->max_dev_sectors && limits->max_dev_sectors < max_sectors) max_sectors = limits->max_dev_sectors;
  if (max_sectors > BLK_DEF_MAX_SECTORS) max_sectors = BLK_DEF_MAX_SECTORS;
  limits->max_sectors = max_sectors;
}

// Only stores the value. max_sectors takes it into account at the next blk_queue_max_hw_sectors
// call, so set this one first.
void blk_queue_max_dev_sectors(struct request_queue *q, unsigned int max_dev_sectors) {
  q->limits.max_dev_sectors = max_dev_sectors;
}

void blk_queue_chunk_sectors(struct request_queue *q, unsigned int chunk_sectors) {
  // Accepts powers of two and zero: 128 & 127 is 0 and passes, 96 & 95 is 64 and stops the kernel.
  // Zero is also the default.
  BUG_ON(chunk_sectors & (chunk_sectors - 1));
  q->limits.chunk_sectors = chunk_sectors;
}

void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments) {
  // A queue must accept at least one segment, so zero is raised to 1.
  if (!max_segments) {
    max_segments = 1;
    printk(KERN_INFO "%s: set to minimum %u\n", __func__, (unsigned)max_segments);
  }
  q->limits.max_segments = max_segments;
}

// Has no floor, unlike blk_queue_max_segments: zero is stored as given.
void blk_queue_max_discard_segments(struct request_queue *q, unsigned short max_segments) {
  q->limits.max_discard_segments = max_segments;
}

void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size) {
  if (max_size < kPageSize) {
    max_size = kPageSize;
    printk(KERN_INFO "%s: set to minimum %u\n", __func__, max_size);
  }
  q->limits.max_segment_size = max_size;
}

// Sets the hardware limit and the limit in use to the same value, so a lower limit in use has to
// be written after this call.
void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int max_discard_sectors) {
  q->limits.max_hw_discard_sectors = max_discard_sectors;
  q->limits.max_discard_sectors = max_discard_sectors;
}

void blk_queue_max_write_same_sectors(struct request_queue *q, unsigned int max_write_same_sectors) {
  q->limits.max_write_same_sectors = max_write_same_sectors;
}

void blk_queue_max_write_zeroes_sectors(struct request_queue *q, unsigned int max_write_zeroes_sectors) {
  q->limits.max_write_zeroes_sectors = max_write_zeroes_sectors;
}

// Raises the physical size and then io_min if they fall below the new size. From the defaults,
// 4096 makes all three 4096; going back to 512 lowers only the logical size.
void blk_queue_logical_block_size(struct request_queue *q, unsigned short size) {
  q->limits.logical_block_size = size;
  if (q->limits.physical_block_size < size) q->limits.physical_block_size = size;
  if (q->limits.io_min < q->limits.physical_block_size) q->limits.io_min = q->limits.physical_block_size;
}

// The logical size is the floor here: 512 on a queue with 4096-byte logical blocks is stored as
// 4096. io_min is compared last so that it sees the corrected value.
void blk_queue_physical_block_size(struct request_queue *q, unsigned int size) {
  q->limits.physical_block_size = size;
  if (q->limits.physical_block_size < q->limits.logical_block_size)
    q->limits.physical_block_size = q->limits.logical_block_size;
  if (q->limits.io_min < q->limits.physical_block_size) q->limits.io_min = q->limits.physical_block_size;
}

// A value below either block size is raised to the larger of them, so 0 yields the physical block
// size on a queue set up by the calls above.
void blk_queue_io_min(struct request_queue *q, unsigned int min) {
  q->limits.io_min = min;
  if (q->limits.io_min < q->limits.logical_block_size) q->limits.io_min = q->limits.logical_block_size;
  if (q->limits.io_min < q->limits.physical_block_size) q->limits.io_min = q->limits.physical_block_size;
}

void blk_queue_io_opt(struct request_queue *q, unsigned int opt) { q->limits.io_opt = opt; }

void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask) {
  // The mask is the boundary minus one, so 4095 (printed as fff) is the smallest accepted and a
  // segment may always fill a page.
  if (mask < kPageSize - 1) {
    mask = kPageSize - 1;
    printk(KERN_INFO "%s: set to minimum %lx\n", __func__, mask);
  }
  q->limits.seg_boundary_mask = mask;
}

void blk_queue_virt_boundary(struct request_queue *q, unsigned long mask) { q->limits.virt_boundary_mask = mask; }

void blk_queue_dma_alignment(struct request_queue *q, int mask) { q->dma_alignment = (unsigned int)mask; }

// Can only make the alignment stricter: 511 followed by 3 leaves 511. Use blk_queue_dma_alignment
// to lower it.
void blk_queue_update_dma_alignment(struct request_queue *q, int mask) {
  if ((unsigned int)mask > q->dma_alignment) q->dma_alignment = (unsigned int)mask;
}

void blk_queue_write_cache(struct request_queue *q, bool wc, bool fua) {
  // Both flags are written on each call, so passing false clears a flag that an earlier call had
  // set.
  if (wc)
    blk_queue_flag_set(QUEUE_FLAG_WC, q);
  else
    blk_queue_flag_clear(QUEUE_FLAG_WC, q);
  if (fua)
    blk_queue_flag_set(QUEUE_FLAG_FUA, q);
  else
    blk_queue_flag_clear(QUEUE_FLAG_FUA, q);
}
