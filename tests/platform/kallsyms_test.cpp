// Proves that the symbol table resolves names and addresses (core and
// module symbols, inside and outside a symbol's size), that printk is in it
// from the start, and that its /proc/kallsyms listing, also read through
// the system calls, parses back into the addresses a user-side agent
// computes offsets from.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include <emu/boot.h>
#include <emu/kallsyms.h>
#include <emu/mem.h>
#include <emu/syscalls.h>
#include <linux/fs.h>
#include <linux/kallsyms.h>
#include <linux/printk.h>
#include <linux/sprintf.h>

#include "tests/support/fixture.h"

namespace {

// The tests register names over these two arrays, ask the symbol table about them by name, by
// address, through its listing and through a file, and compare each answer with plain pointer
// arithmetic on the arrays. Only the addresses matter; the contents are never read. SetUp adds the
// same three symbols before each test and TearDown removes only the module's two, which works
// because adding a symbol at an address already held replaces the entry.
alignas(64) char core_text[0x100];
alignas(64) char module_text[0x100];

struct listed {
  unsigned long addr;
  std::string module;
};

// Parses the listing the way a user-side reader does.
std::map<std::string, listed> parse_listing(const std::string &text, bool *well_formed) {
  // Group 1 is the address as exactly 16 lower-case hex digits, group 2 the name, group 4 the
  // module inside the brackets. A core symbol has no bracket part, so group 4 is unmatched and its
  // str() is empty, which is how the result tells core from module.
  static const std::regex line_re("([0-9a-f]{16}) T ([^\\s\\[\\]]+)(\\t\\[([^\\]]+)\\])?");
  std::map<std::string, listed> out;
  std::istringstream in(text);
  std::string line;
  unsigned long last = 0;
  *well_formed = !text.empty() && text.back() == '\n';
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, line_re)) {
      ADD_FAILURE() << "bad line: [" << line << "]";
      *well_formed = false;
      // A bad line fails the test but parsing goes on, so one run reports every malformed line.
      continue;
    }
    unsigned long addr = std::stoul(m[1].str(), nullptr, 16);
    // Equal addresses pass; only a step backwards counts as unsorted.
    if (addr < last)
      *well_formed = false;  // not sorted by address
    last = addr;
    // The map is keyed by name, so a name listed twice keeps the later entry and is not reported.
    out[m[2].str()] = listed{addr, m[4].str()};
  }
  return out;
}

class KallsymsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu::kallsyms_add("blk_mq_make_request", core_text, 0x80);
    emu::kallsyms_add("cow_request", module_text, 0x40, "zlvdriver");
    // The module symbols touch: cow_request covers offsets 0x00 to 0x3f and virt_request 0x40 to
    // 0x7f. Offset 0x80 is then an address just past the last symbol that still lies inside the
    // array.
    emu::kallsyms_add("virt_request", module_text + 0x40, 0x40, "zlvdriver");
  }
  void TearDown() override {
    emu::kallsyms_remove_module("zlvdriver");
    EXPECT_EQ(emu::mem_outstanding(), 0u) << emu::mem_report();
    expect_no_unexpected_warnings();
  }
};

// The same table with the platform booted, for reading it through files.
class KallsymsFileTest : public KallsymsTest {
 protected:
  void SetUp() override {
    // Boot comes before the base SetUp, so the symbols are added to the table of a running
    // platform.
    emu::boot();
    KallsymsTest::SetUp();
  }
  void TearDown() override {
    // Shutdown must come first: the base TearDown expects no memory outstanding, and a booted
    // platform may still hold some.
    emu::shutdown();
    KallsymsTest::TearDown();
  }
};

TEST_F(KallsymsTest, PrintkIsRegisteredFromTheStart) {
  EXPECT_EQ(kallsyms_lookup_name("printk"), (unsigned long)&printk);
  char sym[KSYM_SYMBOL_LEN];
  sprint_symbol_no_offset(sym, (unsigned long)&printk);
  EXPECT_STREQ(sym, "printk");
}

