/*
 * Checks ELF image records made from the running process against two outside witnesses: the text
 * readelf prints and /proc/self/maps. The fixture holds one image list. A test fills it with a
 * sync, then walks it or looks up addresses between the calls that set and clear its reading flag.
 * Addresses from readelf are link-time values, so the slide is added before they are compared with
 * live ones. A hand-built header in anonymous memory drives the error statuses. The readelf
 * program must be installed and CRASHCAPTURE_TESTLIB must name a built library.
 */
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Helpers.h"
#include "crashcapture/ElfImage.h"
#include "crashcapture/ImageList.h"
#include "testsupport/TempDir.h"

namespace {

using namespace cx;
using crashtest::Found;
using crashtest::hex;
using crashtest::remember;
using crashtest::run;

// What readelf says of a file: its build-id and the extent of its code.
struct ReadelfFacts {
  // Stays empty when the file has no build-id note or readelf printed nothing.
  std::string buildId;
  // Link-time address that corresponds to file offset 0, taken from the first LOAD segment.
  uint64_t firstLoad = 0;
  // Exclusive end of the last executable LOAD segment, as a link-time address.
  uint64_t execEnd = 0;
};

// Runs readelf twice, for the notes and for the program headers, and parses the text. The path
// goes into the shell command between single quotes, so it must not contain one itself. If a run
// prints nothing, the matching fields keep their defaults.
ReadelfFacts readelf(const std::string& path) {
  ReadelfFacts f;
  std::istringstream notes(run("readelf -nW '" + path + "'"));
  std::string line;
  while (std::getline(notes, line)) {
    auto at = line.find("Build ID: ");
    // 10 is the length of "Build ID: "; the rest of the line is the id in hexadecimal.
    if (at != std::string::npos) f.buildId = line.substr(at + 10);
  }
  std::istringstream segments(run("readelf -lW '" + path + "'"));
  bool first = true;
  while (std::getline(segments, line)) {
    std::istringstream in(line);
    std::string type;
    in >> type;
    if (type != "LOAD") continue;
    // The flags column can contain a blank, as in "R E", so it can't be read as one word; the rest
    // of the line is taken whole, alignment included.
    std::string offset, vaddr, paddr, filesz, memsz, flags;
    in >> offset >> vaddr >> paddr >> filesz >> memsz;
    std::getline(in, flags);
    uint64_t v = std::stoull(vaddr, nullptr, 16), o = std::stoull(offset, nullptr, 16);
    uint64_t m = std::stoull(memsz, nullptr, 16);
    // Subtracting the offset gives where the ELF header lies even if the first segment did not
    // start at offset 0: address 0x401000 at offset 0x1000 gives 0x400000.
    if (first) f.firstLoad = v - o;
    first = false;
    // A later executable segment overwrites an earlier one. Address 0x1000 with memory size 0x234
    // gives an end of 0x1234.
    if (flags.find('E') != std::string::npos) f.execEnd = v + m;
  }
  return f;
}

// One line of the maps file. The end is exclusive, and the path is empty for an anonymous mapping.
struct Mapping {
  uint64_t start, end, offset;
  std::string perms, path;
};

// Reads the file anew on each call, so the result reflects libraries loaded or closed since the
// last one.
std::vector<Mapping> maps() {
  std::vector<Mapping> out;
  std::ifstream in("/proc/self/maps");
  std::string line;
  while (std::getline(in, line)) {
    Mapping m;
    // The widths 7 and 4095 in the format leave room for the terminating null in these buffers.
    char perms[8] = {}, path[4096] = {};
    unsigned long long s, e, o;
    // NOLINTNEXTLINE(cert-err34-c): the kernel's hexadecimal fields always fit
    int n = std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %4095[^\n]", &s, &e, perms, &o, path);
    // The two skipped fields don't count towards n: four means start, end, permissions and offset,
    // and five means a path as well.
    if (n < 4) continue;
    m.start = s;
    m.end = e;
    m.offset = o;
    m.perms = perms;
    m.path = n == 5 ? path : "";
    out.push_back(m);
  }
  return out;
}

// Compares device and inode, so two spellings of a path or a symbolic link still match. It is
// false if either path can't be examined, which also rules out names such as "[heap]".
bool sameFile(const std::string& a, const std::string& b) {
  struct stat x, y;
  return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// Checks one record against readelf and the kernel's view of our mappings.
void expectMatchesTheSystem(const image_record* image, const std::string& path) {
  SCOPED_TRACE(path);
  ReadelfFacts facts = readelf(path);
  // Without a build-id there is nothing to compare. The assertion leaves only this helper; the
  // calling test goes on.
  ASSERT_FALSE(facts.buildId.empty());
  EXPECT_EQ(hex(image->build_id, image->build_id_length), facts.buildId);
  // The text size runs from the header to the end of the code, so it includes read-only data
  // placed before the code.
  EXPECT_EQ(image->text_size, facts.execEnd - facts.firstLoad);
  bool headerMapping = false, codeMapping = false;
  uint64_t codeEnd = image->header_address + image->text_size;
  for (const Mapping& m : maps()) {
    if (m.path.empty() || !sameFile(m.path, path)) continue;
    // Header and code may lie in separate mappings of the file, so they are searched for
    // independently.
    headerMapping = headerMapping || (m.start == image->header_address && m.offset == 0);
    // codeEnd is exclusive, hence the strict comparison with the start and the loose one with the
    // end. A mapping ends on a page boundary while the code may not: an end of 0x1234 fits a
    // mapping from 0x1000 to 0x2000.
    codeMapping = codeMapping || (m.perms.find('x') != std::string::npos && codeEnd > m.start && codeEnd <= m.end);
  }
  EXPECT_TRUE(headerMapping) << "no mapping of the file starts at the header";
  EXPECT_TRUE(codeMapping) << "the code range does not end in an executable mapping of the file";
}

// Gives each test a list of its own, set up but not yet synced; a test must sync before it expects
// images.
class ImageListTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(image_list_init(&list, task_self())); }
  void TearDown() override { image_list_destroy(&list); }
  // Collects the list's records in list order. The pointers lead to the list's own records, not to
  // copies, so fetch them again after a sync that may have dropped an image.
  std::vector<image_record*> images() {
    std::vector<image_record*> out;
    image_list_set_reading(&list, true);
    for (image_record* i = image_list_next(&list, nullptr); i != nullptr; i = image_list_next(&list, i))
      out.push_back(i);
    image_list_set_reading(&list, false);
    return out;
  }
  image_list list;
};

