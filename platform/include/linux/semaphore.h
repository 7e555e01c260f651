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
  struct lockdep_map dep_map;
};

// A semaphore that starts at 1 is a lock, and the lock validator sees it as
// one; any other count is a counter and is not validated.
#define __SEMAPHORE_INITIALIZER(name, n)                                                  \
  {.lock = {}, .count = (n), .emu_first = nullptr, .emu_last = nullptr,                  \
   .dep_map = {nullptr, #name, __FILE__, __LINE__, (n) != 1, {}}}
#define DEFINE_SEMAPHORE(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

void __sema_init(struct semaphore *sem, int val, const char *name, const struct lock_class_key *key,
                 const char *file, int line);
#define sema_init(sem, val)                                           \
  do {                                                                \
    static struct lock_class_key __key;                               \
    __sema_init((sem), (val), #sem, &__key, __FILE__, __LINE__);      \
  } while (0)
// Uninterruptible.
void down(struct semaphore *sem, EMU_CALLER);
// 0 when acquired, -EINTR when a signal came first.
int __must_check down_interruptible(struct semaphore *sem, EMU_CALLER);
// 0 when acquired, -EINTR on a fatal signal (SIGKILL).
int __must_check down_killable(struct semaphore *sem, EMU_CALLER);
// 0 when acquired, 1 when the count was 0 (never sleeps).
int __must_check down_trylock(struct semaphore *sem, EMU_CALLER);
// 0 when acquired, -ETIME when timeout jiffies passed first.
int __must_check down_timeout(struct semaphore *sem, long timeout, EMU_CALLER);
void up(struct semaphore *sem, EMU_CALLER);
