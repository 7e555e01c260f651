// Basic kernel types for an LP64 x86-64 kernel.
#pragma once
// Host headers (sys/stat.h, fcntl.h, ...) reach this file for the __u32
// family of the user-space ABI; give them the host's own definitions.
#include_next <linux/types.h>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
typedef u64 sector_t;
typedef u32 fmode_t;
typedef unsigned int gfp_t;
typedef u8 blk_status_t;
typedef unsigned int blk_qc_t;
typedef unsigned short umode_t;
// dev_t, loff_t, size_t and ssize_t come from the host's <sys/types.h>;
// device numbers are built with MKDEV (kdev_t.h): major << 20 | minor.
