// Kernel time types (see linux/time64.h) and the clock reads of
// linux/timekeeping.h.
#pragma once
#include <linux/time64.h>
#include <linux/timekeeping.h>
