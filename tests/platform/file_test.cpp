// Proves the file layer: host files through the system calls (positions,
// modes, short copies at bad user buffers), fallocate's checks and zeroing,
// the fault wrappers and counters, the descriptor table, ioctl results, and
// that a file's release runs exactly at its last reference, deferred to the
// end of a system call that dropped it.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "host/takedown.h"
#include "tests/support/fixture.h"

#include <emu/files.h>
#include <emu/syscalls.h>
#include <linux/fdtable.h>
#include <linux/fs.h>
#include <linux/sched.h>
#include <linux/uio.h>

namespace {

// Makes system calls from the test's own task and compares their results with exact values, mostly
// byte counts and negative errnos. Host-backed files live in a scratch directory made for each
// test, and faults are attached either to a path before it is opened or to an open file reached
// through fget. The release tests need no host file: they build files from small method tables
// whose release adds to g_releases, so the moment of a release can be observed. Parameterised
// fixtures run one body over a table of cases that carry their own wanted results.
constexpr size_t kPage = 4096;

// A scratch directory under dir (skips the test when dir is unusable).
class TempDir {
public:
  explicit TempDir(const char *dir) : dir_("zlv-file-", dir), path_(dir_.path()) {}
  bool ok() const { return dir_.ok(); }
  std::string file(const char *name) const { return path_ + "/" + name; }

private:
  // Must stay declared before path_: members are initialised in declaration order, and path_ is
  // taken from this directory.
  zlvhost::temp_dir dir_;
  std::string path_;
};

class FileTest : public PlatformTest {
protected:
  void SetUp() override {
    PlatformTest::SetUp();
    ASSERT_TRUE(dir_.ok());
    path_ = dir_.file("data");
  }
  long open_data(int flags) { return sys_open(path_.c_str(), flags, 0644); }
  // Reads from offset 0 with pread, so the descriptor's position stays where it was. The string is
  // cut to the bytes that arrived: asking for 8 bytes of a 5-byte file gives 5, and an error gives
  // an empty string.
  std::string read_all(long fd, size_t n) {
    std::string s(n, '?');
    ssize_t got = sys_pread(fd, s.data(), n, 0);
    s.resize(got < 0 ? 0 : got);
    return s;
  }
  // Finds the size by seeking, which leaves the position at the end of the file; a plain read or
  // write after it starts there.
  loff_t size_of(long fd) { return sys_lseek(fd, 0, SEEK_END); }

  TempDir dir_{"/tmp"};
  std::string path_;
};

TEST_F(FileTest, ReadWriteSeekKeepOnePositionAndPreadPwriteLeaveIt) {
  long fd = open_data(O_RDWR | O_CREAT);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sys_write(fd, "hello world", 11), 11);
  EXPECT_EQ(sys_lseek(fd, 0, SEEK_CUR), 11);
  char buf[16] = {};
  EXPECT_EQ(sys_pread(fd, buf, 5, 6), 5);
  EXPECT_STREQ(buf, "world");
  EXPECT_EQ(sys_pwrite(fd, "HELLO", 5, 0), 5);
  EXPECT_EQ(sys_lseek(fd, 0, SEEK_CUR), 11) << "pread/pwrite do not move the position";
  // Five back from the end of 11 bytes is 6. The 16-byte read that follows therefore gets the 5
  // bytes left, and the next one finds the end.
  EXPECT_EQ(sys_lseek(fd, -5, SEEK_END), 6);
  EXPECT_EQ(sys_read(fd, buf, sizeof(buf)), 5);
  EXPECT_EQ(sys_read(fd, buf, sizeof(buf)), 0) << "end of file";
  EXPECT_EQ(read_all(fd, 11), "HELLO world");
  EXPECT_EQ(sys_lseek(fd, -1, SEEK_SET), -EINVAL);
  EXPECT_EQ(sys_close(fd), 0);
  EXPECT_EQ(sys_close(fd), -EBADF);
}

TEST_F(FileTest, AppendWritesGoToTheEnd) {
  long fd = open_data(O_RDWR | O_CREAT);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sys_write(fd, "abc", 3), 3);
  long afd = open_data(O_WRONLY | O_APPEND);
  ASSERT_GE(afd, 0);
  // On Linux, pwrite to a file opened with O_APPEND adds at the end whatever offset it is given,
  // so the 0 does not overwrite "abc".
  EXPECT_EQ(sys_pwrite(afd, "XY", 2, 0), 2);
  EXPECT_EQ(read_all(fd, 8), "abcXY");
}

struct errno_case {
  const char *name;
  int flags; // open flags of the data file
  int op;    // 0 read, 1 write, 2 pread at pos, 3 read of a bad fd, 4 pwrite at pos
  long want;
  // Read by ops 2 and 4 alone; the other cases leave it at 0.
  loff_t pos = 0;
};
// GoogleTest finds this by its name and signature and prints the case's name in a failure instead
// of the raw bytes of the struct.
void PrintTo(const errno_case &c, std::ostream *os) { *os << c.name; }


