// Sleeping and waking tasks: the task state, schedule*, try_to_wake_up,
// cond_resched, yield and the sleeping delays (msleep, usleep_range).
//
// A task's state lives in its record under sleep_mu. A sleeper sets its
// state (set_current_state), re-checks what it waits for, then calls
// schedule(), which waits on sleep_cv while the state is not TASK_RUNNING.
// try_to_wake_up sets TASK_RUNNING under sleep_mu and notifies, so a
// wake-up that comes between the check and schedule() makes schedule()
// return at once. Timed sleeps wait for the platform clock to reach their
// deadline; a clock-scale change wakes every sleeper to re-aim.
// Only a sleep that really blocks counts in nvcsw.
//
// A sleeper that waits for an event (no timeout, or a long one) first
// watches its state for a few tens of microseconds before it blocks on
// sleep_cv: a completion or a lock hand-off that is on its way then costs
// no host futex round trip, as a woken task on an idle CPU of a real
// machine runs at once. A bounded number of tasks spin at a time, so that
// many sleepers do not take the CPUs their wakers need, a task whose
// spins keep running out (its waits are long) spins ever more rarely, and
// nobody spins while the host has more runnable threads than CPUs (a
// spinner that the host preempts looks again only after others' slices,
// later than a blocked task's wake-up would have run it).
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <fcntl.h>
#include <unistd.h>

#include <elfutils/libdwfl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <linux/delay.h>
#include <linux/jiffies.h>
#include <linux/kallsyms.h>
#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/sched/signal.h>

#include <emu/clock.h>
#include <emu/task.h>

#include "task_internal.h"

using emu::detail::full;
using emu::detail::task_full;

namespace {

// Timeouts beyond this many jiffies (about 31 years) never expire.
constexpr long FOREVER_JIFFIES = 1000000000000L;
// An uninterruptible sleep without a timeout that lasts this long (host
// time) is reported as the kernel's hung-task detector would, once; as
// there, killable and idle sleeps (TASK_KILLABLE, TASK_IDLE) are not.
std::atomic<int> hung_task_timeout_s{60};

// A demangled C++ name without its parameter list, as the kernel names
// functions: "emu::f(int) const" -> "emu::f".
std::string bare_name(const char *demangled) {
  std::string s = demangled;
  int depth = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if (s.compare(i, 21, "(anonymous namespace)") == 0) {
      i += 20;
    } else if (s.compare(i, 10, "operator()") == 0) {
      i += 9;
    } else if (s[i] == '<') {
      depth++;
    } else if (s[i] == '>') {
      depth--;
    } else if (s[i] == '(' && depth == 0 && i > 0) {
      return s.substr(0, i);
    }
  }
  return s;
}

// The program's own symbol tables (.symtab, with the local functions that
// the dynamic table lacks), read once through libdw and again when an
// address lies in no object reported so far (a library loaded later).
class host_symbols {
 public:
  // The function around addr: its name, addr's offset into it and its size.
  bool lookup(const void *addr, std::string *name, unsigned long *off, unsigned long *size) {
    std::lock_guard<std::mutex> g(mu_);
    Dwarf_Addr a = (Dwarf_Addr)(uintptr_t)addr;
    Dwfl_Module *mod = module_of(a);
    if (mod == nullptr)
      return false;
    GElf_Off offset = 0;
    GElf_Sym sym;
    const char *found = dwfl_module_addrinfo(mod, a, &offset, &sym, nullptr, nullptr, nullptr);
    if (found == nullptr)
      return false;
    *name = found;
    *off = (unsigned long)offset;
    *size = (unsigned long)sym.st_size;
    return true;
  }

