// The symbol table behind kallsyms_lookup_name, %ps and the listing.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <emu/kallsyms.h>
#include <linux/kallsyms.h>
#include <linux/printk.h>
#include <linux/sprintf.h>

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

}  // namespace

namespace emu {

void kallsyms_add(const char *name, const void *addr, size_t size, const char *module) {
  table().add(name, (unsigned long)addr, size, module);
}

void kallsyms_remove_module(const char *module) { table().remove_module(module); }

bool kallsyms_resolve(unsigned long addr, ksym_info *out) { return table().resolve(addr, out); }

std::string kallsyms_listing() { return table().listing(); }

}  // namespace emu

unsigned long kallsyms_lookup_name(const char *name) { return table().lookup_name(name); }

int sprint_symbol(char *buffer, unsigned long address) { return format_symbol(buffer, address, true); }

int sprint_symbol_no_offset(char *buffer, unsigned long address) { return format_symbol(buffer, address, false); }
