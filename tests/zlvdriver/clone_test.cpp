// Snapshot devices: numbering, creation with their disk and queue limits,
// removal and the block major's registration, the open policy with real
// processes, the agent's separate count, device-user accounting and the
// shutdown rule, and the failure paths by fault injection.
#include <set>

#include <emu/mem.h>
#include <linux/signal.h>

#include "tests/zlvdriver/clone_support.h"

using namespace zlvtest;

namespace {

// Ends each bio at once with an I/O error, so devices built on it need no working snapshot data
// path. Even a refused bio must be completed, or its submitter would wait for it forever.
blk_qc_t fail_all(struct request_queue *, struct bio *bio) {
  bio_io_error(bio);
  return BLK_QC_T_NONE;
}

// Tells whether anyone holds the major by trying to take it: registering a fixed major returns 0
// when it is free and a negative error when it is taken.
bool major_registered() {
  int rc = register_blkdev(ZLV_CLONE_MAJOR, "probe");
  // A successful probe now holds the major itself, so it has to be given back at once, or the next
  // creation would find it taken.
  if (rc == 0)
    unregister_blkdev(ZLV_CLONE_MAJOR, "probe");
  return rc != 0;
}

// Builds the message without its log prefix, which callers add with err(). The buffer suffices
// even for two ten-digit numbers: 41 + 10 + 1 + 10 + 2 = 64 characters and the terminator.
std::string replica_failure(dev_t dev) {
  char text[96];
  snprintf(text, sizeof(text), "could not create new replica for device (%u,%u).", MAJOR(dev), MINOR(dev));
  return text;
}

// Gives each test a mounted partition, one session shared by the devices made through it, and a
// process to make them from. TearDown doubles as a leak check: whatever a test did, removing the
// devices must bring the driver's global state back to empty.
class CloneTest : public DriverTest {
protected:
  void SetUp() override {
    DriverTest::SetUp();
    // The partition has to be mounted before a device is made of it, because creation fails on a
    // block device that nobody has open.
    live.create();
    cs = new_part_session();
    backup = emu::create_process("backup");
  }
  void TearDown() override {
    // Covers every number that can be given out, from 1 up. Removing a number without a device
    // returns 0 and changes nothing, so tests may leave devices behind or remove them themselves.
    for (int i = 1; i < ZLV_MAX_CLONES; i++)
      blkdev_unclone(i);
    // These checks hold only after the loop above: the last removal is what unregisters the major
    // and drops leftover user records.
    EXPECT_EQ(atomic_read(&clone_count), 0);
    EXPECT_FALSE(major_registered());
    EXPECT_EQ(device_users_head, nullptr);
    // The session and the disk go after the devices, since each record points to its session and
    // holds a reference to the partition's block device.
    put_cow_session(cs);
    live.destroy();
    DriverTest::TearDown();
  }
  // Returns the new device's number or a negative error. Every call runs on a fresh task of the
  // same process, so two devices made this way have different owner tasks, and that task has
  // finished by the time the call returns.
  int make(task_struct **owner = nullptr) { return clone_in(backup, live.dev(), cs, fail_all, owner); }

