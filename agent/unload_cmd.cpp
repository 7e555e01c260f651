// `zlv unload`: the driver's Unload command on the running zlvd: every
// session stops, change tracking ends, and no new session starts until the
// daemon loads the driver again.
#include <cstdio>

#include "agent/commands.h"
#include "agent/daemon_cli.h"

namespace zlvagent {

namespace {

using namespace cli;

int run_unload() {
  control ctl;
  if (error e = open_control(&ctl))
    return report(e);
  if (ctl.unload() < 0)
    return report({BUSY, "a snapshot device is open or mounted: the driver could not stop every session "
                         "(it takes no new ones now)"});
  printf("zlvdriver unloaded: every session stopped, change tracking ended; restart zlvd for new sessions\n");
  return OK;
}

} // namespace

void add_unload_command(CLI::App &app, int *status) {
  CLI::App *sub = app.add_subcommand("unload", "stop every session of the running zlvd and end change tracking");
  sub->final_callback([status] { *status = run_unload(); });
}

} // namespace zlvagent
