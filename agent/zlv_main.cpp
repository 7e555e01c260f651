// zlv: the program users run. `zlv run` (the default) is the main job.
#include <cstdio>
#include <cstring>
#include <string>

#include <emu/boot.h>
#include <emu/log.h>
#include <emu/mem.h>
#include <emu/module.h>
#include <emu/task.h>

#include "agent/agent.h"

namespace {

int usage() {
  fprintf(stderr, "usage: zlv [run]\n  run   boot the platform, load zlvdriver and ask its version\n");
  return 2;
}

// Prints the driver's load banner as it reached the kernel log.
void print_banner() {
  for (const auto &line : emu::log_lines())
    if (line.text.find("zlv driver loaded") != std::string::npos)
      printf("kernel: %s\n", line.text.c_str());
}

int run() {
  emu::boot();
  int ret = emu::insmod("zlvdriver");
  if (ret != 0) {
    fprintf(stderr, "zlv: loading zlvdriver failed: %s\n", strerror(-ret));
    emu::shutdown();
    return 1;
  }
  print_banner();

  int status = 0;
  task_struct *agent = emu::create_process(zlvagent::AGENT_COMM);
  emu::run_in_process(agent, [&] {
    zlvagent::control ctl;
    int err = ctl.open();
    if (err < 0) {
      fprintf(stderr, "zlv: cannot open %s: %s\n", zlvagent::CONTROL_NODE, strerror(-err));
      status = 1;
      return;
    }
    version_info vi{};
    err = ctl.get_version(&vi);
    if (err < 0) {
      fprintf(stderr, "zlv: GetVersion failed: %s\n", strerror(-err));
      status = 1;
    } else {
      printf("zlvdriver %s\n", zlvagent::version_string(vi).c_str());
    }
    ctl.close();
  });
  emu::exit_process(agent);

  ret = emu::rmmod("zlvdriver");
  if (ret != 0) {
    fprintf(stderr, "zlv: unloading zlvdriver failed: %s\n", strerror(-ret));
    status = 1;
  }
  emu::shutdown();
  // The driver must give back everything it took.
  if (emu::mem_outstanding() != 0) {
    fprintf(stderr, "zlv: kernel memory left allocated:\n%s\n", emu::mem_report().c_str());
    status = 1;
  }
  return status;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2 || strcmp(argv[1], "run") == 0)
    return run();
  return usage();
}
