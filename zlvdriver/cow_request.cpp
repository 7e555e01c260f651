// Write interception: the request function interposed on every disk with a
// snapshot session, and the copy of one block's old contents into the
// session's backing file.
//
// Owns no state between bios. Locks: session_list_lock (semaphore) around
// the per-block decisions of one bio; every claim of a block (setting its
// copying bit) is made under it. Completions move bits without it, and only
// towards readiness (copying -> cowed). Inside it come the bitmap locks and
// users_lock; io_threads_lock and mrf_mapping_lock are taken alone. All
// spinlocks are irqsave.
//
// Contexts: cow_request and cow_block run in the task that submits the bio,
// inside generic_make_request, and may sleep (the semaphore, GFP_NOIO
// allocations, io_schedule) but never wait for a copy: a held write is
// resubmitted and decided again. copy_block_endIO and write_block_endIO run
// wherever block I/O completes, interrupt context included: spinlocks only,
// nothing that sleeps.
#include "zlvdriver/cow.h"

#include <linux/bio.h>
#include <linux/blk-mq.h>
#include <linux/blkdev.h>
#include <linux/genhd.h>
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/sched.h>
#include <linux/semaphore.h>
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

// The user is taken only once every allocation has succeeded, so a failed
// set-up leaves the user count as it was.
int cow_block(struct cow_session *cs, u64 blk, struct gendisk *disk) {
  u32 size = cs->blk_size;
  sector_t sector = (((u64)size * blk) >> 9) + cs->part.start_sect;
  struct cow_block_info *cbi;
  struct page *page;
  unsigned int len;
  struct bio *bio;

  bio = alloc_bio(1);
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

  bio->bi_iter.bi_sector = sector;
  bio->bi_disk = disk;
  bio->bi_opf = REQ_OP_READ;
  bio->bi_end_io = copy_block_endIO;
  bio->bi_private = cbi;
  bio->bi_blkg = disk->queue->root_blkg;

  page = alloc_one_page();
  if (!page) {
    printk(KERN_ERR "%s: ERROR: COPY_BIO: Failed to allocate page!\n", DRIVER_NAME);
    goto free_cbi;
  }
  cbi->page = page;
  len = min_t(unsigned int, size, PAGE_SIZE);
  if (bio_add_page(bio, page, len, 0) != (int)len) {
    printk(KERN_ERR "%s: ERROR: COPY_BIO: Failed to add page!\n", DRIVER_NAME);
    __free_pages(page, 0);
    goto free_cbi;
  }

  inc_users(cs);
  // Inside a request function this only queues the read on the task's
  // pending list, ahead of the write being held.
  generic_make_request(bio);
  return 1;

free_cbi:
  kfree(cbi);
put_bio:
  bio_put(bio);
  return 0;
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

  printk(KERN_ERR "%s: ERROR: Failed to read block %llu for copy on endIO, status %d!\n", DRIVER_NAME,
         (unsigned long long)blk, (int)bio->bi_status);
  invalidate_session(cs, "COPY BLOCK ENDIO READ ERROR");
  spbm_unset_bit(cs->copying, blk);
  kfree(cbi);
  bio->bi_private = nullptr;
  free_bio_pages(bio);
  bio_put(bio);
  dec_users(cs);
}

// The data is queued before the block counts as copied, and cowed is set
// before copying is cleared: from the claim on, one of the two bits is
// always set, and a snapshot read that sees cowed is queued behind the
// data on the same queue.
void copy_block_endIO(struct bio *bio) {
  struct cow_block_info *cbi = (struct cow_block_info *)bio->bi_private;
  struct cow_session *cs = cbi->cs;
  u64 blk = cbi->blk;
  struct io_thread *iot = cs->thread_info->io_threads[cbi->tid];

  if (bio->bi_status != BLK_STS_OK) {
    copy_block_read_failed(bio, cbi);
    return;
  }

  bio->bi_end_io = write_block_endIO;
  // Partition sectors: the worker maps them to file positions.
  bio->bi_iter.bi_sector = ((u64)cs->blk_size * blk) >> 9;
  bio->bi_iter.bi_size = cs->blk_size;
  bio->bi_iter.bi_idx = 0;
  bio->bi_iter.bi_bvec_done = 0;
  bio->bi_opf = REQ_OP_WRITE;
  kfree(cbi);
  bio->bi_private = nullptr;

  inc_bio_page_state(bio);
  // The worker may complete and free the bio from here on.
  submit(cs, iot, bio);

  if (spbm_set_bit(cs->cowed, blk) == 0) {
    printk(KERN_ERR "%s: ERROR: Failed to set cowed bit on endIO!\n", DRIVER_NAME);
    invalidate_session(cs, "COPY BLOCK ENDIO COWED SET BIT");
  }
  spbm_unset_bit(cs->copying, blk);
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
};

static u64 sector_to_block(struct cow_session *cs, sector_t sector) {
  return ((u64)(sector - cs->part.start_sect) * 512) / cs->blk_size;
}

// A test result that is not 0 counts as set: a block outside the bitmap
// (-1) is never claimed.
static int bit_set(struct sp_bitmap *bm, u64 blk) { return spbm_check_bit(bm, blk) != 0; }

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

