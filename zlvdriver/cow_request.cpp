// Write interception: the request function interposed on every disk with a
// snapshot session, and the copy of the old contents of a run of adjacent
// blocks (one read of the live disk, one queued write) into the session's
// backing file.
//
// Owns no state between bios. Locks: none of its own. cow_request finds its
// sessions and change-tracking session inside a read side of registry_srcu
// (what it finds stays allocated until it returns); each claim of a block
// is a test-and-set of its copying bit under the bitmap's own lock, so
// exactly one claimant copies a block. Completions move bits without a
// claim, and only towards readiness (copying -> cowed, reading cleared),
// and wake the writes held for that block (its claim_wait head); a failure
// or stop wakes every head. Spinlocks (the bitmaps',
// users_lock, io_threads_lock, mrf_mapping_lock, record_list_lock, a wait
// queue's) are irqsave and never nested but for a wait queue's under them.
//
// Contexts: cow_request and cow_block run in the task that submits the bio,
// inside generic_make_request, and may sleep (GFP_NOIO allocations,
// io_schedule, a held write's wait). A held write sleeps until its block is
// ready only when nothing else of its task is pending, since a copy read
// it waits for may be queued behind it; otherwise it is resubmitted and
// decided again. copy_block_endIO and write_block_endIO run wherever block
// I/O completes, interrupt context included: spinlocks only, nothing that
// sleeps.
#include "zlvdriver/cow.h"

#include <linux/bio.h>
#include <linux/blk-mq.h>
#include <linux/blkdev.h>
#include <linux/genhd.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/rculist.h>
#include <linux/sched.h>
#include <linux/slab.h>

#include "zlvdriver/chunk.h"
#include "zlvdriver/mrf.h"
#include "zlvdriver/session.h"

/* ---- block copy ---- */

struct bio *alloc_bio(unsigned int nr_segs) {
  struct bio *bio;

  bio = bio_alloc_bioset(GFP_NOIO, nr_segs, &fs_bio_set);
  if (!bio)
    bio = bio_alloc_bioset(GFP_NOIO, nr_segs, &fs_bio_set);
  return bio;
}

int calc_thread_id(struct cow_session *cs, u64 blk) {
  (void)cs;
  (void)blk;
  return 0;
}

static void free_bio_pages(struct bio *bio);

// The user is taken only once every allocation has succeeded, so a failed
// set-up leaves the user count as it was. A run is one read of the live
// disk, one page a block: one completion and one queued write for all of
// it.
int cow_blocks(struct cow_session *cs, u64 blk, u64 count, struct gendisk *disk) {
  u32 size = cs->blk_size;
  sector_t sector = (((u64)size * blk) >> 9) + cs->part.start_sect;
  struct cow_block_info *cbi;
  struct page *page;
  unsigned int len;
  struct bio *bio;
  u64 i;

  bio = alloc_bio((unsigned int)count);
  if (!bio) {
    printk(KERN_ERR "%s: ERROR: COPY_BIO: Failed to allocate bio\n", DRIVER_NAME);
    return 0;
  }
  cbi = (struct cow_block_info *)kmalloc(sizeof(*cbi), GFP_NOIO);
  if (!cbi) {
    printk(KERN_ERR "%s: ERROR: COPY_BIO: Failed to allocate cbi.\n", DRIVER_NAME);
    goto put_bio;
  }
  cbi->cs = cs;
  cbi->page = nullptr;
  cbi->blk = blk;
  cbi->tid = calc_thread_id(cs, blk);
  cbi->blks = count;

  bio->bi_iter.bi_sector = sector;
  bio->bi_disk = disk;
  bio->bi_opf = REQ_OP_READ;
  bio->bi_end_io = copy_block_endIO;
  bio->bi_private = cbi;
  bio->bi_blkg = disk->queue->root_blkg;

  len = min_t(unsigned int, size, PAGE_SIZE);
  for (i = 0; i < count; i++) {
    page = alloc_one_page();
    if (!page) {
      printk(KERN_ERR "%s: ERROR: COPY_BIO: Failed to allocate page!\n", DRIVER_NAME);
      goto free_pages;
    }
    if (!cbi->page)
      cbi->page = page;
    if (bio_add_page(bio, page, len, 0) != (int)len) {
      printk(KERN_ERR "%s: ERROR: COPY_BIO: Failed to add page!\n", DRIVER_NAME);
      __free_pages(page, 0);
      goto free_pages;
    }
  }

  inc_users(cs);
  // Inside a request function this only queues the read on the task's
  // pending list, ahead of the write being held.
  generic_make_request(bio);
  return 1;

free_pages:
  free_bio_pages(bio);
  kfree(cbi);
put_bio:
  bio_put(bio);
  return 0;
}

