// The `zlv` subcommands that work against a running zlvd, one source file
// each. Each adds itself to the program's parser; once it has run, *status
// holds its exit status (agent/daemon_cli.h lists them).
#pragma once

#include <CLI/CLI.hpp>

namespace zlvagent {

void add_backup_command(CLI::App &app, int *status);
void add_changes_command(CLI::App &app, int *status);
void add_stop_command(CLI::App &app, int *status);
void add_unload_command(CLI::App &app, int *status);

} // namespace zlvagent
