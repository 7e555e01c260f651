// Disks for tests and tools: memory- or host-file-backed block devices
// with partitions, served by a request function of their own or by the
// multi-queue path (null make_request_fn), completing inline or from the
// interrupt thread, with injectable I/O errors.
//
// Completion path of one bio on a test disk:
//  1. The bio reaches the disk in the submitting task, inside
//     generic_make_request: through the disk's own make_request_fn, or
//     (multi-queue disks) through blk_mq_make_request and the disk's
//     queue_bio. The observer, if any, sees it here, in submission order.
//  2. The disk counts it as in flight. A bio that does not fit the medium
//     is failed with BLK_STS_IOERR at once.
//  3. Inline completion: step 4 runs now, in the submitting task (with
//     inline_flush, also a memory disk's empty flushes). Interrupt
//     completion: step 4 is queued on the interrupt thread after a delay
//     drawn from [delay_min_us, delay_max_us] (seeded), so completions
//     arrive after the request function returned, and out of order.
//  4. The faults are consulted: a bio overlapping an armed fault of its
//     operation ends with the fault's status and moves no data. Otherwise
//     the data moves between the bio's segments and the medium (reads fill
//     the pages, writes store them, discard/write-zeroes clear, flushes only
//     count), bi_status is set and bio_endio runs, in that context.
//     With transfer_on_submit, an interrupt-completing disk does the work of
//     step 4 up to bi_status in step 2 instead, in the submitting task, and
//     the interrupt only sets bi_status and runs bio_endio: a device that
//     has moved the data before it interrupts. Transfers of several
//     submitters then run at once (a host file is read and written
//     concurrently), and the pages are still not the submitter's until
//     bio_endio.
//  5. The in-flight count drops; disk_drain and destroy_disk wait for 0.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include <emu/faults.h>
#include <linux/blk_types.h>
#include <linux/types.h>

struct gendisk;
struct module;
struct block_device_operations;

