/*
 * Builds an image_record for a 64-bit ELF image mapped in a task, and finds the function symbol
 * that covers a pc. read_image validates the loaded headers, derives the slide from the first load
 * segment, and uses it to locate .eh_frame, the build-id and the dynamic symbols. elf_image_init
 * then adds what needs the heap or the file on disk, while elf_image_init_unowned stops after the
 * task reads. Lookup works on link-time addresses and scans the file's symbols before the dynamic
 * ones. The record should arrive zeroed, because optional fields are written only when their data
 * is found.
 */
#include "crashcapture/ElfImage.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "crashcapture/MemoryCache.h"
#include "platform/system/HostInfo.h"

namespace cx {

namespace {

// Limits each load segment, and later the whole span of the image, to 1 TiB, so corrupt sizes are
// refused early.
constexpr uint64_t kMaxSegmentSize = uint64_t{1} << 40;
// Ends the walk of a dynamic section that has no DT_NULL.
constexpr uint64_t kMaxDynamicEntries = 4096;
// Bounds the bucket count, the bloom size and the chain steps of a GNU hash table, all of which
// come from the task's memory.
constexpr uint64_t kMaxHashWalk = uint64_t{1} << 24;
// Room for the leading underscore, 254 characters and the terminator.
constexpr size_t kNameCapacity = 256;

// Pairs an ELF e_machine with the CPU type and subtype stored in the record. A machine not in the
// table does not fail the image; those two fields are just left alone.
struct cpu_numbers {
  uint16_t machine;
  uint32_t type;
  uint32_t subtype;
};
const cpu_numbers kCpuNumbers[] = {
    {EM_X86_64, static_cast<uint32_t>(platform::HostInfo::kCPUTypeX86_64), platform::HostInfo::kCPUSubtypeX86All},
    {EM_AARCH64, static_cast<uint32_t>(platform::HostInfo::kCPUTypeARM64), platform::HostInfo::kCPUSubtypeARM64All},
    {EM_386, static_cast<uint32_t>(platform::HostInfo::kCPUTypeX86), platform::HostInfo::kCPUSubtypeX86All},
    {EM_ARM, static_cast<uint32_t>(platform::HostInfo::kCPUTypeARM), platform::HostInfo::kCPUSubtypeARMAll},
};

// A note list [address, address + size) in the task: copies the GNU build-id.
void find_build_id(image_record* image, const task_memory* memory, uint64_t address, uint64_t size) {
  // at stays at or below size, so the subtractions cannot wrap. A note with a 4-byte name and a
  // 20-byte descriptor at offset 0 has its name at 12, its descriptor at 16 and the next note at
  // 36.
  uint64_t at = 0;
  while (size - at >= 12 && at < size) {
    uint32_t words[3];
    if (task_memory_read(memory, address, static_cast<int64_t>(at), words, 12) != status_ok) return;
    // Name and descriptor are each padded to 4 bytes. Widening first keeps a length near 2^32 from
    // rounding up to 0.
    uint64_t nameSize = (uint64_t{words[0]} + 3) & ~uint64_t{3};
    uint64_t descSize = (uint64_t{words[1]} + 3) & ~uint64_t{3};
    uint64_t body = at + 12;
    if (nameSize > size - body || descSize > size - body - nameSize) return;
    // The length limit keeps the copy inside image->build_id.
    if (words[2] == NT_GNU_BUILD_ID && words[0] == 4 && words[1] > 0 && words[1] <= kMaxBuildIdLength) {
      char name[4];
      if (task_memory_read(memory, address, static_cast<int64_t>(body), name, 4) == status_ok &&
          safe_strncmp(name, "GNU", 4) == 0 &&
          task_memory_read(memory, address, static_cast<int64_t>(body + nameSize), image->build_id, words[1]) ==
              status_ok) {
        // Set only after the bytes have arrived, since a non-zero length is what tells the other
        // code that the id is usable.
        image->build_id_length = words[1];
        return;
      }
    }
    at = body + nameSize + descSize;
  }
}

// Dynamic-section pointers are relocated in place by the loader for most
// images, but not for all (the vDSO keeps link-time values): a value inside
// the loaded range is taken as it is, anything else is slid.
uint64_t loaded_address(const image_record* image, uint64_t value, uint64_t span) {
  // With the header at 0x7f0000000000, an equal slide and a span of 0x5000, the value
  // 0x7f00000003c8 is returned unchanged, while 0x3c8 falls outside the range and becomes the same
  // address.
  if (value >= image->header_address && value - image->header_address < span) return value;
  return value + image->vmaddr_slide;
}

// A GNU hash table does not store its symbol count. The highest index in any bucket starts the
// last chain, and the end of that chain is the last symbol. With a highest bucket value of 7 and
// chain words even for 7 and odd for 8, the count is 9. A failed read gives 0, which makes lookup
// skip the table.
uint64_t count_gnu_hash_symbols(const task_memory* memory, uint64_t table) {
  uint32_t head[4];
  if (task_memory_read(memory, table, 0, head, sizeof head) != status_ok) return 0;
  uint64_t buckets = head[0], symoffset = head[1], bloomWords = head[2];
  if (buckets == 0 || buckets > kMaxHashWalk || bloomWords > kMaxHashWalk) return 0;
  // The four header words take 16 bytes and ELF64 bloom words take 8 each, so 2 bloom words put
  // the buckets at table + 32.
  uint64_t bucketArray = table + 16 + bloomWords * 8;
  uint64_t maxIndex = 0;
  uint32_t chunk[256];
  // Buckets are read 256 at a time, which keeps the stack use at 1 KiB whatever the table's size.
  for (uint64_t i = 0; i < buckets; i += 256) {
    uint64_t n = buckets - i < 256 ? buckets - i : 256;
    if (task_memory_read(memory, bucketArray, static_cast<int64_t>(i * 4), chunk, n * 4) != status_ok) return 0;
    for (uint64_t k = 0; k < n; ++k) {
      if (chunk[k] > maxIndex) maxIndex = chunk[k];
    }
  }
  // Empty buckets hold 0, so this is a table without hashed symbols: only those before symoffset
  // exist. The test also keeps i - symoffset below from going negative.
  if (maxIndex < symoffset) return symoffset;
  uint64_t chains = bucketArray + buckets * 4;
  for (uint64_t i = maxIndex, steps = 0; steps < kMaxHashWalk; ++i, ++steps) {
    uint32_t hash;
    if (task_memory_read(memory, chains, static_cast<int64_t>((i - symoffset) * 4), &hash, 4) != status_ok) {
      return 0;
    }
    // The low bit of a chain word marks the end of its chain.
    if ((hash & 1) != 0) return i + 1;
  }
  return 0;
}

// The address of .eh_frame from its header's eh_frame_ptr (the encodings a
// linker writes there: absolute, or relative to the field, in 4 or 8 bytes).
bool eh_frame_from_header(const task_memory* memory, uint64_t header, uint64_t size, uint64_t* address) {
  // Four single bytes (the version and three encodings) come before the pointer at offset 4. A
  // header of 8 to 11 bytes has room only for a 4-byte pointer, so no more than 8 bytes are read
  // from it.
  uint8_t head[12];
  if (size < 8 || task_memory_read(memory, header, 0, head, size < 12 ? 8 : 12) != status_ok) return false;
  if (head[0] != 1) return false;
  uint8_t encoding = head[1];
  // The pointer's own address is the base for encoding 0x10. For a header at 0x2000 with encoding
  // 0x1B and a stored 0x3C, the result is 0x2004 + 0x3C = 0x2040.
  uint64_t field = header + 4, value;
  switch (encoding & 0x0F) {
    case 0x03: {  // udata4
      uint32_t v;
      safe_memcpy(&v, head + 4, 4);
      value = v;
      break;
    }
    case 0x0B: {  // sdata4
      int32_t v;
      safe_memcpy(&v, head + 4, 4);
      // Sign extension lets a negative distance work through the wrapping unsigned addition below.
      value = static_cast<uint64_t>(static_cast<int64_t>(v));
      break;
    }
    case 0x00:  // absolute, 8 bytes
    case 0x04:
    case 0x0C:
      if (size < 12) return false;
      safe_memcpy(&value, head + 4, 8);
      break;
    default: return false;
  }
  switch (encoding & 0x70) {
    case 0x00: break;
    case 0x10: value += field; break;
    case 0x30: value += header; break;
    default: return false;
  }
  // This bit means the value is the address of a pointer, which would take another read; such
  // headers are refused.
  if ((encoding & 0x80) != 0) return false;
  *address = value;
  return true;
}

// Tags may come in any order, so the raw values are collected first and turned into addresses
// after the walk. If the tables are unusable, dynsym_count is not set and the image itself still
// loads.
void read_dynamic(image_record* image, const task_memory* memory, uint64_t span) {
  elf_image_info& e = image->elf;
  if (e.dynamic_address == 0) return;
  uint64_t symtab = 0, strtab = 0, strsz = 0, syment = sizeof(Elf64_Sym), hash = 0, gnuHash = 0;
  for (uint64_t i = 0; i < kMaxDynamicEntries; ++i) {
    Elf64_Dyn dyn;
    if (task_memory_read(memory, e.dynamic_address, static_cast<int64_t>(i * sizeof dyn), &dyn, sizeof dyn) !=
        status_ok) {
      // A failed read ends the walk, but the tags gathered so far are still used.
      break;
    }
    if (dyn.d_tag == DT_NULL) break;
    switch (dyn.d_tag) {
      case DT_SYMTAB: symtab = dyn.d_un.d_ptr; break;
      case DT_STRTAB: strtab = dyn.d_un.d_ptr; break;
      case DT_STRSZ: strsz = dyn.d_un.d_val; break;
      case DT_SYMENT: syment = dyn.d_un.d_val; break;
      case DT_HASH: hash = dyn.d_un.d_ptr; break;
      case DT_GNU_HASH: gnuHash = dyn.d_un.d_ptr; break;
      default: break;
    }
  }
  // The symbol scan steps by sizeof(Elf64_Sym), so a table with another entry size cannot be used.
  if (symtab == 0 || strtab == 0 || syment != sizeof(Elf64_Sym)) return;
  e.dynsym_address = loaded_address(image, symtab, span);
  e.dynstr_address = loaded_address(image, strtab, span);
  e.dynstr_size = strsz;
  uint64_t count = 0;
  if (hash != 0) {
    uint32_t nchain;
    // The second word of a DT_HASH table is its chain count, which equals the number of symbols,
    // so no chain has to be walked.
    if (task_memory_read(memory, loaded_address(image, hash, span), 4, &nchain, 4) == status_ok) count = nchain;
  } else if (gnuHash != 0) {
    count = count_gnu_hash_symbols(memory, loaded_address(image, gnuHash, span));
  }
  e.dynsym_count = count;
}

// Reads through the cache when one is given (ordinary times), else straight.
async_status read_image(image_record* image, task_t task, uint64_t header_address, memory_cache* cache) {
  const task_memory memory = {task, cache};
  image->format = image_format::elf;
  image->task = task;
  image->header_address = header_address;
  image->byte_order = byte_order_native();
  Elf64_Ehdr eh;
  if (task_memory_read(&memory, header_address, 0, &eh, sizeof eh) != status_ok) return status_internal;
  if (safe_strncmp(reinterpret_cast<const char*>(eh.e_ident), ELFMAG, SELFMAG) != 0) return status_invalid_argument;
  // The headers are copied straight into Elf64 structs without conversion, so other classes and
  // byte orders are rejected here.
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB) return status_not_supported;
  // PN_XNUM means the real count is kept in a section header, which need not be loaded.
  if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 || eh.e_phnum == PN_XNUM) return status_invalid_argument;
  image->is_64 = true;
  image->elf.machine = eh.e_machine;
  for (const cpu_numbers& c : kCpuNumbers) {
    if (c.machine == eh.e_machine) {
      image->cpu_type = c.type;
      image->cpu_subtype = c.subtype;
    }
  }
  uint64_t phdrs;
  if (__builtin_add_overflow(header_address, eh.e_phoff, &phdrs)) return status_invalid_argument;
  image->elf.phdr_address = phdrs;
  image->elf.phnum = eh.e_phnum;

