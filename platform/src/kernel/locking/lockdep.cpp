// The lock validator (linux/lockdep.h, emu/lockdep.h).
//
// Owns: the lock classes, the dependency graph between them, the declared
// order, the reports, and each thread's stack of held locks.
//
// Host locks only (never a kernel lock, so validating cannot recurse):
// registry_mu guards the list of stacks; a stack's own mu guards its
// entries (its thread pushes and pops, another thread may take out a
// semaphore it releases for the holder); graph_mu guards the classes'
// contents, the edges and the reports. Order: registry_mu, a stack's mu,
// graph_mu. Reports are written to the log after graph_mu is dropped.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <linux/hardirq.h>
#include <linux/kernel.h>
#include <linux/lockdep.h>
#include <linux/printk.h>

#include <emu/lockdep.h>

#include "../task_internal.h"

namespace {

constexpr int MAX_CLASSES = 8192;
constexpr int MAX_HELD = 64;

constexpr unsigned USED_IN_IRQ = 1;   // taken in hardirq context
constexpr unsigned USED_IRQS_ON = 2;  // taken, or held, with interrupts enabled
constexpr unsigned REPORTED_IRQ = 4;
constexpr unsigned REPORTED_RECURSION = 8;
constexpr unsigned REPORTED_UNLISTED = 16;

const char *base(const char *path) {
  if (path == nullptr)
    return "?";
  const char *s = strrchr(path, '/');
  return s != nullptr ? s + 1 : path;
}

struct site {
  const char *file = nullptr;
  int line = 0;
  char who[40] = {};
};

site here(const char *file, int line) {
  site s;
  s.file = file;
  s.line = line;
  emu::detail::describe_current(s.who, sizeof(s.who));
  return s;
}

std::string at(const site &s) { return std::string(base(s.file)) + ":" + std::to_string(s.line); }

struct edge {
  int to;
  site held;    // where the earlier lock was taken
  site taken;   // where the later one was taken
};

struct lock_class {
  const void *key;
  unsigned subclass;
  std::string name;       // as written at the definition site
  std::string defined;    // "file:line", or empty
  const char *file;       // definition file, for the declared order
  int line;
  bool spin;
  int level;              // in the declared order, or -1
  std::atomic<unsigned> usage{0};
  site in_irq, irqs_on;   // first use of each kind
  std::vector<edge> after;

