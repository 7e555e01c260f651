// Request queues and the submission path: generic_make_request with the
// task's pending lists, the submission checks, entering and leaving a
// queue, cleanup, and the multi-queue path that serves queues without a
// request function.
#include <linux/blk-mq.h>
#include <linux/blkdev.h>
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/printk.h>
#include <linux/sched.h>
#include <linux/slab.h>

#include <emu/boot.h>
#include <emu/kallsyms.h>

#include <new>

#include "block_internal.h"

namespace {

// The symbols user space looks up to name the multi-queue path.
void block_boot() {
  // Both entries give the real addresses of functions defined below, so what a lookup by name
  // finds is the code that bios run through.
  emu::kallsyms_add("blk_mq_make_request", (const void *)&blk_mq_make_request, 16);
  emu::kallsyms_add("generic_make_request", (const void *)&generic_make_request, 16);
}

// The registration is a side effect of this constant's initialization, so no other code has to
// call it. The second hook is null because there is nothing to undo at shutdown.
[[maybe_unused]] const bool hooks_registered = [] {
  emu_register_boot_hook(block_boot, nullptr);
  return true;
}();

// Runs once, from blk_put_queue at the last reference. The state was built with placement new in
// kmalloc memory, so its destructor is called by hand before kfree. Its mutex dies here and must
// not be held.
void queue_release(struct request_queue *q) {
  q->__state->~blk_queue_state();
  kfree(q->__state);
  kfree(q);
}

// bio_check_eod: only with a sector count and a size to check against.
bool beyond_end(struct bio *bio, sector_t maxsector) {
  // The test subtracts instead of adding start and length, so a huge start sector cannot wrap
  // around. With maxsector 100 and 8 sectors, start 92 passes (92 <= 92) and start 93 is refused.
  // An empty bio or a size of 0 skips the check.
  sector_t nr_sectors = bio_sectors(bio);
  if (!nr_sectors || !maxsector) return false;
  if (nr_sectors <= maxsector && bio->bi_iter.bi_sector <= maxsector - nr_sectors) return false;
  char name[BDEVNAME_SIZE];
  printk(KERN_INFO "attempt to access beyond end of device\n");
  printk(KERN_INFO "%s: rw=%u, want=%llu, limit=%llu\n", bio_devname(bio, name), bio->bi_opf,
         (unsigned long long)bio_end_sector(bio), (unsigned long long)maxsector);
  return true;
}

// Writes to read-only devices are only reported, as in 4.18.
void check_ro(struct bio *bio, struct hd_struct *part) {
  // One flag serves all devices, so one warning is printed per run. The exchange stands last in
  // the condition, so only a real write to a read-only device uses it up. An empty flush does not
  // count as a write.
  static std::atomic<bool> warned{false};
  if (part->policy && op_is_write(bio_op(bio)) && !(op_is_flush(bio->bi_opf) && !bio_sectors(bio)) &&
      !warned.exchange(true)) {
    char name[BDEVNAME_SIZE];
    printk(KERN_WARNING "generic_make_request: Trying to write to read-only block-device %s (partno %d)\n",
           bio_devname(bio, name), part->partno);
  }
}

// Remaps a partition bio to the whole disk; false (IOERR) when the
// partition is gone or the bio runs past it.
bool partition_remap(struct bio *bio) {
  struct gendisk *disk = bio->bi_disk;
  struct hd_struct *part = nullptr;
  {
    std::lock_guard<std::mutex> guard(emu::block::table_lock());
    if (disk->part_tbl && bio->bi_partno < disk->part_tbl->len) part = disk->part_tbl->part[bio->bi_partno];
  }
  if (!part) return false;
  check_ro(bio, part);
  // The range is checked against the partition's own length before its start is added: sector 10
  // of a partition starting at 2048 becomes 2058. Clearing bi_partno keeps a later pass of the
  // same bio from adding the start twice. An empty flush is left as it is.
  if (bio_sectors(bio) || bio_op(bio) == REQ_OP_ZONE_RESET) {
    if (beyond_end(bio, part_nr_sects_read(part))) return false;
    bio->bi_iter.bi_sector += part->start_sect;
    bio->bi_partno = 0;
  }
  return true;
}

// True when the bio may go on; otherwise it has been ended. May sleep, as
// 4.18's checks may: a submission from a completion callback is a BUG.
bool submission_checks(struct bio *bio) {
  blk_status_t status = BLK_STS_IOERR;
  might_sleep();
  sector_t nr_sectors = bio_sectors(bio);
  struct request_queue *q = bio->bi_disk ? bio->bi_disk->queue : nullptr;
  char name[BDEVNAME_SIZE];

  if (unlikely(!q)) {
    printk(KERN_ERR "generic_make_request: Trying to access nonexistent block-device %s (%llu)\n",
           bio_devname(bio, name), (unsigned long long)bio->bi_iter.bi_sector);
    goto end_io;
  }
  if ((bio->bi_opf & REQ_NOWAIT) && !queue_is_mq(q)) goto not_supported;
  if (bio->bi_partno) {
    if (unlikely(!partition_remap(bio))) goto end_io;
  } else {
    check_ro(bio, &bio->bi_disk->part0);
    if (unlikely(beyond_end(bio, get_capacity(bio->bi_disk)))) goto end_io;
  }
  // Without a write cache there is nothing to flush. A write with data loses both flags and goes
  // on as a plain write, while an empty flush is already complete and ends with BLK_STS_OK.
  if (op_is_flush(bio->bi_opf) && !blk_queue_flag_is_set(QUEUE_FLAG_WC, q)) {
    bio->bi_opf &= ~(REQ_PREFLUSH | REQ_FUA);
    if (!nr_sectors) {
      status = BLK_STS_OK;
      goto end_io;
    }
  }
  switch (bio_op(bio)) {
    case REQ_OP_DISCARD:
      if (!blk_queue_discard(q)) goto not_supported;
      break;
    case REQ_OP_SECURE_ERASE:
      if (!blk_queue_secure_erase(q)) goto not_supported;
      break;
    case REQ_OP_WRITE_SAME:
      if (!q->limits.max_write_same_sectors) goto not_supported;
      break;
    case REQ_OP_ZONE_REPORT:
    case REQ_OP_ZONE_RESET:
      goto not_supported;  // no zoned queues here
    case REQ_OP_WRITE_ZEROES:
      if (!q->limits.max_write_zeroes_sectors) goto not_supported;
      break;
    default:
      break;
  }
  // A group already set, such as the one bio_clone_fast copies, is kept.
  if (!bio->bi_blkg) bio->bi_blkg = q->root_blkg;
  return true;

not_supported:
  status = BLK_STS_NOTSUPP;
end_io:
  // The status must be in place before bio_endio, which may run the owner's callback. That
  // callback may free the bio, so callers stop using it on false.
  bio->bi_status = status;
  bio_endio(bio);
  return false;
}

}  // namespace

