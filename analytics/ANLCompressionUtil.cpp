/*
 * Turns byte buffers into gzip, zlib or raw deflate streams and back. The public entry points lead
 * into two loops, gai_dataByCompressingBytes and gai_dataByInflatingBytes, which check the input,
 * run zlib over it with a 1 KB output buffer and return the whole result or nothing. Both get
 * their stream from newStream, which sends zlib's allocations to a thread-local cache of freed
 * blocks. That cache is the only state kept between calls, and as threads do not share it, it
 * needs no lock.
 */
#include "analytics/ANLCompressionUtil.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/core/Log.h"

namespace {

constexpr uint64_t kLengthLimit = uint64_t{1} << 32;  // zlib counts input in 32 bits
constexpr size_t kChunk = 1024;

// The upper bound makes the casts of the length to uInt in both loops lossless: 4294967295 passes,
// 4294967296 does not.
bool acceptable(const void* bytes, uint64_t length) { return bytes && length > 0 && length < kLengthLimit; }

// zlib's working memory, kept on each thread between calls. A deflate stream
// takes about 270 KB in five blocks; giving them back to malloc after every
// batch and taking them again costs more than compressing the batch (the
// heap shrinks and grows, and the pages fault in anew). At most kCachedBlocks
// blocks stay, until the thread ends.
constexpr size_t kCachedBlocks = 8;
// Each block starts with its size, because zlib gives freeBlock an address but no length. The
// prefix is as wide as the strictest alignment, so the address behind it is aligned as well as
// malloc's own.
constexpr size_t kHeader = alignof(std::max_align_t);

struct BlockCache {
  std::vector<std::pair<size_t, void*>> blocks;  // size, allocation (header included)
  // freeBlock adds only while fewer than kCachedBlocks are held, so after this its emplace_back
  // does not reallocate.
  BlockCache() { blocks.reserve(kCachedBlocks); }
  ~BlockCache() {
    for (auto& block : blocks) std::free(block.second);
  }
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;
};

thread_local BlockCache blockCache;

// Reuses a cached block only when the size matches exactly; streams opened with the same
// parameters ask for the same sizes, so a later one finds the blocks of an earlier one. Reused
// memory still holds old contents, as malloc's may.
voidpf allocateBlock(voidpf, uInt items, uInt size) {
  const size_t bytes = size_t{items} * size;
  auto& blocks = blockCache.blocks;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].first == bytes) {
      void* block = blocks[i].second;
      blocks[i] = blocks.back();
      blocks.pop_back();
      return static_cast<char*>(block) + kHeader;
    }
  }
  auto* block = static_cast<char*>(std::malloc(bytes + kHeader));
  if (!block) return Z_NULL;
  *reinterpret_cast<size_t*>(block) = bytes;
  return block + kHeader;
}

void freeBlock(voidpf, voidpf address) {
  char* block = static_cast<char*>(address) - kHeader;
  auto& blocks = blockCache.blocks;
  if (blocks.size() < kCachedBlocks) {
    blocks.emplace_back(*reinterpret_cast<size_t*>(block), block);
  } else {
    std::free(block);
  }
}

z_stream newStream() {
  z_stream stream{};
  stream.zalloc = allocateBlock;
  stream.zfree = freeBlock;
  return stream;
}

// The format is chosen through zlib's window argument: 15 is a 32 KB window with a zlib header, 16
// more asks for gzip (31), and a negative value leaves out header and checksum (-15).
int windowBits(int32_t mode) {
  switch (mode) {
    case kANLCompressionGzip: return 31;
    case kANLCompressionRawDeflate: return -15;
    default: return 15;
  }
}

}  // namespace

std::optional<platform::Data> ANLCompressionUtil::gai_dataByCompressingBytes(const void* bytes, uint64_t length,
                                                                             int32_t level, int32_t mode) {
  if (!acceptable(bytes, length)) return std::nullopt;
  // Z_DEFAULT_COMPRESSION is -1 and must bypass the clamp, which would turn it into 1. Otherwise 0
  // becomes 1, 6 stays 6 and 12 becomes 9.
  if (level != Z_DEFAULT_COMPRESSION) level = level < 1 ? 1 : (level > 9 ? 9 : level);
  z_stream stream = newStream();
  int status = deflateInit2(&stream, level, Z_DEFLATED, windowBits(mode), 8, Z_DEFAULT_STRATEGY);
  if (status != Z_OK) {
    platform::log("Failed to init for deflate w/ level %d, error %d", level, status);
    return std::nullopt;
  }
  stream.next_in = static_cast<Bytef*>(const_cast<void*>(bytes));
  stream.avail_in = static_cast<uInt>(length);
  std::vector<uint8_t> out;
  out.reserve(length / 4);
  Bytef chunk[kChunk];
  do {
    stream.next_out = chunk;
    stream.avail_out = kChunk;
    // All input is present from the start, so each pass asks to finish. Z_OK means that the chunk
    // filled up first: 2500 bytes of output come in passes of 1024, 1024 and 452, and the last
    // returns Z_STREAM_END.
    status = deflate(&stream, Z_FINISH);
    if (status != Z_OK && status != Z_STREAM_END) {
      platform::log("Error trying to deflate some of the payload, error %d", status);
      deflateEnd(&stream);
      return std::nullopt;
    }
    out.insert(out.end(), chunk, chunk + (kChunk - stream.avail_out));
  } while (status == Z_OK);
  if (stream.avail_in != 0) platform::log("finished deflate w/o using all input, %u bytes left", stream.avail_in);
  deflateEnd(&stream);
  return platform::Data(std::move(out));
}