int cow_block(struct cow_session *cs, u64 blk, struct gendisk *disk) {
  return cow_blocks(cs, blk, 1, disk);
}

static void free_bio_pages(struct bio *bio) {
  unsigned short i;

  for (i = 0; i < bio->bi_vcnt; i++)
    __free_pages(bio->bi_io_vec[i].bv_page, 0);
}

// A page that a failed read left without the block's contents must not
// become the snapshot's copy. The session fails before the claim is
// cleared, so a writer that finds the block unclaimed also finds the
// session failed, and starts no second copy.
static void copy_block_read_failed(struct bio *bio, struct cow_block_info *cbi) {
  struct cow_session *cs = cbi->cs;
  u64 blk = cbi->blk;
  u64 i;

  printk(KERN_ERR "%s: ERROR: Failed to read block %llu for copy on endIO, status %d!\n", DRIVER_NAME,
         (unsigned long long)blk, (int)bio->bi_status);
  invalidate_session(cs, "COPY BLOCK ENDIO READ ERROR");
  for (i = 0; i < cbi->blks; i++)
    spbm_unset_bit(cs->copying, blk + i);
  wake_held_writes(cs);
  kfree(cbi);
  bio->bi_private = nullptr;
  free_bio_pages(bio);
  bio_put(bio);
  dec_users(cs);
}

// The data is queued before the blocks count as copied, and cowed is set
// before copying is cleared: from the claim on, one of the two bits is
// always set, and a snapshot read that sees cowed is queued behind the
// data on the same queue.
void copy_block_endIO(struct bio *bio) {
  struct cow_block_info *cbi = (struct cow_block_info *)bio->bi_private;
  struct cow_session *cs = cbi->cs;
  u64 blk = cbi->blk;
  u64 blks = cbi->blks;
  struct io_thread *iot = cs->thread_info->io_threads[cbi->tid];
  int failed = 0;
  u64 i;

  if (bio->bi_status != BLK_STS_OK) {
    copy_block_read_failed(bio, cbi);
    return;
  }

  bio->bi_end_io = write_block_endIO;
  // Partition sectors: the worker maps them to file positions.
  bio->bi_iter.bi_sector = ((u64)cs->blk_size * blk) >> 9;
  bio->bi_iter.bi_size = (unsigned int)(blks * cs->blk_size);
  bio->bi_iter.bi_idx = 0;
  bio->bi_iter.bi_bvec_done = 0;
  bio->bi_opf = REQ_OP_WRITE;
  kfree(cbi);
  bio->bi_private = nullptr;

  inc_bio_page_state(bio);
  // The worker may complete and free the bio from here on.
  submit(cs, iot, bio);

  for (i = 0; i < blks && !failed; i++) {
    if (spbm_set_bit(cs->cowed, blk + i) == 0) {
      printk(KERN_ERR "%s: ERROR: Failed to set cowed bit on endIO!\n", DRIVER_NAME);
      invalidate_session(cs, "COPY BLOCK ENDIO COWED SET BIT");
      failed = 1;
    }
  }
  for (i = 0; i < blks; i++)
    spbm_unset_bit(cs->copying, blk + i);
  if (blks >= CLAIM_WAIT_HEADS) {
    wake_held_writes(cs);
  } else {
    for (i = 0; i < blks; i++)
      wake_held_block(cs, blk + i);
  }
  dec_users(cs);
}

void write_block_endIO(struct bio *bio) {
  free_bio_pages(bio);
  bio_put(bio);
}

/* ---- interposed request function ---- */

// Runs of blocks claimed and not yet started, kept on the stack: when they
// are full the pass starts their copies and goes on claiming where it
// stopped, so one pass tests each block of the bio once.
constexpr int COW_CLAIM_RUNS = 16;

struct cow_claim {
  struct cow_session *cs;
  u64 first;
  u64 count;
};