  // Load segments, to bound the .eh_frame the header points at.
  uint64_t loadStarts[16], loadEnds[16];
  // Only the first 16 load segments are remembered as possible homes of .eh_frame; later ones
  // still count towards loadEnd and execEnd.
  int loads = 0;
  bool haveLoad = false, haveExec = false;
  uint64_t linkBase = 0, loadEnd = 0, execEnd = 0;
  uint64_t dynamicVaddr = 0, ehFrameVaddr = 0, ehFrameSize = 0;
  bool haveDynamic = false, haveEhFrame = false;
  // Notes are read after the bias is known.
  uint64_t noteVaddr[8], noteSize[8];
  int notes = 0;
  for (uint16_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    if (task_memory_read(&memory, phdrs, static_cast<int64_t>(i) * static_cast<int64_t>(sizeof ph), &ph, sizeof ph) !=
        status_ok) {
      return status_internal;
    }
    if (ph.p_type == PT_LOAD) {
      uint64_t end;
      // Checks the sizes before they are used, and makes sure the segment's end does not wrap.
      if (ph.p_memsz > kMaxSegmentSize || ph.p_filesz > ph.p_memsz ||
          __builtin_add_overflow(ph.p_vaddr, ph.p_memsz, &end)) {
        return status_invalid_argument;
      }
      if (!haveLoad) {
        if (ph.p_offset > ph.p_vaddr) return status_invalid_argument;
        // The link-time address of file offset 0, where the ELF header sits. A first segment at
        // 0x401000 with offset 0x1000 gives 0x400000.
        linkBase = ph.p_vaddr - ph.p_offset;
        haveLoad = true;
      } else if (ph.p_vaddr < loadEnd) {
        return status_invalid_argument;  // overlapping or out of order
      }
      // Segments must ascend, so the latest end is also the highest.
      loadEnd = end;
      if (loads < 16) {
        loadStarts[loads] = ph.p_vaddr;
        loadEnds[loads] = end;
        ++loads;
      }
      if ((ph.p_flags & PF_X) != 0) {
        execEnd = end;
        haveExec = true;
      }
    } else if (ph.p_type == PT_DYNAMIC) {
      dynamicVaddr = ph.p_vaddr;
      haveDynamic = true;
    } else if (ph.p_type == PT_GNU_EH_FRAME) {
      ehFrameVaddr = ph.p_vaddr;
      ehFrameSize = ph.p_memsz;
      haveEhFrame = true;
    } else if (ph.p_type == PT_NOTE && notes < 8) {
      noteVaddr[notes] = ph.p_vaddr;
      noteSize[notes] = ph.p_memsz;
      ++notes;
    }
  }
  if (!haveLoad || !haveExec || execEnd <= linkBase || loadEnd - linkBase > kMaxSegmentSize) {
    return status_invalid_argument;
  }
  image->text_vmaddr = linkBase;
  image->text_size = execEnd - linkBase;
  // May wrap when the image is loaded below its link address; adding it to a link-time address
  // wraps back to the right place. An image linked at 0 has a slide equal to its header address.
  image->vmaddr_slide = header_address - linkBase;
  uint64_t span = loadEnd - linkBase;
  if (haveDynamic) image->elf.dynamic_address = dynamicVaddr + image->vmaddr_slide;
  if (haveEhFrame) {
    image->elf.eh_frame_hdr_address = ehFrameVaddr + image->vmaddr_slide;
    image->elf.eh_frame_hdr_size = ehFrameSize;
    uint64_t ehFrame;
    if (eh_frame_from_header(&memory, image->elf.eh_frame_hdr_address, ehFrameSize, &ehFrame)) {
      for (int i = 0; i < loads; ++i) {
        uint64_t start = loadStarts[i] + image->vmaddr_slide, end = loadEnds[i] + image->vmaddr_slide;
        if (ehFrame >= start && ehFrame < end) {
          image->elf.eh_frame_address = ehFrame;
          // The header gives no length for .eh_frame, so the size is an upper bound reaching to
          // the segment's end: 0x8200 in a segment ending at 0x9000 gives 0xE00. An address
          // outside the remembered segments leaves both fields unset.
          image->elf.eh_frame_size = end - ehFrame;
        }
      }
    }
  }
  // Stops at the first build-id found, which relies on build_id_length being 0 on entry. A note
  // segment larger than the whole image is skipped.
  for (int i = 0; i < notes && image->build_id_length == 0; ++i) {
    if (noteSize[i] <= span) find_build_id(image, &memory, noteVaddr[i] + image->vmaddr_slide, noteSize[i]);
  }
  read_dynamic(image, &memory, span);
  return status_ok;
}

