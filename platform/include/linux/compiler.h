/*
 * Maps the kernel's annotations, branch hints and memory barriers onto compiler builtins and C++
 * atomics; the address-space markers expand to nothing, so the compiler does not check them.
 */
#pragma once
#include <atomic>

#define __user
#define __iomem
#define __force
#define __must_check __attribute__((warn_unused_result))
#define __always_unused __attribute__((unused))
#define __maybe_unused __attribute__((unused))
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#define barrier() std::atomic_signal_fence(std::memory_order_seq_cst)
// Relaxed: one untorn access that orders nothing else. x must be an integer or pointer; a struct
// does not compile.
#define READ_ONCE(x) (__atomic_load_n(&(x), __ATOMIC_RELAXED))
#define WRITE_ONCE(x, v) (__atomic_store_n(&(x), (v), __ATOMIC_RELAXED))
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer does not model fences; a read-modify-write of one shared
// word orders as strongly and is understood by it.
inline std::atomic<int> emu_fence_word;
#define smp_mb() ((void)emu_fence_word.fetch_add(0, std::memory_order_seq_cst))
#define smp_rmb() smp_mb()
#define smp_wmb() smp_mb()
#else
#define smp_mb() std::atomic_thread_fence(std::memory_order_seq_cst)
// Acquire keeps earlier loads ahead of later accesses.
#define smp_rmb() std::atomic_thread_fence(std::memory_order_acquire)
#define smp_wmb() std::atomic_thread_fence(std::memory_order_release)
#endif
