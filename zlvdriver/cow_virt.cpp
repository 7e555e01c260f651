// The snapshot devices' request function: a snapshot device shows its
// partition as it was when the session started. A read is served by the
// live device while its blocks are untouched (their reading bits hold live
// writes back meanwhile) and by the worker from the backing file once they
// are copied; a read of several blocks goes by runs of blocks of one kind,
// cut only where the kind changes. Writes are cut into pieces of at most one
// block and go into the backing file, after the old block where they cover
// only part of it.
//
// Claims of the per-block bits are test-and-sets under the bitmaps' own
// locks, as cow_request makes them: a snapshot read claims reading and then
// looks at copying and cowed again, a write claims copying and then looks
// at reading, a full barrier between, so that a live write and a snapshot
// read of one block never both go on; the one that finds the other steps
// back and comes again. A bio that must wait is resubmitted, never slept
// on; every clear of a bit wakes the live writes held for that block.
// Contexts: the submitting task (may sleep); forward_endIO runs where the
// live device completes, interrupts included (spinlocks only).
// The device record is read without rw_mutex: it outlives its queue.
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/slab.h>

#include "zlvdriver/chunk.h"
#include "zlvdriver/clone.h"
#include "zlvdriver/cow.h"
#include "zlvdriver/session.h"

static u64 virt_block(struct cow_session *cs, struct bio *bio) {
  return (u64)bio->bi_iter.bi_sector * 512 / cs->blk_size;
}

// The worker only knows reads and data writes (it takes any write-like
// operation for a data write); the queue advertises nothing else, so
// anything else reaching here is refused.
static int virt_op_supported(struct bio *bio) {
  return bio_op(bio) == REQ_OP_READ || bio_op(bio) == REQ_OP_WRITE;
}

// The bio waits by coming back.
static blk_qc_t __virt_request_hold(struct bio *bio) {
  if (current_outstanding_writes() == 0)
    io_schedule();
  generic_make_request(bio);
  return BLK_QC_T_NONE;
}

// Longest run of blocks a read claims at once: live writes to a claimed
// run wait for all of it.
constexpr u64 VIRT_RUN_MAX = 16;

// Gives back the reading bits of blks blocks from blk; the live writes held
// for them decide again.
static void virt_release_reading(struct cow_session *cs, u64 blk, u64 blks) {
  u64 i;

  for (i = 0; i < blks; i++)
    spbm_unset_bit(cs->reading, blk + i);
  if (blks >= CLAIM_WAIT_HEADS) {
    wake_held_writes(cs);
    return;
  }
  for (i = 0; i < blks; i++)
    wake_held_block(cs, blk + i);
}

void forward_endIO(struct bio *bio) {
  struct forward_info *fi = (struct forward_info *)bio->bi_private;
  struct cow_session *cs = fi->cs;

  virt_release_reading(cs, fi->blk, fi->blks);
  bio->bi_private = fi->private_;
  bio->bi_end_io = fi->end_io;
  kfree(fi);
  // Not what lets this second ending through: bio_endio consults the count
  // only while BIO_CHAIN is set, and the first ending cleared that flag when
  // a chain parent's count reached 0 (a bio that is no parent never had it).
  // The raise leaves a parent's count above 0, as for a bio not yet ended,
  // should its owner chain it again.
  atomic_inc(&bio->__bi_remaining);
  bio_endio(bio);
  dec_users(cs);
}

// A forward that could not be set up: the reading bits go back and the
// bio ends with an error.
static blk_qc_t virt_forward_failed(struct cow_session *cs, u64 blk, u64 blks, struct bio *bio) {
  virt_release_reading(cs, blk, blks);
  bio_endIO(bio, BLK_STS_IOERR);
  return BLK_QC_T_NONE;
}

