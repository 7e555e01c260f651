// zlv status: the daemon, the driver's version, the devices with their
// sizes, the sessions.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "agent/query_commands.h"
#include "client/zlvclient.h"

namespace zlvagent {

namespace {

// Answers `zlv status` from two sources: the daemon's status text, parsed as JSON, and, when that
// text says the driver is loaded, a control connection that gives the version and the session
// records. Both are gathered before the first line goes to stdout, so a failed step prints to
// stderr alone. The driver's answers are merged into the daemon's object for --json, while the
// text form prints the same data line by line. The exit status reaches the caller through the
// pointer stored in the subcommand's callback.
nlohmann::json session_json(const query::session_info &s) {
  return {{"id", s.record.id},
          {"device", s.device},
          {"backing_file", s.backing_file},
          {"block_size", s.record.block_size},
          {"mode", s.record.mode},
          {"error", s.error},
          {"failed", s.record.error != 0}};
}

int run_status(bool json) {
  std::string line;
  char *text = nullptr;
  int ret = zlvc_status(nullptr, &text);
  if (ret != 0) {
    int code = query::failure("cannot read the daemon's status", ret, &line);
    fprintf(stderr, "zlv: %s\n", line.c_str());
    return code;
  }
  // With exceptions off, malformed text parses to a discarded value, which is not an object
  // either, so the one check below catches both cases.
  nlohmann::json st = nlohmann::json::parse(text, nullptr, false);
  free(text);
  if (!st.is_object()) {
    fprintf(stderr, "zlv: the daemon's status is not JSON\n");
    return 1;
  }
  // With the driver unloaded (zlv unload) the daemon still answers.
  bool loaded = st["driver"].value("loaded", false);
  version_info vi{};
  std::vector<query::session_info> sessions;
  if (loaded) {
    // Each step runs only while got is 0, so got keeps the first failure; the close comes before
    // the test so that both outcomes pass through it.
    control ctl;
    long got = ctl.open_daemon(nullptr);
    if (got == 0)
      got = ctl.get_version(&vi);
    if (got == 0)
      got = query::sessions(&ctl, &sessions);
    ctl.close();
    if (got != 0) {
      int code = query::failure("cannot ask the driver", got, &line);
      fprintf(stderr, "zlv: %s\n", line.c_str());
      return code;
    }
    st["driver"]["version"] = version_string(vi);
  }
  // An explicit array makes a daemon without sessions print [] rather than null.
  nlohmann::json list = nlohmann::json::array();
  for (const query::session_info &s : sessions)
    list.push_back(session_json(s));
  st["sessions"] = list;
  if (json) {
    printf("%s\n", st.dump().c_str());
    return 0;
  }
  const nlohmann::json &d = st["daemon"];
  printf("zlvd: pid %d, state %s, up %.1f s, %d control device open(s)\n", d.value("pid", 0),
         d.value("state_dir", std::string()).c_str(), d.value("uptime_s", 0.0), d.value("control_opens", 0));
  if (loaded)
    printf("driver: zlvdriver %s\n", version_string(vi).c_str());
  else
    printf("driver: not loaded\n");
  printf("devices:\n");
  for (const nlohmann::json &dev : st["devices"])
    printf("  %-8s %12s  (%u,%u)%s\n", dev.value("name", std::string()).c_str(),
           query::bytes_text(dev.value("bytes", 0ull)).c_str(), dev.value("major", 0u), dev.value("minor", 0u),
           dev.value("read_only", false) ? "  read-only" : "");
  printf("sessions: %zu\n", sessions.size());
  for (const query::session_info &s : sessions)
    printf("  zlv%d  %s  block %llu  mode %d  %s\n", s.record.id, s.device.c_str(),
           (unsigned long long)s.record.block_size, s.record.mode,
           s.record.error != 0 ? ("failed: " + s.error).c_str() : "healthy");
  return 0;
}

} // namespace

void add_status_command(CLI::App &app, int *status) {
  CLI::App *cmd = app.add_subcommand(
      "status", "the running zlvd: the daemon, the driver's version, the devices with their sizes, the sessions");
  // The parser writes the flag after this function has returned; the callback's copy of the
  // pointer keeps it alive until then.
  auto json = std::make_shared<bool>(false);
  cmd->add_flag("--json", *json, "print one JSON object");
  cmd->callback([status, json] { *status = run_status(*json); });
}

} // namespace zlvagent
