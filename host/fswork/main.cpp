// zlv-fswork: file I/O on a host mount, in a process of its own, for a
// program that serves the mount's device (through FUSE) and so must never
// do that I/O itself.
//
//   zlv-fswork workload --parent PID --dir DIR [--threads N --seed S
//                       --max-bytes B --max-file F]
//       The built-in workload. One line {"ready": true} (or {"error": ...}
//       and exit 1) once its directories are made; then, for each line
//       "stats" read on stdin, its figures so far as one JSON line. On
//       SIGTERM, SIGINT, SIGHUP or the end of stdin the writers stop and a
//       last line of figures with "final": true follows.
//   zlv-fswork manifest --parent PID --dir DIR
//       One JSON line: {"files": [[path, size, xxh3-64], ...]} or
//       {"error": ...} (exit 1).
//
// It dies with PID (the parent-death signal, checked against PID once set).
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "host/fswork/work.h"

namespace {

void say(const nlohmann::json &j) {
  std::string line = j.dump() + "\n";
  const char *p = line.data();
  size_t left = line.size();
  while (left) {
    ssize_t n = write(1, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= (size_t)n;
  }
}

int workload(const fswork::workload_params &p) {
  // The stop signals are read from a descriptor; the writer threads
  // inherit the blocked mask.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  int sfd = signalfd(-1, &stops, SFD_CLOEXEC);
  if (sfd < 0) {
    say({{"error", std::string("signalfd: ") + strerror(errno)}});
    return 1;
  }
  fswork::writers w(p);
  std::string error = w.start();
  if (!error.empty()) {
    say({{"error", error}});
    return 1;
  }
  say({{"ready", true}});
  std::string in;
  for (bool running = true; running;) {
    struct pollfd fds[2] = {{0, POLLIN, 0}, {sfd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    if (!fds[0].revents) continue;
    char buf[256];
    ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the parent is gone or done
    in.append(buf, (size_t)n);
    for (size_t nl; (nl = in.find('\n')) != std::string::npos;) {
      std::string cmd = in.substr(0, nl);
      in.erase(0, nl + 1);
      if (cmd == "stats") say(w.stats());
      else if (cmd == "stop") running = false;
    }
  }
  w.stop();
  nlohmann::json last = w.stats();
  last["final"] = true;
  say(last);
  close(sfd);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"file I/O on a host mount for zlv, in a process of its own", "zlv-fswork"};
  app.require_subcommand(1);
  pid_t parent = 0;
  fswork::workload_params p;
  CLI::App *wl = app.add_subcommand("workload", "the built-in file workload until told to stop");
  CLI::App *mf = app.add_subcommand("manifest", "names, sizes and checksums of the files under --dir");
  for (CLI::App *sub : {wl, mf}) {
    sub->add_option("--parent", parent, "the process this one dies with")->required();
    sub->add_option("--dir", p.dir, "the directory")->required();
  }
  wl->add_option("--threads", p.threads, "writer threads")->check(CLI::Range(1u, 64u));
  wl->add_option("--seed", p.seed, "the seed of the writers' choices and data");
  wl->add_option("--max-bytes", p.max_bytes, "the files kept stay under this in total");
  wl->add_option("--max-file", p.max_file, "largest file made");
  CLI11_PARSE(app, argc, argv);

  // Ends with the parent; a parent already gone before the signal was set
  // is seen as a different parent.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) return 1;
  if (wl->parsed()) return workload(p);
  nlohmann::json m = fswork::manifest_of(p.dir);
  say(m);
  return m.contains("error") ? 1 : 0;
}
