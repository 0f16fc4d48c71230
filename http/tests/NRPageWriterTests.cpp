// The archiver's page writer against libxml2's own HTML serialiser: the same
// bytes for a table of pages, as parsed and with new values put into their
// references, and Unsupported where it does not write as libxml2 would.

#include <gtest/gtest.h>
#include <libxml/HTMLparser.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "http/NRWebPageRequest/NRPageWriter.h"

using nr_internal::NRPageValue;
using nr_internal::NRPageValues;
using nr_internal::NRPageWriteResult;
using nr_internal::writeHTMLPage;

namespace {

// A null encoding leaves the choice to the page's own meta and to libxml2. The length is passed
// on, so a page may hold zero bytes, as the UTF-16 case does. The result can be null and otherwise
// belongs to the caller, who frees it with xmlFreeDoc.
htmlDocPtr parse(const std::string& html, const char* encoding) {
  return htmlReadMemory(html.data(), static_cast<int>(html.size()), "", encoding,
                        HTML_PARSE_NONET | HTML_PARSE_NOWARNING | HTML_PARSE_NOERROR);
}

// Gives the bytes the page writer is measured against. No encoding is named here, so libxml2
// settles it for the document by itself.
std::string serialised(xmlDocPtr doc) {
  xmlBufferPtr buffer = xmlBufferCreate();
  xmlSaveCtxtPtr context = xmlSaveToBuffer(buffer, nullptr, XML_SAVE_NO_DECL);
  xmlSaveDoc(context, doc);
  // Closing flushes what the context still holds into the buffer. Read any earlier, the text could
  // be cut short.
  xmlSaveClose(context);
  std::string out(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                  static_cast<size_t>(xmlBufferLength(buffer)));
  xmlBufferFree(buffer);
  return out;
}

// The nodes of the expression, first to last.
std::vector<xmlNodePtr> nodesOf(xmlDocPtr doc, const char* expression) {
  // The pointers are borrowed from the document and are good until it is freed; freeing the XPath
  // result leaves the nodes alone. The same expression on two equal trees gives the same order, so
  // callers can pair the nodes by index.
  std::vector<xmlNodePtr> nodes;
  xmlXPathContextPtr context = xmlXPathNewContext(doc);
  xmlXPathObjectPtr result = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression), context);
  // A failed evaluation or an empty node set gives an empty vector.
  for (int i = 0; result && result->nodesetval && i < result->nodesetval->nodeNr; ++i)
    nodes.push_back(result->nodesetval->nodeTab[i]);
  xmlXPathFreeObject(result);
  xmlXPathFreeContext(context);
  return nodes;
}

// The value put in as the archiver's earlier writer did: into the document,
// read for entity references, so "&" goes in escaped.
void setInDocument(xmlNodePtr node, const std::string& value) {
  // Without the escaping, the "&{z}" in one of the test values would be read as the start of a
  // reference. The node takes its own copy, so the escaped string is freed here.
  xmlChar* escaped = xmlEncodeSpecialChars(node->doc, reinterpret_cast<const xmlChar*>(value.c_str()));
  xmlNodeSetContent(node, escaped);
  xmlFree(escaped);
}

// When the sink fails, the text holds just the runs taken until then.
struct Written {
  NRPageWriteResult result;
  std::string text;
};

// Runs the page writer into a string. The sink takes failAfter runs and refuses the next one; with
// the default it does not refuse.
Written written(xmlDocPtr doc, const NRPageValues& values, size_t failAfter = SIZE_MAX) {
  Written out{NRPageWriteResult::Written, {}};
  size_t calls = 0;
  out.result = writeHTMLPage(doc, values, [&](std::string_view run) {
    // Counted before the comparison: with failAfter 2, runs 1 and 2 are appended and run 3 returns
    // false.
    if (++calls > failAfter) return false;
    out.text.append(run);
    return true;
  });
  return out;
}

