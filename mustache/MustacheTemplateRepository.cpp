#include "mustache/MustacheTemplateRepository.h"

#include "mustache/MustacheCompiler.h"
#include "mustache/MustacheError.h"
#include "mustache/MustacheTemplateParser.h"
#include "platform/core/Format.h"

using platform::ErrorPtr;

platform::ClassInfo& MustacheTemplateRepository::staticClassInfo() {
  static platform::ClassInfo info("MustacheTemplateRepository", &platform::Object::staticClassInfo());
  return info;
}

MustacheTemplateRepository::MustacheTemplateRepository()
    : configuration_(MustacheConfiguration::defaultConfiguration()->copy()) {}

MustacheTemplateRepository::~MustacheTemplateRepository() {
  for (auto& ast : compiledASTs_) ast->setTemplateASTNodes({}, ast->contentType());
}

std::shared_ptr<MustacheTemplateRepository> MustacheTemplateRepository::templateRepository() {
  return std::make_shared<MustacheTemplateRepository>();
}

std::shared_ptr<MustacheTemplateRepository> MustacheTemplateRepository::templateRepositoryWithDictionary(
    std::map<std::string, std::string> partialsDictionary) {
  return MustacheSelfSourcedRepository(
      std::make_shared<MustacheTemplateRepositoryPartialsDictionary>(std::move(partialsDictionary)));
}

std::shared_ptr<MustacheConfiguration> MustacheTemplateRepository::configuration() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}

void MustacheTemplateRepository::setConfiguration(const MustacheConfiguration& configuration) {
  std::lock_guard lock(mutex_);
  if (configuration_->isLocked())
    throw platform::NamedException(std::string(NSGenericException),
                                   platform::format("%@ was mutated after template compilation", description()));
  configuration_ = configuration.copy();
}

MustacheTemplateASTPtr MustacheTemplateRepository::templateASTFromString(
    std::shared_ptr<const std::string> templateString, MustacheContentType contentType, MustacheTemplateID templateID,
    ErrorPtr* error) {
  std::shared_ptr<MustacheConfiguration> configuration = this->configuration();
  configuration->lock();
  auto compiler = std::make_shared<MustacheCompiler>(contentType);
  compiler->setTemplateRepository(this);
  compiler->setBaseTemplateID(templateID);
  MustacheTemplateParser parser(*configuration);
  parser.setDelegate(compiler);
  parser.parseTemplateString(std::move(templateString), std::move(templateID));
  return compiler->templateASTReturningError(error);
}

MustacheTemplateASTPtr MustacheTemplateRepository::templateASTNamed(std::string_view name,
                                                                    const MustacheTemplateID& baseTemplateID,
                                                                    ErrorPtr* error) {
  std::lock_guard lock(mutex_);
  auto notFound = [&] {
    MustacheSetError(
        error, MustacheMakeError(MustacheErrorCodeTemplateNotFound, platform::format("No such template: `%@`", name)));
    return nullptr;
  };
  auto dataSource = dataSource_.lock();
  if (!dataSource) return notFound();
  std::optional<std::string> templateID = dataSource->templateRepositoryTemplateIDForName(*this, name, baseTemplateID);
  if (!templateID) return notFound();

  if (auto it = templateASTForTemplateID_.find(*templateID); it != templateASTForTemplateID_.end()) return it->second;

  ErrorPtr sourceError;
  std::optional<std::string> text =
      dataSource->templateRepositoryTemplateStringForTemplateID(*this, *templateID, &sourceError);
  if (!text) {
    if (sourceError) {
      MustacheSetError(error, std::move(sourceError));
      return nullptr;
    }
    return notFound();
  }

  // A template that includes itself finds this placeholder instead of recursing.
  auto placeholder = MustacheTemplateAST::placeholderAST();
  templateASTForTemplateID_.emplace(*templateID, placeholder);
  ErrorPtr compileError;
  auto compiled =
      templateASTFromString(std::make_shared<const std::string>(std::move(*text)), configuration_->contentType(),
                            std::make_shared<const std::string>(*templateID), &compileError);
  if (!compiled) {
    templateASTForTemplateID_.erase(*templateID);
    MustacheSetError(error, std::move(compileError));
    return nullptr;
  }
  placeholder->setTemplateASTNodes(compiled->templateASTNodes(), compiled->contentType());
  compiledASTs_.push_back(placeholder);
  return placeholder;
}

void MustacheTemplateRepository::reloadTemplates() {
  std::lock_guard lock(mutex_);
  templateASTForTemplateID_.clear();
}

std::optional<std::string> MustacheTemplateRepositoryPartialsDictionary::templateRepositoryTemplateStringForTemplateID(
    MustacheTemplateRepository&, const std::string& templateID, ErrorPtr*) {
  auto it = partialsDictionary_.find(templateID);
  if (it == partialsDictionary_.end()) return std::nullopt;
  return it->second;
}
