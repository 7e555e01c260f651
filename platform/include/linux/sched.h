// Tasks: struct task_struct, `current`, task attributes and the scheduler
// entry points (schedule, schedule_timeout, io_schedule, cond_resched,
// yield).
//
// Every host thread that runs kernel code is bound to a task; `current` is
// that thread-local binding. Tasks belong to thread groups (processes) made
// by emu::create_process and run by emu::start_task (emu/task.h). pid is the
// thread id, tgid the process id (the pid of the group's leader record).
// mm, files and sighand are shared by all tasks of a process.
//
// Sleeping follows the kernel's protocol: set the task state, re-check the
// condition, schedule(). A wake-up (try_to_wake_up) sets the state back to
// TASK_RUNNING under the task's sleep lock, so schedule() after a wake-up
// does not sleep and no wake-up is lost.
#pragma once
#include <atomic>
#include <linux/compiler.h>
#include <linux/kernel.h>
#include <linux/types.h>
#include <linux/preempt.h>
#include <linux/irqflags.h>
#include <linux/spinlock.h>
#include <linux/jiffies.h>

struct mm_struct;       // linux/mm_types.h (the memory helper)
struct files_struct;    // linux/fdtable.h (the file helper)
struct sighand_struct;  // linux/sched/signal.h
struct bio_list;        // linux/bio.h (the block layer)

#define TASK_COMM_LEN 16

// Task states (the kernel's values).
#define TASK_RUNNING 0x0000
#define TASK_INTERRUPTIBLE 0x0001
#define TASK_UNINTERRUPTIBLE 0x0002
#define __TASK_STOPPED 0x0004
#define __TASK_TRACED 0x0008
#define EXIT_DEAD 0x0010
#define EXIT_ZOMBIE 0x0020
#define TASK_PARKED 0x0040
#define TASK_DEAD 0x0080
#define TASK_WAKEKILL 0x0100
#define TASK_WAKING 0x0200
#define TASK_NOLOAD 0x0400
#define TASK_NEW 0x0800
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_STOPPED (TASK_WAKEKILL | __TASK_STOPPED)
#define TASK_IDLE (TASK_UNINTERRUPTIBLE | TASK_NOLOAD)
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

// Task flags (4.18 values).
#define PF_IDLE 0x00000002
#define PF_EXITING 0x00000004
#define PF_WQ_WORKER 0x00000020
#define PF_FORKNOEXEC 0x00000040
#define PF_SUPERPRIV 0x00000100
#define PF_MEMALLOC 0x00000800
#define PF_NOFREEZE 0x00008000
#define PF_FROZEN 0x00010000
#define PF_KSWAPD 0x00020000
#define PF_MEMALLOC_NOFS 0x00040000
#define PF_MEMALLOC_NOIO 0x00080000
#define PF_LESS_THROTTLE 0x00100000
#define PF_KTHREAD 0x00200000

// Thread-info flags (x86 bit numbers).
#define TIF_SIGPENDING 2
#define TIF_NEED_RESCHED 3

#define MAX_NICE 19
#define MIN_NICE -20
#define NICE_WIDTH (MAX_NICE - MIN_NICE + 1)
#define MAX_USER_RT_PRIO 100
#define MAX_RT_PRIO MAX_USER_RT_PRIO
#define MAX_PRIO (MAX_RT_PRIO + NICE_WIDTH)
#define DEFAULT_PRIO (MAX_RT_PRIO + NICE_WIDTH / 2)
#define NICE_TO_PRIO(nice) ((nice) + DEFAULT_PRIO)
#define PRIO_TO_NICE(prio) ((prio) - DEFAULT_PRIO)

#define MAX_SCHEDULE_TIMEOUT LONG_MAX

struct thread_info {
  std::atomic<unsigned long> flags;  // TIF_* bits
};

// The kernel-visible part of a task. The platform allocates each one inside
// a larger private record (platform/src/kernel/task_internal.h); never create one
// yourself.
struct task_struct {
  struct thread_info thread_info;
  unsigned int flags;                // PF_*; the task's own, or under task_lock
  int prio;
  int static_prio;                   // 120 + nice
  int normal_prio;
  pid_t pid;                         // thread id
  pid_t tgid;                        // thread-group (process) id
  struct task_struct *real_parent;   // the creator
  struct task_struct *parent;        // gets SIGCHLD (== real_parent here)
  struct task_struct *group_leader;
  char comm[TASK_COMM_LEN];          // under task_lock for writers
  struct mm_struct *mm;              // null for kernel threads
  struct mm_struct *active_mm;
  struct files_struct *files;
  struct sighand_struct *sighand;    // shared by the thread group
  std::atomic<unsigned long> emu_sigpending;  // pending signals, bit (sig - 1)
  struct bio_list *bio_list;         // generic_make_request's pending lists
  unsigned int in_iowait;            // inside io_schedule
  std::atomic<unsigned long> nvcsw;  // sleeps that gave up the CPU (readable by any thread)
  spinlock_t alloc_lock;             // task_lock
};

