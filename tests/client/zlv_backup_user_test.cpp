// `zlv backup` against a zlvd of the test's own: a full backup, then an
// incremental after more files were written, each read back against its
// snapshot, checking clean and holding exactly the files written; and each
// error a user meets, with its one line and its exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "tests/client/daemon_support.h"
#include "tests/client/fs_workload.h"

namespace shimtest {
namespace {

// Drives the zlv command line as a child process against the daemon of the fixture, and judges it
// by its exit status, its output and the image files it leaves. The tests write versioned files
// through the mounted file system, back the partition up, then extract the image and compare the
// version found in each file with the one written. Where a test needs sessions that zlv did not
// start, it opens them itself through zlvagent::control on the same state directory. Every image
// and backing file is created below dir_.
class ZlvBackup : public DaemonTest {
protected:
  // Puts ZLV_STATE ahead of the caller's variables, so the command talks to this test's daemon and
  // not to the one at the default state directory.
  ran zlv(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
    std::vector<std::string> argv = {ZLV_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> e = {"ZLV_STATE=" + state_};
    e.insert(e.end(), env.begin(), env.end());
    return run(argv, e, 600);
  }
  // Whole files of known content, synced.
  void write_files(const std::string &prefix, int n, uint64_t version) {
    std::string dir = mount_point() + "/data";
    std::filesystem::create_directories(dir);
    for (int i = 0; i < n; i++) {
      std::string name = prefix + std::to_string(i);
      // Sizes grow with the index: n = 4 gives 5000, 75000, 145000 and 215000 bytes. The content
      // depends on name and version, which is what lets a later check tell version 1 of a file
      // from version 2.
      std::string c = file_content(name, version, 5000 + 70000 * (size_t)i);
      // O_TRUNC lets a second call with the same prefix replace a file under its old name; that is
      // how a0 and a1 move to version 2.
      int fd = ::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, c.data(), c.size()), (ssize_t)c.size());
      ::close(fd);
    }
    // sync -f flushes the file system that holds dir, so the data has reached the partition when
    // this returns and does not wait in the page cache.
    ASSERT_EQ(run({"sync", "-f", dir}).status, 0);
  }
  // Maps each file in the image to the version its content matches. Failures are recorded without
  // returning, so the caller still gets a map; it compares the map as a whole, which makes a lost
  // or an extra name fail too.
  std::map<std::string, uint64_t> files_of(const std::string &image, const std::string &name) {
    EXPECT_EQ(fsck_problems(image), "") << image;
    std::vector<std::string> problems;
    auto v = check_files(extract(image, name) + "/data", &problems);
    // Only these tests' files: no keep-* files here.
    for (const auto &p : problems)
      if (p.rfind("missing keep-", 0) != 0)
        ADD_FAILURE() << image << ": " << p;
    return v;
  }
  // Trailing newlines are skipped first: for "a\nb\n" end is 2 and start is 1, so one character
  // from index 2 is returned, "b". An empty string gives an empty line, because npos + 1 wraps to
  // a length of 0.
  static std::string last_line(const std::string &s) {
    size_t end = s.find_last_not_of('\n');
    size_t start = s.rfind('\n', end);
    return s.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
  }
};

// The full image is also the base of the incremental. It is read back only after the second
// backup, so want1 shows as well that the second run left its base unchanged.
TEST_F(ZlvBackup, FullThenIncrementalHoldWhatWasWritten) {
  std::string part = partition(), full = dir_ + "/full.img", incr = dir_ + "/incr.img";
  write_files("a", 4, 1);
  ran f = zlv({"backup", part, "--to", full});
  ASSERT_EQ(f.status, 0) << f.out;
  EXPECT_NE(f.out.find("full backup (zlv"), std::string::npos) << f.out;
  // The driver's coarse clock gives whole milliseconds.
  size_t at = f.out.find("  freeze window: driver: freeze ");
  // Must stop the test on failure: at is the offset added to the pointer that sscanf reads from.
  ASSERT_NE(at, std::string::npos) << f.out;
  unsigned long freeze = 0, frozen = 0;
  char end = 0;
  // The final %c takes the character right after "ms". With the check that it is a newline, this
  // proves that nothing follows the two numbers on that line.
  EXPECT_EQ(sscanf(f.out.c_str() + at, "  freeze window: driver: freeze %lu ms, frozen %lu ms%c", &freeze, &frozen, &end),
            3)
      << f.out;
  EXPECT_EQ(end, '\n') << f.out;
  // Equal values are allowed, since a short freeze can round to the same millisecond count as the
  // whole window, even 0 and 0.
  EXPECT_LE(freeze, frozen) << f.out;
  EXPECT_EQ(last_line(f.out).rfind("verified: full ", 0), 0u) << f.out;
  EXPECT_FALSE(std::filesystem::exists(full + ".part"));
  EXPECT_FALSE(std::filesystem::exists(full + ".cow"));

  // New versions of two files, two new files.
  write_files("a", 2, 2);
  // Adds b0, b1 and b2, the three names that want2 holds beyond those of want1.
  write_files("b", 3, 1);
  // The device is given by its path under the state directory here and by its bare name in the
  // full backup, so both forms are covered.
  ran i = zlv({"backup", state_ + "/dev/" + part, "--to", incr, "--incremental-from", full, "--json"});
  ASSERT_EQ(i.status, 0) << i.out;
  // Skips whatever is printed before the first brace. The JSON must then run to the end of the
  // output, because parse throws on text after it.
  nlohmann::json j = nlohmann::json::parse(i.out.substr(i.out.find('{')));
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["kind"], "incremental");
  EXPECT_EQ(j["verified"], true);
  EXPECT_EQ(j["change_records"]["tracking_complete"], true);
  EXPECT_GT(j["change_records"]["records"].get<long>(), 0);
  EXPECT_LT(j["image_bytes_written"].get<uint64_t>(), j["device"]["bytes"].get<uint64_t>());
  EXPECT_EQ(j["verdict"].get<std::string>().rfind("verified: incremental ", 0), 0u);

