// The daemon subcommands' shared pieces: control, devices, errors.
#include "agent/daemon_cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <filesystem>

#include "client/zlvclient.h"

namespace zlvagent::cli {

namespace {

// Turns what a user typed, or what the daemon answered, into either a usable value or an error
// holding an exit status and one line of text. Success is an empty error, so callers test it as a
// bool and hand a failing one to report. A control has to be opened through open_control before
// start_refused can ask it for the session count. resolve_device and snapshot_file need no
// control, since they ask through the zlvc_ calls.
std::string socket_path() { return std::string(zlvc_state_dir()) + "/zlvd.sock"; }

// The names under DIR/dev, for a "no such device" line.
std::string device_names() {
  std::string dir = std::string(zlvc_state_dir()) + "/dev", names;
  DIR *d = opendir(dir.c_str());
  if (!d)
    return names;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.')
      continue;
    names += (names.empty() ? "" : ", ") + std::string(e->d_name);
  }
  closedir(d);
  return names;
}

} // namespace

int report(const error &e) {
  if (!e.line.empty())
    fprintf(stderr, "zlv: %s\n", e.line.c_str());
  return e.status;
}

error open_control(control *ctl) {
  int ret = ctl->open_daemon(nullptr);
  if (ret == 0)
    return {};
  if (ret == -ENOENT || ret == -ECONNREFUSED)
    return {USAGE, "no zlvd answers at " + socket_path() + " (start zlvd, or set ZLV_STATE to its --state)"};
  if (ret == -EACCES || ret == -EPERM)
    return {PERMISSION, "permission denied on " + socket_path() + " (root, or a member of zlvd's --group)"};
  return {FAILED, "cannot open the driver's control device at " + socket_path() + ": " + strerror(-ret)};
}

error resolve_device(const std::string &arg, device *out) {
  std::string name = arg;
  // A file under DIR/dev stands for the device of its name.
  std::filesystem::path p(arg);
  // A path outside /dev/ counts only if its parent is the daemon's dev directory. Both sides are
  // canonicalised, so a relative path or a symlinked directory still matches. With /run/zlv as the
  // state directory, /run/zlv/dev/sdb1 gives sdb1 and /tmp/sdb1 is refused.
  if (arg.find('/') != std::string::npos && arg.rfind("/dev/", 0) != 0) {
    std::error_code ec;
    auto dir = std::filesystem::weakly_canonical(p.parent_path(), ec);
    auto devdir = std::filesystem::weakly_canonical(std::filesystem::path(zlvc_state_dir()) / "dev", ec);
    if (ec || dir != devdir)
      return {NO_DEVICE, arg + " is not a device of zlvd (name one as sdb1 or a file of " + devdir.string() + ")"};
    name = p.filename().string();
  } else if (arg.rfind("/dev/", 0) == 0) {
    name = arg.substr(5);
  }
  char file[4096];
  zlvc_device info{};
  // *out is filled only after all of these checks pass, so a failure leaves it as it was. An empty
  // name, as "/dev/" gives, stops here before the client is asked.
  if (name.empty() || zlvc_device_path(nullptr, name.c_str(), file, sizeof(file)) != 0 ||
      zlvc_device_info(nullptr, name.c_str(), &info) != 0 || !info.is_block) {
    std::string have = device_names();
    return {NO_DEVICE, "no device " + arg + " on zlvd" + (have.empty() ? "" : " (it has: " + have + ")")};
  }
  out->name = name;
  out->file = file;
  out->major = info.major;
  out->minor = info.minor;
  out->size = info.size;
  return {};
}

error snapshot_file(int id, std::string *file) {
  char buf[4096];
  std::string name = "zlv" + std::to_string(id);
  if (zlvc_device_path(nullptr, name.c_str(), buf, sizeof(buf)) != 0)
    return {FAILED, "the snapshot device " + name + " did not appear under " + zlvc_state_dir() + "/dev"};
  *file = buf;
  return {};
}

error start_refused(control *ctl, const snap_shot_request &reply, long ret, const device &dev) {
  // The reply's own id is tested first; the later tests infer the cause from other state. If the
  // count cannot be read it does not decide, and the device's major number is tried next.
  if (reply.id == -2)
    return {BACKING_IN_USE, std::string("the backing file ") + reply.backing_file +
                                " is in use by another session (give another with --backing)"};
  int count = 0;
  if (ctl->session_count(&count) >= 0 && count >= 16)
    return {TOO_MANY_SESSIONS, "16 sessions are running, the driver's limit (zlv list; zlv stop ID)"};
  if (dev.major == (unsigned)SNAPSHOT_MAJOR)
    return {NO_DEVICE, dev.name + " is a snapshot device; the driver snapshots only live devices"};
  return {FAILED, "the driver refused a session on " + dev.name + ": " + strerror((int)-ret) +
                      " (zlv log shows its reason)"};
}

} // namespace zlvagent::cli
