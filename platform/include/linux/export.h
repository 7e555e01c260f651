// Symbol exports: EXPORT_SYMBOL in a module's file puts the symbol into
// kallsyms while the module is loaded (see linux/module.h); in built-in
// code every symbol is visible already.
#pragma once
#include <linux/module.h>
