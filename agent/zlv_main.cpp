// zlv: the program users run. `zlv run` (the default) is the main job.
#include <cstdio>
#include <string>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "agent/job.h"
#include "agent/query_commands.h"
#include "agent/report.h"
// --- real file system mode ---
#include "agent/realfs_job.h"
// --- end of real file system mode ---

namespace {

constexpr const char *USAGE = "usage: zlv [run] [OPTIONS] (zlv --help for the options)";

int bad_usage(const std::string &what) {
  fprintf(stderr, "zlv: %s; %s\n", what.c_str(), USAGE);
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  zlvagent::job_options opt;
  std::string command = "run", kind = "own", completion = "inline";
  bool json = false;

  CLI::App app{"zlv runs zlvdriver on the emulated kernel. `run` (the default): a full backup of a mounted\n"
               "partition under live writes, then an incremental from the change records, both verified\n"
               "byte for byte against the images taken at the frozen points.",
               "zlv"};
  app.add_option("command", command, "what to do (only: run)")->check(CLI::IsMember({"run"}));
  app.add_option("--disk-size", opt.disk_mib, "size of the disk in MiB (8 to 2048)")
      ->check(CLI::Range(8, 2048))
      ->capture_default_str();
  app.add_option("--block-size", opt.block_size, "file-system block size: 1024, 2048 or 4096")
      ->check(CLI::IsMember({1024u, 2048u, 4096u}))
      ->capture_default_str();
  app.add_option("--writers", opt.writers, "application writer tasks (1 to 64)")
      ->check(CLI::Range(1, 64))
      ->capture_default_str();
  app.add_option("--duration", opt.duration_s, "seconds of writes before each snapshot (0 to 600)")
      ->check(CLI::Range(0.0, 600.0))
      ->capture_default_str();
  app.add_option("--disk-kind", kind, "own: the disk has its own request function; mq: multi-queue")
      ->check(CLI::IsMember({"own", "mq"}))
      ->capture_default_str();
  app.add_option("--completion", completion, "inline, or irq: completions from the interrupt thread")
      ->check(CLI::IsMember({"inline", "irq"}))
      ->capture_default_str();
  app.add_option("--delay-min-us", opt.delay_min_us, "shortest interrupt completion delay (us)")
      ->check(CLI::Range(0, 100000))
      ->capture_default_str();
  app.add_option("--delay-max-us", opt.delay_max_us, "longest interrupt completion delay (us)")
      ->check(CLI::Range(0, 100000))
      ->capture_default_str();
  app.add_option("--seed", opt.seed, "seed of the data, the writes and the delays")->capture_default_str();
  app.add_option("--keep", opt.keep_dir, "directory that keeps the images (default: a removed temporary one)");
  app.add_option("--write-pause-us", opt.pause_us, "pause between two writes of one writer (us)")
      ->check(CLI::Range(0, 1000000))
      ->capture_default_str();
  app.add_flag("--json", json, "print the report as one JSON object");
  // --- real file system mode ---
  bool real_fs = false;
  app.add_flag("--real-fs", real_fs,
               "ext4 on the partition through FUSE and loop, frozen for real, the snapshot checked with e2fsck\n"
               "and against the files at the frozen point (needs root, /dev/fuse and loop devices)");
  // --- end of real file system mode ---

  // Subcommands against a running zlvd; each leaves its exit status.
  int query_status = -1;
  app.require_subcommand(0, 1);
  zlvagent::add_status_command(app, &query_status);
  zlvagent::add_list_command(app, &query_status);
  zlvagent::add_log_command(app, &query_status);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    return bad_usage(e.what());
  }
  if (query_status >= 0)
    return query_status;
  if (opt.delay_min_us > opt.delay_max_us)
    return bad_usage("--delay-min-us is above --delay-max-us");
  opt.kind = kind == "mq" ? zlvagent::disk_kind::multi_queue : zlvagent::disk_kind::own;
  opt.completion = completion == "irq" ? zlvagent::completion_kind::irq : zlvagent::completion_kind::inline_;
  // --- real file system mode ---
  if (real_fs)
    return realfs::run_real_fs(opt, json);
  // --- end of real file system mode ---

  zlvagent::progress_printer progress(stderr, isatty(STDERR_FILENO) != 0);
  zlvagent::job_report rep = zlvagent::run_job(
      opt, [&](const char *step, uint64_t done, uint64_t total) { progress(step, done, total); },
      [&](const std::string &line) {
        if (!json) {
          printf("kernel: %s\n", line.c_str());
          fflush(stdout);
        }
      });
  if (json)
    printf("%s\n", zlvagent::report_json(rep).c_str());
  else
    fputs(zlvagent::format_report(rep).c_str(), stdout);
  if (!rep.ok() && rep.error.find('\n') != std::string::npos)
    fprintf(stderr, "zlv: %s\n", rep.error.c_str());
  return rep.ok() ? 0 : 1;
}
