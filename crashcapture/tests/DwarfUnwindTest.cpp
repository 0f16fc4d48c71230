/*
 * Checks the reading and applying of DWARF unwind rules. For loaded images, readelf's interpreted
 * rows are parsed into a FrameTable and compared, as text, with the rules found at the same
 * addresses. Other tests assemble tables byte by byte with Cfi and pass its reader to rulesAt,
 * which finds the FDE and runs the CIE's program before the FDE's; the reader looks straight into
 * the Cfi's buffer, so the records must be complete before it is taken and the Cfi must outlive
 * it. Expressions run through the same builder, and a last test unwinds out of a live signal
 * handler.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Helpers.h"
#include "crashcapture/DwarfUnwind.h"
#include "crashcapture/FrameCursor.h"
#include "crashcapture/ImageList.h"

namespace {

using namespace cx;

// ---------------------------------------------------------------------------
// Rules against readelf's interpretation of the frame tables

// readelf's names of the x86-64 DWARF registers.
const char* const kRegisterNames[] = {"rax", "rdx", "rcx", "rbx", "rsi", "rdi", "rbp", "rsp", "r8",
                                      "r9",  "r10", "r11", "r12", "r13", "r14", "r15", "rip"};

// The position in the table is the DWARF number, so its order matters: rdx is 1 and rcx is 2. An
// unknown name gives -1, which ours later turns into a register number without a rule.
int dwarfNumber(const std::string& name) {
  for (int i = 0; i < 17; ++i) {
    if (name == kRegisterNames[i]) return i;
  }
  return -1;
}

// The state of the rules from one address on, up to the address of the next row.
struct Row {
  // An address as written in the file, before the image's slide is added.
  uint64_t loc = 0;
  std::vector<std::string> cells;  // CFA, then one per column
};

// Serves for CIEs and FDEs alike. A CIE leaves start, end and cie at zero and is found by its
// offset in the map.
struct Entry {
  uint64_t start = 0, end = 0, cie = 0;
  std::vector<std::string> columns;  // after CFA; "ra" for the return-address column
  std::vector<Row> rows;
};

struct FrameTable {
  std::map<uint64_t, Entry> cies;  // by offset
  std::vector<Entry> fdes;
};

// Takes lower-case digits only, as readelf prints them, so headings such as LOC are not mistaken
// for addresses.
bool isHex(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string::npos; }

// Reads the dump line by line, with current pointing at the record that following rows belong to.
// Each line is a record header, a terminator, a column heading or a row; what fits none of these
// is passed over.
FrameTable readFrames(const std::string& path) {
  FrameTable table;
  // With stderr dropped, a failed readelf looks like an empty table. compareWithReadelf refuses a
  // table with too few FDEs for that reason.
  std::istringstream in(crashtest::run("readelf --debug-dump=frames-interp '" + path + "' 2>/dev/null"));
  std::string line;
  Entry* current = nullptr;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // "r3 (rbx)" is one cell.
    for (size_t at; (at = line.find(" (")) != std::string::npos;) line.erase(at, 1);
    std::vector<std::string> words;
    for (size_t at = 0; at < line.size();) {
      size_t start = line.find_first_not_of(' ', at);
      if (start == std::string::npos) break;
      size_t stop = line.find(' ', start);
      if (stop == std::string::npos) stop = line.size();
      words.emplace_back(line, start, stop - start);
      at = stop;
    }
    // "<offset> <length> <id> CIE ..." or "... FDE cie=<offset> pc=<start>..<end>"
    if (words.size() >= 4 && isHex(words[0]) && (words[3] == "CIE" || words[3] == "FDE")) {
      if (words[3] == "CIE") {
        // Keyed by the same offset that an FDE names in its "cie=" field. Map entries do not move,
        // so the pointer stays good while others are added.
        current = &table.cies[std::stoull(words[0], nullptr, 16)];
        continue;
      }
      table.fdes.emplace_back();
      // Taken anew after each emplace_back, since growing the vector may move the earlier entries.
      current = &table.fdes.back();
      // Cuts off "cie=" and, below, "pc=". A word "pc=1000..1040" gives start 0x1000 and end
      // 0x1040, the end being exclusive.
      current->cie = std::stoull(words[4].substr(4), nullptr, 16);
      std::string range = words[5].substr(3);
      size_t dots = range.find("..");
      current->start = std::stoull(range.substr(0, dots), nullptr, 16);
      current->end = std::stoull(range.substr(dots + 2), nullptr, 16);
      continue;
    }
    // Rows after a terminator belong to no record until the next header.
    if (words.size() >= 2 && words[1] == "ZERO") {
      current = nullptr;
      continue;
    }
    if (current == nullptr) continue;
    if (words[0] == "LOC") {
      // Skips the words LOC and CFA. In the rows cell 0 is the CFA, so column i describes cell i +
      // 1.
      current->columns.assign(words.begin() + 2, words.end());
      continue;
    }
    if (!isHex(words[0]) || words.size() < 2) continue;
    Row row;
    row.loc = std::stoull(words[0], nullptr, 16);
    row.cells.assign(words.begin() + 1, words.end());
    // When two rows have the same address the later one replaces the earlier, because the state at
    // an address is the one after all instructions for it have run.
    if (!current->rows.empty() && current->rows.back().loc == row.loc) current->rows.pop_back();
    current->rows.push_back(row);
  }
  return table;
}

// Writes a rule in readelf's notation, so that both sides can be compared as strings.
std::string formatRule(uint32_t kind, uint64_t value) {
  char b[64];
  switch (kind) {
    // The value holds a signed offset in unsigned bits: 0xFFFFFFFFFFFFFFF8 is -8 and prints as
    // "c-8".
    case rule_offset: std::snprintf(b, sizeof b, "c%+d", static_cast<int>(static_cast<int64_t>(value))); return b;
    case rule_val_offset: std::snprintf(b, sizeof b, "v%+d", static_cast<int>(static_cast<int64_t>(value))); return b;
    case rule_register:
      // Written without a space, as in "r3(rbx)", because readFrames joins readelf's "r3 (rbx)"
      // into one word.
      std::snprintf(b, sizeof b, "r%d(%s)", static_cast<int>(value), value < 17 ? kRegisterNames[value] : "?");
      return b;
    case rule_expression: return "exp";
    case rule_val_expression: return "vexp";
    case rule_same_value: return "s";
    default: return "?";
  }
}

std::string formatCfa(const dwarf_cfa_rule* cfa) {
  if (cfa->kind == cfa_expression) return "exp";
  if (cfa->kind == cfa_undefined) return "undefined";
  char b[64];
  // The sign is printed even for zero or a positive offset: rsp with 8 gives "rsp+8".
  std::snprintf(b, sizeof b, "%s%+d", cfa->reg < 17 ? kRegisterNames[cfa->reg] : "?", static_cast<int>(cfa->offset));
  return b;
}

// Works on the images loaded in the test process itself, so the tables are read from memory while
// readelf reads the same images from disk.
class DwarfAgainstReadelf : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(image_list_init(&list, task_self()));
    image_list_sync(&list);
    cache = memory_cache_create();
    ASSERT_NE(cache, nullptr);
    memory = {task_self(), cache};
  }
  void TearDown() override {
    memory_cache_destroy(cache);
    image_list_destroy(&list);
  }
  // Returns the first image whose path ends in the suffix. An empty suffix matches the first image
  // of the list, which TheTestProgram relies on being the program. Null means not loaded, and
  // compareWithReadelf fails on it.
  image_record* image(const std::string& suffix) {
    for (image_record* i = image_list_next(&list, nullptr); i != nullptr; i = image_list_next(&list, i)) {
      std::string name = i->name;
      if (suffix.empty() ||
          (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)) {
        return i;
      }
    }
    return nullptr;
  }

  // Our rules at one address of the file, as readelf prints a row.
  std::vector<std::string> ours(image_record* img, const Entry& fde, uint64_t loc,
                                const std::vector<std::string>& columns) {
    dwarf_frame_rules rules;
    // readelf's addresses are those of the file; adding the slide gives the place where the image
    // is loaded.
    async_status st = dwarf_find_rules(&memory, img, loc + img->vmaddr_slide, &rules);
    // A failed lookup becomes a one-cell row, so it is reported as a mismatch with its status in
    // the message.
    if (st != status_ok) return {"status " + std::to_string(st)};
    std::vector<std::string> out;
    // Equal rules from the wrong record would otherwise pass unnoticed, since neighbouring
    // functions often have the same ones. The extra cell makes the rows differ.
    if (rules.fde.pc_start != fde.start + img->vmaddr_slide || rules.fde.pc_end != fde.end + img->vmaddr_slide) {
      out.push_back("another FDE");
    }
    out.push_back(formatCfa(dwarf_cfa_state_get_cfa(&rules.state)));
    std::vector<int> shown;
    for (const std::string& c : columns) {
      // The "ra" column has no fixed register; the CIE says which one holds the return address.
      int reg = c == "ra" ? static_cast<int>(rules.cie.return_address_register) : dwarfNumber(c);
      shown.push_back(reg);
      uint32_t kind;
      uint64_t value;
      out.push_back(dwarf_cfa_state_get_register(&rules.state, static_cast<uint32_t>(reg), &kind, &value)
                        ? formatRule(kind, value)
                        : "u");
    }
    dwarf_cfa_state_iterator it;
    dwarf_cfa_state_iterator_init(&it, &rules.state);
    uint32_t reg, kind;
    uint64_t value;
    // Looks in the other direction, for rules of ours in registers that readelf has no column for.
    // Without it a rule too many would go unseen.
    while (dwarf_cfa_state_iterator_next(&it, &reg, &kind, &value)) {
      if (std::find(shown.begin(), shown.end(), static_cast<int>(reg)) == shown.end()) {
        out.push_back("extra r" + std::to_string(reg));
      }
    }
    // All that is needed from the rules has been turned into strings by now.
    dwarf_frame_rules_free(&rules);
    return out;
  }

  // Every FDE at its first, middle and last row and at its last byte.
  void compareWithReadelf(image_record* img) {
    ASSERT_NE(img, nullptr);
    SCOPED_TRACE(img->name);
    FrameTable table = readFrames(img->name);
    // Keeps the test from passing on an empty or hardly parsed dump.
    ASSERT_GT(table.fdes.size(), 10u);
    size_t checked = 0, failures = 0;
    for (const Entry& fde : table.fdes) {
      // An empty range has no address to ask about, and end - 1 would lie before its start.
      if (fde.start == fde.end) continue;
      const Entry* source = &fde;
      const std::vector<Row>* rowsOf = &fde.rows;
      std::vector<Row> cieRow;
      if (fde.rows.empty()) {  // no instructions: the CIE's row holds throughout
        auto cie = table.cies.find(fde.cie);
        ASSERT_NE(cie, table.cies.end());
        source = &cie->second;
        if (cie->second.rows.empty()) continue;
        cieRow.push_back(cie->second.rows.front());
        // The CIE's row carries no address of this function, so the copy is moved to the FDE's
        // start to pass the range check below.
        cieRow.back().loc = fde.start;
        rowsOf = &cieRow;
      }
      const std::vector<Row>& rows = *rowsOf;
      // Five rows, for example, are probed at indexes 0, 2 and 4, and the last one again at the
      // final byte. That final probe catches rules that hold at the start of a row but not to its
      // end.
      std::vector<std::pair<uint64_t, const Row*>> probes = {{rows.front().loc, &rows.front()},
                                                             {rows[rows.size() / 2].loc, &rows[rows.size() / 2]},
                                                             {rows.back().loc, &rows.back()},
                                                             {fde.end - 1, &rows.back()}};
      for (const auto& [loc, row] : probes) {
        if (loc < fde.start || loc >= fde.end) continue;
        std::vector<std::string> got = ours(img, fde, loc, source->columns);
        ++checked;
        // The counter goes up only on a mismatch and is compared after that, so five mismatches
        // are printed and the rest are just counted.
        if (got != row->cells && ++failures <= 5) {
          std::string a, b;
          for (const auto& s : row->cells) a += s + " ";
          for (const auto& s : got) b += s + " ";
          ADD_FAILURE() << std::hex << "at 0x" << loc << " (FDE 0x" << fde.start << "..0x" << fde.end << "): readelf "
                        << a << "| ours " << b;
        }
      }
    }
    EXPECT_EQ(failures, 0u) << "of " << checked;
    // Up to four probes are made per FDE. More checks than FDEs shows that the skips above did not
    // empty the comparison.
    EXPECT_GT(checked, table.fdes.size());
  }

  image_list list;
  memory_cache* cache = nullptr;
  task_memory memory;
};

TEST_F(DwarfAgainstReadelf, TheTestProgram) { compareWithReadelf(image("")); }
// The slash makes the whole file name match, not just the end of a longer one.
TEST_F(DwarfAgainstReadelf, TheCLibrary) { compareWithReadelf(image("/libc.so.6")); }
TEST_F(DwarfAgainstReadelf, TheCxxLibrary) { compareWithReadelf(image("/libstdc++.so.6")); }

// ---------------------------------------------------------------------------
// Tables built in code

// DW_CFA opcodes and DW_OP operations used below.
enum : uint8_t {
  CFA_nop = 0x00,
  CFA_set_loc = 0x01,
  CFA_advance_loc1 = 0x02,
  CFA_remember_state = 0x0A,
  CFA_restore_state = 0x0B,
  CFA_def_cfa = 0x0C,
  CFA_def_cfa_offset = 0x0E,
  CFA_expression = 0x10,
  CFA_GNU_args_size = 0x2E,
  // This opcode and the two after it keep their operand in the low six bits: CFA_advance_loc | 4
  // is the byte 0x44 and CFA_offset | 16 is 0x90.
  CFA_advance_loc = 0x40,
  CFA_offset = 0x80,
  CFA_restore = 0xC0,
  OP_bra = 0x28,
  OP_div = 0x1B,
  // The small constants follow one another from here, so OP_lit0 + 5 pushes 5.
  OP_lit0 = 0x30,
  OP_lt = 0x2D,
  OP_minus = 0x1C,
  OP_skip = 0x2F,
  OP_bregx = 0x92,
};

using Bytes = std::vector<uint8_t>;

// Seven bits to a byte, lowest first, with the top bit set on each byte but the last. 300 becomes
// 0xAC 0x02; zero still gives one byte, since the loop body runs before the test.
Bytes uleb(uint64_t v) {
  Bytes out;
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(v != 0 ? (b | 0x80) : b);
  } while (v != 0);
  return out;
}

Bytes sleb(int64_t v) {
  Bytes out;
  for (;;) {
    uint8_t b = v & 0x7F;
    v >>= 7;
    // Ends when the remaining bits merely repeat the sign bit, 0x40, of the byte just made. -8
    // fits into 0x78, but 64 needs 0xC0 0x00: 0x40 alone would be read back as -64.
    bool done = (v == 0 && (b & 0x40) == 0) || (v == -1 && (b & 0x40) != 0);
    out.push_back(done ? b : (b | 0x80));
    if (done) return out;
  }
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A .eh_frame laid out in this process's memory (so that pc-relative fields
// can be computed), read through a section with no cache.
class Cfi {
 public:
  // Tests take addresses from the buffer before they add records, and pc-relative fields are
  // computed from its position. The 64 KiB reserved here keep it from moving while it grows; a
  // table beyond that size would invalidate both.
  Cfi() { bytes_.reserve(1 << 16); }

  // Returns the offset of the record's length field, which is what fde needs to refer back to it.
  // The program is given as raw bytes and is padded by finish.
  size_t cie(uint8_t version, const std::string& augmentation, int64_t dataAlignment, uint64_t returnAddress,
             const Bytes& augmentationData, const Bytes& program) {
    size_t at = begin();
    put32(0);  // id
    bytes_.push_back(version);
    bytes_.insert(bytes_.end(), augmentation.begin(), augmentation.end());
    bytes_.push_back(0);
    // Version 4 adds an address size of 8 and a segment size of 0 at this place.
    if (version == 4) bytes_.insert(bytes_.end(), {8, 0});
    append(uleb(1));  // code alignment
    append(sleb(dataAlignment));
    // Version 1 has a single byte for the return-address register, other versions a ULEB128. A
    // number such as 300 can therefore be tested only with a later version.
    if (version == 1) {
      bytes_.push_back(static_cast<uint8_t>(returnAddress));
    } else {
      append(uleb(returnAddress));
    }
    // The length and the data are written only for an augmentation that begins with 'z'.
    if (!augmentation.empty() && augmentation[0] == 'z') append(uleb(augmentationData.size()) + augmentationData);
    append(program);
    finish(at);
    return at;
  }

  // An FDE whose start is pc-relative sdata4 and range udata4 (encoding 0x1B).
  size_t fde(size_t cieAt, uint64_t start, uint32_t range, const Bytes& program,
             const Bytes* augmentationData = nullptr) {
    size_t at = begin();
    // The distance from this very field back to the CIE: with the CIE at 0 and this FDE at 24, the
    // field lies at 28 and holds 28.
    put32(static_cast<uint32_t>(bytes_.size() - cieAt));
    // Also relative to the field's own address, cut to 32 bits; the reader extends the sign again.
    // The start must therefore lie within 2 GiB of the buffer.
    put32(static_cast<uint32_t>(start - address(bytes_.size())));
    put32(range);
    Bytes none;
    // The length is written even when there is no data, as a zero byte. This fits FDEs whose CIE
    // has a 'z' augmentation.
    append(uleb((augmentationData ? *augmentationData : none).size()) + (augmentationData ? *augmentationData : none));
    append(program);
    finish(at);
    return at;
  }

  void terminator() { put32(0); }
  void raw(const Bytes& b) { append(b); }
  uint64_t address(size_t offset) const { return reinterpret_cast<uint64_t>(bytes_.data()) + offset; }
  /// Where the described code would be: near enough for pc-relative fields.
  uint64_t code() const { return (address(0) & ~uint64_t{0xFFF}) + 0x100000; }
  uint64_t base() const { return address(0); }
  Bytes& bytes() { return bytes_; }

  // Fixes the section's address and size as they are now, so records added later lie outside it.
  // Having no cache, it sees bytes changed in place.
  dwarf_reader reader() {
    section_ = {{task_self(), nullptr}, nullptr, base(), bytes_.size(), byte_order_native()};
    dwarf_reader r;
    dwarf_reader_init(&r, &section_, true, false);
    return r;
  }

 private:
  size_t begin() {
    size_t at = bytes_.size();
    put32(0);
    return at;
  }
  // Pads with no-ops, so the program's meaning stays the same, and then fills in the length, which
  // does not count its own four bytes. A record of 22 bytes grows to 24 and gets the length 20.
  void finish(size_t at) {
    while ((bytes_.size() - at) % 4 != 0) bytes_.push_back(CFA_nop);
    uint32_t length = static_cast<uint32_t>(bytes_.size() - at - 4);
    std::memcpy(&bytes_[at], &length, 4);
  }
  void put32(uint32_t v) {
    bytes_.insert(bytes_.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4);
  }
  void append(const Bytes& b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }

  Bytes bytes_;
  // Filled by reader and kept as a member so that it lives as long as the buffer it describes.
  dwarf_section section_;
};

// Runs a CIE's and an FDE's programs to pc.
async_status rulesAt(const dwarf_reader& reader, uint64_t pc, dwarf_cie_info* cie, dwarf_cfa_state* state) {
  dwarf_fde_info fde;
  // A pc outside each FDE ends here, so its status reaches the test unchanged.
  async_status st = dwarfFindFrameEntry(&reader, 0, pc, &fde);
  if (st != status_ok) return st;
  gnu_ehptr_reader pointers;
  gnu_ehptr_reader_init(&pointers, byte_order_native());
  // The FDE gives its CIE as an offset in the section, while the parser wants an address.
  if ((st = dwarf_cie_parse(&reader, &pointers, reader.section.address + fde.cie_offset, cie)) != status_ok) return st;
  dwarf_cfa_state_init(state);
  // The CIE's program sets the initial rules and has to run first: the FDE's changes build on
  // them, and a restore goes back to them. Both runs stop at the row that covers pc.
  st = dwarf_cfa_eval_program(state, &reader, pc, fde.pc_start, cie, &pointers, reader.section.address,
                              static_cast<int64_t>(cie->initial_instructions_offset), cie->initial_instructions_length);
  if (st != status_ok) return st;
  return dwarf_cfa_eval_program(state, &reader, pc, fde.pc_start, cie, &pointers, reader.section.address,
                                static_cast<int64_t>(fde.instructions_offset), fde.instructions_length);
}

// The augmentation data of a "zR" CIE, one byte for the pointer encoding. It must agree with the
// way fde writes the start and the range.
const Bytes kZR = {0x1B};

TEST(DwarfTables, FdeWithPcRelativeStartIsFoundAndItsRangeComesFromTheField) {
  Cfi cfi;
  const uint64_t kCode = cfi.code();
  // Sets the CFA to register 7 plus 8 and saves register 16 at 1 times the data alignment of -8,
  // that is at CFA-8.
  size_t c = cfi.cie(1, "zR", -8, 16, kZR, {CFA_def_cfa, 7, 8, CFA_offset | 16, 1});
  // The higher range comes first in the table, so the search must not take the records to be
  // sorted by address.
  cfi.fde(c, kCode + 0x100, 0x40, {});
  size_t f = cfi.fde(c, kCode, 0x30, {CFA_advance_loc | 4, CFA_def_cfa_offset, 16});
  cfi.terminator();
  dwarf_reader reader = cfi.reader();
  int32_t stored;
  // The start field follows the length and the CIE pointer, four bytes each, hence f + 8.
  std::memcpy(&stored, cfi.bytes().data() + f + 8, 4);
  EXPECT_EQ(cfi.address(f + 8) + static_cast<uint64_t>(static_cast<int64_t>(stored)), kCode);

  dwarf_fde_info fde;
  // 0x2F is the last byte covered; 0x30 is already outside, as the end is exclusive.
  ASSERT_EQ(dwarfFindFrameEntry(&reader, 0, kCode + 0x2F, &fde), status_ok);
  EXPECT_EQ(fde.pc_start, kCode);
  EXPECT_EQ(fde.pc_end, kCode + 0x30);
  EXPECT_EQ(dwarfFindFrameEntry(&reader, 0, kCode + 0x30, &fde), status_not_found);
  ASSERT_EQ(dwarfFindFrameEntry(&reader, 0, kCode + 0x100, &fde), status_ok);
  EXPECT_EQ(fde.pc_start, kCode + 0x100);

  // Rows: before and after the advance.
  dwarf_cie_info cie;
  dwarf_cfa_state state;
  // The advance is 4, so pc + 3 still has the CIE's offset of 8, while pc + 4 itself belongs to
  // the new row with 16.
  ASSERT_EQ(rulesAt(reader, kCode + 3, &cie, &state), status_ok);
  EXPECT_EQ(dwarf_cfa_state_get_cfa(&state)->offset, 8);
  ASSERT_EQ(rulesAt(reader, kCode + 4, &cie, &state), status_ok);
  EXPECT_EQ(dwarf_cfa_state_get_cfa(&state)->offset, 16);
  uint32_t kind;
  uint64_t value;
  ASSERT_TRUE(dwarf_cfa_state_get_register(&state, 16, &kind, &value));
  EXPECT_EQ(kind, rule_offset);
  EXPECT_EQ(static_cast<int64_t>(value), -8);
}

TEST(DwarfTables, AugmentationsAndVersions) {
  // "zPLR": personality (absolute, 8 bytes), LSDA and FDE encodings; the
  // FDE's own augmentation data is skipped.
  Cfi cfi;
  const uint64_t kCode = cfi.code();
  // The encoding byte 0x00 and then the address, lowest byte first, which reads as
  // 0x1122334455667788.
  Bytes personality = {0x00, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  size_t plr = cfi.cie(1, "zPLR", -8, 16, personality + Bytes{0x1B, 0x1B}, {CFA_def_cfa, 7, 8});
  Bytes lsda = {1, 2, 3, 4};
  size_t f = cfi.fde(plr, kCode, 0x10, {CFA_def_cfa_offset, 32}, &lsda);
  // 300 does not fit into one byte, so this shows that version 3 reads the register as a ULEB128.
  size_t v3 = cfi.cie(3, "zR", -8, 300, kZR, {});
  size_t v4 = cfi.cie(4, "zRS", -8, 16, kZR, {});
  size_t empty = cfi.cie(3, "", -8, 16, {}, {});
  size_t other = cfi.cie(1, "eh", -8, 16, {}, {});
  size_t v2 = cfi.cie(2, "zR", -8, 16, kZR, {});
  dwarf_reader reader = cfi.reader();
  gnu_ehptr_reader pointers;
  gnu_ehptr_reader_init(&pointers, byte_order_native());

  dwarf_fde_info fde;
  dwarf_cie_info cie;
  ASSERT_EQ(dwarf_fde_parse(&reader, cfi.address(f), &fde, &cie), status_ok);
  EXPECT_TRUE(cie.has_personality_address && cie.has_lsda_encoding && cie.has_pointer_encoding);
  EXPECT_EQ(cie.personality_address, 0x1122334455667788u);
  EXPECT_EQ(cie.lsda_encoding, 0x1B);
  // The program begins after the length byte and the four LSDA bytes. Had these not been skipped,
  // the first opcode would be read from the augmentation data.
  EXPECT_EQ(cfi.bytes()[fde.instructions_offset], CFA_def_cfa_offset);
  EXPECT_EQ(fde.pc_start, kCode);

  struct Case {
    size_t at;
    async_status status;
    uint64_t returnAddress;
    bool signal;
  };
  for (const Case& c :
       {Case{v3, status_ok, 300, false}, Case{v4, status_ok, 16, true}, Case{empty, status_ok, 16, false},
        Case{other, status_not_supported, 0, false}, Case{v2, status_invalid_argument, 0, false}}) {
    SCOPED_TRACE(c.at);
    ASSERT_EQ(dwarf_cie_parse(&reader, &pointers, cfi.address(c.at), &cie), c.status);
    // The record was refused, so its fields have no values to compare.
    if (c.status != status_ok) continue;
    EXPECT_EQ(cie.return_address_register, c.returnAddress);
    EXPECT_EQ(cie.signal_frame, c.signal);
  }
  // Parsed once more because the loop left cie with the outcome of a different record.
  ASSERT_EQ(dwarf_cie_parse(&reader, &pointers, cfi.address(v4), &cie), status_ok);
  EXPECT_EQ(cie.address_size, 8);
  EXPECT_EQ(cie.segment_size, 0);
}

TEST(DwarfTables, Arm64FrameRecordRules) {
  // def_cfa sp+16; lr at CFA-8, fp at CFA-16.
  Cfi cfi;
  const uint64_t kCode = cfi.code();
  size_t c = cfi.cie(1, "zR", -8, 30, kZR, {CFA_def_cfa, 31, 16, CFA_offset | 30, 1, CFA_offset | 29, 2});
  cfi.fde(c, kCode, 0x40, {});
  dwarf_reader reader = cfi.reader();
  dwarf_cie_info cie;
  dwarf_cfa_state state;
  ASSERT_EQ(rulesAt(reader, kCode + 8, &cie, &state), status_ok);

  // With the CFA at S + 16, the word at CFA-16 is stack[0], the saved fp, and the word at CFA-8 is
  // stack[1], the saved lr.
  uint64_t stack[4] = {0x1111, 0x7f0000200000, 0, 0};  // saved fp, saved lr
  uint64_t S = reinterpret_cast<uint64_t>(stack);
  thread_state current, caller;
  ASSERT_EQ(thread_state_init(&current, kCPUTypeARM64), frame_success);
  thread_state_set_reg(&current, kRegPC, kCode + 8);
  thread_state_set_reg(&current, kRegSP, S);
  // thread_state numbers registers in its own way, not as DWARF does: x19 is 22 here. It has no
  // rule and must be carried over to the caller, while x2 must be dropped, because a call may have
  // changed it.
  thread_state_set_reg(&current, 22, 0x19);  // x19, callee-saved
  thread_state_set_reg(&current, 5, 0x2);    // x2, not
  ASSERT_EQ(dwarf_cfa_state_apply(&state, &reader, &cie, &current, &caller), status_ok);
  EXPECT_EQ(thread_state_get_reg(&caller, kRegSP), S + 16);
  EXPECT_EQ(thread_state_get_reg(&caller, 32), 0x7f0000200000u);  // lr
  EXPECT_EQ(thread_state_get_reg(&caller, kRegFP), 0x1111u);
  // The return address is in the CIE's column 30, so the caller's pc is the restored lr.
  EXPECT_EQ(thread_state_get_reg(&caller, kRegPC), 0x7f0000200000u);
  EXPECT_EQ(thread_state_get_reg(&caller, 22), 0x19u);
  EXPECT_FALSE(thread_state_has_reg(&caller, 5));
  EXPECT_TRUE(caller.pc_is_return_address);
}

TEST(DwarfTables, RememberedStatesAreRestoredAndTheStackIsBounded) {
  Cfi cfi;
  const uint64_t kCode = cfi.code();
  size_t c = cfi.cie(1, "zR", -8, 16, kZR, {CFA_def_cfa, 7, 8, CFA_offset | 16, 1});
  // At +1: push, then CFA 0 and rbx saved; at +2 back to the remembered row.
  cfi.fde(c, kCode, 0x10,
          {CFA_advance_loc | 1, CFA_remember_state, CFA_def_cfa_offset, 0, CFA_offset | 3, 2, CFA_advance_loc | 1,
           CFA_restore_state});
  // All five pushes happen at +1 and the sixth at +2, so the two probes below lie on either side
  // of the limit.
  Bytes deep = {CFA_advance_loc | 1};
  for (int i = 0; i < 5; ++i) deep.push_back(CFA_remember_state);
  deep.push_back(CFA_advance_loc | 1);
  deep.push_back(CFA_remember_state);  // the sixth
  cfi.fde(c, kCode + 0x100, 0x10, deep);
  cfi.fde(c, kCode + 0x200, 0x10, {CFA_restore_state});
  dwarf_reader reader = cfi.reader();
  dwarf_cie_info cie;
  dwarf_cfa_state state;
  uint32_t kind;
  uint64_t value;

  ASSERT_EQ(rulesAt(reader, kCode + 1, &cie, &state), status_ok);
  EXPECT_EQ(dwarf_cfa_state_get_cfa(&state)->offset, 0);
  EXPECT_TRUE(dwarf_cfa_state_get_register(&state, 3, &kind, &value));
  ASSERT_EQ(rulesAt(reader, kCode + 2, &cie, &state), status_ok);
  EXPECT_EQ(dwarf_cfa_state_get_cfa(&state)->offset, 8);
  // The rule for register 3 was added after the push, so it must be gone again, while the CIE's
  // rule for register 16 was in the remembered row and stays.
  EXPECT_FALSE(dwarf_cfa_state_get_register(&state, 3, &kind, &value));
  EXPECT_TRUE(dwarf_cfa_state_get_register(&state, 16, &kind, &value));

  // The program stops before its second advance when asked for +1, so the sixth push is not
  // reached.
  EXPECT_EQ(rulesAt(reader, kCode + 0x101, &cie, &state), status_ok);  // five remembered
  EXPECT_EQ(rulesAt(reader, kCode + 0x102, &cie, &state), status_no_memory);
  EXPECT_EQ(rulesAt(reader, kCode + 0x200, &cie, &state), status_invalid_argument);  // nothing to restore
}

TEST(DwarfTables, ProgramOpcodes) {
  // GNU_args_size is passed over; restore goes back to the CIE's rule; a
  // location set with segments is not supported; an unknown opcode neither.
  Cfi cfi;
  const uint64_t kCode = cfi.code();
  size_t c = cfi.cie(1, "zR", -8, 16, kZR, {CFA_def_cfa, 7, 8, CFA_offset | 16, 1});
  // The operand 0x80 0x01 is 128 in two bytes. Passing over just one of them would leave 0x01 to
  // be taken for an opcode.
  cfi.fde(c, kCode, 0x10,
          {CFA_GNU_args_size, 0x80, 0x01, CFA_def_cfa_offset, 24, CFA_offset | 16, 3, CFA_advance_loc | 2,
           CFA_restore | 16});
  size_t segmented = cfi.cie(4, "zR", -8, 16, kZR, {});
  // Counts up to the segment size: 4 for the length, 4 for the id, 1 for the version, 3 for "zR"
  // with its zero and 1 for the address size, so byte 13 of the record.
  cfi.bytes()[segmented + 4 + 4 + 1 + 3 + 1] = 4;  // segment_size
  cfi.fde(segmented, kCode + 0x100, 0x10, {CFA_set_loc, 0, 0, 0, 0});
  cfi.fde(c, kCode + 0x200, 0x10, {0x3F});
  // Factored offsets that overflow wrap (and are refused later, if ever used).
  cfi.fde(c, kCode + 0x300, 0x10, Bytes{0x11, 3} + sleb(INT64_MIN / 2) + Bytes{0x12, 7} + sleb(INT64_MAX / 4));
  dwarf_reader reader = cfi.reader();
  dwarf_cie_info cie;
  dwarf_cfa_state state;
  uint32_t kind;
  uint64_t value;
  ASSERT_EQ(rulesAt(reader, kCode + 1, &cie, &state), status_ok);
  EXPECT_EQ(dwarf_cfa_state_get_cfa(&state)->offset, 24);
  ASSERT_TRUE(dwarf_cfa_state_get_register(&state, 16, &kind, &value));
  // The factor 3 times -8. One row later the restore brings back the CIE's -8.
  EXPECT_EQ(static_cast<int64_t>(value), -24);
  ASSERT_EQ(rulesAt(reader, kCode + 2, &cie, &state), status_ok);
  ASSERT_TRUE(dwarf_cfa_state_get_register(&state, 16, &kind, &value));
  EXPECT_EQ(static_cast<int64_t>(value), -8);
  EXPECT_EQ(rulesAt(reader, kCode + 0x100, &cie, &state), status_not_supported);
  EXPECT_EQ(rulesAt(reader, kCode + 0x200, &cie, &state), status_not_supported);
  EXPECT_EQ(rulesAt(reader, kCode + 0x300, &cie, &state), status_ok);
}

// A stream's bytes stay its own while other reads through the cache (a CIE,
// an indirect pointer) hand the line it was reading to another page.
TEST(DwarfTables, AStreamKeepsItsBytesWhenOtherReadsTakeItsCacheLine) {
  constexpr uint64_t kPage = memory_cache::kLineSize;
  constexpr uint64_t kSetStride = kPage * memory_cache::kSets;  // pages this far apart share a set
  // One page more per set than the set has ways, so reading them all has to push out the first.
  const uint64_t size = kSetStride * (memory_cache::kWays + 1);
  // The extra page leaves room for rounding the start up to a page boundary.
  std::vector<uint8_t> bytes(size + kPage);
  // The page number goes into the value as well, so that neighbouring pages do not simply repeat
  // one pattern and bytes from the wrong page can be told apart.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / kPage);
  const uint64_t base = reinterpret_cast<uint64_t>(bytes.data());
  const uint64_t first = (base + kPage - 1) & ~(kPage - 1);
  memory_cache* cache = memory_cache_create();
  ASSERT_NE(cache, nullptr);
  dwarf_section section = {{task_self(), cache}, nullptr, first, size, byte_order_native()};
  dwarf_opstream s;
  ASSERT_EQ(dwarf_opstream_init(&s, &section, first, 0, 64), status_ok);
  uint8_t got = 0;
  // Brings the first page into the cache before the other reads compete for its line.
  ASSERT_EQ(dwarf_opstream_read_u8(&s, &got), status_ok);
  for (uint64_t way = 1; way <= memory_cache::kWays; ++way) {  // every way of the set taken again
    uint8_t other = 0;
    ASSERT_EQ(task_memory_read(&section.memory, first + way * kSetStride, 0, &other, 1), status_ok);
  }
  // These reads go on within the first page. Had the stream kept a pointer into the cache line, it
  // would now deliver bytes of the page that replaced it.
  for (uint64_t i = 1; i < 64; ++i) {
    ASSERT_EQ(dwarf_opstream_read_u8(&s, &got), status_ok);
    ASSERT_EQ(got, bytes[first - base + i]) << "byte " << i;
  }
  memory_cache_destroy(cache);
}

TEST(DwarfTables, SearchEndsAtAZeroLength) {
  Cfi cfi;
  const uint64_t kCode = cfi.code();
  size_t c = cfi.cie(1, "zR", -8, 16, kZR, {});
  cfi.terminator();
  // A valid FDE that covers kCode, placed behind the terminator: the search fails because it
  // stops, not because nothing matches.
  cfi.fde(c, kCode, 0x10, {});
  dwarf_reader reader = cfi.reader();
  dwarf_fde_info fde;
  EXPECT_EQ(dwarfFindFrameEntry(&reader, 0, kCode, &fde), status_not_found);
}

// Evaluates an expression (64-bit) over a frame.
async_status evaluate(const Bytes& expression, const thread_state& frame, uint64_t* result,
                      std::vector<uint64_t> initial = {}) {
  // The expression is the whole content of the section, starting at offset 0, without any CIE or
  // FDE around it. The initial values are on the stack before the first operation.
  Cfi cfi;
  cfi.raw(expression);
  dwarf_reader reader = cfi.reader();
  return dwarf_expression_eval(&reader, &frame, cfi.base(), 0, expression.size(), initial.data(),
                               static_cast<uint32_t>(initial.size()), result);
}

TEST(DwarfExpressions, Evaluation) {
  thread_state arm64;
  thread_state_init(&arm64, kCPUTypeARM64);
  thread_state_set_reg(&arm64, kRegFP, 0x7000);
  thread_state x86;
  thread_state_init(&x86, kCPUTypeX86_64);
  thread_state_set_reg(&x86, kRegPC, 0x401234);
  thread_state_set_reg(&x86, kRegSP, 0x8000);
  uint64_t word = 0x1122334455667788;
  Bytes wordAddress = Bytes{0x0E} + Bytes(8);  // const8s <address of word>
  uint64_t a = reinterpret_cast<uint64_t>(&word);
  // The opcode stays in byte 0 and the address fills the other eight in native order. The deref
  // cases read word through it, so word must live until they have run.
  std::memcpy(&wordAddress[1], &a, 8);

  struct Case {
    const char* name;
    Bytes expression;
    // Register numbers in an expression depend on the processor: 29 is fp on arm64, 16 is the pc
    // on x86-64.
    const thread_state* frame;
    async_status status;
    uint64_t result;
  };
  // Branch offsets count from the byte after the two-byte operand. "skip onto itself" has 0xFFFD,
  // which is -3 and leads back to its own opcode. "bra backwards for ever" goes back 4 from offset
  // 5 to offset 1, where a literal replaces the value just popped; the stack never overflows, so a
  // limit on the steps has to end it. "-1 < 0" gives 1 only if the comparison is signed.
  const Case cases[] = {
      {"lit5 lit3 minus", {OP_lit0 + 5, OP_lit0 + 3, OP_minus}, &x86, status_ok, 2},
      {"lit1 lit0 div", {OP_lit0 + 1, OP_lit0, OP_div}, &x86, status_invalid_argument, 0},
      {"-1 < 0", {OP_lit0, OP_lit0 + 1, OP_minus, OP_lit0, OP_lt}, &x86, status_ok, 1},
      {"bregx fp+8", Bytes{OP_bregx} + uleb(29) + sleb(8), &arm64, status_ok, 0x7008},
      {"breg16 is rip", Bytes{0x70 + 16} + sleb(-4), &x86, status_ok, 0x401230},
      {"breg of an unknown register", Bytes{0x70 + 3} + sleb(0), &x86, status_not_found, 0},
      {"deref", wordAddress + Bytes{0x06}, &x86, status_ok, 0x1122334455667788},
      {"deref_size 2", wordAddress + Bytes{0x94, 2}, &x86, status_ok, 0x7788},
      {"deref_size 3", wordAddress + Bytes{0x94, 3}, &x86, status_invalid_argument, 0},
      {"const1s", {0x09, 0xFF}, &x86, status_ok, UINT64_MAX},
      {"shra", Bytes{0x11} + sleb(-16) + Bytes{OP_lit0 + 2, 0x26}, &x86, status_ok, static_cast<uint64_t>(-4)},
      {"rot", {OP_lit0 + 1, OP_lit0 + 2, OP_lit0 + 3, 0x17, OP_minus}, &x86, status_ok, UINT64_MAX},  // 3 1 2
      {"pick below the depth", {OP_lit0, 0x15, 1}, &x86, status_invalid_argument, 0},
      {"empty", {}, &x86, status_invalid_argument, 0},
      {"underflow", {0x22}, &x86, status_invalid_argument, 0},
      {"unsupported", {0x9C}, &x86, status_not_supported, 0},
      {"operand past the end", {0x0C, 1, 2}, &x86, status_invalid_argument, 0},
      // bra and skip stay inside the expression; one that loops is cut off.
      {"bra taken", {OP_lit0 + 1, OP_bra, 1, 0, OP_lit0 + 7, OP_lit0 + 9}, &x86, status_ok, 9},
      {"bra not taken", {OP_lit0, OP_bra, 1, 0, OP_lit0 + 7}, &x86, status_ok, 7},
      {"skip to the end", {OP_lit0 + 4, OP_skip, 1, 0, OP_lit0 + 7}, &x86, status_ok, 4},
      {"skip past the end", {OP_lit0 + 4, OP_skip, 2, 0, OP_lit0 + 7}, &x86, status_invalid_argument, 0},
      {"skip before the start", {OP_lit0 + 4, OP_skip, 0xF0, 0xFF}, &x86, status_invalid_argument, 0},
      {"skip onto itself", {OP_lit0 + 4, OP_skip, 0xFD, 0xFF}, &x86, status_invalid_argument, 0},
      {"bra backwards for ever", {OP_lit0 + 1, OP_lit0 + 1, OP_bra, 0xFC, 0xFF}, &x86, status_invalid_argument, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t result = 0;
    EXPECT_EQ(evaluate(c.expression, *c.frame, &result), c.status);
    if (c.status == status_ok) {
      EXPECT_EQ(result, c.result);
    }
  }
  // The CFA is the initial value of a register rule's expression.
  uint64_t result = 0;
  // 0x9000 is already on the stack, and adding 16 gives 0x9010. The same addition without an
  // initial value would find the stack empty.
  ASSERT_EQ(evaluate({0x23, 16}, x86, &result, {0x9000}), status_ok);  // plus_uconst 16
  EXPECT_EQ(result, 0x9010u);
}

// Flipped bytes in a realistic table never fault, loop or report a frame
// that the table does not give.
TEST(DwarfTables, CorruptTablesAreRefusedNeverFollowed) {
  Cfi original;
  const uint64_t kCode = original.code();
  size_t c =
      original.cie(1, "zPLR", -8, 16, Bytes{0x9B, 0, 0, 0, 0, 0x1B, 0x1B}, {CFA_def_cfa, 7, 8, CFA_offset | 16, 1});
  Bytes lsda = {0, 0, 0, 0};
  // The intact program has rows from +1, +4, +0x44 and +0x45. It uses a remembered state, a
  // register expression and a CFA expression, so flipped bits can reach many kinds of instruction.
  original.fde(c, kCode, 0x80,
               Bytes{CFA_advance_loc | 1,
                     CFA_def_cfa_offset,
                     16,
                     CFA_offset | 6,
                     2,
                     CFA_advance_loc | 3,
                     0x0D,
                     6,
                     CFA_advance_loc1,
                     0x40,
                     CFA_remember_state,
                     CFA_def_cfa,
                     7,
                     8,
                     CFA_advance_loc | 1,
                     CFA_restore_state,
                     CFA_expression,
                     3,
                     2,
                     0x77,
                     0x10} +
                   Bytes{0x0F, 3, 0x77, 8, 0x06},
               &lsda);
  original.terminator();
  uint64_t stack[64] = {};
  // Each word points to the next and the last to the first, so a value loaded from this array is
  // again an address inside it and can be followed further.
  for (int i = 0; i < 64; ++i) stack[i] = reinterpret_cast<uint64_t>(&stack[(i + 1) % 64]);
  thread_state frame;
  thread_state_init(&frame, kCPUTypeX86_64);
  // Starts the registers eight words into the array, which leaves readable memory on both sides
  // for small offsets of either sign.
  for (uint32_t r = 0; r < 18; ++r) thread_state_set_reg(&frame, r, reinterpret_cast<uint64_t>(&stack[8]));

  // A fixed seed, so that a failing round can be repeated.
  std::mt19937 random(1234);
  const Bytes pristine = original.bytes();
  int applied = 0;
  for (int round = 0; round < 3000; ++round) {
    Cfi cfi;
    cfi.raw(pristine);
    // One to three flips a round. Two may hit the same bit and cancel each other.
    for (int flips = 1 + static_cast<int>(random() % 3); flips > 0; --flips) {
      cfi.bytes()[random() % pristine.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
    }
    dwarf_reader reader = cfi.reader();
    // In the intact program these lie in the CIE's own row, in the row from +4 and behind the last
    // instruction.
    for (uint64_t pc : {kCode, kCode + 5, kCode + 0x46}) {
      dwarf_cie_info cie;
      dwarf_cfa_state state;
      thread_state_set_reg(&frame, kRegPC, pc);
      // A refusal is a good outcome here; what the test demands is that each call returns.
      if (rulesAt(reader, pc, &cie, &state) != status_ok) continue;
      thread_state caller;
      if (dwarf_cfa_state_apply(&state, &reader, &cie, &frame, &caller) == status_ok) ++applied;
    }
  }
  // If no table got this far, the rounds would have exercised the parsing but not the applying of
  // rules.
  EXPECT_GT(applied, 0);
}

// ---------------------------------------------------------------------------
// Through a signal handler's trampoline

struct SignalWalk {
  // Shared by the test, the signal handler and the walk. The arrays are of fixed size so that
  // recording a frame inside the handler allocates nothing.
  image_list* images;
  memory_cache* cache;
  uint64_t interruptedPc = 0, interruptedSp = 0;
  uint64_t pcs[64] = {}, sps[64] = {}, lookups[64] = {};
  int frames = 0;
  frame_status end = frame_success;
};
// A signal handler takes no argument of the caller's choosing, so the walk reaches it through this
// global, set only around the raise.
SignalWalk* gWalk = nullptr;

int walkHere(thread_state* state, void* context) {
  auto* w = static_cast<SignalWalk*>(context);
  frame_cursor cursor;
  frame_cursor_init(&cursor, task_self(), state, w->images, w->cache);
  // Just the one reader, so no other way of unwinding can step in and hide a failure of the DWARF
  // rules.
  const frame_reader dwarfOnly[] = {dwarf_frame_reader};
  // The bound is tested first, which keeps the index below 64. Afterwards end says why the walk
  // stopped, or is still frame_success if the arrays are full.
  while (w->frames < 64 && (w->end = frame_cursor_next_with_readers(&cursor, dwarfOnly, 1)) == frame_success) {
    frame_cursor_get_reg(&cursor, kRegPC, &w->pcs[w->frames]);
    frame_cursor_get_reg(&cursor, kRegSP, &w->sps[w->frames]);
    frame_cursor_get_lookup_pc(&cursor, &w->lookups[w->frames]);
    ++w->frames;
  }
  return 0;
}

void onSignal(int, siginfo_t*, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  // The kernel's record of the interrupted code. It is independent of the unwinder and so serves
  // as the value to compare with.
  gWalk->interruptedPc = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
  gWalk->interruptedSp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
  capture_current_thread_state(walkHere, gWalk);
  asm volatile("");  // not a tail call: this handler's frame is frame 0
}

// Must keep a frame of its own, since the test looks for this function in the walk: it is not
// inlined, and the empty asm after raise keeps that call from becoming a jump.
__attribute__((noinline)) void raiseSignal() {
  raise(SIGUSR2);
  asm volatile("");
}

TEST(DwarfWalk, ThroughTheSignalTrampolineToTheInterruptedCode) {
  image_list images;
  ASSERT_TRUE(image_list_init(&images, task_self()));
  image_list_sync(&images);
  SignalWalk walk;
  walk.images = &images;
  walk.cache = memory_cache_create();
  gWalk = &walk;
  struct sigaction action = {}, previous;
  action.sa_sigaction = onSignal;
  // SA_SIGINFO is what gives the handler its context argument.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigaction(SIGUSR2, &action, &previous);
  // raise returns only after the handler has run on this thread, so the walk is complete on the
  // next line.
  raiseSignal();
  sigaction(SIGUSR2, &previous, nullptr);
  gWalk = nullptr;

  // Some frame is the interrupted one, with its pc as it is.
  int interrupted = -1;
  for (int i = 0; i < walk.frames; ++i) {
    // Both values must match, because the pc alone could also occur in another frame.
    if (walk.pcs[i] == walk.interruptedPc && walk.sps[i] == walk.interruptedSp) interrupted = i;
  }
  // Frame 0 is the handler and frame 1 the trampoline, so the interrupted code cannot come before
  // index 2.
  ASSERT_GE(interrupted, 2) << "frames " << walk.frames << ", end " << walk.end;
  // The signal stopped the code at this very instruction, not after a call, so the lookup address
  // is the pc without the usual step back.
  EXPECT_EQ(walk.lookups[interrupted], walk.interruptedPc);
  // ...and the walk goes on to the function that raised the signal.
  bool reachedRaiser = false;
  for (int i = interrupted + 1; i < walk.frames; ++i) {
    // These frames hold return addresses. Stepping back by one stays within the call, which
    // matters when the call is a function's last instruction and the return address already
    // belongs to the next function.
    EXPECT_EQ(walk.lookups[i], walk.pcs[i] - 1);
    crashtest::Found symbol;
    image_record* image = image_list_image_for_address(&images, walk.lookups[i]);
    if (image != nullptr) image_find_symbol_by_pc(image, walk.lookups[i], crashtest::remember, &symbol);
    // Compares start addresses and not names, so the spelling of the symbol does not matter. Once
    // true it stays true for the remaining frames.
    reachedRaiser = reachedRaiser || symbol.address == reinterpret_cast<uint64_t>(&raiseSignal);
  }
  EXPECT_TRUE(reachedRaiser);
  memory_cache_destroy(walk.cache);
  image_list_destroy(&images);
}

}  // namespace
