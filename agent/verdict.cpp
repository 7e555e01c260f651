// The image and coverage checks of a run (agent/verdict.h).
#include "agent/verdict.h"

namespace zlvagent {

namespace {

// Turns two comparisons, image against expected bytes and written sectors against recorded
// changes, into report fields. Both report failures through one helper that writes only into an
// empty error, so the earliest message survives later ones.
void fail(job_report *rep, const std::string &msg) {
  if (rep->error.empty())
    rep->error = msg;
}

} // namespace

verify_result check_image(job_report *rep, copy_report *cr, const std::string &dir, const std::string &name,
                          const std::vector<char> &expected) {
  verify_result v = verify_file(dir + "/" + name, expected);
  cr->verified = v.identical;
  cr->first_diff = v.first_diff;
  if (!v.identical)
    fail(rep, name + " differs from the point-in-time image at byte " + std::to_string(v.first_diff));
  return v;
}

void check_coverage(job_report *rep, const std::vector<write_entry> &writes, const extents &changed) {
  // Byte ranges widen to whole sectors: pos 1000 with len 100 starts at sector 1 and ends before
  // (1100 + 511) / 512 = 3, so sectors 1 and 2 count.
  extents written;
  for (const write_entry &w : writes)
    written.add(w.pos / 512, (w.pos + w.len + 511) / 512 - w.pos / 512);
  written.normalise();
  rep->written_sectors = written.sectors();
  rep->uncovered_sectors = written.minus(changed).sectors();
  if (rep->tracking_complete && rep->uncovered_sectors)
    fail(rep, std::to_string(rep->uncovered_sectors) + " written sectors are not covered by a change record");
}

} // namespace zlvagent
