// Proves zlv status, list and log against a control server in this process
// (as zlvd serves it): what each prints, with and without --json, and that
// each exits 2 naming the socket when no daemon answers.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "daemon/control.h"
#include "tests/daemon/control_support.h"

#include <emu/disk.h>
#include <emu/mount.h>
#include <emu/task.h>

namespace {

// Runs the zlv binary through the shell against a control server living in this test process, and
// compares what it prints with the state the test has set up in the emulated kernel. Exit status,
// stdout and stderr are kept apart, because the tests care which stream a message uses. Sessions
// are started and stopped through libzlvagent inside an emulated process, while zlv itself is a
// real child that reaches the server over the socket in its state directory. The last test has no
// server at all.
struct run_result {
  int status = -1;
  std::string out, err;
};

// zlv with args, ZLV_STATE=dir; its stdout and stderr.
run_result run_zlv(const std::string &dir, const std::string &args) {
  run_result r;
  zlvhost::temp_dir scratch("zlvcli-out-");
  EXPECT_TRUE(scratch.ok());
  std::string out = scratch.path() + "/out", err = scratch.path() + "/err";
  // The shell splits args, so "status --json" arrives as two arguments; dir is quoted and stays
  // one word.
  std::string cmd = "ZLV_STATE='" + dir + "' " ZLV_BINARY " " + args + " >" + out + " 2>" + err;
  int st = system(cmd.c_str());
  // A command ended by a signal gives -1, which equals none of the statuses the tests expect.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  // The pairs hold pointers, so the loop fills r.out and r.err themselves and not copies.
  for (auto [path, text] : {std::pair{&out, &r.out}, std::pair{&err, &r.err}}) {
    std::ifstream in(*path);
    text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return r;
}

class CliTest : public ControlServerTest {
 protected:
  CliTest() : ControlServerTest("zlvcli-") {}
  void configure(zlvd::control_config *c) override {
    // The members of this object show up at the top level of zlv status --json, where the first
    // test reads mounts back.
    c->status_extra = [] { return std::string(R"({"mounts": [{"device": "sdb1", "dir": "/mnt/x"}]})"); };
  }
};

TEST_F(CliTest, StatusListAndLogWithASessionRunning) {
  emu::disk_config c;
  // The second number is a length in sectors: 16384 * 512 = 8388608 bytes, the 8.0 MiB that the
  // plain status prints.
  c.partitions = {{2048, 16384}};
  emu::test_disk *disk = emu::create_disk(c);
  ASSERT_NE(disk, nullptr);
  struct super_block *sb = emu::mount(emu::disk_dev(disk, 1), 4096);
  ASSERT_NE(sb, nullptr);
  dev_t dev = emu::disk_dev(disk, 1);
  task_struct *agent = emu::create_process(zlvagent::AGENT_COMM);
  zlvagent::control ctl;
  zlvagent::worker w;
  int id = 0;
  // An ASSERT in here leaves only the lambda. id then may still be 0, and the check after the call
  // ends the test.
  emu::run_in_process(agent, [&] {
    ASSERT_EQ(ctl.open(), 0);
    // The minor number is the low 20 bits of dev and the major number is what lies above: 0x800011
    // would give 8 and 17.
    snap_shot_request req = zlvagent::make_request((int)(dev >> 20), (int)(dev & 0xfffff), "sdb1", "/dev/sdb1",
                                                   dir_ + "/agent.cow", "host", 1 | 4);
    ASSERT_EQ(ctl.start_session(&req), 0);
    id = req.id;
    ASSERT_EQ(w.start(&ctl, agent, id, dir_ + "/agent.cow", 1 << 20), 0);
    ASSERT_EQ(ctl.wait_for_worker(id), 0);
  });
  ASSERT_GT(id, 0);

  run_result st = run_zlv(dir_, "status --json");
  EXPECT_EQ(st.status, 0) << st.err;
  // With exceptions turned off, bad JSON becomes a discarded value; the is_object check then fails
  // and shows the output.
  nlohmann::json j = nlohmann::json::parse(st.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << st.out;
  // The server runs in this process, so the daemon's pid is the test's own.
  EXPECT_EQ(j["daemon"]["pid"], getpid());
  EXPECT_EQ(j["driver"]["version"], "4.18.414 build 269");
  EXPECT_EQ(j["mounts"][0]["dir"], "/mnt/x");
  ASSERT_EQ(j["sessions"].size(), 1u);
  EXPECT_EQ(j["sessions"][0]["id"], id);
  EXPECT_EQ(j["sessions"][0]["block_size"], 4096);
  // Any entry may match, so the test does not depend on the order of the devices.
  bool sized = false;
  for (auto &d : j["devices"])
    sized = sized || (d["name"] == "sdb1" && d["bytes"] == 16384ull * 512);
  EXPECT_TRUE(sized) << st.out;

  st = run_zlv(dir_, "status");
  EXPECT_EQ(st.status, 0) << st.err;
  EXPECT_NE(st.out.find("driver: zlvdriver 4.18.414 build 269"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("sdb1"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("8.0 MiB"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("sessions: 1"), std::string::npos) << st.out;

  run_result ls = run_zlv(dir_, "list --json");
  EXPECT_EQ(ls.status, 0) << ls.err;
  j = nlohmann::json::parse(ls.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << ls.out;
  ASSERT_EQ(j["sessions"].size(), 1u);
  // The driver's stored name for the session's backing file.
  EXPECT_EQ(j["sessions"][0]["backing_file"].get<std::string>().rfind(dir_ + "/agent.cow", 0), 0u) << ls.out;
  // The plain form of this field is the word healthy, looked for below.
  EXPECT_EQ(j["sessions"][0]["failed"], false);
  ls = run_zlv(dir_, "list");
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.out.find("zlv" + std::to_string(id)), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("healthy"), std::string::npos) << ls.out;

  run_result lg = run_zlv(dir_, "log");
  EXPECT_EQ(lg.status, 0) << lg.err;
  EXPECT_NE(lg.out.find("<6>zlv: INFO: session started for device:"), std::string::npos) << lg.out;
  lg = run_zlv(dir_, "log --json");
  EXPECT_EQ(lg.status, 0) << lg.err;
  j = nlohmann::json::parse(lg.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << lg.out;
  EXPECT_GT(j["next"].get<unsigned long long>(), 0u);
  // Level 6 is the same value that the plain log shows as the prefix <6>.
  bool found = false;
  for (auto &l : j["lines"])
    found = found || (l["level"] == 6 && l["text"].get<std::string>().rfind("zlv: INFO: session started", 0) == 0);
  EXPECT_TRUE(found) << lg.out;

  // The session is stopped before the join, as the worker serves it until then, and both happen in
  // the emulated process that started them.
  emu::run_in_process(agent, [&] {
    EXPECT_EQ(ctl.stop_session(id), 0);
    EXPECT_EQ(w.join(), 0);
    ctl.close();
  });
  ls = run_zlv(dir_, "list");
  EXPECT_EQ(ls.status, 0);
  EXPECT_EQ(ls.out, "no sessions\n");
  emu::exit_process(agent);
  // Unmounting waits until the session on the partition is gone, and the disk goes last because
  // the mount stands on it.
  EXPECT_EQ(emu::umount(sb), 0);
  emu::destroy_disk(disk);
}

// The daemon answers status without the driver, so that exits 0. list needs the driver and exits
// 1, which keeps this case apart from the 2 of a missing daemon.
TEST_F(CliTest, StatusWithTheDriverUnloaded) {
  ASSERT_EQ(emu::rmmod("zlvdriver"), 0);
  run_result st = run_zlv(dir_, "status --json");
  EXPECT_EQ(st.status, 0) << st.err;
  nlohmann::json j = nlohmann::json::parse(st.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << st.out;
  EXPECT_EQ(j["driver"]["loaded"], false);
  EXPECT_TRUE(j["sessions"].empty());
  st = run_zlv(dir_, "status");
  EXPECT_EQ(st.status, 0) << st.err;
  EXPECT_NE(st.out.find("driver: not loaded"), std::string::npos) << st.out;
  // The driver's own commands need it: list says why it cannot ask.
  run_result ls = run_zlv(dir_, "list");
  EXPECT_EQ(ls.status, 1);
  EXPECT_NE(ls.err.find("zlv: cannot list the driver's sessions: "), std::string::npos) << ls.err;
  ASSERT_EQ(emu::insmod("zlvdriver"), 0);   // for the fixture's unload
}

TEST(CliNoDaemonTest, EachCommandExitsTwoNamingTheSocket) {
  // The directory exists but holds no socket. It must outlive the loop, since tmpl refers to its
  // path.
  zlvhost::temp_dir empty("zlvcli-none-", "/tmp");
  ASSERT_TRUE(empty.ok());
  const std::string &tmpl = empty.path();
  for (const char *args : {"status", "status --json", "list", "list --json", "log", "log --json"}) {
    run_result r = run_zlv(tmpl, args);
    EXPECT_EQ(r.status, 2) << args;
    // The message belongs on stderr alone, so a reader of the JSON forms gets no stray text on
    // stdout.
    EXPECT_EQ(r.out, "") << args;
    EXPECT_NE(r.err.find(std::string("zlv: no zlvd answers at ") + tmpl + "/zlvd.sock"), std::string::npos)
        << args << ": " << r.err;
  }
}

}  // namespace