// A fixed pattern, the same in every run: 7, 138, then 269, which wraps to 13. As 131 is odd, 256
// bytes in a row hold each byte value once.
platform::Data bytes(size_t size) {
  std::vector<uint8_t> b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
  return platform::Data(std::move(b));
}

struct Page {
  const char* html;
  const char* encoding;  // as the server named it; none lets the page say
};

// All of these must come out as Written; Unsupported is a failure here, unlike for the generated
// pages. Between them they have pages with and without a doctype, unclosed tags, comments outside
// the root, raw text in script and style, and attributes with quotes, spaces and entities.
const Page kPages[] = {
    {"<html><head><title>Gjendebu</title></head><body><img src=\"a.png\"></body></html>", nullptr},
    {"<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>T \xc3\xa9</title></head><body>\xc3\xa6\xc3\xb8</body>"
     "</html>",
     nullptr},
    {"<html><head><title>x</title></head><body>Bukkel\xc3\xa6gret \xe2\x98\x83 \xf0\x9f\x98\x80 &nbsp;</body></html>",
     "UTF-8"},
    {"<p>no head \xc3\xa9 \xe2\x98\x83 \xf0\x9f\x98\x80 &copy; &#128512; &unknown;</p>", nullptr},
    {"<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\">"
     "<html><body><p>a<br>b &amp; c &lt;d&gt;<img src=\" a b.png?x=1&amp;y=\xc3\xa9\" alt=\"q&quot;x\" title=''>"
     "<input checked type=checkbox disabled=\"disabled\"><ul><li>1<li>2</ul><div><div>x</div><div>y</div></div>"
     "<script>if (a<b && c>d) x=\"&amp;\";</script><style>a > b { c: url(\"&amp;\") }</style></body></html>",
     nullptr},
    {"<html><body><a href=\"x&{y};z\" title=\"<!-- k -->\" name=\" a b\" data-x=\"a'b\" data-y=\"a'b&quot;c\">t</a>"
     "<pre>\nx</pre><textarea></textarea><p></p><div></div><br/><table><td></td></table><foo:bar x=\"1\">y</foo:bar>"
     "<SPAN CLASS=x>z</SPAN><form action=\"/s p\"><select><option selected value=1>x</select></form></body></html>",
     nullptr},
    {"<!-- before --><html><body style=\"background: url('a.png')\"><embed src=\"x.swf\"><!--in-->"
     "<?pi x?><iframe src=\"f.html\"></iframe></body></html><!-- after -->",
     "UTF-8"},
    {"<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\"><link rel=stylesheet "
     "href=\"s.css\"></head><body><video poster=p.png><source src=v.mp4></video><audio src=\"s.mp3\"></audio>"
     "\t\r\n</body></html>",
     nullptr},
};

// Every reference the archiver may give a new value, and values of each kind.
constexpr const char* kReferences = "//img/@src|//link/@href|//a/@href|//style|//*/@style|//source/@src|//audio/@src";

// A value is a list of parts, each a text followed by data that may be empty. The third one sets
// quotes, "&", angle brackets and a comment mark around its data, where escaping matters. By
// base64's groups of three, 4000, 7 and 1 bytes leave one over and 5 leaves two, so both kinds of
// padding occur. The last value is empty altogether.
std::vector<NRPageValue> kindsOfValue() {
  return {
      {{"data:image/png;base64,", bytes(4000)}},
      {{"../Library/Caches/a b/\xc3\xa9 #1.png", {}}},
      {{"background: url( '", bytes(5)}, {"' ) & \"x\" <y> url(", bytes(7)}, {"); &{z} <!-- k -->", {}}},
      {{"data:text/plain; charset=\"x\";base64,", bytes(1)}},
      {{"", {}}},
  };
}