// Samples the start addresses of .eh_frame_hdr's table (datarel sdata4
// entries after a 4-byte eh_frame_ptr and fde_count), reading the table in
// one go. Ordinary times.
void sample_eh_frame_table(image_record* image) {
  elf_image_info& e = image->elf;
  uint8_t head[12];
  if (e.eh_frame_hdr_size < 12 ||
      task_memcpy_checked(image->task, e.eh_frame_hdr_address, 0, head, sizeof head) != status_ok) {
    return;
  }
  bool fourByteFields = (head[1] & 0x0F) == 0x03 || (head[1] & 0x0F) == 0x0B;
  bool countField = head[2] == 0x03 || head[2] == 0x0B;
  // The table starts at offset 12 only if both fields before it take 4 bytes, and 0x3B means
  // signed 4-byte values relative to the header. Any other layout goes without samples.
  if (head[0] != 1 || !fourByteFields || (head[1] & 0x80) != 0 || !countField || head[3] != 0x3B) return;
  uint32_t count;
  std::memcpy(&count, head + 8, 4);
  // The product is taken in 64 bits, so a huge count cannot wrap past this check and shrink the
  // allocation.
  if (count == 0 || uint64_t{count} * 8 > e.eh_frame_hdr_size - 12) return;
  auto* table = static_cast<int32_t*>(std::malloc(uint64_t{count} * 8));
  if (table == nullptr) return;
  if (task_memcpy_checked(image->task, e.eh_frame_hdr_address, 12, table, uint64_t{count} * 8) == status_ok) {
    const uint32_t n = elf_image_info::kTableSamples;
    // Rounded up so that the samples fit in table_samples. If kTableSamples were 256, a count of
    // 1000 would give a stride of 4 and 250 samples.
    uint32_t stride = (count + n - 1) / n;
    e.table_address = e.eh_frame_hdr_address + 12;
    e.table_count = count;
    e.table_stride = stride;
    e.table_sample_count = (count + stride - 1) / stride;
    for (uint32_t i = 0; i < e.table_sample_count; ++i) {
      // Each entry is a pair of values, start address then FDE address, hence the factor of 2:
      // sample 3 at a stride of 4 reads entry 12, element 24.
      e.table_samples[i] =
          e.eh_frame_hdr_address + static_cast<uint64_t>(static_cast<int64_t>(table[size_t{i} * stride * 2]));
    }
  }
  std::free(table);
}

