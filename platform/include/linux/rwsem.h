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
};

#define __RWSEM_INITIALIZER(name) {}
#define DECLARE_RWSEM(name) struct rw_semaphore name = {}

void init_rwsem(struct rw_semaphore *sem);
void down_read(struct rw_semaphore *sem);
// 0 when acquired, -EINTR on a fatal signal.
int __must_check down_read_killable(struct rw_semaphore *sem);
// 1 when acquired, 0 otherwise.
int down_read_trylock(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
int __must_check down_write_killable(struct rw_semaphore *sem);
int down_write_trylock(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);
// Turns the caller's write hold into a read hold, admitting waiting readers.
void downgrade_write(struct rw_semaphore *sem);
#define down_read_nested(sem, subclass) down_read(sem)
#define down_write_nested(sem, subclass) down_write(sem)
// Whether anyone holds it (either side).
int rwsem_is_locked(struct rw_semaphore *sem);
