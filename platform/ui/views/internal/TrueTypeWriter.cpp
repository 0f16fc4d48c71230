/*
 * Builds a complete TrueType font file in memory from a font description whose glyphs are made of
 * straight-line contours. One pass over the glyphs gathers the extremes that several tables
 * repeat; each table is then serialised on its own into a big-endian byte buffer and stored under
 * its tag. Glyph numbers are positions in the font's glyph list, so the outlines, metrics and
 * character map must all follow that one order. The directory and table bodies are joined last,
 * because offsets and checksums need the finished tables, and the whole-file checksum is patched
 * in after that.
 */
#include "platform/ui/views/internal/TrueTypeWriter.h"

#include <algorithm>
#include <climits>
#include <map>
#include <utility>

namespace platform::views_internal {

namespace {

// Big-endian bytes, as every table of the format stores them.
class Bytes {
 public:
  void u8(unsigned v) { data_.push_back(static_cast<uint8_t>(v)); }
  // Only the low 16 bits are kept, high byte first: 0x1234 becomes 0x12, 0x34.
  void u16(unsigned v) {
    u8(v >> 8);
    u8(v);
  }
  // Two's complement, so -50 is written as 0xFFCE.
  void i16(int v) { u16(static_cast<uint16_t>(static_cast<int16_t>(v))); }
  void u32(uint32_t v) {
    u16(v >> 16);
    u16(v & 0xFFFF);
  }
  void tag(const char* t) {
    for (int i = 0; i < 4; ++i) u8(static_cast<unsigned char>(t[i]));
  }
  void zeros(size_t n) { data_.insert(data_.end(), n, 0); }
  void append(const std::vector<uint8_t>& other) { data_.insert(data_.end(), other.begin(), other.end()); }
  // Alignment counts from the start of this buffer, so it carries over to the file only where the
  // buffer itself is appended at a multiple of four.
  void pad4() {
    while (data_.size() % 4) u8(0);
  }
  // Overwrites four bytes that already exist and does not grow the buffer: at + 4 must not exceed
  // size().
  void patch32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) data_[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
  size_t size() const { return data_.size(); }
  std::vector<uint8_t>& data() { return data_; }

 private:
  std::vector<uint8_t> data_;
};

// Sums the data as big-endian 32-bit words, wrapping on overflow. A short last word is filled up
// with zeros, so a table gives the same sum before and after its padding: bytes 1 2 3 4 5 give
// 0x01020304 + 0x05000000 = 0x06020304.
uint32_t checksum(const std::vector<uint8_t>& bytes) {
  uint32_t sum = 0;
  for (size_t i = 0; i < bytes.size(); i += 4) {
    uint32_t word = 0;
    for (size_t k = 0; k < 4; ++k) word = (word << 8) | (i + k < bytes.size() ? bytes[i + k] : 0);
    sum += word;
  }
  return sum;
}

// Starts inside out, so the first point added sets all four edges. A single point makes a box of
// zero size that is not empty.
struct Box {
  int xMin = INT_MAX, yMin = INT_MAX, xMax = INT_MIN, yMax = INT_MIN;
  bool empty() const { return xMin > xMax; }
  void add(int x, int y) {
    xMin = std::min(xMin, x);
    yMin = std::min(yMin, y);
    xMax = std::max(xMax, x);
    yMax = std::max(yMax, y);
  }
};

Box boxOf(const GlyphOutline& g) {
  Box b;
  for (const auto& c : g.contours)
    for (const auto& p : c.points) b.add(p.x, p.y);
  return b;
}

// One glyph's entry of the glyf table: a simple glyph of on-curve points,
// coordinates as 16-bit deltas, no instructions.
std::vector<uint8_t> glyphData(const GlyphOutline& g) {
  Bytes out;
  size_t contours = 0;
  for (const auto& c : g.contours)
    if (c.points.size() >= 2) ++contours;
  if (contours == 0) return {};
  Box b = boxOf(g);
  out.i16(static_cast<int>(contours));
  out.i16(b.xMin);
  out.i16(b.yMin);
  out.i16(b.xMax);
  out.i16(b.yMax);
  unsigned end = 0;
  bool first = true;
  for (const auto& c : g.contours) {
    if (c.points.size() < 2) continue;
    // Each entry is the index of a contour's last point, counted through the whole glyph. Contours
    // of 4 and 3 points give 3 and 6; only the first subtracts one, because indices start at zero.
    end += static_cast<unsigned>(c.points.size()) - (first ? 1 : 0);
    first = false;
    out.u16(end);
  }
  out.u16(0);  // no instructions
  constexpr unsigned kOnCurve = 1;
  // The format wants all flags, then all x, then all y. With no other flag bit set, each
  // coordinate is read as a signed two-byte delta, which is what the next passes write.
  for (const auto& c : g.contours)
    if (c.points.size() >= 2)
      for (size_t i = 0; i < c.points.size(); ++i) out.u8(kOnCurve);
  // The previous point carries over from one contour to the next; only the very first delta is
  // measured from zero. X values 100, 300, 250 are written as 100, 200, -50.
  int last = 0;
  for (const auto& c : g.contours)
    if (c.points.size() >= 2)
      for (const auto& p : c.points) {
        out.i16(p.x - last);
        last = p.x;
      }
  last = 0;
  for (const auto& c : g.contours)
    if (c.points.size() >= 2)
      for (const auto& p : c.points) {
        out.i16(p.y - last);
        last = p.y;
      }
  // Keeps the next glyph's offset on a four-byte boundary. The padding counts as part of this
  // glyph's length in loca.
  out.pad4();
  return std::move(out.data());
}

// The character map: format 4 (BMP), one segment per run of code points
// mapped through the glyph index array.
std::vector<uint8_t> cmapTable(const FontDescription& font) {
  // Ordered by code point, which the segments below rely on. The fallback range goes in first so
  // that real glyphs replace it where they overlap; a fallbackLast of zero means no fallback.
  std::map<char32_t, uint16_t> map;
  for (char32_t c = font.fallbackFirst; font.fallbackLast && c <= font.fallbackLast; ++c) map[c] = font.fallbackGlyph;
  // Glyph 0 is left out, as are glyphs without a code point. 0xFFFF is kept free for the closing
  // segment, and of two glyphs with one code point the later wins.
  for (size_t i = 1; i < font.glyphs.size(); ++i)
    if (font.glyphs[i].codePoint && font.glyphs[i].codePoint < 0xFFFF)
      map[font.glyphs[i].codePoint] = static_cast<uint16_t>(i);

  struct Segment {
    unsigned start, end;
  };
  std::vector<Segment> segments;
  // Code points 0x41, 0x42, 0x43 and 0x50 make two segments, 0x41 to 0x43 and 0x50 alone.
  for (const auto& [c, g] : map) {
    (void)g;
    if (!segments.empty() && segments.back().end + 1 == c)
      segments.back().end = c;
    else
      segments.push_back({static_cast<unsigned>(c), static_cast<unsigned>(c)});
  }
  // Format 4 requires a last segment ending at 0xFFFF. Its delta of 1 below wraps 0xFFFF round to
  // glyph 0.
  segments.push_back({0xFFFF, 0xFFFF});
  const unsigned segCount = static_cast<unsigned>(segments.size());
  // Finds the largest power of two not above segCount, for the reader's binary search. Three
  // segments give power 2 and log2 1, so the fields are 6, 4, 1 and 2.
  unsigned power = 1, log2 = 0;
  while (power * 2 <= segCount) {
    power *= 2;
    ++log2;
  }

  Bytes sub;
  std::vector<uint16_t> glyphIds;
  sub.u16(4);
  sub.u16(0);  // length, patched below
  sub.u16(0);  // language
  sub.u16(segCount * 2);
  sub.u16(power * 2);
  sub.u16(log2);
  sub.u16(segCount * 2 - power * 2);
  for (const auto& s : segments) sub.u16(s.end);
  sub.u16(0);
  for (const auto& s : segments) sub.u16(s.start);
  for (size_t i = 0; i < segments.size(); ++i) sub.u16(i + 1 == segments.size() ? 1 : 0);  // idDelta
  // The offset skips the remaining entries of this array and the ids already queued. With three
  // segments, the first holding three codes, entry 0 gets 2 * 3 = 6 and entry 1 gets 2 * (2 + 3) =
  // 10. The offset must be taken before the segment's own ids are queued.
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i + 1 == segments.size()) {
      sub.u16(0);
      continue;
    }
    // Bytes from this idRangeOffset entry to the segment's first glyph id.
    sub.u16(static_cast<unsigned>(2 * (segCount - i + glyphIds.size())));
    for (unsigned c = segments[i].start; c <= segments[i].end; ++c) glyphIds.push_back(map[c]);
  }
  for (uint16_t g : glyphIds) sub.u16(g);
  auto bytes = std::move(sub.data());
  bytes[2] = static_cast<uint8_t>(bytes.size() >> 8);
  bytes[3] = static_cast<uint8_t>(bytes.size());

