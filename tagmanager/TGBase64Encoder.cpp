#include "tagmanager/TGBase64Encoder.h"

#include <memory>

#include "tagmanager/TGRTMStringEncoding.h"

namespace {

/// The two codecs of one alphabet, with padding on and off; made once and
/// never changed after, so any thread may use them.
struct Base64Codecs {
  std::shared_ptr<TGRTMStringEncoding> padded;
  std::shared_ptr<TGRTMStringEncoding> unpadded;

  explicit Base64Codecs(std::shared_ptr<TGRTMStringEncoding> (*make)()) : padded(make()), unpadded(make()) {
    unpadded->setDoPad(false);
  }
  const TGRTMStringEncoding& forPadding(bool noPadding) const { return noPadding ? *unpadded : *padded; }
};

const Base64Codecs& standard() {
  static const Base64Codecs codecs(&TGRTMStringEncoding::rfc4648Base64StringEncoding);
  return codecs;
}

const Base64Codecs& webSafe() {
  static const Base64Codecs codecs(&TGRTMStringEncoding::rfc4648Base64WebsafeStringEncoding);
  return codecs;
}

}  // namespace

// Decoding reads padding whether or not the codec writes it, so the padding
// setting only chooses the codec.
std::string TGBase64Encoder::encode(std::span<const uint8_t> bytes, bool noPadding) {
  return standard().forPadding(noPadding).encode(bytes);
}

std::string TGBase64Encoder::encodeWebSafe(std::span<const uint8_t> bytes, bool noPadding) {
  return webSafe().forPadding(noPadding).encode(bytes);
}

std::optional<platform::Data> TGBase64Encoder::decode(std::string_view text, bool noPadding) {
  return standard().forPadding(noPadding).decode(text);
}

std::optional<platform::Data> TGBase64Encoder::decodeWebSafe(std::string_view text, bool noPadding) {
  return webSafe().forPadding(noPadding).decode(text);
}
