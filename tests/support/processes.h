// Host processes as the tests find them: by their parent, in /proc (as a
// test runner's time-out or interrupt finds them).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

extern char **environ;

namespace zlvtest {

// Starts argv[0] (a path) with argv, for a test that acts on the program
// while it runs (zlvhost::run_process waits for its end): this process's
// environment with env's "NAME=value" entries over it, stdout to /dev/null
// when quiet, and the descriptors in keep inherited under their numbers
// (close-on-exec or not). The child's pid, or -1.
inline pid_t start_program(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                           bool quiet = false, const std::vector<int> &keep = {}) {
  std::vector<std::string> vars;
  for (char **e = environ; *e; e++) {
    std::string var = *e;
    bool replaced = false;
    for (const std::string &v : env)
      replaced |= var.compare(0, v.find('=') + 1, v, 0, v.find('=') + 1) == 0;
    if (!replaced) vars.push_back(var);
  }
  vars.insert(vars.end(), env.begin(), env.end());
  std::vector<char *> args, envp;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string &v : vars) envp.push_back(const_cast<char *>(v.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (int fd : keep) posix_spawn_file_actions_adddup2(&actions, fd, fd);  // clears close-on-exec
  // Every signal at its default and none blocked, whatever the test
  // runner ignores (a nohup's SIGHUP) or blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int err = argv.empty() ? EINVAL : posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return err ? -1 : pid;
}

// The processes whose parent is parent (zombies included).
inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // pid (comm) state ppid ...: comm may hold spaces and parentheses.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) found.push_back((pid_t)std::stol(name));
  }
  return found;
}

}  // namespace zlvtest