  live_disk live;
  // Held by the fixture from SetUp to TearDown; the devices' records store this same pointer.
  cow_session *cs = nullptr;
  task_struct *backup = nullptr;
};

// next_replica only looks and reserves nothing: after it answers 1, the next creation still gets
// 1. With 1, 2 and 3 in use it answers 4, but once 2 is removed it answers 2, as the lowest gap
// wins over the end of the row.
TEST_F(CloneTest, NumbersAreTheLowestFree) {
  EXPECT_EQ(next_replica(), 1);
  EXPECT_EQ(make(), 1);
  EXPECT_EQ(make(), 2);
  EXPECT_EQ(make(), 3);
  EXPECT_EQ(next_replica(), 4);
  EXPECT_EQ(blkdev_unclone(2), 0);
  EXPECT_EQ(next_replica(), 2);
  EXPECT_EQ(make(), 2);
  EXPECT_EQ(blkdev_unclone(1), 0);
  EXPECT_EQ(make(), 1);
  EXPECT_EQ(atomic_read(&clone_count), 3);
}

// Number 0 is never given out, so the table is full with 255 devices, 1 to 255. next_replica then
// answers 256, one past the last valid number, and creation must turn that into -ENOMEM without
// touching the count or the major.
TEST_F(CloneTest, FullTableRefusesWithNoMemory) {
  for (int i = 1; i < ZLV_MAX_CLONES; i++)
    ASSERT_EQ(make(), i);
  EXPECT_EQ(next_replica(), 256);
  emu::log_clear();
  EXPECT_EQ(make(), -ENOMEM);
  EXPECT_TRUE(emu::log_find(3, err(replica_failure(live.dev())))) << emu::log_dump();
  EXPECT_EQ(atomic_read(&clone_count), 255);
  EXPECT_TRUE(major_registered());
}

// Follows one creation through all it sets up: the record first, then its disk, then the limits of
// its queue. The three must point at each other, since open goes from disk to record and I/O from
// queue to record.
TEST_F(CloneTest, FirstCreationMakesTheDiskAndRegistersTheMajor) {
  EXPECT_FALSE(major_registered());
  task_struct *owner = nullptr;
  ASSERT_EQ(make(&owner), 1);
  EXPECT_TRUE(major_registered());

  blkdev_replica *r = get_blkdev_replica(1);
  ASSERT_NE(r, nullptr);
  // The pid is that of the one task that ran the creation, not of the backup process as a whole;
  // the open policy depends on the difference.
  EXPECT_EQ(r->owner, owner->pid);
  EXPECT_EQ(r->dev, live.dev());
  EXPECT_EQ(r->cs, cs);
  EXPECT_EQ(r->nr_sects, PART_SECTORS);
  // The record refers to the live partition's own block device, not to that of the snapshot
  // device.
  ASSERT_NE(r->bdev, nullptr);
  EXPECT_EQ(r->bdev->bd_dev, live.dev());
  EXPECT_EQ(atomic_read(&r->users), 0);
  EXPECT_EQ(atomic_read(&r->users_wyr), 0);
  EXPECT_EQ(atomic_read(&r->sd), 0);

  gendisk *d = r->disk;
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->disk_name, "zlv1");
  // The device's number doubles as its minor, so zlv1 is (121,1). With a single minor per disk
  // there is no room for partitions, which is why the partition scan is switched off below.
  EXPECT_EQ(d->major, 121);
  EXPECT_EQ(d->first_minor, 1);
  EXPECT_EQ(d->minors, 1);
  // Capacity counts 512-byte sectors, so 16384 of them are the same 8 MiB as the partition.
  EXPECT_EQ(get_capacity(d), PART_SECTORS);
  EXPECT_TRUE(d->flags & GENHD_FL_NO_PART_SCAN);
  EXPECT_TRUE(d->flags & GENHD_FL_UP);
  EXPECT_EQ(d->fops, &clone_bd_op);
  EXPECT_EQ(d->private_data, r);
  EXPECT_EQ(d->queue, r->q);

  request_queue *q = r->q;
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->make_request_fn, fail_all);
  EXPECT_EQ(q->queuedata, r);
  // The limits work together to keep a request within one 4 KiB page: 8 sectors of 512 bytes are
  // 4096 bytes, in 1 segment of at most 4096 bytes, which may not cross a 4096-byte boundary (mask
  // 4095).
  EXPECT_EQ(q->limits.max_sectors, 8u);
  EXPECT_EQ(q->limits.max_segment_size, 4096u);
  EXPECT_EQ(q->limits.max_hw_sectors, 8u);
  EXPECT_EQ(q->limits.max_dev_sectors, 8u);
  EXPECT_EQ(q->limits.max_integrity_segments, 0u);
  EXPECT_EQ(q->limits.virt_boundary_mask, 4095ul);
  EXPECT_EQ(q->dma_alignment, 4095u);
  // With no upper page limit for bouncing, the block layer does not copy data through low memory
  // on its way to this queue.
  EXPECT_EQ(q->limits.bounce_pfn, (unsigned long)(BLK_BOUNCE_ANY >> PAGE_SHIFT));
  EXPECT_EQ(q->limits.seg_boundary_mask, 4095ul);
  EXPECT_EQ(q->limits.max_segments, 1u);
  // The logical block stays at 512 bytes although transfers are capped at 4096, so the page size
  // is an upper limit and not the unit of addressing.
  EXPECT_EQ(queue_logical_block_size(q), 512u);
  // Nothing but reads and data writes is advertised.
  EXPECT_FALSE(blk_queue_discard(q));
  EXPECT_FALSE(blk_queue_secure_erase(q));
  EXPECT_EQ(q->limits.max_discard_sectors, 0u);
  EXPECT_EQ(q->limits.max_write_same_sectors, 0u);
  EXPECT_EQ(q->limits.max_write_zeroes_sectors, 0u);

  block_device *b = bdget(MKDEV(121, 1));
  ASSERT_NE(b, nullptr);
  bdput(b);
}

// The major belongs to the set of devices, not to the one that registered it: removing zlv1 first
// must leave it in place for zlv2, and only the last removal gives it up.
TEST_F(CloneTest, SecondCreationKeepsTheMajor) {
  ASSERT_EQ(make(), 1);
  emu::log_clear();
  ASSERT_EQ(make(), 2);
  EXPECT_STREQ(get_blkdev_replica(2)->disk->disk_name, "zlv2");
  // A second registration would have warned about the taken major.
  EXPECT_FALSE(emu::log_contains_substr("register_blkdev")) << emu::log_dump();
  blkdev_unclone(1);
  EXPECT_TRUE(major_registered());
  blkdev_unclone(2);
  EXPECT_FALSE(major_registered());
}