  Bytes out;
  out.u16(0);  // version
  out.u16(1);  // one encoding: Windows, Unicode BMP
  out.u16(3);
  out.u16(1);
  // The subtable starts after the 4-byte header and one 8-byte encoding record.
  out.u32(12);
  out.append(bytes);
  return std::move(out.data());
}

std::vector<uint8_t> nameTable(const std::string& family) {
  const std::pair<int, std::string> names[] = {
      {1, family}, {2, "Regular"}, {3, family + " Regular"}, {4, family}, {5, "Version 1.0"}, {6, family},
  };
  auto utf16 = [](const std::string& s) {
    std::vector<uint8_t> out;  // the names are ASCII
    for (unsigned char ch : s) {
      out.push_back(0);
      out.push_back(ch);
    }
    return out;
  };
  Bytes strings;
  Bytes out;
  const unsigned count = static_cast<unsigned>(std::size(names));
  out.u16(0);
  out.u16(count);
  // Where the strings start: a 6-byte header and 12 bytes for each record, 78 for six names.
  out.u16(6 + 12 * count);
  for (const auto& [id, text] : names) {
    auto encoded = utf16(text);
    out.u16(3);
    out.u16(1);
    out.u16(0x409);
    out.u16(static_cast<unsigned>(id));
    out.u16(static_cast<unsigned>(encoded.size()));
    // Relative to the start of the strings, so it must be read before this name is appended.
    out.u16(static_cast<unsigned>(strings.size()));
    strings.append(encoded);
  }
  out.append(strings.data());
  return std::move(out.data());
}

}  // namespace

