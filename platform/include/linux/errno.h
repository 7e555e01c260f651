// Kernel errno values: the host's, plus the kernel-internal ones.
#pragma once
// Host headers reach this file through <bits/errno.h>; the values are the
// x86-64 ABI's, so take them from asm/errno.h as the host header would.
#include <asm/errno.h>

#define ERESTARTSYS 512
#define ERESTARTNOINTR 513
#define ENOIOCTLCMD 515
#define ENOTSUPP 524
