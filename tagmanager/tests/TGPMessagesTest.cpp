/*
 * Pins down the wire format and the behaviour of the TGP messages. The schema tests turn
 * descriptors into text and compare whole tables, so a changed number, label, type or default
 * shows up as a readable difference. The fixture tests load stored .pb files through a shared
 * helper, write them back and compare bytes, with protoc as an independent reader. The remaining
 * tests feed in hand-made bytes or partly filled messages and expect a refusal from the parser,
 * not a crash. The tests share no mutable state and can run in any order; they do need the fixture
 * files and the protoc named by YS_PROTOC.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Bytes.h"
#include "platform/core/Log.h"
#include "tagmanager/TGPMessages.h"
#include "tagmanager/TGTypes.h"
#include "tagmanager/tests/TGTestSupport.h"

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

namespace {

using platform::bytesOf;

// Raw decoding uses no schema, so the listing shows the field numbers and values that are really
// in the bytes, whatever our descriptors say. A failed run is recorded with protoc's output as the
// message, and that output is still returned to the caller.
std::string decodeRaw(const std::string& bytes) {
  auto [out, status] = tgtest::run(std::string(YS_PROTOC) + " --decode_raw", bytes);
  EXPECT_EQ(status, 0) << out;
  return out;
}

struct Fixture {
  // The file stem, to which the tests append ".pb". It also labels failures.
  std::string name;
  // Gives a new, empty message of the fixture's type on each call; the round trip needs two
  // independent ones.
  std::function<std::unique_ptr<Message>()> make;
};

// Built on the first call and kept for the whole run, so the returned reference stays valid. Both
// saved files use the same message type: they differ in which fields are filled, not in schema.
const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> list = {
      {"resource", [] { return std::make_unique<TGPResource>(); }},
      {"supplemented", [] { return std::make_unique<TGPSupplementedResource>(); }},
      {"saved-current", [] { return std::make_unique<TGPResourceWithMetadata>(); }},
      {"saved-older", [] { return std::make_unique<TGPResourceWithMetadata>(); }},
      {"container", [] { return std::make_unique<TGPContainer>(); }},
      {"settings", [] { return std::make_unique<TGPBSettingsDescriptor>(); }},
  };
  return list;
}

// Uses EXPECT because gtest's ASSERT macros work only in functions returning void. After a failed
// read the test therefore goes on with whatever the message holds, and later failures may only be
// consequences of the first one.
template <class M>
M parseFixture(const std::string& name) {
  M message;
  EXPECT_TRUE(TGPParseFromData(message, bytesOf(tgtest::readFile(tgtest::fixture(name + ".pb"))))) << name;
  return message;
}

// "1 required TGPValue.Type type=String; 2 optional string string; ...", by field number.
std::string schemaOf(const Descriptor* d) {
  // Descriptors list fields in declaration order, so they are sorted by number first. Moving a
  // field within the .proto file then leaves the text unchanged, while renumbering it does not.
  std::vector<const FieldDescriptor*> fields;
  for (int i = 0; i < d->field_count(); ++i) fields.push_back(d->field(i));
  std::sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->number() < b->number(); });
  std::string out;
  for (const FieldDescriptor* f : fields) {
    if (!out.empty()) out += "; ";
    const char* label = f->is_required() ? "required" : f->is_repeated() ? "repeated" : "optional";
    // Both pointers are null for scalar fields, which fall through to the plain type name such as
    // "int32". Messages and enums give their full name, so a nested enum appears as
    // "TGPValue.Type".
    std::string type = f->message_type() ? f->message_type()->full_name()
                       : f->enum_type()  ? f->enum_type()->full_name()
                                         : f->type_name();
    out += std::to_string(f->number()) + " " + label + " " + type + " " + f->name();
    // True only for a default written in the schema. "optional int32 resource_format_version=0"
    // and a plain "optional int32 name" both read as 0 when unset, but they give different texts
    // here.
    if (f->has_default_value()) {
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_ENUM: out += "=" + f->default_value_enum()->name(); break;
        case FieldDescriptor::CPPTYPE_STRING: out += "=\"" + f->default_value_string() + "\""; break;
        case FieldDescriptor::CPPTYPE_INT32: out += "=" + std::to_string(f->default_value_int32()); break;
        case FieldDescriptor::CPPTYPE_INT64: out += "=" + std::to_string(f->default_value_int64()); break;
        case FieldDescriptor::CPPTYPE_BOOL: out += f->default_value_bool() ? "=true" : "=false"; break;
        // Default types without a case, such as double, still leave a mark. No table contains
        // "=?", so adding such a default fails the comparison until a case is written for it.
        default: out += "=?"; break;
      }
    }
    // The text has no place for packing, so it is checked here for every field. A packed list has
    // another layout on the wire, and the byte comparisons with the fixtures depend on the
    // unpacked one.
    EXPECT_FALSE(f->is_packed()) << f->full_name();
  }
  return out;
}

// Keeps declaration order, unlike schemaOf. That is why the expected Escaping text has Text=17
// before ConvertJsValueToExpression=16; reordering the values in the .proto file changes the
// result.
std::string enumOf(const EnumDescriptor* e) {
  std::string out;
  for (int i = 0; i < e->value_count(); ++i) {
    if (!out.empty()) out += " ";
    out += e->value(i)->name() + "=" + std::to_string(e->value(i)->number());
  }
  return out;
}

// A length-delimited field: its key byte, the body's length as a varint, the body.
std::string lengthDelimited(char key, const std::string& body) {
  std::string out(1, key);
  // Writes seven bits at a time, lowest first, with the top bit set while more follow. A body of
  // 300 bytes gives 0xAC (44 with the top bit), then 300 >> 7 = 2 gives 0x02 and ends the loop.
  // The test comes after the write, so an empty body still gets its single zero length byte.
  for (size_t n = body.size();; n >>= 7) {
    out += static_cast<char>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0));
    if (n < 0x80) break;
  }
  return out + body;
}

// A value message nested `depth` levels deep through list items, as bytes.
std::string nestedValueBytes(int depth) {
  std::string inner = "\x08\x01";                                                       // type: String
  // Builds from the inside out, because each length prefix needs the finished size of what it
  // wraps. 0x1A is field 3 with wire type 2 (3 << 3 | 2). Depth 1 gives 08 02 1A 02 08 01, and
  // depth 0 gives just the String value.
  for (int i = 0; i < depth; ++i) inner = "\x08\x02" + lengthDelimited('\x1A', inner);  // type: List, list_item
  return inner;
}

}  // namespace

// Every message, field number, label, type and default, and every enum,
// as the container server and the saved files use them.
TEST(TGPMessages, SchemaTables) {
  // Whole strings are compared, so a field that was added or dropped fails as surely as a changed
  // one. Gaps in the numbering, such as 5 in TGPFunctionCall or 8 and 11 in TGPResource, are part
  // of what is checked.
  const std::map<const Descriptor*, std::string> messages = {
      {TGPValue::descriptor(),
       "1 required TGPValue.Type type=String; 2 optional string string; 3 repeated TGPValue list_item; "
       "4 repeated TGPValue map_key; 5 repeated TGPValue map_value; 6 optional string macro_reference; "
       "7 optional string function_id; 8 optional int64 integer; 9 optional bool contains_references; "
       "10 repeated TGPValue.Escaping escaping; 11 repeated TGPValue template_token; 12 optional bool boolean; "
       "13 optional string tag_reference"},
      {TGPServingValue::descriptor(),
       "1 repeated int32 list_item; 2 repeated int32 map_key; 3 repeated int32 map_value; "
       "4 optional int32 macro_reference; 5 repeated int32 template_token; 6 optional int32 macro_name_reference; "
       "7 optional int32 tag_reference"},
      {TGPSupplementedResourceId::descriptor(),
       "1 required TGPSupplementedResourceId.ResourceType type=Resource; 2 required string id; "
       "3 optional string version; 4 optional string settings_type"},
      {TGPContainer::descriptor(),
       "1 optional TGPResource js_resource; 2 required TGPSupplementedResourceId id; "
       "3 required TGPResourceState state=TGPResourceState_Preview; "
       "4 required TGPSupplementedResource supplemented_resource"},
      {TGPProperty::descriptor(), "1 required int32 key; 2 required int32 value"},
      {TGPFunctionCall::descriptor(),
       "1 optional bool server_side; 2 required int32 function; 3 repeated int32 property; 4 optional int32 name; "
       "6 optional bool live_only"},
      {TGPRule::descriptor(),
       "1 repeated int32 positive_predicate; 2 repeated int32 negative_predicate; 3 repeated int32 add_tag; "
       "4 repeated int32 remove_tag; 5 repeated int32 add_tag_rule_name; 6 repeated int32 remove_tag_rule_name; "
       "7 repeated int32 add_macro; 8 repeated int32 remove_macro; 9 repeated int32 add_macro_rule_name; "
       "10 repeated int32 remove_macro_rule_name; 11 repeated int32 add_tag_rule_trigger_id; "
       "12 repeated int32 remove_tag_rule_trigger_id; 13 repeated int32 add_macro_rule_trigger_id; "
       "14 repeated int32 remove_macro_rule_trigger_id"},
      {TGPCacheOption::descriptor(),
       "1 optional TGPCacheOption.CacheLevel level=NoCache; 2 optional int32 expiration_seconds; "
       "3 optional int32 gcache_expiration_seconds"},
      {TGPResource::descriptor(),
       "1 repeated string key; 2 repeated TGPValue value; 3 repeated TGPProperty property; "
       "4 repeated TGPFunctionCall macro; 5 repeated TGPFunctionCall tag; 6 repeated TGPFunctionCall predicate; "
       "7 repeated TGPRule rule; 9 optional string preview_auth_code; 10 optional string malware_scan_auth_code; "
       "12 optional string template_version_set=\"0\"; 13 optional string version; "
       "14 optional TGPCacheOption live_js_cache_option; 15 optional float reporting_sample_rate; "
       "16 repeated string usage_context; 17 optional int32 resource_format_version=0; "
       "18 optional bool obsolete_enable_auto_event_tracking; 19 repeated string supplemental; "
       "20 optional bool trigger_compilation_enabled=false; 21 optional bool primary_domain_account=false"},
      {TGPAnExperimentRandom::descriptor(),
       "1 optional string key; 2 optional int64 min_random=0; 3 optional int64 max_random=2147483647; "
       "4 optional bool retain_original_value; 5 optional int64 lifetime_in_milliseconds"},
      {TGPAnExperimentSupplemental::descriptor(),
       "1 repeated TGPValue value_to_push; 2 repeated TGPValue value_to_clear; "
       "3 repeated TGPAnExperimentRandom experiment_random"},
      {TGPAnServerSideExperimentCombination::descriptor(),
       "1 repeated int32 variation_index; 2 repeated double weights_vector; 3 optional bool enabled=true"},
      {TGPAnServerSideExperimentWeightBucket::descriptor(), "1 repeated double combination_weight_sum"},
      {TGPAnServerSideExperimentSupplemental::descriptor(),
       "1 optional string experiment_key; 2 optional bool enabled; 3 optional double inclusion_probability; "
       "4 repeated TGPAnServerSideExperimentCombination combination; "
       "5 repeated TGPAnServerSideExperimentWeightBucket weight_bucket; 6 repeated double weight_bucket_mass_sum; "
       "7 optional string experiment_id; 8 optional int64 last_update_time_ms"},
      {TGPSupplemental::descriptor(),
       "1 optional string name; 2 optional TGPValue value; 3 optional TGPAnExperimentSupplemental "
       "experiment_supplemental; 4 optional TGPAnServerSideExperimentSupplemental "
       "server_side_experiment_supplemental; 5 optional TGPBSettings settings"},
      {TGPSupplementedResource::descriptor(),
       "1 repeated TGPSupplemental supplemental; 2 optional TGPResource resource; 3 optional string fingerprint"},
      {TGPBAdnetSettings::descriptor(),
       "1 optional bool enable_auto_event_tracking; 2 optional string ua_tracking_id; "
       "3 optional bool collect_advertising_identifiers; 4 optional bool enable_auto_screen_view_tracking"},
      {TGPBUASettings::descriptor(),
       "1 optional bool enable_auto_event_tracking; 2 optional bool collect_advertising_identifiers"},
      {TGPBSettings::descriptor(),
       "1 optional TGPBAdnetSettings adnet_settings; 2 optional TGPBUASettings ua_settings"},
      {TGPBSettingsDescriptor::descriptor(),
       "1 required string settings_id; 2 optional TGPBSettings settings; 3 optional string fingerprint"},
      {TGPResourceWithMetadata::descriptor(),
       "1 required int64 time_stamp; 2 required TGPResource resource; "
       "3 optional TGPSupplementedResource supplemented_resource"},
  };
  for (const auto& [descriptor, schema] : messages) EXPECT_EQ(schemaOf(descriptor), schema) << descriptor->name();

  const std::map<const EnumDescriptor*, std::string> enums = {
      {TGPValue_Type_descriptor(),
       "String=1 List=2 Map=3 MacroReference=4 FunctionId=5 Integer=6 Template=7 Boolean=8 TagReference=9"},
      {TGPValue_Escaping_descriptor(),
       "EscapeHtml=1 EscapeHtmlRcdata=2 EscapeHtmlAttribute=3 EscapeHtmlAttributeNospace=4 "
       "FilterHtmlElementName=5 FilterHtmlAttributes=6 EscapeJsString=7 EscapeJsValue=8 EscapeJsRegex=9 "
       "EscapeCssString=10 FilterCssValue=11 EscapeUri=12 NormalizeUri=13 FilterNormalizeUri=14 NoAutoescape=15 "
       "Text=17 ConvertJsValueToExpression=16"},
      {TGPResourceType_descriptor(),
       "TGPResourceType_JsResource=1 TGPResourceType_NsResource=2 TGPResourceType_PixelCollection=3 "
       "TGPResourceType_SetCookie=4 TGPResourceType_GetCookie=5 TGPResourceType_ClearCache=6 "
       "TGPResourceType_RawProto=7 TGPResourceType_ObsoleteMobileResource=8 TGPResourceType_ExperimentApi=9 "
       "TGPResourceType_AndroidResource=10 TGPResourceType_IosResource=11"},
      {TGPResourceState_descriptor(), "TGPResourceState_Preview=1 TGPResourceState_Live=2"},
      {TGPSupplementedResourceId_ResourceType_descriptor(), "Resource=1 Settings=2 Experiment=3"},
      {TGPCacheOption_CacheLevel_descriptor(), "NoCache=1 Private=2 Public=3"},
      {TGPBProductType_descriptor(), "TGPBProductType_Ua=1 TGPBProductType_Adnet=2"},
  };
  for (const auto& [descriptor, values] : enums) EXPECT_EQ(enumOf(descriptor), values) << descriptor->name();

  // TGPValue is open for extensions from 100 up; the serving value is field 101.
  ASSERT_EQ(TGPValue::descriptor()->extension_range_count(), 1);
  // The end of a range is exclusive: 536870912 is 2^29, one past the highest field number protobuf
  // allows.
  EXPECT_EQ(TGPValue::descriptor()->extension_range(0)->start, 100);
  EXPECT_EQ(TGPValue::descriptor()->extension_range(0)->end, 536870912);
  // The extension is declared inside TGPServingValue, so it is looked up in that scope, yet it
  // extends TGPValue. Hence containing_type is the extended message and message_type the value it
  // carries.
  const FieldDescriptor* ext = TGPServingValue::descriptor()->FindExtensionByName("ext");
  // Stops the test here, since the lines below dereference the pointer.
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->number(), 101);
  EXPECT_EQ(ext->containing_type(), TGPValue::descriptor());
  EXPECT_FALSE(ext->is_repeated());
  EXPECT_EQ(ext->message_type(), TGPServingValue::descriptor());
}

// The parser relies on such checks to tell known enum codes from unknown ones, so both edges of
// each range matter.
TEST(TGPMessages, EnumVerifiersAcceptExactlyTheListedCodes) {
  struct Case {
    const char* name;
    bool (*isValid)(int);
    int last;  // valid codes are 1 ... last
  };
  const Case cases[] = {{"Type", TGPValue_Type_IsValid, 9},
                        {"Escaping", TGPValue_Escaping_IsValid, 17},
                        {"ResourceType", TGPResourceType_IsValid, 11},
                        {"ResourceState", TGPResourceState_IsValid, 2},
                        {"SupplementedResourceId.ResourceType", TGPSupplementedResourceId_ResourceType_IsValid, 3},
                        {"CacheLevel", TGPCacheOption_CacheLevel_IsValid, 3},
                        {"ProductType", TGPBProductType_IsValid, 2}};
  for (const Case& c : cases) {
    // Runs from two below the first valid code to one above the last. For ResourceState, with last
    // = 2, it tries -1 to 3 and expects only 1 and 2 to pass; 0 is no valid code in any of these
    // enums.
    for (int code = -1; code <= c.last + 1; ++code)
      EXPECT_EQ(c.isValid(code), code >= 1 && code <= c.last) << c.name << " " << code;
  }
}

TEST(TGPMessages, Defaults) {
  TGPValue value;
  // Presence and value are separate: the getter answers String although nothing was set. Code that
  // must know whether a type was given has to ask has_type.
  EXPECT_FALSE(value.has_type());
  EXPECT_EQ(value.type(), TGPValue::String);
  TGPResource resource;
  EXPECT_EQ(resource.template_version_set(), "0");
  EXPECT_EQ(resource.resource_format_version(), 0);
  EXPECT_FALSE(resource.trigger_compilation_enabled());
  EXPECT_FALSE(resource.primary_domain_account());
  TGPAnExperimentRandom random;
  EXPECT_EQ(random.min_random(), 0);
  EXPECT_EQ(random.max_random(), 2147483647);
  EXPECT_EQ(TGPCacheOption().level(), TGPCacheOption::NoCache);
  EXPECT_TRUE(TGPAnServerSideExperimentCombination().enabled());
  EXPECT_EQ(TGPContainer().state(), TGPResourceState_Preview);
  EXPECT_EQ(TGPSupplementedResourceId().type(), TGPSupplementedResourceId::Resource);

  // The supplemented fixture's second random sets no bounds.
  auto supplemented = parseFixture<TGPSupplementedResource>("supplemented");
  // Indexes count from 0, so 1 is the second entry. The reference points into the local message
  // above, which must outlive it.
  const auto& unbounded = supplemented.supplemental(0).experiment_supplemental().experiment_random(1);
  EXPECT_FALSE(unbounded.has_max_random());
  EXPECT_EQ(unbounded.max_random(), 2147483647);
}

TEST(TGPMessages, ExtensionRegistries) {
  const FieldDescriptor* ext = TGPServingValue::descriptor()->FindExtensionByName("ext");
  // The first two registries hold no extensions. A value's field 101 can be resolved only through
  // one that includes the serving extension, as the next two do.
  EXPECT_TRUE(TGPTypeSystemRoot::extensionRegistry().extensions().empty());
  EXPECT_TRUE(TGPBSettingsRoot::extensionRegistry().extensions().empty());
  EXPECT_EQ(TGPServingRoot::extensionRegistry().extension(TGPValue::descriptor(), 101), ext);
  // The registry for saved files must reach the serving extension as well, because the resources
  // inside them hold values that carry it.
  EXPECT_EQ(TGPResourcewithmetadataRoot::extensionRegistry().extension(TGPValue::descriptor(), 101), ext);
  EXPECT_EQ(TGPResourcewithmetadataRoot::extensionRegistry().extension(TGPValue::descriptor(), 102), nullptr);
  // Each call must return the same registry object, not a new copy.
  EXPECT_EQ(&TGPServingRoot::extensionRegistry(), &TGPServingRoot::extensionRegistry());
}

// Each fixture, made by protoc from its text form, reads and writes back the
// same bytes; protoc lists the same fields of both.
TEST(TGPMessages, FixturesRoundTrip) {
  for (const Fixture& f : fixtures()) {
    const std::string bytes = tgtest::readFile(tgtest::fixture(f.name + ".pb"));
    // TGPResource has no required fields, so an empty file would parse and pass every comparison
    // below without testing anything.
    ASSERT_FALSE(bytes.empty()) << f.name;
    auto message = f.make();
    ASSERT_TRUE(TGPParseFromData(*message, bytesOf(bytes))) << f.name;
    const std::string written = message->SerializeAsString();
    EXPECT_EQ(written, bytes) << f.name;
    // Follows from equal bytes, but when the bytes differ, this listing shows which field is to
    // blame, where the raw strings are hard to read.
    EXPECT_EQ(decodeRaw(written), decodeRaw(bytes)) << f.name;
    // Unknown fields are kept and written back, so equal bytes alone would not reveal a field that
    // the schema lacks. This looks at the outermost message only, not at nested ones.
    EXPECT_TRUE(message->GetReflection()->GetUnknownFields(*message).empty()) << f.name;

    auto again = f.make();
    ASSERT_TRUE(TGPParseFromData(*again, bytesOf(written)));
    EXPECT_TRUE(TGPIsEqual(*message, *again)) << f.name;
  }
}

TEST(TGPMessages, FixturesReadThroughTheAccessors) {
  auto resource = parseFixture<TGPResource>("resource");
  // An assertion rather than an expectation, since the lines below index as far as value 16.
  ASSERT_EQ(resource.value_size(), 18);
  const TGPValue& reference = resource.value(3);
  ASSERT_TRUE(reference.HasExtension(TGPServingValue::ext));
  EXPECT_EQ(reference.GetExtension(TGPServingValue::ext).macro_name_reference(), 4);
  // An unset index also reads as 0, so presence is checked instead of the number.
  EXPECT_TRUE(reference.GetExtension(TGPServingValue::ext).has_macro_reference());
  EXPECT_FALSE(resource.value(2).HasExtension(TGPServingValue::ext));
  const auto& map = resource.value(9).GetExtension(TGPServingValue::ext);
  // Copied into vectors so that one comparison covers length, order and content.
  EXPECT_EQ(std::vector<int>(map.map_key().begin(), map.map_key().end()), (std::vector<int>{4, 2}));
  EXPECT_EQ(std::vector<int>(map.map_value().begin(), map.map_value().end()), (std::vector<int>{6, 7}));
  EXPECT_EQ(std::vector<int>(resource.value(12).escaping().begin(), resource.value(12).escaping().end()),
            (std::vector<int>{12, 1, 16}));
  EXPECT_EQ(resource.value(16).map_key(0).string(), "høyde");
  EXPECT_EQ(resource.rule(0).remove_macro_rule_trigger_id(0), 6);
  EXPECT_EQ(resource.tag(0).name(), 11);
  EXPECT_TRUE(resource.tag(0).live_only());
  EXPECT_EQ(resource.live_js_cache_option().level(), TGPCacheOption::Private);
  EXPECT_FLOAT_EQ(resource.reporting_sample_rate(), 0.25f);
  EXPECT_EQ(resource.template_version_set(), "3");
  EXPECT_EQ(resource.resource_format_version(), 2);

  // The saved file as this version writes it, and as older versions did.
  auto current = parseFixture<TGPResourceWithMetadata>("saved-current");
  // This number does not fit in 32 bits, so it also shows that the field keeps its full width.
  EXPECT_EQ(current.time_stamp(), 1767225600123);
  // The resource field is required, so it has to be present even when the real content is in
  // supplemented_resource. It is then written empty. In the older form it is the other way round:
  // the resource is filled and the supplemented one absent.
  EXPECT_EQ(current.resource().ByteSizeLong(), 0u);
  ASSERT_TRUE(current.has_supplemented_resource());
  EXPECT_EQ(current.supplemented_resource().resource().value(1).string(), "Turisthytter i Jotunheimen");
  EXPECT_EQ(current.supplemented_resource().fingerprint(), "fp-6d1e4a");
  auto older = parseFixture<TGPResourceWithMetadata>("saved-older");
  EXPECT_FALSE(older.has_supplemented_resource());
  EXPECT_EQ(older.resource().version(), "9");

  auto container = parseFixture<TGPContainer>("container");
  // Live and Settings both differ from the schema defaults, Preview and Resource, so these answers
  // must come from the file and not from unset fields.
  EXPECT_EQ(container.state(), TGPResourceState_Live);
  EXPECT_EQ(container.id().type(), TGPSupplementedResourceId::Settings);
}

// What we write lists, for protoc, the field numbers of the tables: an
// unpacked escaping list, and the serving value as field 101.
TEST(TGPMessages, WrittenFieldsForProtoc) {
  const int32_t escapings[] = {12, 1};
  // Works on a copy, so adding the extension leaves the returned message as it was.
  TGPValue value(*TGTypes::macroReferenceToValue("hendelse", escapings));
  auto* serving = value.MutableExtension(TGPServingValue::ext);
  // A field set to 0 explicitly is still written, as the "4: 0" line below shows. A reference to
  // index 0 would otherwise be lost.
  serving->set_macro_reference(0);
  serving->set_macro_name_reference(3);
  // Two separate lines for field 10 show that the list is unpacked; packed, it would be a single
  // length-delimited field. The 4 in field 1 is MacroReference, and field 9 was set by
  // macroReferenceToValue, not by this test.
  EXPECT_EQ(decodeRaw(value.SerializeAsString()),
            "1: 4\n"
            "6: \"hendelse\"\n"
            "9: 1\n"
            "10: 12\n"
            "10: 1\n"
            "101 {\n"
            "  4: 0\n"
            "  6: 3\n"
            "}\n");
}

TEST(TGPMessages, MissingRequiredFieldsAreRefused) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<Message>()> make;
    // Sets some field but leaves at least one required one out, so the message has content and is
    // refused only for what it lacks.
    std::function<void(Message&)> fill;
  };
  const Case cases[] = {
      {"value without type", [] { return std::make_unique<TGPValue>(); },
       [](Message& m) { static_cast<TGPValue&>(m).set_string("a"); }},
      {"resource with a property without its value", [] { return std::make_unique<TGPResource>(); },
       [](Message& m) { static_cast<TGPResource&>(m).add_property()->set_key(0); }},
      {"resource with a value without type, deep in a list", [] { return std::make_unique<TGPResource>(); },
       [](Message& m) {
         auto* v = static_cast<TGPResource&>(m).add_value();
         v->set_type(TGPValue::List);
         // Neither the list item nor the item inside it gets a type, while the outer value has
         // one. The check therefore has to descend through the nested messages.
         v->add_list_item()->add_list_item()->set_string("x");
       }},
      {"function call without function", [] { return std::make_unique<TGPResource>(); },
       [](Message& m) { static_cast<TGPResource&>(m).add_tag()->set_name(1); }},
      {"saved file without time stamp", [] { return std::make_unique<TGPResourceWithMetadata>(); },
       [](Message& m) { static_cast<TGPResourceWithMetadata&>(m).mutable_resource(); }},
      {"saved file without resource", [] { return std::make_unique<TGPResourceWithMetadata>(); },
       [](Message& m) { static_cast<TGPResourceWithMetadata&>(m).set_time_stamp(1); }},
      {"settings without id", [] { return std::make_unique<TGPBSettingsDescriptor>(); },
       [](Message& m) { static_cast<TGPBSettingsDescriptor&>(m).set_fingerprint("f"); }},
  };
  for (const Case& c : cases) {
    auto written = c.make();
    c.fill(*written);
    EXPECT_FALSE(written->IsInitialized()) << c.what;
    auto read = c.make();
    // The ordinary serializing call expects a complete message, so the partial one is used to get
    // the bytes out. They are well formed, and the refusal can come only from the missing field.
    EXPECT_FALSE(TGPParseFromData(*read, bytesOf(written->SerializePartialAsString()))) << c.what;
  }
}

TEST(TGPMessages, EqualityIsFieldByField) {
  auto base = parseFixture<TGPResource>("resource");
  EXPECT_TRUE(TGPIsEqual(base, base));
  // These edits depend on the fixture: its first two keys must differ, and value 8 must carry a
  // serving extension whose list is not empty and does not start with 5. Keep that in mind when
  // editing the fixture.
  std::vector<std::pair<const char*, std::function<void(TGPResource&)>>> changes = {
      {"a string", [](TGPResource& r) { r.mutable_value(2)->set_string("skjermvisningx"); }},
      {"a default written out", [](TGPResource& r) { r.mutable_live_js_cache_option()->clear_level(); }},
      {"repeated order", [](TGPResource& r) { r.mutable_key()->SwapElements(0, 1); }},
      {"an extension's field",
       [](TGPResource& r) { r.mutable_value(8)->MutableExtension(TGPServingValue::ext)->set_list_item(0, 5); }},
      {"an extension removed", [](TGPResource& r) { r.mutable_value(8)->ClearExtension(TGPServingValue::ext); }},
  };
  for (auto& [what, change] : changes) {
    // A fresh copy each time, so each difference is tested alone and cannot be hidden by an
    // earlier one.
    TGPResource changed = base;
    change(changed);
    EXPECT_FALSE(TGPIsEqual(base, changed)) << what;
  }
  // An unset field and the same field set to its default differ.
  TGPResource unset, setToDefault;
  setToDefault.set_template_version_set("0");
  EXPECT_FALSE(TGPIsEqual(unset, setToDefault));
  // Both messages are empty, but of different types, and that alone makes them unequal.
  EXPECT_FALSE(TGPIsEqual(TGPResource(), TGPValue()));
}

// Cut at every offset and with every byte changed: each read either succeeds
// (a cut at a field boundary is a shorter message) or is refused; none crashes.
TEST(TGPMessages, DamagedBytes) {
  tgtest::QuietMessageRuntime quiet;
  platform::LogCapture log(false);
  for (const char* name : {"resource", "saved-current"}) {
    const std::string bytes = tgtest::readFile(tgtest::fixture(std::string(name) + ".pb"));
    size_t refused = 0;
    // The full length is left out, so every try is a real cut. At 0 the resource reads as an empty
    // message, while the saved file is refused for its required fields.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      TGPResourceWithMetadata saved;
      TGPResource resource;
      // The name is a C string, so it is turned into a std::string to compare text and not
      // pointers.
      bool ok = std::string(name) == "resource" ? TGPParseFromData(resource, bytesOf(bytes.substr(0, cut)))
                                                : TGPParseFromData(saved, bytesOf(bytes.substr(0, cut)));
      refused += !ok;
    }
    // Guards against a parser that accepts everything: without a lower bound the loop above would
    // pass in that case too.
    EXPECT_GT(refused, bytes.size() / 2) << name;
    for (size_t at = 0; at < bytes.size(); ++at) {
      // 0x01 flips the lowest bit of a key, length or value, 0x80 the bit that says whether a
      // varint goes on, and 0xFF changes all bits at once.
      for (uint8_t mask : {0x01, 0x80, 0xFF}) {
        std::string changed = bytes;
        changed[at] = static_cast<char>(changed[at] ^ mask);
        // Both message types read the changed bytes, whichever fixture they come from, so each
        // parser also meets data meant for the other.
        TGPResourceWithMetadata saved;
        // The result is dropped on purpose. Writing walks through everything the parser accepted,
        // which would bring out a message left in a bad state.
        if (TGPParseFromData(saved, bytesOf(changed))) saved.SerializeAsString();
        TGPResource resource;
        if (TGPParseFromData(resource, bytesOf(changed))) {
          // value(0) must not be called on an empty list, so in that case the conversion gets a
          // null pointer instead.
          TGTypes::valueToObject(resource.value_size() ? &resource.value(0) : nullptr);
        }
      }
    }
  }
  // A length prefix of 2^32 for the first key.
  const std::string huge(
      "\x0A\x80\x80\x80\x80\x10"
      "abc",
      9);
  // In the length bytes 80 80 80 80 10 the last one contributes 0x10 << 28 = 2^32, while three
  // bytes follow. The low 32 bits of that length are all 0, so it must not be narrowed before it
  // is checked. The literal is split because "abc" would otherwise be read as part of the hex
  // escape.
  TGPResource resource;
  EXPECT_FALSE(TGPParseFromData(resource, bytesOf(huge)));
}

TEST(TGPMessages, DeepNestingIsRefused) {
  TGPValue value;
  EXPECT_FALSE(TGPParseFromData(value, bytesOf(nestedValueBytes(10000))));
  // The same inside a resource's value table.
  TGPResource resource;
  // 0x12 is field 2 with wire type 2. The nesting limit has to hold when the deep value sits
  // inside another message as well.
  EXPECT_FALSE(TGPParseFromData(resource, bytesOf(lengthDelimited('\x12', nestedValueBytes(10000)))));  // value
  // Moderate nesting reads, and converts.
  ASSERT_TRUE(TGPParseFromData(value, bytesOf(nestedValueBytes(60))));
  platform::Value object = TGTypes::valueToObject(&value);
  // Each level is a list with one item, so 60 steps lead to the innermost value. The assertion
  // inside stops the test before anything that is not an array gets indexed.
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(object.isArray());
    object = object[size_t{0}];
  }
  // The innermost message has type String but no string field, and it converts to an empty text,
  // not to a null value.
  EXPECT_EQ(object, platform::Value(""));
}