 private:
  Dwfl_Module *module_of(Dwarf_Addr a) {
    if (dwfl_ == nullptr || dwfl_addrmodule(dwfl_, a) == nullptr)
      report();
    return dwfl_ != nullptr ? dwfl_addrmodule(dwfl_, a) : nullptr;
  }
  void report() {
    static const Dwfl_Callbacks callbacks = {
        .find_elf = dwfl_linux_proc_find_elf,
        .find_debuginfo = dwfl_standard_find_debuginfo,
        .section_address = nullptr,
        .debuginfo_path = nullptr,
    };
    if (dwfl_ == nullptr)
      dwfl_ = dwfl_begin(&callbacks);
    if (dwfl_ == nullptr)
      return;
    dwfl_report_begin(dwfl_);
    dwfl_linux_proc_report(dwfl_, getpid());
    dwfl_report_end(dwfl_, nullptr, nullptr);
  }

  std::mutex mu_;
  Dwfl *dwfl_ = nullptr;  // guarded by mu_; kept until exit
};

host_symbols &symbols() {
  static host_symbols *s = new host_symbols;  // never destroyed: reports may come until exit
  return *s;
}

// "name+0xoff/0xsize [module]" from the kernel symbol table, else the
// program's symbol when the address lies inside one, else "object+0xoff"
// (for addr2line), else the bare address.
void describe_address(const void *addr, char *buf, size_t n) {
  if (sprint_symbol(buf, (unsigned long)addr) > 0 && strncmp(buf, "0x", 2) != 0)
    return;
  std::string found;
  unsigned long off = 0, size = 0;
  if (symbols().lookup(addr, &found, &off, &size) && off < std::max<unsigned long>(size, 1)) {
    int status = -1;
    char *plain = abi::__cxa_demangle(found.c_str(), nullptr, nullptr, &status);
    std::string name = status == 0 ? bare_name(plain) : found;
    snprintf(buf, n, "%s+0x%lx/0x%lx", name.c_str(), off, size);
    free(plain);
    return;
  }
  Dl_info info;
  const ElfW(Sym) *sym = nullptr;
  if (dladdr1(addr, &info, (void **)&sym, RTLD_DL_SYMENT) != 0) {
    unsigned long off = (unsigned long)addr - (unsigned long)info.dli_saddr;
    if (info.dli_sname != nullptr && sym != nullptr && off < std::max<unsigned long>(sym->st_size, 1)) {
      int status = -1;
      char *plain = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      std::string name = status == 0 ? bare_name(plain) : info.dli_sname;
      snprintf(buf, n, "%s+0x%lx/0x%lx", name.c_str(), off, (unsigned long)sym->st_size);
      free(plain);
      return;
    }
    if (info.dli_fname != nullptr) {
      const char *base = strrchr(info.dli_fname, '/');
      snprintf(buf, n, "%s+0x%lx", base ? base + 1 : info.dli_fname,
               (unsigned long)addr - (unsigned long)info.dli_fbase);
      return;
    }
  }
  snprintf(buf, n, "%p", addr);
}

// On the blocked task's own thread: the kernel's line, then what the task
// waits on and its call trace, each a line of its own. The warning noted
// holds all of it.
void report_hung_task(task_full *t) {
  std::string text;
  char line[KSYM_SYMBOL_LEN + 64];
  snprintf(line, sizeof(line), "INFO: task %.16s:%d blocked for more than %d seconds.", t->comm, t->pid,
           hung_task_timeout_s.load());
  text = line;
  if (t->blocked_kind != nullptr) {
    char where[KSYM_SYMBOL_LEN];
    describe_address(t->blocked_on, where, sizeof(where));
    snprintf(line, sizeof(line), "      waiting on %s %s", t->blocked_kind, where);
    text += std::string("\n") + line;
  }
  text += "\nCall Trace:";
  void *frames[32];
  int n = backtrace(frames, 32);
  // Frame 0 is this function, 1 sleep_current.
  for (int i = 2; i < n; i++) {
    char sym[KSYM_SYMBOL_LEN];
    // A return address: look up the call instruction before it.
    describe_address((const char *)frames[i] - 1, sym, sizeof(sym));
    text += std::string("\n ") + sym;
  }
  fprintf(stderr, "%s\n", text.c_str());
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos)
      end = text.size();
    printk(KERN_ERR "%s\n", text.substr(at, end - at).c_str());
    at = end + 1;
  }
  emu::detail::note_warning(text.c_str());
}