  std::map<std::string, uint64_t> want1 = {{"a0", 1}, {"a1", 1}, {"a2", 1}, {"a3", 1}};
  // a2 and a3 were not rewritten, so they must appear in the incremental image at version 1, next
  // to the new a0 and a1.
  std::map<std::string, uint64_t> want2 = {{"a0", 2}, {"a1", 2}, {"a2", 1}, {"a3", 1},
                                           {"b0", 1}, {"b1", 1}, {"b2", 1}};
  EXPECT_EQ(files_of(full, "full"), want1);
  EXPECT_EQ(files_of(incr, "incr"), want2);
}

// Each command runs while the table is built and is judged in the loop below, so one wrong answer
// does not hide the later cases.
TEST_F(ZlvBackup, EachErrorHasOneLineAndItsStatus) {
  std::string part = partition(), img = dir_ + "/e.img";
  struct expect {
    const char *what;
    ran r;
    int status;
    std::string line;
  };
  std::vector<expect> cases;
  // The directory exists but has no socket in it. This case calls run directly because zlv() would
  // point ZLV_STATE at the live daemon.
  std::string empty = dir_ + "/nodaemon";
  std::filesystem::create_directories(empty);
  cases.push_back({"no daemon", run({ZLV_BINARY, "backup", part, "--to", img}, {"ZLV_STATE=" + empty}), 2,
                   "zlv: no zlvd answers at " + empty + "/zlvd.sock (start zlvd, or set ZLV_STATE to its --state)"});
  cases.push_back({"no device", zlv({"backup", "sdz9", "--to", img}), 3, "zlv: no device sdz9 on zlvd"});
  cases.push_back({"no session", zlv({"stop", "200"}), 3, "zlv: no session 200 (zlv list shows the sessions)"});
  cases.push_back({"not an image", zlv({"backup", part, "--to", img, "--incremental-from", dir_ + "/none.img"}), 2,
                   "zlv: " + dir_ + "/none.img is not an image of zlv backup"});
  // Not root: the socket is root's.
  cases.push_back({"permission",
                   run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", ZLV_BINARY, "stop", "1"},
                       {"ZLV_STATE=" + state_}),
                   7, "zlv: permission denied on " + state_ + "/zlvd.sock (root, or a member of zlvd's --group)"});
  for (const auto &c : cases) {
    EXPECT_EQ(c.r.status, c.status) << c.what << ": " << c.r.out;
    // rfind with position 0 is a prefix test. Together with the newline count of 1 it shows that
    // the expected line is the only one.
    EXPECT_EQ(c.r.out.rfind(c.line, 0), 0u) << c.what << ": " << c.r.out;
    EXPECT_EQ(std::count(c.r.out.begin(), c.r.out.end(), '\n'), 1) << c.what << ": " << c.r.out;
  }
  EXPECT_FALSE(std::filesystem::exists(img));
}

