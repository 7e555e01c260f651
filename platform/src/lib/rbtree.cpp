// Red-black tree rebalancing and in-order walks. Invariants kept by every
// operation: the root is black, a red node has no red child, and every path
// from a node down to an empty link passes the same number of black nodes.
// Null links count as black.
#include <linux/rbtree.h>

namespace {

rb_node *parent_of(const rb_node *n) { return rb_parent(n); }
bool is_red(const rb_node *n) { return n != nullptr && rb_is_red(n); }
bool is_black(const rb_node *n) { return !is_red(n); }

void set_parent(rb_node *n, rb_node *p) {
  n->__rb_parent_color = (unsigned long)p | rb_color(n);
}
void set_color(rb_node *n, unsigned long color) {
  n->__rb_parent_color = (n->__rb_parent_color & ~1UL) | color;
}
void set_parent_color(rb_node *n, rb_node *p, unsigned long color) {
  n->__rb_parent_color = (unsigned long)p | color;
}

// Makes the slot that held old (under parent, or the root slot) hold repl.
void change_child(rb_node *old, rb_node *repl, rb_node *parent, rb_root *root) {
  if (parent == nullptr)
    root->rb_node = repl;
  else if (parent->rb_left == old)
    parent->rb_left = repl;
  else
    parent->rb_right = repl;
}

// x with right child y becomes y with left child x; y's old left subtree
// becomes x's right one. rotate_right is the mirror image.
void rotate_left(rb_node *x, rb_root *root) {
  rb_node *y = x->rb_right;
  rb_node *p = parent_of(x);
  x->rb_right = y->rb_left;
  if (y->rb_left != nullptr)
    set_parent(y->rb_left, x);
  y->rb_left = x;
  set_parent(y, p);
  change_child(x, y, p, root);
  set_parent(x, y);
}

void rotate_right(rb_node *x, rb_root *root) {
  rb_node *y = x->rb_left;
  rb_node *p = parent_of(x);
  x->rb_left = y->rb_right;
  if (y->rb_right != nullptr)
    set_parent(y->rb_right, x);
  y->rb_right = x;
  set_parent(y, p);
  change_child(x, y, p, root);
  set_parent(x, y);
}

// Restores the black-height after a black node left the path through the
// slot x now occupies (x may be null, so its parent is passed as well).
void erase_fixup(rb_node *x, rb_node *parent, rb_root *root) {
  while (x != root->rb_node && is_black(x)) {
    if (x == parent->rb_left) {
      rb_node *sib = parent->rb_right;
      if (is_red(sib)) {
        set_color(sib, RB_BLACK);
        set_color(parent, RB_RED);
        rotate_left(parent, root);
        sib = parent->rb_right;
      }
      if (is_black(sib->rb_left) && is_black(sib->rb_right)) {
        set_color(sib, RB_RED);
        x = parent;
        parent = parent_of(x);
        continue;
      }
      if (is_black(sib->rb_right)) {
        set_color(sib->rb_left, RB_BLACK);
        set_color(sib, RB_RED);
        rotate_right(sib, root);
        sib = parent->rb_right;
      }
      set_color(sib, rb_color(parent));
      set_color(parent, RB_BLACK);
      set_color(sib->rb_right, RB_BLACK);
      rotate_left(parent, root);
    } else {
      rb_node *sib = parent->rb_left;
      if (is_red(sib)) {
        set_color(sib, RB_BLACK);
        set_color(parent, RB_RED);
        rotate_right(parent, root);
        sib = parent->rb_left;
      }
      if (is_black(sib->rb_left) && is_black(sib->rb_right)) {
        set_color(sib, RB_RED);
        x = parent;
        parent = parent_of(x);
        continue;
      }
      if (is_black(sib->rb_left)) {
        set_color(sib->rb_right, RB_BLACK);
        set_color(sib, RB_RED);
        rotate_left(sib, root);
        sib = parent->rb_left;
      }
      set_color(sib, rb_color(parent));
      set_color(parent, RB_BLACK);
      set_color(sib->rb_left, RB_BLACK);
      rotate_right(parent, root);
    }
    x = root->rb_node;
    break;
  }
  if (x != nullptr)
    set_color(x, RB_BLACK);
}

rb_node *leftmost(rb_node *n) {
  while (n->rb_left != nullptr)
    n = n->rb_left;
  return n;
}

rb_node *rightmost(rb_node *n) {
  while (n->rb_right != nullptr)
    n = n->rb_right;
  return n;
}

}  // namespace