class FileErrnoTest : public FileTest, public ::testing::WithParamInterface<errno_case> {};

TEST_P(FileErrnoTest, SystemCallFails) {
  const errno_case &c = GetParam();
  // O_CREAT is added here because the file does not exist yet, so the cases list only the access
  // mode.
  long fd = open_data(c.flags | O_CREAT);
  ASSERT_GE(fd, 0);
  char buf[8] = "1234567";
  long got = 0;
  switch (c.op) {
  case 0:
    got = sys_read(fd, buf, sizeof(buf));
    break;
  case 1:
    got = sys_write(fd, buf, sizeof(buf));
    break;
  case 2:
    // For the case at LLONG_MAX - 4, the 8 bytes of buf would end 4 past the largest offset, so
    // the call must be refused before any data moves.
    got = sys_pread(fd, buf, sizeof(buf), c.pos);
    break;
  case 3:
    // Descriptors are given out lowest first, so a number 100 above the one just opened is not in
    // use.
    got = sys_read(fd + 100, buf, sizeof(buf));
    break;
  case 4:
    got = sys_pwrite(fd, buf, sizeof(buf), c.pos);
    break;
  }
  EXPECT_EQ(got, c.want);
}

INSTANTIATE_TEST_SUITE_P(Errors, FileErrnoTest,
                         ::testing::Values(errno_case{"write_to_read_only", O_RDONLY, 1, -EBADF},
                                           errno_case{"read_from_write_only", O_WRONLY, 0, -EBADF},
                                           errno_case{"negative_pread", O_RDWR, 2, -EINVAL, -1},
                                           errno_case{"bad_descriptor", O_RDWR, 3, -EBADF},
                                           // The end would lie past the largest offset.
                                           errno_case{"pread_past_the_largest_offset", O_RDWR, 2, -EINVAL,
                                                      LLONG_MAX - 4},
                                           errno_case{"pwrite_past_the_largest_offset", O_RDWR, 4, -EINVAL,
                                                      LLONG_MAX - 4}),
                         [](const auto &info) { return std::string(info.param.name); });

// An O_PATH descriptor names the file but cannot be used: fget does not
// see it, so every call on it fails with -EBADF; close still works.
TEST_F(FileTest, PathDescriptorIsInvisibleToFget) {
  // O_PATH does not create a file, so an ordinary open has to make it first.
  long made = open_data(O_RDWR | O_CREAT);
  ASSERT_GE(made, 0);
  ASSERT_EQ(sys_close(made), 0);
  long fd = sys_open(path_.c_str(), O_PATH, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fget(fd), nullptr);
  char c;
  EXPECT_EQ(sys_read(fd, &c, 1), -EBADF);
  EXPECT_EQ(sys_pwrite(fd, "x", 1, 0), -EBADF);
  EXPECT_EQ(sys_ioctl(fd, 0, 0), -EBADF);
  EXPECT_EQ(sys_fallocate(fd, 0, 0, 10), -EBADF);
  EXPECT_EQ(sys_close(fd), 0);
  EXPECT_EQ(sys_close(fd), -EBADF);
}

TEST_F(FileTest, OpenFailures) {
  EXPECT_EQ(sys_open(dir_.file("missing").c_str(), O_RDONLY, 0), -ENOENT);
  // Address 16 is not mapped, so the path itself cannot be copied in; the call fails before any
  // file is looked up.
  EXPECT_EQ(sys_open(reinterpret_cast<const char *>(16), O_RDONLY, 0), -EFAULT);
  EXPECT_EQ(sys_open("", O_RDONLY, 0), -ENOENT);
  EXPECT_EQ(sys_open("/dev/no-such-node", O_RDONLY, 0), -ENOENT) << "/dev never reaches the host";
}

// User buffers are the process's memory: a buffer that runs into an
// inaccessible page moves the bytes before it, a buffer wholly inside
// moves nothing and fails.
class FileUserBufferTest : public FileTest {
protected:
  void SetUp() override {
    FileTest::SetUp();
    // Both pages come from one mapping, which puts them side by side. Taking all access from the
    // second makes hole() the exact boundary: hole() - 100 has 100 usable bytes, hole() has none.
    void *p = mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    mem_ = static_cast<char *>(p);
    ASSERT_EQ(mprotect(mem_ + kPage, kPage, PROT_NONE), 0);
    memset(mem_, 'm', kPage);
    fd_ = open_data(O_RDWR | O_CREAT);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    munmap(mem_, 2 * kPage);
    FileTest::TearDown();
  }
  char *hole() { return mem_ + kPage; }