  std::string label() const {
    std::string s = name;
    if (subclass != 0)
      s += "/" + std::to_string(subclass);
    if (!defined.empty())
      s += " (defined at " + defined + ")";
    return s;
  }
};

struct held_lock {
  int cls;
  const void *instance;
  const char *file;
  int line;
  bool trylock;
  bool read;
  bool spin;
};

struct held_stack {
  std::mutex mu;
  held_lock h[MAX_HELD];
  int depth = 0;
  bool overflowed = false;
  uint32_t gen = 0;
  std::unordered_set<uint64_t> known;   // pairs already in the graph (this generation)
};

// A report waiting to be written once graph_mu is dropped.
struct pending {
  const char *file;
  int line;
  std::string title;
  std::vector<std::string> detail;
};

struct order_entry {
  std::string name;
  std::string file;
  int level;
};

struct graph {
  std::mutex mu;
  std::atomic<lock_class *> classes[MAX_CLASSES] = {};   // published for lock-free readers
  int nr_classes = 0;
  bool full_reported = false;
  std::map<std::pair<const void *, unsigned>, int> by_key;
  std::set<std::pair<int, int>> reported;   // pairs already reported
  std::vector<std::string> reports;
  std::string order_dir;
  std::vector<order_entry> order;
};

graph &g() {
  static graph *gr = new graph;   // never destroyed: locks are taken during static destruction
  return *gr;
}

std::atomic<uint32_t> generation{1};

struct registry {
  std::mutex mu;
  std::vector<held_stack *> stacks;
};
registry &reg() {
  static registry *r = new registry;
  return *r;
}

// The calling thread's stack; gone (null) once the thread is being torn down.
// While a task's thread runs interrupt work (emu::detail::lockdep_irq_enter)
// tls_stack is the thread's interrupt stack and tls_task_stack the task's:
// what the interrupted task holds is no part of the handler's chain, as the
// kernel's validator keeps the chains of each interrupt context apart.
thread_local held_stack *tls_stack = nullptr;
thread_local held_stack *tls_task_stack = nullptr;
thread_local held_stack *tls_irq_stack = nullptr;
thread_local bool tls_in_irq_stack = false;
thread_local bool tls_gone = false;
thread_local int tls_busy = 0;   // inside the validator (a report's printk)

void drop_stack(held_stack *hs) {
  if (hs == nullptr)
    return;
  registry &r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  r.stacks.erase(std::remove(r.stacks.begin(), r.stacks.end(), hs), r.stacks.end());
  delete hs;
}

struct stack_owner {
  ~stack_owner() {
    held_stack *task = tls_in_irq_stack ? tls_task_stack : tls_stack;
    tls_gone = true;
    tls_stack = tls_task_stack = nullptr;
    drop_stack(task);
    drop_stack(tls_irq_stack);
    tls_irq_stack = nullptr;
  }
};
thread_local stack_owner tls_owner;

held_stack *new_stack() {
  (void)&tls_owner;   // make sure its destructor runs at thread exit
  held_stack *hs = new held_stack;
  registry &r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  r.stacks.push_back(hs);
  return hs;
}

held_stack *my_stack() {
  if (tls_stack != nullptr)
    return tls_stack;
  if (tls_gone)
    return nullptr;
  tls_stack = new_stack();
  return tls_stack;
}

// The last identifier of an expression ("&cs->users_lock" -> "users_lock").
std::string last_ident(const std::string &s) {
  size_t end = s.size();
  while (end > 0 && !(isalnum((unsigned char)s[end - 1]) || s[end - 1] == '_'))
    end--;
  size_t b = end;
  while (b > 0 && (isalnum((unsigned char)s[b - 1]) || s[b - 1] == '_'))
    b--;
  return s.substr(b, end - b);
}

// With graph_mu: the class's level in the declared order, or -1; a class
// defined under the order's directory and not listed gets a report.
void place_in_order(graph &gr, lock_class *c, std::vector<pending> &out, bool report = true) {
  c->level = -1;
  if (gr.order.empty() || c->file == nullptr)
    return;
  std::string id = last_ident(c->name);
  std::string file = c->file;
  for (const order_entry &e : gr.order) {
    if (id == e.name && file.find(e.file) != std::string::npos) {
      c->level = e.level;
      return;
    }
  }
  if (report && !gr.order_dir.empty() && file.find(gr.order_dir) != std::string::npos &&
      !(c->usage.fetch_or(REPORTED_UNLISTED) & REPORTED_UNLISTED)) {
    out.push_back({c->file, c->line, "lock class not in the declared order",
                   {"  " + c->label() + " is a lock of " + gr.order_dir + " that the declared lock order does not list",
                    "  add it to the order, at the level where it is taken"}});
  }
}

void emit(std::vector<pending> &out) {
  if (out.empty())
    return;
  tls_busy++;
  for (pending &p : out) {
    std::string text = p.title;
    for (const std::string &l : p.detail)
      text += "\n" + l;
    {
      graph &gr = g();
      std::lock_guard<std::mutex> lk(gr.mu);
      gr.reports.push_back(text);
    }
    emu_warn(p.file != nullptr ? p.file : "?", p.line, p.title.c_str());
    for (const std::string &l : p.detail)
      printk(KERN_WARNING "%s\n", l.c_str());
  }
  tls_busy--;
  out.clear();
}

// The class of a lock, made on first use.
int class_of(struct lockdep_map *map, const void *instance, unsigned subclass, bool spin, const char *file, int line,
             std::vector<pending> &out) {
  uint32_t gen = generation.load(std::memory_order_acquire);
  if (subclass == 0) {
    uint64_t c = map->cache.load(std::memory_order_acquire);
    if ((uint32_t)(c >> 32) == gen && (uint32_t)c != 0)
      return (int)(uint32_t)c - 1;
  }
  graph &gr = g();
  std::lock_guard<std::mutex> lk(gr.mu);
  const void *key = map->key != nullptr ? (const void *)map->key : instance;
  auto it = gr.by_key.find({key, subclass});
  int idx;
  if (it != gr.by_key.end()) {
    idx = it->second;
  } else {
    if (gr.nr_classes == MAX_CLASSES) {
      if (!gr.full_reported) {
        gr.full_reported = true;
        out.push_back({file, line, "lock validator: too many lock classes, validation is off for new ones", {}});
      }
      return -1;
    }
    lock_class *c = new lock_class;
    c->key = key;
    c->subclass = subclass;
    c->spin = spin;
    if (map->name != nullptr) {
      c->name = map->name;
    } else {
      char buf[96];
      snprintf(buf, sizeof(buf), "(lock %p first taken at %s:%d)", instance, base(file), line);
      c->name = buf;
    }
    c->file = map->file;
    c->line = map->line;
    if (map->file != nullptr)
      c->defined = std::string(base(map->file)) + ":" + std::to_string(map->line);
    place_in_order(gr, c, out);
    idx = gr.nr_classes;
    gr.classes[gr.nr_classes++] = c;
    gr.by_key[{key, subclass}] = idx;
  }
  if (subclass == 0)
    map->cache.store(((uint64_t)gen << 32) | (uint32_t)(idx + 1), std::memory_order_release);
  return idx;
}

void mark_usage(int cls, unsigned bit, const char *file, int line, std::vector<pending> &out) {
  graph &gr = g();
  lock_class *c = gr.classes[cls];
  if (bit == 0 || (c->usage.load(std::memory_order_relaxed) & bit) != 0)
    return;
  std::lock_guard<std::mutex> lk(gr.mu);
  unsigned u = c->usage.load(std::memory_order_relaxed);
  if (u & bit)
    return;
  (bit == USED_IN_IRQ ? c->in_irq : c->irqs_on) = here(file, line);
  u = c->usage.fetch_or(bit) | bit;
  if ((u & (USED_IN_IRQ | USED_IRQS_ON)) != (USED_IN_IRQ | USED_IRQS_ON) || (u & REPORTED_IRQ))
    return;
  c->usage.fetch_or(REPORTED_IRQ);
  out.push_back({file, line, "inconsistent lock state",
                 {"  " + c->label() + " is taken in interrupt context and with interrupts enabled:",
                  "  in interrupt context first at " + at(c->in_irq) + " by " + c->in_irq.who,
                  "  with interrupts enabled first at " + at(c->irqs_on) + " by " + c->irqs_on.who,
                  "  a holder with interrupts enabled can be interrupted by a handler that then spins on the lock "
                  "for ever; take it with the _irqsave or _irq forms"}});
}

// With graph_mu: a chain of edges from `from` to `to`, outermost first, or
// empty when `to` cannot be reached.
std::vector<const edge *> find_path(graph &gr, int from, int to) {
  std::vector<const edge *> via(gr.nr_classes, nullptr);
  std::vector<int> parent(gr.nr_classes, -1);
  std::vector<bool> seen(gr.nr_classes, false);
  std::vector<int> queue{from};
  seen[from] = true;
  for (size_t qi = 0; qi < queue.size(); qi++) {
    int c = queue[qi];
    for (const edge &e : gr.classes[c].load()->after) {
      if (seen[e.to])
        continue;
      seen[e.to] = true;
      parent[e.to] = c;
      via[e.to] = &e;
      if (e.to == to) {
        std::vector<const edge *> path;
        for (int x = to; x != from; x = parent[x])
          path.push_back(via[x]);
        std::reverse(path.begin(), path.end());
        return path;
      }
      queue.push_back(e.to);
    }
  }
  return {};
}

// Records that `next` is taken while `prev` (held, entry index i) is held.
void add_dependency(held_stack *hs, int i, int next, const char *file, int line, std::vector<pending> &out) {
  const held_lock &prev = hs->h[i];
  uint64_t k = ((uint64_t)(uint32_t)prev.cls << 32) | (uint32_t)next;
  if (hs->known.count(k) != 0)
    return;
  graph &gr = g();
  std::lock_guard<std::mutex> lk(gr.mu);
  lock_class *pc = gr.classes[prev.cls];
  lock_class *nc = gr.classes[next];
  for (const edge &e : pc->after) {
    if (e.to == next) {
      hs->known.insert(k);
      return;
    }
  }
  std::pair<int, int> pair{prev.cls, next};
  if (gr.reported.count(pair) != 0) {
    hs->known.insert(k);
    return;
  }
  std::vector<const edge *> back = find_path(gr, next, prev.cls);
  if (!back.empty()) {
    gr.reported.insert(pair);
    hs->known.insert(k);
    std::vector<std::string> d;
    site me = here(file, line);
    d.push_back(std::string("  ") + me.who + " is trying to take " + nc->label() + " at " + base(file) + ":" +
                std::to_string(line));
    d.push_back("  while holding " + pc->label() + ", taken at " + base(prev.file) + ":" +
                std::to_string(prev.line));
    d.push_back("  the new chain, this task's locks (outermost first):");
    for (int j = 0; j < hs->depth; j++)
      d.push_back("    " + gr.classes[hs->h[j].cls].load()->name + "  taken at " + base(hs->h[j].file) + ":" +
                  std::to_string(hs->h[j].line));
    d.push_back("    -> " + nc->name + "  wanted at " + base(file) + ":" + std::to_string(line));
    d.push_back("  the existing chain, seen before, from the wanted lock back to the held one:");
    d.push_back("    " + nc->name);
    for (const edge *e : back)
      d.push_back("    -> " + gr.classes[e->to].load()->name + "  taken at " + at(e->taken) + " while holding the one above (taken at " +
                  at(e->held) + ") by " + e->taken.who);
    d.push_back("  one task holding " + pc->name + " and waiting for " + nc->name +
                " while another goes down the existing chain is a deadlock");
    out.push_back({file, line, "possible circular locking dependency detected", d});
    return;
  }
  if (pc->level >= 0 && nc->level >= 0 && pc->level >= nc->level) {
    gr.reported.insert(pair);
    out.push_back({file, line, "lock order violation",
                   {"  " + nc->label() + " (level " + std::to_string(nc->level) + ") taken at " + base(file) + ":" +
                        std::to_string(line),
                    "  while holding " + pc->label() + " (level " + std::to_string(pc->level) + "), taken at " +
                        base(prev.file) + ":" + std::to_string(prev.line),
                    "  the declared order lets a lock be taken only while holding locks of lower levels"}});
  }
  edge e;
  e.to = next;
  e.held.file = prev.file;
  e.held.line = prev.line;
  e.taken = here(file, line);
  pc->after.push_back(e);
  hs->known.insert(k);
}

bool validating() {
#ifdef ZLV_NO_LOCKDEP
  return false;
#else
  return tls_busy == 0;
#endif
}

int remove_from(held_stack *hs, const void *instance) {
  for (int i = hs->depth - 1; i >= 0; i--) {
    if (hs->h[i].instance != instance)
      continue;
    for (int j = i; j + 1 < hs->depth; j++)
      hs->h[j] = hs->h[j + 1];
    hs->depth--;
    return 1;
  }
  return 0;
}

}  // namespace