// Reads the file's section headers and maps .symtab with its strings when the
// file is the loaded build. Ordinary times.
void map_file_symbols(image_record* image, const char* path) {
  // The file's symbols are optional, so each failure in here returns quietly and leaves the symtab
  // fields unset.
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  Elf64_Ehdr eh;
  if (fstat(fd, &st) != 0 || pread(fd, &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh) ||
      std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0) {
    close(fd);
    return;
  }
  uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  uint64_t shdrBytes = uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr);
  if (eh.e_shoff > fileSize || shdrBytes > fileSize - eh.e_shoff) {
    close(fd);
    return;
  }
  auto* shdrs = static_cast<Elf64_Shdr*>(std::malloc(shdrBytes));
  if (shdrs == nullptr ||
      pread(fd, shdrs, shdrBytes, static_cast<off_t>(eh.e_shoff)) != static_cast<ssize_t>(shdrBytes)) {
    std::free(shdrs);
    close(fd);
    return;
  }
  // Comparing by subtraction keeps offset + size from wrapping past the end of the file.
  auto inFile = [&](uint64_t off, uint64_t size) { return off <= fileSize && size <= fileSize - off; };

  // Is this the loaded build?
  bool same = false;
  // The path may now hold a different build, whose symbols would give wrong names, so the file
  // must match what is loaded before it is used.
  if (image->build_id_length != 0) {
    for (uint16_t i = 0; i < eh.e_shnum && !same; ++i) {
      const Elf64_Shdr& s = shdrs[i];
      if (s.sh_type != SHT_NOTE || !inFile(s.sh_offset, s.sh_size) || s.sh_size > (1u << 20)) continue;
      auto* notes = static_cast<uint8_t*>(std::malloc(s.sh_size));
      if (notes == nullptr) continue;
      if (pread(fd, notes, s.sh_size, static_cast<off_t>(s.sh_offset)) == static_cast<ssize_t>(s.sh_size)) {
        uint64_t at = 0;
        while (s.sh_size - at >= 12) {
          uint32_t w[3];
          std::memcpy(w, notes + at, 12);
          uint64_t n = (uint64_t{w[0]} + 3) & ~uint64_t{3}, d = (uint64_t{w[1]} + 3) & ~uint64_t{3};
          if (n > s.sh_size - at - 12 || d > s.sh_size - at - 12 - n) break;
          if (w[2] == NT_GNU_BUILD_ID && w[0] == 4 && std::memcmp(notes + at + 12, "GNU", 4) == 0) {
            // The lengths are compared first, so that memcmp covers equal ranges. A mismatch ends
            // this section only; later note sections are still tried.
            same = w[1] == image->build_id_length &&
                   std::memcmp(notes + at + 12 + n, image->build_id, image->build_id_length) == 0;
            break;
          }
          at += 12 + n + d;
        }
      }
      std::free(notes);
    }
  } else if (eh.e_phnum == image->elf.phnum && eh.e_phentsize == sizeof(Elf64_Phdr)) {
    // No build-id: the program headers must be the loaded ones.
    uint64_t bytes = uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr);
    // Both buffers are freed whatever happens, as free accepts null when one allocation fails.
    auto* filePh = static_cast<uint8_t*>(std::malloc(bytes));
    auto* memPh = static_cast<uint8_t*>(std::malloc(bytes));
    if (filePh != nullptr && memPh != nullptr && inFile(eh.e_phoff, bytes) &&
        pread(fd, filePh, bytes, static_cast<off_t>(eh.e_phoff)) == static_cast<ssize_t>(bytes) &&
        task_memcpy_checked(image->task, image->elf.phdr_address, 0, memPh, bytes) == status_ok) {
      same = std::memcmp(filePh, memPh, bytes) == 0;
    }
    std::free(filePh);
    std::free(memPh);
  }

  const Elf64_Shdr* symtab = nullptr;
  const Elf64_Shdr* strtab = nullptr;
  for (uint16_t i = 0; i < eh.e_shnum && same; ++i) {
    // sh_link is the index of the string table that goes with the symbols; it is range-checked
    // before it indexes shdrs.
    if (shdrs[i].sh_type == SHT_SYMTAB && shdrs[i].sh_entsize == sizeof(Elf64_Sym) && shdrs[i].sh_link < eh.e_shnum &&
        shdrs[shdrs[i].sh_link].sh_type == SHT_STRTAB) {
      symtab = &shdrs[i];
      strtab = &shdrs[shdrs[i].sh_link];
      break;
    }
  }
  if (symtab != nullptr && inFile(symtab->sh_offset, symtab->sh_size) && inFile(strtab->sh_offset, strtab->sh_size) &&
      symtab->sh_size >= sizeof(Elf64_Sym)) {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    uint64_t lo = symtab->sh_offset < strtab->sh_offset ? symtab->sh_offset : strtab->sh_offset;
    uint64_t symEnd = symtab->sh_offset + symtab->sh_size, strEnd = strtab->sh_offset + strtab->sh_size;
    uint64_t hi = symEnd > strEnd ? symEnd : strEnd;
    // mmap needs a page-aligned offset. With 4 KiB pages and the lower table at 0x5a38, the
    // mapping starts at 0x5000 and that table lies 0xa38 bytes into it. One mapping covers both
    // tables and whatever lies between them.
    uint64_t start = lo & ~(page - 1);
    void* map = mmap(nullptr, hi - start, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(start));
    if (map != MAP_FAILED) {
      elf_image_info& e = image->elf;
      e.file_map = map;
      e.file_map_size = hi - start;
      // These are addresses in this process, not in image->task, so lookup has to read them
      // through task_self().
      e.symtab_address = reinterpret_cast<uint64_t>(map) + (symtab->sh_offset - start);
      e.symtab_count = symtab->sh_size / sizeof(Elf64_Sym);
      e.strtab_address = reinterpret_cast<uint64_t>(map) + (strtab->sh_offset - start);
      e.strtab_size = strtab->sh_size;
    }
  }
  // symtab and strtab point into shdrs, so it is released only here. The mapping outlives the
  // closed descriptor.
  std::free(shdrs);
  close(fd);
}

