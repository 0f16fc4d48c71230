/*
 * Turns one typed value at a time into protobuf wire format. The tag and the number or length of a
 * field are gathered in a small stack buffer, and one helper then either appends that buffer,
 * followed by the payload of a string or bytes field, or only counts. Sizing and writing share
 * this path, so a length computed in a first pass matches what the second pass writes for the same
 * values. Appends end in a single function that keeps the failure flag and the byte count.
 */
#include "crashcapture/PBEncoder.h"

#include <cstdlib>

namespace cx {

namespace {

enum wire_type : uint32_t { wire_varint = 0, wire_fixed64 = 1, wire_length = 2, wire_fixed32 = 5 };

// One field's tag and value (or, for a length-delimited field, its tag and
// length), gathered so that it is appended in one piece.
struct field_head {
  // The longest head takes 15 bytes: a 32-bit field number shifted by 3 makes a 35-bit tag of 5
  // bytes, and a 64-bit varint needs up to 10.
  uint8_t bytes[24];
  size_t length;
};

// Emits seven bits at a time, lowest first, with the top bit set on each byte but the last: 300
// becomes AC 02 in hex, and 0 still takes one byte.
void add_varint(field_head* head, uint64_t value) {
  while (value >= 0x80) {
    head->bytes[head->length++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  head->bytes[head->length++] = static_cast<uint8_t>(value);
}

// Little-endian fixed-width value.
void add_fixed(field_head* head, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) head->bytes[head->length++] = static_cast<uint8_t>(value >> (8 * i));
}

void start_field(field_head* head, uint32_t field_number, wire_type wire) {
  // Callers pass an uninitialised head, so this must run before anything is added to it. Field 6
  // with wire type 2 gives (6 << 3) | 2 = 50, a one-byte tag.
  head->length = 0;
  add_varint(head, (static_cast<uint64_t>(field_number) << 3) | wire);
}

// Appends the head (and a payload after it); returns the bytes they take.
size_t put(pb_output* out, const field_head* head, const void* payload = nullptr, size_t payload_length = 0) {
  if (out != nullptr) {
    pb_output_append(out, head->bytes, head->length);
    if (payload_length != 0) pb_output_append(out, payload, payload_length);
  }
  // The size comes back even when the output has failed; only the output's flag tells whether the
  // bytes were accepted.
  return head->length + payload_length;
}

// Folds the sign into bit 0 so that small negatives stay short: 0, -1, 1, -2 become 0, 1, 2, 3.
uint64_t zigzag32(int32_t v) {
  return static_cast<uint32_t>((static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31));
}
uint64_t zigzag64(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }

template <class T>
T load(const void* value) {
  // A byte copy needs no alignment and breaks no aliasing rule, which lets a float be read as
  // uint32_t.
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
  field_head head;
  switch (type) {
    case pb_int32:
    case pb_enum:
      // Sign-extended: a negative value takes ten bytes.
      start_field(&head, field_number, wire_varint);
      add_varint(&head, static_cast<uint64_t>(static_cast<int64_t>(load<int32_t>(value))));
      return put(out, &head);
    case pb_sint32:
      start_field(&head, field_number, wire_varint);
      add_varint(&head, zigzag32(load<int32_t>(value)));
      return put(out, &head);
    case pb_sfixed32:
      start_field(&head, field_number, wire_fixed32);
      add_fixed(&head, static_cast<uint32_t>(load<int32_t>(value)), 4);
      return put(out, &head);
    case pb_int64:
      start_field(&head, field_number, wire_varint);
      add_varint(&head, static_cast<uint64_t>(load<int64_t>(value)));
      return put(out, &head);
    case pb_sint64:
      start_field(&head, field_number, wire_varint);
      add_varint(&head, zigzag64(load<int64_t>(value)));
      return put(out, &head);
    case pb_sfixed64:
      start_field(&head, field_number, wire_fixed64);
      add_fixed(&head, static_cast<uint64_t>(load<int64_t>(value)), 8);
      return put(out, &head);
    case pb_uint32:
      start_field(&head, field_number, wire_varint);
      add_varint(&head, load<uint32_t>(value));
      return put(out, &head);
    case pb_fixed32:
    case pb_float:  // its four bytes as they are
      start_field(&head, field_number, wire_fixed32);
      add_fixed(&head, load<uint32_t>(value), 4);
      return put(out, &head);
    case pb_uint64:
      start_field(&head, field_number, wire_varint);
      add_varint(&head, load<uint64_t>(value));
      return put(out, &head);
    case pb_fixed64:
    case pb_double:
      start_field(&head, field_number, wire_fixed64);
      add_fixed(&head, load<uint64_t>(value), 8);
      return put(out, &head);
    case pb_bool:
      start_field(&head, field_number, wire_varint);
      add_varint(&head, load<bool>(value) ? 1 : 0);
      return put(out, &head);
    case pb_string: {
      const char* text = static_cast<const char*>(value);
      size_t length = utf8_valid_prefix_length(text, safe_strlen(text));
      start_field(&head, field_number, wire_length);
      add_varint(&head, length);
      return put(out, &head, text, length);
    }
    case pb_bytes: {
      const auto* bytes = static_cast<const pb_bytes_value*>(value);
      start_field(&head, field_number, wire_length);
      add_varint(&head, bytes->length);
      return put(out, &head, bytes->data, bytes->length);
    }
    case pb_message:
      start_field(&head, field_number, wire_length);
      // The returned size leaves out the body, so a caller sizing an outer message must add the
      // body's length itself.
      add_varint(&head, load<uint64_t>(value));
      return put(out, &head);
  }
  abort();
}

}  // namespace cx
