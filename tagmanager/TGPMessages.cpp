/*
 * Lists the extensions of each schema file and adds checked parsing and comparison for messages.
 * Each registry is a function-local static, built on first use from the registries its file builds
 * on, which are thereby built first. The constructor copies their entries into one flat list, so a
 * lookup need not follow the dependencies.
 */
#include "tagmanager/TGPMessages.h"

#include <google/protobuf/util/message_differencer.h>

#include <limits>

TGPExtensionRegistry::TGPExtensionRegistry(std::vector<const google::protobuf::FieldDescriptor*> own,
                                           std::initializer_list<const TGPExtensionRegistry*> added)
    : extensions_(std::move(own)) {
  for (const TGPExtensionRegistry* registry : added) {
    for (const auto* field : registry->extensions_) {
      // The first entry for a message type and field number wins, own ones before added ones, so a
      // registry reached by two routes adds nothing twice.
      if (!extension(field->containing_type(), field->number())) extensions_.push_back(field);
    }
  }
}

const google::protobuf::FieldDescriptor* TGPExtensionRegistry::extension(const google::protobuf::Descriptor* extendee,
                                                                         int number) const {
  for (const auto* field : extensions_) {
    // Comparing descriptors by pointer suffices, as the generated code has one descriptor object
    // per message type.
    if (field->containing_type() == extendee && field->number() == number) return field;
  }
  return nullptr;
}

const TGPExtensionRegistry& TGPTypeSystemRoot::extensionRegistry() {
  static const TGPExtensionRegistry registry({}, {});
  return registry;
}

const TGPExtensionRegistry& TGPBSettingsRoot::extensionRegistry() {
  static const TGPExtensionRegistry registry({}, {});
  return registry;
}

const TGPExtensionRegistry& TGPServingRoot::extensionRegistry() {
  // The extension is declared inside TGPServingValue but extends TGPValue, so it is found with
  // TGPValue's descriptor and number 101, not with TGPServingValue's.
  static const TGPExtensionRegistry registry(
      {TGPServingValue::descriptor()->FindExtensionByName("ext")},
      {&TGPTypeSystemRoot::extensionRegistry(), &TGPBSettingsRoot::extensionRegistry()});
  return registry;
}

const TGPExtensionRegistry& TGPResourcewithmetadataRoot::extensionRegistry() {
  static const TGPExtensionRegistry registry({}, {&TGPServingRoot::extensionRegistry()});
  return registry;
}

// Empty input parses as an empty message, so it gives true only for a type without required
// fields.
bool TGPParseFromData(google::protobuf::Message& message, std::span<const uint8_t> bytes) {
  // The message runtime takes an int size.
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  // The runtime refuses messages nested deeper than its recursion limit. The
  // required fields, nested ones included, are checked here rather than by
  // ParseFromArray, which would also log its complaint.
  return message.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())) && message.IsInitialized();
}

bool TGPIsEqual(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  // The differencer expects two messages of one type, so differing types yield false before it is
  // called.
  return a.GetDescriptor() == b.GetDescriptor() && google::protobuf::util::MessageDifferencer::Equals(a, b);
}
