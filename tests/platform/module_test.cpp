// Proves module loading: init and exit run once each through insmod and
// rmmod with the kernel's results, a failed init leaves the module
// unloaded, open files of its devices pin it, and its information strings
// and symbols are readable by name.
#define KBUILD_MODNAME "emu_testmod"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/fixture.h"

#include <emu/kallsyms.h>
#include <emu/files.h>
#include <emu/module.h>
#include <emu/syscalls.h>
#include <linux/fs.h>
#include <linux/module.h>

namespace {

// Builds a small module into the test program and drives it through emu::insmod and emu::rmmod.
// Its init and exit count their calls and register and unregister one character device.
// g_init_result chooses what init returns, and g_inits and g_exits let a test tell whether a
// refused load or unload still ran a hook. The fixture resets all three before a test and unloads
// the module after it, so a test may end with the module loaded.
constexpr unsigned kMajor = 233;

// A non-zero value is what testmod_init returns in place of registering the device; 0 selects the
// normal path.
int g_init_result;
int g_inits, g_exits;

int testmod_open(struct inode *, struct file *) { return 0; }

// The owner field ties open files of the device to this module: opening one raises its reference
// count, which OpenFilePinsTheModuleUntilClosed relies on.
const struct file_operations testmod_fops = {.owner = THIS_MODULE, .open = testmod_open};

int testmod_init(void) {
  g_inits++;
  // Returns before the device is registered, so a failed init has nothing to undo.
  if (g_init_result != 0)
    return g_init_result;
  // With a fixed major, register_chrdev returns 0 on success, so its result serves directly as the
  // init result, and a registration error would fail the load.
  return register_chrdev(kMajor, "emu_testmod", &testmod_fops);
}

void testmod_exit(void) {
  g_exits++;
  unregister_chrdev(kMajor, "emu_testmod");
}

int testmod_exported(void) { return 42; }

} // namespace

module_init(testmod_init);
module_exit(testmod_exit);
MODULE_LICENSE("GPL");
MODULE_VERSION("1.2.3");
MODULE_DESCRIPTION("platform test module");
MODULE_AUTHOR("zlv");
EXPORT_SYMBOL(testmod_exported);

