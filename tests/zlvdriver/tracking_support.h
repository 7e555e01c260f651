// Shared pieces of the session, change-tracking and record tests: a disk to
// aim bios at, sessions registered as a start registers them, started
// change-tracking sessions, and fetches through the commands' entry points.
#pragma once

#include <sys/stat.h>
#include <vector>

#include <emu/files.h>
#include <emu/syscalls.h>
#include <linux/errno.h>

#include <linux/bio.h>
#include <linux/genhd.h>
#include <linux/kdev_t.h>
#include <linux/slab.h>

#include "tests/support/fixture.h"
#include "zlvdriver/cow.h"
#include "zlvdriver/mrf.h"
#include "zlvdriver/session.h"

namespace zlvtest {

// Never added: bios only need the disk's numbers, and bdget finds no device
// for it, so releasing a mapping on it touches no queue.
inline gendisk *new_disk(int major, int first_minor, int minors = 16) {
  gendisk *disk = alloc_disk(minors);
  disk->major = major;
  disk->first_minor = first_minor;
  return disk;
}

inline bio *new_bio(gendisk *disk, sector_t sector, unsigned int size, unsigned int op = REQ_OP_WRITE) {
  bio *b = bio_kmalloc(GFP_KERNEL, 0);
  b->bi_disk = disk;
  b->bi_opf = op;
  b->bi_iter.bi_sector = sector;
  b->bi_iter.bi_size = size;
  return b;
}

// A session with what creation fills and the registry reads.
inline cow_session *new_session(dev_t dev, gendisk *disk, sector_t start, sector_t nr) {
  cow_session *cs = alloc_cow_session();
  spin_lock_init(&cs->users_lock);
  cs->dev = dev;
  cs->major = disk->major;
  cs->first_minor = disk->first_minor;
  cs->part.start_sect = start;
  cs->part.nr_sects = nr;
  cs->errorMsg = (char *)kzalloc(ZLV_ERROR_MSG_LEN, GFP_KERNEL);
  return cs;
}

inline void register_session(cow_session *cs) {
  down(&session_list_lock);
  list_add_tail(&cs->list, &session_list_head);
  up(&session_list_lock);
}

inline void drop_session(cow_session *cs) {
  down(&session_list_lock);
  list_del(&cs->list);
  up(&session_list_lock);
  put_cow_session(cs);
}

// A change-tracking session made and started as a snapshot start of dev
// (on disk, sectors [start, start + nr)) makes and starts it: one reference
// and one mapping on a saved record of the disk.
inline ct_session *start_tracking(gendisk *disk, dev_t dev, sector_t start, sector_t nr) {
  ct_session *cts = alloc_cts_session();
  cts->dev = dev;
  cts->major = disk->major;
  cts->first_minor = disk->first_minor;
  cts->start_sect = start;
  cts->nr_sects = nr;
  cts->smrf = get_smrf(disk);
  down(&session_list_lock);
  atomic_inc(&cts->mapped);
  inc_mapped(cts->smrf);
  cts_clear_error(cts);
  start_cts(cts);
  up(&session_list_lock);
  return cts;
}

inline void record(ct_session *cts, gendisk *disk, sector_t sector, unsigned int size, int virt = 0) {
  bio *b = new_bio(disk, sector, size);
  record_change(cts, b, virt);
  bio_put(b);
}

struct fetch_v2 {
  int rc;
  change_recrod_request_v2 req;
  std::vector<change_record_usr_v2> recs; // all `size` elements as copied out
};

// A fetch as the agent issues it, through the handler or, given a descriptor
// of the control device, through the ioctl; the array is pre-filled with
// 0xAB bytes so that elements the driver leaves alone show.
inline fetch_v2 fetch_records_v2(int size, long fd = -1) {
  fetch_v2 f{};
  f.recs.resize(size > 0 ? size : 0);
  if (!f.recs.empty())
    memset(f.recs.data(), 0xAB, f.recs.size() * sizeof(change_record_usr_v2));
  f.req.size = size;
  f.req.tracking = -7;
  f.req.inqueue = -7;
  f.req.cru = f.recs.data();
  if (fd >= 0)
    f.rc = (int)sys_ioctl((unsigned int)fd, GetChangedRecordsV2, (unsigned long)&f.req);
  else
    f.rc = handle_ioctlGetChangedRecordsV2(&f.req);
  return f;
}

struct fetch_v1 {
  int rc;
  change_recrod_request req;
  std::vector<change_record_usr> recs;
};

inline fetch_v1 fetch_records_v1(int size) {
  fetch_v1 f{};
  f.recs.resize(size > 0 ? size : 0);
  if (!f.recs.empty())
    memset(f.recs.data(), 0xAB, f.recs.size() * sizeof(change_record_usr));
  f.req.size = size;
  f.req.cru = f.recs.data();
  f.rc = handle_ioctlGetChangedRecords(&f.req);
  return f;
}

// /dev/zlvdriver, once per process.
inline void make_control_node() {
  int rc = emu::mknod("/dev/zlvdriver", S_IFCHR | 0600, MKDEV(120, 0));
  ASSERT_TRUE(rc == 0 || rc == -EEXIST) << rc;
}

// The driver loaded, with the unload steps that remove change-tracking
// sessions and queued records run before the module goes.
class TrackingTest : public DriverTest {
protected:
  void TearDown() override {
    stop_all_cts();
    shutdown_flush_changed_recores();
    for (gendisk *d : disks_)
      put_disk(d);
    DriverTest::TearDown();
  }
  gendisk *disk(int major, int first_minor, int minors = 16) {
    disks_.push_back(new_disk(major, first_minor, minors));
    return disks_.back();
  }

private:
  std::vector<gendisk *> disks_;
};

} // namespace zlvtest
