// The lock validator's view of a lock (every spinlock, mutex, binary
// semaphore and rw_semaphore embeds a lockdep_map).
//
// A lock's class is where it is defined: the init call site for locks set
// up with spin_lock_init, mutex_init, sema_init or init_rwsem (one static
// lock_class_key per call site, as the kernel's macros make), or the lock
// itself for a statically defined one (DEFINE_SPINLOCK, DEFINE_MUTEX, ...).
// A lock in zeroed memory that was never initialised is its own class.
// The validator itself (the dependency graph, the held-lock stacks and the
// reports) is described in emu/lockdep.h.
#pragma once
#include <atomic>
#include <cstdint>

// The call site of a lock operation, as default arguments: it goes into the
// validator's reports.
#define EMU_CALLER const char *file = __builtin_FILE(), int line = __builtin_LINE()

// Only its address matters: it names the class of every lock initialised
// at one call site.
struct lock_class_key {
  char unused;
};

struct lockdep_map {
  const struct lock_class_key *key;   // null: the lock's own address is the key
  const char *name;                   // the expression or variable at the definition site
  const char *file;                   // definition site, or null
  int line;
  int nocheck;                        // not validated (a counting semaphore)
  std::atomic<uint64_t> cache;        // private: boot generation and class index
};

#define STATIC_LOCKDEP_MAP_INIT(lockname) {nullptr, lockname, __FILE__, __LINE__, 0, {}}

// Hooks the lock primitives call. `instance` is the lock; subclass > 0
// gives a distinct class for a nesting the caller declares (the _nested
// forms); read is 1 for a shared hold, 2 for one that may nest in a shared hold of
// its own class (an SRCU read side). Acquire is called before a lock that
// may wait is waited for, so a deadlock is reported before it hangs.
void emu_lockdep_init_map(struct lockdep_map *map, const char *name, const struct lock_class_key *key,
                          const char *file, int line);
void emu_lock_acquire(struct lockdep_map *map, const void *instance, unsigned subclass, int trylock, int read,
                      int spin, const char *file, int line);
void emu_lock_release(struct lockdep_map *map, const void *instance, const char *file, int line);
// Local interrupts are about to be enabled with locks held: every held
// spinlock is then used with interrupts enabled.
void emu_lockdep_irqs_on(const char *file, int line);
// Whether the calling thread holds the lock.
int emu_lockdep_is_held(const void *instance);
void emu_lockdep_assert_held(const void *instance, const char *what, const char *file, int line);

#define lockdep_is_held(lock) emu_lockdep_is_held(lock)
#define lockdep_assert_held(lock) emu_lockdep_assert_held((lock), #lock, __FILE__, __LINE__)
#define lockdep_assert_held_exclusive(lock) lockdep_assert_held(lock)
#define lockdep_assert_held_read(lock) lockdep_assert_held(lock)
#define lockdep_set_class(lock, key) emu_lockdep_init_map(&(lock)->dep_map, #key, (key), __FILE__, __LINE__)
#define lockdep_set_class_and_name(lock, key, name) \
  emu_lockdep_init_map(&(lock)->dep_map, (name), (key), __FILE__, __LINE__)
#define SINGLE_DEPTH_NESTING 1
