// The harness as user-side code includes it (built without __KERNEL__, as
// the zlv program, zlvd and an agent developer's probes are): every emu/
// header leaves the C library's formatting alone, so a host-side message
// with %f is formatted, not a kernel warning.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <emu/boot.h>
#include <emu/clock.h>
#include <emu/disk.h>
#include <emu/files.h>
#include <emu/irq.h>
#include <emu/kallsyms.h>
#include <emu/lockdep.h>
#include <emu/log.h>
#include <emu/mem.h>
#include <emu/module.h>
#include <emu/mount.h>
#include <emu/syscalls.h>
#include <emu/task.h>
#include <emu/uaccess.h>

#include "tests/support/fixture.h"

#if defined(snprintf) || defined(sprintf) || defined(vsnprintf) || defined(vsprintf)
#error "the harness headers define the kernel's formatting names for user-side code"
#endif

namespace {

class HarnessUserTest : public PlatformTest {};

TEST_F(HarnessUserTest, FormattingIsTheCLibrarysWithTheWholeHarnessIncluded) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.1f MiB/s %s", 12.25, "ok");
  EXPECT_STREQ(buf, "12.2 MiB/s ok");
  sprintf(buf, "%5.2f", 3.14159);
  EXPECT_STREQ(buf, " 3.14");
  EXPECT_TRUE(emu::take_warnings().empty());
  // The platform itself still formats as the kernel does.
  emu::disk_config c;
  c.name = "sdb";
  c.partitions = {{2048, 2048}};
  emu::test_disk *d = emu::create_disk(c);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(emu::disk_path(d, 1), "/dev/sdb1");
  emu::destroy_disk(d);
}

}  // namespace