// Forwards a read of blks blocks from blk, whose reading bits the caller
// holds, to the live device as one bio.
static blk_qc_t virt_forward_run(struct cow_session *cs, struct gendisk *disk, u64 blk, u64 blks,
                                 struct bio *bio) {
  struct forward_info *fi;
  struct bio *clone;

  // The block layer ends a bio that pieces are chained to only once every
  // piece has ended; a piece of a copied run may wait on the worker's
  // queue for long (until the stop, with no worker). Forwarded itself, such
  // a bio would keep its reading bits, and the live writes they hold back,
  // that long: a clone chained to it goes instead, and lets go of them as
  // soon as the live device is done. The bio's own ending is then owed
  // only by its pieces.
  if (bio_flagged(bio, BIO_CHAIN)) {
    clone = bio_clone_fast(bio, GFP_NOIO, nullptr);
    if (!clone) {
      printk(KERN_ERR "%s: ERROR: VIRT_REQUEST_READ: Failed to clone bio.\n", DRIVER_NAME);
      return virt_forward_failed(cs, blk, blks, bio);
    }
    bio_chain(clone, bio);
    bio_endio(bio);
    bio = clone;
  }

  fi = (struct forward_info *)kmalloc(sizeof(*fi), GFP_NOIO);
  if (!fi) {
    printk(KERN_ERR "%s: ERROR: VIRT_REQUEST_READ: Failed to allocate fi.\n", DRIVER_NAME);
    return virt_forward_failed(cs, blk, blks, bio);
  }
  fi->cs = cs;
  fi->blk = blk;
  fi->blks = blks;
  fi->end_io = bio->bi_end_io;
  fi->private_ = bio->bi_private;

  bio->bi_disk = disk;
  bio->bi_iter.bi_sector += cs->part.start_sect;
  bio->bi_end_io = forward_endIO;
  bio->bi_private = fi;

  inc_users(cs);
  generic_make_request(bio);
  return BLK_QC_T_NONE;
}

blk_qc_t _virt_request_forward(struct cow_session *cs, struct gendisk *disk, u64 blk, struct bio *bio) {
  return virt_forward_run(cs, disk, blk, 1, bio);
}

blk_qc_t _virt_request_submit(struct cow_session *cs, u64 blk, struct bio *bio) {
  struct io_thread *iot = cs->thread_info->io_threads[calc_thread_id(cs, blk)];
  // Once queued the bio is the worker's: look at it before.
  int write = op_is_write(bio_op(bio));

  inc_bio_page_state(bio);
  submit(cs, iot, bio);
  if (write) {
    if (spbm_set_bit(cs->cowed, blk) != 1) {
      printk(KERN_ERR "%s: ERROR: Failed to set cowed bit on endIO!\n", DRIVER_NAME);
      invalidate_session(cs, "VIRT SUBMIT COPY BIT");
    }
    spbm_unset_bit(cs->copying, blk);
    wake_held_block(cs, blk);
  }
  return BLK_QC_T_NONE;
}

blk_qc_t _virt_request_read(struct cow_session *cs, struct gendisk *disk, struct bio *bio) {
  u64 blk = virt_block(cs, bio);
  int was_set;

  if (spbm_bit_set(cs->cowed, blk) && !spbm_bit_set(cs->reading, blk))
    return _virt_request_submit(cs, blk, bio);
  if (!spbm_bit_set(cs->copying, blk) && !spbm_bit_set(cs->cowed, blk) && !spbm_bit_set(cs->reading, blk)) {
    if (spbm_test_and_set_bit(cs->reading, blk, &was_set) != 1) {
      printk(KERN_ERR "%s: ERROR: Read failed to set reading bit %llu\n", DRIVER_NAME,
             (unsigned long long)blk);
      invalidate_session(cs, "VIRT READ BIT");
      bio_endIO(bio, BLK_STS_IOERR);
      return BLK_QC_T_NONE;
    }
    if (!was_set) {
      smp_mb();
      // A write that claimed the block meanwhile goes on; this read comes
      // again and finds the copy.
      if (!spbm_bit_set(cs->copying, blk) && !spbm_bit_set(cs->cowed, blk))
        return _virt_request_forward(cs, disk, blk, bio);
      unclaim_block(cs, cs->reading, blk);
    }
  }
  // Being copied, or read from the live device by someone else: come back.
  generic_make_request(bio);
  return BLK_QC_T_NONE;
}

blk_qc_t _virt_request_write(struct cow_session *cs, struct gendisk *disk, struct bio *bio) {
  u64 blk = virt_block(cs, bio);
  u64 spb = cs->blk_size / 512;
  int whole, was_set;

  record_change(cs->cts, bio, 1);
  if (spbm_bit_set(cs->copying, blk))
    return __virt_request_hold(bio);
  if (spbm_bit_set(cs->cowed, blk))
    return _virt_request_submit(cs, blk, bio);
  // A snapshot read still on the live device must get the old contents:
  // marking the block copied now would let a live write overtake it.
  if (spbm_bit_set(cs->reading, blk))
    return __virt_request_hold(bio);

  // A write that replaces the whole block has nothing old to keep.
  whole = bio->bi_iter.bi_sector % spb == 0 && bio->bi_iter.bi_size == cs->blk_size;
  if (spbm_test_and_set_bit(cs->copying, blk, &was_set) != 1) {
    printk(KERN_ERR "%s: ERROR: Write failed to set copying bit %llu\n", DRIVER_NAME,
           (unsigned long long)blk);
    invalidate_session(cs, whole ? "VIRT FWC COPY BIT" : "VIRT COPYING BIT");
    bio_endIO(bio, BLK_STS_IOERR);
    return BLK_QC_T_NONE;
  }
  if (was_set)
    return __virt_request_hold(bio);
  smp_mb();
  if (spbm_bit_set(cs->reading, blk)) {
    unclaim_block(cs, cs->copying, blk);
    return __virt_request_hold(bio);
  }
  // Copied since the first look, or nothing old to keep: the submission
  // marks the block copied and gives the claim back.
  if (whole || spbm_bit_set(cs->cowed, blk))
    return _virt_request_submit(cs, blk, bio);

  if (!cow_block(cs, blk, disk)) {
    printk(KERN_ERR "%s: ERROR: Write failed to copy block %llu\n", DRIVER_NAME, (unsigned long long)blk);
    invalidate_session(cs, "VIRT WRITE COW");
    bio_endIO(bio, BLK_STS_IOERR);
    return BLK_QC_T_NONE;
  }
  // Back once the copy has landed, then queued behind the old block.
  generic_make_request(bio);
  return BLK_QC_T_NONE;
}

