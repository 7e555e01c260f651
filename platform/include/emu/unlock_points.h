// Stop points for tests: a function run by the task that has just released
// a given spinlock. A path that gives a lock back between two of its steps
// (a claim cleared, a lookup made) can so be held at that place while the
// test shows what another task sees there, every run alike, instead of
// hoping that repetition under load meets the window.
#pragma once
#include <functional>

struct spinlock;

namespace emu {

// fn runs after each release of lock by spin_unlock, spin_unlock_irq or
// spin_unlock_irqrestore, once the lock, the interrupt state and the
// preempt count are given back: in the releasing task, in whatever context
// that task is in (an interrupt thread's completion included), before the
// unlock returns. It runs until it returns true (the point is then spent)
// or the point is removed. A point runs in one task at a time: a release
// while it runs elsewhere passes it by, as do the releases fn makes itself.
// Returns the point's id.
int add_unlock_point(const struct spinlock *lock, std::function<bool()> fn);
// Removes a point, spent or not; waits while its fn runs (never call it
// from that fn). After it returns the fn is not running and never runs
// again.
void remove_unlock_point(int id);

}  // namespace emu
