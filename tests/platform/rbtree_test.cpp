// Proves that the red-black tree keeps its invariants (black root, no red
// child under red, equal black heights, consistent parent links) and the
// order of a std::set reference through seeded random inserts and erases.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/fixture.h"

#include <linux/rbtree.h>

namespace {

struct item {
  rb_node rb;
  u64 key;
};

item *item_of(rb_node *n) { return rb_entry(n, item, rb); }

// Links it in key order; false (tree untouched) when the key is present.
bool tree_insert(rb_root *root, item *it) {
  rb_node **link = &root->rb_node;
  rb_node *parent = nullptr;
  while (*link != nullptr) {
    parent = *link;
    u64 k = item_of(parent)->key;
    if (it->key < k)
      link = &parent->rb_left;
    else if (it->key > k)
      link = &parent->rb_right;
    else
      return false;
  }
  rb_link_node(&it->rb, parent, link);
  rb_insert_color(&it->rb, root);
  return true;
}

item *tree_search(rb_root *root, u64 key) {
  rb_node *n = root->rb_node;
  while (n != nullptr) {
    u64 k = item_of(n)->key;
    if (key < k)
      n = n->rb_left;
    else if (key > k)
      n = n->rb_right;
    else
      return item_of(n);
  }
  return nullptr;
}

// Returns the black height of the subtree, or -1 after noting the first
// violation in err.
int check_subtree(rb_node *n, rb_node *parent, const u64 *lo, const u64 *hi, size_t *count,
                  std::string *err) {
  if (n == nullptr)
    return 1;
  if (rb_parent(n) != parent) {
    *err = "parent link of " + std::to_string(item_of(n)->key);
    return -1;
  }
  u64 k = item_of(n)->key;
  if ((lo != nullptr && k <= *lo) || (hi != nullptr && k >= *hi)) {
    *err = "order at " + std::to_string(k);
    return -1;
  }
  if (rb_is_red(n) && ((n->rb_left && rb_is_red(n->rb_left)) || (n->rb_right && rb_is_red(n->rb_right)))) {
    *err = "red child under red " + std::to_string(k);
    return -1;
  }
  ++*count;
  int l = check_subtree(n->rb_left, n, lo, &k, count, err);
  if (l < 0)
    return -1;
  int r = check_subtree(n->rb_right, n, &k, hi, count, err);
  if (r < 0)
    return -1;
  if (l != r) {
    *err = "black heights differ under " + std::to_string(k);
    return -1;
  }
  return l + (rb_is_black(n) ? 1 : 0);
}

// Empty string when the tree is a valid red-black tree holding exactly ref,
// walked forwards and backwards in ref's order.
std::string check_tree(rb_root *root, const std::set<u64> &ref) {
  std::string err;
  if (root->rb_node != nullptr && !rb_is_black(root->rb_node))
    return "red root";
  size_t count = 0;
  if (check_subtree(root->rb_node, nullptr, nullptr, nullptr, &count, &err) < 0)
    return err;
  if (count != ref.size())
    return "size " + std::to_string(count) + " != " + std::to_string(ref.size());
  auto it = ref.begin();
  for (rb_node *n = rb_first(root); n != nullptr; n = rb_next(n), ++it)
    if (it == ref.end() || item_of(n)->key != *it)
      return "forward walk";
  if (it != ref.end())
    return "forward walk ends early";
  auto rit = ref.rbegin();
  for (rb_node *n = rb_last(root); n != nullptr; n = rb_prev(n), ++rit)
    if (rit == ref.rend() || item_of(n)->key != *rit)
      return "backward walk";
  if (rit != ref.rend())
    return "backward walk ends early";
  if (RB_EMPTY_ROOT(root) != ref.empty())
    return "RB_EMPTY_ROOT";
  return "";
}

struct random_case {
  const char *name;
  unsigned seed;
  u64 key_space;   // keys drawn from [0, key_space), or the full u64 range if 0
  int ops;
  int insert_pct;  // share of operations that insert
};
void PrintTo(const random_case &c, std::ostream *os) { *os << c.name; }

class RbTreeRandom : public PlatformTest, public ::testing::WithParamInterface<random_case> {};

class RbTree : public PlatformTest {};

// Each step inserts or erases a random key and checks the whole tree.
TEST_P(RbTreeRandom, MatchesReferenceAndKeepsInvariants) {
  const random_case &c = GetParam();
  std::mt19937_64 rng(c.seed);
  std::vector<item> pool(c.ops);
  std::vector<item *> free_items;
  for (auto &it : pool)
    free_items.push_back(&it);
  rb_root root = RB_ROOT;
  std::set<u64> ref;

  for (int i = 0; i < c.ops; ++i) {
    u64 key = c.key_space ? rng() % c.key_space : rng();
    bool insert = (int)(rng() % 100) < c.insert_pct;
    if (insert) {
      item *it = free_items.back();
      it->key = key;
      bool linked = tree_insert(&root, it);
      ASSERT_EQ(linked, ref.insert(key).second) << "step " << i;
      if (linked)
        free_items.pop_back();
    } else {
      item *it = tree_search(&root, key);
      ASSERT_EQ(it != nullptr, ref.count(key) == 1) << "step " << i;
      if (it != nullptr) {
        rb_erase(&it->rb, &root);
        ref.erase(key);
        free_items.push_back(it);
      }
    }
    std::string err = check_tree(&root, ref);
    ASSERT_EQ(err, "") << "step " << i << (insert ? " insert " : " erase ") << key;
  }

  // Drain in a random order through rb_first/rb_last/arbitrary nodes.
  while (!ref.empty()) {
    auto pick = ref.begin();
    std::advance(pick, rng() % ref.size());
    item *it = tree_search(&root, *pick);
    ASSERT_NE(it, nullptr);
    rb_erase(&it->rb, &root);
    ref.erase(pick);
    std::string err = check_tree(&root, ref);
    ASSERT_EQ(err, "") << "drain at " << ref.size();
  }
  EXPECT_TRUE(RB_EMPTY_ROOT(&root));
  EXPECT_EQ(rb_first(&root), nullptr);
  EXPECT_EQ(rb_last(&root), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, RbTreeRandom,
    ::testing::Values(
        // Few keys, half erases: the tree stays small and erase runs through
        // every sibling case again and again.
        random_case{"dense_churn", 1, 64, 20000, 50},
        // Growth to a deep tree, with erases of interior nodes.
        random_case{"growing", 2, 1u << 20, 3000, 75},
        // Full 64-bit keys: order must be unsigned.
        random_case{"full_range", 3, 0, 4000, 70},
        random_case{"mostly_erase", 4, 512, 20000, 35}),
    [](const ::testing::TestParamInfo<random_case> &info) { return std::string(info.param.name); });

// Monotonic insertion is the classic worst case for an unbalanced tree; the
// tree must stay valid and shallow (depth <= 2 log2(n + 1)).
TEST_F(RbTree, SortedInsertionStaysBalanced) {
  for (bool ascending : {true, false}) {
    constexpr int n = 4095;
    std::vector<item> pool(n);
    rb_root root = RB_ROOT;
    std::set<u64> ref;
    for (int i = 0; i < n; ++i) {
      pool[i].key = ascending ? (u64)i : (u64)(n - i);
      ASSERT_TRUE(tree_insert(&root, &pool[i]));
      ref.insert(pool[i].key);
    }
    ASSERT_EQ(check_tree(&root, ref), "");
    int depth = 0;
    for (auto &it : pool) {
      int d = 0;
      for (rb_node *x = &it.rb; x != nullptr; x = rb_parent(x))
        ++d;
      if (d > depth)
        depth = d;
    }
    EXPECT_LE(depth, 24) << (ascending ? "ascending" : "descending");
  }
}

TEST_F(RbTree, ExtremeKeysSortAtTheEnds) {
  item lo{{}, 0}, hi{{}, ~0ULL}, mid{{}, 1ULL << 63};
  rb_root root = RB_ROOT;
  ASSERT_TRUE(tree_insert(&root, &hi));
  ASSERT_TRUE(tree_insert(&root, &mid));
  ASSERT_TRUE(tree_insert(&root, &lo));
  EXPECT_EQ(rb_first(&root), &lo.rb);
  EXPECT_EQ(rb_last(&root), &hi.rb);
  EXPECT_EQ(rb_next(&hi.rb), nullptr);
  EXPECT_EQ(rb_prev(&lo.rb), nullptr);
  EXPECT_EQ(check_tree(&root, {0, 1ULL << 63, ~0ULL}), "");
}

TEST_F(RbTree, ClearedNodeIsEmptyAndHasNoNeighbours) {
  item a{{}, 1}, b{{}, 2};
  RB_CLEAR_NODE(&a.rb);
  EXPECT_TRUE(RB_EMPTY_NODE(&a.rb));
  EXPECT_EQ(rb_next(&a.rb), nullptr);
  EXPECT_EQ(rb_prev(&a.rb), nullptr);

  rb_root root = RB_ROOT;
  ASSERT_TRUE(tree_insert(&root, &a));
  ASSERT_TRUE(tree_insert(&root, &b));
  EXPECT_FALSE(RB_EMPTY_NODE(&a.rb));
  EXPECT_FALSE(RB_EMPTY_NODE(&b.rb));
  rb_erase(&a.rb, &root);
  RB_CLEAR_NODE(&a.rb);
  EXPECT_TRUE(RB_EMPTY_NODE(&a.rb));
  EXPECT_EQ(check_tree(&root, {2}), "");
}

// Replacing every node in turn (leaf, interior, root) keeps shape and order.
TEST_F(RbTree, ReplaceNodeTakesPositionAndColour) {
  constexpr int n = 31;
  std::vector<item> pool(n), spare(n);
  rb_root root = RB_ROOT;
  std::set<u64> ref;
  for (int i = 0; i < n; ++i) {
    pool[i].key = (u64)i * 7;
    ASSERT_TRUE(tree_insert(&root, &pool[i]));
    ref.insert(pool[i].key);
  }
  for (int i = 0; i < n; ++i) {
    unsigned long colour = rb_color(&pool[i].rb);
    rb_node *parent = rb_parent(&pool[i].rb);
    spare[i].key = pool[i].key;
    rb_replace_node(&pool[i].rb, &spare[i].rb, &root);
    EXPECT_EQ(rb_color(&spare[i].rb), colour);
    EXPECT_EQ(rb_parent(&spare[i].rb), parent);
    EXPECT_EQ(tree_search(&root, spare[i].key), &spare[i]);
    ASSERT_EQ(check_tree(&root, ref), "") << "after replacing " << pool[i].key;
  }
}

// The checker above must itself see each kind of damage, or the random
// tests prove nothing.
TEST_F(RbTree, CheckerDetectsEachViolation) {
  struct corruption {
    const char *what;
    void (*apply)(rb_root *);
  };
  const corruption cases[] = {
      {"red root", [](rb_root *r) { r->rb_node->__rb_parent_color &= ~1UL; }},
      {"red-red",
       [](rb_root *r) {
         // Colour a red node's parent red (walk to the first red non-root).
         for (rb_node *n = rb_first(r); n; n = rb_next(n))
           if (rb_is_red(n) && rb_parent(n) != r->rb_node) {
             rb_parent(n)->__rb_parent_color &= ~1UL;
             return;
           }
       }},
      {"black height", [](rb_root *r) { rb_first(r)->__rb_parent_color ^= 1UL; }},
      {"parent link", [](rb_root *r) { rb_first(r)->__rb_parent_color = (unsigned long)rb_last(r) | 1UL; }},
  };
  for (const corruption &c : cases) {
    std::vector<item> pool(100);
    rb_root root = RB_ROOT;
    std::set<u64> ref;
    for (int i = 0; i < 100; ++i) {
      pool[i].key = (u64)(i * 37 % 101);
      ASSERT_TRUE(tree_insert(&root, &pool[i]));
      ref.insert(pool[i].key);
    }
    ASSERT_EQ(check_tree(&root, ref), "");
    c.apply(&root);
    EXPECT_NE(check_tree(&root, ref), "") << c.what;
  }
}

}  // namespace