TEST_F(KallsymsTest, NamesAndAddressesResolveBothWays) {
  EXPECT_EQ(kallsyms_lookup_name("blk_mq_make_request"), (unsigned long)core_text);
  EXPECT_EQ(kallsyms_lookup_name("virt_request"), (unsigned long)(module_text + 0x40));
  EXPECT_EQ(kallsyms_lookup_name("no_such_symbol"), 0u);

  emu::ksym_info info;
  // 0x45 lies in virt_request, which starts at 0x40, so the offset reported is 5, counted from the
  // symbol and not from the array.
  ASSERT_TRUE(emu::kallsyms_resolve((unsigned long)(module_text + 0x45), &info));
  EXPECT_EQ(info.name, "virt_request");
  EXPECT_EQ(info.module, "zlvdriver");
  EXPECT_EQ(info.addr, (unsigned long)(module_text + 0x40));
  EXPECT_EQ(info.size, 0x40u);
  EXPECT_EQ(info.offset, 5u);
  // The end of a symbol is exclusive: 0x40 + 0x40 = 0x80 no longer belongs to virt_request.
  EXPECT_FALSE(emu::kallsyms_resolve((unsigned long)(module_text + 0x80), &info));
  EXPECT_FALSE(emu::kallsyms_resolve(1, &info));
}

TEST_F(KallsymsTest, SizeZeroHoldsOnlyItsAddressAndReAddingReplaces) {
  // Static, because neither this test nor TearDown removes the entry: the address must not be
  // reused by another object while the table still names it.
  static char spot[16];
  emu::kallsyms_add("first_name", spot);
  emu::ksym_info info;
  EXPECT_TRUE(emu::kallsyms_resolve((unsigned long)spot, &info));
  EXPECT_FALSE(emu::kallsyms_resolve((unsigned long)(spot + 1), &info));
  // The new entry has the same address but another name and a size of 8, so offsets 0 to 7 resolve
  // to it and the old name is gone.
  emu::kallsyms_add("second_name", spot, 8);
  ASSERT_TRUE(emu::kallsyms_resolve((unsigned long)(spot + 7), &info));
  EXPECT_EQ(info.name, "second_name");
  EXPECT_EQ(kallsyms_lookup_name("first_name"), 0u);
}

TEST_F(KallsymsTest, ListingParsesAndIsSortedByAddress) {
  bool well_formed = false;
  auto syms = parse_listing(emu::kallsyms_listing(), &well_formed);
  EXPECT_TRUE(well_formed);
  ASSERT_TRUE(syms.count("printk"));
  EXPECT_EQ(syms["printk"].addr, (unsigned long)&printk);
  EXPECT_EQ(syms["printk"].module, "");
  ASSERT_TRUE(syms.count("cow_request"));
  EXPECT_EQ(syms["cow_request"].addr, (unsigned long)module_text);
  EXPECT_EQ(syms["cow_request"].module, "zlvdriver");
  char line[128];
  // The leading newline pins the match to the start of a line, so another entry must be listed
  // before this one.
  scnprintf(line, sizeof(line), "\n%016lx T cow_request\t[zlvdriver]\n", (unsigned long)module_text);
  EXPECT_NE(emu::kallsyms_listing().find(line), std::string::npos) << emu::kallsyms_listing();
}

TEST_F(KallsymsTest, AgentOffsetFromTheListingResolvesBackToTheName) {
  bool well_formed = false;
  auto syms = parse_listing(emu::kallsyms_listing(), &well_formed);
  ASSERT_TRUE(syms.count("blk_mq_make_request") && syms.count("printk"));
  // Unsigned arithmetic makes the sign irrelevant: with printk at 0x5000 and the target at 0x3000
  // the offset is 0xffffffffffffe000, and adding 0x5000 wraps back to 0x3000.
  unsigned long offset = syms["blk_mq_make_request"].addr - syms["printk"].addr;  // wraps when below
  char name[256];
  scnprintf(name, sizeof(name), "%ps", (void *)(offset + (unsigned long)&printk));
  EXPECT_STREQ(name, "blk_mq_make_request");
}

