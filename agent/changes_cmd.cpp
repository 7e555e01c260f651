// `zlv changes DEVICE [--follow]`: the driver's change records of a device
// of the running zlvd, one JSON object per line: first sector, sector count
// and the time the record was taken from the driver.
//
// The queue is the driver's one queue for every device: records of other
// devices taken here are gone for everyone. The driver discards what is
// queued, and marks its devices' tracking broken, when the last holder of
// the control device closes it.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "agent/backup.h"
#include "agent/commands.h"
#include "agent/daemon_cli.h"

namespace zlvagent {

namespace {

using namespace cli;

constexpr int BATCH = 4096;
constexpr auto POLL = std::chrono::milliseconds(200);

volatile sig_atomic_t stop_following = 0;

void on_signal(int) { stop_following = 1; }

struct changes_options {
  std::string device;
  bool follow = false;
};

double now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int run_changes(const changes_options &o) {
  control ctl;
  device dev;
  if (error e = open_control(&ctl))
    return report(e);
  if (error e = resolve_device(o.device, &dev))
    return report(e);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  bool complete = true, warned = false;
  for (;;) {
    std::vector<change_record_usr_v2> recs;
    int tracking = 1;
    // Unblocked: the fetch returns with what is queued instead of waiting.
    long ret = drain_changes(&ctl, &recs, &tracking, BATCH);
    if (ret < 0)
      return report({FAILED, std::string("fetching change records: ") + strerror((int)-ret)});
    double t = now_s();
    for (const auto &r : recs) {
      if (r.major != dev.major || r.minor != dev.minor)
        continue;
      nlohmann::json j = {{"sector", r.start_sector}, {"count", r.num_sectors}, {"time", t}};
      printf("%s\n", j.dump().c_str());
    }
    fflush(stdout);
    if (!tracking) {
      complete = false;
      if (!warned)
        fprintf(stderr, "zlv: the driver lost change records: tracking of %s is incomplete until its next "
                        "snapshot session\n", dev.name.c_str());
      warned = true;
    }
    if (!o.follow || stop_following)
      break;
    if (recs.empty())
      std::this_thread::sleep_for(POLL);
  }
  return complete ? OK : FAILED;
}

} // namespace

void add_changes_command(CLI::App &app, int *status) {
  auto opt = std::make_shared<changes_options>();
  CLI::App *sub = app.add_subcommand(
      "changes", "print the driver's change records of a device of the running zlvd as JSON lines\n"
                 "(sector, count, time); the driver's queue is shared by every device and every agent");
  sub->add_option("device", opt->device, "the device as the host sees it: sdb1, or a file under DIR/dev")
      ->required();
  sub->add_flag("--follow", opt->follow, "keep printing records as they come, until interrupted");
  sub->final_callback([opt, status] { *status = run_changes(*opt); });
}

} // namespace zlvagent
