/*
 * Checks XMLParser by turning its delegate calls into lines of text and comparing them with the
 * lines expected. Recorder gathers characters until the next element, error or end of the
 * document, so the pieces in which text arrives do not show. run() reads one document and hands
 * back its recorder; outcome() puts events, result, error code and stopping place into one string,
 * so that two readings can be compared whole. The tests go from plain events, namespaces and
 * encodings to errors, aborts, outside entities, runaway expansion and state left between
 * documents.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/core/Format.h"
#include "platform/files/FileManager.h"
#include "platform/formats/XMLParser.h"
#include "testsupport/TempDir.h"

using namespace platform;

namespace {

// Writes every event as one line.
class Recorder : public XMLParserDelegate {
 public:
  std::vector<std::string> events;
  std::string text;  // characters since the last element event
  ErrorPtr error;
  // Compared with the name the parser gives, which has no prefix when namespaces are processed.
  // Empty means no abort, since no element has an empty name.
  std::string abortAt;

  // Must run before another event is pushed, or the text would be listed after an event that it
  // preceded. Empty text gives no line; text of blanks alone does.
  void flush() {
    if (!text.empty()) events.push_back("text:" + text);
    text.clear();
  }
  void parserDidStartDocument(XMLParser&) override { events.push_back("start-document"); }
  void parserDidEndDocument(XMLParser&) override {
    flush();
    events.push_back("end-document");
  }
  void parserDidStartElement(XMLParser& parser, const std::string& name, const std::string& uri,
                             const std::string& qname, const Dictionary& attributes) override {
    flush();
    std::string e = "start:" + name;
    // Left out when empty, so a line without uri= or qname= shows that the parser gave none.
    if (!uri.empty()) e += " uri=" + uri;
    if (!qname.empty()) e += " qname=" + qname;
    for (const auto& [k, v] : attributes) e += " " + k + "=" + std::string(v.stringView());
    events.push_back(e);
    // The event is already recorded, so the element that triggers the abort is still in the list.
    if (name == abortAt) parser.abortParsing();
  }
  void parserDidEndElement(XMLParser&, const std::string& name, const std::string&, const std::string&) override {
    flush();
    events.push_back("end:" + name);
  }
  // Appends because one stretch of text may come in several calls, for example around an entity.
  void parserFoundCharacters(XMLParser&, std::string_view chars) override { text += chars; }
  void parserParseErrorOccurred(XMLParser&, const ErrorPtr& e) override {
    flush();
    error = e;
    events.push_back("error");
  }
};

// Reads xml once with a fresh parser and recorder. The result of parse() goes to ok only when a
// pointer is given; the parser is gone on return, so tests that need its error object build their
// own.
std::shared_ptr<Recorder> run(const std::string& xml, bool namespaces = false, bool* ok = nullptr,
                              const std::string& abortAt = {}) {
  auto recorder = std::make_shared<Recorder>();
  recorder->abortAt = abortAt;
  XMLParser parser(Data::fromString(xml));
  parser.setDelegate(recorder);
  parser.setShouldProcessNamespaces(namespaces);
  bool result = parser.parse();
  if (ok) *ok = result;
  return recorder;
}

}  // namespace

// The document is in ISO-8859-1, while events are in UTF-8: the byte E5 and the reference &#229;
// are the same letter, and both come out as C3 A5. Entities are resolved in attributes as in text,
// CDATA arrives as ordinary characters, and the empty element gives both a start and an end.
TEST(XMLParser, EventsOfASmallDocument) {
  bool ok;
  auto r =
      run("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
          "<!DOCTYPE sok [ <!ENTITY land \"Noreg\"> ]>\n"
          "<sok antall=\"2\" merk=\"a &amp; b &land; &#229;\">"
          "<stedsnavn><nord>59.91</nord><navn>Fl\xE5m &lt;&gt; &land;</navn></stedsnavn>"
          "<tom/><![CDATA[<raw>]]></sok>",
          false, &ok);
  EXPECT_TRUE(ok);
  std::vector<std::string> expected = {
      "start-document",  "start:sok antall=2 merk=a & b Noreg \xC3\xA5",
      "start:stedsnavn", "start:nord",
      "text:59.91",      "end:nord",
      "start:navn",      "text:Fl\xC3\xA5m <> Noreg",
      "end:navn",        "end:stedsnavn",
      "start:tom",       "end:tom",
      "text:<raw>",      "end:sok",
      "end-document",
  };
  EXPECT_EQ(r->events, expected);
}

TEST(XMLParser, Namespaces) {
  const char* xml = "<s:Body xmlns:s=\"urn:x\" s:a=\"1\"><Item/></s:Body>";
  auto plain = run(xml);
  // Index 1, because start-document is at 0. With namespaces off the prefix stays in the name, uri
  // and qname are empty, and the xmlns declaration is not among the attributes.
  EXPECT_EQ(plain->events[1], "start:s:Body s:a=1");
  auto ns = run(xml, true);
  // With namespaces on the element name loses its prefix, but the attribute key s:a keeps its own.
  EXPECT_EQ(ns->events[1], "start:Body uri=urn:x qname=s:Body s:a=1");
  // There is no default namespace, so Item has a qname but no uri.
  EXPECT_EQ(ns->events[2], "start:Item qname=Item");
}

// Documents longer than the reader takes in at a time, with letters beyond
// ASCII well after the first line: read to the end in each encoding, and a
// cut one still ends in an error.
TEST(XMLParser, LongDocumentsAreReadToTheirEndInEachEncoding) {
  constexpr int kHits = 300;
  auto name = [](int i) { return format("Fjellstue nr. %d p\u00E5 \u00C5lfjell", i); };
  std::string utf8 = "<liste>";
  for (int i = 0; i < kHits; ++i) utf8 += "<stedsnavn><navn>" + name(i) + "</navn></stedsnavn>";
  utf8 += "</liste>";
  // Every letter here is below U+0100: one byte each in ISO-8859-1, two in UTF-16.
  auto latin1 = [](const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
      const auto b = static_cast<unsigned char>(in[i]);
      // C3 leads the two-byte UTF-8 form of U+00C0 to U+00FF, and the second byte plus 0x40 is the
      // ISO-8859-1 byte: C3 A5 gives E5. The increment skips that second byte. Letters with
      // another lead byte would be copied undecoded, so the test names must stay in this range.
      if (b == 0xC3) {
        out += static_cast<char>(static_cast<unsigned char>(in[++i]) + 0x40);
      } else {
        out += in[i];
      }
    }
    return out;
  };
  auto utf16le = [&](const std::string& in) {
    // The byte order mark FF FE says little-endian. ISO-8859-1 bytes equal the first 256 code
    // points, so each one followed by a zero byte is its UTF-16 unit.
    std::string out = "\xFF\xFE";
    for (char c : latin1(in)) {
      out += c;
      out += '\0';
    }
    return out;
  };
  const struct {
    const char* what;
    std::string xml;
  } cases[] = {
      {"UTF-8 undeclared", utf8},
      {"UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + utf8},
      {"ISO-8859-1", latin1("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n" + utf8)},
      {"UTF-16", utf16le("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n" + utf8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The shortest case, ISO-8859-1, has about 19,000 bytes against the 16,384 asked for here;
    // lowering kHits much would fail this.
    ASSERT_GT(c.xml.size(), 4u * 4096);
    bool ok = false;
    auto r = run(c.xml, false, &ok);
    EXPECT_TRUE(ok);
    size_t hits = 0;
    for (const auto& e : r->events) hits += e == "start:stedsnavn";
    EXPECT_EQ(hits, size_t{kHits});
    // Keeps the unsigned index size() - 5 below from wrapping round.
    ASSERT_GE(r->events.size(), 6u);
    // The last five events are the text, the ends of navn, stedsnavn and liste, and end-document,
    // so the text is fifth from the end.
    EXPECT_EQ(r->events[r->events.size() - 5], "text:" + name(kHits - 1));
    EXPECT_EQ(r->events[r->events.size() - 2], "end:liste");
    EXPECT_EQ(r->events.back(), "end-document");

    // Cut inside the last name: what came before is told, then the error.
    const size_t cut = c.xml.rfind(c.what == std::string("UTF-16") ? std::string("n\0r\0.\0", 6) : "nr.");
    // The UTF-16 pattern is given its length of 6 because a C string would end at its first zero
    // byte.
    ASSERT_NE(cut, std::string::npos);
    // The cut comes after the last stedsnavn has been opened, so all 300 starts are still
    // expected.
    auto cutShort = run(c.xml.substr(0, cut), false, &ok);
    EXPECT_FALSE(ok);
    hits = 0;
    for (const auto& e : cutShort->events) hits += e == "start:stedsnavn";
    EXPECT_EQ(hits, size_t{kHits});
    EXPECT_EQ(cutShort->events.back(), "error");
  }
}

// Names of every length, one after the other, reach the delegate as written.
TEST(XMLParser, EachElementIsToldItsOwnNames) {
  // One-letter names follow a long one, so letters left over from the long name would show up in a
  // or b.
  const char* xml =
      "<s:Svar xmlns:s=\"urn:x\" xmlns:t=\"urn:ein-mykje-lengre-adresse\"><t:ein_svaert_langt_elementnamn>"
      "<a/></t:ein_svaert_langt_elementnamn><b/></s:Svar>";
  const std::vector<std::string> plain = {"start-document", "start:s:Svar", "start:t:ein_svaert_langt_elementnamn",
                                          "start:a",        "end:a",        "end:t:ein_svaert_langt_elementnamn",
                                          "start:b",        "end:b",        "end:s:Svar",
                                          "end-document"};
  EXPECT_EQ(run(xml)->events, plain);
  const std::vector<std::string> ns = {
      "start-document",
      "start:Svar uri=urn:x qname=s:Svar",
      "start:ein_svaert_langt_elementnamn uri=urn:ein-mykje-lengre-adresse qname=t:ein_svaert_langt_elementnamn",
      "start:a qname=a",
      "end:a",
      "end:ein_svaert_langt_elementnamn",
      "start:b qname=b",
      "end:b",
      "end:Svar",
      "end-document"};
  EXPECT_EQ(run(xml, true)->events, ns);
}

TEST(XMLParser, MalformedDocumentsReportOneErrorAndStop) {
  const struct {
    const char* xml;
    long code;
  } cases[] = {
      {"<a><b></a>", 76},     // mismatched tag
      {"<a>", 77},            // premature end
      {"", 4},                // empty
      {"<a>&nope;</a>", 26},  // undeclared entity
      {"<a x=1/>", 39},       // attribute value without quotes
      {"<a></a><b/>", 5},     // extra content after the document
  };
  for (const auto& c : cases) {
    bool ok = true;
    auto recorder = std::make_shared<Recorder>();
    // Built here instead of through run(), because the error object is read from the parser
    // afterwards.
    XMLParser parser(Data::fromString(c.xml));
    parser.setDelegate(recorder);
    ok = parser.parse();
    EXPECT_FALSE(ok) << c.xml;
    ASSERT_TRUE(parser.parserError()) << c.xml;
    EXPECT_EQ(parser.parserError()->domain(), "NSXMLParserErrorDomain");
    EXPECT_EQ(parser.parserError()->code(), c.code) << c.xml << " " << parser.parserError()->localizedDescription();
    size_t errors = 0;
    for (const auto& e : recorder->events) errors += e == "error";
    // The error must reach the delegate exactly once, even for the empty document.
    EXPECT_EQ(errors, 1u) << c.xml;
    EXPECT_EQ(recorder->events.back(), "error") << c.xml;  // nothing after the error
  }
}

TEST(XMLParser, NeverFetchesExternalEntitiesOrDTDs) {
  testsupport::TempDir dir;
  std::string secret = dir.file("secret.txt").string();
  ASSERT_TRUE(FileManager::writeFile(secret, std::string_view("TOP SECRET"), false));

  // A listening socket on the loopback: any fetch would connect to it.
  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  // The port in addr was 0, so bind picked a free one and getsockname has just filled it in.
  int port = ntohs(addr.sin_port);
  ::fcntl(server, F_SETFL, O_NONBLOCK);

  // Four ways to point outside: the DTD itself, a file entity, a web entity and a parameter entity
  // that is used at once. The %% comes out of format as a single %, %@ takes the path and each %d
  // the port.
  std::string xml = format(
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE r SYSTEM \"http://127.0.0.1:%d/r.dtd\" [\n"
      "  <!ENTITY file SYSTEM \"file://%@\">\n"
      "  <!ENTITY web SYSTEM \"http://127.0.0.1:%d/e.xml\">\n"
      "  <!ENTITY %% pe SYSTEM \"http://127.0.0.1:%d/p.dtd\"> %%pe;\n"
      "]>\n"
      "<r>[&file;][&web;]</r>",
      port, secret, port, port);
  bool ok = false;
  auto r = run(xml, false, &ok);
  std::string all;
  for (const auto& e : r->events) all += e + "\n";
  // Whether the parse succeeds is left open; what counts is that the file's text is in no event.
  EXPECT_EQ(all.find("TOP SECRET"), std::string::npos) << all;
  // Shows that reading got as far as the root element, so the missing text is not due to a stop in
  // the DTD.
  EXPECT_NE(all.find("start:r"), std::string::npos) << all;
  // Nobody connected.
  int client = ::accept(server, nullptr, nullptr);
  // The socket does not block, so accept fails at once when no connection is waiting in the
  // backlog.
  EXPECT_LT(client, 0);
  if (client >= 0) ::close(client);
  ::close(server);
}

TEST(XMLParser, AbortStopsWithoutAnErrorCallback) {
  bool ok = true;
  auto r = run("<a><b/><c/></a>", false, &ok, "b");
  EXPECT_FALSE(ok);
  // Start of b is recorded before the abort; no end, error or end-document follows it.
  EXPECT_EQ(r->events, (std::vector<std::string>{"start-document", "start:a", "start:b"}));
}

TEST(XMLParser, AbortReportsItsCode) {
  auto recorder = std::make_shared<Recorder>();
  recorder->abortAt = "a";
  XMLParser parser(Data::fromString("<a/>"));
  parser.setDelegate(recorder);
  EXPECT_FALSE(parser.parse());
  // The delegate hears of no error on an abort, yet the parser itself still holds one.
  ASSERT_TRUE(parser.parserError());
  EXPECT_EQ(parser.parserError()->code(), XMLParser::kDelegateAbortedParseError);
  EXPECT_FALSE(parser.parse());  // a parser reads its document once
}

TEST(XMLParser, EntityExpansionBombIsRefused) {
  // Each entity is ten of the one before. With a0 at 10 characters, a1 is 100 and a11 would be
  // 10^12, from a document of very modest size.
  std::string xml = "<?xml version=\"1.0\"?><!DOCTYPE b [<!ENTITY a0 \"xxxxxxxxxx\">";
  for (int i = 1; i < 12; ++i) {
    xml += format("<!ENTITY a%d \"", i);
    for (int k = 0; k < 10; ++k) xml += format("&a%d;", i - 1);
    xml += "\">";
  }
  xml += "]><b>&a11;</b>";
  bool ok = true;
  auto r = run(xml, false, &ok);
  EXPECT_FALSE(ok);
  size_t total = 0;
  for (const auto& e : r->events) total += e.size();
  // Some text may be delivered before the refusal; the bound is 100 MiB over all events.
  EXPECT_LT(total, size_t(100) << 20);
}

namespace {

// What reading a document gives, in one text: its events, result, error
// code and where the reader stopped.
std::string outcome(const std::string& xml, bool namespaces = false, const std::string& abortAt = {},
                    const std::string& nested = {}) {
  // Reads `nested` from inside the call for an element named "inner".
  class Nesting : public Recorder {
   public:
    std::string nested, nestedOutcome;
    void parserDidStartElement(XMLParser& parser, const std::string& name, const std::string& uri,
                               const std::string& qname, const Dictionary& attributes) override {
      Recorder::parserDidStartElement(parser, name, uri, qname, attributes);
      // Runs a second parser on the same thread while the outer one is still inside its callback.
      // The inner call is given no nested document of its own, so the nesting cannot go on without
      // end.
      if (name == "inner") nestedOutcome = outcome(nested);
    }
  };
  auto recorder = std::make_shared<Nesting>();
  recorder->abortAt = abortAt;
  recorder->nested = nested;
  XMLParser parser(Data::fromString(xml));
  parser.setDelegate(recorder);
  parser.setShouldProcessNamespaces(namespaces);
  const bool ok = parser.parse();
  // A code of 0 stands for no error. The position is read after parse() has returned, so it tells
  // where reading ended.
  std::string all = format("ok=%d code=%ld at %ld:%ld\n", ok, parser.parserError() ? parser.parserError()->code() : 0,
                           parser.lineNumber(), parser.columnNumber());
  for (const auto& e : recorder->events) all += e + "\n";
  if (!recorder->nestedOutcome.empty()) all += "nested:\n" + recorder->nestedOutcome;
  return all;
}

}  // namespace

TEST(XMLParser, EachDocumentIsReadAsIfItWereTheFirst) {
  // Documents read one after another on one thread must each read as they
  // do alone on a thread of their own: nothing of one (entities, encoding,
  // errors, an abort, namespaces) may reach the next.
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("<?xml version=\"1.0\" encoding=\"UTF-16\"?><s><n>Alta</n></s>")) utf16 += {c, '\0'};
  // The order matters, as each document is chosen to show what its predecessor might leave behind.
  // The second uses &land; without declaring it, so it would succeed if the first one's entity
  // survived; the UTF-8 letter after the ISO-8859-1 document would turn into two if that encoding
  // did.
  const struct {
    const char* name;
    std::string xml;
    bool namespaces;
    std::string abortAt, nested;
  } documents[] = {
      {"entity declared", "<!DOCTYPE s [ <!ENTITY land \"Noreg\"> ]>\n<s a=\"&land;\">&land;</s>", false, "", ""},
      {"entity of the last document", "<s>&land;</s>", false, "", ""},
      {"declared encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<s>\xC5lfjell</s>", false, "", ""},
      {"no declaration", "<s>\xC3\x85lfjell</s>", false, "", ""},
      {"UTF-16", utf16, false, "", ""},
      {"cut", "<s>\n  <n>Alt", false, "", ""},
      {"after a cut one", "<s>\n  <n>Alta</n>\n</s>", false, "", ""},
      {"aborted", "<s><n>Alta</n><stop/><n>Bod\xC3\xB8</n></s>", false, "stop", ""},
      {"after an aborted one", "<s><n>Alta</n></s>", false, "", ""},
      {"namespaces", "<k:s xmlns:k=\"urn:kart\"><k:n>Alta</k:n></k:s>", true, "", ""},
      {"without namespaces", "<k:s xmlns:k=\"urn:kart\"><k:n>Alta</k:n></k:s>", false, "", ""},
      {"one read inside another", "<s><inner/><n>Alta</n></s>", false, "", "<t>&amp;<u/></t>"},
      {"after the nested one", "<s><n>Alta</n></s>", false, "", ""},
  };
  std::vector<std::string> alone;
  for (const auto& d : documents) {
    // Joined at once, so the threads run one at a time: push_back needs no lock and alone[i]
    // belongs to documents[i].
    std::thread([&] { alone.push_back(outcome(d.xml, d.namespaces, d.abortAt, d.nested)); }).join();
  }
  // The second round also puts the first document after the last.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < std::size(documents); ++i) {
      const auto& d = documents[i];
      SCOPED_TRACE(d.name);
      EXPECT_EQ(outcome(d.xml, d.namespaces, d.abortAt, d.nested), alone[i]);
    }
  }
  // Expansions counted for one document do not add up over many.
  const std::string expanding =
      "<!DOCTYPE s [ <!ENTITY a \"0123456789\"> <!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"> ]><s>&b;&b;&b;</s>";
  const std::string expected = outcome(expanding);
  // Without this, a document refused every time would compare equal and pass. Here b is 100
  // characters and the text 300, so 300 further readings expand to 90,000 characters in all.
  EXPECT_NE(expected.find("ok=1"), std::string::npos) << expected;
  for (int i = 0; i < 300; ++i) {
    const std::string again = outcome(expanding);
    if (again != expected) {
      ADD_FAILURE() << "document " << i << ":\n" << again;
      // Stops at the first difference, since later ones would only repeat the message.
      break;
    }
  }
}
