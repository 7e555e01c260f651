/*
 * Turns repeated measurements into figures and reports them. Suites register themselves before
 * main, which walks them in order and passes each the same report; a suite calls ratio_figure or
 * plain_figure, which run its closures, summarize the samples and add a figure. Goals and notes
 * are set on the stored figure afterwards, so they are judged only when the table, the JSON or the
 * goals line is produced. Failed and skipped measurements are kept as text beside the figures. The
 * report takes its start time, load and source state when constructed, so it has to be made before
 * the suites run.
 */
#include "bench/harness.h"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>
#include <thread>
#include <ctime>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>

namespace bench {

// Relative to the median: samples from 90 to 110 around a median of 100 give 0.2. A single sample
// has no spread, and a zero median would divide by zero, so both give 0.
double stats::spread() const { return n > 1 && median != 0 ? (max - min) / median : 0; }
double stats::iqr() const { return n > 1 && median != 0 ? (q3 - q1) / median : 0; }

namespace {
// The sample at fraction p of the sorted samples, interpolated.
double quantile(const std::vector<double> &sorted, double p) {
  // Position among the gaps between samples. For 1, 2, 3, 4 and p = 0.25 it is 0.75, so the result
  // lies three quarters of the way from 1 to 2, at 1.75. The samples must not be empty, or size()
  // - 1 wraps around; summarize() returns before that.
  double at = p * (double)(sorted.size() - 1);
  size_t lo = (size_t)at;
  // At the last sample there is no next one to interpolate towards, so it is paired with itself.
  size_t hi = lo + 1 < sorted.size() ? lo + 1 : lo;
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (at - (double)lo);
}
}  // namespace

stats summarize(std::vector<double> samples) {
  stats s;
  s.n = (int)samples.size();
  if (samples.empty())
    return s;
  std::sort(samples.begin(), samples.end());
  size_t mid = samples.size() / 2;
  s.median = samples.size() % 2 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2;
  s.min = samples.front();
  s.max = samples.back();
  s.q1 = quantile(samples, 0.25);
  s.q3 = quantile(samples, 0.75);
  return s;
}

bool figure::met() const {
  switch (target_kind) {
  case goal::at_least:
    return value >= target;
  case goal::at_most:
    return value <= target;
  case goal::none:
    break;
  }
  // A figure without a goal counts as met here; verdict() and goals_line() ask has_target() first,
  // so it is never shown or counted as such.
  return true;
}

std::string figure::verdict() const {
  if (!has_target())
    return "";
  return met() ? "met" : "missed";
}

namespace {
// Declared ahead because the constructor below calls it, before its definition.
nlohmann::json source_state();
}  // namespace

report::report() : start_(now_seconds()), source_(source_state()) {
  // A load of -1 marks the reading as unavailable, and run_context() then leaves load_at_start
  // out.
  if (getloadavg(start_load_, 3) != 3)
    start_load_[0] = start_load_[1] = start_load_[2] = -1;
}

// Returns the stored figure, not the argument, so that a caller can still set its goal, note or
// extra fields.
figure &report::add(figure f) {
  figures_.push_back(std::move(f));
  return figures_.back();
}

void report::fail(const std::string &suite, const std::string &why) { failures_.push_back(suite + ": " + why); }

void report::skip(const std::string &suite, const std::string &why) { skipped_.push_back(suite + ": " + why); }

namespace {

// Precision follows the magnitude, sign ignored: 0.005 prints as 5.00e-03, 3.14159 as 3.142, 250
// as 250.0 and 12345 as 12345. Zero is kept out of the exponent form and prints as 0.000.
std::string fmt(double v) {
  char buf[64];
  double a = v < 0 ? -v : v;
  if (a != 0 && a < 0.01)
    snprintf(buf, sizeof(buf), "%.2e", v);
  else if (a < 10)
    snprintf(buf, sizeof(buf), "%.3f", v);
  else if (a < 1000)
    snprintf(buf, sizeof(buf), "%.1f", v);
  else
    snprintf(buf, sizeof(buf), "%.0f", v);
  return buf;
}

std::string target_text(const figure &f) {
  switch (f.target_kind) {
  case goal::at_least:
    return ">= " + fmt(f.target);
  case goal::at_most:
    return "<= " + fmt(f.target);
  case goal::none:
    break;
  }
  return "";
}

// The commit the run's tree is at and whether the tree held changes it
// does not, as the run starts (closest to the program's build).
nlohmann::json source_state() {
  nlohmann::json j;
  std::string commit;
  if (FILE *p = popen("git rev-parse HEAD 2>/dev/null", "r")) {
    char buf[64] = {};
    if (fgets(buf, sizeof(buf), p))
      commit = buf;
    pclose(p);
  }
  while (!commit.empty() && (commit.back() == '\n' || commit.back() == ' '))
    commit.pop_back();
  j["commit"] = commit;
  // Without a commit, as when git fails, "modified" is left out instead of claiming an unchanged
  // tree. Otherwise a single character of output is enough to mean modified; untracked files do
  // not count.
  if (!commit.empty())
    if (FILE *p = popen("git status --porcelain --untracked-files=no 2>/dev/null", "r")) {
      j["modified"] = fgetc(p) != EOF;
      pclose(p);
    }
  return j;
}

// Where and when the figures were taken: the commit (and whether the tree
// was modified), the date, the host, its cores, its load as the run started
// and as it ended (figures on a loaded machine mean less), and how long it
// took.
nlohmann::json run_context(const nlohmann::json &source, const double start_load[3], double seconds) {
  nlohmann::json j = source;
  char date[32] = {};
  time_t now = time(nullptr);
  strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%SZ", gmtime(&now));
  j["date"] = date;
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  j["host"] = host;
  j["cores"] = std::thread::hardware_concurrency();
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3)
    j["load"] = {load[0], load[1], load[2]};
  if (start_load[0] >= 0)
    j["load_at_start"] = {start_load[0], start_load[1], start_load[2]};
  j["seconds"] = seconds;
  return j;
}

nlohmann::json stats_json(const stats &s) {
  return {{"median", s.median}, {"min", s.min}, {"max", s.max}, {"spread", s.spread()},
          {"q1", s.q1},         {"q3", s.q3},   {"iqr", s.iqr()},  {"n", s.n}};
}

nlohmann::json side_json(const side &sd) {
  nlohmann::json j = stats_json(sd.s);
  j["what"] = sd.what;
  j["unit"] = sd.unit;
  j["value"] = sd.s.median;
  j["samples"] = sd.samples;
  return j;
}

}  // namespace