namespace emu::block {

// Takes no notice of dying, unlike blk_get_queue, so the caller must be sure that the queue still
// exists.
void queue_get(struct request_queue *q) {
  std::lock_guard<std::mutex> guard(q->__state->lock);
  q->__state->refs++;
}

}  // namespace emu::block

struct request_queue *blk_alloc_queue_node(gfp_t gfp, int node_id) {
  auto *q = (struct request_queue *)kzalloc(sizeof(struct request_queue), gfp);
  if (!q) return nullptr;
  void *state = kmalloc(sizeof(blk_queue_state), gfp);
  if (!state) {
    kfree(q);
    return nullptr;
  }
  // The state holds a mutex and a condition variable, which zeroed memory does not construct. Its
  // count starts at 1: the reference that blk_cleanup_queue drops.
  q->__state = new (state) blk_queue_state;
  spin_lock_init(&q->__queue_lock);
  q->queue_lock = &q->__queue_lock;
  q->__root_blkg.q = q;
  q->root_blkg = &q->__root_blkg;
  q->node = node_id;
  return q;
}

struct request_queue *blk_alloc_queue(gfp_t gfp) { return blk_alloc_queue_node(gfp, -1); }

void blk_queue_make_request(struct request_queue *q, make_request_fn *mfn) {
  q->nr_requests = BLKDEV_MAX_RQ;
  // Pairs with the READ_ONCE in generic_make_request. The limits are set to defaults below, so a
  // driver applies its own after this call.
  WRITE_ONCE(q->make_request_fn, mfn);
  blk_queue_dma_alignment(q, 511);
  blk_set_default_limits(&q->limits);
}

