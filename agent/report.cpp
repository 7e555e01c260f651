// Progress and the report of `zlv run`.
#include "agent/report.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace zlvagent {

namespace {

std::string fmt(const char *f, double v) {
  char buf[64];
  snprintf(buf, sizeof(buf), f, v);
  return buf;
}

double rate(uint64_t bytes, double s) { return s > 0 ? (double)bytes / s : 0; }

std::string ms(double s) { return fmt("%.3f ms", s * 1e3); }
// The driver times its freeze with the coarse clock, a millisecond a step:
// no decimals it does not have.
std::string driver_ms(double s) { return fmt("%.0f ms", s * 1e3); }

const char *kind_name(disk_kind k) { return k == disk_kind::multi_queue ? "multi-queue" : "own request function"; }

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

progress_printer::progress_printer(FILE *out, bool terminal, std::chrono::milliseconds interval)
    : out_(out), terminal_(terminal), interval_(interval) {}

void progress_printer::operator()(const char *step, uint64_t done, uint64_t total) {
  auto now = std::chrono::steady_clock::now();
  if (step_ != step) {
    step_ = step;
    started_ = now;
    last_ = now - interval_;
    drawn_ = false;
  }
  bool end = done >= total;
  double frac = total ? (double)done / (double)total : 1.0;
  double secs = std::chrono::duration<double>(now - started_).count();
  std::string speed = human_bytes((uint64_t)rate(done, secs)) + "/s";
  if (terminal_) {
    if (!end && now - last_ < std::chrono::milliseconds(100))
      return;
    const int width = 30;
    int fill = (int)std::lround(frac * width);
    fprintf(out_, "\r%-12s [%s%s] %3d%% %s / %s %s\x1b[K", step, std::string((size_t)fill, '#').c_str(),
            std::string((size_t)(width - fill), ' ').c_str(), (int)(frac * 100), human_bytes(done).c_str(),
            human_bytes(total).c_str(), speed.c_str());
    if (end)
      fputc('\n', out_);
  } else {
    if (!end && now - last_ < interval_)
      return;
    if (end && drawn_ && done == 0)
      return;
    fprintf(out_, "%s: %3d%% %s of %s, %s\n", step, (int)(frac * 100), human_bytes(done).c_str(),
            human_bytes(total).c_str(), speed.c_str());
  }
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
  char buf[32];
  if (u == 0 || std::fabs(v - std::round(v)) < 0.05)
    snprintf(buf, sizeof(buf), "%.0f %s", v, units[u]);
  else
    snprintf(buf, sizeof(buf), "%.1f %s", v, units[u]);
  return buf;
}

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
  return "FAILED: " + why.substr(0, nl);
}

std::string format_report(const job_report &rep) {
  std::string s;
  auto line = [&](const std::string &l) { s += l + "\n"; };
  line("zlvdriver " + (rep.version.empty() ? std::string("(no version)") : rep.version));
  const job_options &o = rep.options;
  line("disk: " + std::to_string(o.disk_mib) + " MiB, " + kind_name(o.kind) + ", " +
       (o.completion == completion_kind::irq
            ? "interrupt completion (" + std::to_string(o.delay_min_us) + "-" + std::to_string(o.delay_max_us) +
                  " us)"
            : std::string("inline completion")) +
       "; partition 1: " + human_bytes(rep.partition_bytes) + ", block size " + std::to_string(o.block_size) +
       "; " + std::to_string(o.writers) + " writers, seed " + std::to_string(o.seed));
  auto section = [&](const char *name, const copy_report &c) {
    if (!c.done && !c.session_id)
      return;
    line(std::string(name) + " (zlv" + std::to_string(c.session_id) + "):");
    line("  freeze window: " + driver_ms(c.sec_froze) + " as the driver timed it (freeze request to thaw; " +
         driver_ms(c.sec_get_freez) + " to freeze)");
    line("    of it this job's capture of the verification image while frozen: " + ms(c.capture_s) +
         "; frozen to thawed as measured here: " + ms(c.frozen_to_thawed_s));
    line("  blocks copied on write: " + std::to_string(c.blocks_cowed) + ", backing file " +
         human_bytes(c.backing_bytes));
    line("  read from snapshot device: " + human_bytes(c.snapshot_bytes_read) + " in " + fmt("%.2f s", c.copy_s) +
         " (" + human_bytes((uint64_t)rate(c.snapshot_bytes_read, c.copy_s)) + "/s)");
    line("  live writes completed during the copy: " + std::to_string(c.live_writes_during_copy));
    if (!c.session_error.empty())
      line("  session error: " + c.session_error);
  };
  section("full backup", rep.full);
  section("incremental", rep.incr);
  if (rep.incr.done) {
    line("change records: " + std::to_string(rep.records) + " covering " + std::to_string(rep.record_sectors) +
         " sectors; written between the two starts: " + std::to_string(rep.written_sectors) + " sectors, " +
         std::to_string(rep.uncovered_sectors) + " not covered; tracking " +
         (rep.tracking_complete ? "complete" : "INCOMPLETE"));
  }
  line("application writes: " + std::to_string(rep.writes_total) + ", failed " + std::to_string(rep.write_errors) +
       "; live partition " + (rep.live_intact ? "holds exactly what was written" : "DIFFERS from what was written"));
  line("leaks: " + (rep.leaked_allocations ? std::to_string(rep.leaked_allocations) + " allocations" : std::string("none")));
  line(fmt("elapsed: %.1f s", rep.elapsed_s));
  line(verdict_line(rep));
  return s;
}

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
  return j.dump();
}

} // namespace zlvagent
