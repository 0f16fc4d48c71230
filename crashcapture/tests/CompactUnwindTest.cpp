#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "MachOLoader.h"
#include "crashcapture/CompactUnwind.h"
#include "crashcapture/DwarfUnwind.h"
#include "crashcapture/FrameCursor.h"
#include "crashcapture/ImageList.h"
#include "crashcapture/MachOImage.h"

namespace {

using namespace cx;

std::string fixture(const std::string& name) { return std::string(CRASHCAPTURE_FIXTURES) + "/" + name; }

// What llvm-objdump --unwind-info lists.
struct Listing {
  uint32_t header[7] = {};
  std::vector<uint32_t> common;
  std::vector<std::pair<uint32_t, uint32_t>> entries;  // function offset, encoding
};

Listing readListing(const std::string& path) {
  Listing l;
  std::ifstream in(path);
  std::string line;
  const char* const fields[] = {"Version:",
                                "Common encodings array section offset:",
                                "Number of common encodings in array:",
                                "Personality function array section offset:",
                                "Number of personality functions in array:",
                                "Index array section offset:",
                                "Number of indices in array:"};
  while (std::getline(in, line)) {
    for (int i = 0; i < 7; ++i) {
      auto at = line.find(fields[i]);
      if (at != std::string::npos) l.header[i] = std::stoul(line.substr(at + strlen(fields[i])), nullptr, 16);
    }
    if (line.find("encoding[") != std::string::npos && line.find("function offset") == std::string::npos) {
      l.common.push_back(std::stoul(line.substr(line.find(": ") + 2), nullptr, 16));
    }
    auto fo = line.find("function offset=");
    auto enc = line.find("]=0x");
    if (fo != std::string::npos && enc != std::string::npos) {
      l.entries.emplace_back(std::stoul(line.substr(fo + 16), nullptr, 16),
                             std::stoul(line.substr(enc + 2), nullptr, 16));
    }
  }
  return l;
}

// A fixture laid out in memory, with its record and its mapped table.
class Loaded {
 public:
  explicit Loaded(const std::string& name) : image_(fixture(name + ".dylib")) {
    std::memset(&record_, 0, sizeof record_);
    EXPECT_EQ(image_record_init(&record_, task_self(), image_.header(), name.c_str()), status_ok);
    EXPECT_EQ(macho_map_section(&record_, "__TEXT", "__unwind_info", &section_), status_ok);
  }
  ~Loaded() {
    mapped_memory_free(&section_);
    image_record_free(&record_);
  }
  image_record* record() { return &record_; }
  const mapped_memory* section() const { return &section_; }
  uint64_t header() const { return image_.header(); }
  machotest::LoadedImage& image() { return image_; }

