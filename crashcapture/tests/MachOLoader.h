#pragma once
// Lays a Mach-O fixture out in this process's memory the way a loader would:
// segments at their addresses plus a slide, pointers of the rebase list slid,
// and (unless asked not to) the classes of the class list set up the way the
// object runtime sets it up: read-write data with bit 31 of its flags, whose
// read-only pointer is what the class pointed at before. 32-bit images go
// below 2 GiB so that their pointers hold our addresses.

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace machotest {

struct Segment {
  std::string name;
  uint64_t vmaddr, vmsize, fileoff, filesize;
};

class LoadedImage {
 public:
  explicit LoadedImage(const std::string& path, bool setUpClasses = true) {
    std::ifstream in(path, std::ios::binary);
    file_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (file_.size() < 32) throw std::runtime_error("short fixture " + path);
    uint32_t magic;
    std::memcpy(&magic, file_.data(), 4);
    swapped_ = magic == 0xCEFAEDFE || magic == 0xCFFAEDFE;
    is64_ = magic == 0xFEEDFACF || magic == 0xCFFAEDFE;
    width_ = is64_ ? 8 : 4;
    uint32_t ncmds = u32(file_.data() + 16);
    const uint8_t* cmd = file_.data() + (is64_ ? 32 : 28);
    uint64_t rebaseOff = 0, rebaseSize = 0;
    for (uint32_t i = 0; i < ncmds; ++i) {
      uint32_t type = u32(cmd), size = u32(cmd + 4);
      if (type == 0x19 || type == 0x1) {
        Segment s;
        s.name =
            std::string(reinterpret_cast<const char*>(cmd + 8), strnlen(reinterpret_cast<const char*>(cmd + 8), 16));
        if (is64_) {
          s.vmaddr = u64(cmd + 24), s.vmsize = u64(cmd + 32), s.fileoff = u64(cmd + 40), s.filesize = u64(cmd + 48);
        } else {
          s.vmaddr = u32(cmd + 24), s.vmsize = u32(cmd + 28), s.fileoff = u32(cmd + 32), s.filesize = u32(cmd + 36);
        }
        segments_.push_back(s);
      } else if (type == 0x22 || type == 0x80000022) {
        rebaseOff = u32(cmd + 8);
        rebaseSize = u32(cmd + 12);
      }
      cmd += size;
    }
    uint64_t low = UINT64_MAX, high = 0;
    for (const Segment& s : segments_) {
      if (s.name == "__PAGEZERO") continue;
      low = std::min(low, s.vmaddr);
      high = std::max(high, s.vmaddr + s.vmsize);
    }
    size_ = high - low + kSpare;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | (is64_ ? 0 : MAP_32BIT);
    void* region = mmap(nullptr, size_, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (region == MAP_FAILED) throw std::runtime_error("mmap");
    region_ = static_cast<uint8_t*>(region);
    slide_ = reinterpret_cast<uint64_t>(region_) - low;
    spare_ = region_ + (high - low);
    for (const Segment& s : segments_) {
      if (s.name == "__PAGEZERO" || s.filesize == 0) continue;
      std::memcpy(at(s.vmaddr), file_.data() + s.fileoff, std::min(s.filesize, s.vmsize));
    }
    rebase(file_.data() + rebaseOff, rebaseSize);
    if (setUpClasses) setUpAllClasses();
  }
  ~LoadedImage() { munmap(region_, size_); }
  LoadedImage(const LoadedImage&) = delete;
  LoadedImage& operator=(const LoadedImage&) = delete;

  uint64_t header() const { return slide_ + segments_[0].vmaddr; }
  uint64_t slide() const { return slide_; }
  bool is64() const { return is64_; }
  /// The local address of a link-time address.
  uint8_t* at(uint64_t vmaddr) const { return reinterpret_cast<uint8_t*>(vmaddr + slide_); }

  uint32_t u32(const void* p) const {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return swapped_ ? __builtin_bswap32(v) : v;
  }
  uint64_t u64(const void* p) const {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return swapped_ ? __builtin_bswap64(v) : v;
  }
  uint64_t ptr(const void* p) const { return is64_ ? u64(p) : u32(p); }
  void put32(void* p, uint32_t v) const {
    v = swapped_ ? __builtin_bswap32(v) : v;
    std::memcpy(p, &v, 4);
  }
  void putPtr(void* p, uint64_t v) const {
    if (is64_) {
      v = swapped_ ? __builtin_bswap64(v) : v;
      std::memcpy(p, &v, 8);
    } else {
      put32(p, static_cast<uint32_t>(v));
    }
  }

  /// Room beside the image for data the test adds (below 4 GiB for 32-bit images).
  uint8_t* spare(size_t bytes) {
    if (spareUsed_ + bytes > kSpare) throw std::runtime_error("spare room used up");
    uint8_t* p = spare_ + spareUsed_;
    spareUsed_ += (bytes + 15) & ~size_t{15};
    return p;
  }

  /// The address of the first class of the class list ("__DATA", "__objc_classlist").
  uint64_t firstClass() const { return ptr(reinterpret_cast<void*>(section("__DATA", "__objc_classlist"))); }
  /// The read-only data of a set-up class at that address.
  uint8_t* readOnlyOf(uint64_t cls) const {
    uint64_t rw = ptr(reinterpret_cast<void*>(cls + 4 * width_)) & ~uint64_t{3};
    return reinterpret_cast<uint8_t*>(ptr(reinterpret_cast<void*>(rw + 8)));
  }
  /// The address of a section's contents, or 0.
  uint64_t section(const std::string& seg, const std::string& sect, uint64_t* size = nullptr) const {
    const uint8_t* cmd = file_.data() + (is64_ ? 32 : 28);
    for (uint32_t i = 0, n = u32(file_.data() + 16); i < n; ++i, cmd += u32(cmd + 4)) {
      uint32_t type = u32(cmd);
      if ((type != 0x19 && type != 0x1) || seg != reinterpret_cast<const char*>(cmd + 8)) continue;
      uint32_t nsects = u32(cmd + (is64_ ? 64 : 48));
      const uint8_t* s = cmd + (is64_ ? 72 : 56);
      for (uint32_t k = 0; k < nsects; ++k, s += is64_ ? 80 : 68) {
        if (strncmp(reinterpret_cast<const char*>(s), sect.c_str(), 16) == 0) {
          if (size != nullptr) *size = is64_ ? u64(s + 40) : u32(s + 36);
          return (is64_ ? u64(s + 32) : u32(s + 32)) + slide_;
        }
      }
    }
    return 0;
  }

 private:
  static constexpr size_t kSpare = 0x4000;

  static uint64_t uleb(const uint8_t*& p) {
    uint64_t v = 0;
    int shift = 0;
    for (;;) {
      uint8_t b = *p++;
      v |= uint64_t(b & 0x7F) << shift;
      shift += 7;
      if ((b & 0x80) == 0) return v;
    }
  }

  void rebaseOne(size_t segment, uint64_t offset) {
    uint8_t* p = at(segments_[segment].vmaddr + offset);
    putPtr(p, ptr(p) + slide_);
  }

  void rebase(const uint8_t* p, uint64_t size) {
    const uint8_t* end = p + size;
    size_t segment = 0;
    uint64_t offset = 0;
    while (p < end) {
      uint8_t op = *p & 0xF0, imm = *p & 0x0F;
      ++p;
      switch (op) {
        case 0x00: return;
        case 0x10: break;
        case 0x20:
          segment = imm;
          offset = uleb(p);
          break;
        case 0x30: offset += uleb(p); break;
        case 0x40: offset += uint64_t{imm} * width_; break;
        case 0x50:
          for (int i = 0; i < imm; ++i, offset += width_) rebaseOne(segment, offset);
          break;
        case 0x60: {
          uint64_t n = uleb(p);
          for (uint64_t i = 0; i < n; ++i, offset += width_) rebaseOne(segment, offset);
          break;
        }
        case 0x70:
          rebaseOne(segment, offset);
          offset += uleb(p) + width_;
          break;
        case 0x80: {
          uint64_t n = uleb(p), skip = uleb(p);
          for (uint64_t i = 0; i < n; ++i) {
            rebaseOne(segment, offset);
            offset += skip + width_;
          }
          break;
        }
        default: throw std::runtime_error("rebase opcode");
      }
    }
  }

  // As the runtime does when it first uses a class: read-write data in front
  // of the read-only data, marked set up.
  void setUpClass(uint64_t cls, std::set<uint64_t>& done) {
    if (cls == 0 || !done.insert(cls).second) return;
    uint8_t* dataWord = reinterpret_cast<uint8_t*>(cls + 4 * width_);
    uint64_t ro = ptr(dataWord);
    uint8_t* rw = spare(16);
    put32(rw, 0x80000000u);
    put32(rw + 4, 7);
    putPtr(rw + 8, ro);
    putPtr(dataWord, reinterpret_cast<uint64_t>(rw));
    setUpClass(ptr(reinterpret_cast<uint8_t*>(cls)), done);  // the metaclass
  }

  void setUpAllClasses() {
    uint64_t size = 0;
    uint64_t list = section("__DATA", "__objc_classlist", &size);
    std::set<uint64_t> done;
    for (uint64_t i = 0; list != 0 && i < size; i += width_) setUpClass(ptr(reinterpret_cast<void*>(list + i)), done);
  }

  std::vector<uint8_t> file_;
  std::vector<Segment> segments_;
  bool swapped_ = false, is64_ = false;
  uint64_t width_ = 8;
  uint8_t* region_ = nullptr;
  size_t size_ = 0;
  uint64_t slide_ = 0;
  uint8_t* spare_ = nullptr;
  size_t spareUsed_ = 0;
};

}  // namespace machotest
