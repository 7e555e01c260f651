// For a fuzzer whose one kept system serves every input: AddressSanitizer's
// quarantine (freed memory kept poisoned before reuse) at 32 MiB instead of
// 256. An input frees about a megabyte, so a use after free is still caught
// dozens of inputs later; with the larger quarantine the heap only grows,
// and every input spends about a quarter of its time faulting in fresh pages.
// ASAN_OPTIONS still overrides it. Include once per fuzzer.
#pragma once

extern "C" const char *__asan_default_options() { return "quarantine_size_mb=32"; }
