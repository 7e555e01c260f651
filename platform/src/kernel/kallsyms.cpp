// The symbol table behind kallsyms_lookup_name, %ps and the listing, and
// /proc/kallsyms, the listing as user-side code reads it.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "../fs/file_internal.h"

#include <emu/files.h>
#include <emu/kallsyms.h>
#include <linux/export.h>
#include <linux/kallsyms.h>
#include <linux/printk.h>
#include <linux/slab.h>
#include <linux/sprintf.h>
#include <linux/uaccess.h>

namespace {

struct symbol {
  std::string name;
  std::string module;
  unsigned long size;
};

class symbol_table {
 public:
  symbol_table() { add("printk", (unsigned long)&printk, 0, nullptr); }

  void add(const char *name, unsigned long addr, size_t size, const char *module) {
    std::lock_guard<std::mutex> g(mu_);
    by_addr_[addr] = symbol{name, module ? module : "", size};
  }

  void remove_module(const char *module) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = by_addr_.begin(); it != by_addr_.end();)
      it = it->second.module == module ? by_addr_.erase(it) : std::next(it);
  }

  unsigned long lookup_name(const char *name) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = std::find_if(by_addr_.begin(), by_addr_.end(), [&](const auto &s) { return s.second.name == name; });
    return it == by_addr_.end() ? 0 : it->first;
  }

  bool resolve(unsigned long addr, emu::ksym_info *out) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = by_addr_.upper_bound(addr);
    if (it == by_addr_.begin())
      return false;
    --it;
    if (addr - it->first >= std::max<unsigned long>(it->second.size, 1))
      return false;
    *out = emu::ksym_info{it->second.name, it->second.module, it->first, it->second.size, addr - it->first};
    return true;
  }

  std::string listing() {
    std::lock_guard<std::mutex> g(mu_);
    std::string out;
    char line[KSYM_SYMBOL_LEN + 32];
    for (const auto &[addr, sym] : by_addr_) {
      if (sym.module.empty())
        scnprintf(line, sizeof(line), "%016lx T %s\n", addr, sym.name.c_str());
      else
        scnprintf(line, sizeof(line), "%016lx T %s\t[%s]\n", addr, sym.name.c_str(), sym.module.c_str());
      out += line;
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::map<unsigned long, symbol> by_addr_;  // guarded by mu_
};

symbol_table &table() {
  static symbol_table *t = new symbol_table;  // never destroyed: used until exit
  return *t;
}

int format_symbol(char *buffer, unsigned long address, bool with_offset) {
  emu::ksym_info sym;
  if (!emu::kallsyms_resolve(address, &sym))
    return scnprintf(buffer, KSYM_SYMBOL_LEN, "0x%lx", address);
  int len = scnprintf(buffer, KSYM_NAME_LEN, "%s", sym.name.c_str());
  if (with_offset)
    len += scnprintf(buffer + len, KSYM_SYMBOL_LEN - len, "+%#lx/%#lx", sym.offset, sym.size);
  if (!sym.module.empty())
    len += scnprintf(buffer + len, KSYM_SYMBOL_LEN - len, " [%.*s]", (int)(MODULE_NAME_LEN - 1), sym.module.c_str());
  return len;
}

// An open /proc/kallsyms: the listing as it stood at open (kmalloc'd, so
// a file left open shows in the leak check).
struct listing_snapshot {
  size_t len;
  char *text() { return reinterpret_cast<char *>(this + 1); }
};

ssize_t listing_read(struct file *file, char __user *buf, size_t count, loff_t *ppos) {
  auto *snap = static_cast<listing_snapshot *>(file->private_data);
  if (*ppos >= (loff_t)snap->len || count == 0)
    return 0;
  size_t n = std::min(count, snap->len - (size_t)*ppos);
  size_t left = copy_to_user(buf, snap->text() + *ppos, n);
  if (left == n)
    return -EFAULT;
  *ppos += (loff_t)(n - left);
  return (ssize_t)(n - left);
}

// As the kernel's seq_file files: from the start or from here only.
loff_t listing_llseek(struct file *file, loff_t offset, int whence) {
  loff_t pos;
  if (whence == SEEK_SET)
    pos = offset;
  else if (whence != SEEK_CUR || __builtin_add_overflow(file->f_pos, offset, &pos))
    return -EINVAL;
  if (pos < 0)
    return -EINVAL;
  file->f_pos = pos;
  return pos;
}

int listing_release(struct inode *, struct file *file) {
  kfree(file->private_data);
  return 0;
}

const struct file_operations listing_fops = {
    .owner = nullptr,
    .llseek = listing_llseek,
    .read = listing_read,
    .release = listing_release,
};

}  // namespace

struct file *emu::detail::kallsyms_open(int flags) {
  std::string text = table().listing();
  auto *snap = static_cast<listing_snapshot *>(kmalloc(sizeof(listing_snapshot) + text.size(), GFP_KERNEL));
  if (snap == nullptr)
    return (struct file *)ERR_PTR(-ENOMEM);
  snap->len = text.size();
  memcpy(snap->text(), text.data(), text.size());
  struct file *f = emu::alloc_file(nullptr, flags, &listing_fops);
  if (IS_ERR(f)) {
    kfree(snap);
    return f;
  }
  f->private_data = snap;
  return f;
}

namespace emu {

void kallsyms_add(const char *name, const void *addr, size_t size, const char *module) {
  table().add(name, (unsigned long)addr, size, module);
}

void kallsyms_remove_module(const char *module) { table().remove_module(module); }

bool kallsyms_resolve(unsigned long addr, ksym_info *out) { return table().resolve(addr, out); }

std::string kallsyms_listing() { return table().listing(); }

}  // namespace emu

unsigned long kallsyms_lookup_name(const char *name) { return table().lookup_name(name); }
EXPORT_SYMBOL_GPL(kallsyms_lookup_name);

int sprint_symbol(char *buffer, unsigned long address) { return format_symbol(buffer, address, true); }
EXPORT_SYMBOL_GPL(sprint_symbol);

int sprint_symbol_no_offset(char *buffer, unsigned long address) { return format_symbol(buffer, address, false); }
EXPORT_SYMBOL_GPL(sprint_symbol_no_offset);