namespace emu {

// How disks complete when their config does not say: the starting values of
// disk_config's completion fields for configs made from now on. Inline by
// default; the driver-test fixtures choose interrupt completion with a
// delay range (tests/support/fixture.h). Not reset by boot.
struct completion_defaults {
  bool irq = false;
  unsigned delay_min_us = 0;
  unsigned delay_max_us = 0;
};
void set_completion_defaults(const completion_defaults &defaults);
completion_defaults get_completion_defaults();

struct disk_partition {
  sector_t start;    // first sector on the whole disk
  sector_t sectors;  // size
};

struct disk_config {
  std::string name = "sdb";       // disk_name; partitions are name + number
  unsigned major = 0;             // 0: a free major from register_blkdev
  int first_minor = 0;
  int minors = 16;                // 1: no partitions
  sector_t sectors = 131072;      // capacity (64 MiB)
  std::string backing_file;       // host file (created, sized) or host block device (must hold the disk); empty: memory
  bool multi_queue = false;       // null make_request_fn; served by blk_mq_make_request
  // Complete from the interrupt thread(s), after a delay drawn from the
  // range; false completes inline. Start from get_completion_defaults().
  bool irq_completion = get_completion_defaults().irq;
  unsigned delay_min_us = get_completion_defaults().delay_min_us;
  unsigned delay_max_us = get_completion_defaults().delay_max_us;
  unsigned long long seed = 1;    // of the delays
  bool transfer_on_submit = false;  // interrupt completion: data moved at receipt (step 4 above)
  // Interrupt completion, memory medium: a flush that carries no data
  // completes inline (there is nothing to write back, and no wait to model).
  bool inline_flush = false;
  bool write_cache = false;       // flushes reach the disk (blk_queue_write_cache)
  bool discard = false;           // discard and write zeroes supported
  bool no_part_scan = false;      // GENHD_FL_NO_PART_SCAN
  std::vector<disk_partition> partitions;  // partition 1, 2, ...
  struct module *owner = nullptr;          // owner of the disk's methods
};

struct test_disk;

// Registers the major (when 0, a free one), makes queue and disk, adds the
// partitions and the disk (/dev nodes included). Null on failure (the
// platform's allocation faults reach it).
test_disk *create_disk(const disk_config &config);
// Waits for the bios in flight, then del_gendisk, blk_cleanup_queue,
// put_disk and unregister_blkdev.
void destroy_disk(test_disk *disk);

struct gendisk *disk_gendisk(test_disk *disk);
dev_t disk_dev(test_disk *disk, int partno = 0);
std::string disk_path(test_disk *disk, int partno = 0);  // "/dev/sdb1"
const disk_config &disk_get_config(test_disk *disk);

// The medium itself, bypassing the block layer (sectors of the whole disk).
void disk_read_raw(test_disk *disk, sector_t sector, void *buf, size_t bytes);
void disk_write_raw(test_disk *disk, sector_t sector, const void *buf, size_t bytes);

// Bitmask of operations a fault applies to.
constexpr unsigned op_bit(unsigned op) { return 1U << op; }
constexpr unsigned kAllOps = ~0U;
// By direction: what reads the medium, and what changes it (flushes
// included: they order the writes before them).
constexpr unsigned kReadOps = op_bit(REQ_OP_READ);
constexpr unsigned kWriteOps = op_bit(REQ_OP_WRITE) | op_bit(REQ_OP_FLUSH) | op_bit(REQ_OP_DISCARD) |
                               op_bit(REQ_OP_SECURE_ERASE) | op_bit(REQ_OP_WRITE_SAME) |
                               op_bit(REQ_OP_WRITE_ZEROES);

struct disk_fault {
  sector_t start = 0;        // whole-disk sectors
  sector_t sectors = ~0ULL;  // range length
  unsigned ops = kAllOps;    // op_bit(REQ_OP_WRITE) | ...
  blk_status_t status = BLK_STS_IOERR;
  long count = -1;           // bios it fails before it disarms; -1: forever
  long skip = 0;             // matching bios it lets through before it fails the next
  // A schedule: once past skip, each matching bio fails by chance
  // rate.rate, drawn from rate.seed and its number among the matching bios
  // (count still bounds the failures); rate 0 fails every one.
  fault_rate rate = {};
};
// Arms a fault; returns its id.
int disk_add_fault(test_disk *disk, const disk_fault &fault);
void disk_remove_fault(test_disk *disk, int id);
void disk_clear_faults(test_disk *disk);

// Completion mode, changeable while the disk is in use.
void disk_set_completion(test_disk *disk, bool irq, unsigned delay_min_us = 0, unsigned delay_max_us = 0);

// Called for every bio the disk receives (step 1), in the submitting task.
void disk_set_observer(test_disk *disk, std::function<void(struct bio *)> observer);

struct disk_stats {
  unsigned long long bios = 0;  // received
  unsigned long long reads = 0, writes = 0, flushes = 0, discards = 0;
  unsigned long long read_bytes = 0, write_bytes = 0;
  unsigned long long failed = 0;   // ended with a non-zero status
  unsigned long long opens = 0, releases = 0;  // the disk's open/release methods
  unsigned long long in_flight = 0;
};
disk_stats disk_get_stats(test_disk *disk);
void disk_reset_stats(test_disk *disk);
// Waits until no bio is in flight on the disk.
void disk_drain(test_disk *disk);

// The platform's block devices as a host program sees them in /dev: every
// added disk (part0) and each of its partitions, the driver's own disks
// included, from add_disk (or add_partition) to del_gendisk (or
// delete_partition).
struct block_device_info {
  std::string name;             // the node's name: "sdb", "sdb1", "zlv1"
  dev_t dev = 0;
  unsigned long long bytes = 0; // capacity (at the time of the listing or the event)
  bool read_only = false;       // set_disk_ro / the partition's policy
  int partno = 0;               // 0: the whole disk
};
// The devices present now, in the order they were added.
std::vector<block_device_info> block_devices();
// Whether a device of that name is present; *info gets it.
bool find_block_device(const std::string &name, block_device_info *info);

// Calls fn with a device that has just appeared (added true: its node
// exists) or just vanished (added false: its node is gone; bytes as it was
// added). fn runs in the task that adds or removes the device, which may
// hold the adder's locks (the driver's, for a zlvN): it must not sleep for
// long, do I/O on a block device, or (un)watch. The id for unwatch; a watch
// lasts across boot and shutdown until unwatched.
int watch_block_devices(std::function<void(const block_device_info &, bool added)> fn);
// After it returns, fn is not running and is never called again.
void unwatch_block_devices(int id);

// Test-only fault for paths a real kernel cannot reach: the n-th
// allocation from a bio_set from now (1 = the next) returns null even
// though it may sleep, as if the pool had run dry. 0 disarms.
void fail_nth_bioset_alloc(unsigned long n);

}  // namespace emu
