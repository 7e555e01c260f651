// Tasks and processes: the registry of task records, process creation and
// exit, threads bound to tasks, task attributes and signals.
//
// Owns: every task record (emu::detail::task_full, allocated here) and every
// sighand table. The registry mutex guards the list of records, the pid
// counter and the bookkeeping fields of task_full; it is a leaf lock except
// that for_each_task takes each task's sleep lock under it. Task attributes
// follow the kernel's locks: comm under task_lock, the signal actions and
// the pending set under sighand->siglock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <linux/export.h>
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/sched/signal.h>

#include <emu/irq.h>
#include <emu/task.h>

#include "task_internal.h"

using emu::detail::full;
using emu::detail::task_full;

thread_local constinit struct emu_cpu_ctx emu_ctx = {0, 0, nullptr, 0, 0};

namespace {

constexpr auto EXIT_WAIT_LIMIT = std::chrono::seconds(30);

struct registry {
  std::mutex mu;
  std::condition_variable cv;          // a task's thread ended
  std::vector<task_full *> tasks;      // every record, in creation order
  std::vector<task_full *> processes;  // leaders (init included), in creation order
  pid_t next_pid = 2;
  task_full *idle = nullptr;
  task_full *init = nullptr;
  bool booted = false;
};

// Never destroyed (threads may still look tasks up while the process exits).
registry &reg() {
  static registry *r = new registry;
  return *r;
}

std::atomic<int> next_cpu{0};

sighand_struct *new_sighand() {
  sighand_struct *sh = new sighand_struct();
  sh->count.store(1);
  spin_lock_init(&sh->siglock);
  return sh;
}

void put_sighand(sighand_struct *sh) {
  if (sh != nullptr && sh->count.fetch_sub(1) == 1)
    delete sh;
}

void copy_comm(char *dst, const char *src) {
  size_t n = strnlen(src, TASK_COMM_LEN - 1);
  memcpy(dst, src, n);
  memset(dst + n, 0, TASK_COMM_LEN - n);
}

// A fresh record with the kernel's defaults (nice 0, running).
task_full *new_task(pid_t pid, const char *comm) {
  task_full *t = new task_full();
  t->pid = pid;
  t->tgid = pid;
  t->static_prio = t->prio = t->normal_prio = DEFAULT_PRIO;
  copy_comm(t->comm, comm);
  spin_lock_init(&t->alloc_lock);
  t->group_leader = t;
  return t;
}

// With the registry locked.
void registry_remove(registry &r, task_full *t) {
  r.tasks.erase(std::remove(r.tasks.begin(), r.tasks.end(), t), r.tasks.end());
  r.processes.erase(std::remove(r.processes.begin(), r.processes.end(), t), r.processes.end());
}

// With the registry locked: waits until no task of the leader's process
// runs on a thread; a BUG after EXIT_WAIT_LIMIT.
void wait_threads_ended(std::unique_lock<std::mutex> &lk, registry &r, task_full *leader) {
  if (r.cv.wait_for(lk, EXIT_WAIT_LIMIT, [leader] { return leader->live_threads == 0; }))
    return;
  char msg[256];
  int len = snprintf(msg, sizeof(msg), "process %d (%.16s) exited while its tasks still run:", leader->pid,
                     leader->comm);
  for (task_full *m : leader->members)
    if (m->on_thread && len < (int)sizeof(msg) - 16)
      len += snprintf(msg + len, sizeof(msg) - len, " %d", m->pid);
  lk.unlock();
  emu_bug(__FILE__, __LINE__, msg);
}

// Closes the process's files and drops its mm, on the calling thread,
// which must be bound to a task of the process (kernel order: the task
// loses the pointer first, then the object is put).
void release_process_resources(task_full *leader, bool files, bool mm) {
  if (files) {
    struct files_struct *f = leader->files;
    task_lock(leader);
    leader->files = nullptr;
    task_unlock(leader);
    for (task_full *m : leader->members)
      m->files = nullptr;
    if (f != nullptr)
      emu_files_exit(f);
  }
  if (mm) {
    struct mm_struct *m = leader->mm;
    leader->mm = leader->active_mm = nullptr;
    for (task_full *t : leader->members)
      t->mm = t->active_mm = nullptr;
    if (m != nullptr)
      emu_mm_destroy(m);
  }
}

// With the registry locked, when task t's thread has ended: its children
// get another live thread of its group as parent, as 4.18's exit does (the
// leader stands for the process's first thread until exit_process), or the
// reaper, init, when the group is exiting.
void reparent_children_of(registry &r, task_full *t) {
  task_full *leader = full(t->group_leader);
  task_struct *heir = nullptr;
  if (!leader->exiting && leader != t && !leader->exited)
    heir = leader;
  for (task_full *m : leader->members)
    if (heir == nullptr && m != t && m->on_thread)
      heir = m;
  if (heir == nullptr)
    heir = r.init;
  for (task_full *c : r.tasks) {
    if (c->group_leader == leader)
      continue;
    if (c->parent == t)
      c->parent = heir;
    if (c->real_parent == t)
      c->real_parent = heir;
  }
}

// With the registry locked: the process's children get init as parent,
// then its records are unlinked and freed.
void free_process(registry &r, task_full *leader) {
  auto in_group = [leader](task_struct *p) { return p != nullptr && p->group_leader == leader; };
  for (task_full *t : r.tasks) {
    if (t->group_leader == leader)
      continue;
    if (in_group(t->parent))
      t->parent = r.init;
    if (in_group(t->real_parent))
      t->real_parent = r.init;
  }
  for (task_full *m : leader->members) {
    registry_remove(r, m);
    put_sighand(m->sighand);
    delete m;
  }
  leader->members.clear();
  registry_remove(r, leader);
  put_sighand(leader->sighand);
  delete leader;
}

// Runs fn on a new host thread bound to t (t must not be on a thread).
void run_bound(task_struct *t, const std::function<void()> &fn) {
  std::thread th([t, &fn] {
    emu::detail::bind_thread(t);
    fn();
    emu::detail::unbind_thread();
  });
  th.join();
}

}  // namespace