struct cow_pass {
  struct cow_claim runs[COW_CLAIM_RUNS];
  int nruns;
  int needs_cow;
  int not_ready;
  // The first busy block met: a held write that may sleep waits for it.
  struct cow_session *wait_cs;
  u64 wait_blk;
  // The first session whose worker is too far behind to be given a copy.
  struct cow_session *throttle_cs;
};

// Copies queued for one worker past which no write claims a new block of
// its session: the worker's queue is served in order, so a snapshot read of
// a copied block waits behind every copy queued before it, and writers
// would otherwise outrun a slow backing file without bound.
constexpr int COW_QUEUE_HIGH = 1024;

static struct io_thread *copy_queue(struct cow_session *cs) {
  return cs->thread_info ? cs->thread_info->io_threads[0] : nullptr;
}

static int copy_queue_full(struct cow_session *cs) {
  struct io_thread *iot = copy_queue(cs);

  return iot && atomic_read(&iot->bio_list_count) >= COW_QUEUE_HIGH;
}

static u64 sector_to_block(struct cow_session *cs, sector_t sector) {
  return ((u64)(sector - cs->part.start_sect) * 512) / cs->blk_size;
}

static int extends_last_run(const struct cow_pass *pass, struct cow_session *cs, u64 blk) {
  const struct cow_claim *last = pass->nruns ? &pass->runs[pass->nruns - 1] : nullptr;

  return last && last->cs == cs && last->first + last->count == blk;
}

static int room_for_claim(const struct cow_pass *pass, struct cow_session *cs, u64 blk) {
  return extends_last_run(pass, cs, blk) || pass->nruns < COW_CLAIM_RUNS;
}

static void note_claim(struct cow_pass *pass, struct cow_session *cs, u64 blk) {
  if (extends_last_run(pass, cs, blk)) {
    pass->runs[pass->nruns - 1].count++;
    return;
  }
  pass->runs[pass->nruns].cs = cs;
  pass->runs[pass->nruns].first = blk;
  pass->runs[pass->nruns].count = 1;
  pass->nruns++;
}

// Blocks one copy reads at most: 64 KiB of 4 KiB blocks.
constexpr u64 COPY_RUN_MAX = 16;

// May sleep in the copies' allocations. Leaves the pass with room for new
// runs. Each run is read in pieces of at most COPY_RUN_MAX blocks, cut
// where a block is found copied already.
static void start_copies(struct cow_pass *pass, struct gendisk *disk) {
  struct cow_claim *run;
  u64 blk, end, n;
  int i;

  for (i = 0; i < pass->nruns; i++) {
    run = &pass->runs[i];
    end = run->first + run->count;
    for (blk = run->first; blk < end; blk += n) {
      if (spbm_check_bit(run->cs->cowed, blk)) {
        n = 1;
        continue;
      }
      for (n = 1; n < COPY_RUN_MAX && blk + n < end && !spbm_check_bit(run->cs->cowed, blk + n); n++)
        ;
      if (!cow_blocks(run->cs, blk, n, disk))
        invalidate_session(run->cs, "COW_REQ COWED SET BIT");
    }
  }
  pass->nruns = 0;
}

static void note_busy(struct cow_pass *pass, struct cow_session *cs, u64 blk) {
  pass->not_ready = 1;
  if (!pass->wait_cs) {
    pass->wait_cs = cs;
    pass->wait_blk = blk;
  }
}

// Someone else's copy or snapshot read holds the block back.
static int block_busy(struct cow_session *cs, u64 blk) {
  return !spbm_bit_set(cs->cowed, blk) && (spbm_bit_set(cs->copying, blk) || spbm_bit_set(cs->reading, blk));
}

