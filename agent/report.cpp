// Progress and the report of `zlv run`.
#include "agent/report.h"

#include <cmath>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zlvagent {

namespace {

// A step that took no time has a rate of 0 instead of a division by zero.
double rate(uint64_t bytes, double s) { return s > 0 ? (double)bytes / s : 0; }

std::string ms(double s) { return fmt::format("{:.3f} ms", s * 1e3); }
// The driver times its freeze with the coarse clock, a millisecond a step:
// no decimals it does not have.
std::string driver_ms(double s) { return fmt::format("{:.0f} ms", s * 1e3); }

const char *kind_name(disk_kind k) { return k == disk_kind::multi_queue ? "multi-queue" : "own request function"; }

// Used for the full and the incremental copy alike, so both have the same keys. The throughput is
// worked out here from the bytes read and the copy time, and first_difference is null for a
// verified copy, which keeps it apart from a difference at 0.
nlohmann::json copy_json(const copy_report &c) {
  return {
      {"done", c.done},
      {"session_id", c.session_id},
      {"freeze",
       {{"get_freeze_s", c.sec_get_freez},
        {"froze_s", c.sec_froze},
        {"frozen_to_thawed_s", c.frozen_to_thawed_s},
        {"capture_s", c.capture_s}}},
      {"blocks_copied_on_write", c.blocks_cowed},
      {"backing_file_bytes", c.backing_bytes},
      {"snapshot_bytes_read", c.snapshot_bytes_read},
      {"copy_s", c.copy_s},
      {"throughput_bytes_per_s", rate(c.snapshot_bytes_read, c.copy_s)},
      {"live_writes_during_copy", c.live_writes_during_copy},
      {"verified", c.verified},
      {"image_bytes", c.image_bytes},
      {"first_difference", c.verified ? nlohmann::json(nullptr) : nlohmann::json(c.first_diff)},
      {"session_error", c.session_error},
  };
}

} // namespace

// interval spaces the lines of plain output; a terminal's bar has its own fixed spacing of 100 ms.
progress_printer::progress_printer(FILE *out, bool terminal, std::chrono::milliseconds interval)
    : out_(out), terminal_(terminal), interval_(interval) {}

// Called again and again with a step's progress. A change of step restarts the clock, so the speed
// is the average since the current step began and not that of the whole run.
void progress_printer::operator()(const char *step, uint64_t done, uint64_t total) {
  auto now = std::chrono::steady_clock::now();
  if (step_ != step) {
    step_ = step;
    started_ = now;
    // Set one interval back so that in plain output the first call of a step prints at once.
    last_ = now - interval_;
    drawn_ = false;
  }
  bool end = done >= total;
  // A step with nothing to do counts as complete, which also avoids dividing by zero.
  double frac = total ? (double)done / (double)total : 1.0;
  // Cut off, not rounded: 999 of 1000 shows 99%.
  int percent = (int)(frac * 100);
  double secs = std::chrono::duration<double>(now - started_).count();
  std::string speed = human_bytes((uint64_t)rate(done, secs));
  if (terminal_) {
    // The last call of a step is let through however soon it comes, or the bar would stay short of
    // its end.
    if (!end && now - last_ < std::chrono::milliseconds(100))
      return;
    constexpr int width = 30;
    std::string bar((size_t)std::lround(frac * width), '#');
    // The carriage return draws over the previous bar, and the escape sequence clears what a
    // longer text left behind it. The newline comes only at the end, so the next step starts on a
    // fresh line. Half done is 15 marks padded to 30.
    fmt::print(out_, "\r{:<12} [{:<{}}] {:3}% {} / {} {}/s\x1b[K{}", step, bar, width, percent, human_bytes(done),
               human_bytes(total), speed, end ? "\n" : "");
  } else {
    if (!end && now - last_ < interval_)
      return;
    // done is 0 at the end only when total is 0 too; such an empty step gets one line, however
    // often it is reported.
    if (end && drawn_ && done == 0)
      return;
    fmt::print(out_, "{}: {:3}% {} of {}, {}/s\n", step, percent, human_bytes(done), human_bytes(total), speed);
  }
  // Reached only after something was printed, so skipped calls do not push the next line further
  // away.
  last_ = now;
  drawn_ = true;
  fflush(out_);
}

std::string human_bytes(uint64_t b) {
  const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = (double)b;
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    u++;
  }
  bool whole = u == 0 || std::fabs(v - std::round(v)) < 0.05;
  return fmt::format("{:.{}f} {}", v, whole ? 0 : 1, units[u]);
}

// A recorded error is preferred as the reason. Without one the full image is named before the
// incremental, and the last text covers a run that is not ok although both were verified.
std::string verdict_line(const job_report &rep) {
  if (rep.ok())
    return "verified: full " + human_bytes(rep.full.image_bytes) + " identical, incremental " +
           human_bytes(rep.incr.image_bytes) + " identical";
  std::string why = rep.error;
  if (why.empty()) {
    if (!rep.full.verified)
      why = "full image not verified";
    else if (!rep.incr.verified)
      why = "incremental image not verified";
    else
      why = "the run did not complete";
  }
  size_t nl = why.find('\n');
  // With no newline, nl is npos and substr keeps the whole text.
  return "FAILED: " + why.substr(0, nl);
}