namespace {

// Pads to width display columns (UTF-8 aware: "±" is one column).
std::string pad(const std::string &text, size_t width, bool right = false) {
  size_t cols = 0;
  for (unsigned char c : text)
    cols += (c & 0xC0) != 0x80;
  std::string fill(cols < width ? width - cols : 0, ' ');
  return right ? fill + text : text + fill;
}

// Adding 0.5 before the cast rounds to the nearest whole percent: 0.126 becomes 13.
std::string percent(double fraction) { return "±" + std::to_string((int)(fraction * 100 + 0.5)) + "%"; }

}  // namespace

void report::print_table(FILE *out) const {
  auto row = [out](const std::string &name, const std::string &value, const std::string &unit,
                   const std::string &target, const std::string &result, const std::string &a,
                   const std::string &b) {
    fprintf(out, "%s %s %s %s %s %s %s\n", pad(name, 32).c_str(), pad(value, 14, true).c_str(),
            pad(unit, 12).c_str(), pad(target, 9).c_str(), pad(result, 7).c_str(), pad(a, 24).c_str(),
            b.c_str());
  };
  row("figure", "value", "unit", "target", "result", "A (median, IQR)", "B (median, IQR)");
  for (const figure &f : figures_) {
    std::string a, b, value = fmt(f.value);
    if (f.is_ratio) {
      a = fmt(f.a.s.median) + " " + percent(f.a.s.iqr()) + " " + f.a.unit;
      b = fmt(f.b.s.median) + " " + percent(f.b.s.iqr()) + " " + f.b.unit;
    }
    if (f.value_stats.n > 1)
      value += " " + percent(f.value_stats.iqr());
    row(f.name, value, f.unit, target_text(f), f.verdict(), a, b);
  }
  fprintf(out, "value: the median of the pairs' ratios A/B (or of the samples); ±: the interquartile range\n"
               "against the median, how far the middle half of the samples spread (not a confidence interval)\n");
  for (const figure &f : figures_) {
    if (f.is_ratio)
      fprintf(out, "  %s: A is %s, B is %s\n", f.name.c_str(), f.a.what.c_str(), f.b.what.c_str());
    if (!f.note.empty())
      fprintf(out, "  %s: %s\n", f.name.c_str(), f.note.c_str());
  }
  for (const std::string &why : skipped_)
    fprintf(out, "SKIPPED %s\n", why.c_str());
  for (const std::string &why : failures_)
    fprintf(out, "FAILED %s\n", why.c_str());
}

std::string report::goals_line() const {
  int with = 0, met = 0;
  for (const figure &f : figures_)
    if (f.has_target()) {
      with++;
      met += f.met();
    }
  return std::to_string(met) + " of " + std::to_string(with) + " figures meet their goals";
}