// A user-side reader opens /proc/kallsyms and reads it in pieces; it sees
// the platform's table (not the host's) as it stood when it opened it.
TEST_F(KallsymsFileTest, ProcKallsymsServesTheListing) {
  // Taken before the open, so it is the text the descriptor must serve even after the table
  // changes below.
  const std::string want = emu::kallsyms_listing();
  long fd = sys_open("/proc/kallsyms", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  emu::kallsyms_add("added_after_open", core_text + 0x80, 0x10);
  std::string got;
  // An odd size that does not match the line lengths, so pieces end in the middle of lines and the
  // file position has to carry over between reads.
  char piece[37];
  ssize_t n;
  while ((n = sys_read(fd, piece, sizeof(piece))) > 0)
    got.append(piece, n);
  EXPECT_EQ(n, 0) << "end of file";
  EXPECT_EQ(got, want);
  bool well_formed = false;
  auto syms = parse_listing(got, &well_formed);
  EXPECT_TRUE(well_formed);
  EXPECT_EQ(syms["printk"].addr, (unsigned long)&printk);
  // Rewinding reads from the start again; writing is refused.
  EXPECT_EQ(sys_lseek(fd, 0, SEEK_SET), 0);
  // Sixteen bytes are just the address field of the first line, and they leave the position at 16
  // for the checks that follow.
  ASSERT_EQ(sys_read(fd, piece, 16), 16);
  EXPECT_EQ(std::string(piece, 16), want.substr(0, 16));
  EXPECT_EQ(sys_lseek(fd, 0, SEEK_END), -EINVAL);
  EXPECT_EQ(sys_write(fd, "x", 1), -EBADF);
  EXPECT_EQ(sys_read(fd, piece, 0), 0);
  // The position is still inside the listing, so there are bytes to copy and the bad pointer gives
  // -EFAULT instead of an end-of-file 0.
  EXPECT_EQ(sys_read(fd, reinterpret_cast<char *>(16), 8), -EFAULT);
  EXPECT_EQ(sys_close(fd), 0);
  // A new open sees the symbol added meanwhile.
  fd = sys_open("/proc/kallsyms", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  got.clear();
  while ((n = sys_read(fd, piece, sizeof(piece))) > 0)
    got.append(piece, n);
  // The newline right after the name shows that a symbol added without a module gets no bracket
  // part.
  EXPECT_NE(got.find(" T added_after_open\n"), std::string::npos);
  EXPECT_EQ(sys_close(fd), 0);
}

TEST_F(KallsymsFileTest, OpenWithoutMemoryFailsCleanly) {
  // The booted platform already holds memory, so leaks are measured against this level and not
  // against zero.
  const size_t held = emu::mem_outstanding();
  unsigned long fired = emu::alloc_failure_sweep([held](unsigned long) {
    unsigned long faults = emu::alloc_faults_injected();
    long fd = sys_open("/proc/kallsyms", O_RDONLY, 0);
    // The counter tells whether this pass was hit by a fault. If it moved, the open must fail and
    // give back everything it took; if not, the open must succeed, and the close keeps a
    // descriptor from piling up.
    if (emu::alloc_faults_injected() != faults) {
      EXPECT_EQ(fd, -ENOMEM);
      EXPECT_EQ(emu::mem_outstanding(), held) << emu::mem_report();
    } else {
      ASSERT_GE(fd, 0);
      EXPECT_EQ(sys_close(fd), 0);
    }
  });
  // The count is exact, so adding or dropping an allocation on the open path changes it.
  EXPECT_EQ(fired, 2u) << "the snapshot and the file";
}

TEST_F(KallsymsTest, ModuleRemovalDropsOnlyItsSymbols) {
  // TearDown removes the module once more, so removal has to accept a module with no symbols left.
  emu::kallsyms_remove_module("zlvdriver");
  EXPECT_EQ(kallsyms_lookup_name("cow_request"), 0u);
  EXPECT_EQ(kallsyms_lookup_name("blk_mq_make_request"), (unsigned long)core_text);
  EXPECT_EQ(emu::kallsyms_listing().find("[zlvdriver]"), std::string::npos);
  char name[64];
  // With no symbol covering the address, %ps falls back to 0x and the bare hex digits, without the
  // zero padding the listing uses.
  scnprintf(name, sizeof(name), "%ps", (void *)module_text);
  EXPECT_EQ(std::string(name), "0x" + [] {
    char hex[32];
    scnprintf(hex, sizeof(hex), "%lx", (unsigned long)module_text);
    return std::string(hex);
  }());
}

}  // namespace
