// The lock validator, as tests and tools see it.
//
// Every spinlock, mutex, rw_semaphore and binary semaphore (one that starts
// at 1) has a class: its definition site (linux/lockdep.h). Each thread
// keeps the stack of locks it holds; taking a lock records, once per pair,
// that its class is taken while the class on top of the stack is held
// (and, when that one was a trylock, the ones below it too). The pairs form
// a graph of the orders ever seen, since the last boot. Reports, each a
// WARNING (emu_warn) followed by its detail lines in the kernel log, made
// the first time the condition is seen and before the lock is waited for:
//   "possible circular locking dependency detected": the new pair closes a
//     cycle; the report gives the two chains, this task's held locks up to
//     the lock it wants, and the order seen before that leads back;
//   "possible recursive locking detected": a lock is taken while a lock of
//     the same class is held (the _nested forms declare a nesting);
//   "inconsistent lock state": a spinlock class is taken in interrupt
//     context and also with interrupts enabled (taken so, or held while
//     interrupts are enabled), with the first site of each use;
//   "lock order violation": two classes of a declared order (below) are
//     taken against it;
//   "lock class not in the declared order": a class defined under the
//     declared order's directory that the order does not list.
// Every report is also kept here until taken; the test fixtures fail every
// test that ends with one it did not take.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace emu {

// One entry of a declared order: the classes whose name ends with `name`
// (the last identifier of the expression at the definition site, e.g.
// "users_lock" for spin_lock_init(&cs->users_lock)) and whose definition
// file's path holds `file`. A lock may be taken while holding only locks of
// lower levels; locks of one level never nest.
struct lock_level {
  const char *name;
  const char *file;
  int level;
};

// Holds the checker to an order: classes defined in files whose path holds
// `dir` must be listed. Replaces an earlier order; kept across boots.
void lockdep_declare_order(const char *dir, const lock_level *levels, size_t n);
void lockdep_clear_order();

std::vector<std::string> lock_reports();
std::vector<std::string> take_lock_reports();

// The graph since boot, for tests: each pair as "held -> taken" with the
// class names.
struct lock_dependency {
  std::string held;
  std::string taken;
};
std::vector<lock_dependency> lock_dependencies();

}  // namespace emu
