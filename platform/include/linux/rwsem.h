// Reader-writer semaphores (struct rw_semaphore), queued FIFO as 4.18's:
// a reader waits when a writer holds the lock or anyone is already waiting;
// on release the head of the queue is granted (a writer alone, or the run of
// readers at the head together).
//
// down_read/down_write* may sleep (might_sleep, need a task); the trylocks
// and the ups never sleep. A task that takes either side while it holds
// the write side is reported as a BUG (a certain deadlock).
#pragma once
#include <linux/compiler.h>
#include <linux/spinlock.h>

struct task_struct;
struct emu_lock_waiter;

struct rw_semaphore {
  spinlock_t wait_lock;               // guards everything below
  int readers;                        // active readers
  struct task_struct *writer;         // active writer, or null
  struct emu_lock_waiter *emu_first, *emu_last;
  struct lockdep_map dep_map;
};

#define __RWSEM_INITIALIZER(name)                                                                    \
  {.wait_lock = {}, .readers = 0, .writer = nullptr, .emu_first = nullptr, .emu_last = nullptr, \
   .dep_map = STATIC_LOCKDEP_MAP_INIT(#name)}
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

void __init_rwsem(struct rw_semaphore *sem, const char *name, const struct lock_class_key *key, const char *file,
                  int line);
#define init_rwsem(sem)                                          \
  do {                                                           \
    static struct lock_class_key __key;                          \
    __init_rwsem((sem), #sem, &__key, __FILE__, __LINE__);       \
  } while (0)
void down_read(struct rw_semaphore *sem, EMU_CALLER);
// 0 when acquired, -EINTR on a fatal signal.
int __must_check down_read_killable(struct rw_semaphore *sem, EMU_CALLER);
// 1 when acquired, 0 otherwise.
int down_read_trylock(struct rw_semaphore *sem, EMU_CALLER);
void up_read(struct rw_semaphore *sem, EMU_CALLER);
void down_write(struct rw_semaphore *sem, EMU_CALLER);
int __must_check down_write_killable(struct rw_semaphore *sem, EMU_CALLER);
int down_write_trylock(struct rw_semaphore *sem, EMU_CALLER);
void up_write(struct rw_semaphore *sem, EMU_CALLER);
// A second lock of a class already held, as a nesting the caller declares
// (subclass 1, 2, ... is a class of its own).
void down_read_nested(struct rw_semaphore *sem, int subclass, EMU_CALLER);
void down_write_nested(struct rw_semaphore *sem, int subclass, EMU_CALLER);
// Turns the caller's write hold into a read hold, admitting waiting readers.
void downgrade_write(struct rw_semaphore *sem, EMU_CALLER);
// Whether anyone holds it (either side).
int rwsem_is_locked(struct rw_semaphore *sem);
