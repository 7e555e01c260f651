// Proves the lock validator on one task: an order that closes a cycle is
// reported once with both chains, for every kind of lock; a lock of a class
// already held is reported unless the nesting is declared; a spinlock used
// in interrupt context and with interrupts enabled is reported, whichever
// use comes first; a declared order is enforced and must list its
// directory's locks; and consistent use, trylocks and counting semaphores
// give no report.
#include <gtest/gtest.h>

#include "tests/support/fixture.h"

#include <functional>
#include <string>
#include <vector>

#include <emu/boot.h>
#include <emu/irq.h>
#include <emu/lockdep.h>
#include <emu/log.h>
#include <linux/lockdep.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/semaphore.h>
#include <linux/spinlock.h>

namespace {

class LockdepTest : public PlatformTest {};

bool has(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

// --- circular dependencies, for every kind of lock ---

// Two locks of distinct classes, taken and released through one interface.
struct lock_kind {
  const char *name;
  std::function<void(int)> lock;     // lock(i): take lock i (0 or 1)
  std::function<void(int)> unlock;
};

void PrintTo(const lock_kind &k, std::ostream *os) { *os << k.name; }

DEFINE_SPINLOCK(spin_a);
DEFINE_SPINLOCK(spin_b);
DEFINE_MUTEX(mutex_a);
DEFINE_MUTEX(mutex_b);
DEFINE_SEMAPHORE(sem_a);
DEFINE_SEMAPHORE(sem_b);
DECLARE_RWSEM(rwsem_a);
DECLARE_RWSEM(rwsem_b);

spinlock_t *spins[] = {&spin_a, &spin_b};
struct mutex *mutexes[] = {&mutex_a, &mutex_b};
struct semaphore *sems[] = {&sem_a, &sem_b};
struct rw_semaphore *rwsems[] = {&rwsem_a, &rwsem_b};
unsigned long irq_flags[2];

const lock_kind kinds[] = {
    {"Spinlock", [](int i) { spin_lock(spins[i]); }, [](int i) { spin_unlock(spins[i]); }},
    {"SpinlockIrqsave", [](int i) { spin_lock_irqsave(spins[i], irq_flags[i]); },
     [](int i) { spin_unlock_irqrestore(spins[i], irq_flags[i]); }},
    {"Mutex", [](int i) { mutex_lock(mutexes[i]); }, [](int i) { mutex_unlock(mutexes[i]); }},
    {"Semaphore", [](int i) { down(sems[i]); }, [](int i) { up(sems[i]); }},
    {"RwsemWrite", [](int i) { down_write(rwsems[i]); }, [](int i) { up_write(rwsems[i]); }},
    {"RwsemRead", [](int i) { down_read(rwsems[i]); }, [](int i) { up_read(rwsems[i]); }},
};

class LockdepCycle : public LockdepTest, public ::testing::WithParamInterface<lock_kind> {};

TEST_P(LockdepCycle, InverseOrderIsReportedOnceWithBothChains) {
  const lock_kind &k = GetParam();
  k.lock(0);
  k.lock(1);   // a -> b
  k.unlock(1);
  k.unlock(0);
  EXPECT_TRUE(emu::lock_reports().empty());
  k.lock(1);
  k.lock(0);   // b -> a closes the cycle
  k.unlock(0);
  k.unlock(1);
  std::vector<std::string> r = expect_lock_reports(1, "possible circular locking dependency detected");
  ASSERT_EQ(r.size(), 1u);
  // The new chain (what this task holds, then what it wants) and the one
  // seen before, each with the sites.
  EXPECT_TRUE(has(r[0], "the new chain")) << r[0];
  EXPECT_TRUE(has(r[0], "the existing chain")) << r[0];
  EXPECT_TRUE(has(r[0], "_b  taken at lockdep_test.cpp:")) << r[0];
  EXPECT_TRUE(has(r[0], "-> ")) << r[0];
  EXPECT_TRUE(has(r[0], "_a  wanted at lockdep_test.cpp:")) << r[0];
  EXPECT_TRUE(emu::log_contains_substr("possible circular locking dependency detected"));
  // Seen again: no second report.
  k.lock(1);
  k.lock(0);
  k.unlock(0);
  k.unlock(1);
  EXPECT_TRUE(emu::take_lock_reports().empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, LockdepCycle, ::testing::ValuesIn(kinds),
                         [](const ::testing::TestParamInfo<lock_kind> &i) { return std::string(i.param.name); });

TEST_F(LockdepTest, KindsShareOneGraph) {
  // semaphore -> mutex -> spinlock, then mutex -> semaphore.
  down(&sem_a);
  mutex_lock(&mutex_a);
  spin_lock(&spin_a);
  spin_unlock(&spin_a);
  mutex_unlock(&mutex_a);
  up(&sem_a);
  EXPECT_TRUE(emu::lock_reports().empty());
  mutex_lock(&mutex_a);
  down(&sem_a);
  up(&sem_a);
  mutex_unlock(&mutex_a);
  std::vector<std::string> r = expect_lock_reports(1, "possible circular locking dependency detected");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(has(r[0], "trying to take sem_a")) << r[0];
  EXPECT_TRUE(has(r[0], "while holding mutex_a")) << r[0];
}

TEST_F(LockdepTest, LongerCycleGivesTheWholeExistingChain) {
  DEFINE_SPINLOCK(first);
  DEFINE_SPINLOCK(second);
  DEFINE_SPINLOCK(third);
  spin_lock(&first);
  spin_lock(&second);   // first -> second
  spin_unlock(&second);
  spin_unlock(&first);
  spin_lock(&second);
  spin_lock(&third);    // second -> third
  spin_unlock(&third);
  spin_unlock(&second);
  EXPECT_TRUE(emu::lock_reports().empty());
  spin_lock(&third);
  spin_lock(&first);    // third -> first: first -> second -> third -> first
  spin_unlock(&first);
  spin_unlock(&third);
  std::vector<std::string> r = expect_lock_reports(1, "possible circular locking dependency detected");
  ASSERT_EQ(r.size(), 1u);
  // The existing chain runs from the wanted lock back to the held one.
  size_t f = r[0].find("the existing chain");
  ASSERT_NE(f, std::string::npos) << r[0];
  std::string existing = r[0].substr(f);
  size_t p1 = existing.find("    first");
  size_t p2 = existing.find("-> second");
  size_t p3 = existing.find("-> third");
  EXPECT_NE(p1, std::string::npos) << existing;
  EXPECT_LT(p1, p2) << existing;
  EXPECT_LT(p2, p3) << existing;
  EXPECT_NE(p3, std::string::npos) << existing;
}

TEST_F(LockdepTest, OrderIsByClassNotByInstance) {
  // Two objects initialised at one site share a class: a -> b on the first
  // pair and b -> a on the second is the same inversion.
  struct obj {
    spinlock_t a, b;
  };
  auto init = [](obj *o) {
    spin_lock_init(&o->a);
    spin_lock_init(&o->b);
  };
  obj x, y;
  init(&x);
  init(&y);
  spin_lock(&x.a);
  spin_lock(&x.b);
  spin_unlock(&x.b);
  spin_unlock(&x.a);
  spin_lock(&y.b);
  spin_lock(&y.a);
  spin_unlock(&y.a);
  spin_unlock(&y.b);
  std::vector<std::string> r = expect_lock_reports(1, "possible circular locking dependency detected");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(has(r[0], "&o->a (defined at lockdep_test.cpp:")) << r[0];
}

TEST_F(LockdepTest, ConsistentOrderAndUnrelatedLocksGiveNoReport) {
  DEFINE_SPINLOCK(inner);
  DEFINE_SPINLOCK(other);
  for (int i = 0; i < 3; i++) {
    down(&sem_a);
    mutex_lock(&mutex_a);
    spin_lock(&inner);
    spin_unlock(&inner);
    mutex_unlock(&mutex_a);
    up(&sem_a);
  }
  spin_lock(&inner);   // each alone, and released in another order
  spin_unlock(&inner);
  down(&sem_a);
  mutex_lock(&mutex_a);
  up(&sem_a);
  mutex_unlock(&mutex_a);
  spin_lock(&other);
  spin_unlock(&other);
  spin_lock(&inner);
  spin_lock(&other);   // inner -> other is new but closes nothing
  spin_unlock(&other);
  spin_unlock(&inner);
  EXPECT_TRUE(emu::take_lock_reports().empty());
  std::vector<emu::lock_dependency> deps = emu::lock_dependencies();
  auto seen = [&](const char *held, const char *taken) {
    for (const emu::lock_dependency &d : deps)
      if (d.held == held && d.taken == taken)
        return true;
    return false;
  };
  EXPECT_TRUE(seen("sem_a", "mutex_a"));
  EXPECT_TRUE(seen("mutex_a", "inner"));
  EXPECT_TRUE(seen("inner", "other"));
  EXPECT_FALSE(seen("sem_a", "inner"));   // only the lock on top of the stack
}

TEST_F(LockdepTest, TrylockAddsNoOrderIntoItsLock) {
  DEFINE_SPINLOCK(outer);
  DEFINE_SPINLOCK(tried);
  DEFINE_SPINLOCK(under);
  spin_lock(&outer);
  ASSERT_TRUE(spin_trylock(&tried));   // a trylock cannot wait: no outer -> tried
  spin_lock(&under);                   // but under is taken with both held
  spin_unlock(&under);
  spin_unlock(&tried);
  spin_unlock(&outer);
  spin_lock(&tried);
  spin_lock(&outer);   // tried -> outer: no cycle
  spin_unlock(&outer);
  spin_unlock(&tried);
  EXPECT_TRUE(emu::take_lock_reports().empty());
  spin_lock(&under);
  spin_lock(&outer);   // under -> outer closes outer -> under (seen through the trylock)
  spin_unlock(&outer);
  spin_unlock(&under);
  expect_lock_reports(1, "possible circular locking dependency detected");
}

TEST_F(LockdepTest, CountingSemaphoreIsNotALock) {
  struct semaphore signal;
  sema_init(&signal, 0);
  up(&signal);
  spin_lock(&spin_a);
  spin_unlock(&spin_a);
  down(&signal);   // a counter, taken and given in any order
  up(&signal);
  mutex_lock(&mutex_a);
  down(&signal);
  mutex_unlock(&mutex_a);
  up(&signal);
  down(&signal);
  mutex_lock(&mutex_a);
  mutex_unlock(&mutex_a);
  EXPECT_TRUE(emu::take_lock_reports().empty());
}

TEST_F(LockdepTest, GraphStartsEmptyAtBoot) {
  spin_lock(&spin_a);
  spin_lock(&spin_b);
  spin_unlock(&spin_b);
  spin_unlock(&spin_a);
  EXPECT_FALSE(emu::lock_dependencies().empty());
  emu::shutdown();
  emu::boot();
  EXPECT_TRUE(emu::lock_dependencies().empty());
  spin_lock(&spin_b);
  spin_lock(&spin_a);
  spin_unlock(&spin_a);
  spin_unlock(&spin_b);
  EXPECT_TRUE(emu::take_lock_reports().empty());
}

// --- recursion ---

TEST_F(LockdepTest, TwoLocksOfOneClassNestedAreReported) {
  struct obj {
    spinlock_t lock;
    struct mutex m;
  };
  auto init = [](obj *o) {
    spin_lock_init(&o->lock);
    mutex_init(&o->m);
  };
  obj x, y;
  init(&x);
  init(&y);
  spin_lock(&x.lock);
  spin_lock(&y.lock);
  spin_unlock(&y.lock);
  spin_unlock(&x.lock);
  std::vector<std::string> r = expect_lock_reports(1, "possible recursive locking detected");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(has(r[0], "&o->lock")) << r[0];
  EXPECT_TRUE(has(r[0], "(another lock)")) << r[0];
  mutex_lock(&x.m);
  mutex_lock(&y.m);
  mutex_unlock(&y.m);
  mutex_unlock(&x.m);
  expect_lock_reports(1, "possible recursive locking detected");
}

TEST_F(LockdepTest, DeclaredNestingIsNotReported) {
  struct obj {
    spinlock_t lock;
    struct mutex m;
    struct rw_semaphore sem;
  };
  auto init = [](obj *o) {
    spin_lock_init(&o->lock);
    mutex_init(&o->m);
    init_rwsem(&o->sem);
  };
  obj parent, child;
  init(&parent);
  init(&child);
  unsigned long flags;
  spin_lock_irqsave(&parent.lock, flags);
  spin_lock_nested(&child.lock, SINGLE_DEPTH_NESTING);
  spin_unlock(&child.lock);
  spin_unlock_irqrestore(&parent.lock, flags);
  mutex_lock(&parent.m);
  mutex_lock_nested(&child.m, SINGLE_DEPTH_NESTING);
  mutex_unlock(&child.m);
  mutex_unlock(&parent.m);
  down_write(&parent.sem);
  down_read_nested(&child.sem, SINGLE_DEPTH_NESTING);
  up_read(&child.sem);
  up_write(&parent.sem);
  EXPECT_TRUE(emu::take_lock_reports().empty());
}

TEST_F(LockdepTest, BinarySemaphoreTakenTwiceIsReportedBeforeItHangs) {
  // The second down would sleep for ever; the trylock shows the report
  // comes from the attempt, here made with a semaphore that then succeeds.
  struct semaphore sem;
  sema_init(&sem, 1);
  down(&sem);
  up(&sem);
  sem.count = 2;   // let the second take succeed so the test goes on
  down(&sem);
  down(&sem);
  up(&sem);
  up(&sem);
  std::vector<std::string> r = expect_lock_reports(1, "possible recursive locking detected");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(has(r[0], "(the same lock)")) << r[0];
}

// --- interrupt usage ---

struct irq_case {
  const char *name;
  std::function<void(spinlock_t *)> first, second;
  bool inconsistent;
};

void PrintTo(const irq_case &c, std::ostream *os) { *os << c.name; }

void in_irq_plain(spinlock_t *l) {
  emu::run_in_irq([l] {
    spin_lock(l);
    spin_unlock(l);
  });
}
void irqs_on(spinlock_t *l) {
  spin_lock(l);
  spin_unlock(l);
}
void irqsave(spinlock_t *l) {
  unsigned long f;
  spin_lock_irqsave(l, f);
  spin_unlock_irqrestore(l, f);
}
void irq_forms(spinlock_t *l) {
  spin_lock_irq(l);
  spin_unlock_irq(l);
}
// Taken with interrupts off, then another lock's spin_unlock_irq turns them
// on while l is still held.
void held_while_enabling(spinlock_t *l) {
  static DEFINE_SPINLOCK(nested);
  unsigned long f;
  spin_lock_irqsave(l, f);
  spin_lock_irq(&nested);
  spin_unlock_irq(&nested);
  spin_unlock_irqrestore(l, f);
}
void disabled_then_plain(spinlock_t *l) {
  unsigned long f;
  local_irq_save(f);
  spin_lock(l);
  spin_unlock(l);
  local_irq_restore(f);
}

const irq_case irq_cases[] = {
    {"IrqThenIrqsOn", in_irq_plain, irqs_on, true},
    {"IrqsOnThenIrq", irqs_on, in_irq_plain, true},
    {"IrqThenHeldWhileEnabling", in_irq_plain, held_while_enabling, true},
    {"IrqThenIrqsave", in_irq_plain, irqsave, false},
    {"IrqThenIrqForms", in_irq_plain, irq_forms, false},
    {"IrqThenPlainWithIrqsDisabled", in_irq_plain, disabled_then_plain, false},
    {"IrqsOnOnly", irqs_on, irqs_on, false},
};

class LockdepIrq : public LockdepTest, public ::testing::WithParamInterface<irq_case> {};

TEST_P(LockdepIrq, InterruptUsage) {
  const irq_case &c = GetParam();
  DEFINE_SPINLOCK(lock);
  c.first(&lock);
  EXPECT_TRUE(emu::lock_reports().empty());
  c.second(&lock);
  c.second(&lock);   // at most one report per class
  if (!c.inconsistent) {
    EXPECT_TRUE(emu::take_lock_reports().empty());
    return;
  }
  std::vector<std::string> r = expect_lock_reports(1, "inconsistent lock state");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(has(r[0], "in interrupt context first at lockdep_test.cpp:")) << r[0];
  EXPECT_TRUE(has(r[0], "with interrupts enabled first at lockdep_test.cpp:")) << r[0];
  EXPECT_TRUE(has(r[0], "swapper/0")) << r[0];   // the interrupt thread's task
}

INSTANTIATE_TEST_SUITE_P(Cases, LockdepIrq, ::testing::ValuesIn(irq_cases),
                         [](const ::testing::TestParamInfo<irq_case> &i) { return std::string(i.param.name); });

// --- a declared order ---

const emu::lock_level test_order[] = {
    {"outer_sem", "lockdep_test.cpp", 0},
    {"middle_sem", "lockdep_test.cpp", 1},
    {"leaf_x", "lockdep_test.cpp", 2},
    {"leaf_y", "lockdep_test.cpp", 2},
};

class LockdepOrderTest : public LockdepTest {
protected:
  void TearDown() override {
    declare_driver_lock_order();
    LockdepTest::TearDown();
  }
  // Every lock of this file is under the order, as a driver's are.
  void declare() { emu::lockdep_declare_order("lockdep_test.cpp", test_order, std::size(test_order)); }
};

struct ordered_locks {
  struct semaphore outer_sem, middle_sem;
  spinlock_t leaf_x, leaf_y;
  ordered_locks() {
    sema_init(&outer_sem, 1);
    sema_init(&middle_sem, 1);
    spin_lock_init(&leaf_x);
    spin_lock_init(&leaf_y);
  }
};

TEST_F(LockdepOrderTest, TheDeclaredOrderGivesNoReport) {
  declare();
  ordered_locks l;
  unsigned long f;
  down(&l.outer_sem);
  down(&l.middle_sem);
  spin_lock_irqsave(&l.leaf_x, f);
  spin_unlock_irqrestore(&l.leaf_x, f);
  spin_lock_irqsave(&l.leaf_y, f);
  spin_unlock_irqrestore(&l.leaf_y, f);
  up(&l.middle_sem);
  spin_lock_irqsave(&l.leaf_x, f);   // skipping a level is fine
  spin_unlock_irqrestore(&l.leaf_x, f);
  up(&l.outer_sem);
  EXPECT_TRUE(emu::take_lock_reports().empty());
}

TEST_F(LockdepOrderTest, TakingAgainstTheOrderIsReportedBeforeAnyCycle) {
  declare();
  ordered_locks l;
  down(&l.middle_sem);
  down(&l.outer_sem);   // no cycle yet, but against the order
  up(&l.outer_sem);
  up(&l.middle_sem);
  std::vector<std::string> r = expect_lock_reports(1, "lock order violation");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(has(r[0], "&outer_sem")) << r[0];
  EXPECT_TRUE(has(r[0], "(level 0)")) << r[0];
  EXPECT_TRUE(has(r[0], "(level 1)")) << r[0];
}

TEST_F(LockdepOrderTest, LocksOfOneLevelMustNotNest) {
  declare();
  ordered_locks l;
  unsigned long f;
  spin_lock_irqsave(&l.leaf_x, f);
  spin_lock(&l.leaf_y);
  spin_unlock(&l.leaf_y);
  spin_unlock_irqrestore(&l.leaf_x, f);
  expect_lock_reports(1, "lock order violation");
}

TEST_F(LockdepOrderTest, AnUnlistedLockOfTheDirectoryIsReported) {
  declare();
  struct {
    spinlock_t forgotten;
  } o;
  spin_lock_init(&o.forgotten);
  spin_lock(&o.forgotten);
  spin_unlock(&o.forgotten);
  std::vector<std::string> r = expect_lock_reports(1, "lock class not in the declared order");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(has(r[0], "&o.forgotten")) << r[0];
}

// --- held-lock assertions ---

TEST_F(LockdepTest, AssertHeldWarnsOnlyWhenTheLockIsNotHeld) {
  spin_lock(&spin_a);
  lockdep_assert_held(&spin_a);
  spin_unlock(&spin_a);
  EXPECT_FALSE(emu::log_contains_substr("lockdep_assert_held"));
  lockdep_assert_held(&spin_a);
  expect_warnings(1, "lockdep_assert_held(&spin_a): the lock is not held");
}

}  // namespace
