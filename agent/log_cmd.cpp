// zlv log: the kernel log of the running zlvd so far.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "agent/query_commands.h"
#include "client/zlvclient.h"

namespace zlvagent {

namespace {

// Fetches the daemon's kernel log after a given position and prints it unchanged or as JSON. The
// text arrives in a buffer that run_log has to free on both output paths. The JSON form also
// carries next, which a later call can pass as --since to continue from there.
int run_log(bool json, unsigned long long since) {
  char *text = nullptr;
  unsigned long long next = 0;
  int ret = zlvc_log(nullptr, since, &text, &next);
  if (ret != 0) {
    std::string line;
    int code = query::failure("cannot read the kernel log", ret, &line);
    fprintf(stderr, "zlv: %s\n", line.c_str());
    return code;
  }
  if (!json) {
    fputs(text, stdout);
    free(text);
    return 0;
  }
  // Lines come as "<level>text\n".
  nlohmann::json lines = nlohmann::json::array();
  for (char *p = text; *p != '\0';) {
    // A last line without a newline runs to the terminator, where p then stops and ends the loop.
    char *end = strchr(p, '\n');
    std::string l = end ? std::string(p, (size_t)(end - p)) : std::string(p);
    p = end ? end + 1 : p + strlen(p);
    int level = -1;
    size_t close = l.find('>');
    // "<6>ready" becomes level 6 and "ready", as atoi stops at the bracket. A line without such a
    // prefix keeps its whole text and level -1.
    if (l.size() > 2 && l[0] == '<' && close != std::string::npos) {
      level = atoi(l.c_str() + 1);
      l.erase(0, close + 1);
    }
    lines.push_back({{"level", level}, {"text", l}});
  }
  free(text);
  printf("%s\n", nlohmann::json{{"lines", lines}, {"next", next}}.dump().c_str());
  return 0;
}

} // namespace

void add_log_command(CLI::App &app, int *status) {
  CLI::App *cmd = app.add_subcommand("log", "the running zlvd's kernel log so far, one \"<level>text\" line each");
  auto json = std::make_shared<bool>(false);
  auto since = std::make_shared<unsigned long long>(0);
  cmd->add_flag("--json", *json, "print one JSON object: the lines and the position to ask from next");
  cmd->add_option("--since", *since, "only the lines after this position (a --json answer's \"next\")");
  cmd->callback([status, json, since] { *status = run_log(*json, *since); });
}

} // namespace zlvagent
