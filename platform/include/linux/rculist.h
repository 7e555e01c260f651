// Lists read under RCU (or SRCU) while a writer, holding a lock of its own,
// links and unlinks entries. Readers follow only ->next, each load an
// acquire; a writer publishes an entry's links before the entry. An entry
// unlinked with list_del_rcu keeps its ->next, so a reader standing on it
// walks on; it may be freed or linked again only after a grace period.
#pragma once
#include <linux/list.h>
#include <linux/rcupdate.h>

#define list_next_rcu(list) ((list)->next)

static inline void __list_add_rcu(struct list_head *entry, struct list_head *prev, struct list_head *next) {
  entry->next = next;
  entry->prev = prev;
  rcu_assign_pointer(list_next_rcu(prev), entry);
  next->prev = entry;
}

static inline void list_add_rcu(struct list_head *entry, struct list_head *head) {
  __list_add_rcu(entry, head, head->next);
}

static inline void list_add_tail_rcu(struct list_head *entry, struct list_head *head) {
  __list_add_rcu(entry, head->prev, head);
}

// Only ->prev is poisoned: readers may still be on the entry. The store
// that steps over it is a release as well: a reader that loads it must see
// the next entry as its writer published it.
static inline void list_del_rcu(struct list_head *entry) {
  struct list_head *prev = entry->prev, *next = entry->next;

  next->prev = prev;
  rcu_assign_pointer(list_next_rcu(prev), next);
  entry->prev = LIST_POISON2;
}

static inline void list_replace_rcu(struct list_head *old, struct list_head *entry) {
  entry->next = old->next;
  entry->prev = old->prev;
  rcu_assign_pointer(list_next_rcu(entry->prev), entry);
  entry->next->prev = entry;
  old->prev = LIST_POISON2;
}

#define list_entry_rcu(ptr, type, member) container_of(rcu_dereference_raw(ptr), type, member)

#define list_first_or_null_rcu(ptr, type, member)                      \
  ({                                                                   \
    struct list_head *__head = (ptr);                                  \
    struct list_head *__next = rcu_dereference_raw(__head->next);      \
    __next != __head ? list_entry(__next, type, member) : nullptr;     \
  })

#define list_for_each_entry_rcu(pos, head, member)                                 \
  for (pos = list_entry_rcu((head)->next, __typeof__(*pos), member); &pos->member != (head); \
       pos = list_entry_rcu(pos->member.next, __typeof__(*pos), member))