nlohmann::json report::to_json(const options &opt) const {
  nlohmann::json figs = nlohmann::json::array();
  for (const figure &f : figures_) {
    nlohmann::json j = {{"name", f.name}, {"value", f.value}, {"unit", f.unit}};
    if (f.has_target()) {
      j["target"] = {{"op", f.target_kind == goal::at_least ? ">=" : "<="}, {"value", f.target}};
      j["met"] = f.met();
    }
    if (f.is_ratio) {
      j["a"] = side_json(f.a);
      j["b"] = side_json(f.b);
      j["pairs"] = f.values.size();
      j["ratios"] = f.values;
    } else if (!f.values.empty()) {
      j["samples"] = f.values;
    }
    if (!f.values.empty()) {
      // The value's spread: (max - min) / median, and the quartiles and
      // interquartile range the table shows.
      j["spread"] = f.value_stats.spread();
      j["q1"] = f.value_stats.q1;
      j["q3"] = f.value_stats.q3;
      j["iqr"] = f.value_stats.iqr();
    }
    if (!f.note.empty())
      j["note"] = f.note;
    // Copied last, so an extra field with the same key as one set above replaces it.
    for (auto it = f.extra.begin(); it != f.extra.end(); ++it)
      j[it.key()] = it.value();
    figs.push_back(std::move(j));
  }
  nlohmann::json doc = {{"quick", opt.quick}, {"pairs", opt.pairs}, {"figures", figs}};
  // The closing load and the elapsed time are read here, so this has to run after the suites.
  doc["run"] = run_context(source_, start_load_, seconds_since(start_));
  doc["goals"] = goals_line();
  if (!failures_.empty())
    doc["failures"] = failures_;
  if (!skipped_.empty())
    doc["skipped"] = skipped_;
  return doc;
}

int report::write_json(const std::string &path, const options &opt) const {
  std::ofstream f(path, std::ios::trunc);
  if (!f)
    return -errno;
  f << to_json(opt).dump(2) << '\n';
  // Closing flushes the buffered text, so a write that fails only now is still seen by the test
  // below.
  f.close();
  return f ? 0 : -EIO;
}

// The value is the median of the per-pair ratios, not the ratio of the medians. Pairs 90/100,
// 60/60 and 88/110 give 0.9, 1 and 0.8, so 0.9, where the medians 88 and 100 would give 0.88.
// Returns null if the figure is filtered out or a run fails; a failure drops the pairs already
// taken.
figure *ratio_figure(report &rep, const options &opt, const std::string &name, const std::string &a_what,
                     const std::string &b_what, const std::string &unit, const run_fn &a, const run_fn &b,
                     const std::function<void(int pair)> &before_pair) {
  if (opt.skips(name))
    return nullptr;
  figure f;
  f.name = name;
  f.unit = "ratio";
  f.is_ratio = true;
  f.a.what = a_what;
  f.b.what = b_what;
  f.a.unit = f.b.unit = unit;
  for (int i = 0; i < opt.pairs; i++) {
    if (before_pair)
      before_pair(i);
    // Swapping which side goes first keeps a steady drift of the machine from favouring one side.
    bool a_first = i % 2 == 0;
    double va = 1, vb = 1;
    if (a_first) {
      va = a();
      // When the first run fails the second is not run; its stand-by value of 1 passes the check
      // below, so the failure names the right side.
      vb = va <= 0 ? 1 : b();
    } else {
      vb = b();
      va = vb <= 0 ? 1 : a();
    }
    if (va <= 0 || vb <= 0) {
      rep.fail(name, (va <= 0 ? "A (" + a_what : "B (" + b_what) + ") run of pair " + std::to_string(i + 1) +
                         " failed");
      return nullptr;
    }
    f.a.samples.push_back(va);
    f.b.samples.push_back(vb);
    f.values.push_back(va / vb);
  }
  f.a.s = summarize(f.a.samples);
  f.b.s = summarize(f.b.samples);
  f.value_stats = summarize(f.values);
  f.value = f.value_stats.median;
  return &rep.add(std::move(f));
}

// Here 0 is a valid sample and only a negative one means failure, unlike in ratio_figure(), which
// has to divide.
figure *plain_figure(report &rep, const options &opt, const std::string &name, const std::string &unit,
                     const run_fn &fn) {
  figure f;
  f.name = name;
  f.unit = unit;
  for (int i = 0; i < opt.pairs; i++) {
    double v = fn();
    if (v < 0) {
      rep.fail(name, "run " + std::to_string(i + 1) + " failed");
      return nullptr;
    }
    f.values.push_back(v);
  }
  f.value_stats = summarize(f.values);
  f.value = f.value_stats.median;
  return &rep.add(std::move(f));
}

namespace {
// Suites register from static initializers in other source files, whose order is unspecified. A
// function-local static is built on first use, so the table exists whichever comes first.
std::vector<suite> &suite_table() {
  static std::vector<suite> table;
  return table;
}
}  // namespace

void register_suite(const suite &s) {
  auto &t = suite_table();
  t.push_back(s);
  // Sorted at each registration, so suites() is in order at any time; equal orders stay as
  // registered.
  std::stable_sort(t.begin(), t.end(), [](const suite &x, const suite &y) { return x.order < y.order; });
}

const std::vector<suite> &suites() { return suite_table(); }

// The steady clock has no fixed epoch but never steps back, so only differences between two
// readings mean anything.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double seconds_since(double t0) { return now_seconds() - t0; }

}  // namespace bench