  char *mem_ = nullptr;
  long fd_ = -1;
};

TEST_F(FileUserBufferTest, WriteFromABufferRunningIntoAHoleIsShort) {
  // Only 100 of the 300 bytes lie before the hole. The call reports those 100 and the position
  // moves by the same amount; an error is returned only when not a single byte could be moved.
  EXPECT_EQ(sys_write(fd_, hole() - 100, 300), 100);
  EXPECT_EQ(sys_lseek(fd_, 0, SEEK_CUR), 100);
  EXPECT_EQ(sys_write(fd_, hole(), 10), -EFAULT);
  EXPECT_EQ(sys_lseek(fd_, 0, SEEK_CUR), 100) << "a failed write leaves the position";
  EXPECT_EQ(read_all(fd_, 200), std::string(100, 'm'));
}

TEST_F(FileUserBufferTest, ReadIntoABufferRunningIntoAHoleIsShort) {
  std::string data(500, 'd');
  ASSERT_EQ(sys_write(fd_, data.data(), data.size()), 500);
  // The write left the position at 500, so it has to go back to 0 for the read to find data.
  ASSERT_EQ(sys_lseek(fd_, 0, SEEK_SET), 0);
  EXPECT_EQ(sys_read(fd_, hole() - 100, 300), 100);
  EXPECT_EQ(std::string(hole() - 100, 100), std::string(100, 'd'));
  EXPECT_EQ(sys_lseek(fd_, 0, SEEK_CUR), 100);
  EXPECT_EQ(sys_read(fd_, hole(), 10), -EFAULT);
}

TEST_F(FileUserBufferTest, WriteIterOverUserMemoryIsShort) {
  struct file *f = fget(fd_);
  ASSERT_NE(f, nullptr);
  // The pieces ask for 50 + 200 = 250 bytes, but the second has just 70 before the hole. The write
  // is therefore 50 + 70 = 120 bytes long and takes ki_pos from 1000 to 1120.
  struct iovec iov[2] = {{mem_, 50}, {hole() - 70, 200}};
  struct iov_iter it;
  iov_iter_init(&it, WRITE, iov, 2, 250);
  struct kiocb kiocb;
  init_sync_kiocb(&kiocb, f);
  kiocb.ki_pos = 1000;
  EXPECT_EQ(f->f_op->write_iter(&kiocb, &it), 120);
  EXPECT_EQ(kiocb.ki_pos, 1120);
  struct iovec bad = {hole(), 10};
  iov_iter_init(&it, WRITE, &bad, 1, 10);
  EXPECT_EQ(f->f_op->write_iter(&kiocb, &it), -EFAULT);
  fput(f);
  // Still the end of the first write: the one that failed did not make the file longer.
  EXPECT_EQ(size_of(fd_), 1120);
}

// fallocate's zeroing, on a file system with zero-range (ext4 under /tmp)
// and on one without it (tmpfs under /dev/shm, where the platform emulates it).
class FallocateZeroTest : public PlatformTest, public ::testing::WithParamInterface<const char *> {
protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // GTEST_SKIP returns from SetUp, so nothing is opened in a directory that could not be made,
    // and the test body does not run.
    if (!dir_.ok())
      GTEST_SKIP() << GetParam() << " is not usable";
    fd_ = sys_open(dir_.file("z").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd_, 0);
    std::string a(3 * kPage, 'a');
    ASSERT_EQ(sys_write(fd_, a.data(), a.size()), (ssize_t)a.size());
  }
  // Reads the page numbered n, counting from 0. It expects a full page, so the page must lie
  // wholly inside the file.
  std::string page(int n) {
    std::string s(kPage, '?');
    EXPECT_EQ(sys_pread(fd_, s.data(), kPage, n * kPage), (ssize_t)kPage);
    return s;
  }

  TempDir dir_{GetParam()};
  long fd_ = -1;
};

TEST_P(FallocateZeroTest, ZeroRangeZerosInsideAndGrowsUnlessKeepSize) {
  EXPECT_EQ(sys_fallocate(fd_, FALLOC_FL_ZERO_RANGE, kPage, kPage), 0);
  EXPECT_EQ(page(0), std::string(kPage, 'a'));
  EXPECT_EQ(page(1), std::string(kPage, '\0'));
  EXPECT_EQ(page(2), std::string(kPage, 'a'));
  EXPECT_EQ(sys_lseek(fd_, 0, SEEK_END), 3 * (loff_t)kPage);

  // The range starts exactly at the end of the three pages, so without KEEP_SIZE it would add a
  // fourth.
  EXPECT_EQ(sys_fallocate(fd_, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 3 * kPage, kPage), 0);
  EXPECT_EQ(sys_lseek(fd_, 0, SEEK_END), 3 * (loff_t)kPage);
  // Starts 100 bytes into page 2 and runs for two pages, so it ends at 4 * 4096 + 100 = 16484,
  // which becomes the new size. The first 100 bytes of page 2 lie before the range and keep their
  // 'a'.
  EXPECT_EQ(sys_fallocate(fd_, FALLOC_FL_ZERO_RANGE, 2 * kPage + 100, 2 * kPage), 0);
  EXPECT_EQ(sys_lseek(fd_, 0, SEEK_END), 4 * (loff_t)kPage + 100);
  EXPECT_EQ(page(2), std::string(100, 'a') + std::string(kPage - 100, '\0'));
  EXPECT_EQ(page(3), std::string(kPage, '\0'));
}

