// The interrupt threads (emu/irq.h).
//
// Owns: one queue of functions ordered by (due time on the platform clock,
// submission number), and the host threads that run them (one per CPU
// chosen with set_irq_threads, thread k bound to CPU k's idle task); each
// function runs inside an interrupt context (HARDIRQ_OFFSET added to the
// preempt count, local interrupts disabled). Any free thread takes the
// first due function, so with several threads handlers run at once. Lock:
// mu guards the queue, the flags and the idle list; it is never held while
// a function runs, so handlers may queue more work.
//
// A thread that finds the queue empty polls it for a few tens of
// microseconds before it sleeps, as a busy device's interrupt arrives at
// once: a completion queued meanwhile then costs no host futex round trip.
// One idle thread polls at a time, none while the host has more runnable
// threads than CPUs, and work queued while one polls wakes no one. Each thread sleeps on its own condition variable: idle ones on a
// list, newest first, from which work queued wakes exactly one; at most one
// (the timer) waits for the due time of the first function.
//
// A task about to block first runs the functions already due itself
// (irq_run_due_here), as an interrupt taken on its CPU just before it
// sleeps: the completion it is about to wait for then costs no hand-off
// to an interrupt thread and back. There `current` is that task; the
// context is the same interrupt context, and the lock validator keeps the
// handler's locks apart from the task's.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <linux/irqflags.h>
#include <linux/kernel.h>
#include <linux/preempt.h>

#include <emu/clock.h>
#include <emu/irq.h>

#include "task_internal.h"

