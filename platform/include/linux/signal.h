// Signal numbers and actions. The numbers, SIG_IGN/SIG_DFL and struct
// sigaction are the host's (<signal.h>, the same values as the kernel's on
// x86-64); the kernel's 64 signals (_NSIG) replace glibc's 65.
#pragma once
#include <signal.h>
#include <linux/types.h>

#undef _NSIG
#define _NSIG 64
#define _NSIG_BPW 64
#define _NSIG_WORDS (_NSIG / _NSIG_BPW)

// sa.sa_handler is the action; SIG_IGN makes the signal discarded on arrival.
struct k_sigaction {
  struct sigaction sa;
};

#undef sigmask   // glibc's: the same bit, for int masks
#define sigmask(sig) (1UL << ((sig) - 1))
#define SIG_KERNEL_IGNORE_MASK (sigmask(SIGCONT) | sigmask(SIGCHLD) | sigmask(SIGWINCH) | sigmask(SIGURG))
#define sig_kernel_ignore(sig) ((sig) <= 64 && (sigmask(sig) & SIG_KERNEL_IGNORE_MASK))
#define sig_kernel_only(sig) ((sig) == SIGKILL || (sig) == SIGSTOP)