// --- binding threads ---

void emu::detail::bind_thread(task_struct *t) {
  emu_ctx.preempt_count = 0;
  emu_ctx.irqs_off = 0;
  emu_ctx.task = t;
  if (emu_ctx.cpu == 0 && t->pid != 0)
    emu_ctx.cpu = 1 + next_cpu.fetch_add(1) % (NR_CPUS - 1);   // 0 is the interrupt thread's
}

void emu::detail::unbind_thread() {
  task_struct *t = emu_ctx.task;
  if (t != nullptr && (emu_ctx.preempt_count != 0 || emu_ctx.irqs_off)) {
    printk(KERN_INFO "note: %.16s[%d] exited with preempt_count %d\n", t->comm, t->pid, emu_ctx.preempt_count);
  }
  emu_ctx.preempt_count = 0;
  emu_ctx.irqs_off = 0;
  emu::detail::lockdep_thread_done();
  emu_ctx.task = nullptr;
}

void emu::detail::for_each_task(void (*fn)(task_full *t)) {
  registry &r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  for (task_full *t : r.tasks)
    fn(t);
}

task_struct *emu::detail::idle() { return reg().idle; }

// --- boot and shutdown of the task world ---

void emu::detail::tasks_boot() {
  registry &r = reg();
  task_full *idle;
  task_full *init;
  {
    std::lock_guard<std::mutex> lk(r.mu);
    if (r.booted)
      emu_bug(__FILE__, __LINE__, "emu::boot called twice without emu::shutdown");
    r.next_pid = 2;
    idle = new_task(0, "swapper/0");
    idle->flags = PF_KTHREAD | PF_IDLE;
    idle->sighand = new_sighand();
    idle->parent = idle->real_parent = idle;   // as init_task
    init = new_task(1, "init");
    init->sighand = new_sighand();
    init->parent = init->real_parent = idle;
    r.tasks.push_back(idle);
    r.tasks.push_back(init);
    r.processes.push_back(init);
    r.idle = idle;
    r.init = init;
    r.booted = true;
  }
  // One idle task per interrupt thread (each plays one CPU's interrupts).
  std::vector<task_struct *> idles{idle};
  for (int cpu = 1; cpu < irq_thread_count(); cpu++) {
    char comm[TASK_COMM_LEN];
    snprintf(comm, sizeof(comm), "swapper/%d", cpu);
    task_full *other = new_task(0, comm);
    other->flags = PF_KTHREAD | PF_IDLE;
    other->sighand = new_sighand();
    other->parent = other->real_parent = other;
    std::lock_guard<std::mutex> lk(r.mu);
    r.tasks.push_back(other);
    idles.push_back(other);
  }
  irq_start(idles);
  bind_thread(init);
  init->mm = init->active_mm = emu_mm_create();
  init->files = emu_files_create();
}

void emu::detail::tasks_exit_all_but_init() {
  registry &r = reg();
  for (;;) {
    task_full *leader = nullptr;
    {
      std::lock_guard<std::mutex> lk(r.mu);
      for (auto it = r.processes.rbegin(); it != r.processes.rend(); ++it)
        if (*it != r.init) {
          leader = *it;
          break;
        }
    }
    if (leader == nullptr)
      return;
    emu::exit_process(leader);
  }
}

void emu::detail::tasks_exit_init_files() {
  registry &r = reg();
  task_full *init = r.init;
  {
    std::unique_lock<std::mutex> lk(r.mu);
    init->exiting = true;
    wait_threads_ended(lk, r, init);
  }
  release_process_resources(init, true, false);
}

