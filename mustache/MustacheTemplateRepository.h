#pragma once
// Finds, compiles and caches templates. Template text comes from a data
// source; the built-in sources are subclasses that are their own data source.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mustache/MustacheConfiguration.h"
#include "mustache/MustacheTemplateAST.h"
#include "platform/core/Object.h"
#include "platform/system/Bundle.h"
#include "platform/text/StringEncoding.h"
#include "platform/text/URL.h"

class MustacheTemplate;
class MustacheTemplateRepository;

class MustacheTemplateRepositoryDataSource {
 public:
  virtual ~MustacheTemplateRepositoryDataSource() = default;
  /// The ID of the named template relative to the base ID (null when none), or nothing.
  virtual std::optional<std::string> templateRepositoryTemplateIDForName(MustacheTemplateRepository& repository,
                                                                         std::string_view name,
                                                                         const MustacheTemplateID& baseTemplateID) = 0;
  /// The template's text, or nothing with an error (or with none: "No such template").
  [[nodiscard]] virtual std::optional<std::string> templateRepositoryTemplateStringForTemplateID(
      MustacheTemplateRepository& repository, const std::string& templateID, platform::ErrorPtr* error) = 0;
};

class MustacheTemplateRepository : public platform::Object {
  PLATFORM_OBJECT(MustacheTemplateRepository)

 public:
  MustacheTemplateRepository();
  ~MustacheTemplateRepository() override;

  /// A repository with no data source: named templates and partials are never found.
  static std::shared_ptr<MustacheTemplateRepository> templateRepository();
  /// Partials from a dictionary of name → template text.
  static std::shared_ptr<MustacheTemplateRepository> templateRepositoryWithDictionary(
      std::map<std::string, std::string> partialsDictionary);
  /// Templates "name.mustache" (UTF-8) under a directory.
  static std::shared_ptr<MustacheTemplateRepository> templateRepositoryWithDirectory(std::string directoryPath);
  static std::shared_ptr<MustacheTemplateRepository> templateRepositoryWithDirectory(std::string directoryPath,
                                                                                     std::string templateExtension,
                                                                                     platform::StringEncoding encoding);
  /// Templates below a base URL: file URLs are read from disk, HTTP(S) URLs
  /// loaded on the calling thread; other schemes fail as unsupported URLs.
  static std::shared_ptr<MustacheTemplateRepository> templateRepositoryWithBaseURL(platform::URL baseURL);
  static std::shared_ptr<MustacheTemplateRepository> templateRepositoryWithBaseURL(platform::URL baseURL,
                                                                                   std::string templateExtension,
                                                                                   platform::StringEncoding encoding);
  /// Resources of a bundle (null: the main bundle).
  static std::shared_ptr<MustacheTemplateRepository> templateRepositoryWithBundle(
      std::shared_ptr<platform::Bundle> bundle);
  static std::shared_ptr<MustacheTemplateRepository> templateRepositoryWithBundle(
      std::shared_ptr<platform::Bundle> bundle, std::string templateExtension, platform::StringEncoding encoding);

  /// Not retained.
  std::shared_ptr<MustacheTemplateRepositoryDataSource> dataSource() const { return dataSource_.lock(); }
  void setDataSource(std::weak_ptr<MustacheTemplateRepositoryDataSource> dataSource) {
    dataSource_ = std::move(dataSource);
  }

  std::shared_ptr<MustacheConfiguration> configuration() const;
  /// Stores a copy; raises NSGenericException once a template was compiled.
  void setConfiguration(const MustacheConfiguration& configuration);

  /// The named template, rendering in the configuration's base context.
  [[nodiscard]] std::shared_ptr<MustacheTemplate> templateNamed(std::string_view name, platform::ErrorPtr* error);
  /// A template from a string (never cached), with the configuration's content type or the one given.
  [[nodiscard]] std::shared_ptr<MustacheTemplate> templateFromString(std::string_view templateString,
                                                                     platform::ErrorPtr* error);
  [[nodiscard]] std::shared_ptr<MustacheTemplate> templateFromString(std::string_view templateString,
                                                                     MustacheContentType contentType,
                                                                     platform::ErrorPtr* error);

  /// The compiled template of that name, from the cache or the data source.
  [[nodiscard]] MustacheTemplateASTPtr templateASTNamed(std::string_view name, const MustacheTemplateID& baseTemplateID,
                                                        platform::ErrorPtr* error);
  /// Compiles a string (never cached).
  [[nodiscard]] MustacheTemplateASTPtr templateASTFromString(std::shared_ptr<const std::string> templateString,
                                                             MustacheContentType contentType,
                                                             MustacheTemplateID templateID, platform::ErrorPtr* error);
  /// Empties the cache of compiled templates.
  void reloadTemplates();

