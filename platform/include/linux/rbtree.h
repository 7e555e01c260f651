// Intrusive red-black tree: the caller embeds an rb_node in its record, walks
// the tree itself to find the link for a new node, then calls rb_link_node and
// rb_insert_color. No allocation and no locking: the owner serialises access.
// A node's parent pointer and colour share one word (nodes are word aligned,
// so the low bit is free): bit 0 set = black, clear = red.
#pragma once
#include <linux/kernel.h>

struct rb_node {
  unsigned long __rb_parent_color;
  struct rb_node *rb_right;
  struct rb_node *rb_left;
} __attribute__((aligned(sizeof(long))));

struct rb_root {
  struct rb_node *rb_node;
};

#define RB_RED 0UL
#define RB_BLACK 1UL

#define RB_ROOT (rb_root{nullptr})
#define RB_EMPTY_ROOT(root) (READ_ONCE((root)->rb_node) == nullptr)

#define rb_parent(r) ((struct rb_node *)((r)->__rb_parent_color & ~3UL))
#define rb_color(r) ((r)->__rb_parent_color & 1UL)
#define rb_is_red(r) (rb_color(r) == RB_RED)
#define rb_is_black(r) (rb_color(r) == RB_BLACK)

#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define rb_entry_safe(ptr, type, member)                     \
  ({                                                         \
    __typeof__(ptr) ____ptr = (ptr);                         \
    ____ptr ? rb_entry(____ptr, type, member) : nullptr;     \
  })

// A node that is in no tree points at itself as parent.
#define RB_EMPTY_NODE(node) ((node)->__rb_parent_color == (unsigned long)(node))
#define RB_CLEAR_NODE(node) ((node)->__rb_parent_color = (unsigned long)(node))

// Places a new red leaf at *rb_link, a child slot of parent (or the root slot
// with parent null). rb_insert_color must follow to restore the balance.
static inline void rb_link_node(struct rb_node *node, struct rb_node *parent,
                                struct rb_node **rb_link) {
  node->__rb_parent_color = (unsigned long)parent;
  node->rb_left = node->rb_right = nullptr;
  *rb_link = node;
}

void rb_insert_color(struct rb_node *node, struct rb_root *root);
void rb_erase(struct rb_node *node, struct rb_root *root);
// Puts victim's replacement in its place (same colour, links and position);
// the caller guarantees that the order is unchanged.
void rb_replace_node(struct rb_node *victim, struct rb_node *repl, struct rb_root *root);

// In-order walks; null at the ends, on an empty tree or for a cleared node.
struct rb_node *rb_first(const struct rb_root *root);
struct rb_node *rb_last(const struct rb_root *root);
struct rb_node *rb_next(const struct rb_node *node);
struct rb_node *rb_prev(const struct rb_node *node);
