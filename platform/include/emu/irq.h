// The interrupt threads: host threads that play CPUs' hardware interrupts,
// one by default. Functions queued here run in interrupt context:
// in_interrupt() and in_irq() are true, interrupts are disabled, `current`
// is that CPU's idle task (pid 0, "swapper/<cpu>"), and anything that may
// sleep is reported as a BUG. With one thread they run one at a time; with
// several (set_irq_threads), any free thread takes the next due function,
// so completions of one disk spread over them and two callbacks run at
// once, as on a machine whose devices interrupt several CPUs.
//
// A task about to sleep first runs the functions already due itself, in the
// same interrupt context, as an interrupt taken on its CPU just before it
// sleeps: there `current` is that task (as in a real interrupt, whatever
// task it interrupts), not an idle task.
//
// Started by emu::boot(), drained and stopped by emu::shutdown(). Due times
// are on the platform clock (emu/clock.h), so a sped-up clock shortens them.
#pragma once
#include <functional>

namespace emu {

constexpr int kMaxIrqThreads = 16;

// Interrupt threads of the next boot (1..kMaxIrqThreads); call before
// emu::boot(). emu::shutdown() sets it back to 1, so each test chooses.
// Concurrency tests of completion paths use several (4 is plenty).
void set_irq_threads(int n);
// Threads of the running boot (before boot: of the next one).
int irq_threads();

// Runs fn on an interrupt thread and returns when it has run (after every
// already-due function has started). Called on an interrupt thread, it runs
// fn at once.
void run_in_irq(std::function<void()> fn);

// Queues fn to run on an interrupt thread usecs microseconds from now.
// Functions start in order of due time (submission order for equal times),
// so completions arrive later than, and possibly out of, submission order.
void irq_after(unsigned long usecs, std::function<void()> fn);

// Waits until nothing is queued or running on the interrupt threads,
// including what the handlers queue meanwhile. Not on an interrupt thread.
void irq_drain();

// Whether the calling thread is an interrupt thread.
bool on_irq_thread();

// Whether a task about to sleep runs the due functions itself (the
// default); off, only the interrupt threads run them. Tests take either
// path with it.
void set_irq_work_on_block(bool on);

}  // namespace emu
