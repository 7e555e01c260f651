// Proves that the kernel containers and small helpers behave as the
// kernel's: list and hlist macros keep order and consistent links (and
// poison what they unlink), hash_64/hash_32 give the golden-ratio buckets,
// and the log2, bit and string helpers return the kernel's results.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include <emu/mem.h>
#include <linux/bitops.h>
#include <linux/errno.h>
#include <linux/hash.h>
#include <linux/kdev_t.h>
#include <linux/list.h>
#include <linux/log2.h>
#include <linux/sizes.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "tests/support/fixture.h"

namespace {

// Items carry their own links, so the containers allocate nothing: tests thread the fixture's six
// items onto heads that live on the test's stack, and list_entry steps from a link back to its
// item by the member's offset. With one node of each kind, an item can be on one list and in one
// hash bucket at a time. The later tests compare hash, bit, log2 and string helpers with worked
// values; their fixtures derive from ListTest for its teardown checks on memory and warnings.
struct item {
  int value;
  struct list_head link;
  struct hlist_node hnode;
};

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the values are set. The links need no setup, since list_add and list_add_tail overwrite
    // both pointers of the entry they insert.
    for (int i = 0; i < 6; i++)
      items[i].value = i;
  }
  void TearDown() override {
    EXPECT_EQ(emu::mem_outstanding(), 0u) << emu::mem_report();
    expect_no_unexpected_warnings();
  }

  // The values in list order, after checking every link both ways.
  static std::vector<int> values(struct list_head *head) {
    std::vector<int> out;
    struct list_head *pos;
    // The loop visits entries only, so the head's forward link is checked here. On an empty list
    // the head points at itself and this still holds; otherwise the last entry's next->prev check
    // covers the head's backward link.
    EXPECT_EQ(head->next->prev, head);
    list_for_each(pos, head) {
      EXPECT_EQ(pos->next->prev, pos);
      EXPECT_EQ(pos->prev->next, pos);
      out.push_back(list_entry(pos, struct item, link)->value);
    }
    return out;
  }

  item items[6];
};