bool blk_get_queue(struct request_queue *q) {
  std::lock_guard<std::mutex> guard(q->__state->lock);
  if (q->__state->dying) return false;
  q->__state->refs++;
  return true;
}

void blk_put_queue(struct request_queue *q) {
  bool last;
  {
    // The guard must be gone before queue_release, which destroys the mutex it holds.
    std::lock_guard<std::mutex> guard(q->__state->lock);
    BUG_ON(q->__state->refs <= 0);
    last = --q->__state->refs == 0;
  }
  if (last) queue_release(q);
}

int blk_queue_enter(struct request_queue *q, unsigned int flags) {
  blk_queue_state *s = q->__state;
  std::unique_lock<std::mutex> guard(s->lock);
  for (;;) {
    // Dying is tested before the freeze, so a queue being cleaned up gives -ENODEV even while
    // frozen. On success the caller owes one blk_queue_exit.
    if (s->dying) return -ENODEV;
    if (!s->freeze_depth) {
      s->inside++;
      return 0;
    }
    if (flags & BLK_MQ_REQ_NOWAIT) return -EBUSY;
    guard.unlock();
    might_sleep();
    guard.lock();
    s->changed.wait(guard, [s] { return s->dying || !s->freeze_depth; });
  }
}

void blk_queue_exit(struct request_queue *q) {
  blk_queue_state *s = q->__state;
  std::lock_guard<std::mutex> guard(s->lock);
  BUG_ON(s->inside <= 0);
  // Wakes both kinds of waiter for an empty queue: blk_mq_freeze_queue and blk_cleanup_queue.
  if (--s->inside == 0) s->changed.notify_all();
}

void blk_mq_freeze_queue(struct request_queue *q) {
  might_sleep();
  blk_queue_state *s = q->__state;
  std::unique_lock<std::mutex> guard(s->lock);
  // Raised before the wait, so no new caller gets in while the old ones drain. Called from inside
  // the queue's own request function, this would wait for itself forever.
  s->freeze_depth++;
  s->changed.wait(guard, [s] { return s->inside == 0; });
}

void blk_mq_unfreeze_queue(struct request_queue *q) {
  blk_queue_state *s = q->__state;
  std::lock_guard<std::mutex> guard(s->lock);
  BUG_ON(s->freeze_depth <= 0);
  if (--s->freeze_depth == 0) s->changed.notify_all();
}

void blk_cleanup_queue(struct request_queue *q) {
  might_sleep();
  blk_queue_state *s = q->__state;
  {
    std::unique_lock<std::mutex> guard(s->lock);
    // Once dying is set, blk_queue_enter refuses newcomers and wakes those waiting out a freeze,
    // so inside can only fall. After the drain the first reference goes; an added disk still holds
    // its own, and the memory stays until that is returned.
    s->dying = true;
    blk_queue_flag_set(QUEUE_FLAG_DYING, q);
    s->changed.notify_all();
    s->changed.wait(guard, [s] { return s->inside == 0; });
  }
  blk_queue_flag_set(QUEUE_FLAG_DEAD, q);
  blk_put_queue(q);
}

