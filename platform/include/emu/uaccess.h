// The seam between kernel code and user memory. Each process's mm_struct
// holds one address_space; copy_to_user and friends go through it, so a bad
// user address fails a copy instead of crashing. The in-process backend
// serves a process of the emulation, whose "user" memory is memory of the
// host process; a later backend may serve a separate OS process by its pid.
#pragma once
#include <cstddef>
#include <memory>
#include <sys/types.h>

namespace emu {

class address_space {
public:
  virtual ~address_space() = default;
  // Bytes copied from user [addr, addr + n) into buf, stopping at the first
  // byte that cannot be read.
  virtual size_t read(unsigned long addr, void *buf, size_t n) = 0;
  // Bytes copied from buf to user [addr, addr + n), stopping at the first
  // byte that cannot be written.
  virtual size_t write(unsigned long addr, const void *buf, size_t n) = 0;
};

// The memory of OS process pid, reached with process_vm_readv/writev.
std::unique_ptr<address_space> process_address_space(pid_t pid);

} // namespace emu

// A process's memory; created and destroyed with the process.
struct mm_struct {
  emu::address_space *as; // owned
};

// Process life: a new mm on this host process's memory, and its release.
struct mm_struct *emu_mm_create(void);
void emu_mm_destroy(struct mm_struct *mm);

struct task_struct;

namespace emu {
// Replaces the memory behind mm (the old backend is destroyed).
void mm_set_address_space(struct mm_struct *mm, std::unique_ptr<address_space> as);
// The same for the mm of process p (any task of it), before its tasks copy
// from user memory.
void set_process_memory(struct task_struct *p, std::unique_ptr<address_space> as);
} // namespace emu
