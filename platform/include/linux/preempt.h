// Preemption and interrupt-context accounting.
//
// Each host thread that runs kernel code is one "CPU" with its own context:
// a preempt count laid out as the kernel's (preempt-disable depth in bits
// 0-7, softirq 8-15, hardirq 16-19, NMI 20) and a local-interrupts-disabled
// flag. The context lives in thread-local storage, next to `current`, so it
// also works on a thread that is not bound to a task (the checks of the
// spinlocks need no task). The interrupt thread (emu/irq.h) runs its
// handlers with HARDIRQ_OFFSET added and interrupts disabled.
#pragma once
#include <linux/compiler.h>

struct task_struct;

// The per-thread execution context. Private to the platform: read it through
// the functions below.
struct emu_cpu_ctx {
  int preempt_count;
  int irqs_off;               // local interrupts disabled
  struct task_struct *task;   // current, or null on an unbound thread
  int cpu;                    // small id for reports ("CPU#n")
  int held_locks;             // depth of the lock validator's held-lock stack
};
extern thread_local constinit struct emu_cpu_ctx emu_ctx;

#define PREEMPT_BITS 8
#define SOFTIRQ_BITS 8
#define HARDIRQ_BITS 4
#define NMI_BITS 1
#define PREEMPT_SHIFT 0
#define SOFTIRQ_SHIFT (PREEMPT_SHIFT + PREEMPT_BITS)
#define HARDIRQ_SHIFT (SOFTIRQ_SHIFT + SOFTIRQ_BITS)
#define NMI_SHIFT (HARDIRQ_SHIFT + HARDIRQ_BITS)
#define __IRQ_MASK(x) ((1UL << (x)) - 1)
#define PREEMPT_MASK (__IRQ_MASK(PREEMPT_BITS) << PREEMPT_SHIFT)
#define SOFTIRQ_MASK (__IRQ_MASK(SOFTIRQ_BITS) << SOFTIRQ_SHIFT)
#define HARDIRQ_MASK (__IRQ_MASK(HARDIRQ_BITS) << HARDIRQ_SHIFT)
#define NMI_MASK (__IRQ_MASK(NMI_BITS) << NMI_SHIFT)
#define PREEMPT_OFFSET (1UL << PREEMPT_SHIFT)
#define SOFTIRQ_OFFSET (1UL << SOFTIRQ_SHIFT)
#define HARDIRQ_OFFSET (1UL << HARDIRQ_SHIFT)
#define NMI_OFFSET (1UL << NMI_SHIFT)
#define SOFTIRQ_DISABLE_OFFSET (2 * SOFTIRQ_OFFSET)

static inline int preempt_count(void) { return emu_ctx.preempt_count; }

#define hardirq_count() (preempt_count() & HARDIRQ_MASK)
#define softirq_count() (preempt_count() & SOFTIRQ_MASK)
#define irq_count() (preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK))
#define in_irq() (hardirq_count() != 0)
#define in_softirq() (softirq_count() != 0)
#define in_interrupt() (irq_count() != 0)
#define in_serving_softirq() ((softirq_count() & SOFTIRQ_OFFSET) != 0)
#define in_nmi() ((preempt_count() & NMI_MASK) != 0)
#define in_task() (!(preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_OFFSET)))
#define in_atomic() (preempt_count() != 0)

// Underflow is a bug the kernel reports; checked out of line.
void emu_preempt_count_underflow(void);

static inline void preempt_count_add(int n) { emu_ctx.preempt_count += n; }
static inline void preempt_count_sub(int n) {
  emu_ctx.preempt_count -= n;
  if (unlikely(emu_ctx.preempt_count < 0))
    emu_preempt_count_underflow();
}

#define preempt_disable() preempt_count_add(1)
#define preempt_enable() preempt_count_sub(1)
#define preempt_enable_no_resched() preempt_count_sub(1)
#define preempt_disable_notrace() preempt_count_add(1)
#define preempt_enable_notrace() preempt_count_sub(1)
#define preemptible() (preempt_count() == 0 && !emu_ctx.irqs_off)

// Processors: CPU 0 is the interrupt thread's; every other thread that gets
// bound to a task is given one of 1..NR_CPUS-1 (round robin, so two threads
// may share a number: it is for reports and per-CPU indexing only).
#define NR_CPUS 64

// The processor the caller runs on (stable per thread).
static inline int raw_smp_processor_id(void) { return emu_ctx.cpu; }
#define smp_processor_id() raw_smp_processor_id()
#define get_cpu() ({ preempt_disable(); smp_processor_id(); })
#define put_cpu() preempt_enable()

