/*
 * Finds, loads, compiles and caches templates, with data sources for dictionaries, directories,
 * base URLs and bundles. A name is first resolved to a template ID, relative to the including
 * template if there is one; the ID is the cache key and is also what the text is loaded by.
 * Compiling runs the parser with a compiler as its delegate and locks the configuration. One mutex
 * guards the cache and the configuration, and it must be recursive, because a lookup by name takes
 * it again while compiling.
 */
#include "mustache/MustacheTemplateRepository.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "mustache/MustacheCompiler.h"
#include "mustache/MustacheError.h"
#include "mustache/MustacheTemplate.h"
#include "mustache/MustacheTemplateParser.h"
#include "platform/core/Format.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLError.h"

using platform::ErrorPtr;

// A function-local static is built once, on first use, even when several threads ask for it
// together.
platform::ClassInfo& MustacheTemplateRepository::staticClassInfo() {
  static platform::ClassInfo info("MustacheTemplateRepository", &platform::Object::staticClassInfo());
  return info;
}

// Works on a copy, so the lock set when compiling falls on this repository's configuration and not
// on the shared default.
MustacheTemplateRepository::MustacheTemplateRepository()
    : configuration_(MustacheConfiguration::defaultConfiguration()->copy()) {}

// A template that includes itself has a tree that leads back to itself, and shared pointers alone
// do not free such a loop. Emptying the nodes cuts it. A tree from this list that is kept beyond
// the repository therefore ends up with no nodes.
MustacheTemplateRepository::~MustacheTemplateRepository() {
  for (auto& ast : compiledASTs_) ast->setTemplateASTNodes({}, ast->contentType());
}

// No data source is attached here. Strings can be compiled at once, but a lookup by name answers
// "No such template" until there is a source.
std::shared_ptr<MustacheTemplateRepository> MustacheTemplateRepository::templateRepository() {
  return std::make_shared<MustacheTemplateRepository>();
}

std::shared_ptr<MustacheTemplateRepository> MustacheTemplateRepository::templateRepositoryWithDictionary(
    std::map<std::string, std::string> partialsDictionary) {
  return MustacheSelfSourcedRepository(
      std::make_shared<MustacheTemplateRepositoryPartialsDictionary>(std::move(partialsDictionary)));
}

// Returns the repository's own configuration object, not a copy. The mutex covers just the reading
// of the pointer.
std::shared_ptr<MustacheConfiguration> MustacheTemplateRepository::configuration() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}

void MustacheTemplateRepository::setConfiguration(const MustacheConfiguration& configuration) {
  std::lock_guard lock(mutex_);
  // Trees compiled so far were built with the old delimiters and content type, so a replacement is
  // refused with an exception once compiling has locked the configuration.
  if (configuration_->isLocked())
    throw platform::NamedException(std::string(NSGenericException),
                                   platform::format("%@ was mutated after template compilation", description()));
  configuration_ = configuration.copy();
}

MustacheTemplateASTPtr MustacheTemplateRepository::templateASTFromString(
    std::shared_ptr<const std::string> templateString, MustacheContentType contentType, MustacheTemplateID templateID,
    ErrorPtr* error) {
  std::shared_ptr<MustacheConfiguration> configuration = this->configuration();
  // Locked before parsing begins and not unlocked afterwards, even if the template turns out to be
  // malformed.
  configuration->lock();
  auto compiler = std::make_shared<MustacheCompiler>(contentType);
  compiler->setTemplateRepository(this);
  // Copied here and moved into the parser below, so these two uses must stay in this order.
  compiler->setBaseTemplateID(templateID);
  MustacheTemplateParser parser(*configuration);
  // The parser keeps a weak pointer, so the local `compiler` is what keeps the delegate alive
  // during the parse.
  parser.setDelegate(compiler);
  parser.parseTemplateString(std::move(templateString), std::move(templateID));
  // The parser returns nothing; tokens and parse errors have gone to the compiler, which now
  // yields the tree or the error.
  return compiler->templateASTReturningError(error);
}