 private:
  machotest::LoadedImage image_;
  image_record record_;
  mapped_memory section_ = {};
};

TEST(CompactUnwind, TablesAgreeWithTheObjectDumper) {
  for (const char* name : {"climb-x86_64", "climb-arm64", "trail-x86_64", "trail-arm64"}) {
    SCOPED_TRACE(name);
    Listing listing = readListing(fixture(std::string(name) + ".unwind.txt"));
    ASSERT_FALSE(listing.entries.empty());
    Loaded loaded(name);
    compact_unwind_reader reader;
    ASSERT_EQ(compact_unwind_reader_init(&reader, loaded.section(), loaded.record()->cpu_type), status_ok);
    const compact_unwind_header& h = reader.header;
    EXPECT_EQ(h.version, listing.header[0]);
    EXPECT_EQ(h.common_encodings_offset, listing.header[1]);
    EXPECT_EQ(h.common_encodings_count, listing.header[2]);
    EXPECT_EQ(h.index_offset, listing.header[5]);
    EXPECT_EQ(h.index_count, listing.header[6]);
    for (size_t i = 0; i < listing.entries.size(); ++i) {
      auto [function, encoding] = listing.entries[i];
      // The function's first byte selects it, and so does a byte inside it.
      for (uint32_t pc : {function, function + 1}) {
        if (i + 1 < listing.entries.size() && pc >= listing.entries[i + 1].first) continue;
        uint32_t foundFunction = 0, foundEncoding = 0;
        ASSERT_EQ(compact_unwind_reader_find(&reader, pc, &foundFunction, &foundEncoding), status_ok) << pc;
        EXPECT_EQ(foundFunction, function);
        EXPECT_EQ(foundEncoding, encoding);
      }
    }
    uint32_t f, e;
    EXPECT_EQ(compact_unwind_reader_find(&reader, listing.entries.front().first - 1, &f, &e), status_not_found);
  }
}

TEST(CompactUnwind, Decoding) {
  constexpr int32_t N = kCompactNoRegister;
  struct Case {
    uint32_t cpu;
    uint32_t encoding;
    async_status status;
    uint32_t kind;
    int64_t stackOffset;
    uint32_t adjust;
    int32_t returnRegister;
    std::vector<int32_t> registers;
  };
  const Case cases[] = {
      // ARM64: frame with the x27/x28 and x19/x20 pairs; frameless 48 bytes; DWARF.
      {kCPUTypeARM64, 0x04000011, status_ok, compact_frame, -32, 0, N, {31, 30, 23, 22}},
      {kCPUTypeARM64, 0x02003000, status_ok, compact_frameless, 48, 0, 32, {}},
      {kCPUTypeARM64, 0x03000000, status_ok, compact_dwarf, 0, 0, N, {}},
      {kCPUTypeARM64, 0x01000000, status_not_supported, 0, 0, 0, N, {}},
      {kCPUTypeARM64, 0, status_ok, compact_none, 0, 0, N, {}},
      // x86-64, from the fixture: six registers pushed, 80 bytes; the size in
      // the code at offset 4, plus 16; a frame with rbx and r14.
      {kCPUTypeX86_64, 0x020a1800, status_ok, compact_frameless, 80, 0, N, {4, 13, 14, 15, 16, 1}},
      {kCPUTypeX86_64, 0x03044400, status_ok, compact_frameless_indirect, 4, 16, N, {4}},
      {kCPUTypeX86_64, 0x01020021, status_ok, compact_frame, -16, 0, N, {4, 15}},
      {kCPUTypeX86_64, 0x01010007, status_invalid_argument, 0, 0, 0, N, {}},
      {kCPUTypeX86_64, 0x04001234, status_ok, compact_dwarf, 0x1234, 0, N, {}},
      {kCPUTypeX86_64, 0x05000000, status_not_supported, 0, 0, 0, N, {}},
      // x86: 4-byte slots, its own register numbering.
      {kCPUTypeX86, 0x01010001, status_ok, compact_frame, -4, 0, N, {6}},
      {kCPUTypeX86, 0x02021400, status_ok, compact_frameless, 8, 0, N, {6, 5, 4, 8, 7}},
      {kCPUTypeARM, 0x04000011, status_not_supported, 0, 0, 0, N, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.cpu << " " << c.encoding);
    compact_unwind_entry entry;
    ASSERT_EQ(compact_unwind_decode(&entry, c.cpu, c.encoding), c.status);
    if (c.status != status_ok) continue;
    EXPECT_EQ(compact_unwind_entry_kind(&entry), c.kind);
    EXPECT_EQ(compact_unwind_entry_stack_offset(&entry), c.stackOffset);
    EXPECT_EQ(compact_unwind_entry_stack_adjust(&entry), c.adjust);
    EXPECT_EQ(compact_unwind_entry_return_register(&entry), c.returnRegister);
    std::vector<int32_t> registers(compact_unwind_entry_register_count(&entry));
    compact_unwind_entry_copy_registers(&entry, registers.data());
    EXPECT_EQ(registers, c.registers);
  }
}

TEST(CompactUnwind, Permutations) {
  uint32_t r[6];
  ASSERT_EQ(permutation_decode(0, 3, r), status_ok);
  EXPECT_EQ(std::vector<uint32_t>(r, r + 3), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(permutation_decode(0, 7, r), status_invalid_argument);
  // Every arrangement of 1 ... 6 taken `count` at a time goes there and back.
  for (uint32_t count = 1; count <= 6; ++count) {
    std::vector<uint32_t> numbers = {1, 2, 3, 4, 5, 6};
    do {
      uint32_t p = permutation_encode(numbers.data(), count);
      ASSERT_EQ(permutation_decode(p, count, r), status_ok);
      EXPECT_EQ(std::vector<uint32_t>(r, r + count), std::vector<uint32_t>(numbers.begin(), numbers.begin() + count));
      EXPECT_LT(p, 1024u);
    } while (std::next_permutation(numbers.begin(), numbers.end()));
  }
}

// A table built in code: a regular page, and a compressed one with
// page-local encodings.
struct Table {
  std::vector<uint32_t> words;
  void put(uint32_t v) { words.push_back(v); }
  void put16(uint16_t a, uint16_t b) { put(uint32_t{a} | (uint32_t{b} << 16)); }
};

async_status findIn(const std::vector<uint32_t>& words, uint32_t pc, uint32_t* function, uint32_t* encoding,
                    async_status* init = nullptr, uint32_t cpu = kCPUTypeARM64) {
  mapped_memory section;
  async_status st =
      task_map_memory(&section, task_self(), reinterpret_cast<uint64_t>(words.data()), words.size() * 4, true);
  if (st != status_ok) return st;
  compact_unwind_reader reader;
  st = compact_unwind_reader_init(&reader, &section, cpu);
  if (init != nullptr) *init = st;
  if (st == status_ok) st = compact_unwind_reader_find(&reader, pc, function, encoding);
  mapped_memory_free(&section);
  return st;
}

TEST(CompactUnwind, RegularAndCompressedPages) {
  const uint32_t kCommon = 0x04000001, kRegular1 = 0x02001000, kRegular2 = 0x02002000, kLocal = 0x04000010;
  Table t;
  // Header (28 bytes): version, common at 28 (1), personalities none, index at 32 (3 entries).
  for (uint32_t w : {1u, 28u, 1u, 32u, 0u, 32u, 3u}) t.put(w);
  t.put(kCommon);                      // 28
  t.put(0x1000), t.put(68), t.put(0);  // 32: index 0 -> regular page at 68
  t.put(0x1100), t.put(92), t.put(0);  // 44: index 1 -> compressed page at 92
  t.put(0x2000), t.put(0), t.put(0);   // 56: sentinel
  // 68: regular page, entries at +8, two of them.
  t.put(2), t.put16(8, 2);
  t.put(0x1000), t.put(kRegular1), t.put(0x1040), t.put(kRegular2);
  // 92: compressed page, entries at +12 (two), local encodings at +20 (one).
  t.put(3), t.put16(12, 2), t.put16(20, 1);
  t.put((1u << 24) | 0x00), t.put((0u << 24) | 0x40);  // local encoding 0, then the common one
  t.put(kLocal);

  struct Case {
    uint32_t pc;
    async_status status;
    uint32_t function, encoding;
  };
  for (const Case& c : {Case{0x0FFF, status_not_found, 0, 0}, Case{0x1000, status_ok, 0x1000, kRegular1},
                        Case{0x103F, status_ok, 0x1000, kRegular1}, Case{0x1040, status_ok, 0x1040, kRegular2},
                        Case{0x1100, status_ok, 0x1100, kLocal}, Case{0x1140, status_ok, 0x1140, kCommon},
                        Case{0x5000, status_ok, 0x1140, kCommon}}) {
    SCOPED_TRACE(c.pc);
    uint32_t f = 0, e = 0;
    ASSERT_EQ(findIn(t.words, c.pc, &f, &e), c.status);
    if (c.status != status_ok) continue;
    EXPECT_EQ(f, c.function);
    EXPECT_EQ(e, c.encoding);
  }
  // Broken tables.
  uint32_t f, e;
  std::vector<uint32_t> badLocal = t.words;
  badLocal[92 / 4 + 3] = (2u << 24);  // a page-local index past the page's encodings
  EXPECT_EQ(findIn(badLocal, 0x1100, &f, &e), status_invalid_argument);
  std::vector<uint32_t> badKind = t.words;
  badKind[68 / 4] = 7;
  EXPECT_EQ(findIn(badKind, 0x1000, &f, &e), status_invalid_argument);
  std::vector<uint32_t> badIndex = t.words;
  badIndex[6] = 1000;  // more index entries than the section holds
  EXPECT_EQ(findIn(badIndex, 0x1000, &f, &e), status_invalid_argument);
  async_status init;
  std::vector<uint32_t> version2 = t.words;
  version2[0] = 2;
  findIn(version2, 0x1000, &f, &e, &init);
  EXPECT_EQ(init, status_not_supported);
  findIn(std::vector<uint32_t>(t.words.begin(), t.words.begin() + 6), 0x1000, &f, &e, &init);
  EXPECT_EQ(init, status_invalid_argument);
  findIn(t.words, 0x1000, &f, &e, &init, kCPUTypeARM);
  EXPECT_EQ(init, status_not_supported);
}

TEST(CompactUnwind, ApplyingArm64Entries) {
  uint64_t stack[16];
  for (int i = 0; i < 16; ++i) stack[i] = 0x1000 + i;
  const uint64_t F = reinterpret_cast<uint64_t>(&stack[8]);
  task_memory memory = {task_self(), nullptr};
  thread_state current, caller;
  thread_state_init(&current, kCPUTypeARM64);
  thread_state_set_reg(&current, kRegPC, 0x100004000);
  thread_state_set_reg(&current, kRegFP, F);
  thread_state_set_reg(&current, kRegSP, F - 64);
  thread_state_set_reg(&current, 32, 0x100008888);  // lr

  compact_unwind_entry frame;
  compact_unwind_decode(&frame, kCPUTypeARM64, 0x04000011);
  ASSERT_EQ(compact_unwind_apply(&memory, 0x100004000, &current, &frame, &caller), status_ok);
  EXPECT_EQ(thread_state_get_reg(&caller, 31), stack[4]);  // x28 at F - 32
  EXPECT_EQ(thread_state_get_reg(&caller, 22), stack[7]);  // x19 at F - 8
  EXPECT_EQ(thread_state_get_reg(&caller, kRegFP), stack[8]);
  EXPECT_EQ(thread_state_get_reg(&caller, kRegPC), stack[9]);
  EXPECT_EQ(thread_state_get_reg(&caller, kRegSP), F + 16);

  compact_unwind_entry frameless;
  compact_unwind_decode(&frameless, kCPUTypeARM64, 0x02003000);
  ASSERT_EQ(compact_unwind_apply(&memory, 0x100004000, &current, &frameless, &caller), status_ok);
  EXPECT_EQ(thread_state_get_reg(&caller, kRegSP), F - 64 + 48);
  EXPECT_EQ(thread_state_get_reg(&caller, kRegPC), 0x100008888u);
  EXPECT_TRUE(caller.pc_is_return_address);

  thread_state_clear_reg(&current, 32);
  EXPECT_EQ(compact_unwind_apply(&memory, 0x100004000, &current, &frameless, &caller), status_not_found);
  compact_unwind_entry dwarf;
  compact_unwind_decode(&dwarf, kCPUTypeARM64, 0x03000000);
  EXPECT_EQ(compact_unwind_apply(&memory, 0x100004000, &current, &dwarf, &caller), status_not_supported);
}

// The frame readers on the fixtures laid out in memory: each x86-64 shape
// gives the caller's frame from a stack laid out by hand as the function's
// code lays it out.
class OnTheFixtures : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(image_list_init(&images, task_self())); }
  void TearDown() override { image_list_destroy(&images); }
  void add(Loaded& loaded, const char* name) { ASSERT_EQ(image_list_add(&images, loaded.header(), name), status_ok); }
  image_list images;
  task_memory memory = {task_self(), nullptr};
};

