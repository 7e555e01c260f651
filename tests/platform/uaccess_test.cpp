// Proves that user copies stop exactly at the first unreachable byte and
// report the rest, never crash, zero-fill what copy_from_user missed, that
// the iov_iter walks user segments with the same short-copy rules, and that
// a copy from atomic or interrupt context is a BUG (it may sleep on a fault).
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/fixture.h"

#include <emu/irq.h>
#include <emu/mem.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/mm.h>
#include <linux/spinlock.h>
#include <linux/uaccess.h>
#include <linux/uio.h>

namespace {

constexpr size_t kPage = 4096;

// Three pages: [0] read-write, [1] inaccessible, [2] read-only. The
// inaccessible page stays reserved, so nothing else gets mapped there.
class UserMemoryTest : public PlatformTest {
protected:
  void SetUp() override {
    PlatformTest::SetUp();
    void *p = mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    base_ = static_cast<char *>(p);
    memset(base_ + 2 * kPage, 'r', kPage);
    ASSERT_EQ(mprotect(base_ + kPage, kPage, PROT_NONE), 0);
    ASSERT_EQ(mprotect(base_ + 2 * kPage, kPage, PROT_READ), 0);
  }
  void TearDown() override {
    munmap(base_, 3 * kPage);
    PlatformTest::TearDown();
  }
  char *rw() { return base_; }
  char *hole() { return base_ + kPage; }
  char *ro() { return base_ + 2 * kPage; }

