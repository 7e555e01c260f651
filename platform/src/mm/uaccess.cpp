// User-memory copies through the current process's address space, and the
// in-process backend over process_vm_readv/process_vm_writev.
#include <emu/mem.h>
#include <emu/uaccess.h>
#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/uaccess.h>

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr unsigned long kPage = 4096;
// x86-64's user address limit (TASK_SIZE_MAX).
constexpr unsigned long kUserLimit = (1UL << 47) - kPage;
// Remote segments per system call; each lies within one page, so that a
// fault ends the copy exactly at the first unreachable page.
constexpr int kSegs = 64;

class pid_address_space final : public emu::address_space {
public:
  explicit pid_address_space(pid_t pid) : pid_(pid) {}
  size_t read(unsigned long addr, void *buf, size_t n) override { return copy(addr, buf, n, false); }
  size_t write(unsigned long addr, const void *buf, size_t n) override {
    return copy(addr, const_cast<void *>(buf), n, true);
  }

private:
  size_t copy(unsigned long addr, void *buf, size_t n, bool to_remote) {
    size_t done = 0;
    while (done < n) {
      struct iovec remote[kSegs];
      int segs = 0;
      size_t batch = 0;
      unsigned long a = addr + done;
      while (segs < kSegs && done + batch < n) {
        if (a < addr) // wrapped past the top of the address space
          break;
        size_t in_page = kPage - (a & (kPage - 1));
        size_t len = n - done - batch < in_page ? n - done - batch : in_page;
        remote[segs].iov_base = reinterpret_cast<void *>(a);
        remote[segs].iov_len = len;
        segs++;
        batch += len;
        a += len;
      }
      if (segs == 0)
        break;
      struct iovec local = {static_cast<char *>(buf) + done, batch};
      ssize_t got = to_remote ? process_vm_writev(pid_, &local, 1, remote, segs, 0)
                              : process_vm_readv(pid_, &local, 1, remote, segs, 0);
      if (got <= 0)
        break;
      done += static_cast<size_t>(got);
      if (static_cast<size_t>(got) < batch)
        break;
    }
    return done;
  }

public:
  // Another OS process's memory holds none of ours: its addresses may
  // coincide with the emulation's kernel memory without being it.
  bool remote() const { return pid_ != getpid(); }

private:
  pid_t pid_;
};

// A user copy may fault on the page and sleep there: like the kernel's
// might_fault, every copy is checked as a sleeping call (a BUG in atomic or
// interrupt context), whether or not this one faults.
#define might_fault() __might_sleep(__FILE__, __LINE__)

emu::address_space *current_as() {
  struct task_struct *t = current;
  if (t == nullptr || t->mm == nullptr)
    return nullptr;
  return t->mm->as;
}

// Whether user addresses of the current process may be the emulation's own
// kernel memory, which user code must never reach.
bool user_shares_kernel_memory() {
  emu::address_space *as = current_as();
  auto *p = dynamic_cast<pid_address_space *>(as);
  return p == nullptr || !p->remote();
}

size_t user_memory_at(unsigned long addr, size_t n) {
  if (!user_shares_kernel_memory())
    return n;
  return emu::kernel_memory_at(reinterpret_cast<const void *>(addr), n);
}

} // namespace

namespace emu {

std::unique_ptr<address_space> process_address_space(pid_t pid) {
  return std::make_unique<pid_address_space>(pid);
}

void mm_set_address_space(struct mm_struct *mm, std::unique_ptr<address_space> as) {
  delete mm->as;
  mm->as = as.release();
}

void set_process_memory(struct task_struct *p, std::unique_ptr<address_space> as) {
  mm_set_address_space(p->group_leader->mm, std::move(as));
}

} // namespace emu

struct mm_struct *emu_mm_create(void) {
  auto *mm = new mm_struct{};
  mm->as = emu::process_address_space(getpid()).release();
  return mm;
}

void emu_mm_destroy(struct mm_struct *mm) {
  if (mm == nullptr)
    return;
  delete mm->as;
  delete mm;
}

bool emu_access_ok(unsigned long addr, unsigned long size) {
  if (size == 0)
    return true;
  if (addr + size < addr || addr + size > kUserLimit)
    return false;
  return user_memory_at(addr, size) == size;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n) {
  might_fault();
  emu::address_space *as = current_as();
  if (as == nullptr || n == 0 || !access_ok(to, n))
    return n;
  return n - as->write(reinterpret_cast<unsigned long>(to), from, n);
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n) {
  might_fault();
  emu::address_space *as = current_as();
  size_t done = (as == nullptr || n == 0 || !access_ok(from, n))
                    ? 0
                    : as->read(reinterpret_cast<unsigned long>(from), to, n);
  if (done < n)
    memset(static_cast<char *>(to) + done, 0, n - done);
  return n - done;
}

unsigned long clear_user(void __user *to, unsigned long n) {
  might_fault();
  static const char zeros[kPage] = {};
  emu::address_space *as = current_as();
  if (as == nullptr || !access_ok(to, n))
    return n;
  unsigned long addr = reinterpret_cast<unsigned long>(to);
  unsigned long done = 0;
  while (done < n) {
    unsigned long chunk = n - done < kPage ? n - done : kPage;
    size_t got = as->write(addr + done, zeros, chunk);
    done += got;
    if (got < chunk)
      break;
  }
  return n - done;
}

long strncpy_from_user(char *dst, const char __user *src, long count) {
  might_fault();
  emu::address_space *as = current_as();
  if (count <= 0)
    return 0;
  if (as == nullptr)
    return -EFAULT;
  unsigned long addr = reinterpret_cast<unsigned long>(src);
  long done = 0;
  while (done < count) {
    // Never read past the page the string might end in.
    unsigned long in_page = kPage - ((addr + done) & (kPage - 1));
    long chunk = count - done < static_cast<long>(in_page) ? count - done : static_cast<long>(in_page);
    // The string may end before kernel memory; reaching it is a fault.
    if (addr + done >= kUserLimit)
      return -EFAULT;
    long user = static_cast<long>(user_memory_at(addr + done, static_cast<size_t>(chunk)));
    bool hits_kernel = user < chunk;
    chunk = user;
    if (chunk == 0)
      return -EFAULT;
    size_t got = as->read(addr + done, dst + done, static_cast<size_t>(chunk));
    const void *nul = memchr(dst + done, '\0', got);
    if (nul != nullptr)
      return static_cast<const char *>(nul) - dst;
    done += static_cast<long>(got);
    if (static_cast<long>(got) < chunk || hits_kernel)
      return -EFAULT;
  }
  return count;
}