TEST_F(OnTheFixtures, X86_64Frames) {
  Loaded loaded("climb-x86_64");
  add(loaded, "climb-x86_64.dylib");
  const uint64_t base = loaded.header();  // function offsets count from the header
  std::vector<uint64_t> stack(1024, 0);
  const uint64_t S = reinterpret_cast<uint64_t>(stack.data());
  auto word = [&](uint64_t address) -> uint64_t& { return stack[(address - S) / 8]; };
  const frame_reader compact[] = {compact_unwind_frame_reader};
  auto step = [&](uint64_t pcOffset, uint64_t sp, uint64_t fp, thread_state* caller) {
    thread_state current;
    thread_state_init(&current, kCPUTypeX86_64);
    thread_state_set_reg(&current, kRegPC, base + pcOffset);
    thread_state_set_reg(&current, kRegSP, sp);
    thread_state_set_reg(&current, kRegFP, fp);
    frame_cursor cursor;
    frame_cursor_init(&cursor, task_self(), &current, &images);
    frame_cursor_next_with_readers(&cursor, compact, 1);
    frame_status st = frame_cursor_next_with_readers(&cursor, compact, 1);
    *caller = cursor.current_frame;
    return st;
  };
  thread_state caller;

  // saves_five after its prologue: 24 bytes of locals, then rbx, r12-r15, rbp, the return address.
  const uint64_t regs[] = {4, 13, 14, 15, 16, 1};
  for (uint64_t i = 0; i < 6; ++i) word(S + 24 + 8 * i) = 0xA0 + i;
  word(S + 72) = 0x7f0000001234;
  ASSERT_EQ(step(0x100e, S, 0, &caller), frame_success);
  EXPECT_EQ(thread_state_get_reg(&caller, kRegSP), S + 80);
  EXPECT_EQ(thread_state_get_reg(&caller, kRegPC), 0x7f0000001234u);
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(thread_state_get_reg(&caller, regs[i]), 0xA0u + i) << regs[i];

  // big_frame: the size, 4016, is read from its "subq $4016, %rsp"; rbx and the return address above.
  word(S + 4016) = 0xBB;
  word(S + 4024) = 0x7f0000005678;
  ASSERT_EQ(step(0x10f8, S, 0, &caller), frame_success);
  EXPECT_EQ(thread_state_get_reg(&caller, kRegSP), S + 4032);
  EXPECT_EQ(thread_state_get_reg(&caller, kRegPC), 0x7f0000005678u);
  EXPECT_EQ(thread_state_get_reg(&caller, 4), 0xBBu);

  // dynamic_frame: rbp frame with r14 and rbx below the saved rbp.
  const uint64_t F = S + 512;
  word(F) = S + 800;
  word(F + 8) = 0x7f000000abcd;
  word(F - 8) = 0xE14;
  word(F - 16) = 0xEB0;
  ASSERT_EQ(step(0x1160, S, F, &caller), frame_success);
  EXPECT_EQ(thread_state_get_reg(&caller, kRegFP), S + 800);
  EXPECT_EQ(thread_state_get_reg(&caller, kRegPC), 0x7f000000abcdu);
  EXPECT_EQ(thread_state_get_reg(&caller, kRegSP), F + 16);
  EXPECT_EQ(thread_state_get_reg(&caller, 15), 0xE14u);
  EXPECT_EQ(thread_state_get_reg(&caller, 4), 0xEB0u);

  // leaf has no unwind information; below the table's first function there is no entry.
  EXPECT_EQ(step(0x1141, S, 0, &caller), frame_no_frames);
  EXPECT_EQ(step(0x0FF0, S, 0, &caller), frame_not_supported);
}