// The best match so far, carried from one table's scan to the next. value is a link-time address,
// and in_file tells which string table the name offset belongs to.
struct symbol_candidate {
  bool found;
  uint64_t value;
  uint32_t name;
  bool in_file;
};

// Scans one symbol table; a read failure ends the scan of that table.
async_status scan_symbols(task_t task, uint64_t table, uint64_t count, uint64_t wanted, bool inFile,
                          symbol_candidate* best) {
  Elf64_Sym chunk[32];
  for (uint64_t i = 0; i < count; i += 32) {
    uint64_t n = count - i < 32 ? count - i : 32;
    async_status st =
        task_memcpy_checked(task, table, static_cast<int64_t>(i * sizeof(Elf64_Sym)), chunk, n * sizeof(Elf64_Sym));
    // Matches from earlier chunks stay in best, so the caller can still use them.
    if (st != status_ok) return st;
    for (uint64_t k = 0; k < n; ++k) {
      const Elf64_Sym& s = chunk[k];
      unsigned type = ELF64_ST_TYPE(s.st_info);
      // Undefined symbols are imports without code here, and reserved indexes such as SHN_ABS do
      // not name a section of the image.
      if (s.st_shndx == SHN_UNDEF || s.st_shndx >= SHN_LORESERVE) continue;
      if (type != STT_FUNC && type != STT_GNU_IFUNC) continue;
      if (s.st_value > wanted) continue;
      // A symbol at 0x1000 of size 0x20 covers 0x101f but not 0x1020. Size 0 means unknown, so
      // such a symbol matches any higher address until a closer one turns up.
      if (s.st_size != 0 && wanted - s.st_value >= s.st_size) continue;
      // The highest start wins, and on a tie the earlier find stays, so the file's table, scanned
      // first, is preferred.
      if (best->found && s.st_value <= best->value) continue;
      best->found = true;
      best->value = s.st_value;
      best->name = s.st_name;
      best->in_file = inFile;
    }
  }
  return status_ok;
}

