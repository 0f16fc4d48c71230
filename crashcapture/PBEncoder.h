#pragma once
// The crash-time writer's protobuf encoder: one field at a time, straight into
// a buffered file, without allocating. Every call returns the number of bytes
// the field takes; it writes them only when an output is given, so the same
// code sizes an embedded message first and writes it afterwards:
//
//   uint64_t length = write_body(nullptr);                     // size it
//   cx::pb_field_write(out, 6, cx::pb_message, &length);       // tag and length
//   write_body(out);                                           // then the body
//
// Crash-safe.

#include <cstddef>
#include <cstdint>

#include "crashcapture/AsyncSafe.h"

namespace cx {

/// Field types, numbered as protobuf-c numbers them.
enum pb_type : uint32_t {
  pb_int32 = 0,
  pb_sint32 = 1,
  pb_sfixed32 = 2,
  pb_int64 = 3,
  pb_sint64 = 4,
  pb_sfixed64 = 5,
  pb_uint32 = 6,
  pb_fixed32 = 7,
  pb_uint64 = 8,
  pb_fixed64 = 9,
  pb_float = 10,
  pb_double = 11,
  pb_bool = 12,
  pb_enum = 13,
  pb_string = 14,
  pb_bytes = 15,
  pb_message = 16,
};

/// The value of a bytes field.
struct pb_bytes_value {
  size_t length;
  const void* data;
};

/// Where fields go. Once an append is refused (the file's limit, or a failed
/// write) `failed` is set and nothing more is written, so a report is never
/// left with a hole in the middle; `written` counts the bytes accepted.
struct pb_output {
  buffered_file* file;
  bool failed;
  uint64_t written;
};

/// Appends raw bytes (the file header); false once the output has failed.
bool pb_output_append(pb_output* out, const void* data, size_t length);

/// Bytes of a base-128 varint of value.
size_t pb_varint_size(uint64_t value);

/// Sizes (out null) or writes one field. The value is read by type:
/// int32_t for int32, sint32, sfixed32 and enum; int64_t for int64, sint64,
/// sfixed64; uint32_t for uint32, fixed32; uint64_t for uint64, fixed64;
/// float, double; bool; a NUL-terminated char string for string (written cut
/// to its longest valid UTF-8 prefix); pb_bytes_value for bytes; and for an
/// embedded message its body's length as uint64_t, of which only the tag and
/// the length are written (the body follows). A negative int32, int64 or enum
/// takes ten bytes. A type above 16 ends the process.
size_t pb_field_write(pb_output* out, uint32_t field_number, pb_type type, const void* value);

}  // namespace cx
