#include "mustache/MustacheTemplateRepository.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "mustache/MustacheBundle.h"
#include "mustache/MustacheCompiler.h"
#include "mustache/MustacheError.h"
#include "mustache/MustacheTemplate.h"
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

// ---------------------------------------------------------------------------
// Templates

std::shared_ptr<MustacheTemplate> MustacheTemplateRepository::templateNamed(std::string_view name, ErrorPtr* error) {
  auto ast = templateASTNamed(name, nullptr, error);
  if (!ast) return nullptr;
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
  auto ast = templateASTFromString(std::make_shared<const std::string>(templateString), contentType, nullptr, error);
  if (!ast) return nullptr;
  return std::make_shared<MustacheTemplate>(std::static_pointer_cast<MustacheTemplateRepository>(shared_from_this()),
                                            std::move(ast), configuration()->baseContext());
}

// ---------------------------------------------------------------------------
// Data sources

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultExtension = "mustache";

// Reads a file as text in the encoding, or fails with the platform's file errors.
std::optional<std::string> readTextFile(const std::string& path, MustacheStringEncoding encoding, ErrorPtr* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    MustacheSetError(
        error,
        platform::Error::make("NSCocoaErrorDomain", 260,
                              platform::Dictionary{{std::string(platform::Error::kLocalizedDescriptionKey),
                                                    platform::format("The file \u201c%@\u201d couldn\u2019t be opened "
                                                                     "because there is no such file.",
                                                                     fs::path(path).filename().string())},
                                                   {"NSFilePath", path}}));
    return std::nullopt;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::string text = bytes.str();
  auto inapplicable = [&] {
    MustacheSetError(
        error, platform::Error::make(
                   "NSCocoaErrorDomain", 261,
                   platform::Dictionary{
                       {std::string(platform::Error::kLocalizedDescriptionKey),
                        platform::format("The file \u201c%@\u201d couldn\u2019t be opened "
                                         "using text encoding %lu.",
                                         fs::path(path).filename().string(), static_cast<unsigned long>(encoding))},
                       {"NSFilePath", path}}));
    return std::nullopt;
  };
  switch (encoding) {
    case MustacheStringEncoding::ASCII:
      for (unsigned char c : text)
        if (c >= 0x80) return inapplicable();
      return text;
    case MustacheStringEncoding::ISOLatin1: {
      std::string utf8;
      utf8.reserve(text.size());
      for (unsigned char c : text) {
        if (c < 0x80) {
          utf8 += static_cast<char>(c);
        } else {
          utf8 += static_cast<char>(0xC0 | (c >> 6));
          utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
      }
      return utf8;
    }
    case MustacheStringEncoding::UTF8: {
      // Well-formed UTF-8 only (no overlongs, surrogates or code points past U+10FFFF).
      size_t i = 0;
      const size_t n = text.size();
      while (i < n) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
          ++i;
          continue;
        }
        size_t len = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        if (len == 0 || i + len > n) return inapplicable();
        auto c1 = static_cast<unsigned char>(text[i + 1]);
        if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
            (c == 0xF4 && c1 > 0x8F))
          return inapplicable();
        for (size_t k = 1; k < len; ++k)
          if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return inapplicable();
        i += len;
      }
      if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
      return text;
    }
  }
  return inapplicable();
}

std::string withExtension(std::string_view name, const std::string& extension) {
  std::string file(name);
  if (!extension.empty()) {
    file += '.';
    file += extension;
  }
  return file;
}

// The parts of a URL that template lookup needs: "scheme://authority" and the path.
struct URLParts {
  std::string prefix;
  std::string path;
};

URLParts splitURL(std::string_view url) {
  // Query and fragment play no part in template lookup.
  url = url.substr(0, url.find_first_of("?#"));
  URLParts parts;
  size_t colon = url.find(':');
  size_t firstSlash = url.find('/');
  if (colon == std::string_view::npos || (firstSlash != std::string_view::npos && firstSlash < colon)) {
    parts.path = std::string(url);
    return parts;
  }
  size_t pathStart = colon + 1;
  if (url.substr(pathStart, 2) == "//") {
    size_t authorityEnd = url.find('/', pathStart + 2);
    pathStart = authorityEnd == std::string_view::npos ? url.size() : authorityEnd;
  }
  parts.prefix = std::string(url.substr(0, pathStart));
  parts.path = std::string(url.substr(pathStart));
  return parts;
}