// The order of steps matters: the limit is tried with all 16 sessions running, then one is stopped
// so that the next refusal is about the backing file and not about the limit.
TEST_F(ZlvBackup, TheDriversRefusalsEachHaveTheirLineAndStatus) {
  std::string part = partition();
  zlvc_device info{};
  ASSERT_EQ(zlvc_device_info(nullptr, part.c_str(), &info), 0);
  // Sessions of our own, each with its worker, up to the driver's limit.
  zlvagent::control ctl;
  ASSERT_EQ(ctl.open_daemon(state_.c_str()), 0);
  std::vector<int> ids;
  std::vector<std::thread> workers;
  // Workers get the raw address of their buffer, so the outer vector must not grow. It is declared
  // before stop_all and therefore destroyed after it, when the workers have been joined.
  std::vector<std::vector<char>> buffers(16, std::vector<char>(1 << 20));
  // Whatever fails, every session stops and every worker is joined.
  struct cleanup {
    std::function<void()> fn;
    ~cleanup() { fn(); }
  } stop_all{[&] {
    snap_shot_request r{};
    for (int id : ids)
      ctl.stop_session(id, &r);
    ids.clear();
    for (auto &w : workers)
      w.join();
    workers.clear();
  }};
  for (int k = 0; k < 16; k++) {
    std::string backing = dir_ + "/held" + std::to_string(k);
    snap_shot_request req = zlvagent::make_request((int)info.major, (int)info.minor, part, "/dev/" + part,
                                                   backing, "host", MODE_CHANGE_TRACKING | USER_SPACE_FILE);
    ASSERT_EQ(ctl.start_session(&req), 0) << k << kernel_log();
    // Recorded before the open and the wait below, so that stop_all also stops this session if one
    // of their assertions returns early.
    ids.push_back(req.id);
    // O_CLOEXEC keeps the backing files out of the zlv processes that the test starts later.
    int fd = ::open(backing.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The 1 << 20 is the size given to buffers[k]; change both together.
    zn_thread_info t{req.id, req.id, fd, 1 << 20, (uint64_t)(uintptr_t)buffers[k].data()};
    // t is copied because it ends with this loop turn, while the thread goes on and closes the
    // descriptor once run_io_thread returns.
    workers.emplace_back([&ctl, t] {
      ctl.run_io_thread(t);
      ::close(t.file_fd);
    });
    ASSERT_EQ(ctl.wait_for_worker(req.id), 0);
  }
  std::string stored;
  // The driver may store the name in a form other than the one requested, so the conflict below is
  // provoked with the stored form.
  ASSERT_EQ(ctl.backing_file(ids[0], &stored), 0);
  ran limit = zlv({"backup", part, "--to", dir_ + "/l.img"});
  EXPECT_EQ(limit.status, 6) << limit.out;
  EXPECT_NE(limit.out.find("zlv: 16 sessions are running, the driver's limit"), std::string::npos) << limit.out;
  snap_shot_request stop{};
  ASSERT_EQ(ctl.stop_session(ids.back(), &stop), 0);
  ids.pop_back();
  // stored belongs to ids[0], which still runs: sessions are taken off the back of ids.
  ran in_use = zlv({"backup", part, "--to", dir_ + "/u.img", "--backing", stored});
  EXPECT_EQ(in_use.status, 5) << in_use.out;
  EXPECT_NE(in_use.out.find("zlv: the backing file " + stored + " is in use by another session"),
            std::string::npos)
      << in_use.out;
  // Stops a session that this process started, so zlv stop is not bound to sessions of zlv's own.
  ran stopped = zlv({"stop", std::to_string(ids.back())});
  EXPECT_EQ(stopped.status, 0) << stopped.out;
  ids.pop_back();
  for (int id : ids)
    EXPECT_EQ(ctl.stop_session(id, &stop), 0);
  ids.clear();
  // Joins the workers before ctl, which they use, is closed. The destructor calls fn again, and
  // with both lists empty that second call does nothing.
  stop_all.fn();
  ctl.close();
}

TEST_F(ZlvBackup, AFailedSessionSaysWhyAndLeavesNoImage) {
  // A backing file on a file system too small for what the workload makes
  // the driver copy: the worker's writes fail and the session with them.
  std::string small = dir_ + "/small";
  std::filesystem::create_directories(small);
  ASSERT_EQ(mount("zlv-test", small.c_str(), "tmpfs", 0, "size=256k"), 0);
  file_workload load(mount_point() + "/data");
  ASSERT_TRUE(load.start());
  // The backup has to start while files are being written, since it is those writes that make the
  // driver fill the small file system.
  wait_for([&] { return load.writes() > 20; }, 60);
  ran r = zlv({"backup", partition(), "--to", dir_ + "/f.img", "--backing", small + "/b.cow"});
  load.stop();
  // MNT_DETACH takes the mount away even if something still holds a file on it.
  umount2(small.c_str(), MNT_DETACH);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find(" failed: FILE IO ERROR"), std::string::npos) << r.out;
  // Other lines may come before the error here, so only the last one is tested for the prefix.
  EXPECT_EQ(last_line(r.out).rfind("zlv: ", 0), 0u) << r.out;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/f.img"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/f.img.part"));
}