blk_qc_t generic_make_request(struct bio *bio) {
  struct bio_list on_stack[2];
  blk_qc_t ret = BLK_QC_T_NONE;

  if (!submission_checks(bio)) return ret;
  // A list here means that this task is already in the loop below, further up its stack. The bio,
  // checked above, is queued for that loop instead of recursing, which keeps stack use flat
  // however deep devices are stacked.
  if (current->bio_list) {
    bio_list_add(&current->bio_list[0], bio);
    return ret;
  }
  BUG_ON(bio->bi_next);
  bio_list_init(&on_stack[0]);
  current->bio_list = on_stack;
  do {
    struct request_queue *q = bio->bi_disk->queue;
    unsigned int flags = (bio->bi_opf & REQ_NOWAIT) ? BLK_MQ_REQ_NOWAIT : 0;
    if (likely(blk_queue_enter(q, flags) == 0)) {
      struct bio_list lower, same;
      // The remainder is parked in on_stack[1], so that whatever on_stack[0] holds after the call
      // was submitted by it.
      on_stack[1] = on_stack[0];
      bio_list_init(&on_stack[0]);
      make_request_fn *fn = READ_ONCE(q->make_request_fn);
      // The bio may be completed and freed in here, so only q is used afterwards. The enter count
      // keeps q alive until the exit.
      ret = fn ? fn(q, bio) : blk_mq_make_request(q, bio);
      blk_queue_exit(q);
      // Depth first: what this call produced goes ahead of the remainder,
      // bios for lower devices before those for this queue.
      bio_list_init(&lower);
      bio_list_init(&same);
      while ((bio = bio_list_pop(&on_stack[0])) != nullptr) {
        if (q == bio->bi_disk->queue)
          bio_list_add(&same, bio);
        else
          bio_list_add(&lower, bio);
      }
      // If the call on queue X submitted A for X and then B for a lower device while C was
      // waiting, the new order is B, A, C.
      bio_list_merge(&on_stack[0], &lower);
      bio_list_merge(&on_stack[0], &same);
      bio_list_merge(&on_stack[0], &on_stack[1]);
    } else {
      // A frozen queue refuses only REQ_NOWAIT bios, which may be retried; a dying one fails every
      // bio with an I/O error.
      if (!blk_queue_dying(q) && (bio->bi_opf & REQ_NOWAIT))
        bio_wouldblock_error(bio);
      else
        bio_io_error(bio);
    }
    bio = bio_list_pop(&on_stack[0]);
  } while (bio);
  // on_stack ends with this function; a pointer left behind would make the task's next submission
  // write into a dead frame.
  current->bio_list = nullptr;
  return ret;
}

int blk_mq_alloc_tag_set(struct blk_mq_tag_set *set) {
  // queue_bio is the one method this path calls, so a set without it is refused. Zero counts are
  // replaced by defaults in the caller's own set.
  if (!set->ops || !set->ops->queue_bio) return -EINVAL;
  if (!set->nr_hw_queues) set->nr_hw_queues = 1;
  if (!set->queue_depth) set->queue_depth = BLKDEV_MAX_RQ;
  return 0;
}

void blk_mq_free_tag_set(struct blk_mq_tag_set *) {}

struct request_queue *blk_mq_init_queue(struct blk_mq_tag_set *set) {
  struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
  // Failure is an error pointer, not null. On success the queue keeps pointers to the set and its
  // ops, so both must outlive it.
  if (!q) return (struct request_queue *)ERR_PTR(-ENOMEM);
  q->mq_ops = set->ops;
  q->tag_set = set;
  q->queuedata = set->driver_data;
  q->nr_requests = set->queue_depth;
  // The null function is what sends generic_make_request to blk_mq_make_request.
  q->make_request_fn = nullptr;
  blk_queue_dma_alignment(q, 511);
  blk_set_default_limits(&q->limits);
  return q;
}

blk_qc_t blk_mq_make_request(struct request_queue *q, struct bio *bio) {
  if (!q->mq_ops || !q->mq_ops->queue_bio) {
    bio_io_error(bio);
    return BLK_QC_T_NONE;
  }
  return q->mq_ops->queue_bio(q, bio);
}
