// Write and read figures on a host-file-backed disk that completes from the
// interrupt thread: random 4 KiB writes through the mount by 1, 4 and 16
// writer tasks, and sequential reads of block device nodes.
#include <cstdio>
#include <string>

#include "bench/harness.h"
#include "bench/rig.h"

namespace bench {
namespace {

constexpr int WRITERS[] = {1, 4, 16};

struct sizes {
  uint64_t part_bytes;
  size_t writes;      // per run
  uint64_t read_bytes;
};

sizes sizes_for(const options &opt) {
  if (opt.quick)
    return {16ull << 20, 256, 4ull << 20};
  return {1ull << 30, 8192, 128ull << 20};
}

void run(report &rep, const options &opt) {
  sizes sz = sizes_for(opt);
  live_disk *d = make_live_disk(opt.dir, "sdb", sz.part_bytes);
  if (!d) {
    rep.fail("io", "the live disk could not be made");
    return;
  }
  for (int w : WRITERS) {
    uint64_t seed = 100;
    plain_figure(rep, opt, "write_no_driver_w" + std::to_string(w), "MiB/s", [&] {
      return run_writers(*d, w, random_blocks(d->blocks, sz.writes, seed++, true));
    });
  }
  plain_figure(rep, opt, "read_live_no_driver", "MiB/s",
               [&] { return read_sequential(app_process(), d->path, sz.read_bytes, 1 << 20); });
  destroy_live_disk(d);
}

suite_registrar reg({"io", 30, run});

}  // namespace
}  // namespace bench