TEST_F(CloneTest, RemovingWhatDoesNotExistDoesNothing) {
  ASSERT_EQ(make(), 1);
  // Covers numbers outside the table (-1, 256, 100000), the unused 0, and valid numbers without a
  // device (2, 255). All must return 0 and leave zlv1 alone.
  for (int id : {-1, 0, 2, 255, 256, 100000})
    EXPECT_EQ(blkdev_unclone(id), 0) << id;
  EXPECT_EQ(atomic_read(&clone_count), 1);
  EXPECT_NE(get_blkdev_replica(1), nullptr);
  for (int id : {-1, 0, 2, 256})
    EXPECT_EQ(blkdev_shutdown(id), 0) << id;
  EXPECT_NE(get_blkdev_replica(1)->disk, nullptr);
}

// Removal has two stages. Shutdown drops the disk and the queue but keeps the record, its number
// and the major; blkdev_unclone then puts the block device reference and frees the number.
TEST_F(CloneTest, RemovalAfterShutdownFreesTheRecord) {
  ASSERT_EQ(make(), 1);
  blkdev_replica *r = get_blkdev_replica(1);
  // Taken before the shutdown, so that the differences below show which stage puts the record's
  // reference.
  int refs = r->bdev->__refs;
  ASSERT_EQ(blkdev_shutdown(1), 0);
  EXPECT_EQ(r->disk, nullptr);
  EXPECT_EQ(r->q, nullptr);
  EXPECT_EQ(atomic_read(&r->sd), 1);
  EXPECT_EQ(get_blkdev_replica(1), r);
  EXPECT_TRUE(major_registered());
  // The node is gone with the disk.
  run_task(backup, [] { EXPECT_LT(sys_open("/dev/zlv1", O_RDONLY, 0), 0); });

  block_device *live_bdev = bdget(live.dev());
  ASSERT_EQ(live_bdev, r->bdev);
  // The bdget above accounts for the one extra reference, so the shutdown itself has put none.
  EXPECT_EQ(live_bdev->__refs, refs + 1);
  // From here on the pointer to the record must not be used; the checks go through the test's own
  // reference to the block device.
  blkdev_unclone(1);
  EXPECT_EQ(live_bdev->__refs, refs); // the record's reference was put
  bdput(live_bdev);
  EXPECT_EQ(get_blkdev_replica(1), nullptr);
  EXPECT_FALSE(major_registered());
}

// One way for the block device lookup to fail. The text is a printf format that takes the major
// and then the minor.
struct lookup_case {
  const char *name;
  int partno;        // of sdb; 9 has no partition
  const char *text;  // with the device's numbers filled in
};

class CloneLookupTest : public CloneTest, public ::testing::WithParamInterface<lookup_case> {};

TEST_P(CloneLookupTest, FailsWithoutLeavingTheMajor) {
  // The partition number serves directly as the minor, so 9 gives a device number with nothing
  // behind it.
  dev_t dev = MKDEV(MAJOR(live.dev()), GetParam().partno);
  char text[160];
  snprintf(text, sizeof(text), GetParam().text, MAJOR(dev), MINOR(dev));
  // A failed lookup returns plain -1, unlike the -ENOMEM of a failed allocation. As no other
  // device exists, the major must be free again afterwards.
  EXPECT_EQ(clone_in(backup, dev, cs, fail_all), -1);
  EXPECT_TRUE(emu::log_find(3, err(text))) << emu::log_dump();
  EXPECT_EQ(atomic_read(&clone_count), 0);
  EXPECT_EQ(get_blkdev_replica(1), nullptr);
  EXPECT_FALSE(major_registered());
}

// Partition 2 exists but is not mounted, so its block device has no disk attached: the lookup
// succeeds and the check after it fails. The case names become part of the test names and must be
// unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, CloneLookupTest,
    ::testing::Values(lookup_case{"NoSuchDevice", 9, "could not get block device for (%d,%d)."},
                      lookup_case{"NotOpen", 2, "disk was NULL, device (%d,%d) not mounted."}),
    [](const ::testing::TestParamInfo<lookup_case> &i) { return std::string(i.param.name); });

// The counterpart of the failed first creation: cleaning up after a failure may give up the major
// only when no device is left.
TEST_F(CloneTest, LookupFailureKeepsAMajorOthersNeed) {
  ASSERT_EQ(make(), 1);
  EXPECT_EQ(clone_in(backup, MKDEV(MAJOR(live.dev()), 2), cs, fail_all), -1);
  EXPECT_TRUE(major_registered());
  EXPECT_EQ(atomic_read(&clone_count), 1);
}

TEST_F(CloneTest, TakenMajorFailsCreation) {
  // Holding the major under another name makes the driver's own registration fail, which must end
  // the creation before anything is counted.
  ASSERT_EQ(register_blkdev(ZLV_CLONE_MAJOR, "other"), 0);
  EXPECT_EQ(make(), -1);
  EXPECT_TRUE(emu::log_find(3, err("could not init clone devices driver."))) << emu::log_dump();
  EXPECT_EQ(atomic_read(&clone_count), 0);
  unregister_blkdev(ZLV_CLONE_MAJOR, "other");
  // The next creation registers it afresh.
  EXPECT_EQ(make(), 1);
}