TEST(NRPageWriter, WritesWhatTheLibrarysSerialiserWrites) {
  for (const auto& page : kPages) {
    // Parsed twice, so that nothing one side does to its tree can reach the other's output.
    htmlDocPtr ours = parse(page.html, page.encoding);
    htmlDocPtr theirs = parse(page.html, page.encoding);
    ASSERT_TRUE(ours && theirs) << page.html;
    auto out = written(ours, {});
    EXPECT_EQ(out.result, NRPageWriteResult::Written) << page.html;
    EXPECT_EQ(out.text, serialised(theirs)) << page.html;
    xmlFreeDoc(ours);
    xmlFreeDoc(theirs);
  }
}

TEST(NRPageWriter, WritesNewValuesAsTheyWouldBeWrittenInTheDocument) {
  const auto kinds = kindsOfValue();
  for (const auto& page : kPages) {
    // Shifts the kinds by one on each pass, so over the five passes each reference gets each kind.
    // With first 3, node 4 gets kind 7 % 5 = 2.
    for (size_t first = 0; first < kinds.size(); ++first) {
      htmlDocPtr ours = parse(page.html, page.encoding);
      htmlDocPtr theirs = parse(page.html, page.encoding);
      auto ourNodes = nodesOf(ours, kReferences);
      auto theirNodes = nodesOf(theirs, kReferences);
      // The nodes are paired by index below, so the test cannot go on if the counts differ.
      ASSERT_EQ(ourNodes.size(), theirNodes.size());
      NRPageValues values;
      for (size_t i = 0; i < ourNodes.size(); ++i) {
        const NRPageValue& value = kinds[(first + i) % kinds.size()];
        // Our tree is left as parsed: the new value goes to the writer beside it, keyed by the
        // node's address. The other tree gets the expanded value put into the node itself. The
        // document has to live until the writer is done with these keys.
        values[ourNodes[i]] = value;
        setInDocument(theirNodes[i], nr_internal::expandedPageValue(value));
      }
      auto out = written(ours, values);
      EXPECT_EQ(out.result, NRPageWriteResult::Written) << page.html;
      EXPECT_EQ(out.text, serialised(theirs)) << page.html << " values from " << first;
      xmlFreeDoc(ours);
      xmlFreeDoc(theirs);
    }
  }
}

// A page made of pieces that libxml2 treats each its own way, in a random
// order and nesting (broken markup included).
std::string generatedPage(std::mt19937& rng) {
  // Many pieces open or close only one side of an element, so random runs of them give stray end
  // tags and elements left open. The pieces are picked by index: adding, removing or moving one
  // changes the pages that a given seed produces.
  static const char* const kPieces[] = {
      "<p>",
      "</p>",
      "<div>",
      "</div>",
      "<br>",
      "<ul><li>",
      "<li>",
      "</ul>",
      "<table><tr><td>",
      "</td></tr></table>",
      "<pre>\n",
      "</pre>",
      "<select><option selected>",
      "</select>",
      "<span>",
      "</span>",
      "<x-y>",
      "</x-y>",
      "<foo:bar>",
      "</foo:bar>",
      "<head>",
      "<title>",
      "</title>",
      "<body>",
      "<html>",
      "</body>",
      "</html>",
      "<script>if (a < b && c > d) x = '&amp;';</script>",
      "<style>a > b { c: url(x.png) }</style>",
      "<textarea>",
      "</textarea>",
      "<!-- note -->",
      "<?pi data?>",
      "&copy;",
      "&#128512;",
      "&unknown;",
      "&amp;",
      "&nbsp;",
      "text ",
      "Bukkel\xc3\xa6gret ",
      "\xe2\x98\x83",
      " \t\n",
      "&lt;tag&gt;",
      "a & b < c > d",
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">",
      "<meta charset=\"utf-8\">",
      "<link rel=stylesheet href=\" s p.css\">",
      "<iframe src=\"f.html\"></iframe>",
      "<embed src=\"e.swf\">",
      "<input checked disabled=\"disabled\" value=\"a'b\">",
      "<a href=\"x&{y};z\" name=\" n m\">",
      "<a href='q\"r'>",
      "</a>",
      "<img src=\"\xc3\xa9.png\" alt=\"\">",
      "<img src=\"a.png\" title>",
      "<div style=\"background: url('b.png')\" title=\"<!-- k -->\">",
      "<form action=\"/s p?a=1&amp;b=2\">",
      "</form>",
      "<audio src=\"s.mp3\"></audio>",
      "<video poster=\"p.png\"><source src=\"v.mp4\"></video>",
      "<p title=\"a'b&quot;c\" class=x>",
      "<",
      ">",
      "&",
      "\"",
  };
  static const char* const kStarts[] = {"", "<!DOCTYPE html>", "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\">",
                                        "<!-- first -->"};
  // The standard fixes the output of mt19937, and a plain remainder keeps the picks the same on
  // every platform, which the library's distributions do not promise.
  std::string page = kStarts[rng() % std::size(kStarts)];
  // Between 1 and 40 pieces: a remainder of 0 gives one, 39 gives forty.
  for (size_t n = 1 + rng() % 40; n > 0; --n) page += kPieces[rng() % std::size(kPieces)];
  return page;
}