 private:
  std::weak_ptr<MustacheTemplateRepositoryDataSource> dataSource_;
  std::shared_ptr<MustacheConfiguration> configuration_;
  mutable std::recursive_mutex mutex_;
  std::unordered_map<std::string, MustacheTemplateASTPtr> templateASTForTemplateID_;
  // Every named template compiled here: partials may include each other, so
  // their node lists are cleared when the repository goes.
  std::vector<MustacheTemplateASTPtr> compiledASTs_;
};

/// Partials from a dictionary: the template ID is the name itself.
class MustacheTemplateRepositoryPartialsDictionary final : public MustacheTemplateRepository,
                                                           public MustacheTemplateRepositoryDataSource {
 public:
  explicit MustacheTemplateRepositoryPartialsDictionary(std::map<std::string, std::string> partialsDictionary)
      : partialsDictionary_(std::move(partialsDictionary)) {}
  const std::map<std::string, std::string>& partialsDictionary() const { return partialsDictionary_; }

  std::optional<std::string> templateRepositoryTemplateIDForName(MustacheTemplateRepository&, std::string_view name,
                                                                 const MustacheTemplateID&) override {
    return std::string(name);
  }
  std::optional<std::string> templateRepositoryTemplateStringForTemplateID(MustacheTemplateRepository&,
                                                                           const std::string& templateID,
                                                                           platform::ErrorPtr*) override;

 private:
  std::map<std::string, std::string> partialsDictionary_;
};

/// Base of the sources that read template files with one extension and
/// encoding; the template ID is the file's path unless a source says otherwise.
class MustacheTemplateRepositoryFiles : public MustacheTemplateRepository, public MustacheTemplateRepositoryDataSource {
 public:
  const std::string& templateExtension() const { return templateExtension_; }
  platform::StringEncoding encoding() const { return encoding_; }

  [[nodiscard]] std::optional<std::string> templateRepositoryTemplateStringForTemplateID(
      MustacheTemplateRepository&, const std::string& templateID, platform::ErrorPtr* error) override;

 protected:
  MustacheTemplateRepositoryFiles(std::string templateExtension, platform::StringEncoding encoding)
      : templateExtension_(std::move(templateExtension)), encoding_(encoding) {}

 private:
  std::string templateExtension_;
  platform::StringEncoding encoding_;
};

/// Template files under a directory; template IDs are standardized paths.
class MustacheTemplateRepositoryDirectory final : public MustacheTemplateRepositoryFiles {
 public:
  MustacheTemplateRepositoryDirectory(std::string directoryPath, std::string templateExtension,
                                      platform::StringEncoding encoding)
      : MustacheTemplateRepositoryFiles(std::move(templateExtension), encoding),
        directoryPath_(std::move(directoryPath)) {}
  const std::string& directoryPath() const { return directoryPath_; }

  std::optional<std::string> templateRepositoryTemplateIDForName(MustacheTemplateRepository&, std::string_view name,
                                                                 const MustacheTemplateID& baseTemplateID) override;

 private:
  std::string directoryPath_;
};

/// Templates below a base URL; template IDs are standardized URLs.
class MustacheTemplateRepositoryBaseURL final : public MustacheTemplateRepositoryFiles {
 public:
  MustacheTemplateRepositoryBaseURL(platform::URL baseURL, std::string templateExtension,
                                    platform::StringEncoding encoding)
      : MustacheTemplateRepositoryFiles(std::move(templateExtension), encoding), baseURL_(std::move(baseURL)) {}
  const platform::URL& baseURL() const { return baseURL_; }

  std::optional<std::string> templateRepositoryTemplateIDForName(MustacheTemplateRepository&, std::string_view name,
                                                                 const MustacheTemplateID& baseTemplateID) override;
  [[nodiscard]] std::optional<std::string> templateRepositoryTemplateStringForTemplateID(
      MustacheTemplateRepository&, const std::string& templateID, platform::ErrorPtr* error) override;

 private:
  platform::URL baseURL_;
};

/// Resources of a bundle; template IDs are full resource paths.
class MustacheTemplateRepositoryBundle final : public MustacheTemplateRepositoryFiles {
 public:
  MustacheTemplateRepositoryBundle(std::shared_ptr<platform::Bundle> bundle, std::string templateExtension,
                                   platform::StringEncoding encoding);
  const std::shared_ptr<platform::Bundle>& bundle() const { return bundle_; }

  std::optional<std::string> templateRepositoryTemplateIDForName(MustacheTemplateRepository&, std::string_view name,
                                                                 const MustacheTemplateID& baseTemplateID) override;

 private:
  std::shared_ptr<platform::Bundle> bundle_;
};

/// Makes a built-in source its own data source (held weakly, so no cycle).
template <class T>
std::shared_ptr<T> MustacheSelfSourcedRepository(std::shared_ptr<T> repository) {
  repository->setDataSource(std::shared_ptr<MustacheTemplateRepositoryDataSource>(repository, repository.get()));
  return repository;
}
