/*
 * Drives one load of the driver from insmod to rmmod on behalf of an emulated agent process.
 * Control calls and session starts and stops are handed as closures to one long-lived task while
 * the caller blocks, so results come back through captured locals. start() works through the
 * control device that load() opened, and unload() undoes whatever is still up. A failing step
 * leaves its text in why_.
 */
#include "bench/agent_rig.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <linux/kdev_t.h>
#include <linux/mmzone.h>
#include <linux/sched.h>

#include <emu/mem.h>
#include <emu/module.h>
#include <emu/task.h>

namespace bench {

namespace {
// The staging buffer the agent's job gives its workers.
constexpr size_t WORKER_BUFFER = 256 * 1024;
}  // namespace

// The kept process is tied to the init task it was made under; when emu::init_task() gives a
// different pointer, a new process is made.
struct task_struct *agent_process() {
  static struct task_struct *agent;
  static struct task_struct *booted_init;
  if (!agent || booted_init != emu::init_task()) {
    agent = emu::create_process(zlvagent::AGENT_COMM);
    booted_init = emu::init_task();
  }
  return agent;
}

struct agent_task::state {
  std::mutex lock;
  std::condition_variable changed;
  const std::function<void()> *job = nullptr;  // posted, not yet done
  bool quit = false;
  emu::task_thread task;
};

agent_task::agent_task() : s_(new state) {
  s_->task = emu::start_task(agent_process(), [s = s_] {
    std::unique_lock<std::mutex> g(s->lock);
    for (;;) {
      s->changed.wait(g, [s] { return s->job || s->quit; });
      if (s->quit)
        return;
      const std::function<void()> *job = s->job;
      // The lock is dropped while the job runs, but job stays set until it returns, which is what
      // keeps run() waiting.
      g.unlock();
      (*job)();
      g.lock();
      s->job = nullptr;
      s->changed.notify_all();
    }
  });
}

agent_task::~agent_task() {
  {
    std::lock_guard<std::mutex> g(s_->lock);
    s_->quit = true;
  }
  s_->changed.notify_all();
  // The task's closure holds the same state pointer, so the state may be deleted only after the
  // join.
  s_->task.join();
  delete s_;
}

// Posts only the address of fn, which stays valid because this call returns after the task has
// cleared job. fn must not call run() on the same task: it would wait for itself.
void agent_task::run(const std::function<void()> &fn) {
  std::unique_lock<std::mutex> g(s_->lock);
  s_->job = &fn;
  s_->changed.notify_all();
  s_->changed.wait(g, [this] { return s_->job == nullptr; });
}

void driver_load::as_agent(const std::function<void()> &fn) {
  if (!main_)
    main_ = std::make_unique<agent_task>();
  main_->run(fn);
}

bool driver_load::load() {
  if (loaded_)
    return true;
  int ret = emu::insmod("zlvdriver");
  if (ret != 0) {
    why_ = "insmod zlvdriver: " + std::to_string(ret);
    return false;
  }
  // Set before the open, so that unload() really does the rmmod if the open fails.
  loaded_ = true;
  as_agent([&] { ret = ctl_.open(); });
  if (ret < 0) {
    why_ = "opening the control device: " + std::to_string(ret);
    unload();
    return false;
  }
  return true;
}

bool driver_load::unload() {
  if (!loaded_)
    return true;
  bool ok = true;
  if (running())
    ok = stop();
  session_.reset();
  // The close needs the agent's task, so main_ is reset after it, and rmmod follows once the
  // device is closed. A failed stop() does not cut this short; it only makes the result false.
  as_agent([&] { ctl_.close(); });
  main_.reset();
  int ret = emu::rmmod("zlvdriver");
  if (ret != 0) {
    why_ = "rmmod zlvdriver: " + std::to_string(ret);
    return false;
  }
  loaded_ = false;
  return ok;
}

bool driver_load::start(live_disk &d, const std::string &backing) {
  if (running() && !stop())
    return false;
  session_ = std::make_unique<zlvagent::backup_session>();
  zlvagent::target t{(int)MAJOR(d.dev), (int)MINOR(d.dev), d.name, d.path};
  long ret = 0;
  as_agent([&] {
    ret = session_->start(&ctl_, agent_process(), t, backing, MODE_CHANGE_TRACKING | USER_SPACE_FILE,
                          WORKER_BUFFER);
  });
  if (ret < 0) {
    why_ = std::string(session_->failed_step()) + ": " + std::to_string(ret);
    return false;
  }
  return true;
}

bool driver_load::stop() {
  if (!running())
    return true;
  long ret = 0;
  as_agent([&] { ret = session_->stop(&ctl_); });
  if (ret < 0) {
    why_ = "StopZV: " + std::to_string(ret);
    return false;
  }
  return true;
}

std::string driver_load::snapshot_path() const { return zlvagent::snapshot_path(id()); }

long driver_load::worker_sleeps() const {
  struct task_struct *t = running() ? session_->donated().task() : nullptr;
  return t ? (long)t->nvcsw.load() : -1;
}

std::string driver_load::session_error() {
  std::string text;
  long ret = 0;
  as_agent([&] { ret = ctl_.session_error(id(), &text); });
  return ret < 0 ? "GetSessionError: " + std::to_string(ret) : text;
}

long driver_load::drain_records() {
  long n = 0;
  as_agent([&] {
    std::vector<change_record_usr_v2> out;
    int tracking = 0;
    n = zlvagent::drain_changes(&ctl_, &out, &tracking);
  });
  return n < 0 ? -1 : n;
}

bool wait_worker_idle() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The deadline is tested only while pages remain, so a late return to 0 still counts as success.
  while (emu::node_page_state(NR_FILE_DIRTY) != 0) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // The last copy taken may still be on its way into the file.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return true;
}

}  // namespace bench
