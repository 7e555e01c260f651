// Local interrupt state of the calling "CPU" (host thread). Disabling local
// interrupts on a process thread does not hold back the interrupt thread,
// which models interrupts arriving on another processor: exclusion against
// handlers needs the lock as well, as on SMP.
#pragma once
#include <linux/compiler.h>
#include <linux/preempt.h>

// The saved-flags word is x86's EFLAGS image: IF (0x200) set when
// interrupts were enabled.
#define X86_EFLAGS_IF 0x00000200UL

// The lock validator marks every lock still held as used with interrupts
// enabled (linux/lockdep.h).
void emu_lockdep_irqs_on(const char *file, int line);
static inline void emu_irqs_turning_on(void) {
  if (emu_ctx.irqs_off && emu_ctx.held_locks > 0)
    emu_lockdep_irqs_on(__FILE__, __LINE__);
}

static inline int arch_irqs_disabled_flags(unsigned long flags) { return !(flags & X86_EFLAGS_IF); }

static inline unsigned long arch_local_save_flags(void) { return emu_ctx.irqs_off ? 0 : X86_EFLAGS_IF; }
static inline unsigned long arch_local_irq_save(void) {
  unsigned long f = arch_local_save_flags();
  emu_ctx.irqs_off = 1;
  return f;
}
static inline void arch_local_irq_restore(unsigned long flags) {
  if (!arch_irqs_disabled_flags(flags))
    emu_irqs_turning_on();
  emu_ctx.irqs_off = arch_irqs_disabled_flags(flags);
}

#define local_irq_save(flags) do { (flags) = arch_local_irq_save(); } while (0)
#define local_irq_restore(flags) arch_local_irq_restore(flags)
#define local_irq_disable() do { emu_ctx.irqs_off = 1; } while (0)
#define local_irq_enable() do { emu_irqs_turning_on(); emu_ctx.irqs_off = 0; } while (0)
#define local_save_flags(flags) do { (flags) = arch_local_save_flags(); } while (0)
#define irqs_disabled() (emu_ctx.irqs_off != 0)
#define irqs_disabled_flags(flags) arch_irqs_disabled_flags(flags)
#define raw_local_irq_save(flags) local_irq_save(flags)
#define raw_local_irq_restore(flags) local_irq_restore(flags)
