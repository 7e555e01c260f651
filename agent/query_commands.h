// `zlv status`, `zlv list` and `zlv log`: what a running zlvd holds, read
// through its socket (the daemon, its devices, the driver's sessions and
// the kernel log). One source file each; each adds itself to the program's
// parser and, once it has run, leaves its exit status in *status: 0, 1 when
// the daemon or the driver failed a request, 2 when no daemon answers (the
// line names the socket).
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "agent/agent.h"

namespace zlvagent {

void add_status_command(CLI::App &app, int *status);
void add_list_command(CLI::App &app, int *status);
void add_log_command(CLI::App &app, int *status);

namespace query {

// "no zlvd answers at DIR/zlvd.sock (...)" for ret == -ENOENT, else the
// error: the line to print after "zlv: ", and the exit status.
int failure(const std::string &what, long ret, std::string *line);

// The driver's sessions with their texts, through an open control device.
struct session_info {
  session_list record;
  std::string device, backing_file, error;
};
long sessions(control *ctl, std::vector<session_info> *out);

// "4.0 KiB", "256.0 MiB".
std::string bytes_text(unsigned long long bytes);

} // namespace query
} // namespace zlvagent
