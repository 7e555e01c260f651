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
//   zlv-fswork hold --parent PID
//       Says {"ready": true} once it knows the namespace's mounts, then
//       stays, in PID's mount namespace, until the whole of PID is gone;
//       then ends the FUSE connections of the mounts made since it said so
//       and thaws the others (work.h: release_mounts), so that nothing
//       waits on them when the namespace goes.
//   zlv-fswork file --parent PID --path FILE --flags N
//       Opens FILE (open(2)'s flags N) and makes the calls asked on stdin
//       (host/fswork/work.h), answering on stdout, until stdin ends.
//   zlv-fswork run --parent PID [--dir DIR] -- PROGRAM ARGS...
//       Becomes PROGRAM (looked up in PATH), which then dies with PID too,
//       in DIR (made if missing) when given.
//
// workload, manifest and run take --within MNT, a mount point holding
// their DIR: they then work in the file system mounted there as they start,
// and in no other (a later detach of the mount leaves them in it; nothing
// lands in the directory under it), and refuse to start when nothing is
// mounted there.
//
// workload, manifest and run die with PID (the parent-death signal, checked
// against PID once set).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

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

// The mount namespace's last process unmounts what it holds as it exits.
// When that is a process that served a FUSE file under those mounts, the
// unmount's writes wait on the file it no longer serves, and its own
// descriptor of the device (whose close would end the connection) is only
// released after that: it never ends. This process keeps the namespace
// until the server is wholly gone (a process descriptor turns readable
// only when its last thread has exited, descriptors closed), so that the
// unmount meets an ended connection and fails at once.
//
// A server killed while a file system of its namespace was frozen leaves
// that freeze behind: its writers (this process's siblings) wait for a
// thaw in a sleep no signal ends, and the namespace would never go. What
// was mounted after this process started is the server's; its FUSE
// connections are ended and the rest thawed once the server is gone, or
// as soon as it is dying (a task of it that cannot finish its exit may be
// one of those waiting on the freeze).
int hold_until_gone(pid_t parent) {
  // A terminal's signals go to the whole process group: the server's
  // take-down that they start is what this process waits out.
  signal(SIGINT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  int pidfd = (int)syscall(SYS_pidfd_open, parent, 0);
  if (pidfd < 0 || getppid() != parent) return 1;
  std::set<int> before;
  for (const fswork::mount_entry &m : fswork::namespace_mounts()) before.insert(m.id);
  // The parent mounts nothing of its own until it has read this; stdin and
  // stdout are not used again.
  say({{"ready", true}});
  auto release = [&before] {
    std::vector<fswork::mount_entry> made;
    for (fswork::mount_entry &m : fswork::namespace_mounts())
      if (!before.count(m.id)) made.push_back(std::move(m));
    for (const std::string &point : fswork::release_mounts(made))
      fprintf(stderr, "zlv-fswork: %s was left frozen; thawed\n", point.c_str());
  };
  bool released = false;
  for (;;) {
    struct pollfd p = {pidfd, POLLIN, 0};
    int n = poll(&p, 1, released ? -1 : 1000);
    if (n > 0) break;
    if (n < 0 && errno != EINTR) return 1;
    if (n == 0 && fswork::dying(parent)) {
      release();
      released = true;
    }
  }
  release();
  return 0;
}

}  // namespace

// Enters the file system mounted at within, refused when nothing is, and
// makes *dir (under within) relative to it.
static std::string enter_mount(const std::string &within, std::string *dir) {
  int fd = open(within.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return within + ": " + strerror(errno);
  struct stat here, under;
  // ".." of a mount's root is in the file system it is mounted on.
  bool mounted = fstat(fd, &here) == 0 && fstatat(fd, "..", &under, 0) == 0 && here.st_dev != under.st_dev;
  int err = !mounted ? 0 : fchdir(fd) == 0 ? 0 : errno;
  close(fd);
  if (!mounted) return within + ": nothing is mounted there";
  if (err) return within + ": " + strerror(err);
  if (dir->empty() || *dir == within)
    *dir = ".";
  else if (dir->size() > within.size() && dir->compare(0, within.size(), within) == 0 && (*dir)[within.size()] == '/')
    *dir = dir->substr(within.size() + 1);
  else if ((*dir)[0] == '/')
    return *dir + ": not under " + within;
  return "";
}

int main(int argc, char **argv) {
  CLI::App app{"file I/O on a host mount for zlv, in a process of its own", "zlv-fswork"};
  app.require_subcommand(1);
  pid_t parent = 0;
  fswork::workload_params p;
  CLI::App *wl = app.add_subcommand("workload", "the built-in file workload until told to stop");
  CLI::App *mf = app.add_subcommand("manifest", "names, sizes and checksums of the files under --dir");
  CLI::App *hold = app.add_subcommand("hold", "stays until the parent's last thread is gone");
  CLI::App *run = app.add_subcommand("run", "becomes a program that dies with the parent");
  std::vector<std::string> command;
  run->add_option("command", command, "the program and its arguments")->required();
  CLI::App *file = app.add_subcommand("file", "calls on one open file, asked on stdin");
  std::string path;
  int flags = 0;
  file->add_option("--path", path, "the file")->required();
  file->add_option("--flags", flags, "open(2)'s flags")->required();
  for (CLI::App *sub : {wl, mf, hold, run, file})
    sub->add_option("--parent", parent, "the process this one dies with")->required();
  for (CLI::App *sub : {wl, mf}) sub->add_option("--dir", p.dir, "the directory")->required();
  run->add_option("--dir", p.dir, "the directory it runs in (made if missing)");
  std::string within;
  for (CLI::App *sub : {wl, mf, run})
    sub->add_option("--within", within, "the mount point of the only file system worked in");
  wl->add_option("--threads", p.threads, "writer threads")->check(CLI::Range(1u, 64u));
  wl->add_option("--seed", p.seed, "the seed of the writers' choices and data");
  wl->add_option("--max-bytes", p.max_bytes, "the files kept stay under this in total");
  wl->add_option("--max-file", p.max_file, "largest file made");
  CLI11_PARSE(app, argc, argv);

  if (hold->parsed()) return hold_until_gone(parent);
  // Ends with the parent; a parent already gone before the signal was set
  // is seen as a different parent.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) return 1;
  if (!within.empty()) {
    std::string error = enter_mount(within, &p.dir);
    if (!error.empty()) {
      if (run->parsed()) {
        fprintf(stderr, "zlv-fswork: %s\n", error.c_str());
      } else {
        say({{"error", error}});
      }
      return 1;
    }
  }
  if (wl->parsed()) return workload(p);
  if (file->parsed()) return fswork::serve_file(path, flags, 0);
  if (run->parsed()) {
    if (!p.dir.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(p.dir, ec);
      if (ec || chdir(p.dir.c_str()) != 0) {
        fprintf(stderr, "zlv-fswork: %s: %s\n", p.dir.c_str(), ec ? ec.message().c_str() : strerror(errno));
        return 1;
      }
    }
    std::vector<char *> args;
    for (auto &a : command) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    fprintf(stderr, "zlv-fswork: %s: %s\n", args[0], strerror(errno));
    return 127;
  }
  nlohmann::json m = fswork::manifest_of(p.dir);
  say(m);
  return m.contains("error") ? 1 : 0;
}
