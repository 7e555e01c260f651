// Host processes as platform processes.
//
// Each host process that reaches the daemon is one platform process, made on
// first contact with the host's process name; its parent is the platform
// task standing for its host parent's main thread when that process is
// known, else the one process standing for the rest of the host ("host").
// Its user memory is the host process's own (process_vm_readv/writev on its
// pid) and its descriptor table reaches the host process's descriptors
// (pidfd_getfd), so the driver meets it as it would meet the real process.
//
// Each host thread that makes a call is one platform task of that process,
// served by a thread of the daemon bound to it: calls of one host thread run
// one after another on its task, as the thread's own system calls would, and
// calls of different host threads run side by side. The task keeps the host
// thread's name and pid for as long as the thread lives, so a session
// started by it is owned by it and by the processes it forks.
//
// A host process that ends (its pidfd says so) is killed in the platform: every
// task of it gets SIGKILL, its calls in progress return by their signal
// paths, then the process exits. Everything here is thread-safe.
#pragma once
#include <functional>
#include <sys/types.h>

struct task_struct;

namespace zlvd {

// The platform process (its leader) standing for live host process pid,
// made on first contact; null when pid names no live host process. The
// platform must be booted.
task_struct *host_process(pid_t pid);

// Runs fn on the platform task standing for host thread tid of host process
// pid (tid 0 or pid: its main thread) and returns once fn has run: 0, or
// -ESRCH when no such host thread lives. fn runs after SIGKILL too when the
// process dies meanwhile (its task then has SIGKILL pending).
int run_in_host_thread(pid_t pid, pid_t tid, const std::function<void()> &fn);

// The host process (thread group) of host thread tid, or -1.
pid_t host_thread_group(pid_t tid);

// The host pid that platform process p (any task of it) stands for, or 0
// when it stands for none.
pid_t host_pid_of(task_struct *p);

// Ends every platform process standing for a host process, as if each host
// process had been killed, and stops watching. Call before emu::shutdown
// (their tasks' threads would hold it up); host_process works again after
// the next boot.
void processes_stop();

}  // namespace zlvd
