// Proves character-device registration (static and dynamic majors, overlap
// and range refusals, no memory) and opening device nodes: the device's
// methods run with the node's inode, failures unwind without a release,
// and block nodes go to the block layer's methods.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/fixture.h"

#include <emu/files.h>
#include <emu/mem.h>
#include <emu/syscalls.h>
#include <linux/fs.h>
#include <linux/poll.h>

#include <poll.h>
#include <sys/mman.h>

namespace {

// The tests register the rec_ methods for character-device regions, reach them through device
// nodes and system calls, and check what arrived. The methods report into the global g, and
// g.open_result travels the other way, letting a test make an open fail. SetUp resets g, and a
// test that needs fresh counts halfway resets it again. A node carries just a device number, so an
// open succeeds only while a registered region covers its major and minor.
struct record {
  int opens = 0;
  int releases = 0;
  // Starts at a value no node here uses, so an open that never ran cannot pass for minor 0.
  unsigned open_minor = ~0u;
  dev_t release_dev = 0;
  int open_result = 0;
  struct vm_area_struct vma = {};
};
record g;

// The call is counted before the result is returned, so a refused open shows in opens as well.
int rec_open(struct inode *inode, struct file *) {
  g.opens++;
  g.open_minor = iminor(inode);
  return g.open_result;
}
int rec_release(struct inode *inode, struct file *) {
  g.releases++;
  // The number comes from the inode and not from the path, so it is still available after the node
  // has been unlinked.
  g.release_dev = inode->i_rdev;
  return 0;
}
// Returns 7 without touching the buffer, a value that differs from the 8 bytes asked for, so the
// result must come from this method.
ssize_t rec_read(struct file *, char __user *, size_t, loff_t *) { return 7; }
// EPOLLPRI is there to be filtered out: the callers do not ask for it.
__poll_t rec_poll(struct file *, struct poll_table_struct *) { return EPOLLIN | EPOLLPRI; }
int rec_mmap(struct file *, struct vm_area_struct *vma) {
  // The whole structure is copied, so the test can inspect it after the mmap call has returned.
  g.vma = *vma;
  return 0;
}

// Write, llseek and fallocate are left out on purpose of the tests that expect the errors for
// absent methods.
const struct file_operations dev_fops = {
    .read = rec_read, .poll = rec_poll, .mmap = rec_mmap, .open = rec_open, .release = rec_release};
const struct file_operations bare_fops = {.open = rec_open, .release = rec_release};

class ChrdevTest : public PlatformTest {
protected:
  void SetUp() override {
    PlatformTest::SetUp();
    g = record{};
  }
  // Keeps the order of chrdev_list, which the dynamic-major test expects to be ascending and not
  // the order of registration.
  static std::vector<unsigned> majors() {
    std::vector<unsigned> m;
    for (auto &r : emu::chrdev_list())
      m.push_back(r.major);
    return m;
  }
};

TEST_F(ChrdevTest, StaticMajorRefusesOverlappingMinors) {
  ASSERT_EQ(register_chrdev(120, "first", &dev_fops), 0);
  EXPECT_EQ(register_chrdev(120, "second", &dev_fops), -EBUSY);
  // register_chrdev claimed minors 0 to 255. This range, 255 to 256, shares just minor 255 and is
  // still refused, while 256 to 259 starts right behind it.
  EXPECT_EQ(__register_chrdev(120, 255, 2, "tail", &dev_fops), -EBUSY);
  EXPECT_EQ(__register_chrdev(120, 256, 4, "after", &dev_fops), 0) << "disjoint minors of one major";
  auto list = emu::chrdev_list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "first");
  EXPECT_EQ(list[0].count, 256u);
  EXPECT_EQ(list[1].baseminor, 256u);
  __unregister_chrdev(120, 256, 4, "after");
  unregister_chrdev(120, "first");
  EXPECT_TRUE(emu::chrdev_list().empty());
}

TEST_F(ChrdevTest, DynamicMajorsCountDownFrom254SkippingTakenOnes) {
  ASSERT_EQ(register_chrdev(253, "static", &dev_fops), 0);
  EXPECT_EQ(register_chrdev(0, "dyn1", &dev_fops), 254);
  // 254 and 253 are both taken by now, so the search goes on to 252.
  EXPECT_EQ(register_chrdev(0, "dyn2", &dev_fops), 252);
  EXPECT_EQ(majors(), (std::vector<unsigned>{252, 253, 254}));
  for (unsigned m : {252u, 253u, 254u})
    unregister_chrdev(m, "");
}

