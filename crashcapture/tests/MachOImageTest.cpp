/*
 * Checks Mach-O image records, and the symbol and Objective-C method lookups built on them,
 * against text dumps stored beside the fixture libraries. LoadedImage puts a fixture into this
 * process's memory, a record is made from its header address, and lookups then run on that record.
 * Dump addresses are link-time values, so the slide is added before comparing. Other tests
 * overwrite header, symbol or class fields in the loaded copy to reach the error statuses; most do
 * so before the record is made. The last test exercises the mapped-memory layer alone, with a page
 * that can't be read.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Helpers.h"
#include "MachOLoader.h"
#include "crashcapture/ImageRecord.h"
#include "crashcapture/MachOImage.h"
#include "crashcapture/SymbolLookup.h"

namespace {

using namespace cx;
using crashtest::Found;
using crashtest::hex;
using crashtest::remember;
using machotest::LoadedImage;

// The lookup test uses an index into this array for its loaded images, records and dumps alike.
const char* const kFixtures[] = {"trail-x86_64", "trail-arm64", "trail-i386", "trail-ppc", "trail-ppc64"};

// The library and its dump share a base name and differ only in extension.
std::string fixture(const std::string& name, const char* extension) {
  return std::string(CRASHCAPTURE_FIXTURES) + "/" + name + extension;
}

// What llvm-objdump printed for a fixture.
struct Dump {
  // The dump's decimal numbers, compared with what the record reports in the host's byte order.
  uint32_t cputype = 0, cpusubtype = 0;
  struct Segment {
    uint64_t vmaddr, vmsize;
  };
  std::map<std::string, Segment> segments;
  struct Section {
    uint64_t addr, size;
  };
  std::map<std::string, Section> sections;  // "segment,section"
  // Lower case without dashes, the form hex() gives for a build-id.
  std::string uuid;
  struct Symbol {
    uint64_t address;
    std::string name;
  };
  // Only symbols defined in __TEXT,__text; the addresses are without slide.
  std::vector<Symbol> textSymbols;
};

// Reads the dump line by line, keyed on the first word, and carries segment name, section name and
// address over until the size that completes them arrives. A file that can't be opened gives an
// empty Dump, so callers must check that symbols were found.
Dump readDump(const std::string& name) {
  Dump d;
  std::ifstream in(fixture(name, ".txt"));
  std::string line, segname, sectname, current;
  // Two modes: inside the symbol table lines have columns rather than keys, and inside a section
  // "addr" and "size" describe that section.
  bool symbols = false, inSection = false;
  uint64_t addr = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string key, value;
    f >> key >> value;
    if (line == "SYMBOL TABLE:") {
      symbols = true;
      continue;
    }
    // A new header ends the symbol table, and normal parsing resumes with this line.
    if (line == "Mach header") symbols = false;
    if (symbols) {
      std::istringstream s(line);
      std::string address, scope, kind, section;
      s >> address >> scope >> kind >> section;
      std::string symbol;
      std::getline(s, symbol);
      // Objective-C names contain blanks, as in "-[Trail length]", so the name is the rest of the
      // line; substr(1) drops the separator in front of it.
      if (section == "__TEXT,__text") d.textSymbols.push_back({std::stoull(address, nullptr, 16), symbol.substr(1)});
      continue;
    }
    // Matches both 0xfeedface and 0xfeedfacf, the 32-bit and 64-bit magic numbers.
    if (key.rfind("0xfeedfac", 0) == 0) {
      std::istringstream h(line);
      std::string magic;
      h >> magic >> d.cputype >> d.cpusubtype;
    } else if (key == "Section") {
      inSection = true;
    } else if (key == "Load") {
      inSection = false;
    } else if (key == "segname") {
      segname = value;
    } else if (key == "sectname") {
      sectname = value;
    } else if (key == "vmaddr") {
      // The address line comes before the size line, so it is held until the pair can be stored.
      addr = std::stoull(value, nullptr, 16);
    } else if (key == "vmsize") {
      d.segments[segname] = {addr, std::stoull(value, nullptr, 16)};
    } else if (key == "addr" && inSection) {
      addr = std::stoull(value, nullptr, 16);
    } else if (key == "size" && inSection) {
      d.sections[segname + "," + sectname] = {addr, std::stoull(value, nullptr, 16)};
    } else if (key == "uuid") {
      for (char c : value) {
        if (c != '-') d.uuid += static_cast<char>(std::tolower(c));
      }
    }
  }
  return d;
}

class MachOFixture : public testing::TestWithParam<const char*> {};

// Runs once per fixture and so covers 32-bit and 64-bit images in both byte orders. Segments,
// sections and symbols are all driven by the dump.
TEST_P(MachOFixture, ReadsWhatTheObjectDumperReads) {
  Dump dump = readDump(GetParam());
  // An empty dump would leave the loops below with nothing to check.
  ASSERT_FALSE(dump.textSymbols.empty());
  LoadedImage loaded(fixture(GetParam(), ".dylib"));
  image_record image{};
  ASSERT_EQ(image_record_init(&image, task_self(), loaded.header(), GetParam()), status_ok);
  EXPECT_EQ(image.format, image_format::macho);
  EXPECT_EQ(macho_image_cpu_type(&image), dump.cputype);
  EXPECT_EQ(macho_image_cpu_subtype(&image), dump.cpusubtype);
  EXPECT_EQ(image.cpu_type, dump.cputype);
  EXPECT_EQ(hex(image.build_id, image.build_id_length), dump.uuid);
  EXPECT_EQ(image.text_size, dump.segments["__TEXT"].vmsize);
  // The slide is the load address less the link-time one: a header at 0x5000 with __TEXT linked at
  // 0x1000 gives 0x4000. The arithmetic is unsigned and wraps if the image was loaded below its
  // linked address.
  EXPECT_EQ(image.vmaddr_slide, loaded.header() - dump.segments["__TEXT"].vmaddr);
  EXPECT_TRUE(image_contains_address(&image, image.header_address));
  EXPECT_FALSE(image_contains_address(&image, image.header_address + image.text_size));

  for (const auto& [name, s] : dump.segments) {
    SCOPED_TRACE(name);
    EXPECT_NE(macho_find_segment_command(&image, name.c_str()), nullptr);
    macho_segment segment;
    ASSERT_EQ(macho_map_segment(&image, name.c_str(), &segment), status_ok);
    EXPECT_EQ(mapped_memory_target_address(&segment.mapping), s.vmaddr + image.vmaddr_slide);
    // A mapping may be shorter than the segment claims, but never longer; sections below must have
    // their exact size.
    EXPECT_LE(mapped_memory_length(&segment.mapping), s.vmsize);
    macho_segment_free(&segment);
  }
  for (const auto& [key, s] : dump.sections) {
    SCOPED_TRACE(key);
    std::string seg = key.substr(0, key.find(',')), sect = key.substr(key.find(',') + 1);
    mapped_memory m;
    ASSERT_EQ(macho_map_section(&image, seg.c_str(), sect.c_str(), &m), status_ok);
    EXPECT_EQ(mapped_memory_target_address(&m), s.addr + image.vmaddr_slide);
    EXPECT_EQ(mapped_memory_length(&m), s.size);
    EXPECT_EQ(std::memcmp(m.address, loaded.at(s.addr), s.size), 0);
    mapped_memory_free(&m);
  }
  mapped_memory m;
  // First a missing section in a present segment, then a missing segment. Neither yields a
  // mapping, so there is nothing to free.
  EXPECT_EQ(macho_map_section(&image, "__TEXT", "__nonesuch", &m), status_not_found);
  EXPECT_EQ(macho_map_section(&image, "__NONESUCH", "__text", &m), status_not_found);

  // Every function symbol names its own first bytes and the ones after them.
  for (const auto& s : dump.textSymbols) {
    // Offset 0 tests that a symbol's start belongs to it and not to the symbol before it; offset 1
    // tests an address with no exact match.
    for (uint64_t offset : {0, 1}) {
      Found f;
      ASSERT_EQ(macho_find_symbol_by_pc(&image, s.address + offset + image.vmaddr_slide, remember, &f), status_ok);
      EXPECT_EQ(f.address, s.address + image.vmaddr_slide) << s.name;
      EXPECT_EQ(f.name, s.name);
    }
    uint64_t byName = 0;
    EXPECT_EQ(macho_find_symbol_by_name(&image, s.name.c_str(), &byName), status_ok);
    EXPECT_EQ(byName, s.address + image.vmaddr_slide);
  }
  Found f;
  // The header lies below every function, so no symbol starts at or before it.
  EXPECT_EQ(macho_find_symbol_by_pc(&image, image.header_address, remember, &f), status_not_found);
  uint64_t none;
  EXPECT_EQ(macho_find_symbol_by_name(&image, "_nonesuch", &none), status_not_found);
  image_record_free(&image);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MachOFixture, testing::ValuesIn(kFixtures));

TEST(MachOImage, DebuggerStabsAreNoCandidates) {
  // The written fixtures carry a stab 8 bytes into cabin_count.
  for (const char* name : {"trail-i386", "trail-ppc", "trail-ppc64"}) {
    // The lookup is at 12 bytes into the function, past the stab at 8. If stabs were candidates,
    // the stab would be nearer and win.
    LoadedImage loaded(fixture(name, ".dylib"));
    image_record image{};
    ASSERT_EQ(image_record_init(&image, task_self(), loaded.header(), name), status_ok);
    uint64_t cabin = 0;
    ASSERT_EQ(macho_find_symbol_by_name(&image, "_cabin_count", &cabin), status_ok);
    Found f;
    ASSERT_EQ(macho_find_symbol_by_pc(&image, cabin + 12, remember, &f), status_ok);
    EXPECT_EQ(f.name, "_cabin_count") << name;
    // Nor can a stab be found by its name.
    EXPECT_EQ(macho_find_symbol_by_name(&image, "stab_between", &cabin), status_not_found);
    image_record_free(&image);
  }
}

TEST(MachOImage, EqualAddressesKeepTheFirstAndThumbDefinitionsSetBitZero) {
  // In the written fixtures the file offset of __LINKEDIT equals its address.
  LoadedImage loaded(fixture("trail-i386", ".dylib"));
  // 28 bytes is the length of the 32-bit header, and the command count is at offset 16. A command
  // begins with its type, then its size, which leads to the next one.
  uint8_t* cmd = loaded.at(0) + 28;
  uint32_t symoff = 0;
  for (uint32_t i = 0, n = loaded.u32(loaded.at(0) + 16); i < n; ++i, cmd += loaded.u32(cmd + 4)) {
    if (loaded.u32(cmd) == LC_SYMTAB) symoff = loaded.u32(cmd + 8);
  }
  ASSERT_NE(symoff, 0u);
  // at() takes a link-time address, so a file offset works here only because the two are equal in
  // this fixture.
  uint8_t* symbols = loaded.at(symoff);  // 12-byte entries; locals first: length, named:, snowDepth, hidden_helper
  // The value is at offset 8 of an entry, and the descriptor that marks Thumb code at offset 6.
  uint32_t lengthValue = loaded.u32(symbols + 8);
  // Entry 3, bytes 44 to 47 of the table. Two symbols now share one address, and the earlier entry
  // must win.
  loaded.put32(symbols + 3 * 12 + 8, lengthValue);  // _hidden_helper moves onto -[Trail length]
  uint16_t thumb = 0x0008;
  std::memcpy(symbols + 1 * 12 + 6, &thumb, 2);  // +[Trail named:] becomes a Thumb definition
  image_record image{};
  ASSERT_EQ(image_record_init(&image, task_self(), loaded.header(), "i386"), status_ok);
  Found f;
  ASSERT_EQ(macho_find_symbol_by_pc(&image, lengthValue + image.vmaddr_slide + 2, remember, &f), status_ok);
  EXPECT_EQ(f.name, "-[Trail length]");
  uint32_t namedValue = loaded.u32(symbols + 12 + 8);
  ASSERT_EQ(macho_find_symbol_by_pc(&image, namedValue + image.vmaddr_slide + 2, remember, &f), status_ok);
  EXPECT_EQ(f.name, "+[Trail named:]");
  // The reported address carries the Thumb bit: a value of 0x1000 is reported as 0x1001 plus the
  // slide.
  EXPECT_EQ(f.address, (namedValue | 1) + image.vmaddr_slide);
  image_record_free(&image);
}

struct LookupCase {
  const char* symbol;  // where pc lies: 4 bytes into this symbol
  // A bit set: 1 allows the symbol table, 2 the Objective-C methods, 3 both, and 0 neither.
  uint32_t strategy;
  const char* expected;  // null: nothing found
};

const LookupCase kLookups[] = {
    {"-[Trail length]", 2, "-[Trail length]"},
    {"+[Trail named:]", 2, "+[Trail named:]"},
    {"-[Trail(Winter) snowDepth]", 2, "-[Trail snowDepth]"},  // category methods carry the class's name
    {"-[Trail(Winter) snowDepth]", 1, "-[Trail(Winter) snowDepth]"},
    {"-[Trail(Winter) snowDepth]", 3, "-[Trail snowDepth]"},  // a method at the symbol's address wins
    {"_cabin_count", 3, "_cabin_count"},                      // a symbol above the last method wins
    {"_cabin_count", 0, nullptr},
};

TEST(SymbolLookup, NamesFunctionsAndMethodsInEveryFixture) {
  // All fixtures loaded at once and one cache across the images of one
  // runtime, as in a report: the cache follows the image in hand and keeps
  // its class table. (A process has one runtime: once newer metadata was
  // read, the cache no longer looks for the older kind, so the i386 fixture,
  // which has only that, gets a cache of its own.)
  std::vector<std::unique_ptr<LoadedImage>> loaded;
  // Sized up front, so records are filled in place and their addresses don't change.
  std::vector<image_record> images(std::size(kFixtures));
  std::vector<Dump> dumps;
  for (size_t i = 0; i < std::size(kFixtures); ++i) {
    // Held by pointer, so a loaded image is not moved when the vector grows.
    loaded.push_back(std::make_unique<LoadedImage>(fixture(kFixtures[i], ".dylib")));
    dumps.push_back(readDump(kFixtures[i]));
    ASSERT_EQ(image_record_init(&images[i], task_self(), loaded[i]->header(), kFixtures[i]), status_ok);
  }
  objc_cache cache, legacy;
  ASSERT_EQ(objc_cache_init(&cache), status_ok);
  ASSERT_EQ(objc_cache_init(&legacy), status_ok);
  // The second round repeats the lookups with caches that have already seen the images, and the
  // answers must be the same.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < images.size(); ++i) {
      for (const LookupCase& c : kLookups) {
        uint64_t start = 0;
        for (const auto& s : dumps[i].textSymbols) {
          if (s.name == c.symbol) start = s.address + images[i].vmaddr_slide;
        }
        // A symbol absent from the dump would leave 0 here and make the lookup meaningless.
        ASSERT_NE(start, 0u) << c.symbol;
        Found f;
        objc_cache* own = std::string(kFixtures[i]) == "trail-i386" ? &legacy : &cache;
        async_status st = symbol_lookup(&images[i], c.strategy, own, start + 4, remember, &f);
        SCOPED_TRACE(std::string(kFixtures[i]) + " " + c.symbol + " strategy " + std::to_string(c.strategy));
        // A failed lookup must not call the callback at all, and a successful one must call it
        // exactly once.
        if (c.expected == nullptr) {
          EXPECT_NE(st, status_ok);
          EXPECT_EQ(f.calls, 0);
        } else {
          EXPECT_EQ(st, status_ok);
          EXPECT_EQ(f.calls, 1);
          EXPECT_EQ(f.name, c.expected);
          EXPECT_EQ(f.address, start);
        }
      }
    }
  }
  // The shared cache keeps its class table to the end, although it has gone through several
  // images.
  EXPECT_EQ(cache.class_cache_size, objc_cache::kClassCacheEntries);
  EXPECT_TRUE(cache.modern_seen);
  // Only the i386 fixture used this cache, and it has no newer metadata.
  EXPECT_FALSE(legacy.modern_seen);
  objc_cache_free(&cache);
  objc_cache_free(&legacy);
  for (image_record& image : images) image_record_free(&image);
}

TEST(SymbolLookup, ClassesNotYetSetUpNameNoMethod) {
  // With false the class data is left in a state in which no method can be found; the other tests
  // use the default.
  LoadedImage loaded(fixture("trail-x86_64", ".dylib"), false);
  image_record image{};
  ASSERT_EQ(image_record_init(&image, task_self(), loaded.header(), "raw"), status_ok);
  objc_cache cache;
  objc_cache_init(&cache);
  uint64_t length = 0;
  ASSERT_EQ(macho_find_symbol_by_name(&image, "-[Trail length]", &length), status_ok);
  Found f;
  // Asked directly, the method search finds nothing. The combined lookup below must then fall back
  // to the symbol table instead of failing.
  EXPECT_EQ(
      objc_find_method_by_pc(
          &image, &cache, length + 4, [](bool, objc_string_reader*, objc_string_reader*, uint64_t, void*) {}, nullptr),
      status_not_found);
  EXPECT_EQ(symbol_lookup(&image, 3, &cache, length + 4, remember, &f), status_ok);
  EXPECT_EQ(f.name, "-[Trail length]");  // from the symbol table only
  objc_cache_free(&cache);
  image_record_free(&image);
}

TEST(SymbolLookup, MetadataProblemsGiveAStatus) {
  // Images without metadata: an ELF image (the test program) and none at all.
  objc_cache cache;
  objc_cache_init(&cache);
  image_record self{};
  Dl_info info;
  // Finds the test program's own header through a function compiled into it.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&remember), &info), 0);
  ASSERT_EQ(image_record_init(&self, task_self(), reinterpret_cast<uint64_t>(info.dli_fbase), info.dli_fname),
            status_ok);
  auto ignore = [](bool, objc_string_reader*, objc_string_reader*, uint64_t, void*) {};
  EXPECT_EQ(objc_walk_methods(&self, &cache, ignore, nullptr), status_not_found);
  // The image is the same as in the previous call, so the different status comes from the missing
  // cache alone.
  EXPECT_EQ(objc_walk_methods(&self, nullptr, ignore, nullptr), status_access_denied);
  Found f;
  // Strategy 2 has no metadata to search in an ELF image; strategy 3 can still use its symbols.
  EXPECT_EQ(symbol_lookup(&self, 2, &cache, reinterpret_cast<uint64_t>(&remember), remember, &f), status_not_found);
  EXPECT_EQ(symbol_lookup(&self, 3, &cache, reinterpret_cast<uint64_t>(&remember), remember, &f), status_ok);
  image_record_free(&self);

  struct Case {
    const char* what;
    // The read-only class data holds the method list's live address at offset 32. Less the slide
    // it is a link-time address, which added to at(0) gives the place to write. The entry size is
    // the first 4 bytes of the list and the count the next 4.
    void (*spoil)(LoadedImage&);
    async_status expected;
  } cases[] = {
      // A method list whose entries are smaller than their three pointers
      // would read overlapping entries (size 0: the same one over and over).
      {"entry size 0",
       [](LoadedImage& l) { l.put32(l.at(0) + 0 + (l.ptr(l.readOnlyOf(l.firstClass()) + 32) - l.slide()), 0); },
       status_invalid_data},
      {"entry size 8",
       [](LoadedImage& l) { l.put32(l.at(0) + (l.ptr(l.readOnlyOf(l.firstClass()) + 32) - l.slide()), 8); },
       status_invalid_data},
      {"count past the section",
       [](LoadedImage& l) { l.put32(l.at(0) + (l.ptr(l.readOnlyOf(l.firstClass()) + 32) - l.slide()) + 4, 100000); },
       status_invalid_data},
      {"class outside the class data",
       [](LoadedImage& l) { l.putPtr(reinterpret_cast<void*>(l.section("__DATA", "__objc_classlist")), 8); },
       status_invalid_data},
      {"method list outside the constants",
       [](LoadedImage& l) { l.putPtr(l.readOnlyOf(l.firstClass()) + 32, l.header()); }, status_invalid_data},
  };
  for (const Case& c : cases) {
    LoadedImage loaded(fixture("trail-x86_64", ".dylib"));
    c.spoil(loaded);
    image_record image{};
    ASSERT_EQ(image_record_init(&image, task_self(), loaded.header(), "spoilt"), status_ok);
    // A cache of its own for each case, so that nothing remembered from an earlier image can hide
    // the damage.
    objc_cache fresh;
    objc_cache_init(&fresh);
    EXPECT_EQ(objc_walk_methods(&image, &fresh, ignore, nullptr), c.expected) << c.what;
    objc_cache_free(&fresh);
    image_record_free(&image);
  }
  objc_cache_free(&cache);
}

TEST(SymbolLookup, LongNamesAreCutTo255Characters) {
  LoadedImage loaded(fixture("trail-ppc", ".dylib"));  // 32-bit and swapped: the name must sit below 4 GiB
  std::string longName(300, 'K');
  // One extra byte for the terminating null.
  uint8_t* copy = loaded.spare(longName.size() + 1);
  std::memcpy(copy, longName.c_str(), longName.size() + 1);
  // In the 32-bit layout the class name pointer is at offset 16 of the read-only data.
  loaded.putPtr(loaded.readOnlyOf(loaded.firstClass()) + 16, reinterpret_cast<uint64_t>(copy));
  image_record image{};
  ASSERT_EQ(image_record_init(&image, task_self(), loaded.header(), "long"), status_ok);
  uint64_t length = 0;
  ASSERT_EQ(macho_find_symbol_by_name(&image, "-[Trail length]", &length), status_ok);
  objc_cache cache;
  objc_cache_init(&cache);
  Found f;
  ASSERT_EQ(symbol_lookup(&image, 2, &cache, length, remember, &f), status_ok);
  // The opening "-[" takes 2 of the 255 characters and the class name the other 253, so the
  // selector and closing bracket are lost.
  EXPECT_EQ(f.name, "-[" + longName.substr(0, 253));
  objc_cache_free(&cache);
  image_record_free(&image);
}

// Loads the 64-bit native fixture and spoils its header or load commands
// before the record is made.
class SpoiltHeader : public testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each one damages its own copy.
  LoadedImage loaded{fixture("trail-x86_64", ".dylib")};
  uint8_t* header() { return loaded.at(0); }
  // Returns the first command of the given type, or null. The 64-bit header is 32 bytes long, with
  // the command count at offset 16. The walk trusts the sizes in the commands, so fetch a command
  // before damaging the size of one in front of it.
  uint8_t* command(uint32_t type) {
    uint8_t* cmd = header() + 32;
    for (uint32_t i = 0, n = loaded.u32(header() + 16); i < n; ++i, cmd += loaded.u32(cmd + 4)) {
      if (loaded.u32(cmd) == type) return cmd;
    }
    return nullptr;
  }
};

TEST_F(SpoiltHeader, OtherMagicIsRefused) {
  loaded.put32(header(), 0xCAFEBABE);  // a fat file
  image_record image{};
  EXPECT_EQ(image_record_init(&image, task_self(), loaded.header(), "fat"), status_invalid_argument);
  EXPECT_EQ(macho_image_init(&image, task_self(), loaded.header(), "fat"), status_invalid_argument);
  EXPECT_EQ(image.name, nullptr);  // the path copy went with it
}

TEST_F(SpoiltHeader, ShortOrZeroSizedCommandEndsTheWalk) {
  for (uint32_t size : {0u, 4u}) {
    // A size of 0 would never advance the walk, and 4 is less than the 8 bytes that type and size
    // take. In the second round command() still works, because it returns the first command
    // without using its size.
    loaded.put32(command(LC_SEGMENT_64) + 4, size);  // __TEXT is the first command
    image_record image{};
    EXPECT_EQ(macho_image_init(&image, task_self(), loaded.header(), "short"), status_invalid_argument) << size;
  }
}

TEST_F(SpoiltHeader, CommandsCutShortHideTheLaterOnes) {
  uint8_t* uuid = command(LC_UUID);
  // Offset 20 holds the total size of the commands. Subtracting the 32-byte header leaves the
  // commands before LC_UUID, and 12 more bytes cover only part of it: at offset 832 the total
  // becomes 812.
  loaded.put32(header() + 20, static_cast<uint32_t>(uuid - header() - 32 + 12));  // ends inside LC_UUID
  image_record image{};
  // The cut command is dropped, not treated as an error, so the record is made without a build-id.
  ASSERT_EQ(macho_image_init(&image, task_self(), loaded.header(), "cut"), status_ok);
  EXPECT_EQ(image.build_id_length, 0u);
  EXPECT_EQ(macho_find_command(&image, LC_UUID), nullptr);
  image_record_free(&image);
}

TEST_F(SpoiltHeader, CommandsPastReadableMemoryAreRefused) {
  // Claims almost 2 GiB of commands, more than can be read behind the header.
  loaded.put32(header() + 20, 0x7FFFFFFF);
  image_record image{};
  EXPECT_EQ(macho_image_init(&image, task_self(), loaded.header(), "huge"), status_no_memory);
  long page = sysconf(_SC_PAGESIZE);
  // Maps a page and removes it at once to get an address with nothing behind it. Here the header
  // itself can't be read, hence another status than for the commands.
  void* gone = mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  munmap(gone, page);
  EXPECT_EQ(macho_image_init(&image, task_self(), reinterpret_cast<uint64_t>(gone), "gone"), status_internal);
}

TEST_F(SpoiltHeader, SectionRecordsPastTheCommandsAreRefused) {
  loaded.put32(command(LC_SEGMENT_64) + 64, 100000);  // nsects of __TEXT
  image_record image{};
  // Making the record doesn't check the section count; the error appears only when a section is
  // searched for.
  ASSERT_EQ(macho_image_init(&image, task_self(), loaded.header(), "sections"), status_ok);
  mapped_memory m;
  // A name that doesn't exist forces the search past the real sections until the records run out
  // of the command.
  EXPECT_EQ(macho_map_section(&image, "__TEXT", "__nonesuch", &m), status_invalid_argument);
  image_record_free(&image);
}

TEST_F(SpoiltHeader, SymbolTableOutsideItsSegmentOrInconsistent) {
  {
    loaded.put32(command(LC_SYMTAB) + 8, 0x7FFFFFF0);  // symoff far past __LINKEDIT
    image_record image{};
    // The bad offset doesn't stop the record from being made; the lookup reports it.
    ASSERT_EQ(macho_image_init(&image, task_self(), loaded.header(), "symtab"), status_ok);
    Found f;
    EXPECT_EQ(macho_find_symbol_by_pc(&image, image.header_address + 0x600, remember, &f), status_internal);
    image_record_free(&image);
  }
  // A second copy, because the symbol table offset in the fixture's own image is already damaged.
  LoadedImage fresh(fixture("trail-x86_64", ".dylib"));
  uint8_t* cmd = fresh.at(0) + 32;
  for (uint32_t i = 0, n = fresh.u32(fresh.at(0) + 16); i < n; ++i, cmd += fresh.u32(cmd + 4)) {
    // A count of defined external symbols far beyond what the symbol table holds.
    if (fresh.u32(cmd) == LC_DYSYMTAB) fresh.put32(cmd + 20, 0xFFFFFFF0);  // nextdefsym
  }
  image_record image{};
  ASSERT_EQ(macho_image_init(&image, task_self(), fresh.header(), "dysymtab"), status_ok);
  Found f;
  EXPECT_EQ(macho_find_symbol_by_pc(&image, image.header_address + 0x600, remember, &f), status_invalid_argument);
  image_record_free(&image);
}

TEST_F(SpoiltHeader, OversizedSegmentMapsOnlyWhatCanBeRead) {
  uint8_t* text = command(LC_SEGMENT_64);
  // 16 TiB, written at offset 32 of the segment command.
  uint64_t huge = uint64_t{1} << 44;
  std::memcpy(text + 32, &huge, 8);  // vmsize
  image_record image{};
  ASSERT_EQ(macho_image_init(&image, task_self(), loaded.header(), "oversized"), status_ok);
  macho_segment segment;
  async_status st = macho_map_segment(&image, "__TEXT", &segment);
  // How far the mapping gets depends on what lies behind the image in memory, so several outcomes
  // are accepted. A success must be shorter than the claimed size.
  EXPECT_TRUE(st == status_ok || st == status_internal || st == status_no_memory) << st;
  if (st == status_ok) {
    EXPECT_LT(mapped_memory_length(&segment.mapping), huge);
    macho_segment_free(&segment);
  }
  image_record_free(&image);
}

TEST(MappedMemory, StopsAtTheFirstUnreadablePageUnlessAllIsRequired) {
  long page = sysconf(_SC_PAGESIZE);
  auto* base =
      static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  // Marks the last readable byte, so the reads below show that the mapping reaches exactly that
  // far.
  base[page - 1] = 42;
  mprotect(base + page, page, PROT_NONE);  // not unmapped: the copy could be given that very page
  // Starts 16 bytes into the page, to test a start that is not on a page boundary.
  uint64_t address = reinterpret_cast<uint64_t>(base) + 16;
  mapped_memory m;
  ASSERT_EQ(task_map_memory(&m, task_self(), address, 2 * page - 16, false), status_ok);
  // With 4096-byte pages 8176 bytes are asked for and 4080 are given.
  EXPECT_EQ(mapped_memory_length(&m), static_cast<uint64_t>(page - 16));
  uint8_t byte = 0;
  // Offset page - 17 from an address 16 bytes into the page is the page's last byte; the next
  // offset is the first one refused.
  EXPECT_EQ(mapped_memory_read_u8(&m, address, page - 17, &byte), status_ok);
  EXPECT_EQ(byte, 42);
  EXPECT_EQ(mapped_memory_read_u8(&m, address, page - 16, &byte), status_invalid_argument);
  // A negative offset, an address before the mapping, an offset far past it and a length that
  // would overflow must each be refused rather than wrap into range.
  EXPECT_EQ(mapped_memory_remap(&m, address, -1, 1), nullptr);
  EXPECT_EQ(mapped_memory_remap(&m, address - 1, 0, 1), nullptr);
  EXPECT_EQ(mapped_memory_remap(&m, address, INT64_MAX, 1), nullptr);
  EXPECT_FALSE(mapped_memory_verify(&m, m.address, 0, UINT64_MAX));
  uint32_t word = 0;
  // The last four readable bytes. On a little-endian machine the final one becomes the top byte of
  // the word.
  EXPECT_EQ(mapped_memory_read_u32(&m, byte_order_native(), address, page - 20, &word), status_ok);
  EXPECT_EQ(word >> 24, 42u);
  mapped_memory_free(&m);
  // The same range as the first mapping, but now the unreadable page makes it fail instead of
  // shortening it.
  EXPECT_EQ(task_map_memory(&m, task_self(), address, 2 * page - 16, true), status_no_memory);
  EXPECT_EQ(task_map_memory(&m, task_self(), address + page, 16, false), status_no_memory);
  EXPECT_EQ(task_map_memory(&m, task_self(), address, 0, false), status_ok);  // one byte's page is still a page
  mapped_memory_free(&m);
  // The end of this range would pass the top of the address space, so it is an invalid argument
  // and not a failed read.
  EXPECT_EQ(task_map_memory(&m, task_self(), UINT64_MAX - 8, 16, false), status_invalid_argument);
  munmap(base, 2 * page);
}

}  // namespace
