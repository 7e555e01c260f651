// The kernel symbol table: names of functions (and data) by address.
#pragma once
#include <linux/sprintf.h>
#include <linux/types.h>

#define KSYM_NAME_LEN 128
#define MODULE_NAME_LEN (64 - sizeof(unsigned long))
// Room for "name+0xoffset/0xsize [module]" and its terminator.
#define KSYM_SYMBOL_LEN (KSYM_NAME_LEN + 2 * (2 + 16) + 2 + MODULE_NAME_LEN + 3 + 1)

// Address of the symbol of that name, or 0.
unsigned long kallsyms_lookup_name(const char *name);
// "name+0xoff/0xsize", " [module]" for module symbols, or "0x<hex>" when
// no symbol holds the address, into a KSYM_SYMBOL_LEN buffer; the length.
int sprint_symbol(char *buffer, unsigned long address);
// As sprint_symbol without "+0xoff/0xsize".
int sprint_symbol_no_offset(char *buffer, unsigned long address);