// How long a sleeper watches its state before it blocks, and the shortest
// timeout that counts as waiting for an event rather than a delay.
constexpr int64_t SPIN_NS = 40000;
constexpr int64_t SPIN_MIN_TIMEOUT_NS = 5000000;
// Most sleeps a task blocks without a spin after its spins ran out.
constexpr int MAX_SPIN_BACKOFF = 64;

std::atomic<int> spinners{0};

int max_spinners() {
  static const int n = [] {
    unsigned cpus = std::thread::hardware_concurrency();
    return cpus >= 8 ? (int)cpus / 4 : 1;
  }();
  return n;
}

}  // namespace

// Under wait_spin::when_cpus_spare: the host's runnable threads, from
// /proc/loadavg, smoothed over samples taken at most every 50 ms, against
// its CPUs; a host that cannot tell counts as having CPUs to spare.
namespace {
std::atomic<int> spin_mode{(int)emu::wait_spin::when_cpus_spare};
}  // namespace

void emu::set_wait_spin(wait_spin mode) { spin_mode.store((int)mode, std::memory_order_relaxed); }

bool emu::detail::host_cpus_spare() {
  int mode = spin_mode.load(std::memory_order_relaxed);
  if (mode != (int)wait_spin::when_cpus_spare)
    return mode == (int)wait_spin::always;
  static std::atomic<int64_t> next_sample{0};
  static std::atomic<double> runnable{0};
  static const double cpus = std::max(1u, std::thread::hardware_concurrency());
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  int64_t next = next_sample.load(std::memory_order_relaxed);
  if (now >= next && next_sample.compare_exchange_strong(next, now + 50000000, std::memory_order_relaxed)) {
    char buf[128];
    int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;
    if (fd >= 0)
      close(fd);
    double r = 0, l1, l5, l15;
    if (n > 0) {
      buf[n] = 0;
      if (sscanf(buf, "%lf %lf %lf %lf", &l1, &l5, &l15, &r) == 4)
        runnable.store(0.75 * runnable.load(std::memory_order_relaxed) + 0.25 * r, std::memory_order_relaxed);
    }
  }
  return runnable.load(std::memory_order_relaxed) < cpus;
}