blk_qc_t _virt_request(struct cow_session *cs, struct gendisk *disk, struct bio *bio) {
  if (op_is_write(bio_op(bio)))
    return _virt_request_write(cs, disk, bio);
  return _virt_request_read(cs, disk, bio);
}

/* ---- reads of several blocks ---- */

enum virt_run_kind { VIRT_RUN_LIVE, VIRT_RUN_COPIED, VIRT_RUN_WAIT };

static int virt_block_live(struct cow_session *cs, u64 blk) {
  return !spbm_check_bit(cs->copying, blk) && !spbm_check_bit(cs->cowed, blk) &&
         !spbm_check_bit(cs->reading, blk);
}

static int virt_block_copied(struct cow_session *cs, u64 blk) {
  return spbm_check_bit(cs->cowed, blk) && !spbm_check_bit(cs->reading, blk);
}

// The kind of blk and how many blocks from it, at most max, share it (1 for
// a block that must wait): a first look, the claim decides.
static enum virt_run_kind virt_run(struct cow_session *cs, u64 blk, u64 max, u64 *len) {
  int (*same)(struct cow_session *, u64);
  enum virt_run_kind kind;
  u64 n;

  if (virt_block_live(cs, blk)) {
    kind = VIRT_RUN_LIVE;
    same = virt_block_live;
  } else if (virt_block_copied(cs, blk)) {
    kind = VIRT_RUN_COPIED;
    same = virt_block_copied;
  } else {
    *len = 1;
    return VIRT_RUN_WAIT;
  }
  for (n = 1; n < max && same(cs, blk + n); n++)
    ;
  *len = n;
  return kind;
}

// Claims the run for reading from the live device, each block's reading bit
// by a test-and-set and then, past a full barrier, the run looked at again:
// a write's claim sets copying before it looks at reading. 0 when the run
// is claimed; 1 when the session failed, 2 when the run must come again
// (another reader, a write's claim or a finished copy met); in both nothing
// of the run is left claimed.
static int virt_claim_run(struct cow_session *cs, u64 blk, u64 len) {
  int was_set, ret = 0;
  u64 i, j;

  for (i = 0; i < len; i++) {
    if (spbm_test_and_set_bit(cs->reading, blk + i, &was_set) != 1) {
      printk(KERN_ERR "%s: ERROR: Read failed to set reading bit %llu\n", DRIVER_NAME,
             (unsigned long long)(blk + i));
      invalidate_session(cs, "VIRT READ BIT");
      ret = 1;
      break;
    }
    if (was_set) {
      ret = 2;
      break;
    }
  }
  if (!ret) {
    smp_mb();
    for (j = 0; j < len; j++) {
      if (spbm_check_bit(cs->copying, blk + j) || spbm_check_bit(cs->cowed, blk + j)) {
        ret = 2;
        break;
      }
    }
    if (!ret)
      return 0;
  }
  virt_release_reading(cs, blk, i);
  return ret;
}

