// Proves that printk formats by the kernel's vsnprintf rules (including
// symbol names for %ps/%pS and hashed %p), takes levels and continuation
// from the KERN_ prefixes, and that the log ring and its matching helpers
// return exactly the lines printed.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <emu/kallsyms.h>
#include <emu/log.h>
#include <emu/mem.h>
#include <linux/kallsyms.h>
#include <linux/kernel.h>
#include <linux/printk.h>
#include <linux/slab.h>
#include <linux/sprintf.h>

#include "tests/support/fixture.h"

namespace {

// Stand-ins for code: addresses the symbol table can name.
alignas(64) char fake_text[0x200];
// Each fake symbol covers 64 bytes: offsets 0 to 0x3f resolve to it and 0x40 is already outside.
// The second symbol starts at 0x100, so the bytes between the two belong to no symbol.
constexpr size_t kFnSize = 0x40;

// Gives every test an empty log and two known symbols: cow_request, which has no module, and
// mod_fn, which belongs to zlvdriver and so prints with the module name in brackets.
class PrintkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu::mem_reset();
    emu::log_clear();
    emu::kallsyms_add("cow_request", fake_text, kFnSize);
    emu::kallsyms_add("mod_fn", fake_text + 0x100, kFnSize, "zlvdriver");
  }
  // A test must free what it allocated and take the warnings it caused, or it fails here.
  void TearDown() override {
    EXPECT_EQ(emu::mem_outstanding(), 0u) << emu::mem_report();
    expect_no_unexpected_warnings();
  }
};

// The attribute sits on a separate declaration because GCC does not accept it in this place on a
// definition. It has the compiler check arguments by C rules, where %ps reads as %p followed by a
// plain letter.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, f);
  // Output beyond 255 characters is cut, and the buffer is terminated either way.
  vscnprintf(buf, sizeof(buf), f, ap);
  va_end(ap);
  return buf;
}

// Not constants: the compiler's C rules would flag the kernel's meanings
// (an optimiser that sees through a plain variable flags a null %s).
const char *zeropad_precision_format = "%08.3d";
const char *volatile null_string = nullptr;

// run is a function so that the formatting happens inside the test, after SetUp has added the
// symbols. expected is built at program start, so it must not depend on the symbol table.
struct format_case {
  const char *name;
  std::function<std::string()> run;
  std::string expected;
};
// GoogleTest finds this overload by argument type and shows the case name in failure messages.
void PrintTo(const format_case &c, std::ostream *os) { *os << c.name; }

// PrintkTest already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class Format : public PrintkTest, public ::testing::WithParamInterface<format_case> {};

TEST_P(Format, MatchesKernelRules) { EXPECT_EQ(GetParam().run(), GetParam().expected); }