namespace {

// Ordered by (due time, submission number). Its nodes are made and freed
// outside mu, so that mu's holds are only the queue's links.
using irq_queue = std::map<std::pair<int64_t, uint64_t>, std::function<void()>>;

// One interrupt thread's sleep.
struct irq_sleeper {
  std::condition_variable cv;
  bool woken = false;                // taken off the idle list by a waker
};

struct irq_state {
  std::mutex mu;
  std::condition_variable idle_cv;   // drainers and synchronous callers wait
  irq_queue queue;
  uint64_t next_seq = 0;
  std::atomic<uint64_t> queued{0};   // functions ever queued: what a poller watches
  // The first function's due time (LLONG_MAX: none), written under mu, so
  // that a task about to block looks without it.
  std::atomic<int64_t> first_due{LLONG_MAX};
  bool running = false;              // threads started and not stopped
  bool stop = false;
  bool polling = false;              // an idle thread polls the queue
  // Functions running now. A task that ran one lowers it without mu and
  // takes mu to notify idle_cv only when someone waits there (drainers,
  // raised under mu around each such wait).
  std::atomic<int> busy{0};
  std::atomic<int> drainers{0};
  std::vector<irq_sleeper *> idle;   // threads asleep with nothing to wait for
  irq_sleeper *timer = nullptr;      // the thread waiting for the first due time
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

std::atomic<bool> due_work_on_block{true};

// Under mu: after every change of the queue.
void note_first_due(irq_state &s) {
  s.first_due.store(s.queue.empty() ? LLONG_MAX : s.queue.begin()->first.first, std::memory_order_release);
}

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
    // No yield: a thread that yields on a loaded host goes to the back of
    // its run queue and may not look again for milliseconds, while one
    // that blocks is run soon after its wake-up.
    if ((i & 15) == 15 && std::chrono::steady_clock::now() >= end)
      return;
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

// Under mu: the queue changed. The timer re-aims; else, unless a poller
// will see it, one idle thread wakes.
void kick(irq_state &s) {
  if (s.timer != nullptr) {
    s.timer->cv.notify_one();
    return;
  }
  if (s.polling || s.idle.empty())
    return;
  irq_sleeper *w = s.idle.back();
  s.idle.pop_back();
  w->woken = true;
  w->cv.notify_one();
}

// Under mu (held by lk): sleeps on the idle list until a waker takes the
// thread off it or the threads stop.
void sleep_idle(irq_state &s, irq_sleeper &me, std::unique_lock<std::mutex> &lk) {
  me.woken = false;
  s.idle.push_back(&me);
  me.cv.wait(lk, [&] { return me.woken || s.stop; });
  if (!me.woken)
    s.idle.erase(std::find(s.idle.begin(), s.idle.end(), &me));
}

void irq_thread_main(task_struct *idle, int cpu) {
  emu::detail::bind_thread(idle);
  emu_ctx.cpu = cpu;
  is_irq_thread = true;
  irq_state &s = irq();
  irq_sleeper me;
  std::unique_lock<std::mutex> lk(s.mu);
  bool polled = false;
  for (;;) {
    if (s.queue.empty()) {
      if (s.stop)
        break;
      if (!polled && !s.polling && emu::detail::host_cpus_spare()) {
        polled = true;
        s.polling = true;
        uint64_t seen = s.queued.load(std::memory_order_relaxed);
        lk.unlock();
        poll_for_work(s, seen);
        lk.lock();
        s.polling = false;
        continue;
      }
      sleep_idle(s, me, lk);
      continue;
    }
    polled = false;
    auto it = s.queue.begin();
    int64_t due = it->first.first;
    if (due > emu::clock_ns()) {
      if (s.timer != nullptr) {
        sleep_idle(s, me, lk);
        continue;
      }
      s.timer = &me;
      me.cv.wait_until(lk, emu::detail::host_deadline(due));
      s.timer = nullptr;
      continue;
    }
    irq_queue::node_type taken = s.queue.extract(it);
    std::function<void()> fn = std::move(taken.mapped());
    note_first_due(s);
    s.busy++;
    // Another thread may take (or wait for) the next function meanwhile.
    if (!s.queue.empty())
      kick(s);
    lk.unlock();
    taken = irq_queue::node_type();
    run_handler(fn);
    lk.lock();
    s.busy--;
    s.idle_cv.notify_all();
  }
  lk.unlock();
  is_irq_thread = false;
  emu::detail::unbind_thread();
}

// Under mu (held by lk): waits on idle_cv until done(), counted in drainers.
template <typename Done>
void wait_idle(irq_state &s, std::unique_lock<std::mutex> &lk, Done done) {
  s.drainers.fetch_add(1);
  s.idle_cv.wait(lk, done);
  s.drainers.fetch_sub(1);
}

// The queue's node for fn, made before mu is taken.
irq_queue::node_type make_node(int64_t due, std::function<void()> fn) {
  irq_queue made;
  made.emplace(std::make_pair(due, (uint64_t)0), std::move(fn));
  return made.extract(made.begin());
}

// Under mu.
uint64_t enqueue(irq_state &s, irq_queue::node_type node) {
  if (!s.running || s.stop)
    emu_bug(__FILE__, __LINE__, "interrupt queued while the platform is not booted");
  uint64_t seq = s.next_seq++;
  node.key().second = seq;
  s.queue.insert(std::move(node));
  note_first_due(s);
  s.queued.fetch_add(1, std::memory_order_release);
  kick(s);
  return seq;
}

}  // namespace

namespace emu {

bool on_irq_thread() { return is_irq_thread; }

void set_irq_work_on_block(bool on) { due_work_on_block.store(on, std::memory_order_relaxed); }

bool detail::irq_run_due_here() {
  if (is_irq_thread || !due_work_on_block.load(std::memory_order_relaxed) || preempt_count() != 0 ||
      irqs_disabled())
    return false;
  irq_state &s = irq();
  int64_t now = clock_ns();
  if (s.first_due.load(std::memory_order_acquire) > now)
    return false;
  std::function<void()> fn;
  irq_queue::node_type taken;   // freed once mu is dropped
  {
    // Held by an interrupt thread: that one is about to take it anyway.
    std::unique_lock<std::mutex> lk(s.mu, std::try_to_lock);
    // A polling interrupt thread takes it sooner than this task would.
    if (!lk.owns_lock() || !s.running || s.stop || s.queue.empty() || s.polling)
      return false;
    auto it = s.queue.begin();
    if (it->first.first > now)
      return false;
    taken = s.queue.extract(it);
    fn = std::move(taken.mapped());
    note_first_due(s);
    s.busy++;
  }
  detail::lockdep_irq_enter();
  run_handler(fn);
  detail::lockdep_irq_exit();
  s.busy.fetch_sub(1);
  if (s.drainers.load() > 0) {
    std::lock_guard<std::mutex> lk(s.mu);
    s.idle_cv.notify_all();
  }
  return true;
}

void run_in_irq(std::function<void()> fn) {
  if (is_irq_thread) {
    fn();
    return;
  }
  irq_state &s = irq();
  bool done = false;
  irq_queue::node_type node = make_node(clock_ns(), [&fn, &done, &s] {
    fn();
    std::lock_guard<std::mutex> g(s.mu);
    done = true;
  });
  std::unique_lock<std::mutex> lk(s.mu);
  enqueue(s, std::move(node));
  wait_idle(s, lk, [&done] { return done; });
}

void irq_after(unsigned long usecs, std::function<void()> fn) {
  irq_state &s = irq();
  int64_t due = clock_ns() + (int64_t)usecs * 1000;
  irq_queue::node_type node = make_node(due, std::move(fn));
  std::lock_guard<std::mutex> lk(s.mu);
  enqueue(s, std::move(node));
}

void irq_drain() {
  if (is_irq_thread)
    emu_bug(__FILE__, __LINE__, "emu::irq_drain called on the interrupt thread (it would wait for itself)");
  irq_state &s = irq();
  std::unique_lock<std::mutex> lk(s.mu);
  wait_idle(s, lk, [&s] { return s.queue.empty() && !s.busy.load(); });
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
    wait_idle(s, lk, [&s] { return s.queue.empty() && !s.busy.load(); });
    s.stop = true;
    for (irq_sleeper *w : s.idle)
      w->cv.notify_one();
    if (s.timer != nullptr)
      s.timer->cv.notify_one();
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
  if (s.timer != nullptr)
    s.timer->cv.notify_one();
}

}  // namespace emu