TEST(NRPageWriter, GeneratedPagesComeOutAlike) {
  // The fixed seed gives the same pages in every run, so a failing page comes back. All draws
  // share this one generator, and an extra draw anywhere shifts everything after it.
  std::mt19937 rng(2026);
  const auto kinds = kindsOfValue();
  int compared = 0;
  for (int round = 0; round < 400; ++round) {
    const std::string html = generatedPage(rng);
    const char* encoding = rng() % 2 ? "UTF-8" : nullptr;
    htmlDocPtr ours = parse(html, encoding);
    htmlDocPtr theirs = parse(html, encoding);
    // One of the two may be null here; xmlFreeDoc takes null and does nothing.
    if (!ours || !theirs) {
      xmlFreeDoc(ours);
      xmlFreeDoc(theirs);
      continue;
    }
    auto ourNodes = nodesOf(ours, kReferences);
    auto theirNodes = nodesOf(theirs, kReferences);
    ASSERT_EQ(ourNodes.size(), theirNodes.size());
    NRPageValues values;
    for (size_t i = 0; i < ourNodes.size(); ++i) {
      // About one reference in three is skipped, so written pages mix new values with parsed ones.
      if (rng() % 3 == 0) continue;  // some keep their own value
      const NRPageValue& value = kinds[rng() % kinds.size()];
      values[ourNodes[i]] = value;
      setInDocument(theirNodes[i], nr_internal::expandedPageValue(value));
    }
    auto out = written(ours, values);
    // Unsupported is allowed here, but such a page does not count as compared. Any other result
    // must be Written with equal text.
    if (out.result != NRPageWriteResult::Unsupported) {
      EXPECT_EQ(out.result, NRPageWriteResult::Written) << html;
      EXPECT_EQ(out.text, serialised(theirs)) << html;
      ++compared;
    }
    xmlFreeDoc(ours);
    xmlFreeDoc(theirs);
  }
  // Keeps the test from passing because the writer turned most pages down: of 400 rounds, at most
  // 49 may go without a comparison.
  EXPECT_GT(compared, 350);  // left to the library: pages whose own meta names another encoding
}

// The archiver's fixture site's pages, as they are.
TEST(NRPageWriter, TheFixturePagesComeOutAlike) {
  // Counted so that a folder without pages fails the test instead of passing with nothing
  // compared. The path is relative, so the test has to run from the directory that holds tests/.
  size_t pages = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator("tests/fixtures/webpage")) {
    if (e.path().extension() != ".html") continue;
    // Binary mode hands the parser the bytes as stored, line ends included.
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    htmlDocPtr ours = parse(text.str(), nullptr);
    htmlDocPtr theirs = parse(text.str(), nullptr);
    auto out = written(ours, {});
    EXPECT_EQ(out.result, NRPageWriteResult::Written) << e.path();
    EXPECT_EQ(out.text, serialised(theirs)) << e.path();
    xmlFreeDoc(ours);
    xmlFreeDoc(theirs);
    ++pages;
  }
  EXPECT_GT(pages, 0u);
}