std::optional<platform::Data> ANLCompressionUtil::gai_dataByInflatingBytes(const void* bytes, uint64_t length,
                                                                           bool isRawData) {
  if (!acceptable(bytes, length)) return std::nullopt;
  z_stream stream = newStream();
  // 47 is 15 plus 32, which makes zlib detect a zlib or gzip header by itself; -15 expects data
  // without one.
  int status = inflateInit2(&stream, isRawData ? -15 : 47);
  if (status != Z_OK) {
    platform::log("Failed to init for inflate, error %d", status);
    return std::nullopt;
  }
  stream.next_in = static_cast<Bytef*>(const_cast<void*>(bytes));
  stream.avail_in = static_cast<uInt>(length);
  std::vector<uint8_t> out;
  // Room for four times the input, but no more than 16 MiB before it is needed.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(length * 4, uint64_t{16} << 20)));
  Bytef chunk[kChunk];
  do {
    stream.next_out = chunk;
    stream.avail_out = kChunk;
    // A truncated stream fails here: with the input used up, a pass that can make no progress
    // returns Z_BUF_ERROR, not Z_OK.
    status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) {
      platform::log("Error trying to inflate some of the payload, error %d: %s", status,
                    stream.msg ? stream.msg : "(null)");
      inflateEnd(&stream);
      return std::nullopt;
    }
    out.insert(out.end(), chunk, chunk + (kChunk - stream.avail_out));
  } while (status == Z_OK);
  // inflate stops at the end of the first stream, so leftover input is trailing bytes or a second
  // gzip member, and the output gathered so far is discarded.
  if (stream.avail_in != 0) {
    platform::log("tfinished inflate w/o using all input, %u bytes left", stream.avail_in);
    inflateEnd(&stream);
    return std::nullopt;
  }
  inflateEnd(&stream);
  return platform::Data(std::move(out));
}

std::optional<platform::Data> ANLCompressionUtil::gai_dataByGzippingBytes(const void* bytes, uint64_t length,
                                                                          int32_t level) {
  return gai_dataByCompressingBytes(bytes, length, level, kANLCompressionGzip);
}

std::optional<platform::Data> ANLCompressionUtil::gai_dataByGzippingData(const platform::Data& data, int32_t level) {
  return gai_dataByGzippingBytes(data.bytes(), data.size(), level);
}

std::optional<platform::Data> ANLCompressionUtil::gai_dataByDeflatingBytes(const void* bytes, uint64_t length,
                                                                           int32_t level) {
  return gai_dataByCompressingBytes(bytes, length, level, kANLCompressionZlib);
}

std::optional<platform::Data> ANLCompressionUtil::gai_dataByDeflatingData(const platform::Data& data, int32_t level) {
  return gai_dataByDeflatingBytes(data.bytes(), data.size(), level);
}

std::optional<platform::Data> ANLCompressionUtil::gai_dataByRawDeflatingBytes(const void* bytes, uint64_t length,
                                                                              int32_t level) {
  return gai_dataByCompressingBytes(bytes, length, level, kANLCompressionRawDeflate);
}

std::optional<platform::Data> ANLCompressionUtil::gai_dataByRawDeflatingData(const platform::Data& data,
                                                                             int32_t level) {
  return gai_dataByRawDeflatingBytes(data.bytes(), data.size(), level);
}

std::optional<platform::Data> ANLCompressionUtil::gai_dataByInflatingData(const platform::Data& data) {
  return gai_dataByInflatingBytes(data.bytes(), data.size(), false);
}

std::optional<platform::Data> ANLCompressionUtil::gai_dataByRawInflatingBytes(const void* bytes, uint64_t length) {
  return gai_dataByInflatingBytes(bytes, length, true);
}

std::optional<platform::Data> ANLCompressionUtil::gai_dataByRawInflatingData(const platform::Data& data) {
  return gai_dataByInflatingBytes(data.bytes(), data.size(), true);
}
