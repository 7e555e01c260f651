// A minimal file system for tests and tools: a mount of a block device
// gives a super_block whose "file" is the device itself (byte offset =
// device offset), written and read in whole file-system blocks. Writes
// through the mount pass the super block's write gate (sb_start_write /
// sb_end_write), so freeze_bdev really holds them back and waits for those
// in flight. Writes to the /dev node or plain bios are not gated, as in
// the kernel.
#pragma once
#include <functional>

#include <linux/fs_bdev.h>
#include <linux/types.h>

namespace emu {

// Opens dev exclusively and mounts it with the given block size (a power
// of two from 512 to 4096, not below the logical block size). With a mount
// point ("/mnt/x"), sys_open of any path under it opens the file system's
// one file. The super block, or ERR_PTR: -ENXIO (no device), -EBUSY
// (mounted, held exclusively, or frozen), -EINVAL (block size), -ENOMEM.
struct super_block *mount(dev_t dev, unsigned blocksize, const char *mount_point = nullptr);
// 0, or -EBUSY while frozen or while writes or open files use the mount.
int umount(struct super_block *sb);

// Application I/O through the mount: bytes done or -errno. fs_write waits
// at the write gate while the file system is frozen.
ssize_t fs_write(struct super_block *sb, loff_t pos, const void *buf, size_t len);
ssize_t fs_read(struct super_block *sb, loff_t pos, void *buf, size_t len);
// sync_filesystem: a cache flush to the device.
int fs_sync(struct super_block *sb);

// FIFREEZE / FITHAW: freeze_super / thaw_super.
int fs_freeze(struct super_block *sb);
int fs_thaw(struct super_block *sb);
// SB_UNFROZEN .. SB_FREEZE_COMPLETE.
int fs_frozen(struct super_block *sb);
// Writers inside the write gate now.
int fs_writers(struct super_block *sb);

// Runs hook in the freezing task at the frozen point: every gated write has
// finished and none can start until the thaw. s_umount is still held for
// writing there, so the hook must not call get_super or fsync_bdev on the
// device. Null removes it.
void set_freeze_hook(struct super_block *sb, std::function<void(struct super_block *)> hook);

// A file system kept elsewhere on the same device (a host mount): its own
// steps, as a super block's sync_fs, freeze_fs and unfreeze_fs. Each returns
// 0 or -errno. sync_filesystem runs sync_fs before its flush; freeze_super
// runs freeze_fs after the gate closed and the sync, and a failure reopens
// the gate and fails the freeze; thaw_super runs unfreeze_fs first, and a
// failure leaves the file system frozen. Empty members are skipped.
struct fs_operations {
  std::function<int(struct super_block *)> sync_fs;
  std::function<int(struct super_block *)> freeze_fs;
  std::function<int(struct super_block *)> unfreeze_fs;
};
void set_fs_operations(struct super_block *sb, fs_operations ops);

}  // namespace emu
