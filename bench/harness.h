// The benchmark harness: figures, interleaved A/B pairs, medians and
// spreads, the printed table and the JSON file.
//
// A ratio figure runs A and B interleaved (A B, B A, A B ...) in one
// process on the same platform objects, so that a noisy machine moves both
// sides alike; its value is the median of the per-pair ratios A/B. Figures are
// reported, never asserted.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace bench {

// Median and range of a set of samples.
struct stats {
  double median = 0;
  double min = 0;
  double max = 0;
  double q1 = 0, q3 = 0;  // first and third quartiles
  int n = 0;
  // (max - min) / median: how far the samples disagree, 0 for one sample.
  double spread() const;
  // (q3 - q1) / median: the interquartile range against the median, what
  // the table shows (not a confidence interval).
  double iqr() const;
};
stats summarize(std::vector<double> samples);

// One side of a ratio: what was measured and in which unit.
struct side {
  std::string what;
  std::string unit;
  std::vector<double> samples;
  stats s;
};

enum class goal { none, at_least, at_most };

struct figure {
  std::string name;
  std::string unit;
  double value = 0;
  goal target_kind = goal::none;
  double target = 0;
  bool is_ratio = false;
  side a, b;                  // for ratios
  std::vector<double> values; // the per-pair ratios, or the samples of a plain figure
  stats value_stats;
  std::string note;
  nlohmann::json extra = nlohmann::json::object();

  bool has_target() const { return target_kind != goal::none; }
  bool met() const;
  // "met", "missed" or "" (no target).
  std::string verdict() const;
};

struct options {
  bool quick = false;             // tiny sizes: a smoke run, figures meaningless
  int pairs = 7;                  // A/B pairs (and samples of plain figures), at least 5
  std::string json_path = "build/bench.json";
  std::string dir;                // host files; empty: a new directory under TMPDIR
  std::vector<std::string> only;  // suite names; empty: all
  std::string figure_prefix;      // only figures whose name begins so (for profiling)
  bool skips(const std::string &figure) const { return figure.rfind(figure_prefix, 0) != 0; }
};

// Collects the figures of a run.
class report {
public:
  // Notes the machine's load, the time and the tree's commit as the run
  // starts.
  report();
  figure &add(figure f);
  const std::vector<figure> &figures() const { return figures_; }
  void print_table(FILE *out) const;
  // "N of M figures meet their goals" (those with a goal).
  std::string goals_line() const;
  nlohmann::json to_json(const options &opt) const;
  // 0, or -errno when the file cannot be written.
  int write_json(const std::string &path, const options &opt) const;
  // A suite that could not measure says why; the run then fails.
  void fail(const std::string &suite, const std::string &why);
  const std::vector<std::string> &failures() const { return failures_; }
  // A suite this machine cannot run (say, without root) says why; the run
  // does not fail for it.
  void skip(const std::string &suite, const std::string &why);

private:
  std::vector<figure> figures_;
  std::vector<std::string> failures_;
  std::vector<std::string> skipped_;
  double start_ = 0;
  double start_load_[3] = {-1, -1, -1};
  nlohmann::json source_;
};

// One run of a workload: its figure (a rate, a time), or a negative value
// when the run failed.
using run_fn = std::function<double()>;

// Runs opt.pairs pairs of a and b, back to back, and builds a ratio figure
// of the per-pair a/b. Within a pair the order alternates (a b, b a, a b,
// ...), so that whatever the first run of a pair leaves behind (warm
// caches, freed memory) favours neither side. before_pair, when given,
// runs first in each pair (say, to choose the blocks both sides write). A
// failed run ends the figure: nullptr, and the failure is noted in the
// report. nullptr without a run for a figure opt skips.
figure *ratio_figure(report &rep, const options &opt, const std::string &name, const std::string &a_what,
                     const std::string &b_what, const std::string &unit, const run_fn &a, const run_fn &b,
                     const std::function<void(int pair)> &before_pair = nullptr);

// Runs fn opt.pairs times and builds a plain figure of the median.
figure *plain_figure(report &rep, const options &opt, const std::string &name, const std::string &unit,
                     const run_fn &fn);

// Suites register themselves from their own source files (a file dropped
// into bench/ joins the program) and run in ascending order.
struct suite {
  const char *name;
  int order;
  void (*run)(report &rep, const options &opt);
};
void register_suite(const suite &s);
const std::vector<suite> &suites();

struct suite_registrar {
  explicit suite_registrar(const suite &s) { register_suite(s); }
};

// Interrupt threads of the platform the figures run on (emu/irq.h).
constexpr int IRQ_THREADS = 4;

// Throughput helpers.
double seconds_since(double t0);
double now_seconds();

}  // namespace bench
