#include "crashcapture/PBEncoder.h"

#include <cstdlib>

namespace cx {

namespace {

enum wire_type : uint32_t { wire_varint = 0, wire_fixed64 = 1, wire_length = 2, wire_fixed32 = 5 };

size_t encode_varint(uint64_t value, uint8_t* out) {
  size_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<uint8_t>(value);
  return n;
}

// Writes (when out is given) and counts one varint.
size_t put_varint(pb_output* out, uint64_t value) {
  uint8_t buffer[10];
  size_t n = encode_varint(value, buffer);
  if (out != nullptr) pb_output_append(out, buffer, n);
  return n;
}

// Little-endian fixed-width value.
size_t put_fixed(pb_output* out, uint64_t value, size_t width) {
  uint8_t buffer[8];
  for (size_t i = 0; i < width; ++i) buffer[i] = static_cast<uint8_t>(value >> (8 * i));
  if (out != nullptr) pb_output_append(out, buffer, width);
  return width;
}

size_t put_tag(pb_output* out, uint32_t field_number, wire_type wire) {
  return put_varint(out, (static_cast<uint64_t>(field_number) << 3) | wire);
}

size_t put_length_delimited(pb_output* out, const void* data, size_t length) {
  size_t n = put_varint(out, length);
  if (out != nullptr) pb_output_append(out, data, length);
  return n + length;
}

uint64_t zigzag32(int32_t v) {
  return static_cast<uint32_t>((static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31));
}
uint64_t zigzag64(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }

template <class T>
T load(const void* value) {
  T v;
  safe_memcpy(&v, value, sizeof v);
  return v;
}

}  // namespace

bool pb_output_append(pb_output* out, const void* data, size_t length) {
  if (out->failed) return false;
  if (length != 0 && !buffered_file_append(out->file, data, length)) {
    out->failed = true;
    return false;
  }
  out->written += length;
  return true;
}

size_t pb_varint_size(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

size_t pb_field_write(pb_output* out, uint32_t field_number, pb_type type, const void* value) {
  switch (type) {
    case pb_int32:
    case pb_enum:
      // Sign-extended: a negative value takes ten bytes.
      return put_tag(out, field_number, wire_varint) +
             put_varint(out, static_cast<uint64_t>(static_cast<int64_t>(load<int32_t>(value))));
    case pb_sint32:
      return put_tag(out, field_number, wire_varint) + put_varint(out, zigzag32(load<int32_t>(value)));
    case pb_sfixed32:
      return put_tag(out, field_number, wire_fixed32) + put_fixed(out, static_cast<uint32_t>(load<int32_t>(value)), 4);
    case pb_int64:
      return put_tag(out, field_number, wire_varint) + put_varint(out, static_cast<uint64_t>(load<int64_t>(value)));
    case pb_sint64:
      return put_tag(out, field_number, wire_varint) + put_varint(out, zigzag64(load<int64_t>(value)));
    case pb_sfixed64:
      return put_tag(out, field_number, wire_fixed64) + put_fixed(out, static_cast<uint64_t>(load<int64_t>(value)), 8);
    case pb_uint32:
      return put_tag(out, field_number, wire_varint) + put_varint(out, load<uint32_t>(value));
    case pb_fixed32:
      return put_tag(out, field_number, wire_fixed32) + put_fixed(out, load<uint32_t>(value), 4);
    case pb_uint64:
      return put_tag(out, field_number, wire_varint) + put_varint(out, load<uint64_t>(value));
    case pb_fixed64:
      return put_tag(out, field_number, wire_fixed64) + put_fixed(out, load<uint64_t>(value), 8);
    case pb_float:
      return put_tag(out, field_number, wire_fixed32) + put_fixed(out, load<uint32_t>(value), 4);
    case pb_double:
      return put_tag(out, field_number, wire_fixed64) + put_fixed(out, load<uint64_t>(value), 8);
    case pb_bool:
      return put_tag(out, field_number, wire_varint) + put_varint(out, load<bool>(value) ? 1 : 0);
    case pb_string: {
      const char* text = static_cast<const char*>(value);
      size_t length = utf8_valid_prefix_length(text, safe_strlen(text));
      return put_tag(out, field_number, wire_length) + put_length_delimited(out, text, length);
    }
    case pb_bytes: {
      const auto* bytes = static_cast<const pb_bytes_value*>(value);
      return put_tag(out, field_number, wire_length) + put_length_delimited(out, bytes->data, bytes->length);
    }
    case pb_message:
      return put_tag(out, field_number, wire_length) + put_varint(out, load<uint64_t>(value));
  }
  abort();
}

}  // namespace cx
