#pragma once
// "localize": as a filter, the localized string for a value's description;
// as a section, the localized string for the section's text, with the
// renderings of its variable tags put in as format arguments.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mustache/MustacheFilter.h"
#include "mustache/MustacheRendering.h"
#include "platform/system/Bundle.h"

class MustacheLocalizer final : public platform::Object,
                                public MustacheFilter,
                                public MustacheRendering,
                                public MustacheTagDelegate {
  PLATFORM_OBJECT(MustacheLocalizer)

 public:
  /// A null bundle means the main bundle; no table name means the default table.
  MustacheLocalizer(std::shared_ptr<platform::Bundle> bundle, std::optional<std::string> tableName);

  std::shared_ptr<platform::Bundle> bundle() const { return bundle_ ? bundle_ : platform::Bundle::mainBundle(); }
  const std::optional<std::string>& tableName() const { return tableName_; }

  platform::Value transformedValue(const platform::Value& object) override;
  [[nodiscard]] std::optional<std::string> renderForMustacheTag(const MustacheTag& tag,
                                                                const MustacheContextPtr& context, bool* HTMLSafe,
                                                                platform::ErrorPtr* error) override;
  platform::Value mustacheTagWillRenderObject(const MustacheTag& tag, const platform::Value& object) override;
  void mustacheTagDidRenderObject(const MustacheTag& tag, const platform::Value& object,
                                  const std::string& rendering) override;

  /// Puts the arguments in place of "%@" (or "%n$@") and "%" in place of "%%";
  /// every other "%" stays as written. More than 10 arguments raise NSGenericException.
  static std::string stringWithFormat(std::string_view format, const std::vector<std::string>& arguments);

 private:
  std::string localizedString(std::string_view key) const;

  std::shared_ptr<platform::Bundle> bundle_;
  std::optional<std::string> tableName_;
};
