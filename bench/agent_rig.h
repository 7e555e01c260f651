// The driver as a backup agent drives it, for the figures that need a
// session: one load of the module, an agent process holding the control
// device, snapshot sessions started and stopped through libzlvagent.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/backup.h"
#include "bench/rig.h"

struct task_struct;

namespace bench {

// The agent process, made once per boot; its command name marks it as the
// driver's agent.
struct task_struct *agent_process();

// The agent's main task: one long-lived task of the agent process that runs
// what it is given, one call at a time. The driver lets a snapshot device
// be opened only by the task that started the session (and what it starts),
// so starts and snapshot reads go through the same task.
class agent_task {
public:
  agent_task();
  agent_task(const agent_task &) = delete;
  agent_task &operator=(const agent_task &) = delete;
  ~agent_task();
  // Runs fn on the task and waits for it.
  void run(const std::function<void()> &fn);

private:
  struct state;
  state *s_;
};

class driver_load {
public:
  driver_load() = default;
  driver_load(const driver_load &) = delete;
  driver_load &operator=(const driver_load &) = delete;
  ~driver_load() { unload(); }

  // insmod, then the agent opens the control device. false on failure
  // (why() says which step).
  bool load();
  // Stops a session still running, closes the control device, rmmod.
  bool unload();

  // StartZV2 on the disk's partition with a worker donated on backing
  // (change tracking with the worker writing the backing file, as the
  // agent's job does), then waits for the worker.
  bool start(live_disk &d, const std::string &backing);
  // StopZV and the worker's exit.
  bool stop();
  bool running() const { return session_ && session_->running(); }
  int id() const { return session_ ? session_->id() : -1; }
  std::string snapshot_path() const;
  // Host sleeps of the donated worker so far (its nvcsw); -1 without one.
  long worker_sleeps() const;
  // StartZV2's reply (times included) of the last session started.
  const snap_shot_request &reply() const { return session_->reply(); }
  // GetSessionError: "" for a healthy session.
  std::string session_error();

  // Takes every queued change record; their number, or -1.
  long drain_records();

  zlvagent::control &control() { return ctl_; }
  // Runs fn on the agent's main task, which made every control call.
  void as_agent(const std::function<void()> &fn);
  const std::string &why() const { return why_; }

private:
  bool loaded_ = false;
  std::unique_ptr<agent_task> main_;
  zlvagent::control ctl_;
  std::unique_ptr<zlvagent::backup_session> session_;
  std::string why_;
};

// Waits until the worker has taken every queued copy (the block layer's
// count of pages queued for it is back to 0), at most 30 s.
bool wait_worker_idle();

}  // namespace bench
