// The host room's trace switch; see trace.h.
#include "host/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace zlvhost {

bool trace_on() {
  static const bool on = [] {
    for (const char *name : {"ZLV_HOST_TRACE", "ZLV_REALFS_TRACE"}) {
      const char *v = getenv(name);
      if (v && *v && strcmp(v, "0") != 0) return true;
    }
    return false;
  }();
  return on;
}

void trace(const char *format, ...) {
  if (!trace_on()) return;
  // One write per line, so that lines of several threads do not mix.
  char line[1024];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(line, sizeof line - 1, format, ap);
  va_end(ap);
  if (n < 0) return;
  size_t len = (size_t)n < sizeof line - 1 ? (size_t)n : sizeof line - 2;
  line[len] = '\n';
  fwrite(line, 1, len + 1, stderr);
}

}  // namespace zlvhost
