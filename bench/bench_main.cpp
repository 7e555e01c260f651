// zlvbench: the cost of the driver, each figure against a baseline measured
// in the same run on the same platform. Prints a table and writes the
// figures as JSON. Reports, never asserts; fails only when a run could not
// measure or left kernel memory allocated.
//
//   zlvbench [--quick] [--pairs N] [--json PATH] [--dir DIR] [--only SUITE,...] [--figure PREFIX]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <CLI/CLI.hpp>

#include <emu/boot.h>
#include <emu/irq.h>
#include <emu/mem.h>

#include "agent/cli.h"
#include "bench/harness.h"
#include "bench/rig.h"
#include "host/takedown.h"

namespace {

constexpr const char *USAGE =
    "usage: zlvbench [--quick] [--pairs N] [--json PATH] [--dir DIR] [--only SUITE,...] [--figure PREFIX]\n"
    "(zlvbench --help lists the options and the suites)";

std::string suite_names() {
  std::string names;
  for (const bench::suite &s : bench::suites())
    names += (names.empty() ? "" : ", ") + std::string(s.name);
  return names;
}

// The directory a path names a file in must exist: a figure file that
// cannot be written is found out before the run, not at its end.
std::string file_in_existing_dir(const std::string &path) {
  if (path.empty())
    return "an empty path";
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty())
    dir = ".";
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec))
    return "no directory " + dir.string() + " to write " + path + " in";
  return "";
}

// 0 when the arguments parse (or --help was asked), else 2 (said on stderr).
int parse(int argc, char **argv, bench::options *opt, bool *help_only) {
  CLI::App app{"zlvbench: the cost of the driver, each figure against a baseline measured in the same run on\n"
               "the same platform. Prints a table, its last line how many figures meet their goals, and writes\n"
               "the figures as JSON. Figures are reported, never asserted: the status is 1 only when a run\n"
               "could not measure or left kernel memory allocated, 2 for a bad option.",
               "zlvbench"};
  app.footer("Suites, in the order they run: " + suite_names() + ".");
  app.add_flag("--quick", opt->quick, "tiny sizes: proves the program runs, the figures mean nothing");
  // An option given twice takes its last value (BENCH_ARGS come after
  // make's own --json).
  const auto last = CLI::MultiOptionPolicy::TakeLast;
  zlvagent::cli::add_whole(app, "--pairs", &opt->pairs, 5, 1000,
                           "interleaved A/B pairs per ratio, samples per plain figure (5 to 1000)")
      ->multi_option_policy(last);
  app.add_option("--json", opt->json_path, "where the figures go")
      ->type_name("PATH")
      ->default_str(opt->json_path)
      ->multi_option_policy(last)
      ->check(CLI::Validator(file_in_existing_dir, ""));
  app.add_option("--dir", opt->dir, "directory for the host files (default: a new one under TMPDIR, removed after)")
      ->type_name("DIR")
      ->multi_option_policy(last)
      ->check(CLI::Validator(
          [](std::string &dir) -> std::string {
            std::error_code ec;
            return std::filesystem::is_directory(dir, ec) ? "" : "no directory " + dir;
          },
          ""));
  app.add_option("--only", opt->only, "run only these suites (comma-separated): " + suite_names())
      ->type_name("SUITE,...")
      ->delimiter(',')
      ->check(CLI::Validator(
          [](std::string &name) -> std::string {
            for (const bench::suite &s : bench::suites())
              if (name == s.name)
                return "";
            return "no suite named \"" + name + "\" (suites: " + suite_names() + ")";
          },
          ""));
  app.add_option("--figure", opt->figure_prefix, "only the figures whose name begins with P (for profiling)")
      ->type_name("P")
      ->multi_option_policy(last);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    *help_only = true;
    app.exit(e);
    return 0;
  } catch (const CLI::ParseError &e) {
    fprintf(stderr, "zlvbench: %s\n%s\n", e.what(), USAGE);
    return 2;
  }
  return 0;
}

bool wanted(const bench::options &opt, const char *name) {
  if (opt.only.empty())
    return true;
  for (const std::string &s : opt.only)
    if (s == name)
      return true;
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  // First, while it has one thread: a signal removes the host files and
  // ends the run with "zlvbench: interrupted".
  zlvhost::takedown::handle_signals("zlvbench");
  bench::options opt;
  bool help_only = false;
  if (int rc = parse(argc, argv, &opt, &help_only))
    return rc;
  if (help_only)
    return 0;
  std::unique_ptr<zlvhost::temp_dir> own_dir;
  if (opt.dir.empty()) {
    own_dir = bench::make_host_dir();
    if (!own_dir->ok()) {
      perror("zlvbench: making a directory for host files");
      return 1;
    }
    opt.dir = own_dir->path();
  }

  bench::report rep;
  // Completions spread over several interrupt threads, as a machine's
  // disks interrupt several CPUs.
  emu::set_irq_threads(bench::IRQ_THREADS);
  emu::boot();
  for (const bench::suite &s : bench::suites()) {
    if (!wanted(opt, s.name))
      continue;
    fprintf(stderr, "zlvbench: %s ...\n", s.name);
    s.run(rep, opt);
  }
  emu::shutdown();
  own_dir.reset();

  int rc = 0;
  if (emu::mem_outstanding() != 0) {
    rep.fail("leak check", "kernel memory left allocated:\n" + emu::mem_report());
    rc = 1;
  }
  if (!rep.failures().empty())
    rc = 1;
  if (opt.quick)
    printf("quick run: sizes too small for the figures to mean anything\n");
  rep.print_table(stdout);
  if (int err = rep.write_json(opt.json_path, opt)) {
    fprintf(stderr, "zlvbench: writing %s: %s\n", opt.json_path.c_str(), strerror(-err));
    rc = 1;
  } else {
    printf("figures written to %s\n", opt.json_path.c_str());
  }
  // Reported, never asserted: the status says whether the run worked.
  printf("%s\n", rep.goals_line().c_str());
  return rc;
}