void emu_lockdep_init_map(struct lockdep_map *map, const char *name, const struct lock_class_key *key,
                          const char *file, int line) {
  map->key = key;
  map->name = name;
  map->file = file;
  map->line = line;
  map->cache.store(0, std::memory_order_relaxed);
}

void emu_lock_acquire(struct lockdep_map *map, const void *instance, unsigned subclass, int trylock, int read,
                      int spin, const char *file, int line) {
  if (!validating() || map->nocheck)
    return;
  held_stack *hs = my_stack();
  if (hs == nullptr)
    return;
  std::vector<pending> out;
  {
    std::lock_guard<std::mutex> lk(hs->mu);
    uint32_t gen = generation.load(std::memory_order_acquire);
    if (hs->gen != gen) {
      hs->gen = gen;
      hs->known.clear();
    }
    int cls = class_of(map, instance, subclass, spin != 0, file, line, out);
    if (cls < 0) {
      emit(out);
      return;
    }
    if (spin)
      mark_usage(cls, in_irq() ? USED_IN_IRQ : (irqs_disabled() ? 0 : USED_IRQS_ON), file, line, out);
    if (!trylock) {
      for (int i = 0; i < hs->depth; i++) {
        if (hs->h[i].cls != cls)
          continue;
        // A recursive shared hold (read 2, an SRCU read side) may nest in
        // another shared hold of its class.
        if (read == 2 && hs->h[i].read)
          break;
        graph &gr = g();
        lock_class *c = gr.classes[cls];
        if (!(c->usage.fetch_or(REPORTED_RECURSION) & REPORTED_RECURSION)) {
          site me = here(file, line);
          out.push_back({file, line, "possible recursive locking detected",
                         {std::string("  ") + me.who + " takes " + c->label() + " at " + base(file) + ":" +
                              std::to_string(line),
                          "  while already holding a lock of that class, taken at " + std::string(base(hs->h[i].file)) +
                              ":" + std::to_string(hs->h[i].line) +
                              (hs->h[i].instance == instance ? " (the same lock)" : " (another lock)"),
                          "  where the nesting is meant, say so with the _nested form and a subclass"}});
        }
        break;
      }
      for (int i = hs->depth - 1; i >= 0; i--) {
        if (hs->h[i].cls != cls)
          add_dependency(hs, i, cls, file, line, out);
        if (!hs->h[i].trylock)
          break;
      }
    }
    if (hs->depth == MAX_HELD) {
      if (!hs->overflowed) {
        hs->overflowed = true;
        out.push_back({file, line, "lock validator: more than 64 locks held, the rest are not validated", {}});
      }
    } else {
      hs->h[hs->depth++] = held_lock{cls, instance, file, line, trylock != 0, read != 0, spin != 0};
    }
    emu_ctx.held_locks = hs->depth;
  }
  emit(out);
}

