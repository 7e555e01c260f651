// printk and the log ring. A message is formatted first (no lock held, so
// %ps may consult the symbol table), then its level prefixes are stripped
// and it is cut into lines under the log lock. A message without a final
// newline leaves its line open: a KERN_CONT message of the same thread
// continues it, anything else closes it first.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <emu/clock.h>
#include <emu/log.h>
#include <linux/printk.h>
#include <linux/sprintf.h>

namespace {

// The kernel's record limit: longer messages are cut.
constexpr size_t kLineMax = 1024 - 32;

// One log line. seq and ns are fixed when the line begins, and later continuations only append to
// text.
struct entry {
  uint64_t seq;
  int level;
  std::string text;
  int64_t ns = 0;  // emulated time since boot when the line began
};

// Holds finished lines in lines_ and at most one unfinished line in open_, under one mutex. Text
// enters through print, and a line reaches echo, sink and the ring together when close_open
// finishes it.
class log_ring {
 public:
  log_ring() {
    const char *env = getenv("ZLV_LOG_ECHO");
    echo_ = env && strcmp(env, "1") == 0;
  }

  // text comes without its final newline, which `newline` stands for. "a\nb" with newline true
  // gives two entries, "a" and "b"; with false, "b" stays open.
  void print(int level, bool cont, std::string_view text, bool newline) {
    std::lock_guard<std::mutex> g(mu_);
    std::thread::id self = std::this_thread::get_id();
    // Runs even for an empty message, so an empty non-continuation still ends the line left open.
    if (open_ && !(cont && owner_ == self))
      close_open();
    if (text.empty() && !newline)
      return;
    for (;;) {
      size_t nl = text.find('\n');
      std::string_view piece = text.substr(0, nl);
      // A continued line keeps the level and time it began with; `level` counts only when a new
      // line starts.
      if (!open_) {
        open_ = entry{next_seq_++, level, std::string(), emu::clock_ns()};
        owner_ = self;
      }
      open_->text.append(piece);
      if (nl == std::string_view::npos)
        break;
      close_open();
      text.remove_prefix(nl + 1);
      if (text.empty() && !newline)
        return;  // the message ended with a newline of its own
    }
    if (newline)
      close_open();
  }

  // Visits lines oldest first, the unfinished one last. f runs under mu_, so it must not log or
  // call back into the ring, as std::mutex is not recursive.
  template <typename F>
  void for_each(uint64_t from, F &&f) {
    std::lock_guard<std::mutex> g(mu_);
    for (const entry &e : lines_)
      if (e.seq >= from)
        f(e);
    if (open_ && open_->seq >= from)
      f(*open_);
  }

  // Drops the unfinished line too. next_seq_ goes on counting, so marks taken earlier still select
  // only newer lines.
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
    open_.reset();
  }

  // Gives the number the next line will get. A line open at this moment has a lower number and
  // stays out of log_since(mark), even if it is continued later.
  uint64_t mark() {
    std::lock_guard<std::mutex> g(mu_);
    return next_seq_;
  }

  void set_echo(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    echo_ = on;
  }

  void set_sink(std::function<void(const emu::log_line &)> sink) {
    std::lock_guard<std::mutex> g(mu_);
    sink_ = std::move(sink);
  }

 private:
  // Needs mu_ held and open_ set. The sink runs under mu_, so it must not call printk or the log
  // functions.
  void close_open() {
    if (echo_)
      fprintf(stderr, "<%d>%s\n", open_->level, open_->text.c_str());
    if (sink_)
      sink_(emu::log_line{open_->level, open_->text});
    // Comes after echo and sink, which still read the text that is moved out here.
    lines_.push_back(std::move(*open_));
    open_.reset();
    if (lines_.size() > emu::log_capacity)
      lines_.pop_front();
  }

  std::mutex mu_;
  // Guarded by mu_:
  std::deque<entry> lines_;
  std::optional<entry> open_;
  std::thread::id owner_;
  uint64_t next_seq_ = 1;
  bool echo_ = false;
  std::function<void(const emu::log_line &)> sink_;
};

