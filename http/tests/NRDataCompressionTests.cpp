// The gzip compressor and decompressor, checked against zlib and the gzip command.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>

#include "http/NRDataCompressor.h"
#include "http/NRDataDecompressor.h"
#include "testsupport/TempDir.h"

using platform::Data;
using platform::ErrorPtr;

namespace {

// Checks the library's gzip code against outside implementations, so a mistake shared by its two
// halves cannot hide. What the compressor makes is unpacked by the gzip command as well as by the
// decompressor, and several decompressor inputs are packed by zlib directly. The helpers carry
// bytes as std::string between the library, temporary files and the command. An error object
// passed to a call must be empty after a success, and after a failure it is compared by code and
// message.
std::string text(const Data& d) { return std::string(d.view()); }

// zlib's own one-shot deflate with the given window bits (31 gzip, 15 zlib).
std::string deflateWith(std::string_view input, int windowBits, int level = Z_DEFAULT_COMPRESSION) {
  // Zeroed so that zalloc, zfree and opaque are null, which makes zlib use its default allocator;
  // deflateInit2 reads them.
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is asked after deflateInit2 because the bound depends on the stream's settings.
  // With that much room, one Z_FINISH call can complete.
  std::string out(deflateBound(&z, input.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Z_STREAM_END means the trailer is written too; Z_OK here would mean the output ran out.
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The same n and seed give the same text. With 22 symbols a character carries about 4.5 bits, so
// the text shrinks to little more than half and stays large when packed.
std::string randomText(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, ' ');
  for (auto& c : s) c = "abcdefghij klmnopqrst\n"[rng() % 22];
  return s;
}

// Returns standard output only. A command that fails shows up as missing text, since the exit
// status is not passed on.
std::string runCommand(const std::string& command) {
  std::string out;
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

void write(const std::filesystem::path& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

std::string read(const std::filesystem::path& path) {
  std::string out;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

TEST(NRDataCompressor, GzipThatTheGzipToolReadsBack) {
  ErrorPtr error;
  testsupport::TempDir dir;
  for (const std::string& input : {std::string("abc"), std::string("x"), randomText(300000, 1)}) {
    Data gzip = NRDataCompressor::compressData(Data::fromString(input), &error);
    ASSERT_FALSE(error);
    // Ten bytes of header and eight of trailer (checksum and length) are the least a gzip member
    // has around its data.
    ASSERT_GE(gzip.size(), 18u);
    EXPECT_EQ(static_cast<uint8_t>(gzip.bytes()[0]), 0x1f);
    write(dir.file("a.gz"), gzip.view());
    EXPECT_EQ(runCommand("gzip -dc " + dir.file("a.gz").string()), input);
    EXPECT_EQ(text(NRDataDecompressor::uncompressData(gzip, &error)), input);
    EXPECT_FALSE(error);
  }
}

TEST(NRDataCompressor, EmptyInputGivesNothingAndNoError) {
  // Starts with an error set, to show that the call clears it and does not merely leave it alone.
  ErrorPtr error = NRDataCompressor::deflateErrorWithCode(1);
  EXPECT_TRUE(NRDataCompressor::compressData(Data(), &error).empty());
  EXPECT_FALSE(error);
  error = NRDataCompressor::deflateErrorWithCode(1);
  EXPECT_TRUE(NRDataDecompressor::uncompressData(Data(), &error).empty());
  EXPECT_FALSE(error);
}

TEST(NRDataCompressor, FilesAtAndAroundThePieceSize) {
  testsupport::TempDir dir;
  // 262144 is 256 * 1024, tried with one byte less and one more. 600000 takes two whole pieces and
  // a rest of 75712.
  for (size_t size : {size_t(0), size_t(1), size_t(262143), size_t(262144), size_t(262145), size_t(600000)}) {
    std::string input = randomText(size, unsigned(size));
    write(dir.file("in"), input);
    ErrorPtr error;
    ASSERT_TRUE(NRDataCompressor::compressDataFromFile(dir.file("in"), dir.file("in.gz"), &error)) << size;
    if (size > 0) {
      EXPECT_EQ(runCommand("gzip -dc " + dir.file("in.gz").string()), input) << size;
    }
    ASSERT_TRUE(NRDataDecompressor::uncompressDataFromFile(dir.file("in.gz"), dir.file("out"), &error)) << size;
    EXPECT_EQ(read(dir.file("out")), input) << size;
  }
}

TEST(NRDataDecompressor, ZlibWrappedDataAndOneBytePieces) {
  std::string input = randomText(100000, 7);
  // 31 is 15 plus 16, zlib's mark for a gzip wrapper. The decompressor is not told which wrapper
  // comes.
  for (int windowBits : {15, 31}) {
    std::string packed = deflateWith(input, windowBits);
    auto d = NRDataDecompressor::decompressor();
    std::string out;
    for (char c : packed) {
      ErrorPtr error;
      // Many single bytes complete no output, so an empty result without an error is normal; the
      // object keeps its state between calls.
      out += text(d->uncompressBytes(reinterpret_cast<const uint8_t*>(&c), 1, &error));
      ASSERT_FALSE(error);
    }
    EXPECT_EQ(out, input) << windowBits;
  }
}

TEST(NRDataDecompressor, HighlyCompressedPiecesComeOutWhole) {
  // A few input bytes that inflate to far more than any first buffer.
  std::string input(5'000'000, 'z');
  std::string packed = deflateWith(input, 31, 9);
  ErrorPtr error;
  Data out = NRDataDecompressor::uncompressData(Data::fromString(packed), &error);
  ASSERT_FALSE(error);
  EXPECT_EQ(out.size(), input.size());
  EXPECT_EQ(text(out), input);
}

TEST(NRDataDecompressor, TruncatedInputGivesWhatItHoldsAndCorruptInputFails) {
  std::string input = randomText(50000, 3);
  std::string packed = deflateWith(input, 31);
  ErrorPtr error;
  // A stream that stops early is no error: the caller gets the part that could be decoded, checked
  // below as a prefix of the input.
  Data part = NRDataDecompressor::uncompressData(Data::fromString(packed.substr(0, packed.size() / 2)), &error);
  EXPECT_FALSE(error);
  EXPECT_GT(part.size(), 0u);
  EXPECT_EQ(text(part), input.substr(0, part.size()));

  std::string corrupt = packed;
  // zlib's gzip header takes bytes 0 to 9, so 12 and 13 lie in the compressed data. Inflating then
  // fails with Z_DATA_ERROR, the -3 in the message.
  corrupt[12] = static_cast<char>(corrupt[12] ^ 0xff);
  corrupt[13] = static_cast<char>(corrupt[13] ^ 0x5a);
  Data none = NRDataDecompressor::uncompressData(Data::fromString(corrupt), &error);
  ASSERT_TRUE(error);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(error->domain(), "NRHTTPRequestErrorDomain");
  EXPECT_EQ(error->code(), 11);
  EXPECT_EQ(error->localizedDescription(), "Decompression of data failed with code -3");
}

TEST(NRDataDecompressor, OutputBeyondTheLimitFails) {
  // 64 MB of zeros packed into about 64 KB.
  std::string packed = deflateWith(std::string(64u << 20, '\0'), 31, 9);
  ASSERT_LT(packed.size(), 100000u);
  ErrorPtr error;
  // The limit is 1048576 bytes, a 64th of what the data inflates to. The partial output is
  // dropped, and the message carries -4.
  Data out = NRDataDecompressor::uncompressData(Data::fromString(packed), &error, 1u << 20);
  ASSERT_TRUE(error);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(error->code(), 11);
  EXPECT_EQ(error->localizedDescription(), "Decompression of data failed with code -4");
  // At the limit exactly, it passes.
  std::string small(1000, 'q');
  // The error still holds the failure above, so this call must also clear it.
  EXPECT_EQ(NRDataDecompressor::uncompressData(Data::fromString(deflateWith(small, 31)), &error, 1000).size(), 1000u);
  EXPECT_FALSE(error);
}

TEST(NRDataCompression, FileErrorsNameTheFiles) {
  testsupport::TempDir dir;
  std::string missing = dir.file("missing").string();
  std::string noFolder = dir.file("no/such/folder/out").string();
  write(dir.file("present"), "data");
  std::string present = dir.file("present").string();
  struct Case {
    bool compress;
    std::string source, destination, message;
  } cases[] = {
      {true, missing, dir.file("o1").string(), "Compression of " + missing + " failed the file does not exist"},
      {false, missing, dir.file("o2").string(), "Decompression of " + missing + " failed the file does not exist"},
      {true, present, noFolder,
       "Compression of " + present + " failed because we were to create a file at " + noFolder},
      {false, present, noFolder,
       "Decompression of " + present + " failed because we were to create a file at " + noFolder},
      {false, present, dir.file("o3").string(), "Decompression of data failed with code -3"},
  };
  // Code 11 is common to these failures, so only the message tells them apart. In the last case
  // "data" is no stream: the low four bits of 'd' (0x64) are 4, where a zlib header needs 8.
  for (const auto& c : cases) {
    ErrorPtr error;
    bool ok = c.compress ? NRDataCompressor::compressDataFromFile(c.source, c.destination, &error)
                         : NRDataDecompressor::uncompressDataFromFile(c.source, c.destination, &error);
    EXPECT_FALSE(ok) << c.message;
    ASSERT_TRUE(error) << c.message;
    EXPECT_EQ(error->code(), 11);
    EXPECT_EQ(error->localizedDescription(), c.message);
  }
}

}  // namespace