void emu_lock_release(struct lockdep_map *map, const void *instance, const char *file, int line) {
  (void)file;
  (void)line;
  if (!validating() || map->nocheck)
    return;
  held_stack *hs = my_stack();
  if (hs == nullptr)
    return;
  {
    std::lock_guard<std::mutex> lk(hs->mu);
    if (remove_from(hs, instance)) {
      emu_ctx.held_locks = hs->depth;
      return;
    }
  }
  // A lock held by another task (a semaphore may be released by anyone).
  registry &r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  for (held_stack *other : r.stacks) {
    if (other == hs)
      continue;
    std::lock_guard<std::mutex> olk(other->mu);
    if (remove_from(other, instance))
      return;
  }
}

void emu_lockdep_irqs_on(const char *file, int line) {
  if (!validating())
    return;
  held_stack *hs = my_stack();
  if (hs == nullptr)
    return;
  std::vector<pending> out;
  {
    std::lock_guard<std::mutex> lk(hs->mu);
    if (!in_irq())
      for (int i = 0; i < hs->depth; i++)
        if (hs->h[i].spin)
          mark_usage(hs->h[i].cls, USED_IRQS_ON, hs->h[i].file, hs->h[i].line, out);
    emu_ctx.held_locks = hs->depth;
  }
  (void)file;
  (void)line;
  emit(out);
}

