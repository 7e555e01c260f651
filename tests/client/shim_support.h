// Running host programs for the shim's tests: a child with its own
// environment, its output captured, killed at a time limit.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace shimtest {

struct ran {
  int status = -1;  // exit status; -1 when killed by a signal or the time limit
  int signal = 0;
  std::string out;  // stdout and stderr together
};

// argv with the environment extended by env ("NAME=value" each).
inline ran run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
               double timeout_s = 120) {
  ran r;
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0)
    return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    for (const auto &e : env)
      putenv(const_cast<char *>(e.c_str()));
    std::vector<char *> args;
    for (const auto &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipefd[1]);
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  char buf[4096];
  for (;;) {
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                   .count();
    pollfd p{pipefd[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) == 0) {
      kill(pid, SIGKILL);
      break;
    }
    ssize_t n = read(pipefd[0], buf, sizeof(buf));
    if (n <= 0)
      break;
    r.out.append(buf, (size_t)n);
  }
  close(pipefd[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFEXITED(st))
    r.status = WEXITSTATUS(st);
  else if (WIFSIGNALED(st))
    r.signal = WTERMSIG(st);
  return r;
}

} // namespace shimtest
