// The interrupt threads (emu/irq.h).
//
// Owns: one queue of functions ordered by (due time on the platform clock,
// submission number), and the host threads that run them (one per CPU
// chosen with set_irq_threads, thread k bound to CPU k's idle task); each
// function runs inside an interrupt context (HARDIRQ_OFFSET added to the
// preempt count, local interrupts disabled). Any free thread takes the
// first due function, so with several threads handlers run at once. Lock:
// mu guards the queue and the flags; it is never held while a function
// runs, so handlers may queue more work.
//
// A thread that finds the queue empty polls it for a few tens of
// microseconds before it sleeps, as a busy device's interrupt arrives at
// once: a completion queued meanwhile then costs no host futex round trip.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <linux/kernel.h>
#include <linux/preempt.h>

#include <emu/clock.h>
#include <emu/irq.h>

#include "task_internal.h"

namespace {

struct irq_state {
  std::mutex mu;
  std::condition_variable work_cv;   // the thread waits for work / due time
  std::condition_variable idle_cv;   // drainers and synchronous callers wait
  std::map<std::pair<int64_t, uint64_t>, std::function<void()>> queue;
  uint64_t next_seq = 0;
  std::atomic<uint64_t> queued{0};   // functions ever queued: what a poller watches
  uint64_t done_upto = 0;            // count of functions finished
  bool running = false;              // threads started and not stopped
  bool stop = false;
  int busy = 0;                      // functions running now
  int wanted = 1;                    // threads of the next boot
  int started = 1;                   // threads of this boot
  std::vector<std::thread> threads;
};

// Never destroyed: a process that exits without emu::shutdown() must not
// run a joinable std::thread's destructor.
irq_state &irq() {
  static irq_state *s = new irq_state;
  return *s;
}

thread_local bool is_irq_thread = false;

// How long an idle thread polls for work before it sleeps.
constexpr int64_t POLL_NS = 50000;

// Polls, without mu, until something new is queued after seen or the budget
// is spent.
void poll_for_work(irq_state &s, uint64_t seen) {
  auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(POLL_NS);
  for (int i = 0;; i++) {
    if (s.queued.load(std::memory_order_acquire) != seen)
      return;
    __builtin_ia32_pause();
    if ((i & 15) == 15) {
      if (std::chrono::steady_clock::now() >= end)
        return;
      // On a loaded machine the submitter may need this CPU.
      std::this_thread::yield();
    }
  }
}

void run_handler(std::function<void()> &fn) {
  int saved_count = emu_ctx.preempt_count;
  int saved_irqs = emu_ctx.irqs_off;
  emu_ctx.preempt_count += HARDIRQ_OFFSET;
  emu_ctx.irqs_off = 1;
  fn();
  fn = nullptr;   // what it captured is released in interrupt context too
  if (emu_ctx.preempt_count != saved_count + (int)HARDIRQ_OFFSET) {
    char msg[160];
    snprintf(msg, sizeof(msg), "interrupt handler returned with preempt count 0x%x (a spinlock still held?)",
             emu_ctx.preempt_count);
    emu_bug(__FILE__, __LINE__, msg);
  }
  emu_ctx.preempt_count = saved_count;
  emu_ctx.irqs_off = saved_irqs;
}

void irq_thread_main(task_struct *idle, int cpu) {
  emu::detail::bind_thread(idle);
  emu_ctx.cpu = cpu;
  is_irq_thread = true;
  irq_state &s = irq();
  std::unique_lock<std::mutex> lk(s.mu);
  bool polled = false;
  for (;;) {
    if (s.queue.empty()) {
      if (s.stop)
        break;
      if (!polled) {
        polled = true;
        uint64_t seen = s.queued.load(std::memory_order_relaxed);
        lk.unlock();
        poll_for_work(s, seen);
        lk.lock();
        continue;
      }
      s.work_cv.wait(lk);
      continue;
    }
    polled = false;
    auto it = s.queue.begin();
    int64_t due = it->first.first;
    if (due > emu::clock_ns()) {
      s.work_cv.wait_until(lk, emu::detail::host_deadline(due));
      continue;
    }
    std::function<void()> fn = std::move(it->second);
    s.queue.erase(it);
    s.busy++;
    // Another thread may take the next due function meanwhile.
    if (!s.queue.empty())
      s.work_cv.notify_one();
    lk.unlock();
    run_handler(fn);
    lk.lock();
    s.busy--;
    ++s.done_upto;
    s.idle_cv.notify_all();
  }
  lk.unlock();
  is_irq_thread = false;
  emu::detail::unbind_thread();
}

uint64_t enqueue(irq_state &s, int64_t due, std::function<void()> fn) {
  if (!s.running || s.stop)
    emu_bug(__FILE__, __LINE__, "interrupt queued while the platform is not booted");
  uint64_t seq = s.next_seq++;
  s.queue.emplace(std::make_pair(due, seq), std::move(fn));
  s.queued.fetch_add(1, std::memory_order_release);
  s.work_cv.notify_one();
  return seq;
}

}  // namespace

