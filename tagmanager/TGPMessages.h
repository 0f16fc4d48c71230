#pragma once
// The container messages (generated from tagmanager/proto/ at build time) and
// what the tag manager adds around them: each schema file's extension
// registry, reading with the required-field check, and field-by-field
// equality.
//
// Every schema file's generated code is linked into ys_tagmanager and
// registers its extensions with the message runtime when the library is
// loaded, so any parse knows TGPServingValue::ext (field 101 of TGPValue); the
// registries only list the extensions each file brings.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tagmanager/proto/ResourceWithMetadata.pb.h"
#include "tagmanager/proto/Serving.pb.h"
#include "tagmanager/proto/Settings.pb.h"
#include "tagmanager/proto/TypeSystem.pb.h"

/// A value message shared between its holders (a resource's value, a
/// conversion's result). Values are not changed once shared.
using TGPValuePtr = std::shared_ptr<const TGPValue>;

/// The extensions one schema file makes known, together with those of the
/// files it builds on. Built once per file and kept for the process.
class TGPExtensionRegistry {
 public:
  TGPExtensionRegistry(std::vector<const google::protobuf::FieldDescriptor*> own,
                       std::initializer_list<const TGPExtensionRegistry*> added);

  const std::vector<const google::protobuf::FieldDescriptor*>& extensions() const { return extensions_; }
  /// The extension of `extendee` with that field number, or nullptr.
  const google::protobuf::FieldDescriptor* extension(const google::protobuf::Descriptor* extendee, int number) const;

 private:
  std::vector<const google::protobuf::FieldDescriptor*> extensions_;
};

/// The value type's file: no extensions of its own.
struct TGPTypeSystemRoot {
  static const TGPExtensionRegistry& extensionRegistry();
};

/// The settings' file: no extensions of its own.
struct TGPBSettingsRoot {
  static const TGPExtensionRegistry& extensionRegistry();
};

/// The served resource's file: TGPServingValue::ext, with the value type's and
/// the settings' registries.
struct TGPServingRoot {
  static const TGPExtensionRegistry& extensionRegistry();
};

/// The saved resource's file: the served resource's registry.
struct TGPResourcewithmetadataRoot {
  static const TGPExtensionRegistry& extensionRegistry();
};

/// Reads `bytes` into `message` (replacing its contents). False when the bytes
/// are not a message of that type (cut short, a bad length, nested too deep)
/// or when a required field, in the message or any message inside it, is
/// missing. The message is not to be used after a false return.
bool TGPParseFromData(google::protobuf::Message& message, std::span<const uint8_t> bytes);

/// Field by field: the same fields present with equal values, repeated fields
/// in the same order, the same extensions and unknown fields.
bool TGPIsEqual(const google::protobuf::Message& a, const google::protobuf::Message& b);