// A read that starts on a block boundary and covers more than one block:
// the run of one kind at its front is served as one bio (cut off and
// chained when the bio goes on past it), the rest comes round again. A
// front block that must wait sends the whole bio round again.
static blk_qc_t virt_read_runs(struct cow_session *cs, struct gendisk *disk, struct bio *bio) {
  u64 blk = virt_block(cs, bio);
  u64 whole = bio->bi_iter.bi_size / cs->blk_size;
  enum virt_run_kind kind;
  struct bio *piece = bio;
  u64 len;
  int claim;

  kind = virt_run(cs, blk, whole < VIRT_RUN_MAX ? whole : VIRT_RUN_MAX, &len);
  claim = kind == VIRT_RUN_LIVE ? virt_claim_run(cs, blk, len) : 0;
  if (kind == VIRT_RUN_WAIT || claim == 2) {
    generic_make_request(bio);
    return BLK_QC_T_NONE;
  }
  if (claim == 1) {
    bio_endIO(bio, BLK_STS_IOERR);
    return BLK_QC_T_NONE;
  }

  if (len * cs->blk_size < bio->bi_iter.bi_size) {
    piece = bio_split(bio, (int)(len * cs->blk_size / 512), GFP_KERNEL, nullptr);
    if (!piece) {
      if (kind == VIRT_RUN_LIVE)
        virt_release_reading(cs, blk, len);
      invalidate_session(cs, "VIRT FILE SPLIT");
      bio_endIO(bio, BLK_STS_IOERR);
      return BLK_QC_T_NONE;
    }
    bio_chain(piece, bio);
  }
  if (kind == VIRT_RUN_LIVE)
    virt_forward_run(cs, disk, blk, len, piece);
  else
    _virt_request_submit(cs, blk, piece);
  if (piece != bio)
    generic_make_request(bio);
  return BLK_QC_T_NONE;
}

// Cuts sectors off the front of bio as a piece chained to it and resubmits
// the piece: 0, or 1 when no piece could be had (the session fails and the
// rest of the bio ends with an error; pieces already out complete as usual).
static int virt_split_front(struct cow_session *cs, struct bio *bio, unsigned int sectors) {
  struct bio *piece = bio_split(bio, (int)sectors, GFP_KERNEL, nullptr);

  if (!piece) {
    invalidate_session(cs, "VIRT FILE SPLIT");
    bio_endIO(bio, BLK_STS_IOERR);
    return 1;
  }
  bio_chain(piece, bio);
  generic_make_request(piece);
  return 0;
}

blk_qc_t virt_request(struct request_queue *q, struct bio *bio) {
  struct blkdev_replica *clone;
  struct cow_session *cs;
  struct gendisk *disk;
  unsigned int spb, off;

  (void)q;
  clone = get_blkdev_replica(bio->bi_disk->first_minor);
  if (!clone) {
    printk(KERN_ERR "%s: ERROR: IO on virtual device without clone!\n", DRIVER_NAME);
    bio_endIO(bio, BLK_STS_IOERR);
    return BLK_QC_T_NONE;
  }
  if (!clone->bdev) {
    printk(KERN_ERR "%s: ERROR: clone with no bdev!\n", DRIVER_NAME);
    bio_endIO(bio, BLK_STS_IOERR);
    return BLK_QC_T_NONE;
  }
  disk = clone->bdev->bd_disk;
  if (!disk || !disk->queue) {
    printk(KERN_ERR "%s: ERROR: could not get target queue for read.\n", DRIVER_NAME);
    bio_endIO(bio, BLK_STS_IOERR);
    return BLK_QC_T_NONE;
  }
  cs = clone->cs;
  if (!is_valid_session(cs)) {
    bio_endIO(bio, BLK_STS_IOERR);
    return BLK_QC_T_NONE;
  }
  if (!virt_op_supported(bio)) {
    printk(KERN_ERR "%s: ERROR: unsupported operation %u on zlv%d\n", DRIVER_NAME, (unsigned)bio_op(bio),
           bio->bi_disk->first_minor);
    bio_endIO(bio, BLK_STS_IOERR);
    return BLK_QC_T_NONE;
  }

  spb = cs->blk_size / 512;
  off = (unsigned int)(bio->bi_iter.bi_sector % spb);
  if (bio_op(bio) == REQ_OP_READ && bio->bi_iter.bi_size > cs->blk_size) {
    // The part before the first block boundary goes as a piece of its own.
    if (off && virt_split_front(cs, bio, spb - off))
      return BLK_QC_T_NONE;
    if (bio->bi_iter.bi_size > cs->blk_size)
      return virt_read_runs(cs, disk, bio);
    generic_make_request(bio);
    return BLK_QC_T_NONE;
  }

  if (bio->bi_iter.bi_size > cs->blk_size) {
    while (bio->bi_iter.bi_size > cs->blk_size) {
      if (virt_split_front(cs, bio, cs->blk_size / 512))
        return BLK_QC_T_NONE;
    }
    generic_make_request(bio);
    return BLK_QC_T_NONE;
  }

  if (off && off + bio->bi_iter.bi_size / 512 > spb) {
    if (virt_split_front(cs, bio, spb - off))
      return BLK_QC_T_NONE;
    generic_make_request(bio);
    return BLK_QC_T_NONE;
  }
  return _virt_request(cs, disk, bio);
}
