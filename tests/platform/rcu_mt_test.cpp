// Proves RCU and SRCU under real threads: a reader never sees an object
// that was freed (through synchronize, call_rcu or kfree_rcu, on a pointer
// and on a list), a grace period waits for every read side that began
// before it and for none that began later, SRCU domains wait only for their
// own readers, whose read sides may sleep, callbacks run in softirq context
// and rcu_barrier waits for them, and the lock validator's view of SRCU.
#include <gtest/gtest.h>

#include "tests/support/fixture.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <emu/task.h>
#include <linux/delay.h>
#include <linux/hardirq.h>
#include <linux/mutex.h>
#include <linux/rculist.h>
#include <linux/rcupdate.h>
#include <linux/slab.h>
#include <linux/srcu.h>

namespace {

constexpr unsigned long LIVE = 0x11fe;
constexpr unsigned long DEAD = 0xdead;

struct obj {
  unsigned long magic;
  unsigned long value;
  struct list_head list;
  struct rcu_head rcu;
};

obj *new_obj(unsigned long value) {
  obj *o = (obj *)kmalloc(sizeof(obj), GFP_KERNEL);
  o->magic = LIVE;
  o->value = value;
  INIT_LIST_HEAD(&o->list);
  return o;
}

// The object is poisoned before it is freed: a reader that still holds it
// sees DEAD (or ASan sees the use after free).
void kill_obj(obj *o) {
  __atomic_store_n(&o->magic, DEAD, __ATOMIC_RELAXED);
  kfree(o);
}

void kill_obj_cb(struct rcu_head *h) {
  EXPECT_TRUE(in_softirq());
  kill_obj(container_of(h, obj, rcu));
}

DEFINE_STATIC_SRCU(test_srcu);
DEFINE_STATIC_SRCU(other_srcu);

void run_tasks(int n, const std::function<void(int)> &body, std::vector<emu::task_thread> &out) {
  task_struct *p = emu::create_process("readers");
  for (int i = 0; i < n; i++)
    out.push_back(emu::start_task(p, [body, i] { body(i); }));
}

class RcuMtTest : public PlatformTest {};

enum class reclaim { synchronize, callback, kfree, srcu };

struct reclaim_case {
  const char *name;
  reclaim how;
  int readers;
};

void PrintTo(const reclaim_case &c, std::ostream *os) { *os << c.name; }

class RcuReclaim : public RcuMtTest, public ::testing::WithParamInterface<reclaim_case> {};

// Readers follow a published pointer while the writer replaces it again and
// again and reclaims each old object after a grace period.
TEST_P(RcuReclaim, AReaderNeverSeesAFreedObject) {
  const reclaim_case &c = GetParam();
  obj *gp = new_obj(0);
  std::atomic<bool> stop{false};
  std::atomic<long> bad{0}, reads{0};
  std::vector<emu::task_thread> ts;
  run_tasks(c.readers, [&](int i) {
    while (!stop.load()) {
      int idx = 0;
      if (c.how == reclaim::srcu)
        idx = srcu_read_lock(&test_srcu);
      else
        rcu_read_lock();
      obj *o = rcu_dereference(gp);
      unsigned long v = o->value;
      // Stay inside a while, so that grace periods meet readers.
      for (int k = 0; k < 50; k++)
        barrier();
      if (c.how == reclaim::srcu && (i & 1))
        msleep(0);   // SRCU readers may sleep
      if (__atomic_load_n(&o->magic, __ATOMIC_RELAXED) != LIVE || o->value != v)
        bad++;
      if (c.how == reclaim::srcu)
        srcu_read_unlock(&test_srcu, idx);
      else
        rcu_read_unlock();
      reads++;
    }
  }, ts);
  ASSERT_TRUE(zlvtest::await([&] { return reads.load() > 0; }, "the readers to start"));
  for (unsigned long n = 1; n <= 100; n++) {
    obj *old = gp;
    rcu_assign_pointer(gp, new_obj(n));
    switch (c.how) {
    case reclaim::synchronize:
      synchronize_rcu();
      kill_obj(old);
      break;
    case reclaim::callback:
      call_rcu(&old->rcu, kill_obj_cb);
      break;
    case reclaim::kfree:
      kfree_rcu(old, rcu);
      break;
    case reclaim::srcu:
      synchronize_srcu(&test_srcu);
      kill_obj(old);
      break;
    }
  }
  stop = true;
  zlvtest::join_all(ts, "the readers to finish");
  rcu_barrier();
  kill_obj(gp);
  EXPECT_EQ(bad.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Reclaim, RcuReclaim,
                         ::testing::Values(reclaim_case{"synchronize_rcu_4", reclaim::synchronize, 4},
                                           reclaim_case{"synchronize_rcu_12", reclaim::synchronize, 12},
                                           reclaim_case{"call_rcu_8", reclaim::callback, 8},
                                           reclaim_case{"kfree_rcu_8", reclaim::kfree, 8},
                                           reclaim_case{"synchronize_srcu_4", reclaim::srcu, 4},
                                           reclaim_case{"synchronize_srcu_12", reclaim::srcu, 12}),
                         [](const auto &info) { return std::string(info.param.name); });

// A reader held inside its read side: enter() returns once it is in,
// leave() lets it out.
struct held_reader {
  std::atomic<int> state{0};   // 0 starting, 1 inside, 2 told to leave, 3 out
  void enter() { ASSERT_TRUE(zlvtest::await([&] { return state.load() == 1; }, "the reader to enter")); }
  void leave() {
    state = 2;
    ASSERT_TRUE(zlvtest::await([&] { return state.load() == 3; }, "the reader to leave"));
  }
  // Body of the reader's thread; lock/unlock are the flavour's.
  void run(const std::function<void()> &lock, const std::function<void()> &unlock) {
    lock();
    state = 1;
    while (state.load() != 2)
      std::this_thread::yield();
    unlock();
    state = 3;
  }
};

struct flavour_case {
  const char *name;
  bool srcu;
};
void PrintTo(const flavour_case &c, std::ostream *os) { *os << c.name; }

class GracePeriod : public RcuMtTest, public ::testing::WithParamInterface<flavour_case> {
protected:
  std::function<void()> locker(std::atomic<int> &idx) {
    if (GetParam().srcu)
      return [&idx] { idx = srcu_read_lock(&test_srcu); };
    return [] { rcu_read_lock(); };
  }
  std::function<void()> unlocker(std::atomic<int> &idx) {
    if (GetParam().srcu)
      return [&idx] { srcu_read_unlock(&test_srcu, idx.load()); };
    return [] { rcu_read_unlock(); };
  }
  // Moves when a grace period begins (SRCU: when it flips the half that
  // new readers enter).
  unsigned long started() {
    if (GetParam().srcu)
      return test_srcu.completed.load();
    return emu_rcu_started();
  }
  void sync() {
    if (GetParam().srcu)
      synchronize_srcu(&test_srcu);
    else
      synchronize_rcu();
  }
};

// The grace period may not end while a reader that began before it is
// inside; a reader that began after it began does not hold it up.
TEST_P(GracePeriod, WaitsForEarlierReadersAndNotForLaterOnes) {
  held_reader early, late;
  std::atomic<int> idx_early{0}, idx_late{0};
  std::atomic<bool> synced{false};
  std::vector<emu::task_thread> ts;
  run_tasks(1, [&](int) { early.run(locker(idx_early), unlocker(idx_early)); }, ts);
  early.enter();
  unsigned long begun = started();
  run_tasks(1, [&](int) {
    sync();
    synced = true;
  }, ts);
  // A reader that enters once the grace period has begun is a later one.
  ASSERT_TRUE(zlvtest::await([&] { return started() != begun; }, "the grace period to begin"));
  run_tasks(1, [&](int) { late.run(locker(idx_late), unlocker(idx_late)); }, ts);
  late.enter();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(synced.load()) << "the grace period ended under an earlier reader";
  early.leave();
  EXPECT_TRUE(zlvtest::await([&] { return synced.load(); }, "the grace period to end without the later reader"));
  late.leave();
  zlvtest::join_all(ts, "the tasks to finish");
}

// An outer read side still holds the grace period after an inner one ended.
TEST_P(GracePeriod, NestedReadSidesEndAtTheOuterOne) {
  std::atomic<int> state{0}, i1{0}, i2{0};
  std::atomic<bool> synced{false};
  std::vector<emu::task_thread> ts;
  auto lock = locker(i1), unlock = unlocker(i1), lock2 = locker(i2), unlock2 = unlocker(i2);
  run_tasks(1, [&](int) {
    lock();
    lock2();
    unlock2();
    state = 1;
    while (state.load() != 2)
      std::this_thread::yield();
    unlock();
  }, ts);
  ASSERT_TRUE(zlvtest::await([&] { return state.load() == 1; }, "the reader to enter"));
  run_tasks(1, [&](int) {
    sync();
    synced = true;
  }, ts);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(synced.load()) << "the grace period ended inside the outer read side";
  state = 2;
  EXPECT_TRUE(zlvtest::await([&] { return synced.load(); }, "the grace period to end"));
  zlvtest::join_all(ts, "the tasks to finish");
}

INSTANTIATE_TEST_SUITE_P(Flavours, GracePeriod,
                         ::testing::Values(flavour_case{"rcu", false}, flavour_case{"srcu", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// SRCU domains are independent, and their readers may sleep.
TEST_F(RcuMtTest, SrcuWaitsOnlyForItsOwnDomain) {
  held_reader r;
  std::atomic<int> idx{0};
  std::vector<emu::task_thread> ts;
  run_tasks(1, [&](int) {
    r.run([&] { idx = srcu_read_lock(&other_srcu); msleep(1); },
          [&] { srcu_read_unlock(&other_srcu, idx.load()); });
  }, ts);
  r.enter();
  synchronize_srcu(&test_srcu);   // returns although other_srcu has a reader
  synchronize_rcu();              // and so does classic RCU
  r.leave();
  zlvtest::join_all(ts, "the reader to finish");
}

TEST_F(RcuMtTest, SrcuInMemoryOfItsOwn) {
  struct srcu_struct *ss = (struct srcu_struct *)kmalloc(sizeof(*ss), GFP_KERNEL);
  ASSERT_EQ(init_srcu_struct(ss), 0);
  int idx = srcu_read_lock(ss);
  srcu_read_unlock(ss, idx);
  synchronize_srcu(ss);
  cleanup_srcu_struct(ss);
  kfree(ss);
}

// Callbacks run after a grace period, as softirqs: rcu_barrier returns only
// when every one queued before it has run.
TEST_F(RcuMtTest, RcuBarrierWaitsForQueuedCallbacks) {
  static std::atomic<int> ran;
  ran = 0;
  struct cb_obj {
    struct rcu_head rcu;
  };
  unsigned long before = emu_rcu_completed();
  constexpr int N = 64;
  for (int i = 0; i < N; i++) {
    cb_obj *o = (cb_obj *)kmalloc(sizeof(cb_obj), GFP_KERNEL);
    call_rcu(&o->rcu, [](struct rcu_head *h) {
      EXPECT_TRUE(in_softirq());
      EXPECT_TRUE(in_interrupt());
      ran++;
      kfree(container_of(h, cb_obj, rcu));
    });
  }
  rcu_barrier();
  EXPECT_EQ(ran.load(), N);
  EXPECT_GT(emu_rcu_completed(), before);
}

// A callback never runs while a reader that began before it was queued is
// inside.
TEST_F(RcuMtTest, CallbackWaitsForEarlierReader) {
  held_reader r;
  static std::atomic<bool> ran;
  ran = false;
  std::vector<emu::task_thread> ts;
  run_tasks(1, [&](int) { r.run([] { rcu_read_lock(); }, [] { rcu_read_unlock(); }); }, ts);
  r.enter();
  static struct rcu_head head;
  call_rcu(&head, [](struct rcu_head *) { ran = true; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ran.load()) << "the callback ran under an earlier reader";
  r.leave();
  rcu_barrier();
  EXPECT_TRUE(ran.load());
  zlvtest::join_all(ts, "the reader to finish");
}

// A list walked under RCU while entries are added and removed: a reader
// only ever stands on live entries, and the walk ends.
TEST_F(RcuMtTest, ListReadersWalkOnlyLiveEntries) {
  LIST_HEAD(head);
  DEFINE_MUTEX(writers);
  std::atomic<bool> stop{false};
  std::atomic<long> bad{0}, walks{0};
  std::vector<emu::task_thread> ts;
  run_tasks(8, [&](int) {
    while (!stop.load()) {
      obj *o;
      rcu_read_lock();
      list_for_each_entry_rcu(o, &head, list) {
        if (__atomic_load_n(&o->magic, __ATOMIC_RELAXED) != LIVE)
          bad++;
      }
      rcu_read_unlock();
      walks++;
    }
  }, ts);
  ASSERT_TRUE(zlvtest::await([&] { return walks.load() > 0; }, "the readers to start"));
  for (unsigned long n = 0; n < 400; n++) {
    mutex_lock(&writers);
    list_add_tail_rcu(&new_obj(n)->list, &head);
    obj *victim = nullptr;
    if (n % 3 != 0) {
      victim = list_first_entry(&head, obj, list);
      list_del_rcu(&victim->list);
    }
    mutex_unlock(&writers);
    if (victim) {
      if (n % 2)
        kfree_rcu(victim, rcu);
      else {
        synchronize_rcu();
        kill_obj(victim);
      }
    }
  }
  stop = true;
  zlvtest::join_all(ts, "the readers to finish");
  rcu_barrier();
  obj *o, *next;
  list_for_each_entry_safe(o, next, &head, list) {
    list_del(&o->list);
    kill_obj(o);
  }
  EXPECT_EQ(bad.load(), 0);
}

// SRCU read sides nest without a report; a grace period under a lock that
// a read side takes is reported as the deadlock it can become.
TEST_F(RcuMtTest, ValidatorSeesSrcuAsASharedHold) {
  DEFINE_MUTEX(m);
  int a = srcu_read_lock(&test_srcu);
  int b = srcu_read_lock(&test_srcu);
  srcu_read_unlock(&test_srcu, b);
  srcu_read_unlock(&test_srcu, a);
  EXPECT_TRUE(emu::lock_reports().empty());

  a = srcu_read_lock(&test_srcu);
  mutex_lock(&m);
  mutex_unlock(&m);
  srcu_read_unlock(&test_srcu, a);
  mutex_lock(&m);
  synchronize_srcu(&test_srcu);
  mutex_unlock(&m);
  std::vector<std::string> reports = emu::take_lock_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("circular"), std::string::npos) << reports[0];
  emu::take_warnings();
}

using RcuDeathTest = RcuMtTest;

TEST_F(RcuDeathTest, SleepingInAnRcuReadSideIsABug) {
  EXPECT_DEATH(
      {
        rcu_read_lock();
        msleep(1);
      },
      "BUG: sleeping function called from invalid context");
}

TEST_F(RcuDeathTest, SynchronizeInsideAReadSideIsABug) {
  EXPECT_DEATH(
      {
        rcu_read_lock();
        synchronize_rcu();
      },
      "BUG: sleeping function called from invalid context");
}

}  // namespace
