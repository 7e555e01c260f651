// Kernel errno values: the host's, plus the kernel-internal ones.
#pragma once
#include <cerrno>

#define ERESTARTSYS 512
#define ERESTARTNOINTR 513
#define ENOIOCTLCMD 515
#define ENOTSUPP 524
