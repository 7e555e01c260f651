// spinlock_t and rwlock_t with the kernel's debugging checks built in.
//
// A spinlock is a test-and-set word over std::atomic (acquire on lock,
// release on unlock, so ThreadSanitizer sees the happens-before). Taking one
// raises the caller's preempt count, so anything that may sleep while it is
// held is reported by might_sleep(). Errors that would hang or corrupt a real
// kernel are reported as a BUG (emu_bug) instead:
//   - recursion: the same CPU (thread) takes a spinlock it already holds;
//   - unlocking a lock that is not held, or is held by another CPU;
//   - lockup: waiting for one lock for more than 30 s of host time.
// Every spinlock is also seen by the lock validator (linux/lockdep.h,
// emu/lockdep.h): its class is its definition site, and taking it records
// the order against the locks already held and its interrupt usage.
//
// The all-zero state is an unlocked lock, so a lock inside kzalloc'd memory
// or a static initialised with DEFINE_SPINLOCK needs no constructor.
#pragma once
#include <atomic>
#include <linux/compiler.h>
#include <linux/irqflags.h>
#include <linux/lockdep.h>
#include <linux/preempt.h>

typedef struct spinlock {
  std::atomic<int> locked;           // 1 while held
  std::atomic<const void *> owner;   // &emu_ctx of the holding thread
  struct lockdep_map dep_map;
} spinlock_t;
typedef spinlock_t raw_spinlock_t;

#define __SPIN_LOCK_UNLOCKED(name) {.locked = {}, .owner = {}, .dep_map = STATIC_LOCKDEP_MAP_INIT(#name)}
#define __RAW_SPIN_LOCK_UNLOCKED(name) __SPIN_LOCK_UNLOCKED(name)
#define DEFINE_SPINLOCK(name) spinlock_t name = __SPIN_LOCK_UNLOCKED(name)
#define DEFINE_RAW_SPINLOCK(name) raw_spinlock_t name = __SPIN_LOCK_UNLOCKED(name)

void emu_spin_lock_init(spinlock_t *lock, const char *name, const struct lock_class_key *key, const char *file,
                        int line);
void emu_spin_lock(spinlock_t *lock, const char *file, int line);
void emu_spin_unlock(spinlock_t *lock, const char *file, int line);
int emu_spin_trylock(spinlock_t *lock, const char *file, int line);
void emu_spin_lock_irq(spinlock_t *lock, const char *file, int line);
void emu_spin_unlock_irq(spinlock_t *lock, const char *file, int line);
unsigned long emu_spin_lock_irqsave(spinlock_t *lock, const char *file, int line);
void emu_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags, const char *file, int line);
int emu_spin_trylock_irqsave(spinlock_t *lock, unsigned long *flags, const char *file, int line);
void emu_assert_spin_locked(spinlock_t *lock, const char *file, int line);

