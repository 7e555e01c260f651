// Registering symbols into the kernel symbol table, and reading it back
// (thread-safe). printk is registered before the first lookup.
#pragma once
#include <cstddef>
#include <string>

namespace emu {

// A symbol of size bytes at addr (size 0: it holds only addr itself);
// module nullptr for the core kernel. Re-adding an address replaces it.
void kallsyms_add(const char *name, const void *addr, size_t size = 0, const char *module = nullptr);
// Drops every symbol of the module (at its unload).
void kallsyms_remove_module(const char *module);

struct ksym_info {
  std::string name;
  std::string module;    // empty for the core kernel
  unsigned long addr;    // start of the symbol
  unsigned long size;
  unsigned long offset;  // of the looked-up address from addr
};
// The symbol holding addr; false when none does.
bool kallsyms_resolve(unsigned long addr, ksym_info *out);

// /proc/kallsyms text, by address: "%016lx T name" lines, with "\t[module]"
// after module symbols, each ending in a newline. User-side code reads the
// same text with sys_open("/proc/kallsyms") and sys_read (as it stands at
// the open; never the host's file).
std::string kallsyms_listing();

}  // namespace emu
