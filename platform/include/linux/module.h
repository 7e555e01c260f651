// Loadable modules. Every module linked into the program is known by name
// from the start, in state UNFORMED (not loaded); emu::insmod runs its init
// and makes it LIVE, emu::rmmod runs its exit and makes it UNFORMED again.
//
// A source file belongs to a module when KBUILD_MODNAME is defined (as a
// string) before this header is first included, as Kbuild does:
//   #define KBUILD_MODNAME "zlvdriver"   (or -DKBUILD_MODNAME=\"zlvdriver\")
// Then THIS_MODULE, module_init, module_exit and the MODULE_* macros of that
// file bind to the module of that name; all files with the same name share
// one struct module. Without KBUILD_MODNAME the code is built in:
// THIS_MODULE is null and module_init/module_exit do not compile.
//
// Use count: while LIVE, refcnt is 1 + the references taken with
// try_module_get (so a reference can be taken only while it is above 0);
// rmmod drops the base 1 only when no other reference is held.
#pragma once
#include <linux/atomic.h>
#include <linux/compiler.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/types.h>

#include <cstddef>

#define MODULE_NAME_LEN (64 - sizeof(unsigned long))
#define EMU_MODULE_MAX_INFO 16

enum module_state {
  MODULE_STATE_LIVE,
  MODULE_STATE_COMING,
  MODULE_STATE_GOING,
  MODULE_STATE_UNFORMED,
};

struct emu_modinfo {
  const char *key;
  const char *value;
};

struct module {
  enum module_state state = MODULE_STATE_UNFORMED; // READ_ONCE/WRITE_ONCE; changed by insmod/rmmod
  char name[MODULE_NAME_LEN] = {};
  int (*init)(void) = nullptr;
  void (*exit)(void) = nullptr;
  atomic_t refcnt = {};
  // Information strings (MODULE_LICENSE, ...), filled before main runs.
  struct emu_modinfo emu_info[EMU_MODULE_MAX_INFO] = {};
  int emu_ninfo = 0;
  const void *emu_syms = nullptr; // its emu::module_symbol list
};

// A reference that keeps a LIVE (or COMING) module loaded; false when the
// module is not loaded or going away. A null module (built-in code) always
// succeeds.
bool try_module_get(struct module *mod);
void module_put(struct module *mod);
// A further reference; the caller already holds one.
void __module_get(struct module *mod);
// References held besides the module's own.
int module_refcount(struct module *mod);
static inline const char *module_name(const struct module *mod) { return mod != nullptr ? mod->name : "kernel"; }
static inline bool module_is_live(struct module *mod) { return READ_ONCE(mod->state) != MODULE_STATE_GOING; }

namespace emu {

// A string literal as a template argument: one struct module per name.
template <size_t L> struct fixed_string {
  char s[L];
  constexpr fixed_string(const char (&a)[L]) {
    for (size_t i = 0; i < L; i++)
      s[i] = a[i];
  }
};

template <fixed_string Name> struct module_slot {
  static constinit inline struct module mod{};
};

// Static registrations made by module_init, module_exit and MODULE_INFO.
struct module_registrar {
  module_registrar(struct module *mod, const char *name, int (*init)(void));
  module_registrar(struct module *mod, const char *name, void (*exit)(void));
  module_registrar(struct module *mod, const char *name, const char *key, const char *value);
};

// A symbol of the module, put into kallsyms (as "name [module]") while the
// module is loaded: its init and exit functions and its EXPORT_SYMBOLs.
struct module_symbol {
  module_symbol(struct module *mod, const char *modname, const char *name, const void *addr);
  const char *name;
  const void *addr;
  const module_symbol *next;
};

} // namespace emu

#define __EMU_MOD_CAT2(a, b) a##b
#define __EMU_MOD_CAT(a, b) __EMU_MOD_CAT2(a, b)
#define __EMU_MOD_UNIQUE(prefix) __EMU_MOD_CAT(prefix, __COUNTER__)

#ifdef KBUILD_MODNAME
#define THIS_MODULE (&::emu::module_slot<KBUILD_MODNAME>::mod)
#define __EMU_MOD_SYMBOL(sym)                                                             \
  [[maybe_unused]] static const ::emu::module_symbol __EMU_MOD_UNIQUE(__emu_modsym_){     \
      THIS_MODULE, KBUILD_MODNAME, #sym, reinterpret_cast<const void *>(&(sym))}
#define module_init(fn)                                                                   \
  [[maybe_unused]] static const ::emu::module_registrar __EMU_MOD_UNIQUE(__emu_modinit_){ \
      THIS_MODULE, KBUILD_MODNAME, static_cast<int (*)(void)>(fn)};                       \
  __EMU_MOD_SYMBOL(fn)
#define module_exit(fn)                                                                   \
  [[maybe_unused]] static const ::emu::module_registrar __EMU_MOD_UNIQUE(__emu_modexit_){ \
      THIS_MODULE, KBUILD_MODNAME, static_cast<void (*)(void)>(fn)};                      \
  __EMU_MOD_SYMBOL(fn)
#define EXPORT_SYMBOL(sym) __EMU_MOD_SYMBOL(sym)
#define EXPORT_SYMBOL_GPL(sym) __EMU_MOD_SYMBOL(sym)
// Also "tag=info" in the object's .modinfo section, where the build's
// module check (platform/tools/modpost.sh) reads the licence.
#define MODULE_INFO(tag, info)                                                            \
  [[maybe_unused]] static const ::emu::module_registrar __EMU_MOD_UNIQUE(__emu_modinfo_){ \
      THIS_MODULE, KBUILD_MODNAME, #tag, info};                                           \
  [[gnu::used, gnu::section(".modinfo")]] static const char __EMU_MOD_UNIQUE(__emu_modinfo_str_)[] = #tag "=" info
#else
#define THIS_MODULE ((struct module *)0)
#define module_init(fn) static_assert(false, "module_init needs KBUILD_MODNAME")
#define module_exit(fn) static_assert(false, "module_exit needs KBUILD_MODNAME")
#define MODULE_INFO(tag, info) static_assert(true, "")
#define EXPORT_SYMBOL(sym) static_assert(true, "")
// Marks a kernel function as exported to GPL modules only: its name goes
// into the object's .emu_gpl_exports section, and the build refuses a
// module whose licence is not GPL-compatible that references it, as modpost
// does (platform/tools/modpost.sh).
#define EXPORT_SYMBOL_GPL(sym)                                                                 \
  [[gnu::used, gnu::section(".emu_gpl_exports")]] static const char __EMU_MOD_UNIQUE(__emu_gpl_)[] = \
      #sym
#endif

#define MODULE_LICENSE(_license) MODULE_INFO(license, _license)
#define MODULE_AUTHOR(_author) MODULE_INFO(author, _author)
#define MODULE_DESCRIPTION(_description) MODULE_INFO(description, _description)
#define MODULE_VERSION(_version) MODULE_INFO(version, _version)
#define MODULE_ALIAS(_alias) MODULE_INFO(alias, _alias)
#define MODULE_SOFTDEP(_softdep) MODULE_INFO(softdep, _softdep)
#define MODULE_FIRMWARE(_firmware) MODULE_INFO(firmware, _firmware)
#define MODULE_DEVICE_TABLE(type, name) static_assert(true, "")