void emu::detail::tasks_shutdown() {
  registry &r = reg();
  task_full *init = r.init;
  release_process_resources(init, false, true);
  unbind_thread();
  std::lock_guard<std::mutex> lk(r.mu);
  free_process(r, init);
  for (task_full *t : r.tasks) {   // the idle task (and anything left)
    put_sighand(t->sighand);
    delete t;
  }
  r.tasks.clear();
  r.processes.clear();
  r.idle = r.init = nullptr;
  r.booted = false;
}

// --- processes and tasks ---

namespace emu {

task_struct *create_process(const char *comm, task_struct *parent) {
  registry &r = reg();
  task_full *leader;
  {
    std::lock_guard<std::mutex> lk(r.mu);
    if (!r.booted)
      emu_bug(__FILE__, __LINE__, "emu::create_process before emu::boot");
    if (parent == nullptr)
      parent = emu_ctx.task != nullptr && emu_ctx.task->pid != 0 ? emu_ctx.task : r.init;
    leader = new_task(r.next_pid++, comm);
    leader->sighand = new_sighand();
    leader->parent = leader->real_parent = parent;
    leader->static_prio = leader->prio = leader->normal_prio = parent->static_prio;
  }
  leader->mm = leader->active_mm = emu_mm_create();
  leader->files = emu_files_create();
  std::lock_guard<std::mutex> lk(r.mu);
  r.tasks.push_back(leader);
  r.processes.push_back(leader);
  return leader;
}

task_thread &task_thread::operator=(task_thread &&other) noexcept {
  if (this != &other) {
    if (thread_.joinable())
      thread_.join();
    thread_ = std::move(other.thread_);
    task_ = other.task_;
    other.task_ = nullptr;
  }
  return *this;
}

task_thread::~task_thread() {
  if (thread_.joinable())
    thread_.join();
}

void task_thread::join() {
  if (thread_.joinable())
    thread_.join();
}

void task_thread::wait_exited() {
  if (task_ == nullptr || !thread_.joinable())
    return;
  registry &r = reg();
  std::unique_lock<std::mutex> lk(r.mu);
  task_full *t = full(task_);
  r.cv.wait(lk, [t] { return t->exited; });
}

pid_t task_thread::pid() const { return task_ != nullptr ? task_->pid : -1; }

task_thread start_task(task_struct *process, std::function<void()> fn, const char *comm) {
  registry &r = reg();
  task_full *t;
  {
    std::lock_guard<std::mutex> lk(r.mu);
    if (!r.booted)
      emu_bug(__FILE__, __LINE__, "emu::start_task before emu::boot");
    task_full *leader = full(process->group_leader);
    if (leader->exiting)
      emu_bug(__FILE__, __LINE__, "emu::start_task on a process that is exiting");
    t = new_task(r.next_pid++, comm != nullptr ? comm : leader->comm);
    t->tgid = leader->tgid;
    t->group_leader = leader;
    t->parent = leader->parent;
    t->real_parent = leader->real_parent;
    t->mm = leader->mm;
    t->active_mm = leader->active_mm;
    t->files = leader->files;
    t->sighand = leader->sighand;
    t->sighand->count.fetch_add(1);
    t->flags = leader->flags;
    t->static_prio = t->prio = t->normal_prio = leader->static_prio;
    t->on_thread = true;
    if (leader->killed) {   // a dying process's new task is dying too
      t->emu_sigpending.fetch_or(sigmask(SIGKILL));
      set_tsk_thread_flag(t, TIF_SIGPENDING);
    }
    leader->live_threads++;
    leader->members.push_back(t);
    r.tasks.push_back(t);
  }
  std::thread th([t, fn = std::move(fn)] {
    detail::bind_thread(t);
    fn();
    detail::unbind_thread();
    registry &rr = reg();
    std::lock_guard<std::mutex> lk(rr.mu);
    t->on_thread = false;
    t->exited = true;
    reparent_children_of(rr, t);
    full(t->group_leader)->live_threads--;
    rr.cv.notify_all();
  });
  return task_thread(std::move(th), t);
}

void run_in_process(task_struct *process, std::function<void()> fn) {
  task_thread th = start_task(process, std::move(fn));
  th.join();
}

void exit_process(task_struct *leader_task) {
  if (on_irq_thread())
    emu_bug(__FILE__, __LINE__, "emu::exit_process called in interrupt context");
  registry &r = reg();
  task_full *leader = full(leader_task->group_leader);
  {
    std::unique_lock<std::mutex> lk(r.mu);
    if (leader == r.init || leader == r.idle)
      emu_bug(__FILE__, __LINE__, "emu::exit_process of init or idle (emu::shutdown ends them)");
    if (leader->exiting)
      emu_bug(__FILE__, __LINE__, "emu::exit_process called twice for one process");
    if (emu_ctx.task != nullptr && emu_ctx.task->group_leader == leader)
      emu_bug(__FILE__, __LINE__, "emu::exit_process called by a task of the exiting process");
    leader->exiting = true;
    wait_threads_ended(lk, r, leader);
  }
  run_bound(leader, [leader] { release_process_resources(leader, true, true); });
  std::lock_guard<std::mutex> lk(r.mu);
  free_process(r, leader);
}

void raise_signal(task_struct *t, int sig) { (void)send_sig(sig, t, 0); }

int kill_process(task_struct *p, int sig) {
  if (sig < 1 || sig > _NSIG)
    return -EINVAL;
  registry &r = reg();
  std::vector<task_struct *> targets;
  {
    // Records live until exit_process, which cannot run while the caller
    // holds the process: signalling them outside the registry lock is safe.
    std::lock_guard<std::mutex> lk(r.mu);
    task_full *leader = full(p->group_leader);
    if (sig == SIGKILL)
      leader->killed = true;
    targets.push_back(leader);
    for (task_full *m : leader->members)
      if (!m->exited)
        targets.push_back(m);
  }
  for (task_struct *t : targets)
    (void)send_sig(sig, t, 0);
  return 0;
}

task_struct *find_task(pid_t pid) { return find_task_by_vpid(pid); }

task_struct *init_task() { return reg().init; }

task_struct *idle_task() { return reg().idle; }

task_struct *current_or_null() { return emu_ctx.task; }

}  // namespace emu