namespace emu {

bool on_irq_thread() { return is_irq_thread; }

void run_in_irq(std::function<void()> fn) {
  if (is_irq_thread) {
    fn();
    return;
  }
  irq_state &s = irq();
  std::unique_lock<std::mutex> lk(s.mu);
  bool done = false;
  enqueue(s, clock_ns(), [&fn, &done, &s] {
    fn();
    std::lock_guard<std::mutex> g(s.mu);
    done = true;
  });
  s.idle_cv.wait(lk, [&done] { return done; });
}

void irq_after(unsigned long usecs, std::function<void()> fn) {
  irq_state &s = irq();
  int64_t due = clock_ns() + (int64_t)usecs * 1000;
  std::lock_guard<std::mutex> lk(s.mu);
  enqueue(s, due, std::move(fn));
}

void irq_drain() {
  if (is_irq_thread)
    emu_bug(__FILE__, __LINE__, "emu::irq_drain called on the interrupt thread (it would wait for itself)");
  irq_state &s = irq();
  std::unique_lock<std::mutex> lk(s.mu);
  s.idle_cv.wait(lk, [&s] { return s.queue.empty() && !s.busy; });
}

void set_irq_threads(int n) {
  if (n < 1 || n > kMaxIrqThreads)
    emu_bug(__FILE__, __LINE__, "emu::set_irq_threads: between 1 and kMaxIrqThreads threads");
  irq_state &s = irq();
  std::lock_guard<std::mutex> lk(s.mu);
  s.wanted = n;
}

int irq_threads() {
  irq_state &s = irq();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.running ? s.started : s.wanted;
}

int detail::irq_thread_count() {
  irq_state &s = irq();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.wanted;
}

void detail::irq_start(const std::vector<task_struct *> &idles) {
  irq_state &s = irq();
  std::lock_guard<std::mutex> lk(s.mu);
  if (s.running)
    emu_bug(__FILE__, __LINE__, "interrupt thread started twice");
  s.stop = false;
  s.running = true;
  s.started = (int)idles.size();
  for (int cpu = 0; cpu < (int)idles.size(); cpu++)
    s.threads.emplace_back(irq_thread_main, idles[cpu], cpu);
}

void detail::irq_stop() {
  irq_state &s = irq();
  {
    std::unique_lock<std::mutex> lk(s.mu);
    if (!s.running)
      return;
    s.idle_cv.wait(lk, [&s] { return s.queue.empty() && !s.busy; });
    s.stop = true;
    s.work_cv.notify_all();
  }
  for (std::thread &t : s.threads)
    t.join();
  std::lock_guard<std::mutex> lk(s.mu);
  s.threads.clear();
  s.running = false;
  s.stop = false;
  s.wanted = 1;
}

void detail::irq_clock_changed() {
  irq_state &s = irq();
  std::lock_guard<std::mutex> lk(s.mu);
  s.work_cv.notify_all();
}

}  // namespace emu
