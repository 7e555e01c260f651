// zlv list: the driver's session listing, through a running zlvd.
#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "agent/query_commands.h"

namespace zlvagent {

namespace {

// Prints the driver's sessions as a table or as one JSON object. run_list fetches them into a
// local vector and closes the control before it prints, so the output needs no open connection. A
// nonzero result from the open or the query goes to query::failure, which supplies both the
// message and the exit status. The subcommand's callback stores run_list's result in *status.
int run_list(bool json) {
  std::string line;
  control ctl;
  long ret = ctl.open_daemon(nullptr);
  std::vector<query::session_info> sessions;
  if (ret == 0)
    ret = query::sessions(&ctl, &sessions);
  ctl.close();
  if (ret != 0) {
    int code = query::failure("cannot list the driver's sessions", ret, &line);
    fprintf(stderr, "zlv: %s\n", line.c_str());
    return code;
  }
  if (json) {
    nlohmann::json list = nlohmann::json::array();
    // Each pair of seconds and nanoseconds becomes one integer: 2 s and 5 ns give 2000000005.
    for (const query::session_info &s : sessions)
      list.push_back({{"id", s.record.id},
                      {"device", s.device},
                      {"backing_file", s.backing_file},
                      {"block_size", s.record.block_size},
                      {"mode", s.record.mode},
                      {"time", s.record.time},
                      {"freeze_wait_ns", s.record.sec_get_freez * 1000000000ull + s.record.nsec_get_freez},
                      {"frozen_ns", s.record.sec_froze * 1000000000ull + s.record.nsec_froze},
                      {"error", s.error},
                      {"failed", s.record.error != 0}});
    // With no sessions this prints an object with an empty array, so a JSON reader never meets the
    // "no sessions" text.
    printf("%s\n", nlohmann::json{{"sessions", list}}.dump().c_str());
    return 0;
  }
  if (sessions.empty()) {
    printf("no sessions\n");
    return 0;
  }
  printf("%-6s %-16s %-6s %-5s %-10s %s\n", "id", "device", "block", "mode", "state", "backing file");
  for (const query::session_info &s : sessions)
    printf("zlv%-3d %-16s %-6llu %-5d %-10s %s\n", s.record.id, s.device.c_str(),
           (unsigned long long)s.record.block_size, s.record.mode, s.record.error != 0 ? "failed" : "healthy",
           s.backing_file.c_str());
  // A second pass keeps the error texts below the table, clear of its columns. A failed session
  // without a text shows only as "failed" above.
  for (const query::session_info &s : sessions)
    if (s.record.error != 0 && !s.error.empty())
      printf("zlv%d failed: %s\n", s.record.id, s.error.c_str());
  return 0;
}

} // namespace

void add_list_command(CLI::App &app, int *status) {
  CLI::App *cmd = app.add_subcommand("list", "the driver's sessions, through the running zlvd");
  // Shared because the callback runs after this function has returned; the parser and the callback
  // use the same bool.
  auto json = std::make_shared<bool>(false);
  cmd->add_flag("--json", *json, "print one JSON object");
  cmd->callback([status, json] { *status = run_list(*json); });
}

} // namespace zlvagent
