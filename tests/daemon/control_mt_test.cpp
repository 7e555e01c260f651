// Proves the control device over the socket as host programs meet it: a
// program linked only with libzlvclient opens it, issues the driver's
// commands with records in its own memory (a faulting record gets the
// driver's answer), keeps it across fork and dup until its last copy
// closes, can name none but its own threads, and when killed mid-call ends
// as the driver's signal paths say while everyone else is still served; a
// malformed request closes its own connection and nothing else.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "client/zlvclient.h"
#include "client/zlvproto.h"
#include "daemon/control.h"
#include "daemon/processes.h"
#include "tests/daemon/control_support.h"

#include <emu/disk.h>
#include <emu/kallsyms.h>
#include <emu/log.h>
#include <emu/mount.h>
#include <emu/task.h>

namespace {

using namespace std::chrono_literals;

// A run of the probe program (tests/daemon/zlvc_probe.c) with a pipe on
// its stdin and one on its stdout.
class probe {
 public:
  // Starts the program with its stdin and stdout on pipes. The argument list is complete before
  // the fork, so the child of this threaded process allocates nothing and only calls dup2, execv
  // and _exit.
  explicit probe(std::vector<std::string> args, const char *program = ZLVC_PROBE) {
    int in[2], out[2];
    // O_CLOEXEC keeps the parent's pipe ends out of this and every later probe; an inherited write
    // end would keep another probe from seeing the end of its stdin. The copies made by dup2 do
    // not carry the flag, so 0 and 1 survive the exec.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
      abort();
    args.insert(args.begin(), program);
    // The pointers are taken after the insert, which may move the strings.
    std::vector<char *> argv;
    for (std::string &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv(argv[0], argv.data());
      // _exit skips the exit handlers and stdio buffers copied from the test process. A failed
      // exec shows as an empty line and status 127.
      _exit(127);
    }
    // The parent must drop the child's ends; if it kept out[1], line() would never meet the end of
    // the output.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  // Ends the child even when an assertion has left the test early. A child already reaped gets no
  // signal, because its pid may belong to another process by then.
  ~probe() {
    close_stdin();
    if (pid_ > 0 && !reaped_)
      ::kill(pid_, SIGKILL);
    wait();
    close(out_);
  }
  // The next line it printed ("" at its end); a minute at most.
  std::string line() {
    std::string l;
    char c;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      struct pollfd p = {out_, POLLIN, 0};
      // Short polls let the loop look at the deadline even when the child prints nothing.
      if (poll(&p, 1, 100) <= 0)
        continue;
      // Reading one byte at a time leaves everything after the newline in the pipe for the next
      // call. At the end of the output, a line without a newline is returned as it stands.
      if (read(out_, &c, 1) != 1 || c == '\n')
        return l;
      l += c;
    }
    // The mark makes a timeout differ from the expected text, so it shows in the failure message.
    return l + "<timeout>";
  }
  void send(const std::string &text) { ASSERT_EQ(write(in_, text.data(), text.size()), (ssize_t)text.size()); }
  // May be called again, as the destructor does: in_ becomes -1, so a descriptor number in use
  // elsewhere by then is not closed.
  void close_stdin() {
    if (in_ >= 0)
      close(in_);
    in_ = -1;
  }
  // Reaps the child once and remembers the result, so later calls give the same answer. A child
  // ended by a signal gives -1.
  int wait() {
    if (!reaped_) {
      waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  // Returns only when the child is dead and reaped, so what a test then waits for is the daemon's
  // reaction alone.
  void kill9() {
    ::kill(pid_, SIGKILL);
    wait();
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, status_ = 0;
  bool reaped_ = false;
};

class ControlTest : public ControlServerTest {
 protected:
  ControlTest() : ControlServerTest("zlvc-") {}
  // Stops the server itself before the fixture's teardown, so that the missing socket is the work
  // of control_stop.
  void TearDown() override {
    zlvd::control_stop();
    EXPECT_NE(access((dir_ + "/zlvd.sock").c_str(), F_OK), 0) << "the socket is left behind";
    ControlServerTest::TearDown();
  }
  // The text is allocated by the client library and belongs to the caller, hence the free. If the
  // call leaves it null, an empty object is parsed instead.
  nlohmann::json status() {
    char *text = nullptr;
    EXPECT_EQ(zlvc_status(dir_.c_str(), &text), 0);
    nlohmann::json j = nlohmann::json::parse(text != nullptr ? text : "{}", nullptr, false);
    free(text);
    return j;
  }
  // Waits (a minute at most) until the daemon's status field has value v.
  bool status_reaches(const char *field, long v) {
    // Polling is needed because the daemon learns of a closed or killed client some time after the
    // client is gone.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (status()["daemon"][field] == v)
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Starts a new process for each check, so a pass means that the daemon still accepts new clients
  // and serves their calls.
  void expect_version_served() {
    probe p({"version", dir_});
    EXPECT_EQ(p.line(), "version 4.18.414.269");
    EXPECT_EQ(p.wait(), 0);
  }
};

TEST_F(ControlTest, AHostProgramDrivesTheControlDevice) {
  expect_version_served();
  EXPECT_TRUE(status_reaches("control_opens", 0));
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/zlvd.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // No group is configured here, so only the owner has access; with a group the mode is 0660, as a
  // later test checks.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(ControlTest, RecordsInTheCallersMemoryFaultAsInTheKernel) {
  probe p({"fault", dir_});
  EXPECT_EQ(p.line(), "unmapped -1");
  EXPECT_EQ(p.line(), "half -1");
  EXPECT_EQ(p.line(), "half-first 4");   // written up to the hole, as copy_to_user does
  EXPECT_EQ(p.wait(), 0);
  // The two answers of -1 leave one message each; the half-first line adds none.
  EXPECT_EQ(emu::log_count("zlv: ERROR: Could not copy version info to user space."), 2u);
}

// The refused request names a thread of another live process. The same client is then served for
// its own thread, so the refusal costs it one connection and not its access.
TEST_F(ControlTest, AClientReachesOnlyItsOwnThreads) {
  // This probe must stay alive through the test, since its pid is what the second one names.
  probe other({"hold", dir_});   // another host process, with memory of its own
  ASSERT_EQ(other.line(), "open 1");
  probe p({"foreign", dir_, std::to_string(other.pid())});
  EXPECT_EQ(p.line(), "other closed");
  EXPECT_EQ(p.line(), "own reply 0 major 4");
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(emu::log_contains("zlvd: closed a connection of pid " + std::to_string(p.pid()) + ": thread " +
                                std::to_string(other.pid()) + " is not a thread of pid " +
                                std::to_string(p.pid())));
}

TEST_F(ControlTest, AnOpenMustHandOverItsOwnConnection) {
  probe p({"reopen", dir_});
  EXPECT_EQ(p.line(), "reopen closed");
  EXPECT_EQ(p.line(), "still 0");   // the open it named is untouched
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(emu::log_contains("zlvd: closed a connection of pid " + std::to_string(p.pid()) +
                                ": an open's descriptor that is not its own connection"));
}

TEST_F(ControlTest, TheDescriptorWorksAcrossForkAndDupUntilItsLastCopyCloses) {
  probe f({"fork", dir_});
  EXPECT_EQ(f.line(), "child 0");
  EXPECT_EQ(f.line(), "is_control 1");
  EXPECT_EQ(f.line(), "is_control-stdin 0");
  EXPECT_EQ(f.line(), "parent 0");
  EXPECT_EQ(f.line(), "not-control -" + std::to_string(ENOTTY));
  EXPECT_EQ(f.line(), "bad-fd -" + std::to_string(EBADF));
  EXPECT_EQ(f.wait(), 0);

  // This probe keeps its open until its stdin closes, so the test decides when the last copy goes
  // away.
  probe h({"hold", dir_});
  ASSERT_EQ(h.line(), "open 1");   // the first descriptor is closed, its dup holds the open
  EXPECT_TRUE(status_reaches("control_opens", 1));
  h.close_stdin();
  EXPECT_EQ(h.wait(), 0);
  EXPECT_TRUE(status_reaches("control_opens", 0));
}

TEST_F(ControlTest, AKilledClientsFetchEndsAndOthersAreServed) {
  probe fetch({"fetch", dir_});
  ASSERT_EQ(fetch.line(), "ready 0");
  // The ready line alone does not show that the call has reached the daemon, so the count is
  // awaited before anything is tried beside it.
  ASSERT_TRUE(status_reaches("calls_in_progress", 1));
  expect_version_served();   // the waiting fetch holds only its own thread
  fetch.kill9();
  // The kill must release both things the client held, the waiting call and the open behind it.
  EXPECT_TRUE(status_reaches("calls_in_progress", 0));
  EXPECT_TRUE(status_reaches("control_opens", 0));
  expect_version_served();
}

TEST_F(ControlTest, AKilledAgentsWorkerFailsItsSession) {
  emu::disk_config c;
  c.partitions = {{2048, 16384}};
  emu::test_disk *disk = emu::create_disk(c);
  ASSERT_NE(disk, nullptr);
  struct super_block *sb = emu::mount(emu::disk_dev(disk, 1), 4096);
  ASSERT_NE(sb, nullptr);
  std::string backing = dir_ + "/probe.cow";
  dev_t dev = emu::disk_dev(disk, 1);
  {
    probe agent({"worker", dir_, std::to_string(dev >> 20), std::to_string(dev & 0xfffff), backing});
    std::string line = agent.line();
    ASSERT_EQ(line.rfind("session ", 0), 0u) << line;
    // The prefix "session " has 8 characters, so "session 12" gives 12.
    int id = std::stoi(line.substr(8));
    EXPECT_TRUE(status_reaches("calls_in_progress", 1));   // the worker in RunIOThread
    expect_version_served();
    agent.kill9();
    EXPECT_TRUE(status_reaches("calls_in_progress", 0));

    // The session outlives the client that started it, so a second agent, emulated in this
    // process, asks for its error and stops it.
    task_struct *self = emu::create_process(zlvagent::AGENT_COMM);
    emu::run_in_process(self, [id] {
      zlvagent::control ctl;
      ASSERT_EQ(ctl.open(), 0);
      std::string error;
      EXPECT_EQ(ctl.session_error(id, &error), 0);
      // A worker that vanished must leave an error text on its session; an empty text would mean
      // the driver took the end for a normal one.
      EXPECT_FALSE(error.empty()) << "the killed worker left its session healthy";
      EXPECT_EQ(ctl.stop_session(id), 0);
      ctl.close();
    });
    emu::exit_process(self);
  }
  // The mount can go only after the dead client's session has been stopped above.
  EXPECT_EQ(emu::umount(sb), 0);
  emu::destroy_disk(disk);
}

TEST_F(ControlTest, LibzlvagentsOwnCodeDrivesTheDaemon) {
  emu::disk_config c;
  c.partitions = {{2048, 16384}};
  emu::test_disk *disk = emu::create_disk(c);
  ASSERT_NE(disk, nullptr);
  struct super_block *sb = emu::mount(emu::disk_dev(disk, 1), 4096);
  ASSERT_NE(sb, nullptr);
  std::string backing = dir_ + "/agent.cow";
  dev_t dev = emu::disk_dev(disk, 1);
  {
    // Each expected line holds the return value of one step, so the first line that differs names
    // the step that failed.
    probe agent({"backup", dir_, std::to_string(dev >> 20), std::to_string(dev & 0xfffff), backing},
                ZLVAGENT_PROBE);
    EXPECT_EQ(agent.line(), "version 0 4.18.414 build 269");
    EXPECT_EQ(agent.line(), "start 0");
    EXPECT_EQ(agent.line(), "worker 0");
    EXPECT_EQ(agent.line(), "attached 0");
    // The first number is the return value and the second the count: the probe sees its own
    // session and no other.
    EXPECT_EQ(agent.line(), "sessions 0 1");
    EXPECT_EQ(agent.line(), "error 0 ''");
    EXPECT_EQ(agent.line(), "stop 0");
    EXPECT_EQ(agent.line(), "joined 0");
    EXPECT_EQ(agent.line(), "close 0");
    EXPECT_EQ(agent.wait(), 0);
  }
  {
    probe list({"list", dir_}, ZLVAGENT_PROBE);
    EXPECT_EQ(list.line(), "version 0 4.18.414 build 269");
    // The count of 0 shows that the first probe's session is gone. This run also opens the daemon
    // by its directory, where the first went through a backend object.
    EXPECT_EQ(list.line(), "sessions 0 0");
    EXPECT_EQ(list.line(), "close 0");
    EXPECT_EQ(list.wait(), 0);
  }
  // The worker wrote the backing file through the agent's own descriptor.
  EXPECT_TRUE(emu::log_contains_substr("zlv: INFO: zlv_io: Thread(0) with user space address"));
  EXPECT_EQ(emu::umount(sb), 0);
  emu::destroy_disk(disk);
}

// Raw requests, each on a connection of its own.
struct raw_case {
  const char *name;
  // Hex text, because the probe takes one request per line and the raw bytes may contain zeros or
  // newlines.
  std::string bytes;
  const char *answer;   // "reply 0" or "closed 0"
};

// The high half of each byte comes first: 0x4f gives "4f". Reading through unsigned char keeps the
// index into digits between 0 and 15.
std::string hex(const void *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    unsigned char b = static_cast<const unsigned char *>(p)[i];
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

zlvp_request base_request(int op) {
  // Zeroes every field, which the checks depend on: a field that an operation does not use must be
  // 0, as the unused_field case shows.
  zlvp_request r = {};
  r.magic = ZLVP_MAGIC;
  r.version = ZLVP_VERSION;
  r.op = (uint16_t)op;
  r.tid = 1;   // replaced by nothing: a request that passes its checks never reaches a thread here
  return r;
}

// The first case is a valid request and proves that the raw route works. Most others change one
// thing in a valid request, so the refusal can be put down to that change.
std::vector<raw_case> raw_cases() {
  std::vector<raw_case> v;
  zlvp_request status = base_request(ZLVP_STATUS);
  v.push_back({"status", hex(&status, sizeof status), "reply 0"});
  v.push_back({"nothing", "", "closed 0"});
  // Sends only the first 10 bytes of an otherwise valid request.
  v.push_back({"short", hex(&status, 10), "closed 0"});
  zlvp_request r = status;
  r.magic = 0xdeadbeef;
  v.push_back({"bad_magic", hex(&r, sizeof r), "closed 0"});
  r = status;
  r.version = 7;
  v.push_back({"bad_version", hex(&r, sizeof r), "closed 0"});
  r = base_request(99);
  v.push_back({"unknown_op", hex(&r, sizeof r), "closed 0"});
  r = status;
  // cmd has no use in a status request, so a value in it is enough for a refusal.
  r.cmd = 5;
  v.push_back({"unused_field", hex(&r, sizeof r), "closed 0"});
  r = status;
  r.tid = 0;
  v.push_back({"no_thread", hex(&r, sizeof r), "closed 0"});
  // The operation itself is known; what is wrong is that no descriptor comes with it.
  r = base_request(ZLVP_IOCTL);
  v.push_back({"ioctl_without_descriptor", hex(&r, sizeof r), "closed 0"});
  r = base_request(ZLVP_OPEN);
  v.push_back({"open_without_descriptor", hex(&r, sizeof r), "closed 0"});
  r = base_request(ZLVP_DEVICE);
  // Fills the whole array and leaves no room for the terminating zero, so the name cannot be taken
  // as a C string.
  memset(r.name, 'a', sizeof r.name);
  v.push_back({"unterminated_name", hex(&r, sizeof r), "closed 0"});
  r = base_request(ZLVP_DEVICE);
  // A device name may not contain a slash, so a request cannot lead out of the device directory.
  strcpy(r.name, "../etc");
  v.push_back({"name_with_slash", hex(&r, sizeof r), "closed 0"});
  return v;
}

TEST_F(ControlTest, MalformedRequestsCloseOnlyTheirOwnConnection) {
  // Holds an open through all the bad requests; the check near the end of the test wants it still
  // counted.
  probe holder({"hold", dir_});
  ASSERT_EQ(holder.line(), "open 1");
  probe raw({"raw", dir_});
  ASSERT_EQ(raw.line(), "ready 0");
  size_t refusals = 0;
  for (const raw_case &c : raw_cases()) {
    raw.send(c.bytes + "\n");
    EXPECT_EQ(raw.line(), c.answer) << c.name;
    if (std::string(c.answer) == "closed 0")
      refusals++;
  }
  // 11 of the 12 cases expect a refusal. The exact count also shows that neither the valid request
  // nor the holder was refused.
  EXPECT_EQ(status()["daemon"]["refused"], refusals);
  size_t logged = 0;
  // The prefix contains the pid of the raw probe, so only lines about its connections are counted,
  // one for each refusal.
  for (const emu::log_line &l : emu::log_lines())
    if (l.text.rfind("zlvd: closed a connection of pid " + std::to_string(raw.pid()) + ": ", 0) == 0)
      logged++;
  EXPECT_EQ(logged, refusals);
  // The other client's open is untouched and new clients are served.
  EXPECT_EQ(status()["daemon"]["control_opens"], 1);
  expect_version_served();
}

TEST_F(ControlTest, DevicesKallsymsAndStatus) {
  emu::disk_config c;
  // 8192 sectors of 512 bytes make 4194304 bytes, the size expected below from both the device
  // query and the status.
  c.partitions = {{2048, 8192}};
  emu::test_disk *disk = emu::create_disk(c);
  ASSERT_NE(disk, nullptr);
  zlvc_device d;
  ASSERT_EQ(zlvc_device_info(dir_.c_str(), "zlvdriver", &d), 0);
  EXPECT_EQ(d.major, 120u);
  EXPECT_EQ(d.is_block, 0);
  // Takes the name with its /dev/ prefix, while the path queries below use the bare name.
  ASSERT_EQ(zlvc_device_info(dir_.c_str(), "/dev/sdb1", &d), 0);
  EXPECT_EQ(d.is_block, 1);
  EXPECT_EQ(d.size, 8192ull * 512);
  EXPECT_EQ(d.minor, 1u);
  EXPECT_EQ(zlvc_device_info(dir_.c_str(), "sdz", &d), -ENOENT);
  char path[256];
  ASSERT_EQ(zlvc_device_path(dir_.c_str(), "sdb1", path, sizeof path), 0);
  EXPECT_EQ(std::string(path), dir_ + "/dev/sdb1");
  EXPECT_EQ(zlvc_device_path(dir_.c_str(), "zlv9", path, sizeof path), -ENOENT);
  // "/dev/sdb1" alone has 9 characters, so 8 bytes cannot hold the path. The answer must be an
  // error and not a shortened path.
  EXPECT_EQ(zlvc_device_path(dir_.c_str(), "sdb1", path, 8), -ENAMETOOLONG);

  ASSERT_EQ(zlvc_kallsyms_path(dir_.c_str(), path, sizeof path), 0);
  std::string listing = emu::kallsyms_listing();
  int fd = open(path, O_RDONLY);
  ASSERT_GE(fd, 0);
  // One byte longer than the listing, so a file with extra text would return a larger count and
  // fail the comparison.
  std::string text(listing.size() + 1, '\0');
  EXPECT_EQ(read(fd, text.data(), text.size()), (ssize_t)listing.size());
  close(fd);
  EXPECT_EQ(text.substr(0, listing.size()), listing);
  EXPECT_NE(listing.find(" printk\n"), std::string::npos);

  nlohmann::json s = status();
  EXPECT_EQ(s["daemon"]["pid"], getpid());
  EXPECT_EQ(s["daemon"]["state_dir"], dir_);
  EXPECT_EQ(s["driver"]["loaded"], true);
  EXPECT_EQ(s["driver"]["version"], "4.18.414 build 269");
  bool found = false;
  for (auto &dev : s["devices"])
    found = found || (dev["name"] == "sdb1" && dev["bytes"] == 8192ull * 512);
  EXPECT_TRUE(found) << s.dump();

  char *log = nullptr;
  unsigned long long next = 0;
  ASSERT_EQ(zlvc_log(dir_.c_str(), 0, &log, &next), 0);
  EXPECT_NE(std::string(log).find("zlvd: serving the control device at " + dir_ + "/zlvd.sock"),
            std::string::npos);
  free(log);
  // next goes in by value as the place to start and by address to take the new end, so the same
  // variable can serve as both.
  ASSERT_EQ(zlvc_log(dir_.c_str(), next, &log, &next), 0);
  EXPECT_EQ(std::string(log).find("zlvd: serving"), std::string::npos);   // only what came since
  free(log);
  emu::destroy_disk(disk);
}

TEST_F(ControlTest, AGroupMayUseTheSocketAndTheListing) {
  // The fixture's server runs without a group, so it is replaced by one on the same directory.
  // TearDown stops the new one.
  zlvd::control_stop();
  zlvd::control_config c;
  c.state_dir = dir_;
  c.group = 4242;
  std::string error;
  ASSERT_EQ(zlvd::control_start(c, &error), 0) << error;
  for (const char *name : {"/zlvd.sock", "/kallsyms"}) {
    struct stat st;
    ASSERT_EQ(stat((dir_ + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, 0u) << name;
    EXPECT_EQ(st.st_gid, 4242u) << name;
    // Connecting to a Unix socket needs write permission, so the group gets 0660 there; the
    // listing is only read, and 0640 is enough.
    EXPECT_EQ(st.st_mode & 0777, std::string(name) == "/kallsyms" ? 0640u : 0660u) << name;
  }
  expect_version_served();
}

TEST(ControlClientTest, NoDaemonIsENOENT) {
  zlvhost::temp_dir empty("zlvc-none-", "/tmp");
  ASSERT_TRUE(empty.ok());
  // Points into the string owned by empty, which must stay in scope for as long as tmpl is used.
  const char *tmpl = empty.path().c_str();
  EXPECT_EQ(zlvc_open(tmpl, 0), -ENOENT);
  char *text = nullptr;
  EXPECT_EQ(zlvc_status(tmpl, &text), -ENOENT);
  EXPECT_EQ(zlvc_open("/nonexistent/dir", 0), -ENOENT);
  // 200 characters exceed what the path field of a Unix socket address holds on Linux, so the
  // client must report an error and not cut the path short.
  std::string longdir(200, 'x');
  EXPECT_EQ(zlvc_open(longdir.c_str(), 0), -ENAMETOOLONG);
  setenv("ZLV_STATE", tmpl, 1);
  EXPECT_STREQ(zlvc_state_dir(), tmpl);
  setenv("ZLV_STATE", "", 1);
  EXPECT_STREQ(zlvc_state_dir(), "/run/zlv");
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run.
  unsetenv("ZLV_STATE");
}

}  // namespace