namespace {

class ModuleTest : public PlatformTest {
protected:
  void SetUp() override {
    PlatformTest::SetUp();
    g_init_result = 0;
    g_inits = g_exits = 0;
  }
  // Unloads before the base fixture's checks run. The loaded test comes first because rmmod of an
  // unloaded module returns -ENOENT and would fail the expectation.
  void TearDown() override {
    if (emu::module_loaded("emu_testmod")) {
      EXPECT_EQ(emu::rmmod("emu_testmod"), 0);
    }
    PlatformTest::TearDown();
  }
};

// Runs without insmod: the strings belong to the module's definition, not to its loaded state. A
// tag that was not declared and an unknown module both give null.
TEST_F(ModuleTest, InformationStringsByName) {
  EXPECT_STREQ(emu::module_info("emu_testmod", "version"), "1.2.3");
  EXPECT_STREQ(emu::module_info("emu_testmod", "license"), "GPL");
  EXPECT_STREQ(emu::module_info("emu_testmod", "description"), "platform test module");
  EXPECT_STREQ(emu::module_info("emu_testmod", "author"), "zlv");
  EXPECT_STREQ(emu::module_info("emu_testmod", "name"), "emu_testmod");
  EXPECT_EQ(emu::module_info("emu_testmod", "firmware"), nullptr);
  EXPECT_EQ(emu::module_info("no_such_module", "version"), nullptr);
  EXPECT_EQ(emu::find_module("emu_testmod"), THIS_MODULE);
  EXPECT_STREQ(module_name(THIS_MODULE), "emu_testmod");
  EXPECT_EQ(testmod_fops.owner, THIS_MODULE);
}

TEST_F(ModuleTest, InsmodRunsInitOnceAndRmmodRunsExitOnce) {
  EXPECT_FALSE(emu::module_loaded("emu_testmod"));
  EXPECT_EQ(THIS_MODULE->state, MODULE_STATE_UNFORMED);
  ASSERT_EQ(emu::insmod("emu_testmod"), 0);
  EXPECT_EQ(THIS_MODULE->state, MODULE_STATE_LIVE);
  // A second load is refused before init runs, which is why g_inits is still 1 below.
  EXPECT_EQ(emu::insmod("emu_testmod"), -EEXIST);
  EXPECT_EQ(g_inits, 1);
  EXPECT_EQ(emu::chrdev_list().size(), 1u) << "init registered its device";
  EXPECT_EQ(emu::rmmod("emu_testmod"), 0);
  EXPECT_EQ(g_exits, 1);
  EXPECT_TRUE(emu::chrdev_list().empty());
  // A repeated unload must not reach exit again, so g_exits stays at 1.
  EXPECT_EQ(emu::rmmod("emu_testmod"), -ENOENT);
  EXPECT_EQ(g_exits, 1);
  EXPECT_EQ(emu::insmod("no_such_module"), -ENOENT);
  EXPECT_EQ(emu::rmmod("no_such_module"), -ENOENT);
}

TEST_F(ModuleTest, FailedInitLeavesItUnloaded) {
  g_init_result = -ENOMEM;
  EXPECT_EQ(emu::insmod("emu_testmod"), -ENOMEM);
  EXPECT_FALSE(emu::module_loaded("emu_testmod"));
  EXPECT_FALSE(try_module_get(THIS_MODULE));
  EXPECT_EQ(emu::rmmod("emu_testmod"), -ENOENT);
  // Exit is not run for a module whose init failed; init has to clean up after itself.
  EXPECT_EQ(g_exits, 0);
  g_init_result = 0;
  EXPECT_EQ(emu::insmod("emu_testmod"), 0) << "a later load succeeds";
}

TEST_F(ModuleTest, PositiveInitResultLoadsWithAWarning) {
  // Init returns a positive 1 here, which is neither success nor a negative errno; insmod reports
  // 0 and leaves a line in the log.
  g_init_result = 1;
  EXPECT_EQ(emu::insmod("emu_testmod"), 0);
  EXPECT_TRUE(emu::module_loaded("emu_testmod"));
  EXPECT_TRUE(emu::log_contains_substr("init returned 1"));
}

TEST_F(ModuleTest, OpenFilePinsTheModuleUntilClosed) {
  ASSERT_EQ(emu::insmod("emu_testmod"), 0);
  // The node carries major 233 and minor 0, so opening it leads to testmod_fops.
  ASSERT_EQ(emu::mknod("/dev/emu_testmod", S_IFCHR | 0600, MKDEV(kMajor, 0)), 0);
  long fd = sys_open("/dev/emu_testmod", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(module_refcount(THIS_MODULE), 1);
  EXPECT_EQ(emu::rmmod("emu_testmod"), -EBUSY);
  EXPECT_TRUE(emu::module_loaded("emu_testmod"));
  EXPECT_EQ(g_exits, 0);
  EXPECT_EQ(sys_close(fd), 0);
  EXPECT_EQ(module_refcount(THIS_MODULE), 0);
  EXPECT_EQ(emu::rmmod("emu_testmod"), 0);
  // The node still exists after rmmod, but no driver holds its major any more, hence -ENXIO. The
  // node is then removed separately, as unloading does not do it.
  EXPECT_EQ(sys_open("/dev/emu_testmod", O_RDWR, 0), -ENXIO) << "the device went with the module";
  emu::unlink_node("/dev/emu_testmod");
}

TEST_F(ModuleTest, ReferencesOnlyWhileLoaded) {
  EXPECT_TRUE(try_module_get(nullptr)) << "built-in code";
  EXPECT_FALSE(try_module_get(THIS_MODULE));
  ASSERT_EQ(emu::insmod("emu_testmod"), 0);
  ASSERT_TRUE(try_module_get(THIS_MODULE));
  // Takes a second reference on top of the one already held, so the count is 2 and two module_put
  // calls are needed before rmmod can succeed.
  __module_get(THIS_MODULE);
  EXPECT_EQ(module_refcount(THIS_MODULE), 2);
  EXPECT_EQ(emu::rmmod("emu_testmod"), -EBUSY);
  module_put(THIS_MODULE);
  module_put(THIS_MODULE);
  EXPECT_EQ(emu::rmmod("emu_testmod"), 0);
  EXPECT_FALSE(try_module_get(THIS_MODULE));
}

TEST_F(ModuleTest, SymbolsAreInKallsymsWhileLoaded) {
  // Gives "name [module]" for an address the symbol table knows and an empty string otherwise, so
  // one comparison covers both the lookup and the owner.
  auto sym_module = [](const void *addr) {
    emu::ksym_info info;
    return emu::kallsyms_resolve((unsigned long)addr, &info) ? info.name + " [" + info.module + "]"
                                                             : std::string();
  };
  const void *exported = reinterpret_cast<const void *>(&testmod_exported);
  const void *init = reinterpret_cast<const void *>(&testmod_init);
  EXPECT_EQ(sym_module(exported), "");
  ASSERT_EQ(emu::insmod("emu_testmod"), 0);
  EXPECT_EQ(sym_module(exported), "testmod_exported [emu_testmod]");
  // testmod_init was never exported, yet its address resolves too: the table is not limited to
  // EXPORT_SYMBOL names.
  EXPECT_EQ(sym_module(init), "testmod_init [emu_testmod]");
  ASSERT_EQ(emu::rmmod("emu_testmod"), 0);
  EXPECT_EQ(sym_module(exported), "");
}

} // namespace
