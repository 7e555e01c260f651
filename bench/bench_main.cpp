// zlvbench: the cost of the driver, each figure against a baseline measured
// in the same run on the same platform. Prints a table and writes the
// figures as JSON. Reports, never asserts; fails only when a run could not
// measure or left kernel memory allocated.
//
//   zlvbench [--quick] [--pairs N] [--json PATH] [--dir DIR] [--only SUITE,...] [--figure PREFIX]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <emu/boot.h>
#include <emu/mem.h>

#include "bench/harness.h"
#include "bench/rig.h"
#include "host/takedown.h"

namespace {

void usage(FILE *out) {
  fprintf(out,
          "usage: zlvbench [--quick] [--pairs N] [--json PATH] [--dir DIR] [--only SUITE,...] [--figure PREFIX]\n"
          "  --quick     tiny sizes: proves the program runs, the figures mean nothing\n"
          "  --pairs N   interleaved A/B pairs per ratio, samples per plain figure (>= 5)\n"
          "  --json PATH where the figures go (default build/bench.json)\n"
          "  --dir DIR   directory for the host files (default: a new one under TMPDIR)\n"
          "  --figure P  only the figures whose name begins with P (for profiling)\n"
          "  --only S    run only these suites:");
  for (const bench::suite &s : bench::suites())
    fprintf(out, " %s", s.name);
  fprintf(out, "\n");
}

// 0 when the arguments parse, else 2 (printed).
int parse(int argc, char **argv, bench::options *opt) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](const char *name) -> const char * {
      if (i + 1 >= argc) {
        fprintf(stderr, "zlvbench: %s needs a value\n", name);
        return nullptr;
      }
      return argv[++i];
    };
    if (a == "--quick") {
      opt->quick = true;
    } else if (a == "--pairs") {
      const char *v = value("--pairs");
      char *end = nullptr;
      long n = v ? strtol(v, &end, 10) : 0;
      if (!v || *end || n < 5 || n > 1000) {
        fprintf(stderr, "zlvbench: --pairs takes a number from 5 to 1000\n");
        return 2;
      }
      opt->pairs = (int)n;
    } else if (a == "--json") {
      const char *v = value("--json");
      if (!v)
        return 2;
      opt->json_path = v;
    } else if (a == "--dir") {
      const char *v = value("--dir");
      if (!v)
        return 2;
      opt->dir = v;
    } else if (a == "--only") {
      const char *v = value("--only");
      if (!v)
        return 2;
      std::string list = v;
      size_t start = 0;
      while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        bool known = false;
        for (const bench::suite &s : bench::suites())
          known |= name == s.name;
        if (!known) {
          fprintf(stderr, "zlvbench: no suite named \"%s\"\n", name.c_str());
          usage(stderr);
          return 2;
        }
        opt->only.push_back(name);
        if (comma == std::string::npos)
          break;
        start = comma + 1;
      }
    } else if (a == "--figure") {
      const char *v = value("--figure");
      if (!v)
        return 2;
      opt->figure_prefix = v;
    } else if (a == "--help" || a == "-h") {
      usage(stdout);
      exit(0);
    } else {
      fprintf(stderr, "zlvbench: unknown argument \"%s\"\n", a.c_str());
      usage(stderr);
      return 2;
    }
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
  if (int rc = parse(argc, argv, &opt))
    return rc;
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