// Every allocation of a creation fails in turn: each failure returns
// -ENOMEM with nothing left (the major unregistered, the number free); the
// messages of the table appear.
TEST_F(CloneTest, AllocationFailuresLeaveNothing) {
  // The baseline for every round of the sweep. Each round must return to it, so a leak shows up in
  // the round that caused it.
  size_t before = emu::mem_outstanding();
  std::set<std::string> seen;
  unsigned long fired = emu::alloc_failure_sweep([&](unsigned long) {
    uint64_t mark = emu::log_mark();
    // Called on the test's own task and not through make(), so that starting a task is no part of
    // the sweep.
    int id = blkdev_clone(live.dev(), cs, fail_all);
    // Each message appears only in the round where its own allocation fails, so the texts are
    // gathered over all rounds and looked up at the end.
    for (const std::string &t : emu::log_texts_since(mark))
      seen.insert(t);
    // A round in which creation succeeds has to remove its device, or the next round would start
    // with the major registered and number 1 taken.
    if (id > 0) {
      blkdev_unclone(id);
    } else {
      EXPECT_EQ(id, -ENOMEM);
      EXPECT_EQ(get_blkdev_replica(1), nullptr);
      EXPECT_EQ(atomic_read(&clone_count), 0);
      EXPECT_FALSE(major_registered());
    }
    EXPECT_EQ(emu::mem_outstanding(), before) << emu::mem_report();
  });
  EXPECT_GE(fired, 3u);
  EXPECT_TRUE(seen.count(err("new_replica: clone->disk == NULL!")));
  EXPECT_TRUE(seen.count(err("new_replica: clone->q == NULL!")));
  EXPECT_TRUE(seen.count(err(replica_failure(live.dev()))));
}

/* ---- open policy ---- */

enum class opener { child, grandchild, owner_thread, sibling, parent, unrelated };

// An opener's place in the process tree and the result its open must give, 0 standing for any
// valid descriptor.
struct open_case {
  const char *name;
  opener who;
  int rc;
};

class CloneOpenTest : public CloneTest, public ::testing::WithParamInterface<open_case> {};

