// Proves the file layer across tasks and processes: each process copies
// through its own address space, process exit closes every descriptor and
// runs the releases, a close racing with fget/fput releases exactly once,
// and concurrent opens and writes on one table stay consistent.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/takedown.h"
#include "tests/support/fixture.h"

#include <emu/files.h>
#include <emu/syscalls.h>
#include <emu/task.h>
#include <emu/uaccess.h>
#include <linux/fdtable.h>
#include <linux/fs.h>
#include <linux/sched.h>
#include <linux/uaccess.h>

namespace {

// Runs the file layer from several emulated tasks and processes and judges it by counting
// releases, collecting descriptor numbers or reading bytes back. Files made by install_counted add
// to this counter when their release runs, and SetUp puts it back to zero so that exact totals can
// be compared. Work enters a process through emu::run_in_process when it must finish before the
// next step, or through emu::start_task when it should compete with other tasks, which are joined
// before the totals are checked. The counter is atomic because releases may run in different tasks
// at once.
std::atomic<int> g_releases;

int count_release(struct inode *, struct file *) {
  g_releases++;
  return 0;
}
const struct file_operations counted_fops = {.release = count_release};

// Returns the new descriptor or a negative errno. If no descriptor can be reserved, the file is
// still held by this function alone, so it drops it with fput. After fd_install the table holds
// that reference, and closing the descriptor is what gives it up.
long install_counted() {
  struct file *f = emu::alloc_file(nullptr, O_RDWR, &counted_fops);
  if (IS_ERR(f))
    return PTR_ERR(f);
  int fd = get_unused_fd_flags(0);
  if (fd < 0) {
    fput(f);
    return fd;
  }
  fd_install(fd, f);
  return fd;
}

class FileMtTest : public PlatformTest {
protected:
  void SetUp() override {
    PlatformTest::SetUp();
    g_releases = 0;
  }
};

class FileMtThreadsTest : public FileMtTest, public ::testing::WithParamInterface<int> {};

// User memory of [base, base + size) held in a vector.
class vector_space : public emu::address_space {
public:
  vector_space(std::vector<char> *mem, unsigned long base) : mem_(mem), base_(base) {}
  size_t read(unsigned long addr, void *buf, size_t n) override {
    size_t k = reach(addr, n);
    memcpy(buf, mem_->data() + (addr - base_), k);
    return k;
  }
  size_t write(unsigned long addr, const void *buf, size_t n) override {
    size_t k = reach(addr, n);
    memcpy(mem_->data() + (addr - base_), buf, k);
    return k;
  }

private:
  // Cuts a request to the bytes left in the vector, or to 0 for an address outside it. With base
  // 0x7000 and 64 bytes, 6 bytes at 0x7000 + 60 find room for 4. Comparing n with the room avoids
  // computing addr + n, which could wrap.
  size_t reach(unsigned long addr, size_t n) const {
    if (addr < base_ || addr >= base_ + mem_->size())
      return 0;
    size_t room = base_ + mem_->size() - addr;
    return n < room ? n : room;
  }
  // Borrowed, not owned: the vector must outlive every copy made through this space.
  std::vector<char> *mem_;
  unsigned long base_;
};

TEST_F(FileMtTest, EachProcessCopiesThroughItsOwnAddressSpace) {
  constexpr unsigned long kBase = 0x7000;
  std::vector<char> mem(64, '.');
  task_struct *p = emu::create_process("fakemem");
  ASSERT_NE(p, nullptr);
  emu::mm_set_address_space(p->mm, std::make_unique<vector_space>(&mem, kBase));
  // 99 is more than any of these copies could leave, so a body that never ran cannot pass for a
  // full copy.
  unsigned long to_left = 99, from_left = 99, tail_left = 99;
  char got[4] = {};
  emu::run_in_process(p, [&] {
    to_left = copy_to_user(reinterpret_cast<void *>(kBase + 10), "abc", 3);
    // Asks for one byte more than was written, so the fourth must be the '.' the vector was filled
    // with.
    from_left = copy_from_user(got, reinterpret_cast<void *>(kBase + 10), 4);
    tail_left = copy_to_user(reinterpret_cast<void *>(kBase + 60), "123456", 6);
  });
  EXPECT_EQ(to_left, 0u);
  EXPECT_EQ(from_left, 0u);
  EXPECT_EQ(std::string(got, 4), "abc.");
  EXPECT_EQ(tail_left, 2u) << "the fake space ends 4 bytes after kBase + 60";
  EXPECT_EQ(std::string(mem.data() + 60, 4), "1234");
  // The init process has the host's memory, where kBase is not mapped.
  EXPECT_EQ(copy_to_user(reinterpret_cast<void *>(kBase + 10), "abc", 3), 3u);
  emu::exit_process(p);
}

TEST_F(FileMtTest, ProcessExitClosesEveryDescriptorAndRunsReleases) {
  task_struct *p = emu::create_process("agent");
  ASSERT_NE(p, nullptr);
  emu::run_in_process(p, [] {
    for (int i = 0; i < 3; i++)
      EXPECT_GE(install_counted(), 0);
  });
  // Leaving run_in_process closes nothing; the three descriptors stay open until the process
  // exits.
  EXPECT_EQ(g_releases.load(), 0);
  emu::exit_process(p);
  EXPECT_EQ(g_releases.load(), 3);
}

TEST_P(FileMtThreadsTest, CloseRacingWithFgetReleasesOnce) {
  const int readers = GetParam();
  task_struct *p = emu::create_process("racer");
  long fd = -1;
  emu::run_in_process(p, [&] { fd = install_counted(); });
  ASSERT_GE(fd, 0);
  std::atomic<bool> closed{false};
  std::atomic<long> misses_after_close{0};
  std::vector<emu::task_thread> tasks;
  for (int i = 0; i < readers; i++) {
    tasks.push_back(emu::start_task(p, [&] {
      for (int n = 0; n < 20000; n++) {
        // Sampled before fget on purpose. If the close had already returned, fget has to miss;
        // sampled afterwards, an fget that rightly won the race could be blamed.
        bool was_closed = closed.load();
        struct file *f = fget(fd);
        if (f == nullptr) {
          if (was_closed)
            misses_after_close++;
          continue;
        }
        EXPECT_FALSE(was_closed) << "fget after the close returned";
        EXPECT_EQ(g_releases.load(), 0) << "released while referenced";
        fput(f);
      }
    }));
  }
  emu::run_in_process(p, [&] {
    EXPECT_EQ(sys_close(fd), 0);
    closed = true;
  });
  for (auto &t : tasks)
    t.join();
  EXPECT_EQ(g_releases.load(), 1);
  emu::exit_process(p);
  EXPECT_EQ(g_releases.load(), 1);
}

TEST_P(FileMtThreadsTest, ConcurrentOpensGetDistinctDescriptors) {
  const int threads = GetParam();
  constexpr int kPerTask = 50;
  task_struct *p = emu::create_process("opener");
  // Sized before the tasks start, and each task appends to its own inner vector, so no lock is
  // needed.
  std::vector<std::vector<long>> fds(threads);
  std::vector<emu::task_thread> tasks;
  for (int i = 0; i < threads; i++)
    tasks.push_back(emu::start_task(p, [&, i] {
      for (int n = 0; n < kPerTask; n++)
        fds[i].push_back(install_counted());
    }));
  for (auto &t : tasks)
    t.join();
  std::set<long> all;
  for (auto &v : fds)
    all.insert(v.begin(), v.end());
  // A descriptor handed out twice would make the set smaller. With 2 threads it must hold 100
  // numbers, from 0 to 99.
  EXPECT_EQ(all.size(), (size_t)threads * kPerTask);
  EXPECT_EQ(*all.begin(), 0);
  EXPECT_EQ(*all.rbegin(), threads * kPerTask - 1) << "the lowest free descriptors";
  tasks.clear();
  for (int i = 0; i < threads; i++)
    tasks.push_back(emu::start_task(p, [&, i] {
      for (long fd : fds[i])
        EXPECT_EQ(sys_close(fd), 0);
    }));
  for (auto &t : tasks)
    t.join();
  EXPECT_EQ(g_releases.load(), threads * kPerTask);
  emu::exit_process(p);
}

TEST_P(FileMtThreadsTest, ConcurrentPwritesToOneHostFile) {
  const int threads = GetParam();
  constexpr size_t kChunk = 3000;
  zlvhost::temp_dir tmp("zlv-mt-");
  ASSERT_TRUE(tmp.ok());
  std::string path = tmp.path() + "/f";
  task_struct *p = emu::create_process("writer");
  long fd = -1;
  emu::run_in_process(p, [&] { fd = sys_open(path.c_str(), O_RDWR | O_CREAT, 0644); });
  ASSERT_GE(fd, 0);
  std::vector<emu::task_thread> tasks;
  for (int i = 0; i < threads; i++)
    tasks.push_back(emu::start_task(p, [&, i] {
      // Each task rewrites its own 3000 bytes with its own letter: task 0 covers 0 to 2999, task 1
      // 3000 to 5999. The ranges touch but never overlap, so the result does not depend on the
      // order of the writes.
      std::string data(kChunk, (char)('A' + i));
      for (int round = 0; round < 20; round++)
        EXPECT_EQ(sys_pwrite(fd, data.data(), kChunk, (loff_t)(i * kChunk)), (ssize_t)kChunk);
    }));
  for (auto &t : tasks)
    t.join();
  // No task writes '?', so bytes that were never read back stand out.
  std::string back(threads * kChunk, '?');
  emu::run_in_process(p, [&] { EXPECT_EQ(sys_pread(fd, back.data(), back.size(), 0), (ssize_t)back.size()); });
  for (int i = 0; i < threads; i++)
    EXPECT_EQ(back.substr(i * kChunk, kChunk), std::string(kChunk, (char)('A' + i)));
  emu::exit_process(p);
}

INSTANTIATE_TEST_SUITE_P(Threads, FileMtThreadsTest, ::testing::Values(2, 8),
                         [](const auto &info) { return std::to_string(info.param) + "_threads"; });

} // namespace
