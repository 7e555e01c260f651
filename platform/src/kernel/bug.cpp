// BUG and WARN reports, and the context check of every sleeping primitive.
//
// emu_bug writes its report to stderr first (so a death test sees it even if
// the log is unusable), then to the kernel log at KERN_EMERG, then aborts.
// emu_warn logs (KERN_WARNING), keeps the line for emu::warnings (so a test
// cannot pass through it unseen) and returns. A BUG raised while a BUG
// report is being written aborts at once.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <execinfo.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include <linux/kernel.h>
#include <linux/printk.h>
#include <linux/sched.h>

#include <emu/log.h>

#include "task_internal.h"

namespace {

std::atomic<int> bug_in_progress{0};

// Never destroyed: a warning may come during static destruction.
struct warning_list {
  std::mutex mu;
  std::vector<std::string> lines;
};
warning_list &warns() {
  static warning_list *w = new warning_list;
  return *w;
}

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
  char text[512];
  scnprintf(text, sizeof(text), "WARNING: %s at %s:%d %s", ctx, file, line, what);
  printk(KERN_WARNING "%s\n", text);
  emu::detail::note_warning(text);
}

void emu::detail::note_warning(const char *text) {
  warning_list &w = warns();
  std::lock_guard<std::mutex> g(w.mu);
  w.lines.emplace_back(text);
}

std::vector<std::string> emu::warnings() {
  warning_list &w = warns();
  std::lock_guard<std::mutex> g(w.mu);
  return w.lines;
}

std::vector<std::string> emu::take_warnings() {
  warning_list &w = warns();
  std::lock_guard<std::mutex> g(w.mu);
  std::vector<std::string> out;
  out.swap(w.lines);
  return out;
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
