/*
 * Loads templates through a repository and renders their compiled tree against a stack of
 * contexts. The static loaders differ in the repository they set up; that repository does the
 * lookup and compiling, and a null result is passed on to the caller. The renderObject calls put
 * data on top of the base context and end in renderContentWithContext, which makes the template's
 * repository the current one and hands the tree to a rendering engine. The base context can be
 * replaced after construction, so a mutex guards it.
 */
#include "mustache/MustacheTemplate.h"

#include <filesystem>

#include "mustache/MustacheContext.h"
#include "mustache/MustacheError.h"
#include "mustache/MustacheRenderingEngine.h"
#include "mustache/MustacheTemplateRepository.h"

using platform::ErrorPtr;
using platform::Value;

platform::ClassInfo& MustacheTemplate::staticClassInfo() {
  static platform::ClassInfo info("MustacheTemplate", &platform::Object::staticClassInfo());
  return info;
}

// A null baseContext is replaced by MustacheContext::context(), and setBaseContext rejects null,
// so the member never holds a null passed in by a caller.
MustacheTemplate::MustacheTemplate(std::shared_ptr<MustacheTemplateRepository> templateRepository,
                                   MustacheTemplateASTPtr templateAST, MustacheContextPtr baseContext)
    : templateRepository_(std::move(templateRepository)),
      templateAST_(std::move(templateAST)),
      baseContext_(baseContext ? std::move(baseContext) : MustacheContext::context()) {}

std::shared_ptr<MustacheTemplate> MustacheTemplate::templateFromString(std::string_view templateString,
                                                                       ErrorPtr* error) {
  // During a render the repository of the running template is the current one, so a template
  // compiled from inside that render finds its partials in the same place.
  std::shared_ptr<MustacheTemplateRepository> repository = MustacheRendering::currentTemplateRepository();
  if (!repository) repository = MustacheTemplateRepository::templateRepositoryWithBundle(nullptr);
  return repository->templateFromString(templateString, MustacheRendering::currentContentType(), error);
}

std::shared_ptr<MustacheTemplate> MustacheTemplate::templateFromResource(std::string_view name,
                                                                         std::shared_ptr<platform::Bundle> bundle,
                                                                         ErrorPtr* error) {
  return MustacheTemplateRepository::templateRepositoryWithBundle(std::move(bundle))->templateNamed(name, error);
}

std::shared_ptr<MustacheTemplate> MustacheTemplate::templateFromContentsOfFile(const std::string& path,
                                                                               ErrorPtr* error) {
  // The path is split into directory, extension and name: "/a/b/page.mustache" gives "/a/b",
  // "mustache" and "page". With "page.html.mustache" only the last extension goes, leaving
  // "page.html".
  std::filesystem::path file(path);
  std::string extension = file.extension().string();
  // extension() keeps its leading dot, while the repository is given the bare extension.
  if (!extension.empty()) extension.erase(0, 1);
  auto repository = MustacheTemplateRepository::templateRepositoryWithDirectory(file.parent_path().string(), extension,
                                                                                platform::kUTF8StringEncoding);
  return repository->templateNamed(file.stem().string(), error);
}

std::shared_ptr<MustacheTemplate> MustacheTemplate::templateFromContentsOfURL(const platform::URL& url,
                                                                              ErrorPtr* error) {
  std::string name = url.lastPathComponent();
  std::string extension = url.pathExtension();
  // Cuts the extension and its dot: "page.mustache" has 13 characters, 13 - 8 - 1 = 4, which
  // leaves "page". Without an extension there is no dot to remove, hence the test.
  if (!extension.empty()) name.erase(name.size() - extension.size() - 1);
  auto repository = MustacheTemplateRepository::templateRepositoryWithBaseURL(url.deletingLastPathComponent(),
                                                                              extension, platform::kUTF8StringEncoding);
  return repository->templateNamed(name, error);
}

// Failure to compile and failure to render both come back as nullopt.
std::optional<std::string> MustacheTemplate::renderObject(const Value& object, std::string_view templateString,
                                                          ErrorPtr* error) {
  auto t = templateFromString(templateString, error);
  if (!t) return std::nullopt;
  return t->renderObject(object, error);
}

std::optional<std::string> MustacheTemplate::renderObject(const Value& object, std::string_view resource,
                                                          std::shared_ptr<platform::Bundle> bundle, ErrorPtr* error) {
  auto t = templateFromResource(resource, std::move(bundle), error);
  if (!t) return std::nullopt;
  return t->renderObject(object, error);
}

MustacheContextPtr MustacheTemplate::baseContext() const {
  // The pointer is copied under the lock, so a render keeps the context it started with even if
  // setBaseContext replaces it meanwhile.
  std::lock_guard lock(mutex_);
  return baseContext_;
}

void MustacheTemplate::setBaseContext(MustacheContextPtr baseContext) {
  if (!baseContext) throw platform::NamedException(std::string(NSInvalidArgumentException), "Invalid baseContext:nil");
  std::lock_guard lock(mutex_);
  baseContext_ = std::move(baseContext);
}

void MustacheTemplate::extendBaseContextWithObject(const Value& object) {
  // contextByAddingObject returns the extended context as its result, and that result then becomes
  // the new base.
  setBaseContext(baseContext()->contextByAddingObject(object));
}

void MustacheTemplate::extendBaseContextWithProtectedObject(const Value& object) {
  setBaseContext(baseContext()->contextByAddingProtectedObject(object));
}

void MustacheTemplate::extendBaseContextWithTagDelegate(const Value& tagDelegate) {
  setBaseContext(baseContext()->contextByAddingTagDelegate(tagDelegate));
}

std::optional<std::string> MustacheTemplate::renderObject(const Value& object, ErrorPtr* error) const {
  // The null HTMLSafe says that this caller does not need to know whether the text is HTML.
  return renderContentWithContext(baseContext()->contextByAddingObject(object), nullptr, error);
}

std::optional<std::string> MustacheTemplate::renderObjectsFromArray(const platform::Array& objects,
                                                                    ErrorPtr* error) const {
  MustacheContextPtr context = baseContext();
  // Each pass builds on the previous context, so for [a, b] the object b ends above a. An empty
  // array renders with the base context alone.
  for (const Value& object : objects) context = context->contextByAddingObject(object);
  return renderContentWithContext(context, nullptr, error);
}

namespace {
// Ties the push to a pop in the destructor, so the current repository is restored on an early
// return or an exception too.
struct RepositoryScope {
  explicit RepositoryScope(std::shared_ptr<MustacheTemplateRepository> r) {
    MustacheRendering::pushCurrentTemplateRepository(std::move(r));
  }
  ~RepositoryScope() { MustacheRendering::popCurrentTemplateRepository(); }
};
}  // namespace

std::optional<std::string> MustacheTemplate::renderContentWithContext(const MustacheContextPtr& context, bool* HTMLSafe,
                                                                      ErrorPtr* error) const {
  // Must come before the engine runs: tags and templateFromString look up the current repository
  // during rendering.
  RepositoryScope scope(templateRepository_);
  MustacheRenderingEngine engine(templateAST_->contentType(), context);
  return engine.renderTemplateAST(*templateAST_, HTMLSafe, error);
}

std::optional<std::string> MustacheTemplate::renderForMustacheTag(const MustacheTag&, const MustacheContextPtr& context,
                                                                  bool* HTMLSafe, ErrorPtr* error) {
  // The context of the enclosing render is used as it is; this template's own base context is not
  // consulted.
  return renderContentWithContext(context, HTMLSafe, error);
}
