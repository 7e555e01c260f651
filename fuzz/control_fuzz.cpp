// libFuzzer target: each input is a sequence of control-device commands
// played by a backup agent against a booted system (tests/support/
// live_system.h) while an application keeps writing the live partition.
// One system serves every input: after each it is brought back to where it
// began (every session stopped, the agent's descriptors closed, the module
// unloaded and loaded again); a system that cannot be brought back is a
// finding. ZLVFUZZ_FRESH=1 boots a system of its own for every input.
//
// An input is read as operations, one byte of kind and then the bytes it
// asks for (missing bytes read as 0); ZLVFUZZ_TRACE=1 prints where each
// begins and its kind. Records are built from the input and
// placed in agent memory, at addresses that fault, part way into a page
// that faults, or in memory the driver may read but not write back.
// After each input: no crash, BUG or sanitizer report (they abort), no
// warning or lock-validator report, the module unloads once the agent has
// closed everything, the live partition holds exactly what the
// application wrote, and once unloaded nothing the run allocated is left;
// any failure aborts with its text.
#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <emu/kallsyms.h>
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

const uint32_t kCodes[] = {StartZV,          StopZV,         GetZVList,         GetZVDev,
                           GetDevPath,       GetBackingFile, GetSessionError,   GetChangedRecords,
                           UnblockChangeRecords, ListLokcs,  GetVersion,        GetZVList2,
                           GetZVListCount,   Unload,         ErrorCTS,          SetCowFile,
                           StartZV2,         RunIOThread,    ThreadWaitTimeout, NoThreadShutdown,
                           GetChangedRecordsV2, SetDefaultRequestFn};

// Host time spent in each kind of operation, and how many ran
// (ZLVFUZZ_TIMES).
int64_t step_ns[20];
unsigned long steps[20];

// An operation's kind is its byte plus this (mod 256), then mod 20: the
// runs of 0x00 and 0xff bytes that mutations make read as a string query
// and an unblock (cheap, and leaving the state as it was), not as starts,
// which a session start's freeze makes the slowest operation.
constexpr uint8_t kKindShift = 9;

// Where a record goes: 0-3 agent memory, 4 an address that faults, 5 a
// record that faults part way, 6 memory the driver may read but not write,
// 7 the null pointer. All agent memory ends at an unmapped page
// (live_system::user_mem).
class player {
public:
  player(live_system &sys, input_reader &in, fault_page &faults)
      : sys_(sys), in_(in), faults_(faults), trace_(getenv("ZLVFUZZ_TRACE") != nullptr) {}

  // On the agent's command task: each command is a call, not a handoff.
  void run() {
    sys_.command([this] {
      for (int ops = 0; ops < 48 && !in_.done(); ops++) {
        size_t at = in_.offset();
        uint8_t kind = (uint8_t)(in_.u8() + kKindShift);
        if (trace_)
          fprintf(stderr, "zlvfuzz: operation at %zu: %d\n", at, kind % 20);
        auto t0 = std::chrono::steady_clock::now();
        step(kind);
        step_ns[kind % 20] +=
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
        steps[kind % 20]++;
      }
      return 0L;
    });
  }

private:
  unsigned long place(const void *rec, size_t len) {
    uint8_t where = in_.u8() & 7;
    switch (where) {
    case 4:
      return (unsigned long)faults_.unreadable();
    case 5: {
      size_t readable = in_.u16() % (len + 1);
      if (readable > 4096)
        readable = 4096;
      void *at = faults_.straddling(len, readable);
      memcpy(at, rec, readable);
      return (unsigned long)at;
    }
    case 6:
      return (unsigned long)read_only(rec, len);
    case 7:
      return 0;
    default: {
      void *m = sys_.user_mem(len);
      memcpy(m, rec, len);
      return (unsigned long)m;
    }
    }
  }

