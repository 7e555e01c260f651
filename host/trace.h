// The host room's trace log: what each host step did and how long it took,
// on stderr, for finding where a run on a real host stalls. Off unless
// ZLV_HOST_TRACE or ZLV_REALFS_TRACE is set (to anything but "" or "0"),
// read once at the first use.
#pragma once

namespace zlvhost {

bool trace_on();
// One line to stderr (a newline is added) when tracing is on.
void trace(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zlvhost
