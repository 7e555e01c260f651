// What zlv status, list and log share.
#include "agent/query_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/zlvclient.h"

namespace zlvagent::query {

// ret is a negative errno value. A missing socket and a refused one give exit status 2 and a line
// of their own that leaves what out; other errors give 1 and start the line with what.
int failure(const std::string &what, long ret, std::string *line) {
  char sock[4096];
  if (zlvc_socket_path(nullptr, sock, sizeof(sock)) != 0)
    snprintf(sock, sizeof(sock), "%s/zlvd.sock", zlvc_state_dir());
  if (ret == -ENOENT) {
    *line = std::string("no zlvd answers at ") + sock + " (start zlvd, or set ZLV_STATE to its --state)";
    return 2;
  }
  if (ret == -EACCES || ret == -EPERM) {
    *line = std::string("permission denied on ") + sock + " (root, or a member of zlvd's --group)";
    return 2;
  }
  *line = what + ": " + strerror((int)-ret);
  return 1;
}

long sessions(control *ctl, std::vector<session_info> *out) {
  std::vector<session_list> records;
  long ret = ctl->list_sessions(&records);
  if (ret < 0)
    return ret;
  // Cleared only once the listing has succeeded, so a failed call leaves the caller's old entries
  // in place.
  out->clear();
  for (const session_list &r : records) {
    session_info s;
    s.record = r;
    // A session stopped meanwhile has no texts left; it stays listed as seen.
    ctl->device_path(r.id, &s.device);
    ctl->backing_file(r.id, &s.backing_file);
    ctl->session_error(r.id, &s.error);
    out->push_back(s);
  }
  return 0;
}

// Divides by 1024 until the value is below that or the unit is TiB: 268435456 takes two divisions
// and prints as 256.0 MiB.
std::string bytes_text(unsigned long long bytes) {
  static const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = (double)bytes;
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    u++;
  }
  char buf[32];
  if (u == 0)
    snprintf(buf, sizeof(buf), "%llu B", bytes);
  else
    snprintf(buf, sizeof(buf), "%.1f %s", v, units[u]);
  return buf;
}

} // namespace zlvagent::query