// Copies "_" and the name at strings + offset (at most 254 characters of it).
async_status read_name(task_t task, uint64_t strings, uint64_t size, uint64_t offset, char* out) {
  if (offset >= size) return status_invalid_argument;
  out[0] = '_';
  size_t used = 1;
  uint64_t at = offset;
  while (used < kNameCapacity - 1) {
    char piece[64];
    // Cut at the table's end, so at never passes size and no read leaves the table.
    uint64_t want = size - at < sizeof piece ? size - at : sizeof piece;
    if (want == 0) return status_invalid_argument;  // no terminator inside the table
    async_status st = task_memcpy_checked(task, strings, static_cast<int64_t>(at), piece, want);
    if (st != status_ok) return st;
    for (uint64_t k = 0; k < want; ++k) {
      if (piece[k] == 0) {
        out[used] = 0;
        return status_ok;
      }
      // Characters beyond the capacity are dropped: a longer name is returned truncated, with
      // status_ok.
      if (used < kNameCapacity - 1) out[used++] = piece[k];
    }
    at += want;
  }
  out[kNameCapacity - 1] = 0;
  return status_ok;
}

}  // namespace

async_status elf_image_init(image_record* image, task_t task, uint64_t header_address, const char* path,
                            memory_cache* cache) {
  async_status st = read_image(image, task, header_address, cache);
  if (st != status_ok) {
    safe_memset(image, 0, sizeof *image);
    return st;
  }
  const char* given = path != nullptr ? path : "";
  image->name = strdup(given);
  if (image->name == nullptr) {
    // Nothing but the failed name copy has been attempted on the heap and no file is mapped yet,
    // so clearing the record leaks nothing.
    safe_memset(image, 0, sizeof *image);
    return status_no_memory;
  }
  image->owns_name = true;
  // Has to follow read_image, whose build-id or program headers decide whether the file matches.
  // Failure here does not fail the init.
  if (given[0] != 0) map_file_symbols(image, given);
  if (image->elf.eh_frame_size != 0) sample_eh_frame_table(image);
  return status_ok;
}

