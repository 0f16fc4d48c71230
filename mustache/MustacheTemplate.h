#pragma once
// A compiled template, ready to render any value. Compile once, render many:
// rendering never re-parses.
//
//   platform::ErrorPtr error;
//   auto t = MustacheTemplate::templateFromString("Hello {{name}}", &error);
//   std::optional<std::string> text = t->renderObject(platform::Dictionary{{"name", "Kari"}}, &error);

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mustache/MustacheRendering.h"
#include "mustache/MustacheTemplateAST.h"
#include "platform/core/Object.h"
#include "platform/system/Bundle.h"
#include "platform/text/URL.h"

class MustacheTemplateRepository;

class MustacheTemplate final : public platform::Object, public MustacheRendering {
  PLATFORM_OBJECT(MustacheTemplate)

 public:
  MustacheTemplate(std::shared_ptr<MustacheTemplateRepository> templateRepository, MustacheTemplateASTPtr templateAST,
                   MustacheContextPtr baseContext);

  /// Compiled with the repository being rendered on this thread, or a new main-bundle repository.
  [[nodiscard]] static std::shared_ptr<MustacheTemplate> templateFromString(std::string_view templateString,
                                                                            platform::ErrorPtr* error);
  /// The resource name.mustache of the bundle (null: the main bundle).
  [[nodiscard]] static std::shared_ptr<MustacheTemplate> templateFromResource(std::string_view name,
                                                                              std::shared_ptr<platform::Bundle> bundle,
                                                                              platform::ErrorPtr* error);
  /// A file; its partials are looked up beside it, with its own extension.
  [[nodiscard]] static std::shared_ptr<MustacheTemplate> templateFromContentsOfFile(const std::string& path,
                                                                                    platform::ErrorPtr* error);
  /// The same for a URL (file, HTTP or HTTPS; see the base-URL repository).
  [[nodiscard]] static std::shared_ptr<MustacheTemplate> templateFromContentsOfURL(const platform::URL& url,
                                                                                   platform::ErrorPtr* error);
  [[nodiscard]] static std::optional<std::string> renderObject(const platform::Value& object,
                                                               std::string_view templateString,
                                                               platform::ErrorPtr* error);
  [[nodiscard]] static std::optional<std::string> renderObject(const platform::Value& object, std::string_view resource,
                                                               std::shared_ptr<platform::Bundle> bundle,
                                                               platform::ErrorPtr* error);

  const std::shared_ptr<MustacheTemplateRepository>& templateRepository() const { return templateRepository_; }
  const MustacheTemplateASTPtr& templateAST() const { return templateAST_; }
  MustacheContextPtr baseContext() const;
  /// A null context raises NSInvalidArgumentException.
  void setBaseContext(MustacheContextPtr baseContext);
  void extendBaseContextWithObject(const platform::Value& object);
  void extendBaseContextWithProtectedObject(const platform::Value& object);
  void extendBaseContextWithTagDelegate(const platform::Value& tagDelegate);

  /// The base context with the object on top.
  [[nodiscard]] std::optional<std::string> renderObject(const platform::Value& object,
                                                        platform::ErrorPtr* error = nullptr) const;
  /// The base context with every item pushed in order (the last on top).
  [[nodiscard]] std::optional<std::string> renderObjectsFromArray(const platform::Array& objects,
                                                                  platform::ErrorPtr* error = nullptr) const;
  [[nodiscard]] std::optional<std::string> renderContentWithContext(const MustacheContextPtr& context, bool* HTMLSafe,
                                                                    platform::ErrorPtr* error) const;
  /// A template among the data renders itself in place of the tag.
  [[nodiscard]] std::optional<std::string> renderForMustacheTag(const MustacheTag& tag,
                                                                const MustacheContextPtr& context, bool* HTMLSafe,
                                                                platform::ErrorPtr* error) override;

 private:
  std::shared_ptr<MustacheTemplateRepository> templateRepository_;
  MustacheTemplateASTPtr templateAST_;
  mutable std::mutex mutex_;
  MustacheContextPtr baseContext_;
};