// Some results worked out: %hhd keeps the low byte, so 255 gives -1 and %hhu turns 257 into 1; %hd
// and %hu do the same with 16 bits. A negative width from * means left alignment, so -4 with 7
// gives "7   ". In %#06x the prefix counts towards the width of 6, leaving four digits for 15:
// 0x000f. A null %p is padded to 16 characters, the width of a printed pointer.
const format_case format_cases[] = {
    {"d", [] { return fmt("%d", -42); }, "-42"},
    {"i", [] { return fmt("%i", 7); }, "7"},
    {"width", [] { return fmt("[%5d]", 42); }, "[   42]"},
    {"left", [] { return fmt("[%-5d]", 42); }, "[42   ]"},
    {"zeropad_negative", [] { return fmt("%05d", -42); }, "-0042"},
    {"plus", [] { return fmt("%+d %+d", 5, -5); }, "+5 -5"},
    {"space", [] { return fmt("% d", 5); }, " 5"},
    {"precision", [] { return fmt("%.3d", 5); }, "005"},
    // The kernel keeps zero padding with a precision (C would not).
    {"zeropad_with_precision", [] { return fmt(zeropad_precision_format, 42); }, "00000042"},
    {"u", [] { return fmt("%u", UINT_MAX); }, "4294967295"},
    {"x", [] { return fmt("%x %X", 255, 255); }, "ff FF"},
    {"alt_x", [] { return fmt("%#x %#X", 255, 255); }, "0xff 0XFF"},
    // The kernel prints the prefix for 0 too (C prints "0").
    {"alt_x_zero", [] { return fmt("%#x", 0); }, "0x0"},
    {"alt_x_width", [] { return fmt("%#06x", 15); }, "0x000f"},
    {"o", [] { return fmt("%o %#o %#o", 8, 8, 0); }, "10 010 0"},
    {"lx", [] { return fmt("%lx", 0xdeadbeefcafeUL); }, "deadbeefcafe"},
    {"llu", [] { return fmt("%llu", ULLONG_MAX); }, "18446744073709551615"},
    {"lld", [] { return fmt("%lld", LLONG_MIN); }, "-9223372036854775808"},
    {"zu_zd", [] { return fmt("%zu %zd", (size_t)123, (ssize_t)-5); }, "123 -5"},
    {"hh_h", [] { return fmt("%hhd %hhu %hd %hu", 255, 257, 65535, 65537); }, "-1 1 -1 1"},
    {"star_width", [] { return fmt("[%*d][%*d]", 4, 7, -4, 7); }, "[   7][7   ]"},
    {"s", [] { return fmt("%s", "abc"); }, "abc"},
    {"s_precision", [] { return fmt("%.2s|%.*s", "abc", 1, "xyz"); }, "ab|x"},
    // A negative precision from * counts as 0 in the kernel.
    {"s_negative_precision", [] { return fmt("[%.*s]", -1, "xyz"); }, "[]"},
    {"s_width", [] { return fmt("[%5s][%-5s]", "abc", "abc"); }, "[  abc][abc  ]"},
    {"s_null", [] { return fmt("%s", null_string); }, "(null)"},
    {"c", [] { return fmt("%c[%3c][%-3c]", 'A', 'b', 'c'); }, "A[  b][c  ]"},
    {"percent", [] { return fmt("100%%"); }, "100%"},
    {"px", [] { return fmt("%px", (void *)0x1234); }, "0000000000001234"},
    {"p_null", [] { return fmt("%p", (void *)nullptr); }, "          (null)"},
    {"ps", [] { return fmt("%ps", (void *)fake_text); }, "cow_request"},
    {"ps_inside", [] { return fmt("%ps", (void *)(fake_text + 0x3f)); }, "cow_request"},
    {"pf", [] { return fmt("%pf", (void *)fake_text); }, "cow_request"},
    {"pS", [] { return fmt("%pS", (void *)(fake_text + 0x10)); }, "cow_request+0x10/0x40"},
    {"ps_module", [] { return fmt("%ps", (void *)(fake_text + 0x100)); }, "mod_fn [zlvdriver]"},
    {"pS_module", [] { return fmt("%pS", (void *)(fake_text + 0x108)); }, "mod_fn+0x8/0x40 [zlvdriver]"},
    {"ps_unknown", [] { return fmt("%ps", (void *)0x12345); }, "0x12345"},
    {"ps_just_past_symbol", [] { return fmt("%ps", (void *)(fake_text + kFnSize)); },
     fmt("0x%lx", (unsigned long)(fake_text + kFnSize))},
    {"ps_width", [] { return fmt("[%15ps]", (void *)fake_text); }, "[    cow_request]"},
    // Every letter after %p belongs to the conversion.
    {"p_eats_letters", [] { return fmt("%psabc|", (void *)fake_text); }, "cow_request|"},
    // No safe way past an unsupported conversion: output stops there.
    {"n_stops", [] {
       int n = 0;
       std::string out = fmt("a%nb", &n);
       // The warning is claimed within the case itself, since the check in TearDown fails on one
       // that is left over.
       expect_warnings(1, "Please remove unsupported %n in format string");
       return out;
     }, "a"},
};