int emu_lockdep_is_held(const void *instance) {
  held_stack *hs = my_stack();
  if (hs == nullptr)
    return 1;   // cannot tell: do not complain
  std::lock_guard<std::mutex> lk(hs->mu);
  for (int i = 0; i < hs->depth; i++)
    if (hs->h[i].instance == instance)
      return 1;
  return 0;
}

void emu_lockdep_assert_held(const void *instance, const char *what, const char *file, int line) {
  if (!validating() || emu_lockdep_is_held(instance))
    return;
  char msg[200];
  snprintf(msg, sizeof(msg), "lockdep_assert_held(%s): the lock is not held by this task", what);
  emu_warn(file, line, msg);
}

namespace emu::detail {

// A fresh kernel: no classes, no graph, no held locks (boot).
void lockdep_reset() {
  {
    registry &r = reg();
    std::lock_guard<std::mutex> lk(r.mu);
    for (held_stack *hs : r.stacks) {
      std::lock_guard<std::mutex> slk(hs->mu);
      hs->depth = 0;
      hs->overflowed = false;
      hs->known.clear();
    }
  }
  emu_ctx.held_locks = 0;
  graph &gr = g();
  std::lock_guard<std::mutex> lk(gr.mu);
  for (int i = 0; i < gr.nr_classes; i++) {
    delete gr.classes[i];
    gr.classes[i] = nullptr;
  }
  gr.nr_classes = 0;
  gr.full_reported = false;
  gr.by_key.clear();
  gr.reported.clear();
  generation.fetch_add(1, std::memory_order_release);
}

// The calling task's thread starts interrupt work: its locks from here on
// go on the thread's interrupt stack, until lockdep_irq_exit.
void lockdep_irq_enter() {
  if (tls_gone || tls_in_irq_stack)
    return;
  if (tls_irq_stack == nullptr)
    tls_irq_stack = new_stack();
  tls_task_stack = tls_stack;
  tls_stack = tls_irq_stack;
  tls_in_irq_stack = true;
  emu_ctx.held_locks = tls_irq_stack->depth;
}

void lockdep_irq_exit() {
  if (tls_gone || !tls_in_irq_stack)
    return;
  tls_stack = tls_task_stack;
  tls_task_stack = nullptr;
  tls_in_irq_stack = false;
  emu_ctx.held_locks = tls_stack != nullptr ? tls_stack->depth : 0;
}

// The calling thread stops running kernel code: what it still holds is
// forgotten (its task is gone).
void lockdep_thread_done() {
  held_stack *hs = tls_stack;
  if (hs == nullptr)
    return;
  std::lock_guard<std::mutex> lk(hs->mu);
  hs->depth = 0;
  emu_ctx.held_locks = 0;
}

}  // namespace emu::detail

