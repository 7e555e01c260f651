// zlv: the program users run. `zlv run` (the default) is the main job.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <emu/log.h>

#include "agent/cli.h"
#include "agent/commands.h"
#include "agent/job.h"
#include "agent/kept.h"
#include "agent/query_commands.h"
#include "agent/report.h"
#include "host/takedown.h"
// --- real file system mode ---
#include "agent/realfs_job.h"
// --- end of real file system mode ---

namespace {

// Parses the command line and either leaves the work to a subcommand, prints the driver's version,
// or runs the backup job. Subcommands do their work in callbacks during the parse and leave a
// status that ends the program right after it. For the job, the flags are checked together and
// turned into job options, then the reaper and the signal handling are set up before the run
// starts. Progress, log lines and errors go to stderr, so stdout carries the report alone, as text
// or JSON.
constexpr const char *USAGE = "usage: zlv [run] [OPTIONS] (zlv --help for the options)";

int bad_usage(const std::string &what) {
  fprintf(stderr, "zlv: %s; %s\n", what.c_str(), USAGE);
  return zlvagent::cli::EXIT_USAGE;
}

// --log: the kernel's lines on stderr as dmesg prints them, a few times a
// second while the job runs and the rest at its end.
class log_follower {
public:
  log_follower() : mark_(emu::log_mark()), thread_([this] { follow(); }) {}
  ~log_follower() {
    {
      // Setting the flag under the mutex keeps the wake-up from falling between the thread's test
      // of done_ and its wait. After the join only this thread uses mark_, so the last print needs
      // no lock.
      std::lock_guard<std::mutex> g(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    print_new();
  }

private:
  void follow() {
    std::unique_lock<std::mutex> lk(mu_);
    // Wakes every 200 ms to print and leaves the loop as soon as done_ is set, without printing;
    // the destructor prints what is left.
    while (!cv_.wait_for(lk, std::chrono::milliseconds(200), [this] { return done_; }))
      print_new();
  }
  void print_new() {
    for (const emu::timed_log_line &l : emu::log_timed_since(mark_)) {
      fprintf(stderr, "%s\n", zlvagent::dmesg_line(l).c_str());
      // Moves one step per printed line, so the next call begins after the last line shown and
      // none is repeated.
      mark_++;
    }
    fflush(stderr);
  }
  uint64_t mark_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last because members are built in this order: the thread starts at once and uses the
  // mark, mutex, condition variable and flag above it.
  std::thread thread_;
};

// --- the options of `zlv run` ---
struct run_flags {
  zlvagent::job_options opt;
  // Held as the words the parser accepts until check_run_flags turns them into the enums in opt;
  // the job reads only the enums.
  std::string kind = "own", completion = "inline";
  bool json = false, log = false, force = false;
  bool real_fs = false;
};

void add_run_options(CLI::App &app, run_flags &f) {
  using zlvagent::cli::add_decimal;
  using zlvagent::cli::add_whole;
  // The parser keeps references and pointers into f, so f must outlive the parse.
  zlvagent::job_options &opt = f.opt;
  add_whole(app, "--disk-size", &opt.disk_mib, 8, 2048, "size of the disk in MiB (8 to 2048)", "MiB");
  // The range here is only a coarse filter: 3000 passes the parser and is turned down by
  // check_run_flags.
  add_whole(app, "--block-size", &opt.block_size, 1, 65536, "file-system block size: 1024, 2048 or 4096", "N");
  add_whole(app, "--writers", &opt.writers, 1, 64, "application writer tasks (1 to 64)", "N");
  add_decimal(app, "--duration", &opt.duration_s, 0, 600, "seconds of writes before each snapshot (0 to 600)",
              "S");
  app.add_option("--disk-kind", f.kind, "own: the disk has its own request function; mq: multi-queue")
      ->check(CLI::IsMember({"own", "mq"}))
      ->capture_default_str();
  app.add_option("--completion", f.completion, "inline, or irq: completions from the interrupt thread")
      ->check(CLI::IsMember({"inline", "irq"}))
      ->capture_default_str();
  add_whole(app, "--delay-min-us", &opt.delay_min_us, 0, 100000, "shortest interrupt completion delay (us)", "US");
  add_whole(app, "--delay-max-us", &opt.delay_max_us, 0, 100000, "longest interrupt completion delay (us)", "US");
  add_whole(app, "--seed", &opt.seed, 0, UINT64_MAX,
            "seed of the disk's data, each writer's write pattern (offsets, sizes, contents) and the\n"
            "interrupt delays; the same seed repeats these, but how many writes land before each snapshot\n"
            "follows the host's timing, so blocks copied and the incremental's size differ between runs",
            "N");
  app.add_option("--keep", opt.keep_dir,
                 "keep the disk, backing files, images, report, kernel log and change records in DIR (made\n"
                 "when missing, inside an existing directory; default: a temporary directory, removed)")
      ->type_name("DIR");
  app.add_flag("--force", f.force, "with --keep: overwrite the files of an earlier run in DIR");
  add_whole(app, "--write-pause-us", &opt.pause_us, 0, 1000000, "pause between two writes of one writer (us)", "US");
  app.add_flag("--json", f.json, "print the report as one JSON object");
  app.add_flag("--log", f.log, "print the emulated kernel's log to stderr as it comes, with timestamps");
  // --- real file system mode ---
  app.add_flag("--real-fs", f.real_fs,
               "ext4 on the partition through FUSE and loop, frozen for real, the snapshot checked with e2fsck\n"
               "and against the files at the frozen point (needs root, /dev/fuse and loop devices)");
  // --- end of real file system mode ---
}

// What the parser cannot say alone; "" when the options hold together.
std::string check_run_flags(run_flags &f) {
  const zlvagent::job_options &o = f.opt;
  if (o.block_size != 1024 && o.block_size != 2048 && o.block_size != 4096)
    return "--block-size: " + std::to_string(o.block_size) + " is not 1024, 2048 or 4096";
  // Equal bounds are accepted.
  if (o.delay_min_us > o.delay_max_us)
    return "--delay-min-us is above --delay-max-us";
  if (f.force && o.keep_dir.empty())
    return "--force goes with --keep";
  // The parser has already limited both words to two values, so anything but the one tested is the
  // other.
  f.opt.kind = f.kind == "mq" ? zlvagent::disk_kind::multi_queue : zlvagent::disk_kind::own;
  f.opt.completion = f.completion == "irq" ? zlvagent::completion_kind::irq : zlvagent::completion_kind::inline_;
  return "";
}

int run_command(run_flags &f) {
  if (!f.opt.keep_dir.empty()) {
    // Done before the job, so a directory that cannot be used ends the command before any backup
    // work.
    std::string err = zlvagent::cli::prepare_keep_dir(f.opt.keep_dir, f.force);
    if (!err.empty()) {
      fprintf(stderr, "zlv: --keep: %s\n", err.c_str());
      return zlvagent::cli::EXIT_USAGE;
    }
  }
  // --- real file system mode ---
  if (f.real_fs)
    return realfs::run_real_fs(f.opt, f.json);
  // --- end of real file system mode ---

  std::unique_ptr<log_follower> follow;
  if (f.log)
    follow = std::make_unique<log_follower>();
  zlvagent::progress_printer progress(stderr, isatty(STDERR_FILENO) != 0);
  zlvagent::job_report rep = zlvagent::run_job(
      f.opt, [&](const char *step, uint64_t done, uint64_t total) { progress(step, done, total); });
  // Ends the log thread and prints its remaining lines before the report, so that the two do not
  // mix on a terminal. Without --log the pointer is null and this does nothing.
  follow.reset();
  // Both forms are built whichever is printed, because a kept directory receives both.
  std::string text = zlvagent::format_report(rep), json = zlvagent::report_json(rep);
  if (f.json)
    printf("%s\n", json.c_str());
  else
    fputs(text.c_str(), stdout);
  if (!f.opt.keep_dir.empty()) {
    // Failing to store the report is only mentioned on stderr; the exit status still follows the
    // job's own result.
    std::string err = zlvagent::write_kept_report(f.opt.keep_dir, text, json);
    if (!err.empty())
      fprintf(stderr, "zlv: %s\n", err.c_str());
  }
  // An error of several lines is also printed whole on stderr; a one-line error is left to the
  // report.
  if (!rep.ok() && rep.error.find('\n') != std::string::npos)
    fprintf(stderr, "zlv: %s\n", rep.error.c_str());
  return rep.ok() ? zlvagent::cli::EXIT_VERIFIED : zlvagent::cli::EXIT_FAILED;
}
// --- end of the options of `zlv run` ---

}  // namespace

int main(int argc, char **argv) {
  std::string command = "run";
  run_flags flags;
  bool version = false;

  CLI::App app{"zlv runs zlvdriver on the emulated kernel. `run` (the default): a full backup of a mounted\n"
               "partition under live writes, then an incremental from the change records, both verified\n"
               "byte for byte against the images taken at the frozen points.",
               "zlv"};
  app.footer(zlvagent::cli::EXIT_CODES_HELP);
  // The default lets `zlv` and `zlv run` mean the same; another word here fails the parse.
  app.add_option("command", command, "what to do (only: run)")->check(CLI::IsMember({"run"}));
  app.add_flag("--version", version, "print the driver's version and exit");
  add_run_options(app, flags);

  // Subcommands against a running zlvd; each leaves its exit status.
  int query_status = -1;
  app.require_subcommand(0, 1);
  zlvagent::add_status_command(app, &query_status);
  zlvagent::add_list_command(app, &query_status);
  zlvagent::add_log_command(app, &query_status);
  zlvagent::add_backup_command(app, &query_status);
  zlvagent::add_changes_command(app, &query_status);
  zlvagent::add_stop_command(app, &query_status);
  zlvagent::add_unload_command(app, &query_status);

  // The help exceptions derive from ParseError, so they must be caught first; otherwise --help
  // would end as a usage error.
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
  if (version) {
    // An empty version is the sign of failure, and err then holds the reason.
    std::string err, v = zlvagent::driver_version(&err);
    if (v.empty()) {
      fprintf(stderr, "zlv: %s\n", err.c_str());
      return zlvagent::cli::EXIT_FAILED;
    }
    printf("zlv %s\n", v.c_str());
    return zlvagent::cli::EXIT_VERIFIED;
  }
  // Comes after the subcommand and version exits, so these combination rules apply to the job
  // alone.
  std::string err = check_run_flags(flags);
  if (!err.empty())
    return bad_usage(err);
  // The reaper of temporary directories first, in the host's own mount
  // namespace.
  zlvhost::takedown::start_reaper();
  // --- real file system mode ---
  if (flags.real_fs) {
    // Only options present on the command line are gathered; count() stays 0 for one left at its
    // default, so defaults cannot be turned down as unsupported.
    std::vector<std::string> given;
    for (const CLI::Option *o : app.get_options())
      if (o->count() > 0)
        given.push_back(o->get_name());
    err = realfs::unsupported_option(flags.opt, given);
    if (!err.empty())
      return bad_usage(err);
    // A non-zero result becomes the exit status and the job never starts.
    if (int rc = realfs::prepare_host())
      return rc;
  }
  // --- end of real file system mode ---
  // Then, while the program still has one thread: a signal takes down what
  // the run made (its temporary directory, mounts, devices) and ends it
  // with "zlv: interrupted" and 128 + the signal's number.
  zlvhost::takedown::handle_signals("zlv");
  return run_command(flags);
}