  char *base_ = nullptr;
};

struct copy_case {
  const char *name;
  long start;         // offset from the read-write page; or an absolute address below
  bool absolute;
  unsigned long len;
  unsigned long to_user_left;   // copy_to_user's result
  unsigned long from_user_left; // copy_from_user's result
};
void PrintTo(const copy_case &c, std::ostream *os) { *os << c.name; }


class CopyTest : public UserMemoryTest, public ::testing::WithParamInterface<copy_case> {
protected:
  char *addr() {
    const copy_case &c = GetParam();
    return c.absolute ? reinterpret_cast<char *>(c.start) : rw() + c.start;
  }
};

TEST_P(CopyTest, ReturnsTheBytesNotCopied) {
  const copy_case &c = GetParam();
  std::vector<char> src(c.len, 'k');
  EXPECT_EQ(copy_to_user(addr(), src.data(), c.len), c.to_user_left);
  std::vector<char> dst(c.len, '?');
  EXPECT_EQ(copy_from_user(dst.data(), addr(), c.len), c.from_user_left);
}

TEST_P(CopyTest, CopyFromUserZeroFillsTheRest) {
  const copy_case &c = GetParam();
  if (!c.absolute && c.start >= 0 && c.start < (long)kPage)
    memset(rw() + c.start, 'u', std::min<size_t>(c.len, kPage - c.start));
  std::vector<char> dst(c.len, '?');
  unsigned long left = copy_from_user(dst.data(), addr(), c.len);
  size_t copied = c.len - left;
  for (size_t i = 0; i < c.len; i++) {
    char want = i < copied ? (c.start >= 2 * (long)kPage ? 'r' : 'u') : '\0';
    ASSERT_EQ(dst[i], want) << "byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Copies, CopyTest,
    ::testing::Values(copy_case{"mapped", 0, false, kPage, 0, 0},
                      copy_case{"into_hole", (long)kPage - 100, false, 300, 200, 200},
                      copy_case{"one_byte_before_hole", (long)kPage - 1, false, 2, 1, 1},
                      copy_case{"inside_hole", (long)kPage + 8, false, 64, 64, 64},
                      copy_case{"read_only", 2 * (long)kPage, false, 128, 128, 0},
                      copy_case{"address_16", 16, true, 8, 8, 8},
                      copy_case{"multi_page_batch", 0, false, kPage + 1, 1, 1}),
    [](const ::testing::TestParamInfo<copy_case> &info) { return std::string(info.param.name); });

TEST_F(UserMemoryTest, CopyToUserWritesTheBytesBeforeTheHole) {
  char src[300];
  memset(src, 'w', sizeof(src));
  ASSERT_EQ(copy_to_user(hole() - 100, src, sizeof(src)), 200u);
  EXPECT_EQ(std::string(hole() - 100, 100), std::string(100, 'w'));
}

TEST_F(UserMemoryTest, ClearUserStopsAtTheHole) {
  memset(rw(), 'x', kPage);
  EXPECT_EQ(clear_user(hole() - 10, 50), 40u);
  EXPECT_EQ(std::string(hole() - 10, 10), std::string(10, '\0'));
  EXPECT_EQ(rw()[kPage - 11], 'x');
}

TEST_F(UserMemoryTest, GetAndPutUser) {
  u64 *good = reinterpret_cast<u64 *>(rw());
  u64 *bad = reinterpret_cast<u64 *>(hole());
  EXPECT_EQ(put_user((u64)0x1122334455667788ULL, good), 0);
  u64 v = 7;
  EXPECT_EQ(get_user(v, good), 0);
  EXPECT_EQ(v, 0x1122334455667788ULL);
  EXPECT_EQ(put_user((u64)1, bad), -EFAULT);
  EXPECT_EQ(get_user(v, bad), -EFAULT);
  EXPECT_EQ(v, 0u) << "a failed get_user zeroes its target";
  // A value straddling the hole is all or nothing.
  u32 *split = reinterpret_cast<u32 *>(hole() - 2);
  u32 w = 5;
  EXPECT_EQ(get_user(w, split), -EFAULT);
  EXPECT_EQ(w, 0u);
}

TEST_F(UserMemoryTest, StrncpyFromUser) {
  char buf[64];
  strcpy(rw(), "hello");
  EXPECT_EQ(strncpy_from_user(buf, rw(), sizeof(buf)), 5);
  EXPECT_STREQ(buf, "hello");
  // No NUL within count: count bytes, unterminated.
  EXPECT_EQ(strncpy_from_user(buf, rw(), 3), 3);
  EXPECT_EQ(std::string(buf, 3), "hel");
  // A string that ends right before the hole is fine; one that runs into it faults.
  memset(hole() - 8, 'a', 7);
  hole()[-1] = '\0';
  EXPECT_EQ(strncpy_from_user(buf, hole() - 8, sizeof(buf)), 7);
  hole()[-1] = 'a';
  EXPECT_EQ(strncpy_from_user(buf, hole() - 8, sizeof(buf)), -EFAULT);
  EXPECT_EQ(strncpy_from_user(buf, reinterpret_cast<char *>(16), sizeof(buf)), -EFAULT);
}

TEST_F(UserMemoryTest, IovIterCopyToUserStopsAtTheHole) {
  // Segments: 100 good bytes, then 300 bytes of which 200 lie in the hole.
  struct iovec iov[2] = {{rw(), 100}, {hole() - 100, 300}};
  struct iov_iter it;
  iov_iter_init(&it, READ, iov, 2, 400);
  EXPECT_EQ(iov_iter_rw(&it), READ);
  char src[400];
  memset(src, 'i', sizeof(src));
  EXPECT_EQ(copy_to_iter(src, sizeof(src), &it), 200u);
  EXPECT_EQ(iov_iter_count(&it), 200u);
  EXPECT_EQ(std::string(hole() - 100, 100), std::string(100, 'i'));
  // The iterator stands at the fault: the next copy moves nothing.
  EXPECT_EQ(copy_to_iter(src, 10, &it), 0u);
}

TEST_F(UserMemoryTest, IovIterCopyFromUserSpansSegments) {
  memcpy(rw(), "abcdefgh", 8);
  struct iovec iov[3] = {{rw(), 3}, {rw() + 3, 0}, {rw() + 3, 5}};
  struct iov_iter it;
  iov_iter_init(&it, WRITE, iov, 3, 8);
  char dst[8];
  EXPECT_EQ(copy_from_iter(dst, 2, &it), 2u);
  EXPECT_EQ(copy_from_iter(dst + 2, 10, &it), 6u) << "never more than the iterator holds";
  EXPECT_EQ(std::string(dst, 8), "abcdefgh");
  EXPECT_EQ(iov_iter_count(&it), 0u);
}

TEST_F(UserMemoryTest, KvecIterCopiesKernelMemory) {
  char a[4], b[4];
  struct kvec kv[2] = {{a, sizeof(a)}, {b, sizeof(b)}};
  struct iov_iter it;
  iov_iter_kvec(&it, READ, kv, 2, 8);
  EXPECT_EQ(copy_to_iter("01234567", 8, &it), 8u);
  EXPECT_EQ(std::string(a, 4) + std::string(b, 4), "01234567");
}

// --- kernel memory is not user memory ---

// Memory the platform's allocators handed out is kernel memory: a copy
// with swapped arguments, or a kernel buffer passed where a user address
// belongs, copies nothing and reports every byte, as for any bad address.
struct kernel_case {
  const char *name;
  void *(*alloc)(size_t len);
  void (*release)(void *p);
};
void PrintTo(const kernel_case &c, std::ostream *os) { *os << c.name; }

struct kmem_cache *test_cache;

class KernelMemoryTest : public UserMemoryTest, public ::testing::WithParamInterface<kernel_case> {
protected:
  void SetUp() override {
    UserMemoryTest::SetUp();
    test_cache = kmem_cache_create("uaccess_test", 256, 0, 0, nullptr);
    ASSERT_NE(test_cache, nullptr);
  }
  void TearDown() override {
    kmem_cache_destroy(test_cache);
    UserMemoryTest::TearDown();
  }
};

constexpr size_t kKernelLen = 256;

TEST_P(KernelMemoryTest, CopiesRefuseIt) {
  char *k = static_cast<char *>(GetParam().alloc(kKernelLen));
  ASSERT_NE(k, nullptr);
  memset(k, 'K', kKernelLen);
  EXPECT_FALSE(access_ok(VERIFY_WRITE, k, 16));
  EXPECT_FALSE(access_ok(k + kKernelLen - 1, 1)) << "its last byte";
  char src[64];
  memset(src, 's', sizeof(src));
  EXPECT_EQ(copy_to_user(k + 8, src, sizeof(src)), sizeof(src));
  EXPECT_EQ(std::string(k, kKernelLen), std::string(kKernelLen, 'K')) << "written through";
  char dst[64];
  memset(dst, '?', sizeof(dst));
  EXPECT_EQ(copy_from_user(dst, k, sizeof(dst)), sizeof(dst));
  EXPECT_EQ(std::string(dst, sizeof(dst)), std::string(sizeof(dst), '\0')) << "read through";
  EXPECT_EQ(clear_user(k, 16), 16u);
  EXPECT_EQ(k[0], 'K');
  u32 v = 9;
  EXPECT_EQ(get_user(v, reinterpret_cast<u32 *>(k)), -EFAULT);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(put_user((u32)1, reinterpret_cast<u32 *>(k)), -EFAULT);
  k[kKernelLen - 1] = '\0';
  EXPECT_EQ(strncpy_from_user(dst, k, sizeof(dst)), -EFAULT);
  GetParam().release(k);
}

// A user range that runs into kernel memory is refused whole, as a range
// crossing the user limit is.
TEST_P(KernelMemoryTest, ARangeReachingItIsRefusedWhole) {
  char *k = static_cast<char *>(GetParam().alloc(kKernelLen));
  ASSERT_NE(k, nullptr);
  // The bytes in front of the allocation are user memory only if no other
  // allocation holds them; find how many are free.
  size_t before = 0;
  while (before < 64 && emu::kernel_memory_at(k - before - 1, 1) == 1)
    before++;
  if (before == 0)
    GTEST_SKIP() << "another allocation lies right before this one";
  EXPECT_TRUE(access_ok(k - before, before));
  EXPECT_FALSE(access_ok(k - before, before + 1));
  EXPECT_EQ(emu::kernel_memory_at(k - before, before + 8), before);
  GetParam().release(k);
}

INSTANTIATE_TEST_SUITE_P(
    Allocators, KernelMemoryTest,
    ::testing::Values(kernel_case{"kmalloc", [](size_t n) { return kmalloc(n, GFP_KERNEL); },
                                  [](void *p) { kfree(p); }},
                      kernel_case{"vmalloc", [](size_t n) { return vmalloc(n); }, [](void *p) { vfree(p); }},
                      kernel_case{"slab", [](size_t) { return kmem_cache_alloc(test_cache, GFP_KERNEL); },
                                  [](void *p) { kmem_cache_free(test_cache, p); }},
                      kernel_case{"page", [](size_t) { return page_address(alloc_page(GFP_KERNEL)); },
                                  [](void *p) { __free_page(virt_to_page(p)); }}),
    [](const ::testing::TestParamInfo<kernel_case> &info) { return std::string(info.param.name); });

TEST_F(UserMemoryTest, AddressesAboveTheUserLimitAreRefused) {
  EXPECT_FALSE(access_ok((void *)0xffff888000000000UL, 8));
  EXPECT_FALSE(access_ok((void *)(~0UL - 4), 8)) << "wraps";
  EXPECT_TRUE(access_ok(rw(), kPage));
  EXPECT_TRUE(access_ok(hole(), kPage)) << "unmapped but user: the copy decides";
  EXPECT_TRUE(access_ok((void *)0xffff888000000000UL, 0));
  char k[8] = {};
  EXPECT_EQ(copy_to_user((void *)0xffff888000000000UL, k, sizeof(k)), sizeof(k));
}

// --- copies may sleep ---

struct atomic_copy_case {
  const char *name;
  void (*copy)(char *user);
};
void PrintTo(const atomic_copy_case &c, std::ostream *os) { *os << c.name; }

class UserCopyDeathTest : public UserMemoryTest, public ::testing::WithParamInterface<atomic_copy_case> {
protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    UserMemoryTest::SetUp();
  }
};

// Even a copy to a mapped page is reported: the page could have been out.
TEST_P(UserCopyDeathTest, CopyUnderASpinlockIsABug) {
  DEFINE_SPINLOCK(lock);
  EXPECT_DEATH(
      {
        spin_lock(&lock);
        GetParam().copy(rw());
      },
      "BUG: sleeping function called from invalid context at .*\n"
      "in_atomic\\(\\): 1, irqs_disabled\\(\\): 0, .*pid: 1, name: init");
}

TEST_P(UserCopyDeathTest, CopyInInterruptContextIsABug) {
  char *user = rw();
  void (*copy)(char *) = GetParam().copy;
  EXPECT_DEATH(emu::run_in_irq([user, copy] { copy(user); }),
               "BUG: sleeping function called from invalid context.*\n.*pid: 0, name: swapper/0");
}

INSTANTIATE_TEST_SUITE_P(
    Copies, UserCopyDeathTest,
    ::testing::Values(
        atomic_copy_case{"copy_to_user", [](char *u) { (void)copy_to_user(u, "k", 1); }},
        atomic_copy_case{"copy_from_user",
                         [](char *u) {
                           char k;
                           (void)copy_from_user(&k, u, 1);
                         }},
        atomic_copy_case{"clear_user", [](char *u) { (void)clear_user(u, 1); }},
        atomic_copy_case{"strncpy_from_user",
                         [](char *u) {
                           char k[4];
                           (void)strncpy_from_user(k, u, sizeof(k));
                         }},
        atomic_copy_case{"put_user", [](char *u) { (void)put_user('k', u); }}),
    [](const ::testing::TestParamInfo<atomic_copy_case> &info) { return std::string(info.param.name); });

} // namespace
