/*
 * Tests the helpers crash-time code builds on: status texts, byte order, checked addresses, memory
 * reads, string functions, buffered output and system facts. The memory reads run twice, once per
 * way of reading, through the parameter of TaskRead. Expected values come from tables, from the
 * standard functions or from the host itself. Output is checked by sending it through a pipe and
 * reading it back.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crashcapture/AsyncSafe.h"
#include "crashcapture/internal/TaskMemory.h"

namespace {

using namespace cx;

TEST(AsyncStatus, MessagesCoverEveryCodeAndNothingElse) {
  EXPECT_STREQ(status_message(status_ok), "No error");
  EXPECT_STREQ(status_message(status_output_error), "Output file can not be opened (or written to)");
  EXPECT_STREQ(status_message(status_invalid_data), "The input data is in an unknown or invalid format.");
  // 10 and -1 lie outside the known codes on either side and must give the fallback text.
  EXPECT_STREQ(status_message(10), "Unhandled error code");
  EXPECT_STREQ(status_message(-1), "Unhandled error code");
}

TEST(ByteOrder, NativeKeepsAndSwappedReverses) {
  EXPECT_EQ(byte_order_native()->swap32(0x11223344u), 0x11223344u);
  EXPECT_EQ(byte_order_swapped()->swap16(0x1122), 0x2211);
  EXPECT_EQ(byte_order_swapped()->swap32(0x11223344u), 0x44332211u);
  EXPECT_EQ(byte_order_swapped()->swap64(0x0102030405060708ull), 0x0807060504030201ull);
}

TEST(CheckedAddressAdd, RefusesWrapBothWays) {
  struct Case {
    uint64_t base;
    int64_t offset;
    bool ok;
    // 0xFFF - 0x1000 would fall below zero and is refused, while 0x1000 - 0x1000 gives exactly 0.
    // UINT64_MAX plus INT64_MIN is fine and leaves 2^63 - 1, which also covers the one offset
    // whose negation does not fit int64_t.
    uint64_t sum;
  } cases[] = {
      {UINT64_MAX, 1, false, 0},  {0x1000, -0x1000, true, 0},
      {0xFFF, -0x1000, false, 0}, {UINT64_MAX - 1, 1, true, UINT64_MAX},
      {5, INT64_MIN, false, 0},   {UINT64_MAX, INT64_MIN, true, UINT64_MAX - (uint64_t{1} << 63)},
  };
  for (const Case& c : cases) {
    // 77 is a marker: a refused addition must leave the result untouched.
    uint64_t sum = 77;
    EXPECT_EQ(checkedAddressAdd(c.base, c.offset, &sum), c.ok) << c.base << " " << c.offset;
    EXPECT_EQ(sum, c.ok ? c.sum : 77u);
  }
}

// A page that is readable, one that is mapped but protected, and one that is
// not mapped at all, in a row.
struct ThreePages {
  long page = sysconf(_SC_PAGESIZE);
  uint8_t* base = nullptr;
  ThreePages() {
    base = static_cast<uint8_t*>(mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // Each byte holds the low 8 bits of its offset, so a test can tell from a value where it was
    // read.
    for (long i = 0; i < page; ++i) base[i] = static_cast<uint8_t>(i);
    mprotect(base + page, page, PROT_NONE);
    munmap(base + 2 * page, page);
  }
  // Only two pages are left to unmap; the third went back in the constructor, and its address may
  // belong to another mapping by now.
  ~ThreePages() { munmap(base, 2 * page); }
  uint64_t at(long offset) const { return reinterpret_cast<uint64_t>(base) + offset; }
};

// The parameter chooses the way of reading: true for the pipe, false for process_vm_readv. The
// switch outlives a test, so TearDown sets it back for those that follow.
class TaskRead : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { internal::task_memory_use_pipe(GetParam()); }
  void TearDown() override { internal::task_memory_use_pipe(false); }
};

TEST_P(TaskRead, TellsUnmappedFromProtected) {
  ThreePages pages;
  uint8_t out[16] = {};
  // Base 0 and offset 8 read bytes 8 to 15 of the page, hence the 8 and 15 below.
  EXPECT_EQ(task_memcpy_checked(task_self(), pages.at(0), 8, out, 8), status_ok);
  EXPECT_EQ(out[0], 8);
  EXPECT_EQ(out[7], 15);
  EXPECT_EQ(task_memcpy_checked(task_self(), pages.at(pages.page), 0, out, 4), status_access_denied);
  EXPECT_EQ(task_memcpy_checked(task_self(), pages.at(2 * pages.page), 0, out, 4), status_not_found);
  // A range that starts readable and runs into the protected page.
  EXPECT_EQ(task_memcpy_checked(task_self(), pages.at(pages.page - 4), 0, out, 8), status_access_denied);
  EXPECT_EQ(task_memcpy_checked(task_self(), 0, 0, out, 4), status_not_found);
  // The start is a valid number but four bytes from UINT64_MAX - 1 run past the end of the address
  // space. In the next line base plus offset already wraps.
  EXPECT_EQ(task_memcpy_checked(task_self(), UINT64_MAX - 1, 0, out, 4), status_no_memory);
  EXPECT_EQ(task_memcpy_checked(task_self(), UINT64_MAX, 1, out, 1), status_no_memory);
  EXPECT_NE(task_read_raw(task_self(), pages.at(2 * pages.page), out, 4), 0);
}

TEST_P(TaskRead, ConvertsThroughTheByteOrder) {
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint64_t base = reinterpret_cast<uint64_t>(bytes);
  uint8_t b = 0;
  uint16_t h = 0;
  uint32_t w = 0;
  uint64_t q = 0;
  EXPECT_EQ(task_read_u8(task_self(), base, 7, &b), status_ok);
  // Swapping on a little-endian host reads the bytes as big-endian: 1, 2 become 0x0102. The native
  // read of all eight gives 0x0807060504030201.
  EXPECT_EQ(task_read_u16(task_self(), byte_order_swapped(), base, 0, &h), status_ok);
  EXPECT_EQ(task_read_u32(task_self(), byte_order_swapped(), base, 0, &w), status_ok);
  EXPECT_EQ(task_read_u64(task_self(), byte_order_native(), base, 0, &q), status_ok);
  EXPECT_EQ(b, 8);
  EXPECT_EQ(h, 0x0102);
  EXPECT_EQ(w, 0x01020304u);
  EXPECT_EQ(q, 0x0807060504030201ull);
}

TEST_P(TaskRead, CopiesRangesLongerThanOneBatch) {
  // 1 MiB, read from offset 3, so 1'048'573 bytes are copied. Neighbouring bytes differ by 7,
  // which makes a copy shifted by one byte show.
  std::vector<uint8_t> big(1 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> out(big.size() - 3);
  ASSERT_EQ(task_memcpy_checked(task_self(), reinterpret_cast<uint64_t>(big.data()), 3, out.data(), out.size()),
            status_ok);
  EXPECT_EQ(std::memcmp(out.data(), big.data() + 3, out.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Methods, TaskRead, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Pipe" : "VmReadv"; });

TEST(SafeStrings, CompareLikeTheStandardOnes) {
  struct Case {
    const char* a;
    const char* b;
    size_t n;
  } cases[] = {{"abc", "abc", 3}, {"abc", "abd", 3}, {"abc", "ab", 3}, {"", "x", 1},
               {"\xff", "a", 1},  {"abX", "abY", 2}, {"a", "b", 0}};
  for (const Case& c : cases) {
    // The standard fixes only the sign of a comparison, not its size, so only signs are compared.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    // The "\xff" case needs characters compared as unsigned: 0xff is above 'a', but as a signed
    // char it would be below.
    EXPECT_EQ(sign(safe_strcmp(c.a, c.b)), sign(std::strcmp(c.a, c.b))) << c.a << " " << c.b;
    EXPECT_EQ(sign(safe_strncmp(c.a, c.b, c.n)), sign(std::strncmp(c.a, c.b, c.n))) << c.a << " " << c.b;
  }
  char buffer[8];
  EXPECT_EQ(safe_memset(buffer, 'x', 7), buffer);
  buffer[7] = 0;
  EXPECT_STREQ(buffer, "xxxxxxx");
  // Copies five characters without a terminator; the two x after them and the 0 at index 7 stay,
  // giving a length of 7.
  safe_memcpy(buffer, "hytte", 5);
  EXPECT_STREQ(buffer, "hyttexx");
  EXPECT_EQ(safe_strlen(buffer), 7u);
}

// Nothing reads while a test writes, so the output must fit the pipe's own buffer or the write
// would block.
struct Pipe {
  int fds[2];
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
  std::string drain() {
    // read reports the end only when no write end is open; without this close the loop would wait
    // forever. The -1 keeps the destructor from closing it again.
    close(fds[1]);
    fds[1] = -1;
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }
};

TEST(BufferedFile, LimitIsCountedBeforeWriting) {
  Pipe p;
  buffered_file f;
  buffered_file_init(&f, p.fds[1], 10);
  EXPECT_TRUE(buffered_file_append(&f, "abcdef", 6));
  EXPECT_TRUE(buffered_file_append(&f, "ghij", 4));
  // 6 + 4 bytes reach the limit of 10 exactly and are accepted; one more would make 11 and is
  // refused before a byte of it is stored.
  EXPECT_FALSE(buffered_file_append(&f, "k", 1));
  EXPECT_EQ(f.total, 10u);
  EXPECT_TRUE(buffered_file_flush(&f));
  EXPECT_EQ(p.drain(), "abcdefghij");
}

TEST(BufferedFile, GathersSmallWritesAndPassesLargeOnes) {
  Pipe p;
  buffered_file f;
  // A limit of 0 means none. The sizes rely on a buffer that holds 200 bytes but not 300: the
  // first 300 bypass it, and 200 + 100 force a flush.
  buffered_file_init(&f, p.fds[1], 0);
  std::string big(300, 'B');
  EXPECT_TRUE(buffered_file_append(&f, big.data(), big.size()));
  EXPECT_EQ(f.buffered, 0u);  // written straight through
  std::string first(200, '1'), second(100, '2');
  EXPECT_TRUE(buffered_file_append(&f, first.data(), first.size()));
  EXPECT_EQ(f.buffered, 200u);
  EXPECT_TRUE(buffered_file_append(&f, second.data(), second.size()));
  EXPECT_EQ(f.buffered, 100u);  // the 200 were flushed first
  EXPECT_EQ(f.total, 0u);       // not counted without a limit
  EXPECT_TRUE(buffered_file_close(&f));
  p.fds[1] = -1;  // closed by buffered_file_close: reading now ends at the end
  std::string all;
  char buf[1024];
  ssize_t n;
  while ((n = read(p.fds[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(all, big + first + second);
}

TEST(BufferedFile, FailedWritesFail) {
  buffered_file f;
  buffered_file_init(&f, -1, 0);
  // A single byte only goes into the buffer, so the bad descriptor is not noticed until the flush.
  // The 300 bytes below need a write at once and fail in the append itself.
  EXPECT_TRUE(buffered_file_append(&f, "x", 1));
  EXPECT_FALSE(buffered_file_flush(&f));
  std::string big(300, 'B');
  EXPECT_FALSE(buffered_file_append(&f, big.data(), big.size()));
  EXPECT_LT(write_all(-1, "x", 1), 0);
}

TEST(Utf8Prefix, StopsAtTheFirstIncompleteOrInvalidSequence) {
  struct Case {
    std::string text;
    size_t expected;
  } cases[] = {
      {"ab\xC3", 2},
      {"\xEF\xBB\xBFx", 4},
      {std::string("abc\0def", 7), 3},
      {"\xC3\xA6rfugl", 7},
      {"f\xE2\x82\xAC!", 5},
      {"\xF0\x9F\x8F\x94", 4},
      {"a\x80", 1},
      {"a\xC3(", 1},
      {"\xF8\x88\x80\x80\x80", 0},
      {"\xEF\xBB", 0},
      {"", 0},
  };
  // The result counts bytes, not characters: "f", the three-byte euro sign and "!" make 5. A lead
  // byte without its continuation is left out, a zero byte ends the prefix although the given size
  // goes on, and the five-byte form starting with 0xF8 counts as invalid.
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_valid_prefix_length(c.text.data(), c.text.size()), c.expected) << c.text;
  }
  EXPECT_EQ(utf8_valid_prefix_length_cstr("Fl\xC3\xA5m"), 5u);
}

TEST(SystemInformation, AnswersFromTheHostFacts) {
  utsname u;
  ASSERT_EQ(uname(&u), 0);
  struct Case {
    const char* name;
    const char* expected;
  } strings[] = {{"hw.machine", u.machine}, {"kern.osrelease", u.release}, {"kern.osversion", u.version}};
  for (const Case& c : strings) {
    // The string is the caller's own copy, to be released with free; an unknown name gives null.
    char* value = sysctl_string_copy(c.name);
    ASSERT_NE(value, nullptr) << c.name;
    EXPECT_STREQ(value, c.expected);
    std::free(value);
  }
  EXPECT_EQ(sysctl_string_copy("kern.nonesuch"), nullptr);
  int32_t n = 0;
  EXPECT_TRUE(sysctl_int32("hw.logicalcpu_max", &n));
  EXPECT_GE(n, 1);
  EXPECT_TRUE(sysctl_int32("sysctl.proc_native", &n));
  EXPECT_EQ(n, 1);
#if defined(__x86_64__)
  EXPECT_TRUE(sysctl_int32("hw.cputype", &n));
  EXPECT_EQ(n, 0x01000007);
#endif
  EXPECT_FALSE(sysctl_int32("hw.nonesuch", &n));
}

TEST(CurrentThread, IsTheKernelThreadId) { EXPECT_EQ(current_thread_port(), gettid()); }

}  // namespace