TEST_P(FallocateZeroTest, PunchHoleZerosWithoutChangingTheSize) {
  // The punched range is the file's first page. The size must stay at three pages, with zeros read
  // where the data was.
  EXPECT_EQ(sys_fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, kPage), 0);
  EXPECT_EQ(page(0), std::string(kPage, '\0'));
  EXPECT_EQ(page(1), std::string(kPage, 'a'));
  EXPECT_EQ(sys_lseek(fd_, 0, SEEK_END), 3 * (loff_t)kPage);
}

INSTANTIATE_TEST_SUITE_P(Filesystems, FallocateZeroTest, ::testing::Values("/tmp", "/dev/shm"),
                         [](const auto &info) { return std::string(info.param).substr(1) == "tmp" ? "tmp" : "shm"; });

struct falloc_case {
  const char *name;
  int open_flags;
  // Takes the fallocate method away from the file, to test a file that has none.
  bool no_fallocate;
  int mode;
  loff_t off, len;
  long want;
};
void PrintTo(const falloc_case &c, std::ostream *os) { *os << c.name; }


class FallocateCheckTest : public FileTest, public ::testing::WithParamInterface<falloc_case> {};

TEST_P(FallocateCheckTest, Refused) {
  const falloc_case &c = GetParam();
  emu::file_faults faults;
  faults.no_fallocate = c.no_fallocate;
  // Set before the open, because faults given by path apply to files opened from it afterwards.
  emu::set_path_faults(path_.c_str(), faults);
  long fd = open_data(c.open_flags | O_CREAT);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sys_fallocate(fd, c.mode, c.off, c.len), c.want);
  // The file was created empty, so any size but 0 would mean that a refused call had still
  // extended it.
  EXPECT_EQ(size_of(fd), 0) << "nothing was allocated";
}