// The task bound to the calling thread. A thread with no task is a bug in
// the caller (a host thread that was not started by emu::start_task): it is
// reported with emu_bug instead of a null dereference.
[[noreturn]] void emu_no_current(void);
static inline struct task_struct *get_current(void) {
  struct task_struct *t = emu_ctx.task;
  if (unlikely(t == nullptr))
    emu_no_current();
  return t;
}
#define current get_current()

static inline pid_t task_pid_nr(const struct task_struct *t) { return t->pid; }
static inline pid_t task_tgid_nr(const struct task_struct *t) { return t->tgid; }
static inline pid_t task_pid_vnr(const struct task_struct *t) { return t->pid; }
static inline pid_t task_tgid_vnr(const struct task_struct *t) { return t->tgid; }
static inline bool thread_group_leader(const struct task_struct *t) { return t->group_leader == t; }
static inline bool is_idle_task(const struct task_struct *t) { return t->pid == 0; }

#define task_lock(p) spin_lock(&(p)->alloc_lock)
#define task_unlock(p) spin_unlock(&(p)->alloc_lock)

// Copies buf into comm, truncated to 15 bytes and a NUL, under task_lock.
void __set_task_comm(struct task_struct *tsk, const char *buf, bool exec);
#define set_task_comm(tsk, from) __set_task_comm((tsk), (from), false)
// Copies comm into buf (always NUL-terminated), under task_lock.
char *__get_task_comm(char *buf, size_t buf_size, struct task_struct *tsk);
#define get_task_comm(buf, tsk) \
  ({ static_assert(sizeof(buf) == TASK_COMM_LEN, "get_task_comm needs a TASK_COMM_LEN buffer"); \
     __get_task_comm((buf), sizeof(buf), (tsk)); })

// Nice values outside -20..19 are ignored.
void set_user_nice(struct task_struct *p, long nice);
static inline int task_nice(const struct task_struct *p) { return PRIO_TO_NICE(p->static_prio); }

static inline void set_tsk_thread_flag(struct task_struct *t, int flag) { t->thread_info.flags.fetch_or(1UL << flag); }
static inline void clear_tsk_thread_flag(struct task_struct *t, int flag) { t->thread_info.flags.fetch_and(~(1UL << flag)); }
static inline bool test_tsk_thread_flag(struct task_struct *t, int flag) { return (t->thread_info.flags.load() >> flag) & 1; }
static inline bool test_and_clear_tsk_thread_flag(struct task_struct *t, int flag) {
  return (t->thread_info.flags.fetch_and(~(1UL << flag)) >> flag) & 1;
}
#define set_thread_flag(flag) set_tsk_thread_flag(current, flag)
#define clear_thread_flag(flag) clear_tsk_thread_flag(current, flag)
#define test_thread_flag(flag) test_tsk_thread_flag(current, flag)
#define test_and_clear_thread_flag(flag) test_and_clear_tsk_thread_flag(current, flag)
static inline bool need_resched(void) { return false; }

// Task state of current (TASK_*). Set before re-checking a wait condition.
void emu_set_current_state(long state);
long emu_get_task_state(struct task_struct *p);
#define set_current_state(state) emu_set_current_state(state)
#define __set_current_state(state) emu_set_current_state(state)

// Sleeps until woken (returns at once if the state is TASK_RUNNING, or if it
// is interruptible and a signal is pending). BUG when atomic.
void schedule(void);
// Sleeps for at most timeout jiffies in the current state; returns the
// jiffies left (0 when the time ran out). MAX_SCHEDULE_TIMEOUT: no limit.
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_idle(long timeout);
// schedule() counted as waiting for I/O (in_iowait).
void io_schedule(void);
long io_schedule_timeout(long timeout);
// Yields the processor (checks that the caller may sleep first); returns 0.
int emu_cond_resched(const char *file, int line);
#define cond_resched() emu_cond_resched(__FILE__, __LINE__)
void yield(void);

// Wakes p if its state is in `state`; 1 if it was woken.
int wake_up_state(struct task_struct *p, unsigned int state);
int wake_up_process(struct task_struct *p);
// Task lookup by thread id (null when no live task has it).
struct task_struct *find_task_by_vpid(pid_t nr);
#define find_task_by_pid_ns(nr, ns) find_task_by_vpid(nr)
// Task records live until their process is exited (emu::exit_process);
// references are not counted.
static inline void get_task_struct(struct task_struct *) {}
static inline void put_task_struct(struct task_struct *) {}
