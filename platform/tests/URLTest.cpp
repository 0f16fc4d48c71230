#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/text/URL.h"

using namespace platform;

namespace {

std::string resolve(const char* reference, const char* base = "http://a/b/c/d;p?q") {
  auto b = URL::parse(base);
  auto r = URL::parse(reference, *b);
  return r ? r->absoluteString() : "<invalid>";
}

}  // namespace

TEST(URL, ResolvesTheNormalAndAbnormalExamples) {
  const struct {
    const char* reference;
    const char* expected;
  } cases[] = {
      // normal
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // abnormal
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},  // strict: a reference with a scheme stands alone
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.reference), c.expected) << c.reference;
  // A base without a path gains "/" for a relative path.
  EXPECT_EQ(resolve("x", "http://h"), "http://h/x");
}

TEST(URL, Components) {
  auto url = URL::parse("HTTP://us%40er:p%3Ass@Example.org:8080/a%20b/c.PHP/?q=1&r=%2F#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "HTTP");
  EXPECT_EQ(url->user(), "us@er");
  EXPECT_EQ(url->password(), "p:ss");
  EXPECT_EQ(url->host(), "Example.org");
  EXPECT_EQ(url->port(), 8080);
  EXPECT_EQ(url->percentEncodedPath(), "/a%20b/c.PHP/");
  EXPECT_EQ(url->path(), "/a b/c.PHP");
  EXPECT_EQ(url->lastPathComponent(), "c.PHP");
  EXPECT_EQ(url->pathExtension(), "PHP");
  EXPECT_EQ(url->query(), "q=1&r=%2F");
  EXPECT_EQ(url->fragment(), "frag");
  EXPECT_EQ(url->resourceSpecifier(), "//us%40er:p%3Ass@Example.org:8080/a%20b/c.PHP/?q=1&r=%2F#frag");

  auto v6 = URL::parse("http://[::1]:80/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host(), "::1");
  EXPECT_EQ(v6->port(), 80);

  auto bare = URL::parse("https://example.org");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->path(), "");
  EXPECT_FALSE(bare->port());
  EXPECT_FALSE(bare->query());
  EXPECT_FALSE(bare->user());
  EXPECT_EQ(URL::parse("mailto:post@example.org")->path(), "post@example.org");
  EXPECT_EQ(URL::parse("http://h/?")->query(), "");  // present but empty
}

TEST(URL, RefusesIllegalCharacters) {
  const char* bad[] = {
      "http://h/a b", "http://h/a\"b", "http://h/<a>",    "http://h/a{b}", "http://h/a|b",  "http://h/a\\b",
      "http://h/a^b", "http://h/a`b",  "http://h/%",      "http://h/%4",   "http://h/%zz",  "http://h/#a#b",
      "http://h/[a]", "http://h:80a/", "http://h:65536/", "http://[::1/",  "http://[xyz]/", "http://h/\xC3\xA5",
      "1http://h/",   "http://h/\n",   "http://ho st/",   "ht tp://h/",
  };
  for (const char* s : bad) EXPECT_FALSE(URL::parse(s)) << s;
  EXPECT_TRUE(URL::parse(""));
  EXPECT_TRUE(URL::parse("http://h/a%20b?x=%C3%A5#f"));
}

TEST(URL, PathOperations) {
  auto base = *URL::parse("http://h/dir/page.html?x=1#f");
  EXPECT_EQ(base.appendingPathComponent("a b").absoluteString(), "http://h/dir/page.html/a%20b?x=1#f");
  EXPECT_EQ(base.deletingLastPathComponent().absoluteString(), "http://h/dir/");
  EXPECT_EQ(URL::parse("http://h/a/./b/../c")->standardized().absoluteString(), "http://h/a/c");
  EXPECT_EQ(base.withoutFragment().absoluteString(), "http://h/dir/page.html?x=1");
  URL file = URL::fileURL("/tmp/a b#1.txt");
  EXPECT_EQ(file.absoluteString(), "file:///tmp/a%20b%231.txt");
  EXPECT_TRUE(file.isFileURL());
  EXPECT_EQ(file.path(), "/tmp/a b#1.txt");
}

// A relative path names a file in the current folder, never one under "/".
TEST(URL, AFileURLOfARelativePathIsTakenFromTheCurrentFolder) {
  const std::string here = std::filesystem::current_path().string();
  ASSERT_TRUE(here.starts_with("/"));
  const std::string folder = here.ends_with('/') ? here : here + '/';
  const struct {
    const char* path;
    bool isDirectory;
    std::string absolute;
  } cases[] = {
      {"tiles/a b.mbtiles", false, folder + "tiles/a b.mbtiles"},
      {"./x#1", false, folder + "./x#1"},
      {"../up", true, folder + "../up/"},
      {"", false, folder},
      {"", true, folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const URL relative = URL::fileURL(c.path, c.isDirectory);
    EXPECT_EQ(relative.absoluteString(), URL::fileURL(c.absolute, c.isDirectory).absoluteString());
    EXPECT_TRUE(relative.isFileURL());
    EXPECT_EQ(relative.path(), URL::fileURL(c.absolute).path());
  }
  EXPECT_NE(URL::fileURL("tiles/a").absoluteString(), "file:///tiles/a");
}

TEST(URL, StandardizingKeepsWhatTheDotSegmentsKeptApart) {
  struct Case {
    const char* url;
    const char* standard;
  } cases[] = {
      {"http://h/a/./b/../c", "http://h/a/c"},
      {"../s:../?x", "./s:../?x"},  // not the scheme "s"
      {"./a:b/c", "./a:b/c"},
      {"s:/.//x", "s:/.//x"},  // a path, not the authority "x"
      {"/a/..//x?q", "/.//x?q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = URL::parse(c.url);
    ASSERT_TRUE(url);
    URL standard = url->standardized();
    EXPECT_EQ(standard.absoluteString(), c.standard);
    EXPECT_EQ(standard.scheme(), url->scheme());
    EXPECT_EQ(standard.host(), url->host());
    EXPECT_EQ(standard.standardized(), standard);
  }
}

TEST(URL, PercentEscaping) {
  std::string all = "a b\"%<>[\\]^`{|}~:/?#@!$&'()*+,;=\xC3\xA5";
  // Legacy: only what is illegal in a URL; reserved characters stay.
  EXPECT_EQ(addingPercentEscapes(all), "a%20b%22%25%3C%3E%5B%5C%5D%5E%60%7B%7C%7D~:/?#@!$&'()*+,;=%C3%A5");
  // The legacy escape with extra characters, as a form body escapes a value.
  EXPECT_EQ(addingPercentEscapes("a&b=c d/e", ":/?#[]@!$ &'()*+,;=\"<>%{}|\\^~`"), "a%26b%3Dc%20d%2Fe");
  // ... or leaves one of them unescaped, as an object-store key keeps its slashes.
  EXPECT_EQ(addingPercentEscapes("/a b/c", ":/?# ", "/"), "/a%20b/c");
  EXPECT_EQ(addingPercentEscapesForQueryComponent("a b&c=d/e~f.g-h_i\xC3\xA5"), "a%20b%26c%3Dd%2Fe~f.g-h_i%C3%A5");
  // Bytes of another encoding.
  EXPECT_EQ(addingPercentEscapes("\xC3\xA5 x", kISOLatin1StringEncoding), "%E5%20x");
  EXPECT_FALSE(addingPercentEscapes("\xE2\x82\xAC", kISOLatin1StringEncoding));  // no euro sign in Latin-1

  EXPECT_EQ(removingPercentEscapes("a%20b%C3%A5+"), "a b\xC3\xA5+");
  EXPECT_EQ(removingPercentEscapes("%E5", kISOLatin1StringEncoding), "\xC3\xA5");
  EXPECT_FALSE(removingPercentEscapes("%E5"));  // not UTF-8
  EXPECT_FALSE(removingPercentEscapes("50%"));  // malformed escape
  EXPECT_FALSE(removingPercentEscapes("%G0"));
}

// A URL followed by more text reads as the whole text parsed anew, whether
// the text lengthens the query or lands elsewhere (path, fragment, or an
// escape that the join completes or breaks).
TEST(URL, FollowedByReadsAsTheWholeTextParsed) {
  const char* heads[] = {"https://h.invalid/s?navn=",
                         "https://h.invalid/s?",
                         "https://h.invalid/s",
                         "https://h.invalid/s?a#f",
                         "https://h.invalid",
                         "mailto:x?y=",
                         "//h.invalid/p?q=1",
                         "",
                         "?q=%41",
                         "https://h.invalid/s?q=%25"};
  const char* tails[] = {"",   "abc", "%C3%85", "&+?/*=:@!$'(),;", "#",   "x#y",   "a b", "%4", "%", "%zz",
                         "41", "/..", "?",      "\xC3\x85",        "[x]", "%41%42"};
  auto parts = [](const std::optional<URL>& url) {
    if (!url) return std::string("(none)");
    return url->absoluteString() + " | " + std::string(url->scheme()) + " | " + std::string(url->host()) + " | " +
           std::to_string(url->hasAuthority()) + " | " + std::string(url->percentEncodedPath()) + " | " +
           url->query().value_or("(no query)") + " | " + url->fragment().value_or("(no fragment)");
  };
  for (const char* head : heads) {
    std::optional<URL> url = URL::parse(head);
    ASSERT_TRUE(url) << head;
    for (const char* tail : tails)
      EXPECT_EQ(parts(url->followedBy(tail)), parts(URL::parse(std::string(head) + tail)))
          << "\"" << head << "\" + \"" << tail << "\"";
  }
  const std::string longTail(100000, 'a');
  EXPECT_EQ(URL::parse("https://h.invalid/s?n=")->followedBy(longTail)->query(), "n=" + longTail);
}
