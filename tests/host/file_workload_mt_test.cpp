// The file workload and manifests in their child processes (zlv-fswork),
// on a plain host directory: what the child reports matches the files, the
// workload answers while running and gives its last figures at its stop,
// and a child never outlives its parent nor runs for a parent it was not
// started by.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/file_workload.h"
#include "host/host.h"
#include "host/takedown.h"
#include "tests/support/processes.h"
#include "tests/support/watchdog.h"

namespace {

std::vector<char> pattern(size_t len, unsigned seed) {
  std::vector<char> v(len);
  for (size_t i = 0; i < len; i++) v[i] = (char)(seed * 2654435761u + i * 40503u + (i >> 12));
  return v;
}

void write_file(const std::string &path, const std::vector<char> &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), (std::streamsize)data.size());
  ASSERT_TRUE(out.good()) << path;
}

class FileWorkloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<zlvhost::temp_dir>("zlv-fswork-test-");
    ASSERT_TRUE(dir_->ok());
    ASSERT_NE(zlvhost::fswork_program(), "") << "zlv-fswork is built next to the tests";
  }
  void TearDown() override {
    zlvhost::takedown::run_all();
    EXPECT_EQ(zlvhost::takedown::count(), 0u) << "a child's take-down step left registered";
  }
  std::string Dir() const { return dir_->path(); }
  std::unique_ptr<zlvhost::temp_dir> dir_;
};