INSTANTIATE_TEST_SUITE_P(Printk, Format, ::testing::ValuesIn(format_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The hash must be repeatable for the same address, also through %pK, and differ for a
// neighbouring one. &x + 1 is a valid pointer to form and is never dereferenced.
TEST_F(PrintkTest, PlainPointersPrintAStableHashNotTheAddress) {
  int x;
  std::string hashed = fmt("%p", (void *)&x);
  std::string raw = fmt("%px", (void *)&x);
  ASSERT_EQ(hashed.size(), 16u);
  EXPECT_EQ(hashed.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The id fills the low 8 hex digits of the 16 printed, so the upper half is zeros.
  EXPECT_EQ(hashed.substr(0, 8), "00000000");  // a 32-bit id
  EXPECT_NE(hashed, raw);
  EXPECT_EQ(hashed, fmt("%p", (void *)&x));
  EXPECT_EQ(hashed, fmt("%pK", (void *)&x));
  EXPECT_NE(hashed, fmt("%p", (void *)(&x + 1)));
}

TEST_F(PrintkTest, SnprintfReportsFullLengthScnprintfWhatWasStored) {
  char buf[4];
  // Four bytes hold "abc" and the terminator. emu_snprintf still reports the 6 characters it
  // wanted to write, while scnprintf reports the 3 it stored.
  EXPECT_EQ(emu_snprintf(buf, sizeof(buf), "abcdef"), 6);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(scnprintf(buf, sizeof(buf), "abcdef"), 3);
  EXPECT_STREQ(buf, "abc");
  // A null buffer with size 0 is the way to measure a result: 12345 needs 5 characters. With the
  // same size scnprintf returns 0, as nothing was stored.
  EXPECT_EQ(emu_snprintf(nullptr, 0, "%d", 12345), 5);
  EXPECT_EQ(scnprintf(buf, 0, "%d", 12345), 0);
  // sprint_symbol takes no size, so the buffer must have the full KSYM_SYMBOL_LEN.
  char sym[KSYM_SYMBOL_LEN];
  EXPECT_EQ(sprint_symbol(sym, (unsigned long)(fake_text + 4)), (int)strlen("cow_request+0x4/0x40"));
  EXPECT_STREQ(sym, "cow_request+0x4/0x40");
  // The address is 4 bytes into mod_fn; this variant finds the symbol all the same and leaves the
  // offset out.
  sprint_symbol_no_offset(sym, (unsigned long)(fake_text + 0x104));
  EXPECT_STREQ(sym, "mod_fn [zlvdriver]");
}

// Every kernel-named formatting function, called by the name kernel code
// uses, knows the %p extensions: a handler written the kernel's ordinary way
// names the symbol.
std::string via_vsnprintf(const char *f, ...) {
  char buf[64];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof(buf), f, ap);
  va_end(ap);
  return buf;
}
// vsprintf has no bound, so the result must fit in 64 bytes with its terminator; the table below
// passes just the 11 characters of cow_request.
std::string via_vsprintf(const char *f, ...) {
  char buf[64];
  va_list ap;
  va_start(ap, f);
  vsprintf(buf, f, ap);
  va_end(ap);
  return buf;
}
std::string via_vscnprintf(const char *f, ...) {
  char buf[64];
  va_list ap;
  va_start(ap, f);
  vscnprintf(buf, sizeof(buf), f, ap);
  va_end(ap);
  return buf;
}

// Each case calls the function it is named after directly or through a via_ wrapper, which is
// needed where the function takes a va_list.
const format_case kernel_name_cases[] = {
    {"snprintf", [] {
       char buf[64];
       snprintf(buf, sizeof(buf), "%ps", (void *)fake_text);
       return std::string(buf);
     }, "cow_request"},
    {"sprintf", [] {
       char buf[64];
       sprintf(buf, "%pS", (void *)(fake_text + 8));
       return std::string(buf);
     }, "cow_request+0x8/0x40"},
    {"scnprintf", [] {
       char buf[64];
       scnprintf(buf, sizeof(buf), "%ps", (void *)(fake_text + 0x100));
       return std::string(buf);
     }, "mod_fn [zlvdriver]"},
    {"vsnprintf", [] { return via_vsnprintf("%ps", (void *)fake_text); }, "cow_request"},
    {"vsprintf", [] { return via_vsprintf("%ps", (void *)fake_text); }, "cow_request"},
    {"vscnprintf", [] { return via_vscnprintf("%ps", (void *)fake_text); }, "cow_request"},
    // The kernel's rules in the ordinary conversions too (C prints "0").
    {"snprintf_alt_x_zero", [] {
       char buf[16];
       snprintf(buf, sizeof(buf), "%#x", 0);
       return std::string(buf);
     }, "0x0"},
};

// A suite of its own, so that it can reuse the instantiation prefix and case type of Format with a
// different table.
class KernelNames : public PrintkTest, public ::testing::WithParamInterface<format_case> {};

TEST_P(KernelNames, FormatSymbols) { EXPECT_EQ(GetParam().run(), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Printk, KernelNames, ::testing::ValuesIn(kernel_name_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PrintkTest, SprintfReturnsTheLengthStored) {
  char buf[32];
  EXPECT_EQ(sprintf(buf, "zlv%d", 12), 5);
  EXPECT_STREQ(buf, "zlv12");
}

TEST_F(PrintkTest, KasprintfReturnsAnAccountedString) {
  // The string comes from kmalloc and belongs to the caller: it counts as one outstanding
  // allocation until kfree, and a missed kfree would fail TearDown.
  char *s = kasprintf(GFP_KERNEL, "zlv%d", 12);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "zlv12");
  EXPECT_EQ(emu::mem_outstanding(emu::mem_kind::kmalloc), 1u);
  kfree(s);
  // Makes the next allocation fail, which kasprintf must report as null.
  emu::fail_nth_alloc(1);
  EXPECT_EQ(kasprintf(GFP_KERNEL, "x"), nullptr);
}

// ---- warnings ----

// Warnings are kept apart from the log until a test takes them, so that no
// test passes through one unseen.
TEST_F(PrintkTest, WarningsAreKeptUntilTaken) {
  // WARN_ON returns its condition, so it can be used in an if. This one and the oversized kmalloc
  // below are the two warnings counted later.
  EXPECT_TRUE(WARN_ON(1 + 1 == 2));
  EXPECT_EQ(kmalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL), nullptr);
  // The same request with __GFP_NOWARN fails just as quietly as it asks to, so the count stays at
  // 2.
  EXPECT_EQ(kmalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL | __GFP_NOWARN), nullptr) << "not a warning";
  EXPECT_FALSE(WARN_ON(false));
  std::vector<std::string> w = emu::take_warnings();
  ASSERT_EQ(w.size(), 2u);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(w[0].rfind("WARNING: ", 0), 0u) << w[0];
  EXPECT_NE(w[0].find("WARN_ON(1 + 1 == 2)"), std::string::npos) << w[0];
  EXPECT_NE(w[1].find("kmalloc: size above KMALLOC_MAX_SIZE"), std::string::npos) << w[1];
  // log_contains compares whole lines, so the kept text and the logged line must be identical.
  EXPECT_TRUE(emu::log_contains("" + w[1])) << "and logged as it was kept";
  EXPECT_TRUE(emu::warnings().empty()) << "taken";
}

TEST_F(PrintkTest, ATestEndingWithAnUntakenWarningFails) {
  WARN_ON(true);
  // The macro catches the failure raised by the call and passes if its message contains the given
  // text, so this test succeeds because the check fails. The check also empties the list, or
  // TearDown would report the warning again.
  EXPECT_NONFATAL_FAILURE(expect_no_unexpected_warnings(), "1 unexpected warning(s):\n  WARNING: ");
  EXPECT_TRUE(emu::warnings().empty()) << "reported once";
}

// ---- levels and lines ----

TEST_F(PrintkTest, LevelsComeFromThePrefix) {
  // The returned length counts neither the level prefix nor the final newline.
  EXPECT_EQ(printk(KERN_ERR "%s: ERROR: Failed to initialize spbm slabs!\n", "zlv"),
            (int)strlen("zlv: ERROR: Failed to initialize spbm slabs!"));
  printk(KERN_INFO "%s: INFO: info\n", "zlv");
  printk(KERN_WARNING "warn\n");
  // A message without a prefix and one with KERN_DEFAULT end up at the same level,
  // log_default_level.
  printk("no level\n");
  printk(KERN_DEFAULT "default\n");
  printk(KERN_EMERG "emerg\n");
  printk(KERN_DEBUG "debug\n");
  std::vector<emu::log_line> expected = {
      {3, "zlv: ERROR: Failed to initialize spbm slabs!"},
      {6, "zlv: INFO: info"},
      {4, "warn"},
      {emu::log_default_level, "no level"},
      {emu::log_default_level, "default"},
      {0, "emerg"},
      {7, "debug"},
  };
  EXPECT_EQ(emu::log_lines(), expected);
}

TEST_F(PrintkTest, ContinuationJoinsTheOpenLine) {
  printk(KERN_INFO "a=%d", 1);
  printk(KERN_CONT " b=%d", 2);
  printk(KERN_CONT " c\n");
  printk(KERN_INFO "open");
  printk(KERN_ERR "closes it\n");  // not a continuation: the open line ends
  printk(KERN_CONT "orphan\n");    // nothing open: a line of its own
  printk(KERN_INFO "two\nlines\n");
  printk(KERN_INFO "left open");
  // A continuation keeps the level of the line it joins, while the orphan gets level 4. Both
  // halves of "two\nlines" keep level 6, and the last line is listed although it is still open.
  std::vector<emu::log_line> expected = {
      {6, "a=1 b=2 c"}, {6, "open"}, {3, "closes it"}, {4, "orphan"}, {6, "two"}, {6, "lines"}, {6, "left open"},
  };
  EXPECT_EQ(emu::log_lines(), expected);
  // The open line survives being read: the continuation extends it in place, still at level 6.
  printk(KERN_CONT " now closed\n");
  EXPECT_TRUE(emu::log_find(6, "left open now closed"));
}

TEST_F(PrintkTest, LongMessagesAreCut) {
  std::string longer(2000, 'x');
  printk(KERN_INFO "%s\n", longer.c_str());
  std::vector<emu::log_line> lines = emu::log_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The message must stay one line and lose its end; the bounds accept a length from 901 to 999
  // without fixing the exact limit.
  EXPECT_LT(lines[0].text.size(), 1000u);
  EXPECT_GT(lines[0].text.size(), 900u);
}

TEST_F(PrintkTest, MatchingHelpersMatchWholeLinesOrSubstrings) {
  printk(KERN_ERR "%s: ERROR: invalid default request fn (%s) instead of (%s)\n", "zlv", "printk",
         "blk_mq_make_request");
  printk(KERN_INFO "zlv: INFO: setting default request function\n");
  printk(KERN_INFO "zlv: INFO: setting default request function\n");
  EXPECT_TRUE(emu::log_contains("zlv: INFO: setting default request function"));
  // Repeated messages are stored separately, not folded into one.
  EXPECT_EQ(emu::log_count("zlv: INFO: setting default request function"), 2u);
  // The text lacks the last word of the printed line, so a whole-line match fails; log_count below
  // follows the same rule.
  EXPECT_FALSE(emu::log_contains("zlv: INFO: setting default request"));
  EXPECT_EQ(emu::log_count("setting default"), 0u);
  EXPECT_TRUE(emu::log_contains_substr("instead of (blk_mq_make_request)"));
  EXPECT_FALSE(emu::log_contains_substr("not printed"));
  EXPECT_TRUE(emu::log_find(3, "zlv: ERROR: invalid default request fn (printk) instead of (blk_mq_make_request)"));
  // The text matches but was printed at level 3; log_find requires both to agree.
  EXPECT_FALSE(emu::log_find(6, "zlv: ERROR: invalid default request fn (printk) instead of (blk_mq_make_request)"));
  EXPECT_NE(emu::log_dump().find("<6>zlv: INFO: setting default request function\n"), std::string::npos);
  emu::log_clear();
  EXPECT_TRUE(emu::log_lines().empty());
  EXPECT_FALSE(emu::log_contains("zlv: INFO: setting default request function"));
}

TEST_F(PrintkTest, MarkGivesTheLinesOfOneStep) {
  printk(KERN_INFO "before\n");
  // The mark is a position in the log, so a test can look at one step without clearing what came
  // before.
  uint64_t mark = emu::log_mark();
  EXPECT_TRUE(emu::log_since(mark).empty());
  printk(KERN_INFO "step %d\n", 1);
  printk(KERN_ERR "step %d\n", 2);
  EXPECT_EQ(emu::log_since(mark), (std::vector<emu::log_line>{{6, "step 1"}, {3, "step 2"}}));
  EXPECT_EQ(emu::log_texts_since(mark), (std::vector<std::string>{"step 1", "step 2"}));
  // A mark taken before a clear stays usable: it yields what was printed after the clear and
  // nothing older.
  emu::log_clear();
  printk(KERN_INFO "after clear\n");
  EXPECT_EQ(emu::log_texts_since(mark), (std::vector<std::string>{"after clear"}));
}

TEST_F(PrintkTest, RingKeepsTheNewestLines) {
  const size_t extra = 10;
  for (size_t i = 0; i < emu::log_capacity + extra; i++)
    printk(KERN_INFO "line %zu\n", i);
  std::vector<emu::log_line> lines = emu::log_lines();
  ASSERT_EQ(lines.size(), emu::log_capacity);
  EXPECT_EQ(lines.front().text, "line " + std::to_string(extra));
  EXPECT_EQ(lines.back().text, "line " + std::to_string(emu::log_capacity + extra - 1));
}

TEST_F(PrintkTest, EchoWritesCompletedLinesToStderr) {
  testing::internal::CaptureStderr();
  emu::log_echo(true);
  printk(KERN_ERR "echoed %d\n", 1);
  // Stays open while echo is on. By the time " back" completes it, echo is off, so no part of it
  // reaches stderr.
  printk(KERN_INFO "held");
  emu::log_echo(false);
  printk(KERN_CONT " back\n");
  printk(KERN_INFO "not echoed\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "<3>echoed 1\n");
}

}  // namespace

namespace {

// The sink sees every line as it completes (continuations joined, lines
// split at newlines), in order, until it is taken away.
TEST_F(PrintkTest, TheLogSinkGetsEachCompletedLineInOrderUntilRemoved) {
  std::vector<emu::log_line> seen;
  // The sink holds a reference to seen, so it must be removed before seen goes out of scope.
  emu::log_set_sink([&seen](const emu::log_line &l) { seen.push_back(l); });
  printk(KERN_INFO "first %d\n", 1);
  printk(KERN_ERR "two\nlines\n");
  printk(KERN_WARNING "joined ");
  // The three are "first 1", "two" and "lines": one printk with an inner newline calls the sink
  // twice.
  EXPECT_EQ(seen.size(), 3u) << "a line still open is not given yet";
  printk(KERN_CONT "here\n");
  // Removing the sink stops the calls but not the logging, so "after" is missing from seen and
  // still found in the log.
  emu::log_set_sink(nullptr);
  printk(KERN_INFO "after\n");
  EXPECT_EQ(seen, (std::vector<emu::log_line>{{6, "first 1"}, {3, "two"}, {3, "lines"}, {4, "joined here"}}));
  EXPECT_TRUE(emu::log_contains("after"));
}

}  // namespace
