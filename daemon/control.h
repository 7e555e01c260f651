// The driver's control device over DIR/zlvd.sock (wire format:
// client/zlvproto.h), and DIR/kallsyms.
//
// Each request arrives on a connection of its own and is served by a thread
// of its own: an open or an ioctl runs in the platform task standing for the
// calling host thread (daemon/processes.h), with the caller's memory and
// descriptors, so a call that blocks in the driver holds only that client
// thread. The caller is the socket's peer (SO_PEERCRED); a request that fails
// its checks closes its connection with a line in the kernel log and
// touches nothing else.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>

namespace zlvd {

struct control_config {
  std::string state_dir;          // made if missing (mode 0755)
  // The socket (and DIR/kallsyms) belong to root with mode 0600, or with
  // this group as well (0660) when it is not -1.
  gid_t group = (gid_t)-1;
  // Members added to the status object (a JSON object's text, "{...}"):
  // disks, mounts. Called for each status request, on its thread.
  std::function<std::string()> status_extra;
  // Called when the driver refused a StopZV (as it does while the device is
  // in use), with the session's
  // device ("zlv1"): a host close() of its file returns before the release
  // reaches the daemon, so this waits a little for releases on their way;
  // true when the file is no longer open, and the stop is tried once more.
  std::function<bool(const std::string &device)> wait_closed;
};

// Writes DIR/kallsyms (the platform's listing as it stands: start after the
// driver is loaded) and serves DIR/zlvd.sock (an old socket file there is
// replaced). The platform must be booted. 0, or -errno with *error saying
// what failed (nothing is left behind).
int control_start(const control_config &config, std::string *error);

// Stops serving: no new connections; every host process's platform process
// ends (processes_stop: calls in progress see SIGKILL and return); every
// open of the control device is released; the socket and DIR/kallsyms are
// removed. Idempotent. Call before unloading the driver (its opens pin it)
// and before emu::shutdown.
void control_stop();

}  // namespace zlvd
