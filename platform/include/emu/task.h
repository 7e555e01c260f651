// Processes and tasks for tests, tools and the agent side.
//
// A process is a thread group: a leader task record (pid == tgid) with its
// own mm, files and signal-handler table, created by create_process. The
// leader record is not bound to a thread; code runs on tasks that
// start_task adds to the process, each on a new host thread (same tgid, mm,
// files, sighand; its own pid; parent and real_parent those of the leader,
// as for CLONE_THREAD). Task records live until exit_process (or shutdown),
// so they stay readable after their thread ended.
//
// Pids: 0 is the idle task, 1 init; later tasks count up from 2 (reset at
// boot).
#pragma once
#include <functional>
#include <thread>
#include <sys/types.h>

struct task_struct;

namespace emu {

// A new process with comm `comm` (truncated to 15 bytes), whose parent is
// `parent`'s task (default: current, or init on a thread without a task).
// Its mm and files come from emu_mm_create and emu_files_create.
task_struct *create_process(const char *comm, task_struct *parent = nullptr);

// A host thread running a task. join() waits for it; the destructor joins
// too. The task record outlives the thread (until exit_process). When the
// thread ends, the processes it created get another live thread of its
// process as parent (the leader while the process is not exiting), as
// 4.18's exit reparents them; init when none is left.
class task_thread {
 public:
  task_thread() = default;
  task_thread(std::thread thread, task_struct *task) : thread_(std::move(thread)), task_(task) {}
  task_thread(task_thread &&) noexcept = default;
  task_thread &operator=(task_thread &&other) noexcept;
  task_thread(const task_thread &) = delete;
  task_thread &operator=(const task_thread &) = delete;
  ~task_thread();

  void join();
  // Waits until the task's function has returned and its exit is recorded
  // (what join waits for, but the host thread's own ending).
  void wait_exited();
  bool joinable() const { return thread_.joinable(); }
  task_struct *task() const { return task_; }
  pid_t pid() const;

 private:
  std::thread thread_;
  task_struct *task_ = nullptr;
};

// Runs fn on a new thread bound to a new task of `process` (the leader or
// any task of it), named comm (default: the leader's comm). The task exists
// (and can be signalled) when this returns.
task_thread start_task(task_struct *process, std::function<void()> fn, const char *comm = nullptr);

// start_task and join.
void run_in_process(task_struct *process, std::function<void()> fn);

// Ends a process: waits for its tasks' threads to end (a BUG after 30 s),
// closes its files (emu_files_exit on a thread bound to the leader, whose
// `files` is already null as after the kernel's exit_files), frees
// its mm (emu_mm_destroy), reparents its children to init and frees every
// task record of it. Not for init (shutdown exits init).
void exit_process(task_struct *leader);

// Makes sig (1..64) pending on t and wakes t from an interruptible sleep
// (and from a killable one for SIGKILL), unless t's process ignores sig.
void raise_signal(task_struct *t, int sig);

// Sends sig to every task of p's process, as the kernel's kill(2) of a
// whole process would for a fatal signal: each task gets it pending and is
// woken (from a killable sleep too for SIGKILL). After SIGKILL the process
// is dying: a task that start_task adds to it later begins with SIGKILL
// pending. 0, or -EINVAL for a bad signal.
int kill_process(task_struct *p, int sig);

// The live task with this pid, or null.
task_struct *find_task(pid_t pid);

// The init task (pid 1) and the idle task (pid 0); null when not booted.
task_struct *init_task();
task_struct *idle_task();

// current, or null on a thread without a task (never a BUG).
task_struct *current_or_null();

// Whole seconds (host time) an uninterruptible sleep without a timeout lasts
// before it is reported hung ("INFO: task ... blocked for more than N
// seconds.", then what it waits on and its call trace); 60 by default, as
// the kernel's. Applies to sleeps that begin after the call.
void set_hung_task_timeout(int seconds);

// How many times t has entered io_schedule or io_schedule_timeout (a yield
// counted as waiting for I/O).
unsigned long task_io_waits(task_struct *t);

}  // namespace emu
