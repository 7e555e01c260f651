// Failure sweeps: every path a backup agent drives (session start, a live
// write's copy, a snapshot read and write, the worker's file I/O, a
// change-record fetch, stop, unload) is run with its 1st, 2nd, 3rd ...
// allocation failing, and separately its n-th call of a backing-file
// method and its n-th disk I/O, until a run leaves the fault unfired. After
// each run: no crash, BUG, warning or lock-validator report; a session
// that still runs serves the point-in-time image, and one that failed has
// its error text and fails snapshot I/O; every live write that succeeded is
// on the disk; the module unloads and nothing is left allocated. Each sweep
// prints how many failure points its path has.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <emu/clock.h>
#include <emu/disk.h>
#include <emu/files.h>
#include <emu/mem.h>
#include <linux/file.h>

#include "tests/support/live_system.h"
#include "zlvdriver/zlvdriver.h"

namespace {

using namespace zlvtest;

// file_read fails the backing file's n-th read alone; file_reads_from every
// read from the n-th on (a medium that went bad under the copies).
enum class fault { alloc, file_call, disk_io, file_read, file_reads_from };

const char *fault_name(fault f) {
  switch (f) {
  case fault::alloc:
    return "Alloc";
  case fault::file_call:
    return "FileCall";
  case fault::disk_io:
    return "DiskIO";
  case fault::file_read:
    return "FileRead";
  default:
    return "FileReadsFrom";
  }
}

// One run of a path: the system, the backing file of the session, what the
// snapshot should show, and what the path itself saw.
struct run {
  explicit run(live_system &s) : sys(s) {}
  live_system &sys;
  long backing = -1;
  bool started = false;
  std::vector<unsigned> snap_written;   // blocks written through /dev/zlv1
  std::vector<unsigned> snap_unknown;   // blocks of a snapshot write that failed
  std::string note;                     // a path's own finding
};

// The point-in-time contents of a block (before any live write), or what
// the snapshot device was given.
void expected_block(const run &r, unsigned blk, unsigned char *out) {
  for (unsigned b : r.snap_written) {
    if (b == blk) {
      memset(out, 'S', LS_BLK);
      return;
    }
  }
  ls_fill(out, blk, 0);
}

// Reads or writes /dev/zlv1 from an agent task and waits up to 5 host
// seconds: bytes, -errno, or -ETIMEDOUT when it never came back (it is
// then left to the stop at the end).
long snapshot_io(run &r, bool write, unsigned blk, unsigned nblk, unsigned char *buf) {
  long fd = r.sys.open_snapshot(1, write ? O_RDWR : O_RDONLY);
  if (fd < 0)
    return fd;
  auto done = std::make_shared<std::atomic<long>>(-100000);
  std::shared_ptr<std::vector<unsigned char>> data =
      std::make_shared<std::vector<unsigned char>>(buf, buf + (size_t)nblk * LS_BLK);
  r.sys.run_async([fd, write, blk, nblk, data, done] {
    loff_t pos = (loff_t)blk * LS_BLK;
    size_t len = (size_t)nblk * LS_BLK;
    long n = write ? sys_pwrite((unsigned)fd, (const char *)data->data(), len, pos)
                   : sys_pread((unsigned)fd, (char *)data->data(), len, pos);
    sys_close((unsigned)fd);
    done->store(n);
  });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (done->load() == -100000 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  long n = done->load();
  if (n == -100000)
    return -ETIMEDOUT;
  memcpy(buf, data->data(), data->size());
  return n;
}

std::string session_error(live_system &sys, int id) {
  void *m = sys.user_mem(sizeof(get_string));
  get_string gs{};
  gs.id = id;
  memcpy(m, &gs, sizeof(gs));
  long rc = sys.ioctl(GetSessionError, m);
  memcpy(&gs, m, sizeof(gs));
  if (rc != 0)
    return "(GetSessionError failed)";
  gs.string[sizeof(gs.string) - 1] = 0;
  return gs.string;
}

int session_count(live_system &sys) {
  void *m = sys.user_mem(sizeof(int));
  *(int *)m = -1;
  sys.ioctl(GetZVListCount, m);
  return *(int *)m;
}

long start_session(run &r) {
  void *m = r.sys.user_mem(sizeof(snap_shot_request));
  snap_shot_request q{};
  dev_t d = r.sys.dev(1);
  q.major = (int)MAJOR(d);
  q.minor = (int)MINOR(d);
  q.mode = MODE_CHANGE_TRACKING | USER_SPACE_FILE;
  strcpy(q.device_name, "sdb1");
  strcpy(q.device_path, "/dev/sdb1");
  strncpy(q.backing_file, r.sys.backing_path(0).c_str(), sizeof(q.backing_file) - 1);
  memcpy(m, &q, sizeof(q));
  long rc = r.sys.ioctl(StartZV2, m);
  r.started = rc == 0;
  return rc;
}

long wait_worker(run &r) {
  void *m = r.sys.user_mem(sizeof(snap_shot_request));
  snap_shot_request q{};
  q.id = 1;
  memcpy(m, &q, sizeof(q));
  return r.sys.ioctl(ThreadWaitTimeout, m);
}

void donate(run &r) { r.sys.donate(1, r.backing, 65536); }

long stop_session(run &r, int id = 1) {
  void *m = r.sys.user_mem(sizeof(snap_shot_request));
  snap_shot_request q{};
  q.id = id;
  memcpy(m, &q, sizeof(q));
  return r.sys.ioctl(StopZV, m);
}

// The session works (reads give the point-in-time image) or has failed
// with its text (and then snapshot I/O fails).
std::string check_session(run &r) {
  if (!r.started || session_count(r.sys) == 0)
    return "";
  std::string err = session_error(r.sys, 1);
  std::vector<unsigned char> buf(8 * LS_BLK), want(LS_BLK);
  long n = snapshot_io(r, false, 2, 8, buf.data());
  if (n == -ETIMEDOUT)
    return "a snapshot read never completed (session error \"" + err + "\")";
  if (!err.empty()) {
    if (n >= 0)
      return "the session failed with \"" + err + "\" but its snapshot device still reads";
    return "";
  }
  if (n != (long)buf.size())
    return "a running session's snapshot read failed with " + std::to_string(n);
  for (unsigned i = 0; i < 8; i++) {
    if (std::find(r.snap_unknown.begin(), r.snap_unknown.end(), 2 + i) != r.snap_unknown.end())
      continue;
    expected_block(r, 2 + i, want.data());
    if (memcmp(&buf[(size_t)i * LS_BLK], want.data(), LS_BLK) != 0)
      return "snapshot block " + std::to_string(2 + i) + " is not the point-in-time contents";
  }
  return "";
}

struct path_case {
  const char *name;
  std::function<void(run &)> setup;   // not under the fault
  std::function<void(run &)> act;     // under it
};

// The set-up's wait for its worker runs on the real clock: at the sweep's
// speed the driver's 30 s are 15 ms, less than a loaded machine may take to
// run the donated thread up to its attach.
long wait_worker_real_time(run &r) {
  double scale = emu::time_scale();
  emu::set_time_scale(1);
  long rc = wait_worker(r);
  emu::set_time_scale(scale);
  return rc;
}

void started(run &r) {
  if (start_session(r) != 0)
    r.note = "set-up start failed";
  donate(r);
  if (wait_worker_real_time(r) != 0)
    r.note = "set-up worker did not attach";
}

void copied(run &r) {
  started(r);
  r.sys.app_write(5);
  r.sys.app_write(6);
  std::vector<unsigned char> buf(2 * LS_BLK);
  if (snapshot_io(r, false, 5, 2, buf.data()) != (long)buf.size())
    r.note = "set-up read failed";
}

// Copies of blocks 3..40 made by live writes: more than the worker's write
// window holds, so the first ones are in the backing file itself and their
// reads reach it.
void copied_range(run &r) {
  started(r);
  for (unsigned b = 3; b <= 40; b++)
    r.sys.app_write(b);
  std::vector<unsigned char> buf(LS_BLK);
  if (snapshot_io(r, false, 40, 1, buf.data()) != (long)buf.size())
    r.note = "set-up read failed";
}

const path_case paths[] = {
    {"SessionStart", [](run &) {},
     [](run &r) {
       start_session(r);
       donate(r);
       wait_worker(r);
     }},
    {"LiveWriteCopy", started,
     [](run &r) {
       for (unsigned b : {3u, 4u, 9u})
         r.sys.app_write(b);
     }},
    {"SnapshotRead", copied,
     [](run &r) {
       std::vector<unsigned char> buf(6 * LS_BLK);
       snapshot_io(r, false, 3, 6, buf.data());
     }},
    {"SnapshotWrite", started,
     [](run &r) {
       std::vector<unsigned char> buf(LS_BLK, 'S');
       long n = snapshot_io(r, true, 7, 1, buf.data());
       if (n == (long)LS_BLK)
         r.snap_written.push_back(7);
       else
         r.snap_unknown.push_back(7);   // old contents or new: either may stand
     }},
    {"WorkerFileIO", started,
     [](run &r) {
       r.sys.app_write(4);
       r.sys.app_write(8);
       std::vector<unsigned char> buf(5 * LS_BLK);
       snapshot_io(r, false, 4, 5, buf.data());
     }},
    {"RecordFetch",
     [](run &r) {
       started(r);
       r.sys.app_write(3);
       r.sys.app_write(4);
     },
     [](run &r) {
       r.sys.ioctl(UnblockChangeRecords, nullptr);
       void *arr = r.sys.user_mem(8 * sizeof(change_record_usr_v2));
       void *m = r.sys.user_mem(sizeof(change_recrod_request_v2));
       change_recrod_request_v2 q{};
       q.size = 8;
       q.cru = (change_record_usr_v2 *)arr;
       memcpy(m, &q, sizeof(q));
       r.sys.ioctl(GetChangedRecordsV2, m);
     }},
    {"CopiedBlockRead", copied_range,
     [](run &r) {
       // Two reads, so that a fault that stays on meets both.
       std::vector<unsigned char> buf(6 * LS_BLK);
       snapshot_io(r, false, 3, 6, buf.data());
       snapshot_io(r, false, 5, 2, buf.data());
     }},
    {"Stop", copied, [](run &r) { stop_session(r); }},
    {"Unload", copied,
     [](run &r) {
       // The agent asks for the unload (every session stops, the workers
       // come back), closes its descriptors, and the module goes.
       r.sys.ioctl(Unload, nullptr);
       r.sys.join_async();
       long ctl = r.sys.ctl();
       r.sys.close_fd(ctl);
       r.sys.set_ctl(-1);
       if (emu::rmmod("zlvdriver") == 0)
         r.sys.set_loaded(false);
     }},
};

struct sweep_case {
  path_case path;
  fault kind;
};

void PrintTo(const sweep_case &c, std::ostream *os) { *os << c.path.name << "/" << fault_name(c.kind); }

std::vector<sweep_case> all_cases() {
  std::vector<sweep_case> v;
  for (const path_case &p : paths) {
    for (fault f : {fault::alloc, fault::file_call, fault::disk_io})
      v.push_back({p, f});
    // Reads of the backing file: the paths that read copies.
    if (!strcmp(p.name, "CopiedBlockRead") || !strcmp(p.name, "SnapshotRead") || !strcmp(p.name, "WorkerFileIO")) {
      v.push_back({p, fault::file_read});
      v.push_back({p, fault::file_reads_from});
    }
  }
  return v;
}

struct file_ref {
  struct file *f = nullptr;
};

// Arms the fault for the n-th event from now; returns a probe of whether it
// fired, to be read after the act.
std::function<bool()> arm(run &r, fault kind, unsigned long n) {
  switch (kind) {
  case fault::alloc:
    emu::fail_nth_alloc(n);
    return [] {
      bool fired = !emu::alloc_fault_armed();
      emu::clear_alloc_faults();
      return fired;
    };
  case fault::file_call:
  case fault::file_read:
  case fault::file_reads_from: {
    long fd = r.backing;
    auto ref = std::make_shared<file_ref>();
    r.sys.command([fd, n, ref, kind] {
      ref->f = fd >= 0 ? fget((unsigned)fd) : nullptr;
      if (ref->f) {
        emu::file_faults ff;
        if (kind == fault::file_call) {
          ff.fail_call = (long)n;
        } else {
          ff.on_read.nth = (long)n;
          ff.on_read.count = kind == fault::file_read ? 1 : -1;
        }
        emu::set_file_faults(ref->f, ff);
      }
      return 0L;
    });
    return [&r, ref, n, kind] {
      if (!ref->f)
        return false;
      emu::file_stats st = emu::get_file_stats(ref->f);
      bool fired = kind == fault::file_call ? st.read_calls + st.write_calls + st.fallocate_calls >= (long)n
                                            : st.read_calls >= (long)n;
      emu::set_file_faults(ref->f, emu::file_faults{});
      r.sys.command([ref] {
        fput(ref->f);
        return 0L;
      });
      return fired;
    };
  }
  case fault::disk_io: {
    emu::disk_fault df;
    df.skip = (long)n - 1;
    df.count = 1;
    unsigned long before = emu::disk_get_stats(r.sys.disk()).failed;
    emu::disk_add_fault(r.sys.disk(), df);
    return [&r, before] {
      emu::disk_drain(r.sys.disk());
      bool fired = emu::disk_get_stats(r.sys.disk()).failed > before;
      emu::disk_clear_faults(r.sys.disk());
      return fired;
    };
  }
  }
  return [] { return false; };
}

class SweepTest : public ::testing::TestWithParam<sweep_case> {};

TEST_P(SweepTest, EveryFailurePointLeavesASoundSystem) {
  const sweep_case &c = GetParam();
  live_system::options o;
  o.writer_thread = false;
  o.delay_max_us = 0;
  unsigned long points = 0;
  const unsigned long limit = 400;
  unsigned long n = 1;
  for (; n <= limit; n++) {
    SCOPED_TRACE(std::string(c.path.name) + "/" + fault_name(c.kind) + " failing event " + std::to_string(n));
    bool fired = false;
    std::string found;
    {
      live_system sys(o);
      std::string err = sys.start();
      ASSERT_EQ(err, "");
      run r(sys);
      r.backing = sys.open_backing(0);
      sys.keep_backing_fd(r.backing);
      c.path.setup(r);
      ASSERT_EQ(r.note, "") << "the path's set-up, before any fault";
      std::function<bool()> probe = arm(r, c.kind, n);
      c.path.act(r);
      fired = probe();
      if (sys.loaded() && sys.ctl() >= 0)
        found = check_session(r);
      std::string end = sys.finish();
      if (found.empty())
        found = end;
    }
    EXPECT_EQ(found, "");
    if (!fired)
      break;
    points++;
  }
  EXPECT_LE(n, limit) << "the path did not pass untouched within " << limit << " failure points";
  printf("sweep %s/%s: %lu failure points\n", c.path.name, fault_name(c.kind), points);
  RecordProperty("failure_points", std::to_string(points));
}

INSTANTIATE_TEST_SUITE_P(Paths, SweepTest, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<sweep_case> &i) {
                           return std::string(i.param.path.name) + "_" + fault_name(i.param.kind);
                         });

}  // namespace
