// The module registry, loading and unloading, and module references.
//
// Locks: registry_lock (host) guards the name table and the info strings
// while they are read or written; load_lock serialises insmod and rmmod
// (init and exit run under it, never under registry_lock).
#include <emu/kallsyms.h>
#include <emu/module.h>
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/printk.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

struct registry {
  std::mutex lock;
  std::map<std::string, struct module *> by_name;
};

registry &reg() {
  static registry r;
  return r;
}

std::mutex &load_lock() {
  static std::mutex m;
  return m;
}

// Registers mod under name once; a second module object with the same name
// cannot exist (one object per name), so a clash is a bug in the build.
void enroll(struct module *mod, const char *name) {
  registry &r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.by_name.find(name);
  if (it != r.by_name.end()) {
    BUG_ON(it->second != mod);
    return;
  }
  BUG_ON(strlen(name) >= MODULE_NAME_LEN);
  strncpy(mod->name, name, MODULE_NAME_LEN - 1);
  r.by_name.emplace(name, mod);
}

struct module *lookup(const char *name) {
  registry &r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.by_name.find(name);
  return it == r.by_name.end() ? nullptr : it->second;
}

} // namespace

namespace emu {

module_registrar::module_registrar(struct module *mod, const char *name, int (*init)(void)) {
  enroll(mod, name);
  BUG_ON(mod->init != nullptr);
  mod->init = init;
}

module_registrar::module_registrar(struct module *mod, const char *name, void (*exit)(void)) {
  enroll(mod, name);
  BUG_ON(mod->exit != nullptr);
  mod->exit = exit;
}

module_registrar::module_registrar(struct module *mod, const char *name, const char *key,
                                   const char *value) {
  enroll(mod, name);
  std::lock_guard<std::mutex> g(reg().lock);
  BUG_ON(mod->emu_ninfo >= EMU_MODULE_MAX_INFO);
  mod->emu_info[mod->emu_ninfo++] = {key, value};
}

module_symbol::module_symbol(struct module *mod, const char *modname, const char *sym_name,
                             const void *sym_addr)
    : name(sym_name), addr(sym_addr), next(nullptr) {
  enroll(mod, modname);
  std::lock_guard<std::mutex> g(reg().lock);
  next = static_cast<const module_symbol *>(mod->emu_syms);
  mod->emu_syms = this;
}

namespace {

void add_symbols(struct module *mod) {
  for (auto *s = static_cast<const module_symbol *>(mod->emu_syms); s != nullptr; s = s->next)
    kallsyms_add(s->name, s->addr, 0, mod->name);
}

} // namespace

int insmod(const char *name) {
  struct module *mod = lookup(name);
  if (mod == nullptr)
    return -ENOENT;
  std::lock_guard<std::mutex> g(load_lock());
  if (READ_ONCE(mod->state) != MODULE_STATE_UNFORMED)
    return -EEXIST;
  atomic_set(&mod->refcnt, 1);
  WRITE_ONCE(mod->state, MODULE_STATE_COMING);
  add_symbols(mod);
  int ret = mod->init != nullptr ? mod->init() : 0;
  if (ret < 0) {
    // Unload: references taken during init (a device opened meanwhile) are
    // the init's bug, as in the kernel.
    WRITE_ONCE(mod->state, MODULE_STATE_GOING);
    atomic_set(&mod->refcnt, 0);
    kallsyms_remove_module(mod->name);
    WRITE_ONCE(mod->state, MODULE_STATE_UNFORMED);
    return ret;
  }
  if (ret > 0)
    printk(KERN_WARNING "%s: init returned %d instead of 0 or -errno; loading it anyway\n", mod->name,
           ret);
  WRITE_ONCE(mod->state, MODULE_STATE_LIVE);
  return 0;
}

int rmmod(const char *name) {
  struct module *mod = lookup(name);
  if (mod == nullptr)
    return -ENOENT;
  std::lock_guard<std::mutex> g(load_lock());
  if (READ_ONCE(mod->state) != MODULE_STATE_LIVE)
    return -ENOENT;
  if (mod->init != nullptr && mod->exit == nullptr)
    return -EBUSY;
  // Drop the base reference only if it is the last one: a try_module_get
  // racing with this either wins (and the unload is refused) or fails.
  int expected = 1;
  if (!mod->refcnt.counter.compare_exchange_strong(expected, 0))
    return -EBUSY;
  WRITE_ONCE(mod->state, MODULE_STATE_GOING);
  if (mod->exit != nullptr)
    mod->exit();
  kallsyms_remove_module(mod->name);
  WRITE_ONCE(mod->state, MODULE_STATE_UNFORMED);
  return 0;
}

struct module *find_module(const char *name) { return lookup(name); }

bool module_loaded(const char *name) {
  struct module *mod = lookup(name);
  return mod != nullptr && READ_ONCE(mod->state) == MODULE_STATE_LIVE;
}

std::vector<std::string> module_names() {
  registry &r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  std::vector<std::string> names;
  for (auto &e : r.by_name)
    names.push_back(e.first);
  return names;
}

const char *module_info(const char *modname, const char *key) {
  struct module *mod = lookup(modname);
  if (mod == nullptr)
    return nullptr;
  if (strcmp(key, "name") == 0)
    return mod->name;
  std::lock_guard<std::mutex> g(reg().lock);
  for (int i = 0; i < mod->emu_ninfo; i++)
    if (strcmp(mod->emu_info[i].key, key) == 0)
      return mod->emu_info[i].value;
  return nullptr;
}

} // namespace emu

bool try_module_get(struct module *mod) {
  if (mod == nullptr)
    return true;
  if (READ_ONCE(mod->state) == MODULE_STATE_GOING)
    return false;
  return atomic_inc_not_zero(&mod->refcnt);
}

void module_put(struct module *mod) {
  if (mod == nullptr)
    return;
  int left = atomic_dec_return(&mod->refcnt);
  WARN_ON(left < 0 || (left == 0 && READ_ONCE(mod->state) != MODULE_STATE_GOING));
}

void __module_get(struct module *mod) {
  if (mod != nullptr)
    atomic_inc(&mod->refcnt);
}

int module_refcount(struct module *mod) {
  int n = atomic_read(&mod->refcnt) - 1;
  return n < 0 ? 0 : n;
}
