// Strict option values and the --keep rules of the zlv program.
#include "agent/cli.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

namespace zlvagent::cli {

namespace {

std::string range_text(uint64_t min, uint64_t max) {
  return "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
}

std::string trimmed_number(double v) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%g", v);
  return buf;
}

// Names looked up directly inside a directory to tell an earlier run; a file under another name
// does not count.
constexpr const char *RUN_FILES[] = {"README",     "report.txt", "report.json", "kernel.log", "changes.tsv",
                                     "disk.img",   "full.img",   "incr.img",    "full.cow",   "incr.cow",
                                     "backing.cow", "snapshot.img"};

}  // namespace

// Returns an empty string on success and leaves *out untouched on failure. The digit test comes
// first, so "-3", "+3", " 3" and "" are told they are not a number, while "4096" with a max of
// 2048 is told it is out of range.
std::string parse_whole(const std::string &text, uint64_t min, uint64_t max, uint64_t *out) {
  bool digits = !text.empty();
  for (char c : text)
    digits = digits && c >= '0' && c <= '9';
  if (!digits)
    return "\"" + text + "\" is not " + range_text(min, max);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // On overflow from_chars leaves v at 0, which would pass when min is 0; only ec refuses
  // 18446744073709551616 then.
  if (ec == std::errc::result_out_of_range || end != text.data() + text.size() || v < min || v > max)
    return text + " is out of range: " + range_text(min, max);
  *out = v;
  return "";
}

std::string parse_decimal(const std::string &text, double min, double max, double *out) {
  std::string want = "a number from " + trimmed_number(min) + " to " + trimmed_number(max);
  size_t dots = 0;
  // A digit is needed beside the dot: ".5" and "5." pass, "." does not. Signs, exponents and "inf"
  // fail the character test.
  bool ok = !text.empty() && text != ".";
  for (char c : text) {
    if (c == '.')
      dots++;
    else if (c < '0' || c > '9')
      ok = false;
  }
  if (!ok || dots > 1)
    return "\"" + text + "\" is not " + want;
  double v = strtod(text.c_str(), nullptr);
  if (!std::isfinite(v) || v < min || v > max)
    return text + " is out of range: " + want;
  *out = v;
  return "";
}

// The callback writes through target during parsing, so target must outlive the app's parse.
CLI::Option *add_decimal(CLI::App &app, const std::string &name, double *target, double min, double max,
                         const std::string &help, const std::string &unit) {
  CLI::Option *o = app.add_option_function<std::string>(
      name,
      [name, target, min, max](const std::string &text) {
        double v = 0;
        std::string err = parse_decimal(text, min, max, &v);
        if (!err.empty())
          throw CLI::ValidationError(name, err);
        *target = v;
      },
      help);
  // The default shown is read from *target now, so the caller sets it before this call.
  o->type_name(unit)->default_str(trimmed_number(*target));
  return o;
}

// symlink_status does not follow links, so a dangling link counts as present, and so does a name
// whose lookup fails for a reason other than absence.
bool holds_a_run(const std::string &dir) {
  std::error_code ec;
  for (const char *name : RUN_FILES)
    if (std::filesystem::symlink_status(std::filesystem::path(dir) / name, ec).type() !=
        std::filesystem::file_type::not_found)
      return true;
  return false;
}

std::string prepare_keep_dir(const std::string &path, bool force) {
  namespace fs = std::filesystem;
  if (path.empty())
    return "the directory name is empty";
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (fs::exists(st)) {
    if (!fs::is_directory(st))
      return path + " exists and is not a directory";
    // force only skips this check; nothing is deleted here.
    if (!force && holds_a_run(path))
      return path + " holds an earlier run (--force to overwrite its files)";
    return "";
  }
  // Only the last part is made: a mistyped parent is an error, not a tree.
  fs::path parent = fs::absolute(path, ec).parent_path();
  // The path was made absolute first because a bare "run1" has an empty parent.
  if (!fs::is_directory(parent, ec))
    return "cannot make " + path + ": " + parent.string() + " is not an existing directory";
  if (mkdir(path.c_str(), 0755) != 0)
    return "cannot make " + path + ": " + strerror(errno);
  return "";
}

}  // namespace zlvagent::cli
