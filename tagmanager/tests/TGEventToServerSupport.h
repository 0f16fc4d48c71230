/*
 * Builds the test container from protobuf text and supplies the events to run through it. The
 * resource is a set of tables that refer to one another by position: a property pairs a key with a
 * value, and macros, tags and the predicate list properties. An event's "event" entry decides
 * whether the rule fires, and its "trailName" ends up in both tags. Inserting or removing an entry
 * shifts the positions after it, so the references have to be changed along with it.
 */
#pragma once
// The container and the events of the event-to-server tests, shared with
// their helper program: one rule, on the event "trailOpened", fires a pixel
// tag and an analytics tag whose URL and fields hold macro references.

#include <google/protobuf/text_format.h>

#include <string>
#include <vector>

#include "platform/core/Value.h"
#include "tagmanager/TGPMessages.h"

namespace tgevent {

inline constexpr const char* kContainerId = "KTR-TUR1";
// Added by servedContainer(); a caller of resource() passes a base that already includes the path.
inline constexpr const char* kPixelPath = "/p";
inline constexpr const char* kTrackingId = "UA-7731005-2";

/// The resource, its pixel URL starting with `pixelBase`.
inline TGPResource resource(const std::string& pixelBase) {
  // Positions count from 0, as the "#" notes in the text show. For example, property 9 pairs key
  // 5, "url", with value 11, a template of the values 8, 5, 10 and 9: the base with "?e=", the
  // event, "&trail=" and the escaped trail name. In value 20 the first map_key goes with the first
  // map_value and so on, so "&t" gets "event" and "&el" the trail name as it is.
  std::string text = R"pb(
    key: "function"                # 0
    key: "instance_name"           # 1
    key: "name"                    # 2
    key: "arg0"                    # 3
    key: "arg1"                    # 4
    key: "url"                     # 5
    key: "analytics_pass_through"  # 6
    key: "analytics_fields"        # 7

    value { type: FunctionId function_id: "_e" }   # 0
    value { type: String string: "event" }         # 1: the event macro's name, and a hit type
    value { type: FunctionId function_id: "_v" }   # 2
    value { type: String string: "trailName" }     # 3: the trail macro's name and its data-layer key
    value { type: FunctionId function_id: "_eq" }  # 4
    value {
      # 5: {{event}}
      type: MacroReference
      contains_references: true
      [TGPServingValue.ext] { macro_name_reference: 1 }
    }
    value { type: String string: "trailOpened" }    # 6
    value { type: FunctionId function_id: "_img" }  # 7
    value { type: String string: "PIXEL_BASE?e=" }  # 8
    value {
      # 9: {{trailName}}, escaped for a query
      type: MacroReference
      contains_references: true
      escaping: EscapeUri
      [TGPServingValue.ext] { macro_name_reference: 3 }
    }
    value { type: String string: "&trail=" }  # 10
    value {
      # 11: the pixel's URL
      type: Template
      contains_references: true
      [TGPServingValue.ext] { template_token: 8 template_token: 5 template_token: 10 template_token: 9 }
    }
    value { type: FunctionId function_id: "_ua" }  # 12
    value { type: Boolean boolean: true }          # 13
    value { type: String string: "&tid" }          # 14
    value { type: String string: "TRACKING_ID" }   # 15
    value { type: String string: "&t" }            # 16
    value { type: String string: "&ea" }           # 17
    value { type: String string: "&el" }           # 18
    value {
      # 19: {{trailName}} as it is
      type: MacroReference
      contains_references: true
      [TGPServingValue.ext] { macro_name_reference: 3 }
    }
    value {
      # 20: the analytics hit's fields
      type: Map
      contains_references: true
      [TGPServingValue.ext] {
        map_key: 14
        map_key: 16
        map_key: 17
        map_key: 18
        map_value: 15
        map_value: 1
        map_value: 5
        map_value: 19
      }
    }

    property { key: 0 value: 0 }   # 0: function _e
    property { key: 1 value: 1 }   # 1: instance_name event
    property { key: 0 value: 2 }   # 2: function _v
    property { key: 1 value: 3 }   # 3: instance_name trailName
    property { key: 2 value: 3 }   # 4: name trailName
    property { key: 0 value: 4 }   # 5: function _eq
    property { key: 3 value: 5 }   # 6: arg0 {{event}}
    property { key: 4 value: 6 }   # 7: arg1 trailOpened
    property { key: 0 value: 7 }   # 8: function _img
    property { key: 5 value: 11 }  # 9: url
    property { key: 0 value: 12 }  # 10: function _ua
    property { key: 6 value: 13 }  # 11: analytics_pass_through true
    property { key: 7 value: 20 }  # 12: analytics_fields

    macro { function: 0 property: 0 property: 1 }
    macro { function: 2 property: 2 property: 3 property: 4 }
    tag { function: 8 property: 8 property: 9 }
    tag { function: 10 property: 10 property: 11 property: 12 }
    predicate { function: 5 property: 5 property: 6 property: 7 }
    rule { positive_predicate: 0 add_tag: 0 add_tag: 1 }
    version: "4"
  )pb";
  // Replaces the first occurrence, which must exist: std::string::replace throws when given the
  // npos of a failed find. The new text goes in unescaped, so it must not hold a quote or a
  // backslash.
  auto replace = [&text](const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
  };
  replace("PIXEL_BASE", pixelBase);
  replace("TRACKING_ID", kTrackingId);
  TGPResource message;
  // A mistake in the text yields an empty resource without rules, so it shows up in a test as tags
  // that do not fire.
  if (!google::protobuf::TextFormat::ParseFromString(text, &message)) return {};
  return message;
}

/// What the container server answers for the container.
inline std::string servedContainer(const std::string& pixelServerBase) {
  // The answer is the binary encoding of the outer message, which carries the fingerprint beside
  // the resource; the version "4" sits inside the resource.
  TGPSupplementedResource message;
  *message.mutable_resource() = resource(pixelServerBase + kPixelPath);
  message.set_fingerprint("fp1");
  return message.SerializeAsString();
}

/// Two matching events around one that matches nothing.
inline std::vector<platform::Dictionary> events() {
  using platform::Value;
  // The predicate compares the event with "trailOpened", so the first and third fire both tags and
  // "mapMoved" fires none. The space in the first name and the slash in the third show the
  // difference between the escaped pixel URL and the unescaped analytics field.
  return {
      platform::Dictionary{{"event", Value("trailOpened")}, {"trailName", Value("Besseggen rundt")}},
      platform::Dictionary{{"event", Value("mapMoved")}, {"trailName", Value("Romsdalseggen")}},
      platform::Dictionary{{"event", Value("trailOpened")}, {"trailName", Value("Preikestolen/Hengjanenuten")}},
  };
}

}  // namespace tgevent
