// What every driver source needs: the log tag and the page and bio helpers
// shared by the copy paths and the worker (defined in cow_worker.cpp).
#pragma once

#include <linux/blk_types.h>

// First argument of every message: "%s: ERROR: ..." with DRIVER_NAME.
#define DRIVER_NAME "zlv"

struct bio;
struct page;

// One order-0 page, retried once with access to reserves; null when both
// attempts fail.
struct page *alloc_one_page(void);
// NR_FILE_DIRTY up / down by one for the page of each of the bio's segments.
void inc_bio_page_state(struct bio *bio);
void dec_bio_page_state(struct bio *bio);
void bio_endIO(struct bio *bio, blk_status_t status);

// --- command names ---
#include <linux/sched.h>
#include <linux/string.h>

// The task's command name, read under task_lock as get_task_comm does; that
// one is a GPL-only export, which this module may not use.
static inline void read_task_comm(char comm[TASK_COMM_LEN], struct task_struct *tsk) {
  task_lock(tsk);
  memcpy(comm, tsk->comm, TASK_COMM_LEN);
  task_unlock(tsk);
  comm[TASK_COMM_LEN - 1] = '\0';
}
