// ext4 on an emulated block device, through the host: the device exported
// by FUSE (fuse_export.h), a loop device over the exported file with direct
// I/O, and a host mount. A live file system is made (mkfs.ext4, 4 KiB
// blocks) and mounted read-write, with a platform super block on the
// device whose freeze is the host's FIFREEZE/FITHAW on the mount, so that
// freeze_bdev of the device gives a point in time at which the real file
// system is consistent. A snapshot (any device holding such a file system)
// is attached read-only, checked with e2fsck -fn and mounted read-only.
//
// Every step has a time limit; one that runs over aborts the FUSE
// connection so that nothing on the host waits on it any longer. stop()
// takes down mount, loop device and export in that order on every way out
// (the destructor calls it).
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <linux/types.h>

#include "host/fuse_export.h"
#include "host/host.h"

struct super_block;
struct task_struct;

namespace zlvhost {

struct fs_config {
  std::string device;       // the platform's node of the device, "/dev/sdb1"
  dev_t dev = 0;            // its number (the live file system's super block)
  std::string work_dir;     // a host directory for the FUSE and ext4 mount points
  std::string name = "live";  // names the mount points under work_dir
  unsigned io_tasks = 4;
  task_struct *parent = nullptr;  // of the export's serving process
  double step_timeout_s = 60;  // each host command
  double freeze_timeout_s = 30;

  // A host file that already stands for the device (a file of a running
  // export): attached as it is, no export of the host_fs's own. abort, when
  // set, ends what waits on that file's export (its FUSE connection).
  std::string file;
  std::function<void()> abort;
  // The mount point itself (default: work_dir/name).
  std::string mount_point;
  // Freeze, thaw and sync of the host mount run in child processes
  // (fsfreeze, sync -f), and no descriptor of the mount is held: a process
  // that serves the export never blocks on the mount on top of it.
  bool children_only = false;
};

struct freeze_times {
  unsigned count = 0;      // freezes done
  double freeze_s = 0;     // the last FIFREEZE call
  double frozen_s = 0;     // the last frozen point to its FITHAW's end
  double thaw_s = 0;       // the last FITHAW call
};

struct fsck_result {
  bool ran = false;
  int status = -1;         // e2fsck's exit status (0: clean)
  std::string output;
};

class host_fs {
 public:
  // Makes and mounts a fresh ext4 on the device. Null with *error on failure
  // (everything already taken down).
  static std::unique_ptr<host_fs> make_live(const fs_config &config, std::string *error);
  // Mounts the file system on the device read-write (of type fstype; with
  // mkfs, a fresh one is made first, ext4 only), with the platform's super
  // block freezing it as make_live's does.
  static std::unique_ptr<host_fs> mount_live(const fs_config &config, bool mkfs, const std::string &fstype,
                                             std::string *error);
  // Attaches the device read-only, runs e2fsck -fn (its result in fsck())
  // and mounts it read-only; with mount_it false only the check runs.
  // Null with *error when a step fails; a file system that does not check
  // clean is not mounted (*error says so, and fsck() of the result is lost:
  // pass fsck_out to keep it).
  static std::unique_ptr<host_fs> open_snapshot(const fs_config &config, std::string *error,
                                                fsck_result *fsck_out = nullptr, bool mount_it = true);
  ~host_fs();
  host_fs(const host_fs &) = delete;
  host_fs &operator=(const host_fs &) = delete;

  const std::string &mount_point() const { return mnt_; }
  const std::string &loop_path() const { return loop_; }
  struct super_block *super() const { return sb_; }
  block_export *exporter() const { return export_.get(); }
  const fsck_result &fsck() const { return fsck_; }
  freeze_times freezes() const;

  // Runs at each frozen point, in the freezing task, after FIFREEZE
  // returned and before the device's freeze completes (a manifest of the
  // frozen files is taken here). Before it, with ZLV_TEST_FREEZE_PAUSE_FD
  // naming an inherited socket, the task says "frozen\n" on that socket
  // and waits for a byte or its end: tests use it to act inside the
  // freeze window.
  void set_frozen_point(std::function<void()> fn);

  // Limits of each later step (host commands, freeze and thaw).
  void set_step_timeout(double s) { config_.step_timeout_s = config_.freeze_timeout_s = s; }

  // Takes everything down; the first failure, or empty. Idempotent.
  std::string stop();
  // After stop (children_only): the mount was busy and was detached
  // lazily; it and its loop device go when the host closes its last file.
  bool detached_lazily() const { return detached_lazily_; }

 private:
  explicit host_fs(const fs_config &config) : config_(config) {}
  std::string attach_and_export(bool read_only);
  std::string attach(bool read_only);
  void abort_export();
  command_result run(const std::vector<std::string> &argv);
  int run_step(const std::vector<std::string> &argv);
  int freeze_fs();
  int unfreeze_fs();
  int host_thaw();
  int sync_fs();
  void autoclear_loop();
  // The host's side of stop(): thaw, unmount, detach the loop device; the
  // first failure or empty. Registered as a take-down step.
  std::string host_side_down();
  void register_host_side();

  fs_config config_;
  std::unique_ptr<block_export> export_;
  std::string export_dir_, mnt_, loop_, backing_;
  bool loop_attached_ = false, autoclear_ = false, mounted_ = false, made_mnt_ = false;
  bool detached_lazily_ = false;
  int mnt_fd_ = -1;
  struct super_block *sb_ = nullptr;
  fsck_result fsck_;

  mutable std::mutex lock_;
  freeze_times times_;
  std::chrono::steady_clock::time_point frozen_at_;
  std::function<void()> frozen_point_;
  host_object host_step_;
  std::string host_step_error_;
  // While the host file system is frozen: a signal's take-down thaws it
  // first (its writers, asleep on the freeze, could not be stopped else),
  // and the later thaw of the freeze has nothing left to do.
  host_object freeze_step_;
  bool thawed_early_ = false;  // lock_
};

}  // namespace zlvhost
