// Sleepable RCU (linux/srcu.h).
//
// Each processor has an enter and a leave counter for each half of the
// domain's index; a reader enters the half that bit 0 of `completed` names
// and leaves the same half, on whatever processor it then runs. A half is
// idle when the sum of its leaves (read first) equals the sum of its
// enters (read after): the counters only grow, so equal sums mean no reader
// was inside between the two reads.
//
// A grace period first waits for the idle half (a reader that read the
// index just before the last flip may still be entering it), flips the
// index, and waits for the half that readers used until then. A reader that
// entered before the grace period began is in one of the two; one that
// enters later is not waited for. Every counter step is a full-barrier
// read-modify-write, so a reader's read side is ordered inside its enter
// and leave, and the updater's loads of the sums are acquires.
//
// gp_busy keeps one grace period of a domain at a time.
#include <atomic>
#include <chrono>
#include <sched.h>
#include <thread>

#include <linux/kernel.h>
#include <linux/lockdep.h>
#include <linux/srcu.h>

namespace {

struct srcu_cpu_counts &my_counts(struct srcu_struct *ss) {
  return ss->per_cpu[(unsigned)raw_smp_processor_id() % NR_CPUS];
}

bool half_idle(struct srcu_struct *ss, int idx) {
  unsigned long leaves = 0, enters = 0;
  for (auto &c : ss->per_cpu)
    leaves += c.leaves[idx].load();
  for (auto &c : ss->per_cpu)
    enters += c.enters[idx].load();
  return enters == leaves;
}

void wait_half(struct srcu_struct *ss, int idx) {
  unsigned round = 0;
  while (!half_idle(ss, idx)) {
    ++round;
    if (round < 16)
      sched_yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(round < 64 ? 20 : 500));
  }
}

}  // namespace

int __init_srcu_struct(struct srcu_struct *ss, const char *name, const struct lock_class_key *key,
                       const char *file, int line) {
  for (auto &c : ss->per_cpu) {
    for (int i = 0; i < 2; i++) {
      c.enters[i].store(0, std::memory_order_relaxed);
      c.leaves[i].store(0, std::memory_order_relaxed);
    }
  }
  ss->completed.store(0, std::memory_order_relaxed);
  ss->gp_busy.store(0, std::memory_order_relaxed);
  ss->dep_map.nocheck = 0;
  emu_lockdep_init_map(&ss->dep_map, name, key, file, line);
  return 0;
}

void cleanup_srcu_struct(struct srcu_struct *ss) {
  if (!half_idle(ss, 0) || !half_idle(ss, 1))
    emu_bug(__FILE__, __LINE__, "cleanup_srcu_struct: a read side is still in the domain");
}

int srcu_read_lock(struct srcu_struct *ss, const char *file, int line) {
  int idx = (int)(ss->completed.load(std::memory_order_relaxed) & 1);

  // A shared hold that may nest in itself (read 2).
  emu_lock_acquire(&ss->dep_map, ss, 0, 0, 2, 0, file, line);
  my_counts(ss).enters[idx].fetch_add(1);
  return idx;
}

void srcu_read_unlock(struct srcu_struct *ss, int idx, const char *file, int line) {
  if (idx != 0 && idx != 1)
    emu_bug(file, line, "srcu_read_unlock: not an index srcu_read_lock gave");
  my_counts(ss).leaves[idx].fetch_add(1);
  emu_lock_release(&ss->dep_map, ss, file, line);
}

void synchronize_srcu(struct srcu_struct *ss, const char *file, int line) {
  might_sleep();
  emu_lock_acquire(&ss->dep_map, ss, 0, 0, 0, 0, file, line);
  emu_lock_release(&ss->dep_map, ss, file, line);

  unsigned round = 0;
  int idle = 0;
  while (!ss->gp_busy.compare_exchange_weak(idle, 1)) {
    idle = 0;
    if (++round < 16)
      sched_yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  unsigned long done = ss->completed.load();
  wait_half(ss, (int)((done + 1) & 1));
  ss->completed.store(done + 1);
  wait_half(ss, (int)(done & 1));
  ss->gp_busy.store(0, std::memory_order_release);
}

int srcu_read_lock_held(const struct srcu_struct *ss) { return emu_lockdep_is_held(ss); }
