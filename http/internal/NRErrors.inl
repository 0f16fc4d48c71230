// Template part of NRErrors.h.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/core/Format.h"
#include "platform/core/ErrorCodes.h"

namespace nr_internal {

inline platform::ErrorPtr posixError(int err) {
  return platform::Error::make(std::string(platform::kPOSIXErrorDomain), err, std::string(std::strerror(err)));
}

template <class Coder>
bool codeFile(std::string_view work, const std::string& source, const std::string& destination,
              platform::ErrorPtr* error, Coder&& code) {
  auto failWith = [&](std::string description, platform::ErrorPtr underlying = nullptr) {
    if (error) *error = makeError(11, std::move(description), std::move(underlying));
    return false;
  };
  std::FILE* out = std::fopen(destination.c_str(), "wb");
  if (!out) return failWith(platform::format("%@ of %@ failed because we were to create a file at %@", work, source,
                                             destination));
  std::FILE* in = std::fopen(source.c_str(), "rb");
  if (!in) {
    std::fclose(out);
    return failWith(platform::format("%@ of %@ failed the file does not exist", work, source));
  }
  constexpr size_t kChunk = 262144;
  std::vector<uint8_t> buffer(kChunk);
  bool ok = true;
  for (;;) {
    size_t n = std::fread(buffer.data(), 1, kChunk, in);
    if (std::ferror(in)) {
      ok = failWith(platform::format("%@ of %@ failed because we were unable to read from the source data file", work,
                                     source),
                    posixError(errno ? errno : EIO));
      break;
    }
    // The chunk that ends the source finishes the stream: a short one, or a
    // full one right at the end.
    bool last = n < kChunk;
    if (!last) {
      int c = std::fgetc(in);
      if (c == EOF) {
        last = !std::ferror(in);
      } else {
        std::ungetc(c, in);
      }
    }
    platform::ErrorPtr coderError;
    platform::Data produced = code(buffer.data(), n, last, &coderError);
    if (coderError) {
      if (error) *error = coderError;
      ok = false;
      break;
    }
    if (!produced.empty() && std::fwrite(produced.bytes(), 1, produced.size(), out) != produced.size()) {
      ok = failWith(platform::format("%@ of %@ failed because we were unable to write to the destination data file at %@",
                                     work, source, destination),
                    posixError(errno ? errno : EIO));
      break;
    }
    if (last) break;
  }
  std::fclose(in);
  if (std::fclose(out) != 0 && ok) {
    ok = failWith(platform::format("%@ of %@ failed because we were unable to write to the destination data file at %@",
                                   work, source, destination),
                  posixError(errno ? errno : EIO));
  }
  return ok;
}

}  // namespace nr_internal
