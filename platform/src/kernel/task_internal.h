// Private to kernel/ and kernel/locking/: the full task record and the
// seams between the task, scheduler, clock and interrupt sources.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include <linux/sched.h>
#include <linux/sched/signal.h>

// Defined by the memory (mm/uaccess.cpp) and file (fs/fdtable.cpp) helpers; no
// fallback exists, so a program without them fails to link instead of
// making processes that reach no user memory and have no descriptors.
struct mm_struct *emu_mm_create(void);
void emu_mm_destroy(struct mm_struct *mm);
struct files_struct *emu_files_create(void);
void emu_files_exit(struct files_struct *files);

namespace emu::detail {

// A task as the platform allocates it: the kernel-visible task_struct, then
// the sleep state and the registry bookkeeping.
struct task_full : task_struct {
  // Sleeping. Lock order: a wait queue's or lock's spinlock, then sleep_mu.
  std::mutex sleep_mu;
  std::condition_variable sleep_cv;
  // TASK_*; written under sleep_mu, read without it only by the task's
  // own spin before it blocks (sleep_current).
  std::atomic<long> state{TASK_RUNNING};
  // The spin before blocking (sleep_current), on the task's own thread
  // only: sleeps left to block without one, and how many the next failed
  // spin skips.
  int spin_skip = 0;
  int spin_backoff = 0;
  // What a sleep in progress waits on, for the hung-task report; set and
  // read only by the task's own thread (blocked_on_scope).
  const char *blocked_kind = nullptr;    // "completion", "semaphore", ...
  const void *blocked_on = nullptr;
  // Entries into io_schedule and io_schedule_timeout, for tests.
  std::atomic<unsigned long> io_waits{0};

  // Guarded by the registry mutex (task.cpp).
  bool on_thread = false;                // bound to a live host thread
  bool exited = false;                   // its thread has ended
  bool exiting = false;                  // leader: exit_process under way
  bool killed = false;                   // leader: kill_process sent SIGKILL
  int live_threads = 0;                  // leader: its tasks on live threads
  std::vector<task_full *> members;      // leader: its other tasks
};

inline task_full *full(task_struct *t) { return static_cast<task_full *>(t); }

// --- scheduler (task_sched.cpp) ---
// Names what current waits on while it lives (nests: the outer is restored).
class blocked_on_scope {
 public:
  blocked_on_scope(const char *kind, const void *on);
  ~blocked_on_scope();
  blocked_on_scope(const blocked_on_scope &) = delete;
  blocked_on_scope &operator=(const blocked_on_scope &) = delete;

 private:
  const char *kind_;
  const void *on_;
};
// Sleeps current in its set state until woken, or (timed) until the clock
// reaches deadline_ns; leaves the state TASK_RUNNING.
void sleep_current(bool timed, int64_t deadline_ns);
int try_to_wake_up(task_struct *p, unsigned int state);
// Called by the clock after a scale change: every sleeper re-aims.
void wake_sleepers_for_clock();
// Whether the host has CPUs to spare for a thread that spins while it
// waits (a sleeper before it blocks, an idle interrupt thread's poll).
bool host_cpus_spare();

// --- clock (clock.cpp) ---
// The host time at which the clock reaches emu_ns.
std::chrono::steady_clock::time_point host_deadline(int64_t emu_ns);
// Emulated ns at which jiffies reaches j (for j after boot).
int64_t jiffies_to_clock_ns(unsigned long j);

// --- interrupt thread (irq.cpp) ---
// One thread per idle task given (irq_thread_count of them), thread k bound
// to idles[k] as CPU k.
void irq_start(const std::vector<task_struct *> &idles);
int irq_thread_count();   // as set_irq_threads chose for this boot
void irq_stop();
void irq_clock_changed();
// Called by a task about to block (preempt count 0, interrupts on): runs the
// first interrupt function already due, on this thread in interrupt
// context, as an interrupt taken just before the task sleeps would. False
// when it ran none: none due, the platform not running, or an interrupt
// thread polling or holding the queue (it takes the function sooner).
bool irq_run_due_here();

// --- tasks (task.cpp) ---
// A new, unbound record; pid from the registry. The caller fills the rest.
void bind_thread(task_struct *t);   // sets up emu_ctx for the calling thread
void unbind_thread();
void for_each_task(void (*fn)(task_full *t));
void tasks_boot();                  // idle + init (pids 0 and 1); binds caller
void tasks_exit_all_but_init();
void tasks_exit_init_files();
void tasks_shutdown();              // destroys init's mm, frees every record
task_struct *idle();

// The context check of might_sleep (and, without the task-state warning,
// of cond_resched).
void might_sleep_check(const char *file, int line, bool check_state);

// --- lock validator (locking/lockdep.cpp) ---
void lockdep_reset();          // boot: no classes, no graph, no held locks
void lockdep_thread_done();    // the thread's held locks are forgotten
// A task's thread runs interrupt work between these: the handler's locks
// are validated apart from what the task holds.
void lockdep_irq_enter();
void lockdep_irq_exit();

// Keeps a warning report's text for emu::warnings.
void note_warning(const char *text);

// Text for reports: "comm/pid" of current, or "(no task)".
void describe_current(char *buf, size_t n);

}  // namespace emu::detail
