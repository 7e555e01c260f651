// What the zlv program's options share: numbers parsed strictly (a sign,
// a fraction or a value out of range is refused with its own message, never
// wrapped or clamped), the rules of a --keep directory, and the exit codes.
#pragma once

#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

namespace zlvagent::cli {

// The program's exit codes, as --help lists them.
constexpr int EXIT_VERIFIED = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
// A signal ends a run with 128 + its number (130 for SIGINT, 143 for SIGTERM).
constexpr const char *EXIT_CODES_HELP =
    "Exit status: 0 the run verified; 1 it failed (the report's last line says why); 2 a bad option or a\n"
    "machine that cannot run it; 128+N ended by signal N (130 SIGINT, 143 SIGTERM, 129 SIGHUP), after\n"
    "taking down what it made.";

// Text to a whole number in [min, max]: decimal digits only. "" when it is
// one (*out set), else what is wrong ("-3 is not a whole number from 8 to
// 2048").
std::string parse_whole(const std::string &text, uint64_t min, uint64_t max, uint64_t *out);
// Text to a plain decimal number of seconds in [min, max] ("1", "0.25").
std::string parse_decimal(const std::string &text, double min, double max, double *out);

// Adds a whole-number option that stores into *target (unsigned or
// uint64_t), refusing what parse_whole refuses; the help shows unit and the
// current value as the default.
template <class T>
CLI::Option *add_whole(CLI::App &app, const std::string &name, T *target, uint64_t min, uint64_t max,
                       const std::string &help, const std::string &unit = "N") {
  CLI::Option *o = app.add_option_function<std::string>(
      name,
      [name, target, min, max](const std::string &text) {
        uint64_t v = 0;
        std::string err = parse_whole(text, min, max, &v);
        if (!err.empty())
          throw CLI::ValidationError(name, err);
        *target = (T)v;
      },
      help);
  o->type_name(unit)->default_str(std::to_string(*target));
  return o;
}

CLI::Option *add_decimal(CLI::App &app, const std::string &name, double *target, double min, double max,
                         const std::string &help, const std::string &unit);

// The --keep rules: path must be a directory or a name that can be made in
// an existing directory (only its last part is made), and a directory that
// holds an earlier run's files is refused unless force. "" when fine, else
// the reason. Makes the directory when missing.
std::string prepare_keep_dir(const std::string &path, bool force);
// The files a run writes into a kept directory (what an earlier run left).
bool holds_a_run(const std::string &dir);

}  // namespace zlvagent::cli
