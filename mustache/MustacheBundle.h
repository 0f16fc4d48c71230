#pragma once
// What the engine needs of an application bundle: finding template
// resources and looking up localized strings. The main bundle is set by the
// application once at start-up; by default it is the directory of the
// running executable, with no string tables.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class MustacheBundle {
 public:
  virtual ~MustacheBundle() = default;

  /// The directory holding the bundle's resources.
  virtual std::string resourcePath() const = 0;
  /// The full path of resource name.type in the subdirectory (empty: the top level), if it exists.
  virtual std::optional<std::string> pathForResource(std::string_view name, std::string_view type,
                                                     std::string_view subdirectory) const;
  /// The string for the key in the table (empty: "Localizable"); else the value when not empty; else the key.
  virtual std::string localizedStringForKey(std::string_view key, std::string_view value,
                                            std::string_view table) const = 0;

  static std::shared_ptr<MustacheBundle> mainBundle();
  static void setMainBundle(std::shared_ptr<MustacheBundle> bundle);
};

/// A bundle on a resource directory, with string tables given in memory.
class MustacheResourceDirectoryBundle final : public MustacheBundle {
 public:
  explicit MustacheResourceDirectoryBundle(std::string resourcePath) : resourcePath_(std::move(resourcePath)) {}

  std::string resourcePath() const override { return resourcePath_; }
  std::string localizedStringForKey(std::string_view key, std::string_view value,
                                    std::string_view table) const override;
  /// Replaces the table's strings (key → translation).
  void setLocalizedStrings(std::string table, std::map<std::string, std::string, std::less<>> strings);

 private:
  std::string resourcePath_;
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> tables_;
};
