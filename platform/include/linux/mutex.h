// Sleeping mutexes (struct mutex) with the checks of the kernel's
// DEBUG_MUTEXES: a task that locks a mutex it already holds is reported as a
// BUG (a certain deadlock), unlocking a mutex one does not hold is a
// WARNING. Released mutexes are handed to the first waiter (FIFO).
//
// mutex_lock* may sleep (might_sleep, need a task); mutex_trylock and
// mutex_unlock never sleep but need a task (the owner) and must not be used
// in interrupt context.
#pragma once
#include <atomic>
#include <linux/compiler.h>
#include <linux/spinlock.h>

struct task_struct;
struct emu_lock_waiter;

struct mutex {
  std::atomic<struct task_struct *> owner;   // null when unlocked
  spinlock_t wait_lock;                      // guards the waiters
  struct emu_lock_waiter *emu_first, *emu_last;
  struct lockdep_map dep_map;
};

#define __MUTEX_INITIALIZER(name) \
  {.owner = {}, .wait_lock = {}, .emu_first = nullptr, .emu_last = nullptr, .dep_map = STATIC_LOCKDEP_MAP_INIT(#name)}
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

void __mutex_init(struct mutex *lock, const char *name, const struct lock_class_key *key, const char *file,
                  int line);
#define mutex_init(lock)                                         \
  do {                                                           \
    static struct lock_class_key __key;                          \
    __mutex_init((lock), #lock, &__key, __FILE__, __LINE__);     \
  } while (0)
static inline void mutex_destroy(struct mutex *) {}
void mutex_lock(struct mutex *lock, EMU_CALLER);
// 0 when acquired, -EINTR when a signal came first.
int __must_check mutex_lock_interruptible(struct mutex *lock, EMU_CALLER);
// 0 when acquired, -EINTR on a fatal signal.
int __must_check mutex_lock_killable(struct mutex *lock, EMU_CALLER);
// A second lock of a class already held, as a nesting the caller declares
// (subclass 1, 2, ... is a class of its own).
void mutex_lock_nested(struct mutex *lock, unsigned subclass, EMU_CALLER);
int __must_check mutex_lock_interruptible_nested(struct mutex *lock, unsigned subclass, EMU_CALLER);
#define mutex_lock_io(lock) mutex_lock(lock)
// 1 when acquired, 0 when held by someone (never sleeps).
int mutex_trylock(struct mutex *lock, EMU_CALLER);
void mutex_unlock(struct mutex *lock, EMU_CALLER);
static inline bool mutex_is_locked(struct mutex *lock) { return lock->owner.load() != nullptr; }