TEST_F(OnTheFixtures, Arm64FunctionDescribedByDwarf) {
  Loaded loaded("climb-arm64");
  add(loaded, "climb-arm64.dylib");
  // saves_five, after "stp x28, x27, [sp, #-96]!" ... "stp x29, x30, [sp, #80]":
  // x28 at sp, x27 at sp+8, ... x20 at sp+64, x19 at sp+72, fp at sp+80, lr at sp+88.
  uint64_t stack[16];
  for (int i = 0; i < 16; ++i) stack[i] = 0x5000 + i;
  const uint64_t S = reinterpret_cast<uint64_t>(stack);
  thread_state current, caller;
  thread_state_init(&current, kCPUTypeARM64);
  thread_state_set_reg(&current, kRegPC, loaded.header() + 0x4018);
  thread_state_set_reg(&current, kRegSP, S);
  thread_state_set_reg(&current, 32, 0x1234);  // lr, about to be replaced
  EXPECT_EQ(compact_unwind_frame_reader(&memory, &images, &current, nullptr, &caller), frame_no_frames);
  // The linker that made the fixture leaves the first FDE's pc-relative start
  // (8 bytes at its offset 8) pointing at the section itself; place it on
  // saves_five as a loader-ready image would have it.
  uint64_t ehFrame = loaded.image().section("__TEXT", "__eh_frame");
  ASSERT_NE(ehFrame, 0u);
  uint8_t* field = loaded.image().at(0) + (ehFrame - loaded.header()) + 0x14 + 8;
  int64_t relative = static_cast<int64_t>(loaded.header() + 0x4000 - reinterpret_cast<uint64_t>(field));
  std::memcpy(field, &relative, 8);
  ASSERT_EQ(dwarf_frame_reader(&memory, &images, &current, nullptr, &caller), frame_success);
  EXPECT_EQ(thread_state_get_reg(&caller, kRegSP), S + 96);
  EXPECT_EQ(thread_state_get_reg(&caller, kRegPC), stack[11]);
  EXPECT_EQ(thread_state_get_reg(&caller, 32), stack[11]);
  EXPECT_EQ(thread_state_get_reg(&caller, kRegFP), stack[10]);
  EXPECT_EQ(thread_state_get_reg(&caller, 22), stack[9]);  // x19
  EXPECT_EQ(thread_state_get_reg(&caller, 31), stack[0]);  // x28
}

}  // namespace
