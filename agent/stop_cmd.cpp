// `zlv stop ID`: stops a session of the running zlvd, as its agent would.
#include <cstdio>
#include <string>

#include "agent/commands.h"
#include "agent/daemon_cli.h"

namespace zlvagent {

namespace {

using namespace cli;

int run_stop(int id) {
  control ctl;
  if (error e = open_control(&ctl))
    return report(e);
  // The driver answers a stop of an unknown id with success: ask first.
  std::string backing;
  if (ctl.backing_file(id, &backing) < 0)
    return report({NO_DEVICE, "no session " + std::to_string(id) + " (zlv list shows the sessions)"});
  snap_shot_request req{};
  if (ctl.stop_session(id, &req) < 0)
    return report({BUSY, "zlv" + std::to_string(id) + " is open or mounted: the driver refused to stop session " +
                             std::to_string(id)});
  printf("session %d stopped; its backing file was %s\n", id, req.backing_file);
  return OK;
}

} // namespace

void add_stop_command(CLI::App &app, int *status) {
  auto id = std::make_shared<int>(0);
  CLI::App *sub = app.add_subcommand("stop", "stop a session of the running zlvd (it may take 5 s to refuse)");
  sub->add_option("id", *id, "the session's id, N of zlvN")->required()->check(CLI::Range(1, 255));
  sub->final_callback([id, status] { *status = run_stop(*id); });
}

} // namespace zlvagent