struct task_struct *find_task_by_vpid(pid_t nr) {
  registry &r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  for (task_full *t : r.tasks)
    if (t->pid == nr && !t->exited)
      return t;
  return nullptr;
}
EXPORT_SYMBOL_GPL(find_task_by_vpid);

// --- task attributes ---

void __set_task_comm(struct task_struct *tsk, const char *buf, bool exec) {
  (void)exec;
  task_lock(tsk);
  copy_comm(tsk->comm, buf);
  task_unlock(tsk);
}

char *__get_task_comm(char *buf, size_t buf_size, struct task_struct *tsk) {
  task_lock(tsk);
  size_t n = strnlen(tsk->comm, TASK_COMM_LEN);
  if (buf_size != 0) {
    if (n >= buf_size)
      n = buf_size - 1;
    memcpy(buf, tsk->comm, n);
    memset(buf + n, 0, buf_size - n);
  }
  task_unlock(tsk);
  return buf;
}
EXPORT_SYMBOL_GPL(__get_task_comm);

void set_user_nice(struct task_struct *p, long nice) {
  if (nice < MIN_NICE || nice > MAX_NICE)
    return;
  p->static_prio = (int)NICE_TO_PRIO(nice);
  p->normal_prio = p->static_prio;
  p->prio = p->static_prio;
}

// --- signals ---

int send_sig(int sig, struct task_struct *p, int priv) {
  (void)priv;
  if (sig < 1 || sig > _NSIG)
    return -EINVAL;
  sighand_struct *sh = p->sighand;
  unsigned long flags;
  spin_lock_irqsave(&sh->siglock, flags);
  __sighandler_t handler = sh->action[sig - 1].sa.sa_handler;
  bool ignored = !sig_kernel_only(sig) && (handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig)));
  if (!ignored) {
    p->emu_sigpending.fetch_or(sigmask(sig));
    set_tsk_thread_flag(p, TIF_SIGPENDING);
  }
  spin_unlock_irqrestore(&sh->siglock, flags);
  if (!ignored)
    wake_up_state(p, TASK_INTERRUPTIBLE | (sig == SIGKILL ? TASK_WAKEKILL : 0));
  return 0;
}

void flush_signals(struct task_struct *p) {
  unsigned long flags;
  spin_lock_irqsave(&p->sighand->siglock, flags);
  clear_tsk_thread_flag(p, TIF_SIGPENDING);
  p->emu_sigpending.store(0);
  spin_unlock_irqrestore(&p->sighand->siglock, flags);
}

void recalc_sigpending(void) {
  task_struct *t = current;
  if (t->emu_sigpending.load() != 0)
    set_tsk_thread_flag(t, TIF_SIGPENDING);
  else
    clear_tsk_thread_flag(t, TIF_SIGPENDING);
}

namespace {

void set_action(int sig, __sighandler_t handler) {
  if (sig < 1 || sig > _NSIG)
    return;
  sighand_struct *sh = current->sighand;
  spin_lock_irq(&sh->siglock);
  sh->action[sig - 1].sa.sa_handler = handler;
  spin_unlock_irq(&sh->siglock);
}

}  // namespace

void allow_signal(int sig) { set_action(sig, SIG_DFL); }

void disallow_signal(int sig) { set_action(sig, SIG_IGN); }