void rb_insert_color(struct rb_node *node, struct rb_root *root) {
  rb_node *n = node;
  for (;;) {
    rb_node *p = parent_of(n);
    if (p == nullptr) {
      set_color(n, RB_BLACK);
      return;
    }
    if (rb_is_black(p))
      return;
    // p is red, so it is not the root and has a parent.
    rb_node *g = parent_of(p);
    if (p == g->rb_left) {
      rb_node *uncle = g->rb_right;
      if (is_red(uncle)) {
        set_color(p, RB_BLACK);
        set_color(uncle, RB_BLACK);
        set_color(g, RB_RED);
        n = g;
        continue;
      }
      if (n == p->rb_right) {
        rotate_left(p, root);
        p = n;
      }
      set_color(p, RB_BLACK);
      set_color(g, RB_RED);
      rotate_right(g, root);
    } else {
      rb_node *uncle = g->rb_left;
      if (is_red(uncle)) {
        set_color(p, RB_BLACK);
        set_color(uncle, RB_BLACK);
        set_color(g, RB_RED);
        n = g;
        continue;
      }
      if (n == p->rb_left) {
        rotate_right(p, root);
        p = n;
      }
      set_color(p, RB_BLACK);
      set_color(g, RB_RED);
      rotate_left(g, root);
    }
    return;
  }
}

void rb_erase(struct rb_node *node, struct rb_root *root) {
  rb_node *x;         // what takes the place of the node that leaves its slot
  rb_node *x_parent;  // the parent of that slot afterwards
  unsigned long lost; // colour of the node that left its slot

  if (node->rb_left == nullptr || node->rb_right == nullptr) {
    x = node->rb_left != nullptr ? node->rb_left : node->rb_right;
    x_parent = parent_of(node);
    lost = rb_color(node);
    change_child(node, x, x_parent, root);
    if (x != nullptr)
      set_parent(x, x_parent);
  } else {
    // Two children: the in-order successor takes node's place and colour,
    // and the successor's old slot is the one that loses a node.
    rb_node *succ = leftmost(node->rb_right);
    lost = rb_color(succ);
    x = succ->rb_right;
    if (parent_of(succ) == node) {
      x_parent = succ;
    } else {
      x_parent = parent_of(succ);
      x_parent->rb_left = x;
      if (x != nullptr)
        set_parent(x, x_parent);
      succ->rb_right = node->rb_right;
      set_parent(succ->rb_right, succ);
    }
    succ->rb_left = node->rb_left;
    set_parent(succ->rb_left, succ);
    rb_node *p = parent_of(node);
    change_child(node, succ, p, root);
    set_parent_color(succ, p, rb_color(node));
  }
  if (lost == RB_BLACK)
    erase_fixup(x, x_parent, root);
}

void rb_replace_node(struct rb_node *victim, struct rb_node *repl, struct rb_root *root) {
  rb_node *p = parent_of(victim);
  *repl = *victim;
  if (victim->rb_left != nullptr)
    set_parent(victim->rb_left, repl);
  if (victim->rb_right != nullptr)
    set_parent(victim->rb_right, repl);
  change_child(victim, repl, p, root);
}

struct rb_node *rb_first(const struct rb_root *root) {
  return root->rb_node != nullptr ? leftmost(root->rb_node) : nullptr;
}

struct rb_node *rb_last(const struct rb_root *root) {
  return root->rb_node != nullptr ? rightmost(root->rb_node) : nullptr;
}

struct rb_node *rb_next(const struct rb_node *node) {
  if (RB_EMPTY_NODE(node))
    return nullptr;
  if (node->rb_right != nullptr)
    return leftmost(node->rb_right);
  // Climb until we arrive from a left child; that parent is next.
  rb_node *p = parent_of(node);
  while (p != nullptr && node == p->rb_right) {
    node = p;
    p = parent_of(p);
  }
  return p;
}

struct rb_node *rb_prev(const struct rb_node *node) {
  if (RB_EMPTY_NODE(node))
    return nullptr;
  if (node->rb_left != nullptr)
    return rightmost(node->rb_left);
  rb_node *p = parent_of(node);
  while (p != nullptr && node == p->rb_left) {
    node = p;
    p = parent_of(p);
  }
  return p;
}