TEST_F(ImageListTest, EveryLoadedModuleMatchesReadelfAndTheMaps) {
  // The list starts empty, so this sync must report several images; the repeated sync further down
  // must report none.
  EXPECT_GT(image_list_sync(&list), 1u);
  std::vector<image_record*> all = images();
  ASSERT_FALSE(all.empty());
  char exe[4096] = {};
  // readlink writes no terminating null. The zeroed buffer and the size less one supply it.
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  EXPECT_STREQ(all.front()->name, exe);  // the main program first, under its real path
  size_t files = 0;
  for (image_record* image : all) {
    EXPECT_EQ(image->format, image_format::elf);
    // The vDSO is the one image allowed to have no readable file; another unreadable name fails
    // the test here.
    if (access(image->name, R_OK) != 0) {
      EXPECT_STREQ(image->name, "linux-vdso.so.1");
      continue;
    }
    expectMatchesTheSystem(image, image->name);
    ++files;
  }
  EXPECT_GE(files, 3u);                   // the program, the C library and the loader at least
  EXPECT_EQ(image_list_sync(&list), 0u);  // nothing moved
  EXPECT_EQ(images().size(), all.size());
}

// The sync reads images through a memory cache; a record read field by field
// straight from memory must say the same.
TEST_F(ImageListTest, SyncedRecordsEqualRecordsReadStraight) {
  image_list_sync(&list);
  for (image_record* synced : images()) {
    SCOPED_TRACE(synced->name);
    // Built from the same header address and name as the synced record, so a difference can only
    // come from the way memory was read.
    image_record straight = {};
    ASSERT_EQ(image_record_init(&straight, task_self(), synced->header_address, synced->name), status_ok);
    EXPECT_EQ(straight.vmaddr_slide, synced->vmaddr_slide);
    EXPECT_EQ(straight.text_vmaddr, synced->text_vmaddr);
    EXPECT_EQ(straight.text_size, synced->text_size);
    EXPECT_EQ(straight.cpu_type, synced->cpu_type);
    EXPECT_EQ(hex(straight.build_id, straight.build_id_length), hex(synced->build_id, synced->build_id_length));
    const elf_image_info &a = straight.elf, &b = synced->elf;
    EXPECT_EQ(a.phdr_address, b.phdr_address);
    EXPECT_EQ(a.phnum, b.phnum);
    EXPECT_EQ(a.dynamic_address, b.dynamic_address);
    EXPECT_EQ(a.eh_frame_hdr_address, b.eh_frame_hdr_address);
    EXPECT_EQ(a.eh_frame_address, b.eh_frame_address);
    EXPECT_EQ(a.eh_frame_size, b.eh_frame_size);
    EXPECT_EQ(a.table_count, b.table_count);
    // The samples are compared as raw bytes over the whole array, not just the part in use.
    EXPECT_EQ(0, std::memcmp(a.table_samples, b.table_samples, sizeof a.table_samples));
    EXPECT_EQ(a.dynsym_address, b.dynsym_address);
    EXPECT_EQ(a.dynsym_count, b.dynsym_count);
    EXPECT_EQ(a.dynstr_size, b.dynstr_size);
    EXPECT_EQ(a.symtab_count, b.symtab_count);
    image_record_free(&straight);
  }
}

