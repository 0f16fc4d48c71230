// The crash-time writer's protobuf encoder: each field type's bytes, sizes
// without output, the UTF-8 cut of strings, and an output that stops at its
// first refused write.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "Helpers.h"
#include "ReportSupport.h"
#include "crashcapture/PBEncoder.h"

namespace {

// Gives a test an encoder output backed by an anonymous memory file, so that the bytes that
// reached the descriptor can be compared. The output holds the address of the buffered file beside
// it, so a Sink must stay where it was made. With the default limit of 0 the writes of the table
// tests all go through.
struct Sink {
  Sink(uint64_t limit = 0) : fd(memfd_create("pb", MFD_CLOEXEC)) { cx::buffered_file_init(&file, fd, limit); }
  ~Sink() { close(fd); }
  // The flush comes first because the read goes to the descriptor and would miss bytes still in
  // the buffer. Reading starts at offset 0 each time, so the call can be repeated.
  std::string bytes() {
    cx::buffered_file_flush(&file);
    return crashtest::readAll(fd);
  }
  std::string hex() {
    std::string b = bytes();
    return crashtest::hex(reinterpret_cast<const uint8_t*>(b.data()), b.size());
  }
  int fd;
  cx::buffered_file file;
  cx::pb_output out{&file, false, 0};
};

TEST(PBEncoder, EachTypesBytes) {
  int32_t minus = -1, int32 = 150, smallNeg = -2, sf = -2;
  int64_t minus64 = -1, s64 = -3, sf64 = 1;
  uint32_t u32 = 300, f32 = 0x01020304;
  uint64_t u64 = UINT64_MAX, f64 = 0x0102030405060708;
  float fl = 1.0f;
  double db = -2.0;
  bool yes = true, no = false;
  int32_t en = 6;
  cx::pb_bytes_value bytes = {3, "\x00\x01\x02"};
  uint64_t length = 300;
  // The value is untyped, so each row must point at a variable of the width its type reads; a
  // string row passes the characters themselves. The tag is the field number shifted left by 3,
  // plus the wire type, as a varint: field 16 with wire type 2 gives 130, which is 82 01. Signed
  // sint values are zigzagged, so -2 becomes 3 and -3 becomes 5.
  const struct {
    uint32_t field;
    cx::pb_type type;
    const void* value;
    const char* hex;
  } cases[] = {
      {1, cx::pb_int32, &int32, "089601"},
      {1, cx::pb_int32, &minus, "08ffffffffffffffffff01"},  // a negative int32 takes ten bytes
      {2, cx::pb_sint32, &smallNeg, "1003"},
      {3, cx::pb_sfixed32, &sf, "1dfeffffff"},
      {4, cx::pb_int64, &minus64, "20ffffffffffffffffff01"},
      {5, cx::pb_sint64, &s64, "2805"},
      {6, cx::pb_sfixed64, &sf64, "310100000000000000"},
      {7, cx::pb_uint32, &u32, "38ac02"},
      {8, cx::pb_fixed32, &f32, "4504030201"},
      {9, cx::pb_uint64, &u64, "48ffffffffffffffffff01"},
      {10, cx::pb_fixed64, &f64, "510807060504030201"},
      {11, cx::pb_float, &fl, "5d0000803f"},
      {12, cx::pb_double, &db, "6100000000000000c0"},
      {13, cx::pb_bool, &yes, "6801"},
      {13, cx::pb_bool, &no, "6800"},
      {14, cx::pb_enum, &en, "7006"},
      {15, cx::pb_string, "SIG", "7a03534947"},
      {16, cx::pb_bytes, &bytes,
       "8201"
       "03000102"},
      {300, cx::pb_message, &length,
       "e212"
       "ac02"},  // tag and length only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    Sink sink;
    // A null output only counts. The count has to match the real write, because a message's length
    // goes out before its body.
    size_t sized = cx::pb_field_write(nullptr, c.field, c.type, c.value);
    size_t written = cx::pb_field_write(&sink.out, c.field, c.type, c.value);
    EXPECT_EQ(sink.hex(), c.hex);
    EXPECT_EQ(sized, written);
    EXPECT_EQ(written, std::string(c.hex).size() / 2);
    EXPECT_EQ(sink.out.written, written);
  }
}

TEST(PBEncoder, StringsAreCutToTheirValidUTF8Prefix) {
  // Literals are split where a hex digit follows an escape, as \x82e would be read as one escape.
  const struct {
    const char* text;
    const char* kept;
  } cases[] = {
      {"sn\xC3\xB8", "sn\xC3\xB8"},
      {"sn\xC3", "sn"},  // a sequence cut short, as a 255-byte cut leaves it
      {"br\xE2\x82"
       "e",
       "br"},  // a continuation byte missing
      {"a\xFF"
       "b",
       "a"},  // a byte that starts nothing
      {"\xEF\xBB\xBF"
       "x",
       "\xEF\xBB\xBF"
       "x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    Sink sink;
    cx::pb_field_write(&sink.out, 1, cx::pb_string, c.text);
    // 0a is field 1 with wire type 2. The length is that of the kept prefix, not of the input:
    // "sn" with a lone C3 gives 0a 02 73 6e. One length byte is enough for texts below 128 bytes.
    std::string expected = std::string("\x0a", 1) + static_cast<char>(std::string(c.kept).size()) + c.kept;
    EXPECT_EQ(sink.bytes(), expected) << c.text;
  }
}

TEST(PBEncoder, AnOutputStopsAtItsFirstRefusedWrite) {
  // The first field takes 2 of the 6 bytes, which leaves 4: too few for the second field, enough
  // for the third.
  Sink sink(6);
  uint64_t small = 1, large = UINT64_MAX;
  EXPECT_EQ(cx::pb_field_write(&sink.out, 1, cx::pb_uint64, &small), 2u);
  EXPECT_FALSE(sink.out.failed);
  cx::pb_field_write(&sink.out, 2, cx::pb_uint64, &large);  // 11 bytes: past the limit, none written
  EXPECT_TRUE(sink.out.failed);
  cx::pb_field_write(&sink.out, 3, cx::pb_uint64, &small);  // would fit, but the report has a hole now
  EXPECT_EQ(sink.hex(), "0801");
  EXPECT_EQ(sink.out.written, 2u);
}

// The check also holds when only counting, as the output is null here. The empty pattern accepts
// whatever the dying child prints.
TEST(PBEncoderDeathTest, ATypeAbove16EndsTheProcess) {
  uint64_t v = 0;
  EXPECT_DEATH(cx::pb_field_write(nullptr, 1, static_cast<cx::pb_type>(17), &v), "");
}

}  // namespace
