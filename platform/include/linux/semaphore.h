// Counting semaphores (struct semaphore), with the kernel's FIFO hand-off:
// up() with sleepers gives the count straight to the first of them.
//
// down, down_interruptible, down_killable and down_timeout may sleep (they
// call might_sleep() and need a task); down_trylock and up never sleep and
// may be called from any context, interrupts included.
#pragma once
#include <linux/compiler.h>
#include <linux/spinlock.h>

struct emu_lock_waiter;

struct semaphore {
  spinlock_t lock;                   // guards count and the waiters
  unsigned int count;
  struct emu_lock_waiter *emu_first, *emu_last;  // FIFO of sleepers
};

#define __SEMAPHORE_INITIALIZER(name, n) { .lock = {}, .count = (n), .emu_first = nullptr, .emu_last = nullptr }
#define DEFINE_SEMAPHORE(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

void sema_init(struct semaphore *sem, int val);
// Uninterruptible.
void down(struct semaphore *sem);
// 0 when acquired, -EINTR when a signal came first.
int __must_check down_interruptible(struct semaphore *sem);
// 0 when acquired, -EINTR on a fatal signal (SIGKILL).
int __must_check down_killable(struct semaphore *sem);
// 0 when acquired, 1 when the count was 0 (never sleeps).
int __must_check down_trylock(struct semaphore *sem);
// 0 when acquired, -ETIME when timeout jiffies passed first.
int __must_check down_timeout(struct semaphore *sem, long timeout);
void up(struct semaphore *sem);
