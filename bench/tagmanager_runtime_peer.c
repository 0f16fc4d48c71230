/* The resource benchmark's peer: protobuf-c unpacking a container resource
   with code that protoc-c made from the tag manager's schema files. Kept in a
   C file of its own, since protobuf-c's type names are those of the C++
   message classes. */

#include <stddef.h>
#include <stdint.h>

#include "tagmanager/proto/Serving.pb-c.h"

/* Unpacks and frees the resource; the number of its values, or -1 when the
   bytes do not unpack. */
long tgbench_protobuf_c_unpack(const uint8_t* bytes, size_t length) {
  TGPResource* resource = tgpresource__unpack(NULL, length, bytes);
  if (!resource) return -1;
  long values = (long)resource->n_value;
  tgpresource__free_unpacked(resource, NULL);
  return values;
}
