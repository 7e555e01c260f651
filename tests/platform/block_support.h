// A scriptable bio-based disk for block-layer tests: its request function
// is a std::function the test sets, every bio it receives is logged with a
// name the test gave the bio, and each bio's final status is recorded when
// it ends (bi_private is left to the test). Single-threaded use only.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <linux/blk-mq.h>
#include <linux/blkdev.h>
#include <linux/slab.h>

#include <cstdio>

namespace blocktest {

struct script_disk {
  struct gendisk *disk = nullptr;
  struct request_queue *queue = nullptr;
  std::function<blk_qc_t(struct request_queue *, struct bio *)> on_bio;
};

// Names of bios as the request functions saw them, in order.
inline std::vector<std::string> &seen() {
  static std::vector<std::string> s;
  return s;
}
inline std::map<struct bio *, std::string> &names() {
  static std::map<struct bio *, std::string> n;
  return n;
}
// Status each named bio ended with.
inline std::map<std::string, int> &ended() {
  static std::map<std::string, int> e;
  return e;
}

// Records the status and puts the bio.
inline void named_end(struct bio *bio) {
  ended()[names()[bio]] = bio->bi_status;
  names().erase(bio);
  bio_put(bio);
}

inline blk_qc_t script_make_request(struct request_queue *q, struct bio *bio) {
  auto *d = (script_disk *)q->queuedata;
  auto it = names().find(bio);
  seen().push_back(it == names().end() ? "?" : it->second);
  return d->on_bio ? d->on_bio(q, bio) : BLK_QC_T_NONE;
}

// A disk of one minor with `sectors` of capacity, not added (no node).
inline script_disk *make_script_disk(const char *name, int major, sector_t sectors, int minors = 1) {
  auto *d = new script_disk;
  d->queue = blk_alloc_queue(GFP_KERNEL);
  blk_queue_make_request(d->queue, script_make_request);
  d->queue->queuedata = d;
  d->disk = alloc_disk(minors);
  d->disk->major = major;
  d->disk->first_minor = 0;
  d->disk->queue = d->queue;
  snprintf(d->disk->disk_name, sizeof(d->disk->disk_name), "%s", name);
  set_capacity(d->disk, sectors);
  return d;
}

inline void free_script_disk(script_disk *d) {
  blk_cleanup_queue(d->queue);
  put_disk(d->disk);
  delete d;
}

// A data-less bio of `sectors` named `name` for `d`.
inline struct bio *named_bio(script_disk *d, const std::string &name, unsigned op, sector_t sector,
                             unsigned sectors = 8) {
  struct bio *bio = bio_kmalloc(GFP_KERNEL, 0);
  bio->bi_disk = d->disk;
  bio->bi_opf = op;
  bio->bi_iter.bi_sector = sector;
  bio->bi_iter.bi_size = sectors << 9;
  bio->bi_end_io = named_end;
  names()[bio] = name;
  return bio;
}

// Request functions finish a bio with this (status then bio_endio).
inline blk_qc_t finish(struct bio *bio, blk_status_t status = BLK_STS_OK) {
  bio->bi_status = status;
  bio_endio(bio);
  return BLK_QC_T_NONE;
}

}  // namespace blocktest