TEST(NRPageWriter, LargeValuesGoOutWholeAcrossManyRuns) {
  htmlDocPtr ours = parse("<html><body><img src=\"a.png\"><img src=\"b.png\"></body></html>", "UTF-8");
  htmlDocPtr theirs = parse("<html><body><img src=\"a.png\"><img src=\"b.png\"></body></html>", "UTF-8");
  const NRPageValue big{{"data:image/png;base64,", bytes(1 << 20)}};
  // 196609 bytes, one more than a multiple of both three and 64 KiB. In base64 the first 196608
  // bytes make 262144 characters, and the last byte makes a padded group of its own.
  const NRPageValue odd{{"data:image/png;base64,", bytes((3 << 16) + 1)}};
  auto ourNodes = nodesOf(ours, "//img/@src");
  auto theirNodes = nodesOf(theirs, "//img/@src");
  setInDocument(theirNodes[0], nr_internal::expandedPageValue(big));
  setInDocument(theirNodes[1], nr_internal::expandedPageValue(odd));
  auto out = written(ours, {{ourNodes[0], big}, {ourNodes[1], odd}});
  EXPECT_EQ(out.result, NRPageWriteResult::Written);
  // Compared inside EXPECT_TRUE, so a mismatch does not print both texts, each over a megabyte
  // long.
  EXPECT_TRUE(out.text == serialised(theirs));
  xmlFreeDoc(ours);
  xmlFreeDoc(theirs);
}

TEST(NRPageWriter, LeavesToTheLibraryWhatItDoesNotWriteAlikeAndStopsWhenTheSinkFails) {
  // The encoding comes from a different place in each case: named by the caller, named only by the
  // page's own meta, and a two-byte one named by the caller.
  struct Case {
    const char* html;
    const char* encoding;
    NRPageWriteResult expected;
  } cases[] = {
      {"<html><body>\xe9</body></html>", "ISO-8859-1", NRPageWriteResult::Unsupported},
      {"<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-2\"></head>"
       "<body>x</body></html>",
       nullptr, NRPageWriteResult::Unsupported},
      {"<html><body>x</body></html>", "UTF-16LE", NRPageWriteResult::Unsupported},
  };
  for (const auto& c : cases) {
    std::string html = c.html;
    // A string_view cannot be made from a null pointer, and the second case names no encoding.
    if (std::string_view(c.encoding ? c.encoding : "") == "UTF-16LE") {
      std::string wide;
      // Puts a zero byte after each character, which is UTF-16LE for ASCII text: "<" becomes 3C
      // 00. The characters of this case are all ASCII.
      for (char ch : html) wide.append({ch, '\0'});
      html = wide;
    }
    htmlDocPtr doc = parse(html, c.encoding);
    ASSERT_TRUE(doc) << c.html;
    EXPECT_EQ(written(doc, {}).result, c.expected) << c.html;
    xmlFreeDoc(doc);
  }
  htmlDocPtr doc = parse("<html><body><img src=\"a.png\"></body></html>", "UTF-8");
  auto src = nodesOf(doc, "//img/@src");
  // The sink takes two runs and refuses the third. The value is a megabyte so that the page needs
  // more than two runs; a short page might be out before the sink ever refuses.
  auto out = written(doc, {{src[0], {{"data:image/png;base64,", bytes(1 << 20)}}}}, 2);
  EXPECT_EQ(out.result, NRPageWriteResult::SinkFailed);
  xmlFreeDoc(doc);
}

}  // namespace