// Sizes and checksums of every regular file below the directory, by
// relative path, lost+found at the top and anything not a regular file
// left out; each checksum is that of the file's whole contents (a file of
// several read buffers included), so copies compare equal and a changed
// byte does not.
TEST_F(FileWorkloadTest, AManifestHoldsEachRegularFileWithTheChecksumOfItsContents) {
  ASSERT_EQ(mkdir((Dir() + "/d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((Dir() + "/d/e").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((Dir() + "/lost+found").c_str(), 0755), 0);
  const std::vector<std::pair<std::string, size_t>> files = {
      {"empty", 0}, {"small", 7}, {"d/page", 4096}, {"d/e/big", (3u << 20) + 5}};
  for (size_t i = 0; i < files.size(); i++) write_file(Dir() + "/" + files[i].first, pattern(files[i].second, (unsigned)i));
  write_file(Dir() + "/lost+found/hidden", pattern(10, 9));
  ASSERT_EQ(symlink("small", (Dir() + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((Dir() + "/fifo").c_str(), 0644), 0);

  zlvhost::manifest m;
  std::string error;
  ASSERT_TRUE(zlvhost::take_manifest(Dir(), &m, &error)) << error;
  ASSERT_EQ(m.size(), files.size());
  for (size_t i = 0; i < files.size(); i++) {
    const std::string &name = files[i].first;
    ASSERT_TRUE(m.count(name)) << name;
    std::vector<char> data = pattern(files[i].second, (unsigned)i);
    EXPECT_EQ(m[name].size, data.size()) << name;
    EXPECT_EQ(m[name].hash, zlvhost::hash_bytes(data.data(), data.size())) << name;
  }

  // One byte changed, one file renamed: both seen.
  std::vector<char> big = pattern(files[3].second, 3);
  big[2u << 20] ^= 1;
  write_file(Dir() + "/d/e/big", big);
  ASSERT_EQ(rename((Dir() + "/small").c_str(), (Dir() + "/small2").c_str()), 0);
  zlvhost::manifest after;
  ASSERT_TRUE(zlvhost::take_manifest(Dir(), &after, &error)) << error;
  EXPECT_EQ(zlvhost::compare_manifests(m, after),
            (std::vector<std::string>{"content d/e/big", "missing small", "extra small2"}));
  EXPECT_EQ(zlvhost::count_changed(m, after), 2u);
}

TEST_F(FileWorkloadTest, AManifestOfAMissingDirectoryFailsNamingIt) {
  zlvhost::manifest m;
  std::string error;
  EXPECT_FALSE(zlvhost::take_manifest(Dir() + "/none", &m, &error));
  EXPECT_NE(error.find(Dir() + "/none"), std::string::npos) << error;
  EXPECT_TRUE(m.empty());
}

// The workload runs in its child: figures asked while it runs (from two
// threads at once, one of them stopping it) only grow, and its last
// figures after the stop agree with the files it left.
TEST_F(FileWorkloadTest, TheWorkloadAnswersWhileRunningAndGivesItsLastFiguresAtTheStop) {
  zlvhost::workload_config w;
  w.dir = Dir() + "/data";
  w.threads = 2;
  w.seed = 5;
  w.max_bytes = 4u << 20;
  w.max_file = 1u << 20;
  zlvhost::file_workload load(w);
  std::string error;
  ASSERT_TRUE(load.start(&error)) << error;
  ASSERT_TRUE(zlvtest::await([&] { return load.ops_done() >= 200; }, "200 operations of the workload"));
  std::atomic<bool> stopped{false};
  std::thread asker([&] {
    uint64_t last = 0;
    while (!stopped) {
      uint64_t now = load.ops_done();
      EXPECT_GE(now, last);
      last = now;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  load.stop();
  stopped = true;
  zlvtest::join(asker, "the thread asking for figures");
  zlvhost::workload_stats st = load.stats();
  EXPECT_EQ(st.errors, 0u) << st.first_error;
  EXPECT_GE(st.ops, 200u);
  EXPECT_EQ(st.ops, load.ops_done()) << "stopped: the figures stay";
  EXPECT_GT(st.bytes, 0u);
  EXPECT_GT(st.creates, 0u);
  EXPECT_EQ(st.ops, st.creates + st.overwrites + st.appends + st.renames + st.deletes);
  zlvhost::manifest m;
  ASSERT_TRUE(zlvhost::take_manifest(w.dir, &m, &error)) << error;
  EXPECT_EQ(m.size(), st.creates - st.deletes) << "every file made and not deleted is there";
}

TEST_F(FileWorkloadTest, AWorkloadThatCannotMakeItsDirectoryDoesNotStart) {
  write_file(Dir() + "/file", pattern(1, 1));
  zlvhost::workload_config w;
  w.dir = Dir() + "/file/data";
  zlvhost::file_workload load(w);
  std::string error;
  EXPECT_FALSE(load.start(&error));
  EXPECT_NE(error.find(w.dir), std::string::npos) << error;
}

// Calls on a file held by a child come back with the C library's results.
TEST_F(FileWorkloadTest, AChildFileMakesEachCallWithItsResult) {
  errno = 0;
  EXPECT_EQ(zlvhost::child_file::open(Dir() + "/none", O_RDWR), nullptr);
  EXPECT_EQ(errno, ENOENT);
  std::unique_ptr<zlvhost::child_file> f = zlvhost::child_file::open(Dir() + "/f", O_RDWR | O_CREAT);
  ASSERT_NE(f, nullptr) << strerror(errno);
  std::vector<char> data = pattern(300000, 7), back(data.size());
  EXPECT_EQ(f->pwrite(data.data(), data.size(), 4096), (ssize_t)data.size());
  EXPECT_EQ(f->fsync(), 0);
  EXPECT_EQ(f->size(), 4096 + (long long)data.size());
  EXPECT_EQ(f->pread(back.data(), back.size(), 4096), (ssize_t)back.size());
  EXPECT_TRUE(back == data);
  char c = 1;
  EXPECT_EQ(f->pread(&c, 1, 1 << 30), 0) << "past the end";
  errno = 0;
  EXPECT_EQ(f->pread(&c, 1, -1), -1);
  EXPECT_EQ(errno, EINVAL);
  f.reset();
  std::ifstream in(Dir() + "/f", std::ios::binary);
  std::vector<char> disk(4096 + data.size());
  in.read(disk.data(), (std::streamsize)disk.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), disk.begin() + 4096)) << "the child wrote the file itself";

  std::unique_ptr<zlvhost::child_file> ro = zlvhost::child_file::open(Dir() + "/f", O_RDONLY);
  ASSERT_NE(ro, nullptr);
  errno = 0;
  EXPECT_EQ(ro->pwrite(data.data(), 1, 0), -1);
  EXPECT_EQ(errno, EBADF);
}

bool has_entries(const std::string &dir) {
  std::error_code ec;
  return std::filesystem::directory_iterator(dir, ec) != std::filesystem::directory_iterator();
}

// Work told the mount point it belongs in (within) is done in the file
// system mounted there as it starts, and in no other: a mount detached
// under a running workload or fio leaves their files in it, never in the
// bare directory under it; with nothing mounted there nothing starts and
// nothing is made.
TEST_F(FileWorkloadTest, WorkWithinAMountStaysInItsFileSystemAndNeverLandsUnderIt) {
  const std::string fswork = zlvhost::fswork_program(), mnt = Dir() + "/mnt", go = Dir() + "/go";
  const std::string parent = std::to_string(getpid());
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  auto within = [&](const std::string &script) {
    return std::vector<std::string>{fswork, "run", "--parent", parent, "--within", mnt, "--dir", mnt + "/sub",
                                    "--", "sh", "-c", script};
  };
  zlvhost::workload_config w;
  w.dir = mnt + "/data";
  w.within = mnt;
  w.threads = 2;
  w.max_bytes = 4u << 20;
  w.max_file = 256u << 10;
  {
    zlvhost::file_workload load(w);
    std::string error;
    EXPECT_FALSE(load.start(&error));
    EXPECT_NE(error.find(mnt + ": nothing is mounted there"), std::string::npos) << error;
    zlvhost::command_result r = zlvhost::run_command(within("touch f"), 60);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("nothing is mounted there"), std::string::npos) << r.output;
    EXPECT_FALSE(has_entries(mnt)) << "made under a bare mount point";
  }
  // A thread of a mount namespace of its own (as a run's is) mounts there
  // and detaches the mount while the work goes on.
  bool skipped = false;
  std::thread in_ns([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=32m") != 0) {
      skipped = true;
      return;
    }
    zlvhost::file_workload load(w);
    std::string error;
    ASSERT_TRUE(load.start(&error)) << error;
    ASSERT_TRUE(zlvtest::await([&] { return load.ops_done() >= 50; }, "50 operations of the workload"));
    zlvhost::command_result r;
    std::thread runner([&] {
      r = zlvhost::run_command(within("touch before; while [ ! -e '" + go + "' ]; do sleep 0.01; done; touch after"),
                               120);
    });
    EXPECT_TRUE(zlvtest::await([&] { return access((mnt + "/sub/before").c_str(), F_OK) == 0; },
                               "the command to start in the mount"));
    EXPECT_EQ(umount2(mnt.c_str(), MNT_DETACH), 0) << strerror(errno);
    uint64_t at_detach = load.ops_done();
    std::ofstream(go) << "";
    zlvtest::join(runner, "the command to end");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(zlvtest::await([&] { return load.ops_done() >= at_detach + 50; }, "the workload to go on"));
    load.stop();
    zlvhost::workload_stats st = load.stats();
    EXPECT_EQ(st.errors, 0u) << st.first_error;
  });
  zlvtest::join(in_ns, "the work in a namespace of its own", 120);
  if (skipped) GTEST_SKIP() << "no mount namespace and tmpfs of its own here";
  EXPECT_FALSE(has_entries(mnt)) << "what was detached wrote into the directory under it";
}

bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat[close + 2] != 'Z';
}

// A workload child whose parent is killed outright ends with it (it would
// otherwise go on writing for ever); one told a parent that is not its own
// does nothing at all.
TEST_F(FileWorkloadTest, AChildDiesWithItsParentAndRunsForNoOtherOne) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // orphans come here, to be seen
  std::string fswork = zlvhost::fswork_program();
  std::string data = Dir() + "/data";
  std::string script = "'" + fswork + "' workload --parent $$ --dir '" + data + "' <&3 >/dev/null & echo $!; wait";
  // Its input stays open here: only its parent's end can end it.
  int out[2], in[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  pid_t sh = fork();
  if (sh == 0) {
    dup2(in[0], 3);  // a background job's own input would be /dev/null
    dup2(out[1], 1);
    execl("/bin/sh", "sh", "-c", script.c_str(), (char *)nullptr);
    _exit(127);
  }
  close(out[1]);
  char buf[32] = {};
  ssize_t n = read(out[0], buf, sizeof buf - 1);
  close(out[0]);
  ASSERT_GT(n, 0);
  pid_t child = (pid_t)atoi(buf);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(zlvtest::await([&] { return std::filesystem::exists(data + "/w0"); }, "the workload to start"));
  ASSERT_TRUE(alive(child));
  kill(sh, SIGKILL);
  waitpid(sh, nullptr, 0);
  EXPECT_TRUE(zlvtest::await([&] {
    waitpid(child, nullptr, WNOHANG);
    return !alive(child);
  }, "the orphaned workload to end"));
  waitpid(child, nullptr, WNOHANG);
  close(in[0]);
  close(in[1]);

  // Told another parent (the init process): it ends at once, having made nothing.
  std::string other = Dir() + "/other";
  zlvhost::command_result r = zlvhost::run_command({fswork, "workload", "--parent", "1", "--dir", other}, 60);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_FALSE(std::filesystem::exists(other));
  for (pid_t p : zlvtest::children_of(getpid())) waitpid(p, nullptr, WNOHANG);
}

}  // namespace
