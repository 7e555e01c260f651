// The multi-queue submission path. Queues made by blk_mq_init_queue carry
// no request function of their own (make_request_fn null); generic_make_request
// then calls blk_mq_make_request, which hands each bio to the driver's
// queue_bio. Requests, tags and hardware contexts are not modelled: a bio is
// the unit the driver receives, unsplit.
#pragma once
#include <linux/blkdev.h>

struct blk_mq_ops {
  // Takes the bio; ends it (now or later) with bio_endio. Returns a cookie.
  blk_qc_t (*queue_bio)(struct request_queue *q, struct bio *bio);
};

struct blk_mq_tag_set {
  const struct blk_mq_ops *ops;
  unsigned int nr_hw_queues;
  unsigned int queue_depth;
  void *driver_data;
};

int blk_mq_alloc_tag_set(struct blk_mq_tag_set *set);
void blk_mq_free_tag_set(struct blk_mq_tag_set *set);
// A queue served by set->ops, with queuedata = set->driver_data; ERR_PTR on
// failure.
struct request_queue *blk_mq_init_queue(struct blk_mq_tag_set *set);
blk_qc_t blk_mq_make_request(struct request_queue *q, struct bio *bio);
// Waits until no request-function call is inside q and holds new entries
// back until unfrozen (nests).
void blk_mq_freeze_queue(struct request_queue *q);
void blk_mq_unfreeze_queue(struct request_queue *q);