MustacheTemplateASTPtr MustacheTemplateRepository::templateASTNamed(std::string_view name,
                                                                    const MustacheTemplateID& baseTemplateID,
                                                                    ErrorPtr* error) {
  // Held through loading and compiling, so a slow source makes other threads wait. configuration()
  // locks the same mutex on this thread further down, which is why the mutex has to be recursive.
  std::lock_guard lock(mutex_);
  auto notFound = [&] {
    MustacheSetError(
        error, MustacheMakeError(MustacheErrorCodeTemplateNotFound, platform::format("No such template: `%@`", name)));
    return nullptr;
  };
  auto dataSource = dataSource_.lock();
  if (!dataSource) return notFound();
  // The cache goes by ID and not by name, since one name can mean different templates depending on
  // the folder of the including one.
  std::optional<std::string> templateID = dataSource->templateRepositoryTemplateIDForName(*this, name, baseTemplateID);
  if (!templateID) return notFound();

  // The tree found may be a placeholder that is still being compiled further up the call stack.
  if (auto it = templateASTForTemplateID_.find(*templateID); it != templateASTForTemplateID_.end()) return it->second;

  ErrorPtr sourceError;
  std::optional<std::string> text =
      dataSource->templateRepositoryTemplateStringForTemplateID(*this, *templateID, &sourceError);
  // A source has two ways to give no text: with an error, which is passed on as it is, or without
  // one, which means that there is no such template.
  if (!text) {
    if (sourceError) {
      MustacheSetError(error, std::move(sourceError));
      return nullptr;
    }
    return notFound();
  }

  // A template that includes itself finds this placeholder instead of recursing.
  auto placeholder = MustacheTemplateAST::placeholderAST();
  // Must come before compiling, or a recursive partial would miss the cache and load the same text
  // without end.
  templateASTForTemplateID_.emplace(*templateID, placeholder);
  ErrorPtr compileError;
  auto compiled =
      templateASTFromString(std::make_shared<const std::string>(std::move(*text)), configuration_->contentType(),
                            std::make_shared<const std::string>(*templateID), &compileError);
  if (!compiled) {
    // Removing the entry lets a later request load the template again instead of finding an empty
    // tree.
    templateASTForTemplateID_.erase(*templateID);
    MustacheSetError(error, std::move(compileError));
    return nullptr;
  }
  // The placeholder is filled and not replaced, so partials that took its pointer during compiling
  // see the finished nodes.
  placeholder->setTemplateASTNodes(compiled->templateASTNodes(), compiled->contentType());
  // This list outlasts reloadTemplates, so the destructor can still reach trees that have left the
  // cache.
  compiledASTs_.push_back(placeholder);
  return placeholder;
}

// Clears just the lookup table: the next request by name loads the text anew, while templates
// already handed out keep their trees.
void MustacheTemplateRepository::reloadTemplates() {
  std::lock_guard lock(mutex_);
  templateASTForTemplateID_.clear();
}