  void *read_only(const void *rec, size_t len) {
    size_t pages = (len + 4095) / 4096;
    void *m = mmap(nullptr, pages * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    memcpy(m, rec, len);
    mprotect(m, pages * 4096, PROT_READ);
    maps_.push_back({m, pages * 4096});
    return m;
  }

  // A user pointer inside a record: agent memory of len bytes, or one that
  // faults.
  uint64_t user_array(size_t len) {
    switch (in_.u8() % 4) {
    case 0:
      return (uint64_t)(uintptr_t)faults_.unreadable();
    case 1:
      return (uint64_t)(uintptr_t)faults_.straddling(len, len / 2);
    default:
      return (uint64_t)(uintptr_t)sys_.user_mem(len);
    }
  }

  dev_t pick_dev() {
    switch (in_.u8() % 8) {
    case 0:
    case 1:
    case 2:
      return sys_.dev(1);   // the mounted partition
    case 3:
      return sys_.dev(2);   // not mounted
    case 4:
      return sys_.dev(0);   // the whole disk
    case 5:
      return MKDEV(121, 1 + in_.u8() % 3);   // a snapshot device
    case 6:
      return MKDEV(8, 9);   // no such device
    default:
      return (dev_t)in_.u32();
    }
  }

  int pick_id() {
    uint8_t b = in_.u8();
    if (b < 200)
      return 1 + b % 4;
    if (b < 250)
      return (int)(b % 20) - 3;
    return (int)in_.u32();
  }

  void start() {
    snap_shot_request r{};
    dev_t d = pick_dev();
    r.major = (int)MAJOR(d);
    r.minor = (int)MINOR(d);
    uint8_t m = in_.u8();
    r.mode = (m & 0x80) ? (int)in_.u32() : (m & 7);
    r.id = (int)in_.u8();
    strcpy(r.device_name, "sdb1");
    strcpy(r.device_path, "/dev/sdb1");
    std::string bf = sys_.backing_path(in_.u8() % 3);
    uint8_t names = in_.u8();
    if (names & 1)
      memset(r.backing_file, 'x', sizeof(r.backing_file));   // no terminator
    else
      strncpy(r.backing_file, bf.c_str(), sizeof(r.backing_file) - 1);
    if (names & 2)
      memset(r.device_name, 'n', sizeof(r.device_name));
    if (names & 4)
      in_.bytes(&r, 64);
    sys_.ioctl(StartZV2, (void *)place(&r, sizeof(r)));
  }

  void donate() {
    int id = pick_id();
    uint8_t f = in_.u8();
    long fd;
    switch (f % 6) {
    case 0:
    case 1:
    case 2:
      fd = sys_.open_backing(f % 3);
      if (fd >= 0)
        sys_.keep_backing_fd(fd);
      break;
    case 3:
      fd = sys_.ctl();   // the control device itself
      break;
    case 4:
      fd = 77;           // not open
      break;
    default:
      fd = -1;
    }
    int sizes[] = {65536, 8192, 4096, 12288, 0, -4096, 1 << 20, 1 << 30};
    int size = sizes[in_.u8() % 8];
    uint8_t a = in_.u8() % 4;
    uint64_t addr = a == 1 ? (uint64_t)(uintptr_t)faults_.unreadable() : a == 2 ? 0x10 : 0;
    if (a == 3)
      addr = (uint64_t)(uintptr_t)faults_.straddling(size > 0 ? (size_t)size : 16, 4096);
    if (sys_.async_count() < 6)
      sys_.donate(id, fd, size, addr);
  }

  void fetch(bool v2) {
    int32_t size = (int32_t)(in_.u8() % 40) - 2;
    if (in_.u8() & 1)
      size = (int32_t)in_.u32();
    size_t each = v2 ? sizeof(change_record_usr_v2) : sizeof(change_record_usr);
    size_t n = size > 0 && size < 4096 ? (size_t)size : 1;
    change_recrod_request_v2 req{};
    req.size = size;
    req.cru = (change_record_usr_v2 *)(uintptr_t)user_array(n * each);
    if (in_.u8() % 8 == 0)
      req.cru = nullptr;
    void *rec = sys_.user_mem(sizeof(req));
    memcpy(rec, &req, sizeof(req));
    if (sys_.async_count() < 6)
      sys_.ioctl_async(v2 ? GetChangedRecordsV2 : GetChangedRecords, (unsigned long)rec);
  }

  // A query or other command with a record of the input's bytes.
  void with_record(uint32_t code, size_t len) {
    std::vector<unsigned char> rec(len, 0);
    int32_t id = pick_id();
    memcpy(rec.data(), &id, sizeof(id));
    if (in_.u8() & 1)
      in_.bytes(rec.data(), len < 48 ? len : 48);
    if (code == GetZVList2) {
      // size, then a user address of an array
      int32_t size = (int32_t)(in_.u8() % 40) - 2;
      memcpy(rec.data(), &size, 4);
      uint64_t addr = user_array((size > 0 ? (size_t)size : 1) * sizeof(session_list));
      memcpy(rec.data() + 8, &addr, 8);
    }
    sys_.ioctl(code, (void *)place(rec.data(), rec.size()));
  }

  // Opened by the command task (the devices' owner); the I/O on a task of
  // its own, since it may wait for a worker that never comes.
  void read_snapshot(bool write) {
    int id = pick_id();
    long fd = sys_.open_snapshot(id, write ? O_RDWR : O_RDONLY);
    if (fd < 0)
      return;
    size_t len = (size_t)(1 + in_.u8() % 8) * 4096;
    loff_t pos = (loff_t)(in_.u16() % (LS_PART_BLOCKS + 4)) * 4096 + (in_.u8() & 1 ? 512 : 0);
    bool hold = in_.u8() & 1;   // held open: a stop must wait for it
    if (hold)
      sys_.keep_fd(fd);
    if (sys_.async_count() >= 8) {
      if (!hold)
        sys_.close_fd(fd);
      return;
    }
    sys_.run_async([fd, len, pos, write, hold] {
      std::vector<char> buf(len, 'v');
      if (write)
        (void)sys_pwrite((unsigned)fd, buf.data(), len, pos);
      else
        (void)sys_pread((unsigned)fd, buf.data(), len, pos);
      if (!hold)
        sys_close((unsigned)fd);
    });
  }

  void set_default_fn() {
    uint64_t off;
    switch (in_.u8() % 4) {
    case 0: {
      off = 0;
      std::string l = emu::kallsyms_listing();
      // "address T blk_mq_make_request" and printk's address
      unsigned long fn = 0, pk = 0;
      size_t pos = 0;
      while (pos < l.size()) {
        size_t e = l.find('\n', pos);
        std::string line = l.substr(pos, e - pos);
        if (line.find(" blk_mq_make_request") != std::string::npos)
          fn = strtoul(line.c_str(), nullptr, 16);
        if (line.size() > 7 && line.compare(line.size() - 7, 7, " printk") == 0)
          pk = strtoul(line.c_str(), nullptr, 16);
        pos = e == std::string::npos ? l.size() : e + 1;
      }
      off = fn - pk;
      break;
    }
    case 1:
      off = 0;
      break;
    default:
      off = in_.u64();
    }
    sys_.ioctl(SetDefaultRequestFn, (void *)place(&off, sizeof(off)));
  }

  void reload() {
    // The agent goes away and comes back: every descriptor of its closed,
    // then the module is removed (refused while anything still holds it)
    // and loaded again.
    long ctl = sys_.ctl();
    sys_.close_fd(ctl);
    sys_.set_ctl(-1);
    // rmmod and insmod as an administrator would run them, not as the agent.
    emu::run_in_process(emu::init_task(), [this] {
      int rc = emu::rmmod("zlvdriver");
      if (rc == 0) {
        sys_.set_loaded(false);
        if (emu::insmod("zlvdriver") == 0)
          sys_.set_loaded(true);
      }
    });
    if (sys_.loaded())
      sys_.set_ctl(sys_.open_as_agent("/dev/zlvdriver", O_RDWR));
  }

  // Until every task the input started has returned or sleeps (its read
  // queued, its fetch waiting), for at most `bound` of host time: what
  // comes next meets them where they wait, however slowly the host
  // starts threads.
  void pause(std::chrono::microseconds bound) {
    if (bound.count() == 0)
      return;
    auto end = std::chrono::steady_clock::now() + bound;
    while (!sys_.async_settled() && std::chrono::steady_clock::now() < end)
      std::this_thread::yield();
  }

  void step(uint8_t kind) {
    switch (kind % 20) {
    case 0:
    case 1:
      start();
      break;
    case 2: {
      snap_shot_request r{};
      r.id = pick_id();
      sys_.ioctl(StopZV, (void *)place(&r, sizeof(r)));
      break;
    }
    case 3:
      donate();
      break;
    case 4:
    case 5: {
      uint32_t codes[] = {ThreadWaitTimeout, NoThreadShutdown, GetZVDev, StopZV};
      with_record(codes[in_.u8() % 4], sizeof(snap_shot_request));
      break;
    }
    case 6:
      fetch(true);
      break;
    case 7:
      fetch(false);
      break;
    case 8:
      sys_.ioctl(UnblockChangeRecords, nullptr);
      break;
    case 9: {
      uint32_t codes[] = {GetDevPath, GetBackingFile, GetSessionError};
      with_record(codes[in_.u8() % 3], sizeof(get_string));
      break;
    }
    case 10: {
      uint32_t codes[] = {GetZVList, GetZVList2, GetZVListCount, GetVersion, ListLokcs};
      uint32_t c = codes[in_.u8() % 5];
      with_record(c, c == GetZVList ? 16 * sizeof(session_list) : 64);
      break;
    }
    case 11:
      sys_.ioctl(ErrorCTS, nullptr);
      break;
    case 12:
      with_record(SetCowFile, sizeof(set_cow_file));
      break;
    case 13:
      set_default_fn();
      break;
    case 14:
      sys_.ioctl(Unload, nullptr);
      break;
    case 15: {
      // Any code, or a known one with other size bits, on any record.
      uint32_t code = in_.u8() & 1 ? in_.u32() : (kCodes[in_.u8() % 22] ^ ((uint32_t)in_.u8() << 16));
      // A record as large as the largest command's, with agent memory where
      // records carry user pointers (at 8 and 16).
      std::vector<unsigned char> rec(sizeof(snap_shot_request), 0);
      in_.bytes(rec.data(), 256);
      uint64_t a8 = user_array(64 * sizeof(session_list)), a16 = user_array(64 * sizeof(change_record_usr_v2));
      memcpy(rec.data() + 8, &a8, 8);
      memcpy(rec.data() + 16, &a16, 8);
      if (code != RunIOThread && code != GetChangedRecords && code != GetChangedRecordsV2)
        sys_.ioctl(code, (void *)place(rec.data(), rec.size()));
      break;
    }
    case 16:
    case 17:
      read_snapshot(kind % 2 == 1);
      break;
    case 18:
      if (in_.u8() % 4 == 0)
        reload();
      else
        emu::set_time_scale(in_.u8() & 1 ? sys_.time_scale() : sys_.time_scale() / 10);
      break;
    default: {
      // A signal for the latest waiting task, or a pause.
      task_struct *t = sys_.last_async_task();
      uint8_t s = in_.u8();
      if (t && (s & 1))
        emu::raise_signal(t, s & 2 ? SIGKILL : SIGINT);
      else
        pause(std::chrono::microseconds(200 * (s % 8)));
    }
    }
  }

public:
  ~player() {
    for (auto &m : maps_)
      munmap(m.first, m.second);
  }

private:
  live_system &sys_;
  input_reader &in_;
  fault_page &faults_;
  bool trace_;   // ZLVFUZZ_TRACE: where each operation begins, on stderr
  std::vector<std::pair<void *, size_t>> maps_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!getenv("ZLV_LOG_ECHO"))
    emu::log_echo(false);
  // A task stuck this long is reported with its call trace (seen with
  // ZLV_LOG_ECHO=1 when the input never ends).
  if (const char *hung = getenv("ZLVFUZZ_HUNG_SECONDS"))
    emu::set_hung_task_timeout(atoi(hung));
  return 0;
}