TEST_F(ImageListTest, AddressLookupUsesTheCodeRange) {
  image_list_sync(&list);
  image_record* main = images().front();
  image_list_set_reading(&list, true);
  EXPECT_EQ(image_list_image_for_address(&list, main->header_address), main);
  // run is compiled into the test program, so its address must fall in the main image.
  EXPECT_EQ(image_list_image_for_address(&list, reinterpret_cast<uint64_t>(&run)), main);
  // The range excludes its end. Another image might lie right there, so the check is only that the
  // main one is not returned.
  EXPECT_NE(image_list_image_for_address(&list, main->header_address + main->text_size), main);
  EXPECT_EQ(image_list_image_for_address(&list, 0), nullptr);
  image_list_set_reading(&list, false);
}

TEST_F(ImageListTest, LibraryLoadedAfterTheLastSyncIsFoundThroughTheLinkMap) {
  image_list_sync(&list);
  void* handle = dlopen(CRASHCAPTURE_TESTLIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  // The entry symbol is a function that returns a pointer to another function; that second
  // function's address is the one looked up.
  auto entry = reinterpret_cast<int (*(*)())(int)>(dlsym(handle, "crashcapture_testlib_entry"));
  ASSERT_NE(entry, nullptr);
  uint64_t function = reinterpret_cast<uint64_t>(entry());

  image_list_set_reading(&list, true);
  EXPECT_EQ(image_list_image_for_address(&list, function), nullptr);  // not synced yet
  image_list_set_reading(&list, false);

  // What the crash-time writer does: walk the link map for what the list lacks.
  link_map_entry e{};
  // Counts link-map entries before any is skipped, so it can be compared with the length of the
  // list. The walk starts from the zeroed entry and ends at the first status other than ok.
  size_t seen = 0;
  bool found = false;
  while (link_map_next(task_self(), &e) == status_ok) {
    ++seen;
    image_record record{};
    char name[4096];
    if (link_map_image_init(&record, task_self(), &e, name, sizeof name) != status_ok) continue;
    if (sameFile(name, CRASHCAPTURE_TESTLIB)) {
      found = true;
      EXPECT_TRUE(image_contains_address(&record, function));
      expectMatchesTheSystem(&record, CRASHCAPTURE_TESTLIB);
      EXPECT_EQ(record.elf.symtab_count, 0u);  // no file is opened at crash time
    }
    image_record_free(&record);
  }
  EXPECT_TRUE(found);
  // The list still holds the images from before dlopen, so the link map must have at least one
  // more.
  EXPECT_GE(seen, images().size() + 1);

  // Exactly one image is new since the last sync.
  EXPECT_EQ(image_list_sync(&list), 1u);
  image_list_set_reading(&list, true);
  image_record* lib = image_list_image_for_address(&list, function);
  image_list_set_reading(&list, false);
  ASSERT_NE(lib, nullptr);
  expectMatchesTheSystem(lib, CRASHCAPTURE_TESTLIB);

  // Counted while the library is still loaded; after dlclose and a sync exactly one image must be
  // gone.
  size_t before = images().size();
  dlclose(handle);
  image_list_sync(&list);
  EXPECT_EQ(images().size(), before - 1);
  image_list_set_reading(&list, true);
  EXPECT_EQ(image_list_image_for_address(&list, function), nullptr);
  image_list_set_reading(&list, false);
}

// Symbols of readelf -sW: name by start, for FUNC entries.
struct Symbol {
  // The value is a link-time address. A size of 0 means the extent is unknown.
  uint64_t value, size;
  std::string name;
};

// Keeps defined functions only. Undefined entries are imports without an address here. A function
// present in both the dynamic and the full symbol table appears twice, which the callers tolerate.
std::vector<Symbol> readelfFunctions(const std::string& path) {
  std::vector<Symbol> out;
  std::istringstream in(run("readelf -sW '" + path + "'"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    f >> num >> value >> size >> type >> bind >> vis >> ndx >> name;
    if (num.empty() || num.back() != ':' || (type != "FUNC" && type != "IFUNC") || ndx == "UND" || ndx == "ABS")
      continue;
    // Cuts the version off a dynamic symbol: "read@@V1" becomes "read".
    auto at = name.find('@');
    if (at != std::string::npos) name = name.substr(0, at);
    // The size column may be decimal or, with a 0x prefix, hexadecimal.
    uint64_t sz = size.rfind("0x", 0) == 0 ? std::stoull(size, nullptr, 16) : std::stoull(size);
    out.push_back({std::stoull(value, nullptr, 16), sz, name});
  }
  return out;
}

// Looks up the middle of sampled functions: the name must be one that
// readelf gives for the innermost symbol that holds the address.
void expectNamesLikeReadelf(image_record* image, const std::string& path, size_t samples) {
  SCOPED_TRACE(path);
  std::vector<Symbol> symbols = readelfFunctions(path);
  ASSERT_FALSE(symbols.empty());
  // Spreads the samples over the table: 1000 symbols and 300 samples give a step of 4, so 250
  // entries are visited.
  size_t step = symbols.size() / samples + 1, checked = 0, sized = 0;
  for (const Symbol& s : symbols) sized += s.size != 0 ? 1 : 0;
  for (size_t i = 0; i < symbols.size(); i += step) {
    const Symbol& s = symbols[i];
    if (s.size == 0) continue;
    uint64_t wanted = s.value + s.size / 2;
    // The innermost symbol is the one with the highest start that still covers the address. One of
    // size 0 counts as covering everything after its start.
    uint64_t bestStart = 0;
    for (const Symbol& t : symbols) {
      if (t.value <= wanted && (t.size == 0 || wanted < t.value + t.size) && t.value > bestStart) bestStart = t.value;
    }
    // Aliases share a start address, and any of their names is a correct answer.
    std::set<std::string> names;
    for (const Symbol& t : symbols) {
      // The lookup reports names with a leading underscore and at most 255 characters in total, so
      // 254 remain for the name itself.
      if (t.value == bestStart && (t.size == 0 || wanted < t.value + t.size)) names.insert("_" + t.name.substr(0, 254));
    }
    Found f;
    ASSERT_EQ(elf_find_symbol_by_pc(image, wanted + image->vmaddr_slide, remember, &f), status_ok) << s.name;
    EXPECT_EQ(f.address, bestStart + image->vmaddr_slide) << s.name;
    EXPECT_TRUE(names.count(f.name) == 1) << f.name << " for " << s.name;
    ++checked;
  }
  // Guards against a run that skipped nearly everything. With 20 sized symbols and 20 samples the
  // step is 2, so 10 are checked and at least 5 are demanded.
  EXPECT_GE(checked, std::min(samples, sized) / 4);
}

TEST_F(ImageListTest, SymbolNamesMatchReadelf) {
  // Loaded before the sync, so that the list includes it.
  void* handle = dlopen(CRASHCAPTURE_TESTLIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  image_list_sync(&list);
  std::vector<image_record*> all = images();
  expectNamesLikeReadelf(all.front(), all.front()->name, 300);  // .symtab from the file
  size_t libraries = 0;
  for (image_record* image : all) {
    std::string name = image->name;
    if (name.find("/libc.so") != std::string::npos || sameFile(name, CRASHCAPTURE_TESTLIB)) {
      expectNamesLikeReadelf(image, name, 100);
      ++libraries;
    }
  }
  // Both the C library and the test library must have been met, or the loop would pass without
  // checking them.
  EXPECT_EQ(libraries, 2u);

  // The vDSO has no file: list the kernel's copy of it from our memory.
  image_record* vdso = nullptr;
  for (image_record* image : all) {
    if (std::string(image->name) == "linux-vdso.so.1") vdso = image;
  }
  ASSERT_NE(vdso, nullptr);
  testsupport::TempDir dir;
  std::string copy = dir.file("vdso.so").string();
  for (const Mapping& m : maps()) {
    if (m.path == "[vdso]") {
      // The mapping's address, as the maps give it.
      const char* bytes = reinterpret_cast<const char*>(m.start);  // NOLINT(performance-no-int-to-ptr)
      std::ofstream(copy, std::ios::binary).write(bytes, static_cast<long>(m.end - m.start));
    }
  }
  EXPECT_GT(vdso->elf.dynsym_count, 0u);
  expectNamesLikeReadelf(vdso, copy, 20);
  dlclose(handle);
}

// Makes two records from the same loaded library, one named after its real file and one after a
// copy with another build-id, and compares which symbols each can name.
TEST(ElfImage, FileSymbolsAreTakenOnlyFromTheSameBuild) {
  void* handle = dlopen(CRASHCAPTURE_TESTLIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  Dl_info info;
  ASSERT_NE(dladdr(dlsym(handle, "trail_length_m"), &info), 0);
  // dladdr gives the load base, where the ELF header lies.
  uint64_t header = reinterpret_cast<uint64_t>(info.dli_fbase);
  std::vector<Symbol> symbols = readelfFunctions(CRASHCAPTURE_TESTLIB);
  uint64_t hidden = 0;
  for (const Symbol& s : symbols) {
    if (s.name == "hut_capacity") hidden = s.value;
  }
  // Zero means readelf listed no such function, and the lookups below would prove nothing.
  ASSERT_NE(hidden, 0u);

  // The same file names the static function; a copy whose build-id differs
  // must not be trusted for it.
  testsupport::TempDir dir;
  std::string copy = dir.file("other-build.so").string();
  std::ifstream src(CRASHCAPTURE_TESTLIB, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(src)), std::istreambuf_iterator<char>());
  image_record record{};
  ASSERT_EQ(elf_image_init(&record, task_self(), header, CRASHCAPTURE_TESTLIB), status_ok);
  std::string id(reinterpret_cast<const char*>(record.build_id), record.build_id_length);
  size_t at = bytes.find(id);
  ASSERT_NE(at, std::string::npos);
  // Inverting a byte always changes it, so the copy's id must differ from the one in memory.
  bytes[at] = static_cast<char>(bytes[at] ^ 0xFF);
  // The temporary stream closes at the end of this statement, so the copy is complete before a
  // record is made from it.
  std::ofstream(copy, std::ios::binary) << bytes;

  Found f;
  EXPECT_GT(record.elf.symtab_count, 0u);
  // One byte past the start, so that the lookup has to find the function that holds the address,
  // not an exact match.
  EXPECT_EQ(elf_find_symbol_by_pc(&record, hidden + record.vmaddr_slide + 1, remember, &f), status_ok);
  EXPECT_EQ(f.name, "_hut_capacity");
  image_record_free(&record);

  image_record other{};
  ASSERT_EQ(elf_image_init(&other, task_self(), header, copy.c_str()), status_ok);
  EXPECT_EQ(other.elf.symtab_count, 0u);
  Found g;
  async_status st = elf_find_symbol_by_pc(&other, hidden + other.vmaddr_slide + 1, remember, &g);
  // Without the file's table the lookup may find nothing or settle on another symbol, but it can't
  // know the static function's name.
  EXPECT_TRUE(st == status_not_found || g.name != "_hut_capacity") << g.name;
  image_record_free(&other);
  dlclose(handle);
}

// A small ELF header with program headers, laid out in memory by the test.
struct FakeElf {
  // Declared first because the constructor uses it for the size of the mapping.
  long page = sysconf(_SC_PAGESIZE);
  uint8_t* base;
  Elf64_Ehdr* eh;
  Elf64_Phdr* ph;
  FakeElf() {
    // Anonymous memory starts zeroed, so header fields not set below are 0. Two pages let a case
    // remove the second one.
    base = static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    eh = reinterpret_cast<Elf64_Ehdr*>(base);
    std::memcpy(eh->e_ident, ELFMAG, SELFMAG);
    eh->e_ident[EI_CLASS] = ELFCLASS64;
    eh->e_ident[EI_DATA] = ELFDATA2LSB;
    eh->e_machine = EM_X86_64;
    eh->e_phoff = sizeof(Elf64_Ehdr);
    eh->e_phentsize = sizeof(Elf64_Phdr);
    eh->e_phnum = 2;
    ph = reinterpret_cast<Elf64_Phdr*>(base + sizeof(Elf64_Ehdr));
    // Addresses 0 to 0x1000 are executable, which gives the text size of 0x1000 that read()
    // expects; the data segment covers 0x2000 to 0x2200.
    ph[0] = {PT_LOAD, PF_R | PF_X, 0, 0, 0, 0x1000, 0x1000, 0x1000};
    ph[1] = {PT_LOAD, PF_R | PF_W, 0x1000, 0x2000, 0x2000, 0x100, 0x200, 0x1000};
  }
  ~FakeElf() { munmap(base, 2 * page); }
  uint64_t address() const { return reinterpret_cast<uint64_t>(base); }
  // Makes a record from the header and returns the status. The record is checked and freed only on
  // success.
  async_status read() {
    image_record r{};
    async_status st = image_record_init(&r, task_self(), address(), "fake");
    if (st == status_ok) {
      EXPECT_EQ(r.text_size, 0x1000u);
      EXPECT_EQ(r.cpu_type, 0x01000007u);
      image_record_free(&r);
    }
    return st;
  }
};

TEST(ElfImage, BadHeadersGiveAStatusNeverAFault) {
  // Each case damages one property of a valid header. An address of 0x800 falls inside the first
  // segment, a file size of 0x300 exceeds the memory size of 0x200, and an offset of UINT64_MAX -
  // 16 overflows once the table's 112 bytes are added.
  struct Case {
    const char* what;
    void (*spoil)(FakeElf&);
    async_status expected;
  } cases[] = {
      {"well formed", [](FakeElf&) {}, status_ok},
      {"bad magic", [](FakeElf& f) { f.eh->e_ident[1] = 'X'; }, status_invalid_argument},
      {"32-bit class", [](FakeElf& f) { f.eh->e_ident[EI_CLASS] = ELFCLASS32; }, status_not_supported},
      {"big-endian", [](FakeElf& f) { f.eh->e_ident[EI_DATA] = ELFDATA2MSB; }, status_not_supported},
      {"odd program header size", [](FakeElf& f) { f.eh->e_phentsize = 40; }, status_invalid_argument},
      {"no program headers", [](FakeElf& f) { f.eh->e_phnum = 0; }, status_invalid_argument},
      {"program headers past the mapping",
       [](FakeElf& f) {
         // The table then starts 8 bytes before the missing page, so reading it fails, which is a
         // different status from a malformed value.
         munmap(f.base + f.page, f.page);
         f.eh->e_phoff = f.page - 8;
       },
       status_internal},
      {"program header table wraps", [](FakeElf& f) { f.eh->e_phoff = UINT64_MAX - 16; }, status_invalid_argument},
      {"overlapping segments", [](FakeElf& f) { f.ph[1].p_vaddr = 0x800; }, status_invalid_argument},
      {"descending segments",
       [](FakeElf& f) {
         // The segments now cover 0 to 0x200 and 0x2000 to 0x3000: they don't overlap, so only
         // their order is wrong.
         f.ph[1].p_vaddr = 0;
         f.ph[0].p_vaddr = 0x2000;
       },
       status_invalid_argument},
      {"oversized segment", [](FakeElf& f) { f.ph[1].p_memsz = uint64_t{1} << 50; }, status_invalid_argument},
      {"segment wraps", [](FakeElf& f) { f.ph[1].p_vaddr = UINT64_MAX - 0x10; }, status_invalid_argument},
      {"file size over memory size", [](FakeElf& f) { f.ph[1].p_filesz = 0x300; }, status_invalid_argument},
      {"no executable segment", [](FakeElf& f) { f.ph[0].p_flags = PF_R; }, status_invalid_argument},
  };
  for (const Case& c : cases) {
    // A new header for each case, so that damage doesn't carry over.
    FakeElf f;
    c.spoil(f);
    EXPECT_EQ(f.read(), c.expected) << c.what;
  }
  // A header on an unmapped page, and one cut off by the end of the mapping.
  FakeElf f;
  munmap(f.base + f.page, f.page);
  image_record r{};
  EXPECT_EQ(image_record_init(&r, task_self(), f.address() + f.page, "gone"), status_internal);
  // The magic is right but only 8 of the header's 64 bytes can be read, so the expected status is
  // that of a failed read, not of a bad header.
  std::memcpy(f.base + f.page - 8, ELFMAG, SELFMAG);
  EXPECT_EQ(image_record_init(&r, task_self(), f.address() + f.page - 8, "cut"), status_internal);
}

}  // namespace
