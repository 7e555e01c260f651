// Opening by path: device nodes of the in-memory /dev table, the platform's
// /proc/kallsyms, prefixes served by a mounted file system, and host files.
// The node table, the block-node methods and the prefixes are each guarded
// by one host mutex, never held while a file's open method runs.
#include "file_internal.h"

#include <emu/boot.h>
#include <emu/files.h>
#include <linux/module.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

constexpr const char kDevPrefix[] = "/dev/";

struct node_table {
  std::mutex lock;
  std::map<std::string, struct inode *> nodes; // each holds one i_count reference
};

node_table &nodes() {
  static node_table t;
  return t;
}

struct prefix_table {
  std::mutex lock;
  std::map<std::string, emu::path_open_fn> openers;
};

prefix_table &prefixes() {
  static prefix_table t;
  return t;
}

std::atomic<const struct file_operations *> blkdev_fops{nullptr};

void destroy_node_inode(struct inode *inode) { delete inode; }

// /dev/shm is a host tmpfs mounted over /dev, as on Linux.
constexpr const char kShmPrefix[] = "/dev/shm/";

bool is_dev_path(const char *path) {
  return strncmp(path, kDevPrefix, sizeof(kDevPrefix) - 1) == 0 &&
         strncmp(path, kShmPrefix, sizeof(kShmPrefix) - 1) != 0;
}

// The node's inode with a reference, or null.
struct inode *lookup_node(const char *path) {
  node_table &t = nodes();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.nodes.find(path);
  if (it == t.nodes.end())
    return nullptr;
  ihold(it->second);
  return it->second;
}

struct file *blkdev_open(struct inode *inode, int flags) {
  const struct file_operations *fops = blkdev_fops.load();
  if (fops == nullptr)
    return (struct file *)ERR_PTR(-ENXIO);
  struct file *f = emu::alloc_file(inode, flags, fops);
  if (IS_ERR(f))
    return f;
  int ret = emu::detail::file_do_open(f);
  return ret != 0 ? (struct file *)ERR_PTR(ret) : f;
}

struct file *open_node(const char *path, int flags) {
  struct inode *inode = lookup_node(path);
  if (inode == nullptr)
    return (struct file *)ERR_PTR(-ENOENT);
  struct file *f;
  if (flags & O_PATH) {
    // The node only: its device is neither opened nor pinned.
    f = emu::detail::file_alloc(inode, flags, nullptr);
    if (f == nullptr)
      f = (struct file *)ERR_PTR(-ENOMEM);
  } else if (S_ISCHR(inode->i_mode))
    f = emu::detail::chrdev_open(inode, flags);
  else
    f = blkdev_open(inode, flags);
  iput(inode); // the file holds its own reference
  return f;
}

// The opener of the longest registered prefix of path, or null.
emu::path_open_fn find_opener(const char *path) {
  prefix_table &t = prefixes();
  std::lock_guard<std::mutex> g(t.lock);
  emu::path_open_fn best = nullptr;
  size_t best_len = 0;
  for (auto &e : t.openers) {
    if (e.first.size() >= best_len && strncmp(path, e.first.c_str(), e.first.size()) == 0) {
      best = e.second;
      best_len = e.first.size();
    }
  }
  return best;
}

void drop_all_nodes() {
  node_table &t = nodes();
  std::map<std::string, struct inode *> old;
  {
    std::lock_guard<std::mutex> g(t.lock);
    old.swap(t.nodes);
  }
  for (auto &e : old)
    iput(e.second);
}

// Nodes made during one boot do not survive its shutdown.
[[maybe_unused]] const bool hooks_registered = [] {
  emu_register_boot_hook(nullptr, drop_all_nodes);
  return true;
}();

} // namespace

namespace emu {

int mknod(const char *path, umode_t mode, dev_t dev) {
  if (!is_dev_path(path) || path[sizeof(kDevPrefix) - 1] == '\0' || strcmp(path, "/dev/shm") == 0)
    return -EINVAL;
  if (!S_ISCHR(mode) && !S_ISBLK(mode))
    return -EINVAL;
  node_table &t = nodes();
  std::lock_guard<std::mutex> g(t.lock);
  if (t.nodes.count(path) != 0)
    return -EEXIST;
  auto *node = new inode{};
  node->i_mode = mode;
  node->i_rdev = dev;
  node->i_ino = t.nodes.size() + 1;
  atomic_set(&node->i_count, 1);
  node->emu_destroy = destroy_node_inode;
  t.nodes.emplace(path, node);
  return 0;
}

int unlink_node(const char *path) {
  struct inode *inode;
  {
    node_table &t = nodes();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.nodes.find(path);
    if (it == t.nodes.end())
      return -ENOENT;
    inode = it->second;
    t.nodes.erase(it);
  }
  iput(inode);
  return 0;
}

int stat_node(const char *path, umode_t *mode, dev_t *dev) {
  node_table &t = nodes();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.nodes.find(path);
  if (it == t.nodes.end())
    return -ENOENT;
  if (mode != nullptr)
    *mode = it->second->i_mode;
  if (dev != nullptr)
    *dev = it->second->i_rdev;
  return 0;
}

void set_blkdev_file_ops(const struct file_operations *fops) { blkdev_fops.store(fops); }

void add_open_prefix(const char *prefix, path_open_fn open) {
  prefix_table &t = prefixes();
  std::lock_guard<std::mutex> g(t.lock);
  t.openers[prefix] = open;
}

void remove_open_prefix(const char *prefix) {
  prefix_table &t = prefixes();
  std::lock_guard<std::mutex> g(t.lock);
  t.openers.erase(prefix);
}

} // namespace emu

struct file *filp_open(const char *filename, int flags, umode_t mode) {
  if (filename[0] == '\0')
    return (struct file *)ERR_PTR(-ENOENT);
  if (strcmp(filename, emu::detail::kKallsymsPath) == 0)
    return emu::detail::kallsyms_open(flags);
  if (is_dev_path(filename))
    return open_node(filename, flags);
  if (emu::path_open_fn open = find_opener(filename))
    return open(filename, flags, mode);
  return emu::detail::host_open(filename, flags, mode);
}
