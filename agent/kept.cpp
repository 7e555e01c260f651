// The files of a kept run directory.
#include "agent/kept.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace zlvagent {

namespace {

// Writes the text files of a kept run directory and formats kernel log lines. Each writer builds
// its body in memory and passes it to write_file, which replaces a file of the same name and
// returns an empty string, or a message with the path and the system's reason. Nothing here
// creates the directory, so it must exist beforehand. The writers share no state and can be called
// in any order.
std::string write_file(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "w");
  if (!f)
    return "cannot write " + path + ": " + strerror(errno);
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose stands first so that the file is closed even after a short write. Its result counts
  // too, because buffered text may fail to reach the file only when it is flushed here.
  ok = fclose(f) == 0 && ok;
  return ok ? "" : "cannot write " + path + ": " + strerror(errno);
}

}  // namespace

std::string kept_readme() {
  return "What `zlv run --keep` left here\n"
         "\n"
         "README        this file\n"
         "report.txt    the report as printed; its last line is the verdict\n"
         "report.json   the same report as one JSON object (\"schema\": 1)\n"
         "kernel.log    the emulated kernel's log of the run, \"<level>[seconds since boot] text\"\n"
         "              a line, as dmesg -r prints it (levels: 3 error, 4 warning, 6 info)\n"
         "changes.tsv   the change records the incremental was built from, as the driver returned\n"
         "              them: major, minor, first sector, sector count (512-byte sectors from the\n"
         "              start of the partition), tab-separated, one record a line\n"
         "disk.img      the emulated disk: the partition table's space (1 MiB), partition 1 (the\n"
         "              snapshotted one) and partition 2 (an eighth of the disk), as the writers\n"
         "              left them at the end\n"
         "full.cow      the backing file of the full backup's snapshot, incr.cow the incremental's:\n"
         "              not an image of the partition but a row of 128 KiB slots, one for each\n"
         "              128 KiB chunk of the partition written while the snapshot ran, in the order\n"
         "              the chunks were first written; a slot holds the chunk's blocks as they were at\n"
         "              the frozen point (blocks never copied read as zeros). Which chunk a slot holds\n"
         "              was known only to the driver's worker, in memory: without it the file cannot\n"
         "              be read back\n"
         "full.img      partition 1 at the first frozen point, copied from the snapshot device\n"
         "incr.img      partition 1 at the second frozen point: full.img with the ranges of\n"
         "              changes.tsv read from the second snapshot device\n";
}

std::string write_kept_report(const std::string &dir, const std::string &text, const std::string &json) {
  // Written in this order, stopping at the first failure: if report.txt cannot be written,
  // report.json and README are not attempted.
  for (auto [name, body] : {std::pair<const char *, std::string>{"report.txt", text},
                            {"report.json", json + "\n"},
                            {"README", kept_readme()}}) {
    std::string err = write_file(dir + "/" + name, body);
    if (!err.empty())
      return err;
  }
  return "";
}

std::string write_change_records(const std::string &dir, const std::vector<change_record_usr_v2> &records) {
  // With no records the file still gets this header line. A reader has to skip it, as it is not a
  // record.
  std::string text = "# major\tminor\tstart_sector\tnum_sectors\n";
  // Large enough for the widest line: four 64-bit numbers of up to 20 digits, three tabs, a
  // newline and the terminator make 85 bytes.
  char line[96];
  for (const change_record_usr_v2 &r : records) {
    snprintf(line, sizeof(line), "%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\n", r.major, r.minor,
             r.start_sector, r.num_sectors);
    text += line;
  }
  return write_file(dir + "/changes.tsv", text);
}

std::string dmesg_line(const emu::timed_log_line &l) {
  char stamp[48];
  // The remainder is cut to microseconds, not rounded: 1234567890 ns gives "[    1.234567] ". Zero
  // padding keeps small fractions right, so 5000 ns ends in .000005.
  snprintf(stamp, sizeof(stamp), "[%5lld.%06lld] ", (long long)(l.ns / 1000000000),
           (long long)(l.ns % 1000000000 / 1000));
  return stamp + l.text;
}

std::string write_kernel_log(const std::string &dir, const std::vector<emu::timed_log_line> &lines) {
  std::string text;
  char stamp[48];
  for (const emu::timed_log_line &l : lines) {
    // The same stamp as dmesg_line with the level in front: level 6 at 1234567890 ns gives "<6>[
    // 1.234567] ".
    snprintf(stamp, sizeof(stamp), "<%d>[%5lld.%06lld] ", l.level, (long long)(l.ns / 1000000000),
             (long long)(l.ns % 1000000000 / 1000));
    text += stamp + l.text + "\n";
  }
  return write_file(dir + "/kernel.log", text);
}

}  // namespace zlvagent