TEST_F(ChrdevTest, UnregisterNeedsTheExactRegion) {
  ASSERT_EQ(__register_chrdev(130, 0, 10, "r", &dev_fops), 0);
  // Naming 5 of the 10 minors must neither remove the region nor shrink it.
  __unregister_chrdev(130, 0, 5, "r");
  EXPECT_EQ(emu::chrdev_list().size(), 1u);
  __unregister_chrdev(130, 0, 10, "r");
  EXPECT_TRUE(emu::chrdev_list().empty());
}

struct bad_region {
  const char *name;
  unsigned major, baseminor, count;
};
void PrintTo(const bad_region &c, std::ostream *os) { *os << c.name; }


class ChrdevRangeTest : public ChrdevTest, public ::testing::WithParamInterface<bad_region> {};

TEST_P(ChrdevRangeTest, Invalid) {
  const bad_region &c = GetParam();
  EXPECT_EQ(__register_chrdev(c.major, c.baseminor, c.count, c.name, &dev_fops), -EINVAL);
  // A refused registration must not leave an entry behind.
  EXPECT_TRUE(emu::chrdev_list().empty());
}

// The last row starts at minor 1048575, the highest that 20 bits hold, so a count of 2 runs one
// past the end.
INSTANTIATE_TEST_SUITE_P(Ranges, ChrdevRangeTest,
                         ::testing::Values(bad_region{"major_512", 512, 0, 1}, bad_region{"major_4095", 4095, 0, 1},
                                           bad_region{"no_minors", 10, 0, 0},
                                           bad_region{"past_last_minor", 10, (1u << 20) - 1, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ChrdevTest, NoMemoryFailsCleanly) {
  unsigned long fired = emu::alloc_failure_sweep([](unsigned long) {
    int ret = register_chrdev(140, "sweep", &dev_fops);
    // An error is accepted only when a fault was injected. Otherwise the registration must have
    // worked, and it is undone so that the next round does not find major 140 busy.
    if (emu::alloc_faults_injected() > 0 && ret != 0) {
      EXPECT_EQ(ret, -ENOMEM);
      EXPECT_TRUE(emu::chrdev_list().empty());
    } else {
      EXPECT_EQ(ret, 0);
      unregister_chrdev(140, "sweep");
    }
  });
  // Guards against a sweep that injected nothing and so proved nothing.
  EXPECT_GE(fired, 1u);
}

class ChrdevOpenTest : public ChrdevTest {
protected:
  void SetUp() override {
    ChrdevTest::SetUp();
    ASSERT_EQ(__register_chrdev(200, 0, 4, "tc", &dev_fops), 0);
    // Minor 3 is the last of the four registered above.
    ASSERT_EQ(emu::mknod("/dev/tc3", S_IFCHR | 0600, MKDEV(200, 3)), 0);
  }
  void TearDown() override {
    // The result is ignored because a test may already have unlinked the node.
    emu::unlink_node("/dev/tc3");
    __unregister_chrdev(200, 0, 4, "tc");
    ChrdevTest::TearDown();
  }
};

TEST_F(ChrdevOpenTest, OpenRunsTheDeviceMethodsWithTheNodesInode) {
  long fd = sys_open("/dev/tc3", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(g.opens, 1);
  EXPECT_EQ(g.open_minor, 3u);
  struct file *f = fget(fd);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->f_op, &dev_fops);
  EXPECT_EQ(f->f_mode & (FMODE_READ | FMODE_WRITE), FMODE_READ | FMODE_WRITE);
  EXPECT_TRUE(S_ISCHR(file_inode(f)->i_mode));
  // fget took a reference. It has to be dropped before sys_close, or the close would not be the
  // last one and release would not have run by the check below.
  fput(f);
  char buf[8];
  EXPECT_EQ(sys_read(fd, buf, sizeof(buf)), 7);
  EXPECT_EQ(sys_write(fd, buf, 1), -EINVAL) << "no write method";
  EXPECT_EQ(sys_lseek(fd, 0, SEEK_SET), -ESPIPE) << "no llseek method";
  EXPECT_EQ(sys_fallocate(fd, 0, 0, 10), -ENODEV);
  EXPECT_EQ(sys_close(fd), 0);
  EXPECT_EQ(g.releases, 1);
  EXPECT_EQ(g.release_dev, MKDEV(200, 3));
}

TEST_F(ChrdevOpenTest, PollAndMmapReachTheMethods) {
  long fd = sys_open("/dev/tc3", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  // The method reports EPOLLIN and EPOLLPRI, the caller asks for POLLIN and POLLOUT, and just the
  // common bit comes back.
  EXPECT_EQ(sys_poll(fd, POLLIN | POLLOUT), POLLIN) << "limited to the events asked for";
  EXPECT_EQ(sys_poll(fd + 50, POLLIN), POLLNVAL);
  // The length of 5000 is rounded up to two pages, 8192 bytes, and the byte offset 8192 becomes
  // page offset 2.
  EXPECT_EQ(sys_mmap(0x10000, 5000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 8192), 0);
  EXPECT_EQ(g.vma.vm_end - g.vma.vm_start, 8192u);
  EXPECT_EQ(g.vma.vm_pgoff, 2u);
  EXPECT_EQ(g.vma.vm_flags, VM_READ | VM_WRITE | VM_SHARED);
  EXPECT_EQ(sys_mmap(0, 4096, PROT_READ, MAP_SHARED, fd, 100), -EINVAL) << "unaligned offset";
  EXPECT_EQ(sys_close(fd), 0);
}

TEST_F(ChrdevOpenTest, MethodsAbsentGiveTheDefaults) {
  ASSERT_EQ(__register_chrdev(201, 0, 1, "bare", &bare_fops), 0);
  ASSERT_EQ(emu::mknod("/dev/bare", S_IFCHR | 0600, MKDEV(201, 0)), 0);
  long fd = sys_open("/dev/bare", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  // Without a poll method a file counts as ready for both reading and writing.
  EXPECT_EQ(sys_poll(fd, POLLIN | POLLOUT), POLLIN | POLLOUT);
  EXPECT_EQ(sys_mmap(0, 4096, PROT_READ, MAP_PRIVATE, fd, 0), -ENODEV);
  char c;
  EXPECT_EQ(sys_read(fd, &c, 1), -EINVAL);
  EXPECT_EQ(sys_close(fd), 0);
  emu::unlink_node("/dev/bare");
  __unregister_chrdev(201, 0, 1, "bare");
}

TEST_F(ChrdevOpenTest, AFailingOpenLeavesNoFileAndNoDescriptor) {
  // This open and close finds out which descriptor is handed out next. Getting the same number at
  // the end shows that the failed open did not keep it.
  long first = sys_open("/dev/tc3", O_RDONLY, 0);
  ASSERT_GE(first, 0);
  ASSERT_EQ(sys_close(first), 0);
  // The successful round above already counted a release, so the record starts over.
  g = record{};
  g.open_result = -EACCES;
  EXPECT_EQ(sys_open("/dev/tc3", O_RDONLY, 0), -EACCES);
  EXPECT_EQ(g.releases, 0) << "release only follows a successful open";
  g.open_result = 0;
  EXPECT_EQ(sys_open("/dev/tc3", O_RDONLY, 0), first) << "the descriptor was given back";
}

TEST_F(ChrdevOpenTest, PathOpenLeavesTheDeviceAlone) {
  long fd = sys_open("/dev/tc3", O_PATH, 0);
  ASSERT_GE(fd, 0);
  // An O_PATH descriptor is valid to close but is hidden from fget, which is why ioctl reports a
  // bad descriptor.
  EXPECT_EQ(fget(fd), nullptr);
  EXPECT_EQ(sys_ioctl(fd, 0, 0), -EBADF);
  EXPECT_EQ(sys_close(fd), 0);
  EXPECT_EQ(g.opens, 0) << "no device open ran";
  EXPECT_EQ(g.releases, 0);
}

TEST_F(ChrdevOpenTest, NodesWithoutADeviceGiveENXIO) {
  ASSERT_EQ(emu::mknod("/dev/tc9", S_IFCHR | 0600, MKDEV(200, 9)), 0);
  ASSERT_EQ(emu::mknod("/dev/none", S_IFCHR | 0600, MKDEV(222, 0)), 0);
  // Major 200 is registered, but for minors 0 to 3; major 222 has no region at all.
  EXPECT_EQ(sys_open("/dev/tc9", O_RDONLY, 0), -ENXIO) << "minor outside the region";
  EXPECT_EQ(sys_open("/dev/none", O_RDONLY, 0), -ENXIO);
  EXPECT_EQ(g.opens, 0);
  emu::unlink_node("/dev/tc9");
  emu::unlink_node("/dev/none");
}

TEST_F(ChrdevOpenTest, UnlinkedNodeStaysValidForOpenFiles) {
  long fd = sys_open("/dev/tc3", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(emu::unlink_node("/dev/tc3"), 0);
  EXPECT_EQ(sys_open("/dev/tc3", O_RDONLY, 0), -ENOENT);
  EXPECT_EQ(sys_close(fd), 0);
  // The open file keeps the inode alive, so release still sees the device number after the name is
  // gone.
  EXPECT_EQ(g.release_dev, MKDEV(200, 3));
}

TEST_F(ChrdevOpenTest, OpenUnderAllocationFailure) {
  unsigned long fired = emu::alloc_failure_sweep([](unsigned long) {
    long fd = sys_open("/dev/tc3", O_RDONLY, 0);
    if (fd >= 0)
      EXPECT_EQ(sys_close(fd), 0);
    else
      EXPECT_EQ(fd, -ENOMEM);
  });
  EXPECT_GE(fired, 1u);
  // The counts add up over all rounds. If an allocation fails after the device's open has run,
  // release must run too, or the two would differ.
  EXPECT_EQ(g.opens, g.releases);
}

TEST_F(ChrdevTest, NodeTable) {
  EXPECT_EQ(emu::mknod("/tmp/x", S_IFCHR, MKDEV(1, 1)), -EINVAL);
  EXPECT_EQ(emu::mknod("/dev/", S_IFCHR, MKDEV(1, 1)), -EINVAL);
  EXPECT_EQ(emu::mknod("/dev/shm/x", S_IFCHR, MKDEV(1, 1)), -EINVAL) << "the host's tmpfs";
  EXPECT_EQ(emu::mknod("/dev/reg", S_IFREG | 0644, MKDEV(1, 1)), -EINVAL);
  ASSERT_EQ(emu::mknod("/dev/blk", S_IFBLK | 0600, MKDEV(8, 1)), 0);
  // The path alone decides: another device number does not help, and the stat below still finds
  // the first one.
  EXPECT_EQ(emu::mknod("/dev/blk", S_IFBLK | 0600, MKDEV(8, 2)), -EEXIST);
  umode_t mode = 0;
  dev_t dev = 0;
  EXPECT_EQ(emu::stat_node("/dev/blk", &mode, &dev), 0);
  EXPECT_TRUE(S_ISBLK(mode));
  EXPECT_EQ(dev, MKDEV(8, 1));
  EXPECT_EQ(emu::unlink_node("/dev/blk"), 0);
  EXPECT_EQ(emu::unlink_node("/dev/blk"), -ENOENT);
  EXPECT_EQ(emu::stat_node("/dev/blk", &mode, &dev), -ENOENT);
}

TEST_F(ChrdevTest, BlockNodesOpenThroughTheBlockLayersMethods) {
  ASSERT_EQ(emu::mknod("/dev/disk1", S_IFBLK | 0600, MKDEV(8, 16)), 0);
  EXPECT_EQ(sys_open("/dev/disk1", O_RDONLY, 0), -ENXIO) << "no block layer installed";
  emu::set_blkdev_file_ops(&bare_fops);
  long fd = sys_open("/dev/disk1", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(g.opens, 1);
  EXPECT_EQ(g.open_minor, 16u);
  EXPECT_EQ(sys_close(fd), 0);
  EXPECT_EQ(g.release_dev, MKDEV(8, 16));
  // The installed methods are global state, so they are removed again for the tests that follow.
  emu::set_blkdev_file_ops(nullptr);
  emu::unlink_node("/dev/disk1");
}

} // namespace