TEST_F(ListTest, AddAndAddTailGiveStackAndQueueOrder) {
  LIST_HEAD(queue);
  LIST_HEAD(stack);
  EXPECT_TRUE(list_empty(&queue));
  // Plain list_first_entry on an empty list would compute an item address from the head itself, so
  // only the _or_null form can be asked here.
  EXPECT_EQ(list_first_entry_or_null(&queue, struct item, link), nullptr);
  for (int i = 0; i < 3; i++)
    list_add_tail(&items[i].link, &queue);
  // Each list_add inserts right behind the head, so adding 3, 4, 5 leaves 5, 4, 3.
  for (int i = 3; i < 6; i++)
    list_add(&items[i].link, &stack);
  EXPECT_EQ(values(&queue), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(values(&stack), (std::vector<int>{5, 4, 3}));
  EXPECT_EQ(list_first_entry(&queue, struct item, link)->value, 0);
  EXPECT_EQ(list_last_entry(&queue, struct item, link)->value, 2);
  EXPECT_EQ(list_first_entry_or_null(&stack, struct item, link), &items[5]);
  EXPECT_EQ(list_next_entry(&items[0], link), &items[1]);
  EXPECT_TRUE(list_is_last(&items[2].link, &queue));

  std::vector<int> seen;
  struct item *it;
  list_for_each_entry(it, &queue, link) seen.push_back(it->value);
  // Walking the stack 5, 4, 3 backwards gives insertion order, so seen continues with 3, 4, 5.
  list_for_each_entry_reverse(it, &stack, link) seen.push_back(it->value);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST_F(ListTest, DelPoisonsAndDelInitLeavesAnEmptyEntry) {
  LIST_HEAD(head);
  for (int i = 0; i < 4; i++)
    list_add_tail(&items[i].link, &head);
  list_del(&items[1].link);
  // The poison values are not null, so a deleted entry does not look empty to list_empty; it must
  // be added again or initialized before further list use.
  EXPECT_EQ(items[1].link.next, LIST_POISON1);
  EXPECT_EQ(items[1].link.prev, LIST_POISON2);
  // list_del_init points the entry at itself, which is what list_empty tests.
  list_del_init(&items[2].link);
  EXPECT_TRUE(list_empty(&items[2].link));
  EXPECT_EQ(values(&head), (std::vector<int>{0, 3}));
  EXPECT_FALSE(list_is_singular(&head));
  list_del(&items[0].link);
  EXPECT_TRUE(list_is_singular(&head));
  list_del(&items[3].link);
  EXPECT_TRUE(list_empty(&head));
}

TEST_F(ListTest, SafeIterationAllowsRemovingTheCurrentEntry) {
  LIST_HEAD(head);
  for (int i = 0; i < 6; i++)
    list_add_tail(&items[i].link, &head);
  struct item *it, *next;
  // The safe form fetches next before the body runs. The plain loop would step through it->link
  // after list_del had poisoned it.
  list_for_each_entry_safe(it, next, &head, link) {
    if (it->value % 2 == 0)
      list_del(&it->link);
  }
  EXPECT_EQ(values(&head), (std::vector<int>{1, 3, 5}));
  struct list_head *pos, *n;
  list_for_each_safe(pos, n, &head) list_del_init(pos);
  EXPECT_TRUE(list_empty(&head));
}

TEST_F(ListTest, MoveAndSpliceKeepOrder) {
  LIST_HEAD(a);
  LIST_HEAD(b);
  for (int i = 0; i < 3; i++)
    list_add_tail(&items[i].link, &a);
  for (int i = 3; i < 6; i++)
    list_add_tail(&items[i].link, &b);
  list_move_tail(&items[0].link, &b);  // a: 1 2   b: 3 4 5 0
  list_move(&items[5].link, &a);       // a: 5 1 2 b: 3 4 0
  EXPECT_EQ(values(&a), (std::vector<int>{5, 1, 2}));
  EXPECT_EQ(values(&b), (std::vector<int>{3, 4, 0}));

  LIST_HEAD(c);
  // The _init form also resets the source head, so a is a valid empty list again and can be
  // spliced once more at the end of the test.
  list_splice_init(&a, &c);  // c: 5 1 2
  EXPECT_TRUE(list_empty(&a));
  list_splice_tail_init(&b, &c);  // c: 5 1 2 3 4 0
  EXPECT_TRUE(list_empty(&b));
  EXPECT_EQ(values(&c), (std::vector<int>{5, 1, 2, 3, 4, 0}));

  LIST_HEAD(d);
  // Item 0 leaves the tail of c, so c is 5 1 2 3 4 and d holds only 0.
  list_move(&items[0].link, &d);
  list_splice(&d, &c);  // in front: 0 5 1 2 3 4
  EXPECT_EQ(values(&c), (std::vector<int>{0, 5, 1, 2, 3, 4}));
  // Plain list_splice leaves d pointing at an entry that now belongs to c, so the head must be
  // initialized before it is reused.
  INIT_LIST_HEAD(&d);
  // Item 4 is taken from the tail of c and goes back to the tail, so the order ends as it began.
  list_move(&items[4].link, &d);
  list_splice_tail(&d, &c);  // behind: 0 5 1 2 3 4
  EXPECT_EQ(values(&c), (std::vector<int>{0, 5, 1, 2, 3, 4}));
  list_splice(&a, &c);  // an empty list changes nothing
  EXPECT_EQ(values(&c), (std::vector<int>{0, 5, 1, 2, 3, 4}));
}

TEST_F(ListTest, HlistAddsAtTheHeadAndUnlinks) {
  HLIST_HEAD(bucket);
  EXPECT_TRUE(hlist_empty(&bucket));
  for (int i = 0; i < 3; i++) {
    // hlist_unhashed looks at the node's back pointer, so a node must be initialized before it is
    // asked.
    INIT_HLIST_NODE(&items[i].hnode);
    EXPECT_TRUE(hlist_unhashed(&items[i].hnode));
    hlist_add_head(&items[i].hnode, &bucket);
  }
  std::vector<int> seen;
  struct item *it;
  hlist_for_each_entry(it, &bucket, hnode) seen.push_back(it->value);
  EXPECT_EQ(seen, (std::vector<int>{2, 1, 0}));
  // Removing the middle node relinks 2 to 0, which the next walk confirms.
  hlist_del_init(&items[1].hnode);
  EXPECT_TRUE(hlist_unhashed(&items[1].hnode));
  struct hlist_node *tmp;
  seen.clear();
  // hlist_del poisons the node, so the successor has to be saved before the body runs.
  hlist_for_each_entry_safe(it, tmp, &bucket, hnode) {
    seen.push_back(it->value);
    hlist_del(&it->hnode);
  }
  EXPECT_EQ(seen, (std::vector<int>{2, 0}));
  EXPECT_TRUE(hlist_empty(&bucket));
}

// ---- hashing ----

// The product's low 64 bits, computed without the header's arithmetic.
u32 golden_bucket(u64 key, unsigned bits) {
  // The 128-bit product cannot overflow, and the cast on the next line then drops its upper half,
  // as 64-bit wraparound would. Keeping the top bits takes bits from 1 to 32: zero would shift by
  // 64, which is undefined, and more than 32 would not fit the result. Key 1 with 12 bits shifts
  // the constant right by 52 and gives 0x61C.
  unsigned __int128 product = (unsigned __int128)key * 0x61C8864680B583EBULL;
  return (u32)((u64)product >> (64 - bits));
}

class Hash : public ListTest {};

TEST_F(Hash, Hash64TakesTheTopBitsOfTheGoldenRatioProduct) {
  EXPECT_EQ(hash_64(0, 12), 0u);
  EXPECT_EQ(hash_64(1, 12), 0x61Cu);  // the constant's own top 12 bits
  // This is 0x61C88646, one less than the 0x61C88647 that hash_32 multiplies by, so the two
  // functions are not interchangeable even for 32-bit keys.
  EXPECT_EQ(hash_64(1, 64 - 32), (u32)(0x61C8864680B583EBULL >> 32));
  // Device numbers that differ in few bits, plus wide keys; their products exceed 64 bits, so the
  // truncation is exercised too.
  const u64 keys[] = {MKDEV(8, 0), MKDEV(8, 1), MKDEV(253, 7), MKDEV(121, 255), 0xffffffffULL, 0xdeadbeefcafef00dULL};
  for (u64 key : keys) {
    for (unsigned bits : {1u, 12u, 20u, 32u})
      EXPECT_EQ(hash_64(key, bits), golden_bucket(key, bits)) << key << " bits " << bits;
  }
  int x;
  EXPECT_EQ(hash_ptr(&x, 12), golden_bucket((u64)&x, 12));
  EXPECT_LT(hash_64(MKDEV(8, 1), 12), 4096u);
}

TEST_F(Hash, Hash32UsesThe32BitConstant) {
  EXPECT_EQ(hash_32(1, 8), 0x61u);
  // With all 32 bits asked for, the shift is zero and the whole product, 0xC3910C8E, comes back.
  EXPECT_EQ(hash_32(2, 32), 2u * 0x61C88647u);
  // The product wraps to 32 bits first, and the shift by 22 then keeps its top 10 bits.
  EXPECT_EQ(hash_32(0x12345678, 10), (u32)(0x12345678u * 0x61C88647u) >> 22);
}

// ---- log2, bits, sizes ----

class Log2 : public ListTest {};

TEST_F(Log2, PowersOfTwo) {
  EXPECT_EQ(ilog2(1), 0);
  EXPECT_EQ(ilog2(4096), 12);
  EXPECT_EQ(ilog2(4097), 12);
  EXPECT_EQ(ilog2(~0ULL), 63);
  static_assert(ilog2(SZ_128K) == 17, "usable in constants");
  EXPECT_TRUE(is_power_of_2(SZ_4K));
  // Zero needs its own rejection: the usual test n & (n - 1) is also 0 for it.
  EXPECT_FALSE(is_power_of_2(0));
  EXPECT_FALSE(is_power_of_2(96));
  EXPECT_EQ(roundup_pow_of_two(1), 1u);
  EXPECT_EQ(roundup_pow_of_two(96), 128u);
  EXPECT_EQ(roundup_pow_of_two(4096), 4096u);
  EXPECT_EQ(rounddown_pow_of_two(4097), 4096u);
  EXPECT_EQ(order_base_2(1), 0);
  // Rounds up where ilog2 rounds down: 8 is the first power of two not below 5, hence 3, while
  // ilog2(5) would be 2.
  EXPECT_EQ(order_base_2(5), 3);
  EXPECT_EQ(SZ_4M, 4 * 1024 * 1024);
}

class Bitops : public ListTest {};

TEST_F(Bitops, BitsAcrossWordsAndSearches) {
  // 130 bits take three 64-bit words, with only two bits used in the last. Bit 64 is thus bit 0 of
  // map[1], and bit 129 is bit 1 of map[2], which gives the values 1 and 2 below.
  DECLARE_BITMAP(map, 130) = {};
  set_bit(0, map);
  set_bit(64, map);
  __set_bit(129, map);
  EXPECT_TRUE(test_bit(64, map));
  EXPECT_FALSE(test_bit(63, map));
  EXPECT_EQ(map[1], 1UL);
  EXPECT_EQ(map[2], 2UL);
  // The test_and_ forms return the bit's old value, so the second identical call reports the
  // opposite of the first.
  EXPECT_TRUE(test_and_clear_bit(64, map));
  EXPECT_FALSE(test_and_clear_bit(64, map));
  EXPECT_FALSE(test_and_set_bit(65, map));
  EXPECT_TRUE(test_and_set_bit(65, map));
  EXPECT_EQ(find_first_bit(map, 130), 0u);
  EXPECT_EQ(find_next_bit(map, 130, 1), 65u);
  // Bit 129 is set, but a size of 129 covers bits 0 to 128 only. The 129 returned is the size,
  // meaning nothing was found, and not that bit.
  EXPECT_EQ(find_next_bit(map, 129, 66), 129u);  // none below the size
  EXPECT_EQ(find_first_zero_bit(map, 130), 1u);
  clear_bit(0, map);
  __clear_bit(65, map);
  __clear_bit(129, map);
  EXPECT_EQ(find_first_bit(map, 130), 130u);
  unsigned long full[2] = {~0UL, ~0UL};
  EXPECT_EQ(find_first_zero_bit(full, 128), 128u);

  EXPECT_EQ(hweight32(0xf0f0), 8u);
  EXPECT_EQ(hweight64(~0ULL), 64u);
  // ffs and fls count from 1 and keep 0 for no bit set, while __ffs and __fls count from 0 and
  // have no defined answer for zero. Hence 0x10 gives 5 with the first pair and 4 with the second.
  EXPECT_EQ(ffs(0), 0);
  EXPECT_EQ(ffs(0x10), 5);
  EXPECT_EQ(fls(0), 0);
  EXPECT_EQ(fls(0x10), 5);
  EXPECT_EQ(fls(0x80000000u), 32);
  EXPECT_EQ(__ffs(0x10UL), 4u);
  EXPECT_EQ(__fls(0x10UL), 4u);
  EXPECT_EQ(fls64(1ULL << 40), 41);
}

// ---- strings ----

TEST_F(ListTest, BoundedCopies) {
  char buf[4];
  // strlcpy returns the length of the source, so a result of 6 for a 4-byte buffer is how a caller
  // detects truncation.
  EXPECT_EQ(strlcpy(buf, "abcdef", sizeof(buf)), 6u);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(strlcpy(buf, "ab", sizeof(buf)), 2u);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(strscpy(buf, "abc", sizeof(buf)), 3);
  EXPECT_STREQ(buf, "abc");
  // strscpy reports truncation as an error but still leaves a terminated prefix in the buffer.
  EXPECT_EQ(strscpy(buf, "abcd", sizeof(buf)), -E2BIG);
  EXPECT_STREQ(buf, "abc");
  // With size 0 there is no room even for the terminator, so nothing is written.
  EXPECT_EQ(strscpy(buf, "x", 0), -E2BIG);
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores. The value is not used when err is set.
struct kstrto_case {
  const char *name;
  const char *input;
  unsigned int base;
  int err;
  int value;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// kstrto_case.
void PrintTo(const kstrto_case &c, std::ostream *os) { *os << c.name; }

class Kstrtoint : public ListTest, public ::testing::WithParamInterface<kstrto_case> {};

TEST_P(Kstrtoint, ParsesTheWholeString) {
  const kstrto_case &c = GetParam();
  // A marker that no case expects as its value, so a write on the error path shows up.
  int v = -12345;
  EXPECT_EQ(kstrtoint(c.input, c.base, &v), c.err);
  EXPECT_EQ(v, c.err == 0 ? c.value : -12345);  // untouched on error
}

// Base 0 takes the base from the prefix: 0x1f is hex and gives 31, 010 is octal and gives 8, and
// -17 is decimal. One trailing newline is accepted, two are not. The limits sit on either side of
// the int range: -2147483648 fits, 2147483648 is one too many.
INSTANTIATE_TEST_SUITE_P(Inputs, Kstrtoint,
                         ::testing::Values(kstrto_case{"decimal", "42", 10, 0, 42},
                                           kstrto_case{"newline", "42\n", 10, 0, 42},
                                           kstrto_case{"negative", "-17", 0, 0, -17},
                                           kstrto_case{"plus", "+5", 10, 0, 5},
                                           kstrto_case{"hex_auto", "0x1f", 0, 0, 31},
                                           kstrto_case{"hex_base", "1F", 16, 0, 31},
                                           kstrto_case{"octal_auto", "010", 0, 0, 8},
                                           kstrto_case{"int_min", "-2147483648", 10, 0, INT32_MIN},
                                           kstrto_case{"overflow", "2147483648", 10, -ERANGE, 0},
                                           kstrto_case{"trailing", "12x", 10, -EINVAL, 0},
                                           kstrto_case{"empty", "", 10, -EINVAL, 0},
                                           kstrto_case{"two_newlines", "1\n\n", 10, -EINVAL, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ListTest, WideParsersRejectOverflowAndSigns) {
  unsigned long long ull;
  EXPECT_EQ(kstrtoull("18446744073709551615", 10, &ull), 0);
  EXPECT_EQ(ull, ~0ULL);
  // One more than the largest 64-bit value, 2^64 - 1, so the digits are valid and the error is
  // about range.
  EXPECT_EQ(kstrtoull("18446744073709551616", 10, &ull), -ERANGE);
  EXPECT_EQ(kstrtoull("-1", 10, &ull), -EINVAL);
  unsigned int u;
  // 2^32 fits the 64-bit type but not unsigned int, so the narrower range must be checked
  // separately.
  EXPECT_EQ(kstrtouint("4294967296", 10, &u), -ERANGE);
  long l;
  // The lowest long has a magnitude one above the highest, so a parser that checked the digits
  // against the positive limit would refuse it.
  EXPECT_EQ(kstrtol("-9223372036854775808", 10, &l), 0);
  EXPECT_EQ(l, INT64_MIN);
}

}  // namespace
