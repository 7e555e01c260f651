// The interrupt thread: one host thread that plays one CPU's hardware
// interrupts. Functions queued here run one at a time, never concurrently,
// in interrupt context: in_interrupt() and in_irq() are true, interrupts
// are disabled, `current` is the idle task (pid 0, "swapper/0"), and
// anything that may sleep is reported as a BUG.
//
// Started by emu::boot(), drained and stopped by emu::shutdown(). Due times
// are on the platform clock (emu/clock.h), so a sped-up clock shortens them.
#pragma once
#include <functional>

namespace emu {

// Runs fn on the interrupt thread and returns when it has run (after every
// already-due function). Called on the interrupt thread, it runs fn at once.
void run_in_irq(std::function<void()> fn);

// Queues fn to run on the interrupt thread usecs microseconds from now.
// Functions run in order of due time (submission order for equal times), so
// completions arrive later than, and possibly out of, submission order.
void irq_after(unsigned long usecs, std::function<void()> fn);

// Waits until nothing is queued or running on the interrupt thread,
// including what the handlers queue meanwhile. Not on the interrupt thread.
void irq_drain();

// Whether the calling thread is the interrupt thread.
bool on_irq_thread();

}  // namespace emu
