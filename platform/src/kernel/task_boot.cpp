// emu::boot and emu::shutdown (emu/boot.h), and the hooks other parts of
// the platform add to them.
#include <mutex>

#include <linux/kernel.h>
#include <linux/preempt.h>

#include <emu/boot.h>
#include <emu/clock.h>
#include <emu/irq.h>
#include <emu/task.h>

#include "task_internal.h"

namespace {

// Either pointer may be null; boot and shutdown skip a null one.
struct hook {
  void (*boot)();
  void (*shutdown)();
};

constexpr int MAX_HOOKS = 32;
constinit std::mutex hooks_mu;
constinit hook hooks[MAX_HOOKS] = {};
constinit int nr_hooks = 0;

constinit bool is_booted = false;
// emu_ctx is thread_local, so its address tells threads apart.
constinit const void *boot_thread = nullptr;   // &emu_ctx of the booting thread

}  // namespace

void emu_register_boot_hook(void (*boot)(), void (*shutdown)()) {
  std::lock_guard<std::mutex> lk(hooks_mu);
  // Registering the same pair again changes nothing; a pair that differs in one pointer is a new
  // hook.
  for (int i = 0; i < nr_hooks; i++)
    if (hooks[i].boot == boot && hooks[i].shutdown == shutdown)
      return;
  if (nr_hooks == MAX_HOOKS)
    emu_bug(__FILE__, __LINE__, "emu_register_boot_hook: too many hooks");
  hooks[nr_hooks++] = hook{boot, shutdown};
}

namespace emu {

bool booted() { return is_booted; }

void boot() {
  if (is_booted)
    emu_bug(__FILE__, __LINE__, "emu::boot called twice without emu::shutdown");
  clock_reset();
  detail::lockdep_reset();
  detail::tasks_boot();   // idle task, interrupt thread, init bound here
  is_booted = true;
  boot_thread = &emu_ctx;
  int n;
  {
    // Only the count is read under hooks_mu: the hooks run unlocked, so one may register another
    // without deadlock.
    std::lock_guard<std::mutex> lk(hooks_mu);
    n = nr_hooks;
  }
  for (int i = 0; i < n; i++)
    if (hooks[i].boot != nullptr)
      hooks[i].boot();
}

void shutdown() {
  if (!is_booted)
    return;
  if (boot_thread != &emu_ctx)
    emu_bug(__FILE__, __LINE__, "emu::shutdown called on another thread than emu::boot");
  if (preempt_count() != 0 || irqs_disabled()) {
    emu_warn(__FILE__, __LINE__, "emu::shutdown with a spinlock held or interrupts disabled");
    // Cleared because a later schedule() on this thread would otherwise end in the "scheduling
    // while atomic" BUG.
    emu_ctx.preempt_count = 0;
    emu_ctx.irqs_off = 0;
  }
  irq_drain();
  detail::tasks_exit_all_but_init();
  detail::tasks_exit_init_files();
  int n;
  {
    std::lock_guard<std::mutex> lk(hooks_mu);
    n = nr_hooks;
  }
  // Reverse order of registration: with three hooks, 2, 1, 0. Init still has its mm here, but its
  // files are gone.
  for (int i = n - 1; i >= 0; i--)
    if (hooks[i].shutdown != nullptr)
      hooks[i].shutdown();
  // Must precede tasks_shutdown, which frees the idle tasks that the interrupt threads are bound
  // to.
  detail::irq_stop();
  detail::tasks_shutdown();
  is_booted = false;
  boot_thread = nullptr;
  set_time_scale(1.0);
  set_wait_spin(wait_spin::when_cpus_spare);
}

}  // namespace emu