// The blocks of cs that a bio with data touches, in [*first, *last]; 0 for a
// bio of no data, which touches none.
static int bio_blocks(struct cow_session *cs, struct bio *bio, u64 *first, u64 *last) {
  u64 sectors = DIV_ROUND_UP((u64)bio->bi_iter.bi_size, 512);

  if (!sectors)
    return 0;
  *first = sector_to_block(cs, bio->bi_iter.bi_sector);
  *last = sector_to_block(cs, bio->bi_iter.bi_sector + sectors - 1);
  return 1;
}

// Caller holds session_list_lock: the tests and the claim of each block are
// atomic against every other claimant. Tests blocks *next to last of cs and
// moves *next past them. Returns 1 when it stopped early because the pass
// has no room for another run (*next is the block to go on from), else 0;
// the session failing also ends it, as it stops holding the write.
static int __claim_blocks(struct cow_session *cs, u64 *next, u64 last, struct cow_pass *pass) {
  u64 blk;

  for (blk = *next; blk <= last; blk++) {
    if (bit_set(cs->cowed, blk))
      continue;
    if (bit_set(cs->reading, blk) || bit_set(cs->copying, blk)) {
      pass->not_ready = 1;
      continue;
    }
    if (bit_set(cs->cowed, blk))
      continue;
    // A failed copy read fails the session before it clears the claim: a
    // block seen unclaimed here may be one whose copy has just failed.
    if (is_error(cs))
      break;
    if (!room_for_claim(pass, cs, blk)) {
      *next = blk;
      return 1;
    }
    if (spbm_set_bit(cs->copying, blk) == 0) {
      printk(KERN_ERR "%s: ERROR: Failed to set cow bit!\n", DRIVER_NAME);
      invalidate_session(cs, "COW_REQ COPYING SET BIT");
      continue;
    }
    note_claim(pass, cs, blk);
    pass->needs_cow = 1;
  }
  *next = last + 1;
  return 0;
}

// Without session_list_lock: may sleep in the copies' allocations. Leaves
// the pass with room for new runs.
static void start_copies(struct cow_pass *pass, struct gendisk *disk) {
  struct cow_claim *run;
  u64 blk;
  int i;

  for (i = 0; i < pass->nruns; i++) {
    run = &pass->runs[i];
    for (blk = run->first; blk < run->first + run->count; blk++) {
      if (spbm_check_bit(run->cs->cowed, blk))
        continue;
      if (!cow_block(run->cs, blk, disk))
        invalidate_session(run->cs, "COW_REQ COWED SET BIT");
    }
  }
  pass->nruns = 0;
}

// Caller holds session_list_lock; it is dropped and taken again while the
// claims so far are started, whenever they fill the pass.
static void __claim_session(struct cow_session *cs, struct bio *bio, struct cow_pass *pass) {
  u64 next, last;

  if (!bio_blocks(cs, bio, &next, &last))
    return;
  while (__claim_blocks(cs, &next, last, pass)) {
    up(&session_list_lock);
    start_copies(pass, bio->bi_disk);
    down(&session_list_lock);
    if (is_shutdown(cs) || is_error(cs))
      return;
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
// would show new data and its tracking would miss writes.
static void fail_disk_sessions(struct gendisk *disk) {
  struct cow_session *cs;
  struct ct_session *cts;

  down(&session_list_lock);
  list_for_each_entry(cs, &session_list_head, list) {
    if (cs->major == disk->major && cs->first_minor == disk->first_minor)
      invalidate_session(cs, "COW_REQ NO MRF");
  }
  list_for_each_entry(cts, &ct_list_head, list) {
    if (cts->major == disk->major && cts->first_minor == disk->first_minor)
      cts_set_error(cts);
  }
  up(&session_list_lock);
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

blk_qc_t cow_request(struct request_queue *q, struct bio *bio) {
  unsigned int rw = bio->bi_opf;
  struct ct_session *cts = nullptr;
  struct session_node *sn;
  struct cow_pass pass;
  make_request_fn *fn;
  blk_qc_t ret;
  LIST_HEAD(sessions);

  pass.nruns = 0;
  pass.needs_cow = 0;
  pass.not_ready = 0;

  // Unload frees change-tracking sessions only once no call is in here.
  atomic_inc(&request_path_calls);
  down(&session_list_lock);
  get_cow_sessions(bio, &sessions);
  if (!op_is_write(rw) || is_cow_file_for_any_session(&sessions, bio)) {
    up(&session_list_lock);
    goto hand_on;
  }
  list_for_each_entry(sn, &sessions, list) {
    if (is_shutdown(sn->cs) || is_error(sn->cs))
      continue;
    if (!cts)
      cts = sn->cs->cts;
    __claim_session(sn->cs, bio, &pass);
  }
  if (!cts)
    cts = get_cts_session_bio(bio);
  up(&session_list_lock);

  if (pass.needs_cow) {
    start_copies(&pass, bio->bi_disk);
    // Comes back after the copies' reads, queued ahead of it.
    generic_make_request(bio);
    ret = BLK_QC_T_NONE;
    goto out;
  }
  if (pass.not_ready) {
    // A task with other writes still to issue keeps going; alone, it gives
    // the copy time.
    if (current_outstanding_writes() == 0)
      io_schedule();
    generic_make_request(bio);
    ret = BLK_QC_T_NONE;
    goto out;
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
  put_cow_sessions(&sessions);
  atomic_dec(&request_path_calls);
  return ret;
}