// The options of the fuzzed system. Emulated time runs 20000 times as fast
// as host time: a 30 s wait for a worker takes 1.5 ms, and an input's
// slower clock (a tenth of it) is the 2000 the sweeps run at.
// ZLVFUZZ_TIME_SCALE=n runs it at another.
live_system::options fuzz_options() {
  live_system::options o;
  o.time_scale = 20000;
  // The memory disk's flushes (three and a freeze's in every start) end
  // in the submitter; its writes still complete from the interrupt.
  o.inline_flush = true;
  // The tasks an input starts come ready-made (about one an input).
  o.spare_tasks = 4;
  if (const char *sc = getenv("ZLVFUZZ_TIME_SCALE"))
    o.time_scale = atof(sc) > 0 ? atof(sc) : o.time_scale;
  return o;
}

// ZLVFUZZ_TIMES=1: where the host time of the inputs went, at exit.
void print_times(const live_system &sys, int64_t play_ns) {
  if (!getenv("ZLVFUZZ_TIMES") || !sys.resets)
    return;
  const char *names[] = {"stop and close", "unload", "partition check", "leak and report checks", "load"};
  double n = (double)sys.resets;
  fprintf(stderr, "zlvfuzz: %lu inputs, per input (ms): play %.3f", sys.resets, (double)play_ns / n / 1e6);
  for (int i = 0; i < live_system::kPhases; i++)
    fprintf(stderr, ", %s %.3f", names[i], (double)sys.phase_ns[i] / n / 1e6);
  fprintf(stderr, "; %.2f tasks started per input, %.3f ms each to start\n", (double)sys.tasks_started / n,
          sys.tasks_started ? (double)sys.task_start_ns / (double)sys.tasks_started / 1e6 : 0.0);
  for (int k = 0; k < 20; k++) {
    if (steps[k])
      fprintf(stderr, "zlvfuzz: operation %d: %.2f per input, %.3f ms each\n", k, (double)steps[k] / n,
              (double)step_ns[k] / (double)steps[k] / 1e6);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // ZLVFUZZ_LAST=file keeps the input being run, for a crash that takes
  // the fuzzer's own handler down with it.
  if (const char *last = getenv("ZLVFUZZ_LAST")) {
    if (FILE *f = fopen(last, "wb")) {
      fwrite(data, 1, size, f);
      fclose(f);
    }
  }
  input_reader in(data, size);
  std::string err;
  // The faulting range is mapped once; its readable page starts each input
  // zeroed.
  static fault_page *faults = new fault_page();
  faults->clear();
  static bool fresh = getenv("ZLVFUZZ_FRESH") != nullptr;
  if (fresh) {
    live_system sys(fuzz_options());
    err = sys.start();
    // The records outlive the tasks that may still use them.
    auto p = std::make_unique<player>(sys, in, *faults);
    if (err.empty())
      p->run();
    std::string end = sys.finish();
    if (err.empty())
      err = end;
  } else {
    // One system for the whole process, taken down at its exit.
    static live_system *sys = nullptr;
    static int64_t play_ns = 0;
    if (!sys) {
      sys = new live_system(fuzz_options());
      err = sys->start_kept();
      // Down with the process, so that nothing of it looks leaked.
      atexit([] {
        print_times(*sys, play_ns);
        (void)sys->finish();
      });
    }
    if (err.empty()) {
      // The player's records stay mapped until every task is back.
      auto p = std::make_unique<player>(*sys, in, *faults);
      auto t0 = std::chrono::steady_clock::now();
      p->run();
      play_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
      err = sys->reset();
    }
    if (!err.empty())
      err = "the system could not be brought back after this input: " + err;
  }
  if (!err.empty()) {
    fprintf(stderr, "zlvfuzz: %s\n", err.c_str());
    abort();
  }
  return 0;
}