// Most cases differ from a valid call in a single point, so the wanted errno belongs to that
// check. In end_past_the_largest_offset, LLONG_MAX - 4 + 10 lies 6 past the limit and gives
// -EFBIG, whereas pread and pwrite answer -EINVAL for an end out of range.
INSTANTIATE_TEST_SUITE_P(
    Checks, FallocateCheckTest,
    ::testing::Values(
        falloc_case{"negative_offset", O_RDWR, false, 0, -1, 10, -EINVAL},
        falloc_case{"zero_length", O_RDWR, false, 0, 0, 0, -EINVAL},
        falloc_case{"unknown_mode", O_RDWR, false, 0x80, 0, 10, -EOPNOTSUPP},
        falloc_case{"punch_without_keep_size", O_RDWR, false, FALLOC_FL_PUNCH_HOLE, 0, 10, -EOPNOTSUPP},
        falloc_case{"punch_and_zero", O_RDWR, false,
                    FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 0, 10, -EOPNOTSUPP},
        falloc_case{"read_only_file", O_RDONLY, false, FALLOC_FL_ZERO_RANGE, 0, 10, -EBADF},
        falloc_case{"end_past_the_largest_offset", O_RDWR, false, FALLOC_FL_ZERO_RANGE, LLONG_MAX - 4, 10,
                    -EFBIG},
        falloc_case{"no_fallocate_method", O_RDWR, true, FALLOC_FL_ZERO_RANGE, 0, 10, -EOPNOTSUPP}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(FileTest, NoFallocateWrapperRemovesTheMethod) {
  long fd = open_data(O_RDWR | O_CREAT);
  ASSERT_GE(fd, 0);
  struct file *f = fget(fd);
  ASSERT_NE(f, nullptr);
  EXPECT_NE(f->f_op->fallocate, nullptr);
  emu::file_faults faults;
  faults.no_fallocate = true;
  // Changes which methods f->f_op offers on a file that is already open. The checks below go
  // through f again, since a method pointer fetched earlier would not show the change.
  EXPECT_EQ(emu::set_file_faults(f, faults), 0);
  EXPECT_EQ(f->f_op->fallocate, nullptr);
  EXPECT_NE(f->f_op->write, nullptr) << "the other methods stay";
  fput(f);
  // The fault belongs to the file and not to the reference used to install it, so it still holds
  // after the fput.
  EXPECT_EQ(sys_fallocate(fd, FALLOC_FL_ZERO_RANGE, 0, 10), -EOPNOTSUPP);
}

TEST_F(FileTest, FallocateErrorWrapper) {
  emu::file_faults faults;
  // Given as a positive errno; the system call returns it negated.
  faults.fallocate_error = EOPNOTSUPP;
  emu::set_path_faults(path_.c_str(), faults);
  long fd = open_data(O_RDWR | O_CREAT);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sys_fallocate(fd, FALLOC_FL_ZERO_RANGE, 0, 10), -EOPNOTSUPP);
  // A call that the wrapper fails is counted too.
  EXPECT_EQ(emu::path_stats(path_.c_str()).fallocate_calls, 1);
}

TEST_F(FileTest, FailNthWriteFailsThatWriteOnly) {
  long fd = open_data(O_RDWR | O_CREAT);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(sys_write(fd, "0", 1), 1) << "before the fault is installed";
  struct file *f = fget(fd);
  ASSERT_NE(f, nullptr);
  emu::file_faults faults;
  // Counts from the installation, so the write of "0" is not included and the write of "2" is the
  // second. That failure leaves the position alone, so "3" lands in its place and the file reads
  // "013".
  faults.fail_write = 2;
  ASSERT_EQ(emu::set_file_faults(f, faults), 0);
  fput(f);
  EXPECT_EQ(sys_write(fd, "1", 1), 1);
  EXPECT_EQ(sys_write(fd, "2", 1), -EIO);
  EXPECT_EQ(sys_write(fd, "3", 1), 1);
  EXPECT_EQ(read_all(fd, 8), "013");
}

// The n-th call of any data method fails: reads, writes and fallocate
// count alike.
TEST_F(FileTest, FailNthCallCountsEveryMethod) {
  long fd = open_data(O_RDWR | O_CREAT);
  ASSERT_GE(fd, 0);
  struct file *f = fget(fd);
  ASSERT_NE(f, nullptr);
  emu::file_faults faults;
  faults.fail_call = 3;
  ASSERT_EQ(emu::set_file_faults(f, faults), 0);
  fput(f);
  EXPECT_EQ(sys_pwrite(fd, "ab", 2, 0), 2);
  char c[2];
  EXPECT_EQ(sys_pread(fd, c, 1, 0), 1);
  EXPECT_EQ(sys_fallocate(fd, FALLOC_FL_ZERO_RANGE, 0, 1), -EIO) << "the third call";
  EXPECT_EQ(sys_pread(fd, c, 2, 0), 2) << "once only";
  EXPECT_EQ(std::string(c, 2), "ab") << "the failed call changed nothing";
  // The file has made four calls by now. Installing again starts a new count, so the very next
  // call is number 1 and fails.
  faults.fail_call = 1;
  f = fget(fd);
  ASSERT_EQ(emu::set_file_faults(f, faults), 0);
  fput(f);
  EXPECT_EQ(sys_pread(fd, c, 1, 0), -EIO) << "counted from the installation";
}

// Faults chosen by operation, on a file already open: each counts only its
// own method's calls from the installation, and fails the nth and the
// count - 1 after it.
struct op_fault_case {
  const char *name;
  emu::file_op op;
  // nth starts at 1, and count is the number of failures in a row from there. With nth 2 and count
  // 3, calls 2, 3 and 4 fail; a count of -1 keeps failing to the end.
  long nth, count;
  int error;
  const char *fails;   // of six calls of the operation: 'x' failed
};

class FileOpFaultTest : public FileTest, public ::testing::WithParamInterface<op_fault_case> {
protected:
  // One call of op; its result.
  long call(long fd, emu::file_op op) {
    // The offsets and lengths are fixed, so a call can be repeated any number of times and still
    // succeed unless a fault stops it. Success is 0 or more for every operation, which lets the
    // test look at the sign alone.
    char c[4] = "abc";
    switch (op) {
    case emu::file_op_read:
      return sys_pread(fd, c, 1, 0);
    case emu::file_op_write:
      return sys_pwrite(fd, c, 1, 1);
    case emu::file_op_fallocate:
      return sys_fallocate(fd, 0, 0, 4096);
    default:
      return sys_fsync(fd);
    }
  }
};

TEST_P(FileOpFaultTest, FailsItsCallsAndNoOther) {
  const op_fault_case &c = GetParam();
  long fd = open_data(O_RDWR | O_CREAT);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(sys_pwrite(fd, "0123", 4, 0), 4);
  for (emu::file_op op : {emu::file_op_read, emu::file_op_write, emu::file_op_fallocate, emu::file_op_fsync})
    ASSERT_GE(call(fd, op), 0) << "calls before the installation do not count";
  struct file *f = fget(fd);
  ASSERT_NE(f, nullptr);
  emu::file_faults faults;
  // Filled in once and then stored in the one field of faults that matches c.op; the other three
  // keep their defaults and must not fail anything.
  emu::file_faults::op_fault of;
  of.nth = c.nth;
  of.count = c.count;
  of.error = c.error;
  (c.op == emu::file_op_read ? faults.on_read : c.op == emu::file_op_write ? faults.on_write
                                              : c.op == emu::file_op_fallocate ? faults.on_fallocate
                                                                                : faults.on_fsync) = of;
  ASSERT_EQ(emu::set_file_faults(f, faults), 0);
  fput(f);
  std::string seen;
  for (int i = 0; i < 6; i++) {
    // Runs the other three operations before each counted call. If the operations shared one
    // counter, these calls would advance it and the failures would appear at the wrong places in
    // seen.
    for (emu::file_op other : {emu::file_op_read, emu::file_op_write, emu::file_op_fallocate, emu::file_op_fsync}) {
      if (other != c.op) {
        EXPECT_GE(call(fd, other), 0) << "another operation's call, before call " << i;
      }
    }
    long rc = call(fd, c.op);
    if (rc < 0) {
      EXPECT_EQ(rc, -c.error);
    }
    // Builds a picture of the six calls, so a mismatch shows which ones failed: ".xxx.." means the
    // second to the fourth.
    seen += rc < 0 ? 'x' : '.';
  }
  EXPECT_EQ(seen, c.fails);
  char back[4];
  // This read is itself call 7 when reads are under test. In ReadThirdOnwards the fault has no
  // end, so it must fail as well; after ReadSecondOnce it gets its 4 bytes.
  ASSERT_EQ(sys_pread(fd, back, 4, 0), c.op == emu::file_op_read && seen.back() == 'x' ? -c.error : 4);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, FileOpFaultTest,
    ::testing::Values(op_fault_case{"ReadSecondOnce", emu::file_op_read, 2, 1, EIO, ".x...."},
                      op_fault_case{"ReadThirdOnwards", emu::file_op_read, 3, -1, EIO, "..xxxx"},
                      op_fault_case{"WriteFirstTwice", emu::file_op_write, 1, 2, ENOSPC, "xx...."},
                      op_fault_case{"FallocateFourth", emu::file_op_fallocate, 4, 1, EIO, "...x.."},
                      op_fault_case{"FsyncSecondThrice", emu::file_op_fsync, 2, 3, EIO, ".xxx.."},
                      op_fault_case{"FsyncEvery", emu::file_op_fsync, 1, -1, EROFS, "xxxxxx"}),
    [](const auto &info) { return std::string(info.param.name); });

// A failed read moves nothing: the caller's buffer keeps its bytes.
TEST_F(FileTest, FailedReadByOperationLeavesTheBuffer) {
  long fd = open_data(O_RDWR | O_CREAT);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(sys_pwrite(fd, "data", 4, 0), 4);
  struct file *f = fget(fd);
  ASSERT_NE(f, nullptr);
  emu::file_faults faults;
  // Only nth is set. The checks below rely on the defaults of the other fields, which give a
  // single failure with EIO.
  faults.on_read.nth = 1;
  ASSERT_EQ(emu::set_file_faults(f, faults), 0);
  fput(f);
  char buf[4] = {'-', '-', '-', '-'};
  EXPECT_EQ(sys_pread(fd, buf, 4, 0), -EIO);
  EXPECT_EQ(std::string(buf, 4), "----");
  EXPECT_EQ(sys_pread(fd, buf, 4, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "data");
}

// A schedule from a seed fails the same calls every time and about the
// share asked for; another seed fails other calls.
TEST_F(FileTest, SeededScheduleReplays) {
  long fd = open_data(O_RDWR | O_CREAT);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(sys_pwrite(fd, "x", 1, 0), 1);
  // Installs the schedule afresh and records 400 reads as '.' or 'x'. The installation starts the
  // schedule from its beginning, which is why two runs with one seed can be compared on the same
  // open file.
  auto pattern = [&](unsigned long long seed) {
    struct file *f = fget(fd);
    emu::file_faults faults;
    faults.rate_ops = emu::file_op_read;
    faults.rate = {0.25, seed};
    EXPECT_EQ(emu::set_file_faults(f, faults), 0);
    fput(f);
    std::string out;
    char c;
    for (int i = 0; i < 400; i++) {
      long rc = sys_pread(fd, &c, 1, 0);
      EXPECT_TRUE(rc == 1 || rc == -EIO) << rc;
      out += rc == 1 ? '.' : 'x';
      // Writes run between the reads to show that they neither fail nor use up a step of the read
      // schedule.
      EXPECT_EQ(sys_pwrite(fd, "x", 1, 0), 1) << "writes are not in the schedule";
    }
    return out;
  };
  std::string a = pattern(7), b = pattern(7), other = pattern(8);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, other);
  long failed = std::count(a.begin(), a.end(), 'x');
  // A rate of 0.25 over 400 reads means about 100 failures. The limits of 50 and 200 are wide, so
  // the check does not depend on the exact draws of one seed.
  EXPECT_GT(failed, 400 / 8);
  EXPECT_LT(failed, 400 / 2);
}

TEST_F(FileTest, OutOfSpaceWrapperShortensThenRefuses) {
  emu::file_faults faults;
  // Caps the file at 10000 bytes. After the first 8192, a write of 4096 has room for 1808 and
  // comes back short; with the file full, one more byte gets -ENOSPC.
  faults.space = 10000;
  emu::set_path_faults(path_.c_str(), faults);
  long fd = open_data(O_RDWR | O_CREAT);
  ASSERT_GE(fd, 0);
  std::string block(8192, 'b');
  EXPECT_EQ(sys_write(fd, block.data(), 8192), 8192);
  EXPECT_EQ(sys_write(fd, block.data(), 4096), 10000 - 8192);
  EXPECT_EQ(sys_write(fd, block.data(), 1), -ENOSPC);
  EXPECT_EQ(sys_pwrite(fd, "x", 1, 0), 1) << "rewriting what exists needs no room";
  // This range would end at 16384, beyond the 10000 allowed, and is refused whole rather than
  // shortened. The next one lies inside the existing data and needs no new space.
  EXPECT_EQ(sys_fallocate(fd, FALLOC_FL_ZERO_RANGE, 8192, 8192), -ENOSPC);
  EXPECT_EQ(sys_fallocate(fd, FALLOC_FL_ZERO_RANGE, 0, 4096), 0);
  EXPECT_EQ(size_of(fd), 10000);
}

TEST_F(FileTest, CountersSeeEveryCallOfTheFilesOfAPath) {
  emu::set_path_faults(path_.c_str(), {});
  long fd = open_data(O_RDWR | O_CREAT);
  long fd2 = open_data(O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_GE(fd2, 0);
  char buf[100] = {};
  // Even rounds write through fd2 and odd ones through fd, five each. The two descriptors have
  // separate positions, so both cover the same first 500 bytes, yet the path counts all 1000 bytes
  // written.
  for (int i = 0; i < 10; i++)
    ASSERT_EQ(sys_write(i % 2 ? fd : fd2, buf, sizeof(buf)), 100);
  ASSERT_EQ(sys_pread(fd, buf, 50, 0), 50);
  ASSERT_EQ(sys_fsync(fd), 0);
  emu::file_stats s = emu::path_stats(path_.c_str());
  EXPECT_EQ(s.write_calls, 10);
  EXPECT_EQ(s.write_bytes, 1000);
  EXPECT_EQ(s.read_calls, 1);
  EXPECT_EQ(s.read_bytes, 50);
  EXPECT_EQ(s.fsync_calls, 1);
  struct file *f = fget(fd);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(emu::get_file_stats(f).write_calls, 5) << "each file also counts its own";
  fput(f);
  emu::set_path_faults(path_.c_str(), {});
  EXPECT_EQ(emu::path_stats(path_.c_str()).write_calls, 0) << "installing again resets";
}

// Files with a release counter, made without a device.
int g_releases;
// Set by a test before its call, and returned by fixed_ioctl as it stands.
long g_ioctl_result;

int count_release(struct inode *, struct file *) {
  g_releases++;
  return 0;
}
long fixed_ioctl(struct file *, unsigned int, unsigned long) { return g_ioctl_result; }
// Closes the descriptor given as arg and answers how many releases ran
// before the call returned.
long closing_ioctl(struct file *, unsigned int, unsigned long arg) {
  // Works on the table of the task that made the system call, so arg must be a descriptor in that
  // same table.
  EXPECT_EQ(__close_fd(current->files, (unsigned)arg), 0);
  return g_releases;
}

const struct file_operations plain_fops = {.release = count_release};
const struct file_operations fixed_ioctl_fops = {.unlocked_ioctl = fixed_ioctl, .release = count_release};
const struct file_operations closing_fops = {.unlocked_ioctl = closing_ioctl, .release = count_release};

class ReleaseTest : public PlatformTest {
protected:
  void SetUp() override {
    PlatformTest::SetUp();
    g_releases = 0;
  }
  // Returns a descriptor whose table entry holds the file's one reference. Closing it therefore
  // runs the release, unless a test has taken another reference with fget.
  long install(const struct file_operations *fops) {
    struct file *f = emu::alloc_file(nullptr, O_RDWR, fops);
    EXPECT_FALSE(IS_ERR(f));
    int fd = get_unused_fd_flags(0);
    EXPECT_GE(fd, 0);
    fd_install(fd, f);
    return fd;
  }
};

TEST_F(ReleaseTest, LastFputRunsReleaseAndNotBefore) {
  struct file *f = emu::alloc_file(nullptr, O_RDWR, &plain_fops);
  ASSERT_FALSE(IS_ERR(f));
  // alloc_file hands over one reference and this adds a second, so the release must wait for the
  // second fput.
  get_file(f);
  EXPECT_EQ(file_count(f), 2);
  fput(f);
  EXPECT_EQ(g_releases, 0);
  fput(f);
  EXPECT_EQ(g_releases, 1);
}

TEST_F(ReleaseTest, CloseWhileAReferenceIsHeldDefersRelease) {
  long fd = install(&plain_fops);
  struct file *f = fget(fd);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(sys_close(fd), 0);
  EXPECT_EQ(g_releases, 0);
  // The descriptor is gone as soon as the close returns, although the file lives on through f.
  EXPECT_EQ(fget(fd), nullptr);
  fput(f);
  EXPECT_EQ(g_releases, 1);
}

TEST_F(ReleaseTest, ReleaseDroppedInsideASystemCallRunsWhenItReturns) {
  long a = install(&closing_fops);
  long b = install(&plain_fops);
  // The handler closes b and then returns the release count it sees. A 0 here, followed by a 1
  // once the call is back, shows that the release waited for the end of the system call.
  EXPECT_EQ(sys_ioctl(a, 0, b), 0) << "b's release ran inside the ioctl";
  EXPECT_EQ(g_releases, 1);
  EXPECT_EQ(sys_close(a), 0);
  EXPECT_EQ(g_releases, 2);
}

TEST_F(ReleaseTest, DescriptorsAreTheLowestFree) {
  long a = install(&plain_fops);
  long b = install(&plain_fops);
  long c = install(&plain_fops);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, a + 2);
  ASSERT_EQ(sys_close(b), 0);
  // The freed b is lower than c + 1, the next number never used, so it has to be filled first.
  EXPECT_EQ(install(&plain_fops), b);
  int reserved = get_unused_fd_flags(0);
  EXPECT_EQ(reserved, c + 1);
  EXPECT_EQ(fget(reserved), nullptr) << "a reserved descriptor is not visible yet";
  // Gives the number back without any file having been installed in it, which makes it the lowest
  // free one again.
  put_unused_fd(reserved);
  EXPECT_EQ(get_unused_fd_flags(0), reserved);
  put_unused_fd(reserved);
}

struct ioctl_case {
  const char *name;
  // False picks a method table without unlocked_ioctl, and result is then not used.
  bool handler;
  long result; // what the handler returns
  long want;   // what the system call returns
};
void PrintTo(const ioctl_case &c, std::ostream *os) { *os << c.name; }


class IoctlTest : public ReleaseTest, public ::testing::WithParamInterface<ioctl_case> {};

TEST_P(IoctlTest, ResultReachesTheCaller) {
  const ioctl_case &c = GetParam();
  g_ioctl_result = c.result;
  long fd = install(c.handler ? &fixed_ioctl_fops : &plain_fops);
  EXPECT_EQ(sys_ioctl(fd, 0x40042A01, 0), c.want);
}

// The large result does not fit in 32 bits, so passing it through an int would show. An ordinary
// negative value such as -255 goes through unchanged, while the kernel's internal codes
// ENOIOCTLCMD and ERESTARTSYS must reach the caller as -ENOTTY and -EINTR.
INSTANTIATE_TEST_SUITE_P(Results, IoctlTest,
                         ::testing::Values(ioctl_case{"no_handler", false, 0, -ENOTTY},
                                           ioctl_case{"long_result_as_is", true, 0x123456789L, 0x123456789L},
                                           ioctl_case{"negative_errno", true, -EINVAL, -EINVAL},
                                           ioctl_case{"minus_255", true, -255, -255},
                                           ioctl_case{"noioctlcmd", true, -ENOIOCTLCMD, -ENOTTY},
                                           ioctl_case{"restartsys", true, -ERESTARTSYS, -EINTR}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReleaseTest, IoctlOfABadDescriptor) { EXPECT_EQ(sys_ioctl(77, 0, 0), -EBADF); }

TEST_F(FileTest, HostFileHasNoIoctl) {
  long fd = open_data(O_RDWR | O_CREAT);
  ASSERT_GE(fd, 0);
  // The same answer as for a file whose method table has no ioctl handler.
  EXPECT_EQ(sys_ioctl(fd, 1, 0), -ENOTTY);
}

} // namespace
