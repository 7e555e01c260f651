// The kernel log as tests see it: printk lines with their levels, in a ring
// of the last log_capacity lines (thread-safe, never sleeps). Lines are
// kept without their final newline; a line still open (printed without a
// newline, waiting for KERN_CONT) is included as the last one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

constexpr size_t log_capacity = 65536;
// The level of printk messages without a level prefix.
constexpr int log_default_level = 4;

struct log_line {
  int level;  // 0 (emergency) .. 7 (debug)
  std::string text;
  bool operator==(const log_line &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const log_line &line) {
  return os << '<' << line.level << '>' << line.text;
}

std::vector<log_line> log_lines();
void log_clear();
// Exact line matches (whole text), at any level or at the given one.
bool log_contains(std::string_view text);
size_t log_count(std::string_view text);
bool log_find(int level, std::string_view text);
// Some line holds text.
bool log_contains_substr(std::string_view text);

// A position in the log; log_since gives the lines begun after it.
uint64_t log_mark();
std::vector<log_line> log_since(uint64_t mark);
std::vector<std::string> log_texts_since(uint64_t mark);
// The same lines with the emulated time since boot at which each began
// (what dmesg prints before a line).
struct timed_log_line {
  int64_t ns;
  int level;
  std::string text;
};
std::vector<timed_log_line> log_timed_since(uint64_t mark);
// Every line as "<level>text\n", for failure messages.
std::string log_dump();

// Warnings: the text of every WARNING report (WARN_ON, "inconsistent lock
// state", a mutex unlocked by a task that does not own it, a kmalloc above
// the cap without __GFP_NOWARN, ...) and of every hung-task report ("INFO:
// task ... blocked for more than ..."), in order, since the last
// take_warnings (not cleared by boot). The test fixtures fail every test
// that ends with a warning it did not take: a test that expects one takes it
// (and checks it) with take_warnings.
std::vector<std::string> warnings();
std::vector<std::string> take_warnings();

// Echo completed lines to stderr as "<level>text" (also ZLV_LOG_ECHO=1).
void log_echo(bool on);
// Calls sink with every line as it completes, in order (an empty function
// ends it). sink runs in the printing task with the log's lock held: it
// must be quick and must not print to the kernel log.
void log_set_sink(std::function<void(const log_line &)> sink);

// A line of the service around the kernel (the daemon's own messages) in
// the same log, at level 0..7, as text (cut at newlines into lines, as a
// printk would be).
void log_write(int level, std::string_view text);

}  // namespace emu
