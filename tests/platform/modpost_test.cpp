// Proves the build's module check: a module whose licence is not
// GPL-compatible that references a GPL-only export of the platform is
// refused with a message naming the symbol; a GPL module may reference it,
// and a proprietary module that uses only ordinary exports passes.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "tests/support/fixture.h"

namespace {

struct check_result {
  int status;
  std::string output;
};

// Runs the check on the sample module's objects (a ;-separated list).
check_result run_check(const char *module, const std::string &objects) {
  std::string cmd = std::string("sh '") + MODPOST_SCRIPT + "' " + module + " '" + MODPOST_PLATFORM_LIST + "'";
  size_t start = 0;
  while (start <= objects.size()) {
    size_t end = objects.find(';', start);
    if (end == std::string::npos)
      end = objects.size();
    if (end > start)
      cmd += " '" + objects.substr(start, end - start) + "'";
    start = end + 1;
  }
  cmd += " 2>&1";
  check_result r{-1, ""};
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr)
    return r;
  char buf[512];
  while (fgets(buf, sizeof(buf), p) != nullptr)
    r.output += buf;
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

struct module_case {
  const char *name;
  const char *objects;
  int status;
  const char *message;  // a line of the output; null: no output
};
void PrintTo(const module_case &c, std::ostream *os) { *os << c.name; }

class ModpostTest : public ::testing::TestWithParam<module_case> {
protected:
  void TearDown() override { expect_no_unexpected_warnings(); }
};

TEST_P(ModpostTest, RefusesGplOnlySymbolsInNonGplModules) {
  const module_case &c = GetParam();
  check_result r = run_check(c.name, c.objects);
  EXPECT_EQ(r.status, c.status) << r.output;
  if (c.message != nullptr)
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  else
    EXPECT_EQ(r.output, "");
}

INSTANTIATE_TEST_SUITE_P(
    Modules, ModpostTest,
    ::testing::Values(
        module_case{"gpl_user_proprietary", MODPOST_gpl_user_proprietary, 1,
                    "modpost: GPL-incompatible module gpl_user_proprietary (license \"Proprietary\") uses "
                    "GPL-only symbol '__get_task_comm'"},
        module_case{"gpl_user_gpl", MODPOST_gpl_user_gpl, 0, nullptr},
        module_case{"plain_proprietary", MODPOST_plain_proprietary, 0, nullptr}),
    [](const ::testing::TestParamInfo<module_case> &info) { return std::string(info.param.name); });

}  // namespace