log_ring &ring() {
  static log_ring *r = new log_ring;  // never destroyed: printk works until exit
  return *r;
}

emu::log_line to_line(const entry &e) { return emu::log_line{e.level, e.text}; }

}  // namespace

int printk(const char *fmt, ...) {
  char buf[kLineMax];
  va_list ap;
  va_start(ap, fmt);
  // vscnprintf returns the length actually stored, at most 991 here, so the view below never
  // reaches past buf.
  size_t len = vscnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);

  std::string_view text(buf, len);
  bool newline = !text.empty() && text.back() == '\n';
  if (newline)
    text.remove_suffix(1);
  int level = -1;
  bool cont = false;
  // Strips the two-byte prefixes one after another. The first digit wins: level 4 followed by
  // level 3 logs at 4. A 'd' is removed without setting a level, and an unknown second byte ends
  // the loop and stays in the text.
  while (text.size() >= 2 && text[0] == KERN_SOH[0]) {
    char c = text[1];
    if (c >= '0' && c <= '7') {
      if (level < 0)
        level = c - '0';
    } else if (c == 'c') {
      cont = true;
    } else if (c != 'd') {
      break;
    }
    text.remove_prefix(2);
  }
  if (level < 0)
    level = emu::log_default_level;
  ring().print(level, cont, text, newline);
  // The prefixes and the final newline are not counted: KERN_INFO "hi\n" returns 2.
  return (int)text.size();
}

namespace emu {

// Sequence numbers start at 1, so 0 selects all lines still held.
std::vector<log_line> log_lines() { return log_since(0); }

void log_clear() { ring().clear(); }

bool log_contains(std::string_view text) { return log_count(text) != 0; }

// Compares whole lines, so "foo" doesn't count "foo bar"; log_contains_substr does the partial
// match. An unfinished line is compared as it stands.
size_t log_count(std::string_view text) {
  size_t n = 0;
  ring().for_each(0, [&](const entry &e) { n += e.text == text; });
  return n;
}

bool log_find(int level, std::string_view text) {
  bool found = false;
  ring().for_each(0, [&](const entry &e) { found |= e.level == level && e.text == text; });
  return found;
}

bool log_contains_substr(std::string_view text) {
  bool found = false;
  ring().for_each(0, [&](const entry &e) { found |= e.text.find(text) != std::string::npos; });
  return found;
}

uint64_t log_mark() { return ring().mark(); }

std::vector<log_line> log_since(uint64_t mark) {
  std::vector<log_line> out;
  ring().for_each(mark, [&](const entry &e) { out.push_back(to_line(e)); });
  return out;
}

std::vector<timed_log_line> log_timed_since(uint64_t mark) {
  std::vector<timed_log_line> out;
  ring().for_each(mark, [&](const entry &e) { out.push_back(timed_log_line{e.ns, e.level, e.text}); });
  return out;
}

std::vector<std::string> log_texts_since(uint64_t mark) {
  std::vector<std::string> out;
  ring().for_each(mark, [&](const entry &e) { out.push_back(e.text); });
  return out;
}

// One "<level>text" line per entry. The level is written as a single digit, which relies on it
// being 0 to 7.
std::string log_dump() {
  std::string out;
  ring().for_each(0, [&](const entry &e) {
    out += '<';
    out += char('0' + e.level);
    out += '>';
    out += e.text;
    out += '\n';
  });
  return out;
}

void log_echo(bool on) { ring().set_echo(on); }
void log_set_sink(std::function<void(const log_line &)> sink) { ring().set_sink(std::move(sink)); }

// Unlike printk, it reads no prefixes and always finishes its line; a level outside 0 to 7 falls
// back to the default.
void log_write(int level, std::string_view text) {
  if (level < 0 || level > 7)
    level = log_default_level;
  if (text.size() > kLineMax)
    text = text.substr(0, kLineMax);
  // The final newline is removed because print is told to end the line anyway; left in, "a\n"
  // would log "a" and then an empty line.
  bool newline = !text.empty() && text.back() == '\n';
  if (newline)
    text.remove_suffix(1);
  ring().print(level, false, text, true);
}

}  // namespace emu
