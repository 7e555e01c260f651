// What `zlv run --keep DIR` leaves in DIR besides the disk, backing files
// and images: the report as text and JSON, the kernel log, the change
// records, and a README that says what each file is.
#pragma once

#include <string>
#include <vector>

#include "zlvdriver/zlvdriver.h"

namespace zlvagent {

// report.txt, report.json and README; "" or what failed.
std::string write_kept_report(const std::string &dir, const std::string &text, const std::string &json);
// changes.tsv: one change record a line (major, minor, first sector, sector
// count), in the order the driver gave them.
std::string write_change_records(const std::string &dir, const std::vector<change_record_usr_v2> &records);
// kernel.log: "[seconds.micros] <level>text" a line, as dmesg -r prints.
struct kernel_log_line {
  long long ns = 0;  // emulated time since boot
  int level = 0;
  std::string text;
};
std::string write_kernel_log(const std::string &dir, const std::vector<kernel_log_line> &lines);
// The README's text.
std::string kept_readme();

}  // namespace zlvagent