// Decides every block of cs that the bio touches: copied, busy, or claimed
// by this pass. A claim is a test-and-set of copying, so of several
// claimants exactly one wins; the winner then looks again:
// - at reading: a snapshot read sets reading before it looks at copying,
//   and the claim sets copying before it looks at reading (a full barrier
//   between), so at most one of the two goes on and the other steps back;
// - at cowed: a copy that finished since the first look set cowed before
//   it cleared copying;
// - at the session's error: a failed copy read fails the session before it
//   clears the claim, so a claim won on its block sees the failure.
static void claim_blocks(struct cow_session *cs, struct bio *bio, struct cow_pass *pass) {
  u64 sectors = DIV_ROUND_UP((u64)bio->bi_iter.bi_size, 512);
  u64 blk, first, last;
  int was_set, ret;

  if (!sectors)
    return;
  first = sector_to_block(cs, bio->bi_iter.bi_sector);
  last = sector_to_block(cs, bio->bi_iter.bi_sector + sectors - 1);
  for (blk = first; blk <= last; blk++) {
    if (spbm_bit_set(cs->cowed, blk))
      continue;
    if (spbm_bit_set(cs->reading, blk)) {
      note_busy(pass, cs, blk);
      continue;
    }
    // Out of room: the claims so far are started, and the pass goes on
    // from this block.
    if (!room_for_claim(pass, cs, blk)) {
      start_copies(pass, bio->bi_disk);
      if (is_shutdown(cs) || is_error(cs))
        return;
    }
    if (copy_queue_full(cs)) {
      pass->not_ready = 1;
      if (!pass->throttle_cs)
        pass->throttle_cs = cs;
      continue;
    }
    ret = spbm_test_and_set_bit(cs->copying, blk, &was_set);
    if (ret != 1) {
      printk(KERN_ERR "%s: ERROR: Failed to set cow bit!\n", DRIVER_NAME);
      invalidate_session(cs, "COW_REQ COPYING SET BIT");
      continue;
    }
    if (was_set) {
      note_busy(pass, cs, blk);
      continue;
    }
    smp_mb();
    if (is_error(cs)) {
      unclaim_block(cs, cs->copying, blk);
      return;
    }
    if (spbm_bit_set(cs->reading, blk)) {
      unclaim_block(cs, cs->copying, blk);
      note_busy(pass, cs, blk);
      continue;
    }
    if (spbm_bit_set(cs->cowed, blk)) {
      unclaim_block(cs, cs->copying, blk);
      continue;
    }
    note_claim(pass, cs, blk);
    pass->needs_cow = 1;
  }
}


int is_cow_file_for_any_session(struct list_head *sessions, struct bio *bio) {
  (void)sessions;
  (void)bio;
  return is_cow_thread();
}

static int count_writes(const struct bio_list *list) {
  const struct bio *b;
  int n = 0;

  for (b = list->head; b; b = b->bi_next) {
    if (op_is_write(b->bi_opf))
      n++;
  }
  return n;
}

// generic_make_request empties the first list before it calls a request
// function: during the call that list holds only what the call itself has
// submitted, and the second the task's bios still waiting behind this one.
int current_outstanding_writes(void) {
  struct bio_list *lists = current->bio_list;

  if (!lists)
    return 0;
  return count_writes(&lists[0]) + count_writes(&lists[1]);
}

make_request_fn *get_mrf_fn(struct gendisk *disk) {
  make_request_fn *fn, *now;
  int look;

  for (look = 0; look < 3; look++) {
    if (find_smrf_fn(disk, &fn))
      return fn ? fn : READ_ONCE(default_request_fn);
    // Unlinked only after the disk's own function was put back: a bio that
    // still came here goes where the queue sends bios now.
    now = READ_ONCE(disk->queue->make_request_fn);
    if (now != cow_request)
      return now ? now : blk_mq_make_request;
    // A new interposition links its record before it sets cow_request, so
    // one that began after our look is found by the next.
    smp_rmb();
  }
  printk(KERN_ERR "%s: ERROR: Could not find mrf for device (%d,%d)\n", DRIVER_NAME, disk->major,
         disk->first_minor);
  return nullptr;
}

// The disk's later writes are neither copied nor recorded: its snapshots
// would show new data and its tracking would miss writes. The caller is in
// the request path's read side of registry_srcu.
static void fail_disk_sessions(struct gendisk *disk) {
  struct cow_session *cs;
  struct ct_session *cts;

  list_for_each_entry_rcu(cs, &session_list_head, list) {
    if (cs->major == disk->major && cs->first_minor == disk->first_minor)
      invalidate_session(cs, "COW_REQ NO MRF");
  }
  list_for_each_entry_rcu(cts, &ct_list_head, list) {
    if (cts->major == disk->major && cts->first_minor == disk->first_minor)
      cts_set_error(cts);
  }
}