// Removes "." and ".." segments of an absolute path.
std::string removeDotSegments(const std::string& path) {
  std::vector<std::string> segments;
  size_t i = 0;
  const bool absolute = !path.empty() && path[0] == '/';
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string segment = path.substr(i, j - i);
    const bool last = j == path.size();
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (segment == ".") {
      if (last) segments.emplace_back();
    } else if (!(segment.empty() && i == 0 && absolute)) {
      segments.push_back(std::move(segment));
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < segments.size(); ++k) {
    if (k) out += '/';
    out += segments[k];
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<MustacheTemplateRepository> MustacheTemplateRepository::templateRepositoryWithDirectory(
    std::string directoryPath) {
  return templateRepositoryWithDirectory(std::move(directoryPath), kDefaultExtension, MustacheStringEncoding::UTF8);
}

std::shared_ptr<MustacheTemplateRepository> MustacheTemplateRepository::templateRepositoryWithDirectory(
    std::string directoryPath, std::string templateExtension, MustacheStringEncoding encoding) {
  return MustacheSelfSourcedRepository(std::make_shared<MustacheTemplateRepositoryDirectory>(
      std::move(directoryPath), std::move(templateExtension), encoding));
}

std::shared_ptr<MustacheTemplateRepository> MustacheTemplateRepository::templateRepositoryWithBaseURL(
    std::string baseURL) {
  return templateRepositoryWithBaseURL(std::move(baseURL), kDefaultExtension, MustacheStringEncoding::UTF8);
}

std::shared_ptr<MustacheTemplateRepository> MustacheTemplateRepository::templateRepositoryWithBaseURL(
    std::string baseURL, std::string templateExtension, MustacheStringEncoding encoding) {
  return MustacheSelfSourcedRepository(
      std::make_shared<MustacheTemplateRepositoryBaseURL>(std::move(baseURL), std::move(templateExtension), encoding));
}

std::shared_ptr<MustacheTemplateRepository> MustacheTemplateRepository::templateRepositoryWithBundle(
    std::shared_ptr<MustacheBundle> bundle) {
  return templateRepositoryWithBundle(std::move(bundle), kDefaultExtension, MustacheStringEncoding::UTF8);
}

std::shared_ptr<MustacheTemplateRepository> MustacheTemplateRepository::templateRepositoryWithBundle(
    std::shared_ptr<MustacheBundle> bundle, std::string templateExtension, MustacheStringEncoding encoding) {
  return MustacheSelfSourcedRepository(
      std::make_shared<MustacheTemplateRepositoryBundle>(std::move(bundle), std::move(templateExtension), encoding));
}

std::optional<std::string> MustacheTemplateRepositoryDirectory::templateRepositoryTemplateIDForName(
    MustacheTemplateRepository&, std::string_view name, const MustacheTemplateID& baseTemplateID) {
  const MustacheTemplateID* base = &baseTemplateID;
  MustacheTemplateID none;
  if (!name.empty() && name[0] == '/') {
    name.remove_prefix(1);
    base = &none;
  }
  if (name.empty()) return std::nullopt;
  fs::path path = *base ? fs::path(**base).parent_path() / withExtension(name, templateExtension_)
                        : fs::path(directoryPath_) / withExtension(name, templateExtension_);
  return path.lexically_normal().string();
}

std::optional<std::string> MustacheTemplateRepositoryDirectory::templateRepositoryTemplateStringForTemplateID(
    MustacheTemplateRepository&, const std::string& templateID, ErrorPtr* error) {
  return readTextFile(templateID, encoding_, error);
}

std::optional<std::string> MustacheTemplateRepositoryBaseURL::templateRepositoryTemplateIDForName(
    MustacheTemplateRepository&, std::string_view name, const MustacheTemplateID& baseTemplateID) {
  const MustacheTemplateID* base = &baseTemplateID;
  MustacheTemplateID none;
  if (!name.empty() && name[0] == '/') {
    name.remove_prefix(1);
    base = &none;
  }
  if (name.empty()) return std::nullopt;
  const std::string file = withExtension(name, templateExtension_);
  URLParts parts = splitURL(*base ? std::string_view(**base) : std::string_view(baseURL_));
  std::string path;
  if (*base) {
    // Relative to the base template: replace its last path segment.
    path = parts.path.substr(0, parts.path.rfind('/') == std::string::npos ? 0 : parts.path.rfind('/') + 1) + file;
  } else {
    path = parts.path;
    if (path.empty() || path.back() != '/') path += '/';
    path += file;
  }
  if (!path.empty() && path[0] != '/' && !parts.prefix.empty()) path.insert(0, 1, '/');
  return parts.prefix + removeDotSegments(path);
}

std::optional<std::string> MustacheTemplateRepositoryBaseURL::templateRepositoryTemplateStringForTemplateID(
    MustacheTemplateRepository&, const std::string& templateID, ErrorPtr* error) {
  URLParts parts = splitURL(templateID);
  if (parts.prefix.rfind("file:", 0) != 0) {
    MustacheSetError(
        error,
        platform::Error::make("NSURLErrorDomain", -1002,
                              platform::Dictionary{{std::string(platform::Error::kLocalizedDescriptionKey),
                                                    std::string("unsupported URL")},
                                                   {std::string(platform::Error::kFailingURLStringKey), templateID}}));
    return std::nullopt;
  }
  return readTextFile(percentDecode(parts.path), encoding_, error);
}

MustacheTemplateRepositoryBundle::MustacheTemplateRepositoryBundle(std::shared_ptr<MustacheBundle> bundle,
                                                                   std::string templateExtension,
                                                                   MustacheStringEncoding encoding)
    : bundle_(bundle ? std::move(bundle) : MustacheBundle::mainBundle()),
      templateExtension_(std::move(templateExtension)),
      encoding_(encoding) {}

std::optional<std::string> MustacheTemplateRepositoryBundle::templateRepositoryTemplateIDForName(
    MustacheTemplateRepository&, std::string_view name, const MustacheTemplateID& baseTemplateID) {
  if (!name.empty() && name[0] == '/') return bundle_->pathForResource(name.substr(1), templateExtension_, "");
  if (baseTemplateID) {
    std::string directory = fs::path(*baseTemplateID).parent_path().string();
    const std::string resourcePath = fs::path(bundle_->resourcePath()).lexically_normal().string();
    if (directory.rfind(resourcePath, 0) == 0) directory.erase(0, resourcePath.size());
    while (!directory.empty() && directory[0] == '/') directory.erase(0, 1);
    return bundle_->pathForResource(name, templateExtension_, directory);
  }
  return bundle_->pathForResource(name, templateExtension_, "");
}

std::optional<std::string> MustacheTemplateRepositoryBundle::templateRepositoryTemplateStringForTemplateID(
    MustacheTemplateRepository&, const std::string& templateID, ErrorPtr* error) {
  return readTextFile(templateID, encoding_, error);
}