std::string format_report(const job_report &rep) {
  std::string s;
  auto out = std::back_inserter(s);
  const job_options &o = rep.options;
  // The delays are named only for interrupt completion.
  std::string completion = o.completion == completion_kind::irq
                               ? fmt::format("interrupt completion ({}-{} us)", o.delay_min_us, o.delay_max_us)
                               : "inline completion";
  fmt::format_to(out, "zlvdriver {}\n", rep.version.empty() ? "(no version)" : rep.version);
  fmt::format_to(out, "disk: {} MiB, {}, {}; partition 1: {}, block size {}; {} writers, seed {}\n", o.disk_mib,
                 kind_name(o.kind), completion, human_bytes(rep.partition_bytes), o.block_size, o.writers, o.seed);
  auto section = [&](const char *name, const copy_report &c) {
    // A copy that never got a session is left out; one that started and then failed is still
    // shown, with what was recorded up to then.
    if (!c.done && !c.session_id)
      return;
    fmt::format_to(out, "{} (zlv{}):\n", name, c.session_id);
    fmt::format_to(out, "  freeze window: {} as the driver timed it (freeze request to thaw; {} to freeze)\n",
                   driver_ms(c.sec_froze), driver_ms(c.sec_get_freez));
    fmt::format_to(out,
                   "    of it this job's capture of the verification image while frozen: {}; frozen to thawed as "
                   "measured here: {}\n",
                   ms(c.capture_s), ms(c.frozen_to_thawed_s));
    fmt::format_to(out, "  blocks copied on write: {}, backing file {}\n", c.blocks_cowed, human_bytes(c.backing_bytes));
    fmt::format_to(out, "  read from snapshot device: {} in {:.2f} s ({}/s)\n", human_bytes(c.snapshot_bytes_read),
                   c.copy_s, human_bytes((uint64_t)rate(c.snapshot_bytes_read, c.copy_s)));
    fmt::format_to(out, "  live writes completed during the copy: {}\n", c.live_writes_during_copy);
    if (!c.session_error.empty())
      fmt::format_to(out, "  session error: {}\n", c.session_error);
  };
  section("full backup", rep.full);
  section("incremental", rep.incr);
  // These figures compare the writes between the two starts with the driver's records, so they are
  // printed only once the incremental copy is done.
  if (rep.incr.done)
    fmt::format_to(out,
                   "change records: {} covering {} sectors; written between the two starts: {} sectors, {} not "
                   "covered; tracking {}\n",
                   rep.records, rep.record_sectors, rep.written_sectors, rep.uncovered_sectors,
                   rep.tracking_complete ? "complete" : "INCOMPLETE");
  fmt::format_to(out, "application writes: {}, failed {}; live partition {}\n", rep.writes_total, rep.write_errors,
                 rep.live_intact ? "holds exactly what was written" : "DIFFERS from what was written");
  if (rep.leaked_allocations)
    fmt::format_to(out, "leaks: {} allocations\n", rep.leaked_allocations);
  else
    fmt::format_to(out, "leaks: none\n");
  fmt::format_to(out, "elapsed: {:.1f} s\n", rep.elapsed_s);
  fmt::format_to(out, "{}\n", verdict_line(rep));
  return s;
}

// Carries the same schema number as the real file system report; mode tells the two apart. Sizes
// stay in bytes and times in seconds, without the rounding of the text report.
std::string report_json(const job_report &rep) {
  const job_options &o = rep.options;
  nlohmann::json j = {
      {"schema", REPORT_SCHEMA},
      {"mode", "emulated"},
      {"version", rep.version},
      {"ok", rep.ok()},
      {"options",
       {{"disk_mib", o.disk_mib},
        {"block_size", o.block_size},
        {"writers", o.writers},
        {"duration_s", o.duration_s},
        {"disk_kind", o.kind == disk_kind::multi_queue ? "mq" : "own"},
        {"completion", o.completion == completion_kind::irq ? "irq" : "inline"},
        {"delay_min_us", o.delay_min_us},
        {"delay_max_us", o.delay_max_us},
        {"seed", o.seed},
        {"keep", o.keep_dir}}},
      {"partition_bytes", rep.partition_bytes},
      {"full", copy_json(rep.full)},
      {"incremental", copy_json(rep.incr)},
      {"change_records",
       {{"records", rep.records},
        {"sectors_covered", rep.record_sectors},
        {"sectors_written", rep.written_sectors},
        {"sectors_uncovered", rep.uncovered_sectors},
        {"tracking_complete", rep.tracking_complete}}},
      {"application_writes", rep.writes_total},
      {"application_write_errors", rep.write_errors},
      {"live_intact", rep.live_intact},
      {"leaked_allocations", rep.leaked_allocations},
      {"elapsed_s", rep.elapsed_s},
      {"error", rep.error},
      {"verdict", verdict_line(rep)},
  };
  // Without an indent argument dump() puts the whole object on one line.
  return j.dump();
}

} // namespace zlvagent
