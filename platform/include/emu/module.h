// Loading and unloading the modules linked into the program, and reading
// their information strings.
#pragma once
#include <string>
#include <vector>

struct module;

namespace emu {

// Runs the module's init in the calling task. 0 and the module is LIVE; or
// init's negative result and the module stays unloaded. -ENOENT for an
// unknown name, -EEXIST when it is loaded already. A positive init result
// is warned about in the log ("<name>: init returned <n> ...") and the
// module is loaded, as the kernel loads it.
int insmod(const char *name);
// Runs the module's exit. 0; -ENOENT when it is not loaded; -EBUSY while
// references are held (open files of its devices among them), or when it
// has an init but no exit.
int rmmod(const char *name);

// The module of that name linked into the program (loaded or not), or null.
struct module *find_module(const char *name);
bool module_loaded(const char *name);
// Names of all linked modules, sorted.
std::vector<std::string> module_names();
// A MODULE_INFO string ("license", "version", "description", "author",
// ...; "name" gives the name), or null.
const char *module_info(const char *modname, const char *key);

} // namespace emu
