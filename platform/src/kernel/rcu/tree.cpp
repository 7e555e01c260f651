// RCU (linux/rcupdate.h): read sides, grace periods, callbacks.
//
// Owns: the reader slots, the grace-period sequence, the callback queue
// and the RCU thread that runs the callbacks.
//
// A grace period is a step of gp_seq. A reader stores the sequence it saw
// at entry into its slot (0 outside a read side); synchronize_rcu steps the
// sequence to S and then waits, slot by slot, until each slot is 0 or holds
// S or later. The reader's store is an exchange and the step a
// fetch_add, both full barriers: either the grace period sees the reader's
// slot, or the reader sees everything the updater did before the step, so
// no reader that can still reach an unlinked object is missed. The
// reader's leaving store (release) and the updater's load (acquire) order
// the reader's last use before the updater's free.
//
// Host locks only: cb_mu guards the callback queue and the thread's state.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sched.h>
#include <thread>

#include <linux/kernel.h>
#include <linux/rcupdate.h>
#include <linux/slab.h>

#include <emu/boot.h>

namespace {

constexpr int MAX_READERS = 4096;

struct alignas(64) reader_slot {
  std::atomic<int> used{0};
  std::atomic<uint64_t> seen{0};   // 0 outside a read side, else gp_seq at entry
};

constinit reader_slot slots[MAX_READERS];
constinit std::atomic<int> slots_high{0};   // slots ever claimed: the scan's bound
constinit std::atomic<uint64_t> gp_seq{1};
constinit std::atomic<unsigned long> gp_completed{0};

reader_slot *claim_slot() {
  for (int i = 0; i < MAX_READERS; i++) {
    int free_ = 0;
    if (slots[i].used.load(std::memory_order_relaxed) != 0 ||
        !slots[i].used.compare_exchange_strong(free_, 1, std::memory_order_acq_rel))
      continue;
    int high = slots_high.load();
    while (high < i + 1 && !slots_high.compare_exchange_weak(high, i + 1)) {
    }
    return &slots[i];
  }
  emu_bug(__FILE__, __LINE__, "rcu: more than 4096 threads in read sides");
}

// A thread's slot, taken by its first read side and given back at its exit.
struct reader {
  reader_slot *slot = nullptr;
  int nesting = 0;
  ~reader() {
    if (slot == nullptr)
      return;
    slot->seen.store(0, std::memory_order_release);
    slot->used.store(0, std::memory_order_release);
  }
};
thread_local reader me;

// Sleeps a little longer each round: readers leave within microseconds
// unless their thread was preempted by the host.
void backoff(unsigned &round) {
  ++round;
  if (round < 16)
    sched_yield();
  else
    std::this_thread::sleep_for(std::chrono::microseconds(round < 64 ? 20 : 200));
}

void wait_for_readers() {
  uint64_t target = gp_seq.fetch_add(1) + 1;
  int high = slots_high.load();
  for (int i = 0; i < high; i++) {
    unsigned round = 0;
    for (;;) {
      uint64_t seen = slots[i].seen.load(std::memory_order_acquire);
      if (seen == 0 || seen >= target)
        break;
      backoff(round);
    }
  }
  gp_completed.fetch_add(1);
}

/* ---- callbacks ---- */

struct callbacks {
  std::mutex mu;
  std::condition_variable cv;        // the thread waits for work; barriers for progress
  rcu_head *first = nullptr, **last = &first;
  uint64_t queued = 0;               // callbacks ever queued
  uint64_t done = 0;                 // callbacks ever run
  bool running = false;
  bool stop = false;
  std::thread thread;
};

callbacks &cbs() {
  static callbacks c;
  return c;
}

void invoke(rcu_head *head) {
  unsigned long f = (unsigned long)head->func;
  // kfree_rcu: the rcu_head's offset in the object stands in for a function.
  if (f < 4096)
    kfree((char *)head - f);
  else
    head->func(head);
}

// The RCU thread: takes every queued callback, waits out one grace period
// for them all, and runs them as softirqs do, where nothing may sleep.
void callback_thread() {
  callbacks &c = cbs();
  std::unique_lock<std::mutex> lk(c.mu);
  for (;;) {
    c.cv.wait(lk, [&] { return c.first != nullptr || c.stop; });
    if (c.first == nullptr)
      return;
    rcu_head *batch = c.first;
    c.first = nullptr;
    c.last = &c.first;
    lk.unlock();
    wait_for_readers();
    uint64_t n = 0;
    preempt_count_add(SOFTIRQ_OFFSET);
    while (batch != nullptr) {
      rcu_head *next = batch->next;
      invoke(batch);
      batch = next;
      n++;
    }
    preempt_count_sub(SOFTIRQ_OFFSET);
    lk.lock();
    c.done += n;
    c.cv.notify_all();
  }
}

void stop_callback_thread() {
  callbacks &c = cbs();
  rcu_barrier();
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(c.mu);
    if (!c.running)
      return;
    c.stop = true;
    c.running = false;
    t = std::move(c.thread);
  }
  c.cv.notify_all();
  t.join();
  std::lock_guard<std::mutex> lk(c.mu);
  c.stop = false;
}

[[maybe_unused]] const bool registered = [] {
  emu_register_boot_hook(nullptr, stop_callback_thread);
  return true;
}();

}  // namespace

void emu_rcu_read_lock(void) {
  reader &r = me;
  if (r.nesting++ > 0)
    return;
  if (r.slot == nullptr)
    r.slot = claim_slot();
  r.slot->seen.exchange(gp_seq.load());
}

void emu_rcu_read_unlock(void) {
  reader &r = me;
  if (r.nesting <= 0)
    emu_bug(__FILE__, __LINE__, "rcu_read_unlock without rcu_read_lock");
  if (--r.nesting > 0)
    return;
  r.slot->seen.store(0, std::memory_order_release);
}

int rcu_read_lock_held(void) { return me.nesting > 0; }

void synchronize_rcu(void) {
  might_sleep();
  wait_for_readers();
}

unsigned long emu_rcu_completed(void) { return gp_completed.load(); }

unsigned long emu_rcu_started(void) { return (unsigned long)(gp_seq.load() - 1); }

void call_rcu(struct rcu_head *head, rcu_callback_t func) {
  callbacks &c = cbs();
  head->func = func;
  head->next = nullptr;
  std::lock_guard<std::mutex> lk(c.mu);
  *c.last = head;
  c.last = &head->next;
  c.queued++;
  if (!c.running) {
    c.running = true;
    c.thread = std::thread(callback_thread);
  }
  c.cv.notify_all();
}

void rcu_barrier(void) {
  might_sleep();
  callbacks &c = cbs();
  std::unique_lock<std::mutex> lk(c.mu);
  uint64_t mine = c.queued;
  c.cv.wait(lk, [&] { return c.done >= mine; });
}