// Uses no cache, heap or file. The name is borrowed, so it must outlive the record.
async_status elf_image_init_unowned(image_record* image, task_t task, uint64_t header_address, const char* name) {
  async_status st = read_image(image, task, header_address, nullptr);
  if (st != status_ok) {
    safe_memset(image, 0, sizeof *image);
    return st;
  }
  image->name = const_cast<char*>(name != nullptr ? name : "");
  image->owns_name = false;
  return status_ok;
}

// Pointers and the ownership flag are cleared, so a second call does nothing. The symtab address
// and count keep their values although the mapping is gone, so no lookup may follow.
void elf_image_free(image_record* image) {
  if (image->elf.file_map != nullptr) munmap(image->elf.file_map, image->elf.file_map_size);
  image->elf.file_map = nullptr;
  if (image->owns_name) std::free(image->name);
  image->name = nullptr;
  image->owns_name = false;
}

async_status elf_find_symbol_by_pc(image_record* image, uint64_t pc, symbol_found_callback callback, void* context) {
  const elf_image_info& e = image->elf;
  // Symbol values are link-time addresses, so the pc is moved back by the slide once rather than
  // sliding each symbol.
  uint64_t wanted = pc - image->vmaddr_slide;
  symbol_candidate best = {false, 0, 0, false};
  async_status fileStatus = status_ok, dynStatus = status_ok;
  if (e.symtab_count != 0)
    fileStatus = scan_symbols(task_self(), e.symtab_address, e.symtab_count, wanted, true, &best);
  if (e.dynsym_count != 0)
    dynStatus = scan_symbols(image->task, e.dynsym_address, e.dynsym_count, wanted, false, &best);
  if (!best.found) {
    // A read error matters only when neither table gave a match; otherwise the match is used
    // despite it.
    if (fileStatus != status_ok) return fileStatus;
    if (dynStatus != status_ok) return dynStatus;
    return status_not_found;
  }
  char name[kNameCapacity];
  async_status st = best.in_file ? read_name(task_self(), e.strtab_address, e.strtab_size, best.name, name)
                                 : read_name(image->task, e.dynstr_address, e.dynstr_size, best.name, name);
  if (st != status_ok) return st;
  // The name lives in this function's stack buffer, so a callback that wants to keep it must copy
  // it.
  callback(best.value + image->vmaddr_slide, name, context);
  return status_ok;
}

}  // namespace cx