// gp -> backup (owner task) -> child -> grandchild; gp -> sibling; init -> other.
TEST_P(CloneOpenTest, OwnerAndDescendantsOnly) {
  task_struct *gp = emu::create_process("gp");
  // A second process named backup, made here so that its parent is gp; the fixture's own one is
  // not used.
  task_struct *proc = emu::create_process("backup", gp);
  task_struct *owner = nullptr;
  ASSERT_EQ(clone_in(proc, live.dev(), cs, fail_all, &owner), 1);
  // The child is made from the owner task itself, so its chain of parents leads through the task
  // whose pid the record holds.
  task_struct *child = emu::create_process("child", owner);
  task_struct *grandchild = emu::create_process("grandchild", child);
  task_struct *sibling = emu::create_process("sibling", gp);
  task_struct *other = emu::create_process("other");

  task_struct *where = nullptr;
  switch (GetParam().who) {
  case opener::child: where = child; break;
  case opener::grandchild: where = grandchild; break;
  // The runner starts a new thread in the owner's process. Its parent is gp and not the owner
  // task, so it is neither the owner nor a descendant and is refused.
  case opener::owner_thread: where = proc; break;
  case opener::sibling: where = sibling; break;
  case opener::parent: where = gp; break;
  case opener::unrelated: where = other; break;
  }
  task_runner t(where, "opener");
  emu::log_clear();
  long fd = t.open("/dev/zlv1");
  // Folds every valid descriptor to 0, so that success and the error codes compare with one
  // expected value.
  EXPECT_EQ(fd < 0 ? fd : 0, GetParam().rc);
  blkdev_replica *r = get_blkdev_replica(1);
  if (fd >= 0) {
    // An open is counted twice, on the device and in the total over all devices, and its release
    // must take back both.
    EXPECT_EQ(atomic_read(&r->users), 1);
    EXPECT_EQ(atomic_read(&device_users_count), 1);
    EXPECT_EQ(t.close(fd), 0);
  } else {
    char line[96];
    snprintf(line, sizeof(line), "denying open on pid: %d, comm: opener", t.pid());
    EXPECT_TRUE(emu::log_find(6, info(line))) << emu::log_dump();
  }
  // Holds for both outcomes: an allowed open has been released, and a denied one must never have
  // been counted.
  EXPECT_EQ(atomic_read(&r->users), 0);
  EXPECT_EQ(atomic_read(&device_users_count), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Openers, CloneOpenTest,
    ::testing::Values(open_case{"Child", opener::child, 0}, open_case{"Grandchild", opener::grandchild, 0},
                      // Another thread of the owner's process has the process's parent.
                      open_case{"OwnerProcessOtherThread", opener::owner_thread, -EPERM},
                      open_case{"Sibling", opener::sibling, -EPERM}, open_case{"Parent", opener::parent, -EPERM},
                      open_case{"Unrelated", opener::unrelated, -EPERM}),
    [](const ::testing::TestParamInfo<open_case> &i) { return std::string(i.param.name); });

// The task that made the device opens it itself.
TEST_F(CloneTest, OwnerTaskOpens) {
  // The task made by make() has already ended, so the creating task is kept alive in a runner and
  // both creates and opens the device.
  task_runner owner(backup, "backup");
  int id = 0;
  owner.run([&] { id = blkdev_clone(live.dev(), cs, fail_all); });
  ASSERT_EQ(id, 1);
  long fd = owner.open("/dev/zlv1", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(atomic_read(&get_blkdev_replica(1)->users), 1);
  EXPECT_EQ(owner.close(fd), 0);
  EXPECT_EQ(atomic_read(&get_blkdev_replica(1)->users), 0);
}

TEST_F(CloneTest, AgentOpensNeverBlockShutdown) {
  task_struct *owner = nullptr;
  ASSERT_EQ(make(&owner), 1);
  // The process name is what sends these opens to users_wyr instead of users. They still count in
  // device_users_count, which covers both kinds.
  task_struct *agent = emu::create_process("wyr-agent", owner);
  blkdev_replica *r = get_blkdev_replica(1);
  task_runner a(agent);
  long fd = a.open("/dev/zlv1");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(atomic_read(&r->users_wyr), 1);
  EXPECT_EQ(atomic_read(&r->users), 0);
  EXPECT_EQ(atomic_read(&device_users_count), 1);

  emu::log_clear();
  // The descriptor is still open, but only users holds back a shutdown and it is 0, so the disk
  // goes and nothing is logged.
  EXPECT_EQ(blkdev_shutdown(1), 0);
  EXPECT_FALSE(emu::log_contains_substr("Shutdown request")) << emu::log_dump();
  EXPECT_EQ(r->disk, nullptr);
  // The agent's release after the shutdown still finds the record.
  EXPECT_EQ(a.close(fd), 0);
  EXPECT_EQ(atomic_read(&r->users_wyr), 0);
  EXPECT_EQ(atomic_read(&device_users_count), 0);
}

// The agent may keep the device open past its removal; its record cannot be
// released any more and goes with the last device.
TEST_F(CloneTest, RecordsOfUsersStillOpenGoWithTheLastDevice) {
  task_struct *owner = nullptr;
  ASSERT_EQ(make(&owner), 1);
  task_runner a(emu::create_process("wyr-agent", owner));
  long fd = a.open("/dev/zlv1");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(blkdev_shutdown(1), 0);
  // The shutdown leaves the user's record in the list; it is blkdev_unclone that drops it and
  // takes its opens off the total.
  ASSERT_NE(device_users_head, nullptr);
  blkdev_unclone(1);
  EXPECT_EQ(device_users_head, nullptr);
  EXPECT_EQ(atomic_read(&device_users_count), 0);
  emu::log_clear();
  // The total is already 0, so this late release must find nothing to lower; otherwise it would
  // end at -1.
  EXPECT_EQ(a.close(fd), 0);
  EXPECT_EQ(atomic_read(&device_users_count), 0);
}

// The agent keeps zlv1 open past its removal while a newer zlv1 serves a
// user: the late release belongs to the removed device and changes nothing
// of the newer one's accounting.
TEST_F(CloneTest, LateReleaseOfARemovedDeviceLeavesItsSuccessorAlone) {
  task_struct *owner = nullptr;
  ASSERT_EQ(make(&owner), 1);
  task_runner a(emu::create_process("wyr-agent", owner));
  long old_fd = a.open("/dev/zlv1");
  ASSERT_GE(old_fd, 0);
  ASSERT_EQ(blkdev_shutdown(1), 0);
  blkdev_unclone(1);

  task_struct *owner2 = nullptr;
  // The new device gets the same number and path and is made of the same partition, so neither
  // number nor partition tells it from the removed one.
  ASSERT_EQ(make(&owner2), 1);
  blkdev_replica *r = get_blkdev_replica(1);
  task_runner user(emu::create_process("reader", owner2));
  long fd = user.open("/dev/zlv1");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(atomic_read(&r->users), 1);
  ASSERT_EQ(atomic_read(&device_users_count), 1);

  emu::log_clear();
  // If this release were charged to the new device, users would drop to 0 or users_wyr to -1, and
  // the shutdown below would go through while the reader still has the device open.
  EXPECT_EQ(a.close(old_fd), 0);
  EXPECT_EQ(atomic_read(&r->users), 1);
  EXPECT_EQ(atomic_read(&r->users_wyr), 0);
  EXPECT_EQ(atomic_read(&device_users_count), 1);
  EXPECT_EQ(blkdev_shutdown(1), -EBUSY);
  EXPECT_EQ(user.close(fd), 0);
  EXPECT_EQ(atomic_read(&r->users), 0);
  EXPECT_EQ(atomic_read(&device_users_count), 0);
  EXPECT_EQ(blkdev_shutdown(1), 0);
}

// Removing one device drops its users' records, each with all of its
// opens, while another device keeps its own: the counts stay exact across
// the removal.
TEST_F(CloneTest, RemovalDropsItsUsersRecordsWithAllTheirOpens) {
  task_struct *owner = nullptr;
  ASSERT_EQ(make(&owner), 1);
  // Creation needs an open block device, so partition 2 is mounted as well before a device is made
  // of it.
  struct super_block *sb2 = emu::mount(live.dev(2), 4096);
  ASSERT_FALSE(IS_ERR_OR_NULL(sb2));
  task_struct *owner2 = nullptr;
  ASSERT_EQ(clone_in(backup, live.dev(2), cs, fail_all, &owner2), 2);
  task_runner a(emu::create_process("wyr-agent", owner));
  std::vector<long> fds;
  for (int i = 0; i < 3; i++) {
    fds.push_back(a.open("/dev/zlv1"));
    ASSERT_GE(fds.back(), 0);
  }
  task_runner user(emu::create_process("reader", owner2));
  long fd2 = user.open("/dev/zlv2");
  ASSERT_GE(fd2, 0);
  // Three opens by the agent on zlv1 and one by the reader on zlv2.
  ASSERT_EQ(atomic_read(&device_users_count), 4);

  ASSERT_EQ(blkdev_shutdown(1), 0);
  blkdev_unclone(1);
  // The agent's single record stands for three opens, so dropping it takes off its whole count: 4
  // - 3 = 1.
  EXPECT_EQ(atomic_read(&device_users_count), 1);
  int records = 0;
  for (device_users *du = device_users_head; du; du = du->next) {
    records++;
    EXPECT_EQ(du->dev, live.dev(2));
    EXPECT_EQ(du->count, 1u);
  }
  EXPECT_EQ(records, 1);

  // These opens were already taken off with the record. Lowering the total again for each would
  // give 1 - 3 = -2.
  for (long fd : fds)
    EXPECT_EQ(a.close(fd), 0);
  EXPECT_EQ(atomic_read(&device_users_count), 1);
  EXPECT_EQ(user.close(fd2), 0);
  EXPECT_EQ(atomic_read(&device_users_count), 0);
  EXPECT_EQ(device_users_head, nullptr);
  // Has to come before the unmount, since the device's record still refers to partition 2;
  // TearDown would remove it too late.
  blkdev_unclone(2);
  EXPECT_EQ(emu::umount(sb2), 0);
}

TEST_F(CloneTest, ShutdownRefusedWhileOthersHoldTheDevice) {
  task_struct *owner = nullptr;
  ASSERT_EQ(make(&owner), 1);
  task_struct *reader = emu::create_process("reader", owner);
  task_runner t(reader);
  long fd = t.open("/dev/zlv1");
  ASSERT_GE(fd, 0);
  blkdev_replica *r = get_blkdev_replica(1);

  uint64_t mark = emu::log_mark();
  EXPECT_EQ(blkdev_shutdown(1), -EBUSY);
  char line[96];
  snprintf(line, sizeof(line), "DEVICE USER: 1,%d,reader : 1", t.pid());
  // The refusal logs a summary with both counts, then one line for each user record, whose last
  // number is that user's count of opens.
  std::vector<emu::log_line> want = {{6, info("Shutdown request 1 on zlv1 with 1 users and 0 wyr users.")},
                                     {6, info(line)}};
  EXPECT_EQ(emu::log_since(mark), want);
  EXPECT_EQ(atomic_read(&r->sd), 1);
  // A refused shutdown takes nothing away, so the reader can go on using the device.
  EXPECT_NE(r->disk, nullptr);
  EXPECT_NE(r->q, nullptr);

  EXPECT_EQ(t.close(fd), 0);
  mark = emu::log_mark();
  // With the last user gone the same call succeeds, and it logs nothing, since there is no one to
  // report.
  EXPECT_EQ(blkdev_shutdown(1), 0);
  EXPECT_TRUE(emu::log_since(mark).empty());
  EXPECT_EQ(atomic_read(&r->sd), 2);
  EXPECT_EQ(r->disk, nullptr);
}

TEST_F(CloneTest, OneRecordPerTaskAndDevice) {
  task_struct *owner = nullptr;
  ASSERT_EQ(make(&owner), 1);
  task_struct *p1 = emu::create_process("first", owner);
  task_struct *p2 = emu::create_process("second", owner);
  task_runner a(p1), b(p2);
  // The declarators run from left to right, so a opens twice before b does. The order matters
  // because new records go to the head of the list.
  long fa1 = a.open("/dev/zlv1"), fa2 = a.open("/dev/zlv1"), fb = b.open("/dev/zlv1");
  ASSERT_GE(fa1, 0);
  ASSERT_GE(fa2, 0);
  ASSERT_GE(fb, 0);
  ASSERT_NE(device_users_head, nullptr);
  // Newest first: b's record, then a's with two opens.
  EXPECT_EQ(device_users_head->pid, b.pid());
  EXPECT_EQ(device_users_head->count, 1u);
  ASSERT_NE(device_users_head->next, nullptr);
  EXPECT_EQ(device_users_head->next->pid, a.pid());
  EXPECT_EQ(device_users_head->next->count, 2u);
  EXPECT_STREQ(device_users_head->next->comm, "first");
  EXPECT_EQ(device_users_head->next->dev, live.dev());
  EXPECT_EQ(device_users_head->next->next, nullptr);
  EXPECT_EQ(atomic_read(&device_users_count), 3);

  // Printed oldest first.
  uint64_t mark = emu::log_mark();
  // The list is kept newest first, so printing has to reverse it for the oldest user to come
  // first.
  kprint_device_users(live.dev());
  char l1[80], l2[80];
  snprintf(l1, sizeof(l1), "DEVICE USER: 1,%d,first : 2", a.pid());
  snprintf(l2, sizeof(l2), "DEVICE USER: 1,%d,second : 1", b.pid());
  std::vector<emu::log_line> want = {{6, info(l1)}, {6, info(l2)}};
  EXPECT_EQ(emu::log_since(mark), want);

  EXPECT_EQ(a.close(fa1), 0);
  // Closing one of two opens only lowers the record's count from 2 to 1; the record leaves the
  // list with the second close.
  EXPECT_EQ(device_users_head->next->count, 1u);
  EXPECT_EQ(a.close(fa2), 0);
  EXPECT_EQ(device_users_head->next, nullptr);
  EXPECT_EQ(b.close(fb), 0);
  EXPECT_EQ(device_users_head, nullptr);
  EXPECT_EQ(atomic_read(&device_users_count), 0);
  EXPECT_EQ(atomic_read(&get_blkdev_replica(1)->users), 0);
}

TEST_F(CloneTest, ReleaseByAStrangerOnlyLowersTheCount) {
  task_struct *owner = nullptr;
  ASSERT_EQ(make(&owner), 1);
  task_runner a(emu::create_process("holder", owner));
  long f1 = a.open("/dev/zlv1"), f2 = a.open("/dev/zlv1");
  ASSERT_GE(f1, 0);
  ASSERT_GE(f2, 0);
  // The calling task has no record of its own, so only the total falls, from 2 to 1, while the
  // holder's record keeps its 2 opens.
  run_task(backup, [&] { dec_device_users(live.dev()); });
  EXPECT_EQ(atomic_read(&device_users_count), 1);
  ASSERT_NE(device_users_head, nullptr);
  EXPECT_EQ(device_users_head->count, 2u);

  uint64_t mark = emu::log_mark();
  // Given 0 in place of a device, the printing does not filter out the record of partition 1.
  kprint_device_users(0);
  char l[80];
  snprintf(l, sizeof(l), "DEVICE USER: 1,%d,holder : 2", a.pid());
  std::vector<emu::log_line> want = {{6, info(l)}};
  EXPECT_EQ(emu::log_since(mark), want);

  EXPECT_EQ(a.close(f1), 0);
  EXPECT_EQ(a.close(f2), 0);
  EXPECT_EQ(device_users_head, nullptr);
  // The total has been lowered three times for two opens. It is global to the driver, so it is set
  // back to keep that from the next test.
  atomic_set(&device_users_count, 0);
}

TEST_F(CloneTest, NoMemoryForTheUserRecordStillOpens) {
  task_struct *owner = nullptr;
  ASSERT_EQ(make(&owner), 1);
  blkdev_replica *r = get_blkdev_replica(1);
  task_runner t(emu::create_process("nomem", owner));
  int rc = -1;
  t.run([&] {
    // Armed on the opening task right before the direct call, so the first kmalloc to fail is one
    // made by zn_open_blkdev and not one on the way through sys_open.
    emu::fail_nth_alloc(1, emu::mem_kind::kmalloc);
    rc = zn_open_blkdev(r);
  });
  EXPECT_EQ(rc, 0);
  char line[96];
  snprintf(line, sizeof(line), "Could not create device_user for user: 1,%d,nomem", t.pid());
  EXPECT_TRUE(emu::log_find(3, err(line))) << emu::log_dump();
  // The device's own count is raised even without a record, while the total follows the records.
  // Shutdown depends on the former, so the open still protects the device.
  EXPECT_EQ(atomic_read(&r->users), 1);
  EXPECT_EQ(atomic_read(&device_users_count), 0);
  EXPECT_EQ(device_users_head, nullptr);
  // The count keeps the device from shutting down until released.
  EXPECT_EQ(blkdev_shutdown(1), -EBUSY);
  t.run([&] { zn_close_blkdev(r); });
  EXPECT_EQ(atomic_read(&r->users), 0);
  // The release had no counted open to match in the total, so the total is reset for the tests
  // that follow.
  atomic_set(&device_users_count, 0);
}

TEST_F(CloneTest, NoMemoryToPrintUsers) {
  task_struct *owner = nullptr;
  ASSERT_EQ(make(&owner), 1);
  task_runner t(emu::create_process("holder", owner));
  long fd = t.open("/dev/zlv1");
  ASSERT_GE(fd, 0);
  uint64_t mark = emu::log_mark();
  // Armed only after the open, so that the failure hits the print buffer and not the user's
  // record.
  emu::fail_nth_alloc(1, emu::mem_kind::kmalloc);
  kprint_device_users(live.dev());
  std::vector<emu::log_line> want = {{3, err("Could not allocate buffer to print device users!")}};
  EXPECT_EQ(emu::log_since(mark), want);
  EXPECT_EQ(t.close(fd), 0);
}

TEST_F(CloneTest, InterruptedOpenCountsNothing) {
  task_struct *owner = nullptr;
  ASSERT_EQ(make(&owner), 1);
  blkdev_replica *r = get_blkdev_replica(1);
  task_runner holder(backup);
  // Locked on a task that stays alive, because a mutex has to be unlocked by the task that locked
  // it.
  holder.run([&] { mutex_lock(&r->open_mutex); });
  task_runner t(emu::create_process("child", owner));
  long fd = 0;
  t.run([&] {
    // The signal is pending before the open reaches the held mutex, so the wait there is broken
    // off without depending on timing.
    emu::raise_signal(current, SIGUSR1);
    fd = sys_open("/dev/zlv1", O_RDONLY, 0);
  });
  EXPECT_EQ(fd, -EINTR);
  holder.run([&] { mutex_unlock(&r->open_mutex); });
  EXPECT_EQ(atomic_read(&r->users), 0);
  EXPECT_EQ(atomic_read(&device_users_count), 0);
}

// What open and release do with records and disks that do not belong
// together, called as the block layer calls them.
TEST_F(CloneTest, OpenAndReleaseOfMismatchedDevices) {
  ASSERT_EQ(make(), 1);
  blkdev_replica *r = get_blkdev_replica(1);
  block_device fake{};
  gendisk *stranger = alloc_disk(1);
  stranger->first_minor = 7;

  // In turn: no device number at all, a foreign major, the unused number 0, a number without a
  // device, and one past the table. None leads to a record, so open stops before it looks at the
  // disk, which is still null here.
  for (dev_t dev : {dev_t(0), MKDEV(120, 1), MKDEV(121, 0), MKDEV(121, 7), MKDEV(121, 256)}) {
    fake.bd_dev = dev;
    emu::log_clear();
    EXPECT_EQ(clone_open_blkdev(&fake, FMODE_READ), -ENODEV) << dev;
    EXPECT_TRUE(emu::log_find(6, info("Open without clone!"))) << dev;
  }

  fake.bd_dev = MKDEV(121, 1);
  // The number now leads to a record, but the block device carries another disk than the record
  // does.
  fake.bd_disk = stranger;
  EXPECT_EQ(clone_open_blkdev(&fake, FMODE_READ), -ERESTARTSYS);
  EXPECT_TRUE(emu::log_find(6, info("Open where disk do not match!")));

  fake.bd_disk = r->disk;
  // The disk is the right one, but it no longer points back to its record. The pointer is restored
  // below, because later opens and releases reach the record through it.
  r->disk->private_data = nullptr;
  EXPECT_EQ(clone_open_blkdev(&fake, FMODE_READ), -EPERM);
  EXPECT_TRUE(emu::log_find(3, err("Open where clone does not match!")));
  r->disk->private_data = r;

  // Release returns no error, so the log and the unchanged counts are the only signs of what it
  // did.
  clone_close_blkdev_void(nullptr, FMODE_READ);
  EXPECT_TRUE(emu::log_find(3, err("close without disk!")));
  clone_close_blkdev_void(stranger, FMODE_READ);
  EXPECT_TRUE(emu::log_find(3, err("Close without clone!")));
  EXPECT_EQ(atomic_read(&r->users), 0);
  EXPECT_EQ(atomic_read(&device_users_count), 0);
  put_disk(stranger);
}

// An open that saw the device before a shutdown and counts after it fails:
// a shut-down device gains no users.
TEST_F(CloneTest, OpenAfterShutdownIsNotCounted) {
  ASSERT_EQ(make(), 1);
  blkdev_replica *r = get_blkdev_replica(1);
  ASSERT_EQ(blkdev_shutdown(1), 0);
  // The node went with the disk, so the open is made by a direct call. The record is still valid
  // here, since only blkdev_unclone frees it.
  run_task(backup, [&] { EXPECT_EQ(zn_open_blkdev(r), -ERESTARTSYS); });
  EXPECT_EQ(atomic_read(&r->users), 0);
  EXPECT_EQ(atomic_read(&device_users_count), 0);
}

TEST_F(CloneTest, IoctlDoesNothing) {
  task_struct *owner = nullptr;
  ASSERT_EQ(make(&owner), 1);
  task_runner t(emu::create_process("child", owner));
  long fd = t.open("/dev/zlv1");
  ASSERT_GE(fd, 0);
  // Arbitrary commands, from 0 to the largest value, with an argument that is no valid address:
  // each returns 0, so callers cannot tell a known command from an unknown one.
  for (unsigned cmd : {0u, 0x1234u, 0xC0DEu, 0xFFFFFFFFu}) {
    long rc = -1;
    t.run([&] { rc = sys_ioctl((unsigned)fd, cmd, 0xdead); });
    EXPECT_EQ(rc, 0) << cmd;
  }
  // Passing a null block device shows that the handler does not look at it.
  EXPECT_EQ(clone_ioctl(nullptr, 0, 42, 0), 0);
  EXPECT_EQ(t.close(fd), 0);
}

} // namespace
