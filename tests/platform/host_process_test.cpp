// Proves that a platform process can stand for another OS process: its user
// copies reach that process's memory (a hole gives the copy's short count at
// the exact page, and an address that is kernel memory here is ordinary
// memory there), and its descriptor table reaches that process's
// descriptors as they are at each lookup.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/support/fixture.h"

#include <emu/files.h>
#include <emu/syscalls.h>
#include <emu/task.h>
#include <emu/uaccess.h>
#include <linux/file.h>
#include <linux/fs.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

namespace {

constexpr size_t kPage = 4096;

volatile long g_word = 1;

// A forked child that serves commands on a pipe: 'w' reports g_word, 'o'
// opens the file named at fork and reports the descriptor, 'c' closes it,
// 'u' unmaps the second page of the shared region; EOF ends it. Only
// async-signal-safe calls after fork.
class child_process {
 public:
  child_process(char *region, const char *path) {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0)
      abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(to[1]);
      close(from[0]);
      g_word = 2;
      int fd = -1;
      char c;
      while (read(to[0], &c, 1) == 1) {
        long answer = 0;
        if (c == 'w')
          answer = g_word;
        else if (c == 'o')
          answer = fd = open(path, O_RDWR);
        else if (c == 'c')
          answer = close(fd);
        else if (c == 'u')
          answer = munmap(region + kPage, kPage);
        if (write(from[1], &answer, sizeof(answer)) != sizeof(answer))
          _exit(1);
      }
      _exit(0);
    }
    close(to[0]);
    close(from[1]);
    to_ = to[1];
    from_ = from[0];
  }
  ~child_process() {
    close(to_);
    close(from_);
    int status;
    waitpid(pid_, &status, 0);
  }
  long ask(char c) {
    long answer = -1;
    EXPECT_EQ(write(to_, &c, 1), 1);
    EXPECT_EQ(read(from_, &answer, sizeof(answer)), (ssize_t)sizeof(answer));
    return answer;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

class HostProcessTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    region_ = static_cast<char *>(mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(region_, MAP_FAILED);
    memset(region_, 'a', 2 * kPage);
    snprintf(path_, sizeof(path_), "/tmp/zlv-hostproc-XXXXXX");
    int fd = mkstemp(path_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "hello", 5), 5);
    close(fd);
  }
  void TearDown() override {
    munmap(region_, 2 * kPage);
    unlink(path_);
    PlatformTest::TearDown();
  }
  // A platform process on the child's memory (and its descriptors).
  task_struct *stand_in(const child_process &c, bool descriptors) {
    task_struct *p = emu::create_process("remote");
    emu::set_process_memory(p, emu::process_address_space(c.pid()));
    if (descriptors) {
      int pidfd = (int)syscall(SYS_pidfd_open, c.pid(), 0);
      EXPECT_GE(pidfd, 0);
      EXPECT_EQ(emu::set_host_descriptors(p, pidfd), 0);
      EXPECT_EQ(emu::set_host_descriptors(p, pidfd), -EINVAL);   // once only
    }
    return p;
  }
  char *region_ = nullptr;
  char path_[64];
};

TEST_F(HostProcessTest, CopiesReachTheOtherProcessMemory) {
  child_process c(region_, path_);
  ASSERT_EQ(c.ask('w'), 2);
  task_struct *p = stand_in(c, false);
  emu::run_in_process(p, [] {
    long seen = 0, three = 3;
    EXPECT_EQ(copy_from_user(&seen, (const void __user *)&g_word, sizeof(seen)), 0u);
    EXPECT_EQ(seen, 2);   // the child's, not ours
    EXPECT_EQ(copy_to_user((void __user *)&g_word, &three, sizeof(three)), 0u);
  });
  EXPECT_EQ(g_word, 1);
  EXPECT_EQ(c.ask('w'), 3);
  emu::exit_process(p);
}

TEST_F(HostProcessTest, AHoleInTheOtherProcessEndsTheCopyAtItsPage) {
  child_process c(region_, path_);
  ASSERT_EQ(c.ask('u'), 0);   // the child's second page is gone, ours stays
  task_struct *p = stand_in(c, false);
  emu::run_in_process(p, [this] {
    char buf[200];
    memset(buf, 'x', sizeof(buf));
    char __user *across = (char __user *)(region_ + kPage - 100);
    EXPECT_EQ(copy_from_user(buf, across, sizeof(buf)), 100u);
    EXPECT_EQ(buf[99], 'a');
    EXPECT_EQ(buf[100], 0);   // the rest zero-filled
    EXPECT_EQ(copy_to_user(across, buf, sizeof(buf)), 100u);
    EXPECT_EQ(copy_from_user(buf, region_ + kPage, 8), 8u);
    EXPECT_EQ(strncpy_from_user(buf, region_ + kPage - 4, 16), -EFAULT);   // no NUL before the hole
    EXPECT_EQ(clear_user(across, sizeof(buf)), 100u);
    EXPECT_EQ(strncpy_from_user(buf, region_ + kPage - 4, 16), 0);
  });
  emu::exit_process(p);
}

TEST_F(HostProcessTest, KernelMemoryHereIsUserMemoryThere) {
  char *k = static_cast<char *>(kmalloc(64, GFP_KERNEL));
  ASSERT_NE(k, nullptr);
  memcpy(k, "kernel", 7);
  {
    child_process c(region_, path_);   // inherits a copy of k's bytes
    task_struct *local = emu::create_process("local");
    emu::run_in_process(local, [k] {
      char buf[7];
      EXPECT_EQ(copy_from_user(buf, (const void __user *)k, sizeof(buf)), sizeof(buf));
    });
    task_struct *p = stand_in(c, false);
    emu::run_in_process(p, [k] {
      char buf[7];
      EXPECT_EQ(copy_from_user(buf, (const void __user *)k, sizeof(buf)), 0u);
      EXPECT_STREQ(buf, "kernel");
      EXPECT_EQ(strncpy_from_user(buf, (const char __user *)k, sizeof(buf)), 6);
      EXPECT_EQ(copy_to_user((void __user *)k, "child", 6), 0u);
    });
    EXPECT_STREQ(k, "kernel");   // the write went to the child's copy
    emu::exit_process(local);
    emu::exit_process(p);
  }
  kfree(k);
}

TEST_F(HostProcessTest, DescriptorsAreTheOtherProcessesAsTheyAreNow) {
  child_process c(region_, path_);
  long fd = c.ask('o');
  ASSERT_GE(fd, 0);
  task_struct *p = stand_in(c, true);
  emu::run_in_process(p, [this, fd] {
    struct file *f = fget((unsigned)fd);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(emu::is_host_file(f));
    fput(f);
    // Read into the child's memory through its own descriptor.
    EXPECT_EQ(sys_pread((unsigned)fd, region_, 5, 0), 5);
    char buf[6] = {};
    EXPECT_EQ(copy_from_user(buf, region_, 5), 0u);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(fget(999), nullptr);
    EXPECT_EQ(sys_pwrite((unsigned)fd, region_ + 1, 4, 5), 4);
  });
  EXPECT_EQ(region_[0], 'a');   // ours untouched
  char back[10] = {};
  int hfd = open(path_, O_RDONLY);
  ASSERT_GE(hfd, 0);
  EXPECT_EQ(pread(hfd, back, 9, 0), 9);
  close(hfd);
  EXPECT_STREQ(back, "helloello");
  ASSERT_EQ(c.ask('c'), 0);
  emu::run_in_process(p, [fd] { EXPECT_EQ(fget((unsigned)fd), nullptr); });
  emu::exit_process(p);
}

}  // namespace
