// A host program that runs libzlvagent's own code against a running zlvd
// (its daemon backend), for the daemon tests: the platform is linked in but
// never booted. Prints one line per step.
//   list DIR                     the version and the driver's sessions
//   backup DIR MAJ MIN BACKING   a session with a donated worker, listed, stopped
//   hold DIR MAJ MIN BACKING     a session with a donated worker, then the snapshot
//                                device's file read by this process and by a forked
//                                child; runs on until killed
//   late-close DIR MAJ MIN BACKING MS
//                                a session with a donated worker whose snapshot device's
//                                file is read, closed here and held MS ms more by a
//                                forked child, then stopped at once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "agent/agent.h"

int main(int argc, char **argv) {
  if (argc < 3)
    return 2;
  std::string cmd = argv[1];
  auto sys = zlvagent::daemon_backend(argv[2]);
  // list goes through open_daemon, backup through a backend of its own.
  zlvagent::control through_backend(*sys), through_open;
  zlvagent::control &ctl = cmd == "list" ? through_open : through_backend;
  int ret = cmd == "list" ? ctl.open_daemon(argv[2]) : ctl.open();
  if (ret != 0) {
    printf("open %d\n", ret);
    return 1;
  }
  version_info vi{};
  int got = ctl.get_version(&vi);
  printf("version %d %s\n", got, zlvagent::version_string(vi).c_str());
  // A session of device argv[3]:argv[4] into the backing file argv[5],
  // its worker attached.
  auto start_with_worker = [&](snap_shot_request *req, zlvagent::worker *w) {
    *req = zlvagent::make_request(atoi(argv[3]), atoi(argv[4]), "probe", "", argv[5], "host", 1 | 4);
    long r = ctl.start_session(req);
    printf("start %ld\n", r);
    if (r != 0)
      return false;
    printf("worker %ld\n", w->start(&ctl, nullptr, req->id, argv[5], 1 << 20));
    printf("attached %ld\n", ctl.wait_for_worker(req->id));
    return true;
  };
  if (cmd == "list") {
    std::vector<session_list> sessions;
    long listed = ctl.list_sessions(&sessions);
    printf("sessions %ld %zu\n", listed, sessions.size());
  } else if (cmd == "backup" && argc == 6) {
    snap_shot_request req;
    zlvagent::worker w;
    if (!start_with_worker(&req, &w))
      return 1;
    std::vector<session_list> sessions;
    long listed = ctl.list_sessions(&sessions);
    printf("sessions %ld %zu\n", listed, sessions.size());
    std::string error;
    long queried = ctl.session_error(req.id, &error);
    printf("error %ld '%s'\n", queried, error.c_str());
    printf("stop %ld\n", ctl.stop_session(req.id));
    printf("joined %ld\n", w.join());
  } else if (cmd == "late-close" && argc == 7) {
    snap_shot_request req;
    zlvagent::worker w;
    if (!start_with_worker(&req, &w))
      return 1;
    std::string file = std::string(argv[2]) + "/dev/zlv" + std::to_string(req.id);
    int fd = ::open(file.c_str(), O_RDONLY);
    char buf[4096];
    printf("read %ld\n", fd < 0 ? -(long)errno : (long)::pread(fd, buf, sizeof buf, 0));
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
      struct timespec ts = {atoi(argv[6]) / 1000, (long)(atoi(argv[6]) % 1000) * 1000000};
      nanosleep(&ts, nullptr);
      _exit(0);
    }
    ::close(fd);
    long stopped = ctl.stop_session(req.id);
    printf("stop %ld\n", stopped);
    fflush(stdout);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    if (stopped != 0)
      _exit(0);  // the worker stays attached: the daemon stops the session
    printf("joined %ld\n", w.join());
  } else if (cmd == "hold" && argc == 6) {
    snap_shot_request req;
    zlvagent::worker w;
    if (!start_with_worker(&req, &w))
      return 1;
    std::string file = std::string(argv[2]) + "/dev/zlv" + std::to_string(req.id);
    auto read_some = [&file] {
      int fd = ::open(file.c_str(), O_RDONLY);
      if (fd < 0)
        return -(long)errno;
      char buf[4096];
      long n = ::pread(fd, buf, sizeof buf, 0);
      ::close(fd);
      return n < 0 ? -(long)errno : n;
    };
    printf("read %ld\n", read_some());
    fflush(stdout);
    pid_t child = fork();
    if (child == 0)
      _exit(read_some() == 4096 ? 0 : 1);
    int st = 0;
    waitpid(child, &st, 0);
    printf("child read %s\n", WIFEXITED(st) && WEXITSTATUS(st) == 0 ? "ok" : "refused");
    printf("running %d\n", req.id);
    fflush(stdout);
    for (;;)
      pause();
  } else {
    return 2;
  }
  printf("close %d\n", ctl.close());
  return 0;
}
