// BUG and WARN reports, and the context check of every sleeping primitive.
//
// emu_bug writes its report to stderr first (so a death test sees it even if
// the log is unusable), then to the kernel log at KERN_EMERG, then aborts.
// emu_warn only logs (KERN_WARNING) and returns. A BUG raised while a BUG
// report is being written aborts at once.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <execinfo.h>
#include <unistd.h>

#include <linux/kernel.h>
#include <linux/printk.h>
#include <linux/sched.h>

#include "task_internal.h"

namespace {

std::atomic<int> bug_in_progress{0};

void context_line(char *buf, size_t n) {
  task_struct *t = emu_ctx.task;
  if (t != nullptr)
    snprintf(buf, n, "CPU: %d PID: %d Comm: %.16s", emu_ctx.cpu, t->pid, t->comm);
  else
    snprintf(buf, n, "CPU: %d PID: - Comm: (no task)", emu_ctx.cpu);
}

}  // namespace

void emu::detail::describe_current(char *buf, size_t n) {
  task_struct *t = emu_ctx.task;
  if (t != nullptr)
    snprintf(buf, n, "%.16s/%d", t->comm, t->pid);
  else
    snprintf(buf, n, "(no task)");
}

[[noreturn]] void emu_bug(const char *file, int line, const char *what) {
  if (bug_in_progress.fetch_add(1) != 0) {
    fprintf(stderr, "kernel BUG at %s:%d: %s (while reporting another BUG)\n", file, line, what);
    abort();
  }
  char ctx[128];
  context_line(ctx, sizeof(ctx));
  fprintf(stderr, "kernel BUG at %s:%d: %s\n%s\nCall Trace:\n", file, line, what, ctx);
  void *frames[48];
  int n = backtrace(frames, 48);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  printk(KERN_EMERG "kernel BUG at %s:%d: %s\n", file, line, what);
  printk(KERN_EMERG "%s\n", ctx);
  abort();
}

void emu_warn(const char *file, int line, const char *what) {
  char ctx[128];
  context_line(ctx, sizeof(ctx));
  printk(KERN_WARNING "WARNING: %s at %s:%d %s\n", ctx, file, line, what);
}

void __might_sleep(const char *file, int line) { emu::detail::might_sleep_check(file, line, true); }

void emu::detail::might_sleep_check(const char *file, int line, bool check_state) {
  task_struct *t = emu_ctx.task;
  if (check_state && t != nullptr) {
    long state = emu_get_task_state(t);
    if (state != TASK_RUNNING) {
      char msg[160];
      snprintf(msg, sizeof(msg), "do not call blocking ops when !TASK_RUNNING; state=%lx", state);
      emu_warn(file, line, msg);
    }
  }
  if (preempt_count() == 0 && !irqs_disabled())
    return;
  char who[64];
  if (t != nullptr)
    snprintf(who, sizeof(who), "pid: %d, name: %.16s", t->pid, t->comm);
  else
    snprintf(who, sizeof(who), "pid: -, name: (no task)");
  fprintf(stderr,
          "BUG: sleeping function called from invalid context at %s:%d\n"
          "in_atomic(): %d, irqs_disabled(): %d, in_interrupt(): %d, %s\n",
          file, line, in_atomic() ? 1 : 0, irqs_disabled() ? 1 : 0, in_interrupt() ? 1 : 0, who);
  printk(KERN_ERR "BUG: sleeping function called from invalid context at %s:%d\n", file, line);
  printk(KERN_ERR "in_atomic(): %d, irqs_disabled(): %d, %s\n", in_atomic() ? 1 : 0, irqs_disabled() ? 1 : 0,
         who);
  emu_bug(file, line, "sleeping function called from invalid context");
}

void emu_preempt_count_underflow(void) {
  emu_ctx.preempt_count = 0;
  emu_warn(__FILE__, __LINE__, "preempt count underflow (an unlock without a lock?)");
}

[[noreturn]] void emu_no_current(void) {
  emu_bug(__FILE__, __LINE__,
          "`current` used on a thread that is not bound to a task "
          "(run kernel code on emu::start_task threads, or boot first)");
}
