// What `zlv run --keep DIR` leaves in DIR besides the disk, backing files
// and images: the report as text and JSON, the kernel log, the change
// records, and a README that says what each file is.
#pragma once

#include <string>
#include <vector>

#include <emu/log.h>

#include "zlvdriver/zlvdriver.h"

namespace zlvagent {

// report.txt, report.json and README; "" or what failed.
std::string write_kept_report(const std::string &dir, const std::string &text, const std::string &json);
// changes.tsv: one change record a line (major, minor, first sector, sector
// count), in the order the driver gave them.
std::string write_change_records(const std::string &dir, const std::vector<change_record_usr_v2> &records);
// kernel.log: "<level>[seconds.micros] text" a line, as dmesg -r prints.
std::string write_kernel_log(const std::string &dir, const std::vector<emu::timed_log_line> &lines);
// "[    1.234567] text", as dmesg prints a line.
std::string dmesg_line(const emu::timed_log_line &line);
// The README's text.
std::string kept_readme();

}  // namespace zlvagent