namespace {

// Watches t's state, without sleep_mu, until it is TASK_RUNNING, a signal
// it would wake for is pending, or the budget is spent. True when the
// sleep may end without blocking.
bool spin_for_wake(task_full *t, bool timed, int64_t deadline_ns) {
  if (t->spin_skip > 0) {
    t->spin_skip--;
    return false;
  }
  if (timed && deadline_ns - emu::clock_ns() < SPIN_MIN_TIMEOUT_NS)
    return false;
  // With more runnable threads than CPUs a spin only delays its waker.
  if (!emu::detail::host_cpus_spare())
    return false;
  if (spinners.fetch_add(1, std::memory_order_relaxed) >= max_spinners()) {
    spinners.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(SPIN_NS);
  bool woken = false;
  for (int i = 0;; i++) {
    long state = t->state.load(std::memory_order_acquire);
    if (state == TASK_RUNNING || signal_pending_state(state, t)) {
      woken = true;
      break;
    }
    __builtin_ia32_pause();
    // No yield: on a loaded host a yielding task goes to the back of its
    // run queue and may not look again for milliseconds, while a blocked
    // one runs soon after its wake-up.
    if ((i & 15) == 15 && std::chrono::steady_clock::now() >= end)
      break;
  }
  spinners.fetch_sub(1, std::memory_order_relaxed);
  if (woken) {
    t->spin_backoff = 0;
  } else {
    t->spin_backoff = t->spin_backoff ? std::min(2 * t->spin_backoff, MAX_SPIN_BACKOFF) : 1;
    t->spin_skip = t->spin_backoff;
  }
  return woken;
}

[[noreturn]] void scheduling_while_atomic(const char *file, int line) {
  char who[64];
  emu::detail::describe_current(who, sizeof(who));
  char msg[200];
  snprintf(msg, sizeof(msg), "BUG: scheduling while atomic: %s/0x%08x%s", who, preempt_count(),
           irqs_disabled() ? " (interrupts disabled)" : "");
  fprintf(stderr, "%s\n", msg);
  printk(KERN_ERR "%s\n", msg);
  emu_bug(file, line, "scheduling while atomic");
}

void check_schedule_context() {
  if (unlikely(preempt_count() != 0 || irqs_disabled()))
    scheduling_while_atomic(__FILE__, __LINE__);
}

}  // namespace

unsigned long emu::task_io_waits(task_struct *t) {
  return emu::detail::full(t)->io_waits.load(std::memory_order_relaxed);
}

void emu::set_hung_task_timeout(int seconds) { hung_task_timeout_s.store(seconds > 0 ? seconds : 1); }

emu::detail::blocked_on_scope::blocked_on_scope(const char *kind, const void *on) {
  task_full *t = current != nullptr ? full(current) : nullptr;
  kind_ = t != nullptr ? t->blocked_kind : nullptr;
  on_ = t != nullptr ? t->blocked_on : nullptr;
  if (t != nullptr) {
    t->blocked_kind = kind;
    t->blocked_on = on;
  }
}

emu::detail::blocked_on_scope::~blocked_on_scope() {
  if (current != nullptr) {
    full(current)->blocked_kind = kind_;
    full(current)->blocked_on = on_;
  }
}

// Most due interrupt functions a task runs before one sleep, as softirq
// work on the way out of an interrupt is bounded.
constexpr int MAX_DUE_IRQS = 16;

void emu::detail::sleep_current(bool timed, int64_t deadline_ns) {
  task_full *t = full(current);
  bool reported = false;
  bool counted = false;
  // What it waits for may be among them: then it need not block at all.
  for (int i = 0; i < MAX_DUE_IRQS && t->state.load(std::memory_order_acquire) != TASK_RUNNING; i++)
    if (!irq_run_due_here())
      break;
  spin_for_wake(t, timed, deadline_ns);
  std::unique_lock<std::mutex> lk(t->sleep_mu);
  while (t->state != TASK_RUNNING) {
    if (signal_pending_state(t->state, t)) {
      t->state = TASK_RUNNING;
      break;
    }
    if (timed) {
      if (emu::clock_ns() >= deadline_ns) {
        t->state = TASK_RUNNING;
        break;
      }
      if (!counted) {
        counted = true;
        t->nvcsw.fetch_add(1, std::memory_order_relaxed);
      }
      t->sleep_cv.wait_until(lk, host_deadline(deadline_ns));
    } else if (!counted) {
      counted = true;
      t->nvcsw.fetch_add(1, std::memory_order_relaxed);
      continue;
    } else if (t->state == TASK_UNINTERRUPTIBLE && !reported) {
      if (t->sleep_cv.wait_for(lk, std::chrono::seconds(hung_task_timeout_s.load())) == std::cv_status::timeout && t->state != TASK_RUNNING) {
        reported = true;
        lk.unlock();
        report_hung_task(t);
        lk.lock();
      }
    } else {
      t->sleep_cv.wait(lk);
    }
  }
}

int emu::detail::try_to_wake_up(task_struct *p, unsigned int state) {
  task_full *t = full(p);
  std::lock_guard<std::mutex> lk(t->sleep_mu);
  if ((t->state & (long)state) == 0)
    return 0;
  t->state = TASK_RUNNING;
  t->sleep_cv.notify_all();
  return 1;
}

void emu::detail::wake_sleepers_for_clock() {
  for_each_task([](task_full *t) {
    std::lock_guard<std::mutex> lk(t->sleep_mu);
    t->sleep_cv.notify_all();
  });
}

void emu_set_current_state(long state) {
  task_full *t = full(current);
  std::lock_guard<std::mutex> lk(t->sleep_mu);
  t->state = state;
}

long emu_get_task_state(struct task_struct *p) {
  task_full *t = full(p);
  std::lock_guard<std::mutex> lk(t->sleep_mu);
  return t->state;
}

int wake_up_state(struct task_struct *p, unsigned int state) { return emu::detail::try_to_wake_up(p, state); }

int wake_up_process(struct task_struct *p) { return emu::detail::try_to_wake_up(p, TASK_NORMAL); }

void schedule(void) {
  check_schedule_context();
  task_full *t = full(current);
  bool running;
  {
    std::lock_guard<std::mutex> lk(t->sleep_mu);
    running = t->state == TASK_RUNNING;
  }
  if (running)
    std::this_thread::yield();  // nothing to wait for: let others run
  else
    emu::detail::sleep_current(false, 0);
}

long schedule_timeout(long timeout) {
  if (timeout == MAX_SCHEDULE_TIMEOUT || timeout >= FOREVER_JIFFIES) {
    schedule();
    return timeout;
  }
  if (timeout < 0) {
    printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", timeout);
    emu_set_current_state(TASK_RUNNING);
    return 0;
  }
  check_schedule_context();
  unsigned long expire = jiffies + (unsigned long)timeout;
  emu::detail::sleep_current(true, emu::detail::jiffies_to_clock_ns(expire));
  long left = (long)(expire - jiffies);
  return left < 0 ? 0 : left;
}

long schedule_timeout_interruptible(long timeout) {
  emu_set_current_state(TASK_INTERRUPTIBLE);
  return schedule_timeout(timeout);
}

long schedule_timeout_killable(long timeout) {
  emu_set_current_state(TASK_KILLABLE);
  return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout) {
  emu_set_current_state(TASK_UNINTERRUPTIBLE);
  return schedule_timeout(timeout);
}

long schedule_timeout_idle(long timeout) {
  emu_set_current_state(TASK_IDLE);
  return schedule_timeout(timeout);
}

void io_schedule(void) {
  task_struct *t = current;
  unsigned int old = t->in_iowait;
  emu::detail::full(t)->io_waits.fetch_add(1, std::memory_order_relaxed);
  t->in_iowait = 1;
  schedule();
  t->in_iowait = old;
}

long io_schedule_timeout(long timeout) {
  task_struct *t = current;
  unsigned int old = t->in_iowait;
  emu::detail::full(t)->io_waits.fetch_add(1, std::memory_order_relaxed);
  t->in_iowait = 1;
  long left = schedule_timeout(timeout);
  t->in_iowait = old;
  return left;
}

int emu_cond_resched(const char *file, int line) {
  emu::detail::might_sleep_check(file, line, false);
  std::this_thread::yield();
  return 0;
}

void yield(void) {
  check_schedule_context();
  std::this_thread::yield();
}

void msleep(unsigned int msecs) {
  might_sleep();
  long timeout = (long)msecs_to_jiffies(msecs) + 1;
  while (timeout != 0)
    timeout = schedule_timeout_uninterruptible(timeout);
}

unsigned long msleep_interruptible(unsigned int msecs) {
  might_sleep();
  long timeout = (long)msecs_to_jiffies(msecs) + 1;
  while (timeout != 0 && !signal_pending(current))
    timeout = schedule_timeout_interruptible(timeout);
  return jiffies_to_msecs((unsigned long)timeout);
}

void usleep_range(unsigned long min, unsigned long max) {
  (void)max;
  might_sleep();
  int64_t deadline = emu::clock_ns() + (int64_t)min * 1000;
  while (emu::clock_ns() < deadline) {
    emu_set_current_state(TASK_UNINTERRUPTIBLE);
    check_schedule_context();
    emu::detail::sleep_current(true, deadline);
  }
}