// No function to hand the disk's bios to: the interposition goes, and the
// kernel's own multi-queue path serves the queue from now on.
static blk_qc_t drop_interposition(struct request_queue *q, struct bio *bio) {
  unsigned long flags;

  printk(KERN_ERR "%s: ERROR: failed to get default request fn for device, incrementals would fail\n",
         DRIVER_NAME);
  spin_lock_irqsave(q->queue_lock, flags);
  if (q->make_request_fn == cow_request)
    WRITE_ONCE(q->make_request_fn, nullptr);
  spin_unlock_irqrestore(q->queue_lock, flags);
  fail_disk_sessions(bio->bi_disk);
  return generic_make_request(bio);
}

// Whether the task's generic_make_request still holds bios of its own
// (those submitted by this call, and those waiting behind it). A copy
// read that a held write waits for may be among them, queued behind it.
static int task_bios_pending(void) {
  struct bio_list *lists = current->bio_list;

  return lists && (lists[0].head || lists[1].head);
}

// A held write that sleeps looks at its block again at least this often.
constexpr unsigned int COW_HELD_WRITE_RECHECK_MS = 10;

// Sleeps, counted as waiting for I/O, until the block the pass met busy is
// ready or the worker the pass met too far behind has caught up (it wakes
// its producers as its queue runs low), or the session fails or stops.
static void hold_write(const struct cow_pass *pass) {
  struct cow_session *cs = pass->wait_cs ? pass->wait_cs : pass->throttle_cs;
  wait_queue_head_t *wq = pass->wait_cs ? claim_wait_of(cs, pass->wait_blk) : &copy_queue(cs)->queue_wait;
  DEFINE_WAIT(wait);

  prepare_to_wait(wq, &wait, TASK_UNINTERRUPTIBLE);
  if (is_valid_session(cs) && (pass->wait_cs ? block_busy(cs, pass->wait_blk) : copy_queue_full(cs)))
    io_schedule_timeout(msecs_to_jiffies(COW_HELD_WRITE_RECHECK_MS));
  finish_wait(wq, &wait);
}

// The live sessions one bio may hit: at most every running session and one
// being started.
constexpr int COW_REQUEST_SESSIONS = ZLV_MAX_SESSIONS + 1;

blk_qc_t cow_request(struct request_queue *q, struct bio *bio) {
  struct cow_session *sessions[COW_REQUEST_SESSIONS];
  unsigned int rw = bio->bi_opf;
  struct ct_session *cts;
  struct cow_session *cs;
  struct cow_pass pass;
  make_request_fn *fn;
  blk_qc_t ret;
  int idx, n, i;

  // What this call finds in the registry stays allocated until it returns.
  idx = srcu_read_lock(&registry_srcu);
  if (!op_is_write(rw) || is_cow_file_for_any_session(nullptr, bio))
    goto hand_on;
  n = collect_cow_sessions(bio, sessions, COW_REQUEST_SESSIONS);

again:
  pass.nruns = 0;
  pass.needs_cow = 0;
  pass.not_ready = 0;
  pass.wait_cs = nullptr;
  pass.wait_blk = 0;
  pass.throttle_cs = nullptr;
  cts = nullptr;
  for (i = 0; i < n; i++) {
    cs = sessions[i];
    if (is_shutdown(cs) || is_error(cs))
      continue;
    if (!cts)
      cts = cs->cts;
    claim_blocks(cs, bio, &pass);
  }
  if (!cts)
    cts = get_cts_session_bio(bio);

  if (pass.needs_cow) {
    start_copies(&pass, bio->bi_disk);
    // Comes back after the copies' reads, queued ahead of it.
    generic_make_request(bio);
    ret = BLK_QC_T_NONE;
    goto out;
  }
  if (pass.not_ready) {
    if ((!pass.wait_cs && !pass.throttle_cs) || task_bios_pending()) {
      // A task with other writes still to issue keeps going; alone, it gives
      // the copy time.
      if (current_outstanding_writes() == 0)
        io_schedule();
      generic_make_request(bio);
      ret = BLK_QC_T_NONE;
      goto out;
    }
    // Nothing of this task is queued behind the write: it waits here, for
    // the one block, and decides again. Every clear of a bit wakes it; the
    // bound keeps a held write moving should one ever be missed.
    hold_write(&pass);
    goto again;
  }
  if (cts)
    record_change(cts, bio, 0);

hand_on:
  fn = get_mrf_fn(bio->bi_disk);
  if (fn)
    ret = fn(q, bio);
  else
    ret = drop_interposition(q, bio);
out:
  srcu_read_unlock(&registry_srcu, idx);
  return ret;
}