std::optional<std::string> MustacheTemplateRepositoryPartialsDictionary::templateRepositoryTemplateStringForTemplateID(
    MustacheTemplateRepository&, const std::string& templateID, ErrorPtr*) {
  // The ID is the dictionary key. An unknown key sets no error, so the repository answers "No such
  // template".
  auto it = partialsDictionary_.find(templateID);
  if (it == partialsDictionary_.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------------------
// Templates

std::shared_ptr<MustacheTemplate> MustacheTemplateRepository::templateNamed(std::string_view name, ErrorPtr* error) {
  // There is no including template, so the name is resolved from the top of the data source.
  auto ast = templateASTNamed(name, nullptr, error);
  if (!ast) return nullptr;
  // shared_from_this requires the repository to be owned by a shared_ptr already; one built on the
  // stack cannot create templates.
  return std::make_shared<MustacheTemplate>(std::static_pointer_cast<MustacheTemplateRepository>(shared_from_this()),
                                            std::move(ast), configuration()->baseContext());
}

std::shared_ptr<MustacheTemplate> MustacheTemplateRepository::templateFromString(std::string_view templateString,
                                                                                 ErrorPtr* error) {
  return templateFromString(templateString, configuration()->contentType(), error);
}

std::shared_ptr<MustacheTemplate> MustacheTemplateRepository::templateFromString(std::string_view templateString,
                                                                                 MustacheContentType contentType,
                                                                                 ErrorPtr* error) {
  // With no ID, parse errors name no template and partials resolve from the top. The tree does not
  // enter the cache either, so the same string is compiled again on the next call.
  auto ast = templateASTFromString(std::make_shared<const std::string>(templateString), contentType, nullptr, error);
  if (!ast) return nullptr;
  return std::make_shared<MustacheTemplate>(std::static_pointer_cast<MustacheTemplateRepository>(shared_from_this()),
                                            std::move(ast), configuration()->baseContext());
}

// ---------------------------------------------------------------------------
// Data sources

namespace fs = std::filesystem;

namespace {

// Written without a dot, which withExtension adds.
constexpr const char* kDefaultExtension = "mustache";

// `where` names the file in the user info: "NSFilePath" with a path, "NSURL" with a URL.
platform::ErrorPtr fileError(long code, const std::string& description, std::string_view where,
                             const std::string& location) {
  return platform::Error::make(
      "NSCocoaErrorDomain", code,
      platform::Dictionary{{std::string(platform::Error::kLocalizedDescriptionKey), description},
                           {std::string(where), location}});
}

// The bytes as text in the encoding, or the platform's error for a file that cannot be read in it.
std::optional<std::string> decodeText(std::string_view bytes, platform::StringEncoding encoding,
                                      const std::string& file, std::string_view where, const std::string& location,
                                      ErrorPtr* error) {
  std::optional<std::string> text = platform::convertToUTF8(bytes, encoding);
  if (!text) {
    MustacheSetError(error, fileError(261,
                                      platform::format("The file \u201c%@\u201d couldn\u2019t be opened using text "
                                                       "encoding %@.",
                                                       file, platform::ianaCharsetName(encoding)),
                                      where, location));
  }
  return text;
}

// Reads a file as text in the encoding, or fails with the platform's file errors.
std::optional<std::string> readTextFile(const std::string& path, platform::StringEncoding encoding, ErrorPtr* error) {
  // Binary mode hands the bytes to the decoder unchanged, with no newline translation on platforms
  // that do it.
  std::ifstream in(path, std::ios::binary);
  const std::string file = fs::path(path).filename().string();
  if (!in) {
    // A file that cannot be opened sets an error, so the repository reports this one and not "No
    // such template".
    MustacheSetError(error, fileError(260,
                                      platform::format("The file \u201c%@\u201d couldn\u2019t be opened because "
                                                       "there is no such file.",
                                                       file),
                                      "NSFilePath", path));
    return std::nullopt;
  }
  std::ostringstream bytes;
  // For an empty file this sets the fail bit of `bytes`, but the view is then simply empty, so the
  // stream state is not tested.
  bytes << in.rdbuf();
  return decodeText(bytes.view(), encoding, file, "NSFilePath", path, error);
}

// Loads an HTTP(S) URL as text in the encoding on the calling thread. A
// missing resource (404, 410) has no text and no error, so the repository
// answers "No such template"; any other failing status is a bad server
// response rather than a template.
std::optional<std::string> readTextURL(const platform::URL& url, platform::StringEncoding encoding, ErrorPtr* error) {
  // The call blocks until the answer arrives. During a lookup by name the repository's mutex is
  // held for that whole time.
  std::shared_ptr<platform::URLResponse> response;
  std::optional<platform::Data> data =
      platform::URLConnection::sendSynchronousRequest(platform::URLRequest(url), &response, error);
  if (!data) return std::nullopt;
  // The cast gives null for a response that is not HTTP, which then skips the status checks.
  if (auto http = std::dynamic_pointer_cast<platform::HTTPURLResponse>(response)) {
    const int status = http->statusCode();
    if (status == 404 || status == 410) return std::nullopt;
    if (status < 200 || status > 299) {
      MustacheSetError(error, platform::makeURLError(platform::kURLErrorBadServerResponse, url));
      return std::nullopt;
    }
  }
  return decodeText(data->view(), encoding, url.lastPathComponent(), "NSURL", url.absoluteString(), error);
}

// The extension is added even if the name already contains a dot: "a.b" with "mustache" gives
// "a.b.mustache". An empty extension leaves the name as it is.
std::string withExtension(std::string_view name, const std::string& extension) {
  std::string file(name);
  if (!extension.empty()) {
    file += '.';
    file += extension;
  }
  return file;
}

}  // namespace

std::shared_ptr<MustacheTemplateRepository> MustacheTemplateRepository::templateRepositoryWithDirectory(
    std::string directoryPath) {
  return templateRepositoryWithDirectory(std::move(directoryPath), kDefaultExtension, platform::kUTF8StringEncoding);
}

std::shared_ptr<MustacheTemplateRepository> MustacheTemplateRepository::templateRepositoryWithDirectory(
    std::string directoryPath, std::string templateExtension, platform::StringEncoding encoding) {
  // The subclass carries the data source methods itself, so it is wrapped as a repository that
  // serves as its own source.
  return MustacheSelfSourcedRepository(std::make_shared<MustacheTemplateRepositoryDirectory>(
      std::move(directoryPath), std::move(templateExtension), encoding));
}

std::shared_ptr<MustacheTemplateRepository> MustacheTemplateRepository::templateRepositoryWithBaseURL(
    platform::URL baseURL) {
  return templateRepositoryWithBaseURL(std::move(baseURL), kDefaultExtension, platform::kUTF8StringEncoding);
}

std::shared_ptr<MustacheTemplateRepository> MustacheTemplateRepository::templateRepositoryWithBaseURL(
    platform::URL baseURL, std::string templateExtension, platform::StringEncoding encoding) {
  return MustacheSelfSourcedRepository(
      std::make_shared<MustacheTemplateRepositoryBaseURL>(std::move(baseURL), std::move(templateExtension), encoding));
}

std::shared_ptr<MustacheTemplateRepository> MustacheTemplateRepository::templateRepositoryWithBundle(
    std::shared_ptr<platform::Bundle> bundle) {
  return templateRepositoryWithBundle(std::move(bundle), kDefaultExtension, platform::kUTF8StringEncoding);
}

std::shared_ptr<MustacheTemplateRepository> MustacheTemplateRepository::templateRepositoryWithBundle(
    std::shared_ptr<platform::Bundle> bundle, std::string templateExtension, platform::StringEncoding encoding) {
  return MustacheSelfSourcedRepository(
      std::make_shared<MustacheTemplateRepositoryBundle>(std::move(bundle), std::move(templateExtension), encoding));
}

std::optional<std::string> MustacheTemplateRepositoryDirectory::templateRepositoryTemplateIDForName(
    MustacheTemplateRepository&, std::string_view name, const MustacheTemplateID& baseTemplateID) {
  // A leading slash means the top directory, whatever template does the including. The names ""
  // and "/" leave nothing to look up and have no ID.
  const bool fromTop = !name.empty() && name[0] == '/';
  if (fromTop) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  // An ID is the path of the template file, so its parent is the folder of the including template.
  fs::path directory =
      (baseTemplateID && !fromTop) ? fs::path(*baseTemplateID).parent_path() : fs::path(directoryPath_);
  // Normalizing gives one file one cache key however it was reached. From "/t/mail/hello.mustache"
  // the name "../footer" becomes "/t/footer.mustache", the same as "/footer" with "/t" as the
  // directory. This works on the text of the path and does not look at the disk.
  return (directory / withExtension(name, templateExtension())).lexically_normal().string();
}

std::optional<std::string> MustacheTemplateRepositoryFiles::templateRepositoryTemplateStringForTemplateID(
    MustacheTemplateRepository&, const std::string& templateID, ErrorPtr* error) {
  return readTextFile(templateID, encoding_, error);
}

std::optional<std::string> MustacheTemplateRepositoryBaseURL::templateRepositoryTemplateIDForName(
    MustacheTemplateRepository&, std::string_view name, const MustacheTemplateID& baseTemplateID) {
  const bool fromTop = !name.empty() && name[0] == '/';
  if (fromTop) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  const std::string file = withExtension(name, templateExtension());
  std::optional<platform::URL> url;
  if (baseTemplateID && !fromTop) {
    // Resolving against the including template's URL replaces its last segment: "c" seen from the
    // path "/a/b.mustache" gives "/a/c.mustache". The branch below appends to the base URL and
    // keeps its whole path.
    if (auto base = platform::URL::parse(*baseTemplateID)) url = platform::URL::parse(file, *base);
  } else {
    url = baseURL_.appendingPathComponent(file);
  }
  if (!url) return std::nullopt;
  // Dot segments are resolved so that different spellings of one URL share a cache entry.
  return url->standardized().absoluteString();
}

std::optional<std::string> MustacheTemplateRepositoryBaseURL::templateRepositoryTemplateStringForTemplateID(
    MustacheTemplateRepository&, const std::string& templateID, ErrorPtr* error) {
  auto url = platform::URL::parse(templateID);
  if (!url) return std::nullopt;  // not a URL: no such template
  // File URLs are read from disk by their path, without a network request.
  if (url->isFileURL()) return readTextFile(url->path(), encoding(), error);
  // HTTP and HTTPS; the connection refuses other schemes as unsupported URLs.
  return readTextURL(*url, encoding(), error);
}

MustacheTemplateRepositoryBundle::MustacheTemplateRepositoryBundle(std::shared_ptr<platform::Bundle> bundle,
                                                                   std::string templateExtension,
                                                                   platform::StringEncoding encoding)
    : MustacheTemplateRepositoryFiles(std::move(templateExtension), encoding),
      bundle_(bundle ? std::move(bundle) : platform::Bundle::mainBundle()) {}

std::optional<std::string> MustacheTemplateRepositoryBundle::templateRepositoryTemplateIDForName(
    MustacheTemplateRepository&, std::string_view name, const MustacheTemplateID& baseTemplateID) {
  // The slash is dropped and the search starts at the top of the bundle's resources. If the bundle
  // has no such resource, there is no ID.
  if (!name.empty() && name[0] == '/') return bundle_->pathForResource(name.substr(1), templateExtension());
  if (baseTemplateID) {
    // The subfolder of the including template, relative to the bundle's resources.
    std::string directory = fs::path(*baseTemplateID).parent_path().string();
    const std::string& resourcePath = bundle_->resourcePath();
    // With resources in "/App/res" and an including template "/App/res/mail/a.mustache", the
    // folder "/App/res/mail" is cut to "/mail" and then to "mail", because the lookup wants a
    // relative subfolder.
    if (directory.rfind(resourcePath, 0) == 0) directory.erase(0, resourcePath.size());
    while (!directory.empty() && directory[0] == '/') directory.erase(0, 1);
    return bundle_->pathForResource(name, templateExtension(), directory);
  }
  return bundle_->pathForResource(name, templateExtension());
}
