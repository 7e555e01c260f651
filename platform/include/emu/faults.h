// Fault schedules from a seed, shared by the allocators, host files and
// test disks: whether the k-th event of a stream fails depends on the
// seed, the stream and k alone, so a run that meets its events in the same
// order fails the same ones, and a failing run is replayed from its seed.
#pragma once
#include <cstdint>

namespace emu {

struct fault_rate {
  double rate = 0;             // chance that one event fails, 0..1; 0: off
  unsigned long long seed = 0;
};

// SplitMix64 of (seed, stream, k): its top 53 bits as a fraction below rate.
inline bool fault_rate_fires(const fault_rate &r, unsigned stream, unsigned long long k) {
  if (r.rate <= 0)
    return false;
  uint64_t z = r.seed + 0x9e3779b97f4a7c15ULL * (k + 1) + ((uint64_t)stream << 56);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return (double)(z >> 11) * (1.0 / 9007199254740992.0) < r.rate;
}

}  // namespace emu
