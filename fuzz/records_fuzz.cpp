// libFuzzer target for the change-record fetch path alone. One kept system
// (tests/support/live_system.h) with an application writing the live
// partition; each input starts a change-tracking session on it and then
// plays fetches (either version, any size, arrays in agent memory, at an
// address that faults, part way into a page that faults, or null), unblocks,
// signals and pauses, with up to four fetchers waiting at once.
//
// Checks: every fetch returns -1 or at most its size; the records it
// returns name partition 1 and lie inside it, whole blocks of it; the
// elements after them are zero; after the input every block the
// application wrote since the start is covered by a returned record, unless
// a fetch reported tracking incomplete or lost records on a failed copy
// out; then the checks of the kept system (sessions stopped, module
// unloaded and loaded again, the partition as written, no leak, warning or
// lock report). Any failure aborts with its text.
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <emu/log.h>
#include <emu/task.h>
#include <linux/kdev_t.h>
#include <linux/sched/signal.h>

#include "fuzz/input_reader.h"
#include "fuzz/kept_heap.h"
#include "tests/support/live_system.h"
#include "zlvdriver/zlvdriver.h"

namespace {

using namespace zlvtest;

// What the fetches saw, shared with the fetcher tasks, and those tasks.
struct outcome {
  std::vector<emu::task_thread> fetchers;
  std::mutex mu;
  std::vector<bool> covered = std::vector<bool>(LS_PART_BLOCKS);
  bool lost = false;      // records may have gone without reaching the agent
  std::string finding;    // the first wrong result