// Each backup closes its snapshot file and stops its session at once: the
// release of that close reaches zlvd after close() returned, and the stop
// must not be refused for it.
TEST_F(ZlvBackup, BackupsInARowEachStopTheirSessionRightAfterTheirReads) {
  std::string part = partition();
  write_files("r", 2, 1);
  for (int i = 0; i < 8; i++) {
    ran r = zlv({"backup", part, "--to", dir_ + "/r" + std::to_string(i) + ".img", "--no-verify"});
    ASSERT_EQ(r.status, 0) << "backup " << i << ": " << r.out;
  }
}

TEST_F(ZlvBackup, ChangesPrintsTheRecordsOfTheDeviceAsJsonLines) {
  std::string part = partition();
  zlvc_device info{};
  ASSERT_EQ(zlvc_device_info(nullptr, part.c_str(), &info), 0);
  // Tracking starts with a session of the device.
  ASSERT_EQ(zlv({"backup", part, "--to", dir_ + "/c.img", "--no-verify"}).status, 0);
  // Written after the backup has returned, so records of these files need tracking that goes on
  // after the session.
  write_files("c", 2, 1);
  ran r = zlv({"changes", part});
  ASSERT_EQ(r.status, 0) << r.out;
  std::istringstream in(r.out);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    nlohmann::json j = nlohmann::json::parse(line);
    EXPECT_TRUE(j["sector"].is_number_unsigned() && j["count"].is_number_unsigned() && j["time"].is_number())
        << line;
    // sector + count is the first sector after the record, so equality is allowed: sector 2040
    // with count 8 ends at 2048 * 512 = 1048576 bytes, which fits a device of that size.
    EXPECT_LE((j["sector"].get<uint64_t>() + j["count"].get<uint64_t>()) * 512, info.size) << line;
    n++;
  }
  EXPECT_GT(n, 0) << "the files written must show as records";
}

} // namespace
} // namespace shimtest
