// One page of synchronous block I/O, as tests of disks and of request
// functions issue it.
#pragma once

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/mm.h>

// op of one page at sector through bdev, waited for; the status as an errno.
inline int one_page_io(struct block_device *bdev, unsigned op, sector_t sector, struct page *pg) {
  struct bio *bio = bio_alloc(GFP_NOIO, 1);
  bio_set_dev(bio, bdev);
  bio->bi_opf = op;
  bio->bi_iter.bi_sector = sector;
  bio_add_page(bio, pg, PAGE_SIZE, 0);
  int err = submit_bio_wait(bio);
  bio_put(bio);
  return err;
}