  void fail(const std::string &what) {
    std::lock_guard<std::mutex> g(mu);
    if (finding.empty())
      finding = what;
  }
};

// One fetch on its own agent task: the request and array in agent memory
// (or where the input put them), checked when it returns.
void fetch(live_system &sys, outcome &out, fault_page &faults, bool v2, int32_t size, uint8_t where) {
  size_t each = v2 ? sizeof(change_record_usr_v2) : sizeof(change_record_usr);
  size_t n = size > 0 && size <= 4096 ? (size_t)size : 1;
  unsigned char *arr = nullptr;
  uint64_t cru;
  switch (where % 8) {
  case 0:
    cru = (uint64_t)(uintptr_t)faults.unreadable();
    break;
  case 1:
    cru = (uint64_t)(uintptr_t)faults.straddling(n * each, (n * each) / 2);
    break;
  case 2:
    cru = 0;
    break;
  default:
    arr = (unsigned char *)sys.user_mem(n * each);
    memset(arr, 0xa5, n * each);
    cru = (uint64_t)(uintptr_t)arr;
  }
  change_recrod_request_v2 req{};
  req.size = size;
  req.cru = (change_record_usr_v2 *)(uintptr_t)cru;
  auto *rec = (change_recrod_request_v2 *)sys.user_mem(sizeof(req));
  memcpy(rec, &req, sizeof(req));
  long fd = sys.ctl();
  dev_t dev = sys.dev(1);
  bool checkable = arr != nullptr && size > 0 && size <= 4096;
  out.fetchers.push_back(emu::start_task(sys.agent(), [fd, v2, rec, arr, size, each, checkable, dev, &out] {
    long rc = sys_ioctl((unsigned)fd, v2 ? GetChangedRecordsV2 : GetChangedRecords, (unsigned long)rec);
    if (rc < -1 || (size >= 0 && rc > size) || (size < 0 && rc > 0)) {
      out.fail("a fetch of size " + std::to_string(size) + " returned " + std::to_string(rc));
      return;
    }
    if (rc == -1) {
      // A failed copy out loses the records taken.
      std::lock_guard<std::mutex> g(out.mu);
      out.lost = true;
      return;
    }
    if (rec->tracking != 1) {
      std::lock_guard<std::mutex> g(out.mu);
      out.lost = true;
    }
    if (rec->inqueue < 0)
      out.fail("a fetch reported " + std::to_string(rec->inqueue) + " records still queued");
    if (!checkable)
      return;
    for (long i = 0; i < size; i++) {
      uint64_t major, minor, start, num;
      if (v2) {
        change_record_usr_v2 r;
        memcpy(&r, arr + i * each, sizeof(r));
        major = r.major, minor = r.minor, start = r.start_sector, num = r.num_sectors;
      } else {
        change_record_usr r;
        memcpy(&r, arr + i * each, sizeof(r));
        major = r.major, minor = r.minor, start = r.start_sector, num = r.num_sectors;
      }
      if (i >= rc) {
        if (major || minor || start || num)
          out.fail("element " + std::to_string(i) + " after the " + std::to_string(rc) + " records is not zero");
        continue;
      }
      // A write without data (a flush) is a record of no sectors.
      if (major != MAJOR(dev) || minor != MINOR(dev) || start > LS_PART_SECTORS || num > LS_PART_SECTORS - start ||
          start % (LS_BLK / 512) != 0 || num % (LS_BLK / 512) != 0) {
        out.fail("record " + std::to_string(i) + " is (" + std::to_string(major) + ", " + std::to_string(minor) +
                 ", " + std::to_string(start) + ", " + std::to_string(num) + ")");
        continue;
      }
      std::lock_guard<std::mutex> g(out.mu);
      for (uint64_t s = start; s < start + num; s += LS_BLK / 512)
        out.covered[s / (LS_BLK / 512)] = true;
    }
  }));
}

// Every fetcher back: unblocks until then (each may release one fetch).
void join_fetchers(live_system &sys, outcome &out) {
  std::atomic<bool> joined{false};
  std::thread unblocker([&] {
    while (!joined.load()) {
      sys.ioctl(UnblockChangeRecords, nullptr);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  for (auto &t : out.fetchers)
    t.join();
  out.fetchers.clear();
  joined = true;
  unblocker.join();
}

long start_tracking(live_system &sys, long backing) {
  snap_shot_request q{};
  dev_t d = sys.dev(1);
  q.major = (int)MAJOR(d);
  q.minor = (int)MINOR(d);
  q.mode = MODE_CHANGE_TRACKING | USER_SPACE_FILE;
  strcpy(q.device_name, "sdb1");
  strcpy(q.device_path, "/dev/sdb1");
  strncpy(q.backing_file, sys.backing_path(0).c_str(), sizeof(q.backing_file) - 1);
  auto *m = (snap_shot_request *)sys.user_mem(sizeof(q));
  memcpy(m, &q, sizeof(q));
  long rc = sys.ioctl(StartZV2, m);
  if (rc != 0)
    return rc;
  sys.donate(m->id, backing, 65536);
  return 0;
}

// Fetches from the command task, unblocked first, until the queue is empty.
void drain(live_system &sys, outcome &out, fault_page &faults) {
  for (int round = 0; round < 64; round++) {
    sys.ioctl(UnblockChangeRecords, nullptr);
    fetch(sys, out, faults, true, 256, 3);
    join_fetchers(sys, out);
    void *m = sys.user_mem(sizeof(change_recrod_request_v2));
    change_recrod_request_v2 q{};
    memcpy(m, &q, sizeof(q));
    // A size 0 fetch takes nothing and says what is left.
    sys.ioctl(UnblockChangeRecords, nullptr);
    if (sys.ioctl(GetChangedRecordsV2, m) != 0)
      return;
    memcpy(&q, m, sizeof(q));
    if (q.inqueue == 0)
      return;
  }
  out.fail("the queue did not empty after 64 fetches of 256 records");
}

std::string play(live_system &sys, input_reader &in) {
  outcome out;
  fault_page faults;
  long backing = sys.open_backing(0);
  sys.keep_backing_fd(backing);
  sys.pause_writer();
  long rc = start_tracking(sys, backing);
  sys.clear_written();
  sys.resume_writer();
  if (rc != 0)
    return "";   // a start that fails has nothing to fetch (the start has a fuzzer of its own)
  for (int ops = 0; ops < 32 && !in.done(); ops++) {
    uint8_t kind = in.u8();
    switch (kind % 8) {
    case 0:
    case 1:
    case 2: {
      int32_t size;
      uint8_t s = in.u8();
      if (s < 200)
        size = s % 40;
      else if (s < 240)
        size = (int32_t)(s % 8) - 4;
      else
        size = (int32_t)in.u32();
      if (out.fetchers.size() < 4)
        fetch(sys, out, faults, kind % 3 != 0, size, in.u8());
      break;
    }
    case 3:
    case 4:
      sys.ioctl(UnblockChangeRecords, nullptr);
      break;
    case 5: {
      task_struct *t = out.fetchers.empty() ? nullptr : out.fetchers.back().task();
      uint8_t s = in.u8();
      if (t)
        emu::raise_signal(t, s & 1 ? SIGKILL : SIGINT);
      break;
    }
    default:
      std::this_thread::sleep_for(std::chrono::microseconds(50 * (in.u8() % 8)));
    }
  }
  // Every fetcher back, then what is left taken: every write since the
  // start must be on a record now.
  sys.pause_writer();
  join_fetchers(sys, out);
  drain(sys, out, faults);
  std::vector<bool> written = sys.written_blocks();
  sys.resume_writer();
  std::lock_guard<std::mutex> g(out.mu);
  if (!out.finding.empty())
    return out.finding;
  if (!out.lost) {
    for (unsigned b = 0; b < LS_PART_BLOCKS; b++)
      if (written[b] && !out.covered[b])
        return "block " + std::to_string(b) + " was written after the start but no record covers it";
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!getenv("ZLV_LOG_ECHO"))
    emu::log_echo(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static live_system *sys = nullptr;
  std::string err;
  if (!sys) {
    sys = new live_system();
    err = sys->start_kept();
    // Down with the process, so that nothing of it looks leaked.
    atexit([] { (void)sys->finish(); });
  }
  if (err.empty()) {
    input_reader in(data, size);
    err = play(*sys, in);
    std::string end = sys->reset();
    if (err.empty() && !end.empty())
      err = "the system could not be brought back after this input: " + end;
  }
  if (!err.empty()) {
    fprintf(stderr, "zlvfuzz_records: %s\n", err.c_str());
    abort();
  }
  return 0;
}