std::vector<uint8_t> writeTrueTypeFont(const FontDescription& font) {
  const unsigned numGlyphs = static_cast<unsigned>(font.glyphs.size());
  Box all;
  int maxAdvance = 0, minLsb = INT_MAX, minRsb = INT_MAX, maxExtent = INT_MIN;
  unsigned maxPoints = 0, maxContours = 0;
  for (const auto& g : font.glyphs) {
    maxAdvance = std::max(maxAdvance, g.advanceWidth);
    Box b = boxOf(g);
    // A glyph without points, such as a space, counts towards the widest advance but not towards
    // the bearings or the font's box.
    if (b.empty()) continue;
    all.add(b.xMin, b.yMin);
    all.add(b.xMax, b.yMax);
    minLsb = std::min(minLsb, b.xMin);
    // The space right of the outline: an advance of 600 with xMax 550 leaves 50.
    minRsb = std::min(minRsb, g.advanceWidth - b.xMax);
    maxExtent = std::max(maxExtent, b.xMax);
    unsigned points = 0;
    for (const auto& c : g.contours) points += static_cast<unsigned>(c.points.size());
    maxPoints = std::max(maxPoints, points);
    maxContours = std::max(maxContours, static_cast<unsigned>(g.contours.size()));
  }
  // With no outline in the font, zeros replace the INT_MAX and INT_MIN starting values before they
  // reach the tables.
  if (all.empty()) all = Box{0, 0, 0, 0};
  if (minLsb == INT_MAX) minLsb = minRsb = maxExtent = 0;

  std::map<std::string, std::vector<uint8_t>> tables;

  // glyf and loca (long offsets).
  Bytes glyf, loca;
  for (const auto& g : font.glyphs) {
    loca.u32(static_cast<uint32_t>(glyf.size()));
    glyf.append(glyphData(g));
  }
  // One entry more than there are glyphs, since a glyph's length is the difference between
  // neighbouring offsets. Equal neighbours mark a glyph with no outline.
  loca.u32(static_cast<uint32_t>(glyf.size()));
  tables["glyf"] = std::move(glyf.data());
  tables["loca"] = std::move(loca.data());

  Bytes head;
  head.u32(0x00010000);
  head.u32(0x00010000);
  head.u32(0);  // checkSumAdjustment, patched at the end
  head.u32(0x5F0F3CF5);
  head.u16(0x0009);  // baseline at y 0, integer scaling
  head.u16(static_cast<unsigned>(font.unitsPerEm));
  head.zeros(16);  // created and modified: fixed, so the bytes are the same every time
  head.i16(all.xMin);
  head.i16(all.yMin);
  head.i16(all.xMax);
  head.i16(all.yMax);
  head.u16(0);  // macStyle
  head.u16(8);  // lowestRecPPEM
  head.i16(2);
  head.i16(1);  // long loca offsets
  head.i16(0);
  tables["head"] = std::move(head.data());

  Bytes hhea;
  hhea.u32(0x00010000);
  hhea.i16(font.ascender);
  hhea.i16(font.descender);
  hhea.i16(0);
  hhea.u16(static_cast<unsigned>(maxAdvance));
  hhea.i16(minLsb);
  hhea.i16(minRsb);
  hhea.i16(maxExtent);
  hhea.i16(1);
  hhea.i16(0);
  hhea.i16(0);
  hhea.zeros(8);
  hhea.i16(0);
  // The number of full entries in hmtx: each glyph has its own advance and bearing there.
  hhea.u16(numGlyphs);
  tables["hhea"] = std::move(hhea.data());

  Bytes maxp;
  maxp.u32(0x00010000);
  maxp.u16(numGlyphs);
  maxp.u16(maxPoints);
  maxp.u16(maxContours);
  maxp.u16(0);
  maxp.u16(0);
  maxp.u16(2);  // maxZones
  maxp.zeros(16);
  tables["maxp"] = std::move(maxp.data());

  Bytes os2;
  os2.u16(4);
  os2.i16(maxAdvance);
  os2.u16(400);
  os2.u16(5);
  os2.u16(0);  // fsType: installable
  const int em = font.unitsPerEm;
  for (int i = 0; i < 2; ++i) {  // subscript, superscript
    // Multiplied before dividing, so that integer division keeps the fraction: an em of 1000 gives
    // 650, not 0.
    os2.i16(em * 65 / 100);
    os2.i16(em * 60 / 100);
    os2.i16(0);
    os2.i16(i == 0 ? em * 7 / 100 : em * 48 / 100);
  }
  os2.i16(em * 5 / 100);
  os2.i16(em * 26 / 100);
  os2.i16(0);
  os2.zeros(10);  // panose
  os2.u32(0);     // Unicode ranges: private use area (bit 60)
  // Bit 60 is bit 28 of the second 32-bit word.
  os2.u32(1u << 28);
  os2.u32(0);
  os2.u32(0);
  os2.tag("YSPT");
  os2.u16(0x40 | 0x80);  // regular, use the typographic metrics
  char32_t first = 0xFFFF, last = 0;
  for (size_t i = 1; i < font.glyphs.size(); ++i)
    if (char32_t c = font.glyphs[i].codePoint) {
      first = std::min(first, c);
      last = std::max(last, c);
    }
  if (font.fallbackLast) {
    first = std::min(first, font.fallbackFirst);
    last = std::max(last, font.fallbackLast);
  }
  os2.u16(static_cast<unsigned>(std::min<char32_t>(first, 0xFFFF)));
  // The field holds 16 bits, so a last code point of 0x1F600 is stored as 0xFFFF rather than cut
  // to 0xF600.
  os2.u16(static_cast<unsigned>(std::min<char32_t>(last, 0xFFFF)));
  os2.i16(font.ascender);
  os2.i16(font.descender);
  os2.i16(0);
  os2.u16(static_cast<unsigned>(font.ascender));
  // This field measures downwards as a positive number: a descender of -200 becomes 200.
  os2.u16(static_cast<unsigned>(-font.descender));
  os2.u32(1);  // code page 1252
  os2.u32(0);
  os2.i16(0);
  os2.i16(0);
  os2.u16(0);
  os2.u16(0x20);
  os2.u16(0);
  tables["OS/2"] = std::move(os2.data());

  Bytes hmtx;
  for (const auto& g : font.glyphs) {
    Box b = boxOf(g);
    hmtx.u16(static_cast<unsigned>(g.advanceWidth));
    hmtx.i16(b.empty() ? 0 : b.xMin);
  }
  tables["hmtx"] = std::move(hmtx.data());

  tables["cmap"] = cmapTable(font);
  tables["name"] = nameTable(font.familyName);

  Bytes post;
  post.u32(0x00030000);  // no glyph names
  post.u32(0);
  post.i16(-em / 10);
  post.i16(em / 20);
  post.zeros(20);
  tables["post"] = std::move(post.data());

  // The file: the table directory (tags sorted), then each table on a
  // four-byte boundary.
  const unsigned numTables = static_cast<unsigned>(tables.size());
  unsigned power = 1, log2 = 0;
  while (power * 2 <= numTables) {
    power *= 2;
    ++log2;
  }
  Bytes file;
  file.u32(0x00010000);
  file.u16(numTables);
  file.u16(power * 16);
  file.u16(log2);
  file.u16(numTables * 16 - power * 16);
  // The first table follows the 12-byte header and a 16-byte record per table: 172 for ten tables.
  size_t offset = 12 + 16 * numTables;
  size_t headOffset = 0;
  for (const auto& [name, bytes] : tables) {
    file.tag(name.c_str());
    file.u32(checksum(bytes));
    file.u32(static_cast<uint32_t>(offset));
    file.u32(static_cast<uint32_t>(bytes.size()));
    if (name == "head") headOffset = offset;
    // Rounds up exactly as pad4 does in the loop below, while the directory keeps the unpadded
    // length: 54 bytes take up 56. Both loops walk the same map, so offsets and bodies stay in
    // step.
    offset += (bytes.size() + 3) / 4 * 4;
  }
  for (const auto& [name, bytes] : tables) {
    (void)name;
    file.append(bytes);
    file.pad4();
  }
  // The field at byte 8 of head is still zero here, as it was for head's own checksum. Storing the
  // difference makes the finished file sum to 0xB1B0AFBA, so nothing may change in the file
  // afterwards.
  file.patch32(headOffset + 8, 0xB1B0AFBAu - checksum(file.data()));
  return std::move(file.data());
}

}  // namespace platform::views_internal
