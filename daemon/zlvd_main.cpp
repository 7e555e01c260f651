// zlvd: zlvdriver as a service to the host's programs. Foreground; the
// kernel log on stderr (or --log FILE); SIGTERM or SIGINT stops it.
#include <grp.h>

#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "daemon/hosting.h"

// Gathers the command line into one zlvd::options and hands it to zlvd::run, or just its state
// directory to zlvd::cleanup; their result is the exit status. Arguments that don't parse or
// resolve return 2 before either is called.
int main(int argc, char **argv) {
  zlvd::options opt;
  std::vector<std::string> mounts;
  bool cleanup = false;

  // The 256 MiB here is plain text: keep it in step with options::default_disk_mib, which no flag
  // sets.
  CLI::App app{"zlvd hosts the emulated kernel with zlvdriver loaded for the host's programs: every block\n"
               "device as a file under STATE/dev, file systems on them mounted through loop devices.\n"
               "With no --disk: a 256 MiB image STATE/disk.img with one partition, ext4 on it, mounted on\n"
               "STATE/mnt. SIGTERM or SIGINT stops it and takes everything down; a second one forces the exit.",
               "zlvd"};
  app.add_option("--state", opt.state_dir, "state directory")->capture_default_str();
  app.add_option("--disk", opt.disks, "a host image file or block device as a disk (sdb, sdc, ...); repeatable");
  app.add_option("--partitions", opt.partitions,
                 "partitions of each --disk (0 to 8): from 1 MiB on, the first takes what the others leave, "
                 "each other an eighth of the disk")
      ->check(CLI::Range(0, 8))
      ->capture_default_str();
  app.add_option("--mount", mounts, "PART:DIR: the device PART (sdb1) mounted on host directory DIR through a "
                                    "loop device with direct I/O; repeatable");
  app.add_flag("--mkfs", opt.mkfs, "a fresh ext4 on each --mount first");
  app.add_option("--log", opt.log_file, "the kernel log to FILE (appended) instead of stderr");
  app.add_flag("--json-log", opt.json_log, "log lines as JSON objects, one per line");
  std::string group;
  app.add_option("--group", group, "the control socket's group (mode 0660); default: root's alone (0600)");
  app.add_flag("--cleanup", cleanup, "take down what a daemon that died left on the host, then exit");
  // CallForHelp derives from ParseError, so its handler must come first, or --help would be
  // reported as an error with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    fprintf(stderr, "zlvd: %s (zlvd --help for the options)\n", e.what());
    return 2;
  }
  for (const std::string &m : mounts) {
    // Splits at the first colon, so the directory may contain more: "sdb1:/mnt/a:b" gives "sdb1"
    // and "/mnt/a:b".
    size_t colon = m.find(':');
    if (colon == 0 || colon == std::string::npos || colon + 1 == m.size()) {
      fprintf(stderr, "zlvd: --mount %s: expected PART:DIR, as sdb1:/mnt/data\n", m.c_str());
      return 2;
    }
    std::string part = m.substr(0, colon);
    // mount_request takes the bare device name, so "/dev/sdb1" is cut to "sdb1".
    if (part.rfind("/dev/", 0) == 0) part = part.substr(5);
    opt.mounts.push_back({part, m.substr(colon + 1)});
  }
  // Without --group, opt.group keeps its (gid_t)-1, meaning root alone.
  if (!group.empty()) {
    struct group *g = getgrnam(group.c_str());
    if (!g) {
      fprintf(stderr, "zlvd: --group %s: no such group\n", group.c_str());
      return 2;
    }
    opt.group = g->gr_gid;
  }
  // Comes after the checks above, so a malformed --mount or unknown --group ends even a --cleanup
  // call with 2.
  if (cleanup) return zlvd::cleanup(opt.state_dir);
  return zlvd::run(opt);
}