#define spin_lock_init(lock)                                         \
  do {                                                               \
    static struct lock_class_key __key;                              \
    emu_spin_lock_init((lock), #lock, &__key, __FILE__, __LINE__);   \
  } while (0)
#define spin_lock(lock) emu_spin_lock((lock), __FILE__, __LINE__)
#define spin_unlock(lock) emu_spin_unlock((lock), __FILE__, __LINE__)
#define spin_trylock(lock) emu_spin_trylock((lock), __FILE__, __LINE__)
#define spin_lock_irq(lock) emu_spin_lock_irq((lock), __FILE__, __LINE__)
#define spin_unlock_irq(lock) emu_spin_unlock_irq((lock), __FILE__, __LINE__)
#define spin_lock_irqsave(lock, flags) \
  do { (flags) = emu_spin_lock_irqsave((lock), __FILE__, __LINE__); } while (0)
#define spin_unlock_irqrestore(lock, flags) \
  emu_spin_unlock_irqrestore((lock), (flags), __FILE__, __LINE__)
#define spin_trylock_irqsave(lock, flags) emu_spin_trylock_irqsave((lock), &(flags), __FILE__, __LINE__)
// No softirqs exist here: _bh behaves as the plain lock.
#define spin_lock_bh(lock) spin_lock(lock)
#define spin_unlock_bh(lock) spin_unlock(lock)
#define spin_is_locked(lock) ((lock)->locked.load() != 0)
#define assert_spin_locked(lock) emu_assert_spin_locked((lock), __FILE__, __LINE__)
#define spin_lock_nested(lock, subclass) emu_spin_lock_nested((lock), (subclass), __FILE__, __LINE__)
#define spin_lock_irqsave_nested(lock, flags, subclass) \
  do { (flags) = emu_spin_lock_irqsave_nested((lock), (subclass), __FILE__, __LINE__); } while (0)
void emu_spin_lock_nested(spinlock_t *lock, unsigned subclass, const char *file, int line);
unsigned long emu_spin_lock_irqsave_nested(spinlock_t *lock, unsigned subclass, const char *file, int line);

#define raw_spin_lock_init(lock) spin_lock_init(lock)
#define raw_spin_lock(lock) spin_lock(lock)
#define raw_spin_unlock(lock) spin_unlock(lock)
#define raw_spin_lock_irq(lock) spin_lock_irq(lock)
#define raw_spin_unlock_irq(lock) spin_unlock_irq(lock)
#define raw_spin_lock_irqsave(lock, flags) spin_lock_irqsave(lock, flags)
#define raw_spin_unlock_irqrestore(lock, flags) spin_unlock_irqrestore(lock, flags)

// Reader-writer spinlock: any number of readers or one writer; a writer
// waits until the readers are gone (readers are not held back by a waiting
// writer, as the kernel's qrwlock in interrupt context). No recursion check
// for readers (recursive read locking is legal).
typedef struct {
  std::atomic<int> cnt;              // readers, or -1 while write-held
  std::atomic<const void *> owner;   // writer's &emu_ctx
} rwlock_t;

#define __RW_LOCK_UNLOCKED(name) {}
#define DEFINE_RWLOCK(name) rwlock_t name = {}

void emu_rwlock_init(rwlock_t *lock);
void emu_read_lock(rwlock_t *lock, const char *file, int line);
void emu_read_unlock(rwlock_t *lock, const char *file, int line);
void emu_write_lock(rwlock_t *lock, const char *file, int line);
void emu_write_unlock(rwlock_t *lock, const char *file, int line);

#define rwlock_init(lock) emu_rwlock_init(lock)
#define read_lock(lock) emu_read_lock((lock), __FILE__, __LINE__)
#define read_unlock(lock) emu_read_unlock((lock), __FILE__, __LINE__)
#define write_lock(lock) emu_write_lock((lock), __FILE__, __LINE__)
#define write_unlock(lock) emu_write_unlock((lock), __FILE__, __LINE__)
#define read_lock_irq(lock) do { local_irq_disable(); read_lock(lock); } while (0)
#define read_unlock_irq(lock) do { read_unlock(lock); local_irq_enable(); } while (0)
#define write_lock_irq(lock) do { local_irq_disable(); write_lock(lock); } while (0)
#define write_unlock_irq(lock) do { write_unlock(lock); local_irq_enable(); } while (0)
#define read_lock_irqsave(lock, flags) do { local_irq_save(flags); read_lock(lock); } while (0)
#define read_unlock_irqrestore(lock, flags) do { read_unlock(lock); local_irq_restore(flags); } while (0)
#define write_lock_irqsave(lock, flags) do { local_irq_save(flags); write_lock(lock); } while (0)
#define write_unlock_irqrestore(lock, flags) do { write_unlock(lock); local_irq_restore(flags); } while (0)
#define read_lock_bh(lock) read_lock(lock)
#define read_unlock_bh(lock) read_unlock(lock)
#define write_lock_bh(lock) write_lock(lock)
#define write_unlock_bh(lock) write_unlock(lock)
