/*
 * Checks how template names turn into template text for repositories over directories, URLs,
 * bundles, dictionaries and a custom data source, and how a configuration behaves once templates
 * are compiled. The file and HTTP tests lay out a small tree of templates, open a repository on it
 * and compare the rendered text, so a name resolved to the wrong place shows up as a wrong letter.
 * Lookup and rendering failures are folded into the same string, which lets one comparison cover
 * success and error. Several tests depend on the order of their steps, because request counts,
 * read counts and the configuration lock carry over from one step to the next.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mustache/MustacheContext.h"
#include "mustache/MustacheError.h"
#include "mustache/MustacheTemplate.h"
#include "mustache/MustacheTemplateRepository.h"
#include "testsupport/HTTPTestServer.h"
#include "testsupport/TempDir.h"

using platform::Dictionary;
using platform::Value;

namespace {

void write(const std::filesystem::path& path, const std::string& text) {
  // A file stream does not create directories, so the parents must exist before the file is
  // opened.
  std::filesystem::create_directories(path.parent_path());
  // Binary mode keeps bytes such as \xE5 and line feeds as given. The temporary stream closes at
  // the end of the statement, so the file is complete when the caller reads it.
  std::ofstream(path, std::ios::binary) << text;
}

// A failed lookup carries its code, as in "error 260: ...", while a failed rendering gives "error:
// ..." without one. Tests that compare the first 10 characters, "error 261:", rely on this form.
std::string renderNamed(const std::shared_ptr<MustacheTemplateRepository>& repository, const std::string& name,
                        const Value& data = Value()) {
  platform::ErrorPtr error;
  auto t = repository->templateNamed(name, &error);
  if (!t) return "error " + std::to_string(error->code()) + ": " + error->localizedDescription();
  auto out = t->renderObject(data, &error);
  return out ? *out : "error: " + error->localizedDescription();
}

TEST(MustacheTemplateRepository, DirectoryLookupRules) {
  testsupport::TempDir dir;
  write(dir.file("page.mustache"), "[{{>parts/header}}]");
  // The two footers differ in case so the output tells which was used: beside the header is "f",
  // at the root is "F". Hence page gives "[" + "H" + "f" + "F" + "]".
  write(dir.file("parts/header.mustache"), "H{{>footer}}{{>/footer}}");
  write(dir.file("parts/footer.mustache"), "f");
  write(dir.file("footer.mustache"), "F");
  // Shares its base name with page.mustache, so the extension given to the repository decides
  // which file is read, for partials too.
  write(dir.file("page.txt"), "txt {{>other}}");
  write(dir.file("other.txt"), "o");
  auto repository = MustacheTemplateRepository::templateRepositoryWithDirectory(dir.path().string());
  // Relative names resolve beside the including template; a leading "/" from the repository's directory.
  EXPECT_EQ(renderNamed(repository, "page"), "[HfF]");
  EXPECT_EQ(renderNamed(repository, "/parts/footer"), "f");
  // A directory reports the file system's own error here, unlike the HTTP and bundle lookups
  // below, which say "No such template".
  EXPECT_EQ(renderNamed(repository, "missing"),
            "error 260: The file \u201cmissing.mustache\u201d couldn\u2019t be opened because there is no such file.");
  auto txt = MustacheTemplateRepository::templateRepositoryWithDirectory(dir.path().string(), "txt",
                                                                         platform::kUTF8StringEncoding);
  EXPECT_EQ(renderNamed(txt, "page"), "txt o");

  platform::ErrorPtr error;
  auto file = MustacheTemplate::templateFromContentsOfFile(dir.file("page.txt").string(), &error);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file->renderObject(Value()), "txt o");
  // Loaded on its own, the header has parts/ as its base, so {{>/footer}} also finds
  // parts/footer.mustache. The "F" at the root is not reached, and the result is "Hff" instead of
  // "HfF".
  auto url = MustacheTemplate::templateFromContentsOfURL(
      platform::URL::fileURL(dir.file("parts/header.mustache").string()), &error);
  ASSERT_TRUE(url) << error->localizedDescription();
  // Names starting with "/" resolve from the base URL, here the file's own directory.
  EXPECT_EQ(*url->renderObject(Value()), "Hff");
}

TEST(MustacheTemplateRepository, BadEncodingIsTheDataSourcesError) {
  testsupport::TempDir dir;
  // In Latin-1 the byte \xE5 is "å". In UTF-8 it opens a three-byte sequence, and as the text ends
  // there it can't be decoded.
  write(dir.file("latin.mustache"), "bl\xE5");
  auto utf8 = MustacheTemplateRepository::templateRepositoryWithDirectory(dir.path().string());
  EXPECT_EQ(renderNamed(utf8, "latin").substr(0, 10), "error 261:");
  auto latin1 = MustacheTemplateRepository::templateRepositoryWithDirectory(dir.path().string(), "mustache",
                                                                            platform::kISOLatin1StringEncoding);
  EXPECT_EQ(renderNamed(latin1, "latin"), "blå");
}

TEST(MustacheTemplateRepository, BaseURLRules) {
  auto repository = std::make_shared<MustacheTemplateRepositoryBaseURL>(*platform::URL::parse("file:///t/dir"),
                                                                        "mustache", platform::kUTF8StringEncoding);
  // The ID of the including template, one level below the base directory. Null in its place stands
  // for a name that no template includes.
  auto base = std::make_shared<const std::string>("file:///t/dir/sub/a.mustache");
  EXPECT_EQ(repository->templateRepositoryTemplateIDForName(*repository, "x", nullptr), "file:///t/dir/x.mustache");
  // "../y" is taken from dir/sub/, so it lands in dir/. The next name, "/z", ignores sub/ and
  // starts at the base.
  EXPECT_EQ(repository->templateRepositoryTemplateIDForName(*repository, "../y", base), "file:///t/dir/y.mustache");
  EXPECT_EQ(repository->templateRepositoryTemplateIDForName(*repository, "/z", base), "file:///t/dir/z.mustache");
  // An empty name gives no ID, instead of one that points at the directory itself.
  EXPECT_FALSE(repository->templateRepositoryTemplateIDForName(*repository, "", nullptr));
  platform::ErrorPtr error;
  // The ID is handed over directly, as the names above resolve to file URLs and could not produce
  // this scheme.
  EXPECT_FALSE(repository->templateRepositoryTemplateStringForTemplateID(*repository, "ftp://h/x.mustache", &error));
  EXPECT_EQ(error->code(), -1002);
}

TEST(MustacheTemplateRepository, BaseURLOverHTTP) {
  testsupport::HTTPTestServer server;
  server.route("/t/page.mustache", testsupport::HTTPTestResponse::text("[{{>parts/row}}|{{>/top}}]"));
  // Escaping happens once, in the partial: "<x>" becomes "&lt;x&gt;" and is not escaped again when
  // it is put into the page.
  server.route("/t/parts/row.mustache", testsupport::HTTPTestResponse::text("{{x}}"));
  server.route("/t/top.mustache", testsupport::HTTPTestResponse::text("T"));
  server.route("/t/broken.mustache", testsupport::HTTPTestResponse::withStatus(500));
  server.route("/t/latin.mustache", testsupport::HTTPTestResponse::text("bl\xE5"));

  auto repository = MustacheTemplateRepository::templateRepositoryWithBaseURL(server.url("/t"));
  EXPECT_EQ(renderNamed(repository, "page", Value(Dictionary{{"x", "<x>"}})), "[&lt;x&gt;|T]");
  EXPECT_EQ(renderNamed(repository, "page"), "[|T]");
  // The three requests are page, row and top; the second rendering added none. The count must be
  // read before the lookups below, which can add requests of their own.
  EXPECT_EQ(server.requestCount(), 3u);  // compiled once, then cached

  platform::ErrorPtr error;
  // The base is the page's own directory, /t/, so both partials resolve to the same addresses as
  // they do through the repository.
  auto t = MustacheTemplate::templateFromContentsOfURL(server.url("/t/page.mustache"), &error);
  ASSERT_TRUE(t) << error->localizedDescription();
  EXPECT_EQ(*t->renderObject(Value()), "[|T]");

  // A missing page is a missing template; a failing server, or text in another encoding, is an error.
  EXPECT_EQ(renderNamed(repository, "missing"), "error 1: No such template: `missing`");
  // Calls templateNamed directly because renderNamed drops the error's domain, which is checked
  // next.
  EXPECT_FALSE(repository->templateNamed("broken", &error));
  EXPECT_EQ(error->domain(), "NSURLErrorDomain");
  EXPECT_EQ(error->code(), -1011);
  // The undecodable byte gives the same code over HTTP as it does from a directory.
  EXPECT_EQ(renderNamed(repository, "latin").substr(0, 10), "error 261:");
}

TEST(MustacheTemplateRepository, BundleLookup) {
  testsupport::TempDir dir;
  write(dir.file("card.mustache"), "<{{>inner}}|{{>/top}}>");
  // No row.mustache exists at the root, so rendering "row" proves that the name was resolved
  // inside views/.
  write(dir.file("views/list.mustache"), "{{>row}}");
  write(dir.file("views/row.mustache"), "row");
  write(dir.file("inner.mustache"), "i");
  write(dir.file("top.mustache"), "t");
  auto bundle = platform::Bundle::create(dir.path().string());
  platform::ErrorPtr error;
  EXPECT_EQ(MustacheTemplate::renderObject(Value(), "card", bundle, &error), "<i|t>");
  auto t = MustacheTemplate::templateFromResource("views/list", bundle, &error);
  ASSERT_TRUE(t) << error->localizedDescription();
  EXPECT_EQ(*t->renderObject(Value()), "row");
  // The message holds the bare name as asked for, without the extension.
  EXPECT_FALSE(MustacheTemplate::templateFromResource("nothing", bundle, &error));
  EXPECT_EQ(error->localizedDescription(), "No such template: `nothing`");
}

TEST(MustacheTemplateRepository, SelfIncludingPartialTerminatesWithTheData) {
  auto repository =
      MustacheTemplateRepository::templateRepositoryWithDictionary({{"tree", "{{name}}{{#kids}}<{{>tree}}>{{/kids}}"}});
  // The recursion ends at "b", whose empty kids array renders no section. That empty array is
  // needed: a key missing from an item is looked up further down the context stack, so without it
  // "b" would find the kids of "a" and the template would include itself without end.
  Value data =
      Dictionary{{"name", "a"}, {"kids", platform::Array{Dictionary{{"name", "b"}, {"kids", platform::Array{}}}}}};
  EXPECT_EQ(renderNamed(repository, "tree", data), "a<b>");
}

// A data source that counts its reads.
struct CountingSource : MustacheTemplateRepositoryDataSource {
  int reads = 0;
  // Starts as an unclosed section, so compiling "p" fails until the test replaces the text.
  std::string text = "{{#broken}}";
  std::optional<std::string> templateRepositoryTemplateIDForName(MustacheTemplateRepository&, std::string_view name,
                                                                 const MustacheTemplateID&) override {
    return std::string(name);
  }
  std::optional<std::string> templateRepositoryTemplateStringForTemplateID(MustacheTemplateRepository&,
                                                                           const std::string& id,
                                                                           platform::ErrorPtr*) override {
    // Counted before the ID is checked, so a read that finds nothing counts too.
    ++reads;
    if (id == "p") return text;
    return std::nullopt;
  }
};

TEST(MustacheTemplateRepository, FailedPartialIsNotCachedAndGoodOnesAre) {
  auto repository = MustacheTemplateRepository::templateRepository();
  // The test keeps its own pointer so it can change the text and look at the count after the
  // repository has the source.
  auto source = std::make_shared<CountingSource>();
  repository->setDataSource(source);
  platform::ErrorPtr error;
  EXPECT_FALSE(repository->templateFromString("{{>p}}", &error));
  EXPECT_EQ(error->localizedDescription(), "Parse error at line 1 of template p: Unclosed {{#broken}} section");
  EXPECT_FALSE(repository->templateFromString("{{>p}}", &error));
  // Two failed compilations made two reads, so the failure was not remembered. If it were, the
  // corrected text below would never be picked up.
  EXPECT_EQ(source->reads, 2);
  source->text = "ok";
  // Includes "p" twice but reads it once, and templateNamed then reuses it, so the count goes from
  // 2 to 3.
  EXPECT_TRUE(repository->templateFromString("{{>p}}{{>p}}", &error));
  EXPECT_TRUE(repository->templateNamed("p", &error));
  EXPECT_EQ(source->reads, 3);
  // Drops the compiled templates, so the next lookup reads the source again and the count becomes
  // 4.
  repository->reloadTemplates();
  EXPECT_TRUE(repository->templateNamed("p", &error));
  EXPECT_EQ(source->reads, 4);
  EXPECT_FALSE(repository->templateNamed("q", &error));
  EXPECT_EQ(error->code(), 1);
  EXPECT_EQ(error->localizedDescription(), "No such template: `q`");
}

TEST(MustacheTemplateRepository, ConfigurationIsLockedByTheFirstCompilation) {
  auto repository = MustacheTemplateRepository::templateRepository();
  auto configuration = MustacheConfiguration::configuration();
  configuration->setTagStartDelimiter("[[");
  configuration->setTagEndDelimiter("]]");
  configuration->setContentType(MustacheContentTypeText);
  repository->setConfiguration(*configuration);
  // Handing a configuration to the repository does not lock it; the compilation on the next line
  // is what locks the repository's.
  EXPECT_FALSE(configuration->isLocked());
  auto t = repository->templateFromString("[[x]]{{x}}", nullptr);
  // "<" stays unescaped because the content type is text, and {{x}} is printed as it stands
  // because the delimiters are now [[ and ]].
  EXPECT_EQ(*t->renderObject(Value(Dictionary{{"x", "<"}})), "<{{x}}");
  EXPECT_TRUE(repository->configuration()->isLocked());
  try {
    repository->setConfiguration(*MustacheConfiguration::configuration());
    // Reached only if the call above did not throw.
    FAIL();
  } catch (const platform::NamedException& e) {
    EXPECT_EQ(e.name(), "NSGenericException");
    EXPECT_NE(e.reason().find("was mutated after template compilation"), std::string::npos);
  }
  EXPECT_THROW(repository->configuration()->setTagStartDelimiter("<%"), platform::NamedException);
  // The refused setter left the old value in place.
  EXPECT_EQ(repository->configuration()->tagStartDelimiter(), "[[");
  // The default configuration is a separate copy and stays unlocked.
  EXPECT_FALSE(MustacheConfiguration::defaultConfiguration()->isLocked());
  for (bool start : {true, false}) {
    try {
      // A fresh configuration is unlocked, so the exception comes from the empty delimiter and not
      // from the lock.
      auto c = MustacheConfiguration::configuration();
      start ? c->setTagStartDelimiter("") : c->setTagEndDelimiter("");
      FAIL();
    } catch (const platform::NamedException& e) {
      EXPECT_EQ(e.name(), "NSInvalidArgumentException");
      EXPECT_EQ(e.reason(), start ? "Invalid tagStartDelimiter:" : "Invalid tagEndDelimiter:");
    }
  }
  // A null base context is refused by the configuration and by a compiled template alike.
  EXPECT_THROW(MustacheConfiguration::configuration()->setBaseContext(nullptr), platform::NamedException);
  EXPECT_THROW(t->setBaseContext(nullptr), platform::NamedException);
}

TEST(MustacheTemplateRepository, ConfigurationBaseContext) {
  auto repository = MustacheTemplateRepository::templateRepository();
  auto configuration = MustacheConfiguration::configuration();
  // Extending adds to the base context without replacing it: "app" resolves and the uppercase
  // filter is still found.
  configuration->extendBaseContextWithObject(Value(Dictionary{{"app", "Ysportal"}}));
  repository->setConfiguration(*configuration);
  auto t = repository->templateFromString("{{app}} {{uppercase(app)}}", nullptr);
  EXPECT_EQ(*t->renderObject(Value()), "Ysportal YSPORTAL");
  auto bare = MustacheTemplateRepository::templateRepository();
  auto plain = MustacheConfiguration::configuration();
  // Replaces the base context with a bare one, which has no standard library and therefore no
  // uppercase filter.
  plain->setBaseContext(MustacheContext::context());
  bare->setConfiguration(*plain);
  platform::ErrorPtr error;
  // Compilation succeeds, since the result is used at once. A missing filter is discovered during
  // rendering.
  EXPECT_FALSE(bare->templateFromString("{{uppercase(x)}}", nullptr)->renderObject(Value(), &error));
  EXPECT_EQ(error->localizedDescription(), "Missing filter in tag `{{uppercase(x)}}` at line 1");
}

}  // namespace