namespace emu {

void lockdep_declare_order(const char *dir, const lock_level *levels, size_t n) {
  graph &gr = g();
  std::lock_guard<std::mutex> lk(gr.mu);
  gr.order_dir = dir != nullptr ? dir : "";
  gr.order.clear();
  for (size_t i = 0; i < n; i++)
    gr.order.push_back({levels[i].name, levels[i].file, levels[i].level});
  std::vector<pending> ignored;
  for (int i = 0; i < gr.nr_classes; i++)
    place_in_order(gr, gr.classes[i], ignored, false);
}

void lockdep_clear_order() {
  graph &gr = g();
  std::lock_guard<std::mutex> lk(gr.mu);
  gr.order_dir.clear();
  gr.order.clear();
  for (int i = 0; i < gr.nr_classes; i++)
    gr.classes[i].load()->level = -1;
}

std::vector<std::string> lock_reports() {
  graph &gr = g();
  std::lock_guard<std::mutex> lk(gr.mu);
  return gr.reports;
}

std::vector<std::string> take_lock_reports() {
  graph &gr = g();
  std::lock_guard<std::mutex> lk(gr.mu);
  std::vector<std::string> out;
  out.swap(gr.reports);
  return out;
}

std::vector<lock_dependency> lock_dependencies() {
  graph &gr = g();
  std::lock_guard<std::mutex> lk(gr.mu);
  std::vector<lock_dependency> out;
  for (int i = 0; i < gr.nr_classes; i++)
    for (const edge &e : gr.classes[i].load()->after)
      out.push_back({gr.classes[i].load()->name, gr.classes[e.to].load()->name});
  return out;
}

}  // namespace emu
