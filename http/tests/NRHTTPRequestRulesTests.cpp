// The request's rule tables: Content-Type, Content-Length, the user agent,
// MIME types of files, and answers with lengths that are not plain decimals.

#include <gtest/gtest.h>

#include "http/NRHTTPRequest.h"
#include "http/tests/NRTestSupport.h"
#include "platform/device/Device.h"
#include "testsupport/HTTPTestServer.h"
#include "testsupport/TempDir.h"

using testsupport::HTTPTestResponse;

namespace {

// Feeds tables of inputs to the request class's static rule functions and compares the answers
// with what each row expects, without opening a connection. The last test alone goes over a
// loopback server, where run() drives a whole request and a recording delegate counts how it
// ended. It sets the static length parser against the connection's own framing: 0x10 is 16 to the
// parser, yet an answer that announces it fails. The user agent test replaces the shared device
// description and puts it back afterwards.
TEST(NRHTTPRequestRules, ContentTypeGivesTheMimeTypeAndTheEncoding) {
  struct Case {
    std::optional<std::string> contentType;
    std::string mimeType;
    platform::StringEncoding encoding;
  } cases[] = {
      {"text/html; charset=utf-8", "text/html", platform::kUTF8StringEncoding},
      {"text/html;charset=UTF-8", "text/html", platform::kUTF8StringEncoding},
      {"text/plain; charset=no-such-set", "text/plain", platform::kISOLatin1StringEncoding},
      {"  application/json  ", "application/json", platform::kISOLatin1StringEncoding},
      {"text/xml; format=x; charset=iso-8859-2; q=1", "text/xml", platform::kISOLatin2StringEncoding},
      {"text/css; boundary=a", "text/css", platform::kISOLatin1StringEncoding},
      {"; charset=utf-8", "; charset=utf-8", platform::kISOLatin1StringEncoding},
      {std::nullopt, "unchanged", platform::kISOLatin1StringEncoding},
  };
  for (const auto& c : cases) {
    // Both outputs start with known values because an absent header must leave them untouched,
    // which the last row checks.
    std::string mime = "unchanged";
    platform::StringEncoding encoding = platform::kISOLatin1StringEncoding;
    // The charset may stand anywhere among the parameters, as the iso-8859-2 row shows. With
    // nothing before the first semicolon the whole text comes back as the type and its charset is
    // not used.
    NRHTTPRequest::parseMimeType(&mime, &encoding, c.contentType);
    EXPECT_EQ(mime, c.mimeType) << c.contentType.value_or("(none)");
    EXPECT_EQ(encoding, c.encoding) << c.contentType.value_or("(none)");
  }
}

TEST(NRHTTPRequestRules, ContentLengthForms) {
  struct Case {
    std::string text;
    // No value means the text was refused, which is not the same as the valid length 0.
    std::optional<uint64_t> length;
  } cases[] = {
      {"1000", 1000},
      {" 42 ", 42},
      {"0", 0},
      {"0x10", 16},
      {"0X1f", 31},
      {"010", 8},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // 2^64
      {"0x10000000000000000", std::nullopt},
      {"09", std::nullopt},
      {"12abc", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
  };
  // Prefixes count as in C: "010" is octal 8 and "0X1f" is 16 + 15 = 31, while "09" is refused
  // because 9 is no octal digit. The whole text must be a number, so "12abc" fails too.
  for (const auto& c : cases) EXPECT_EQ(NRHTTPRequest::parseContentLength(c.text), c.length) << c.text;
}

TEST(NRHTTPRequestRules, DefaultUserAgentFromTheBundleAndTheDevice) {
  platform::DeviceInfo device = platform::Device::current();
  device.model = "iPhone";
  device.systemName = "Linux";
  device.systemVersion = "6.1.0";
  device.localeIdentifier = "nb_NO";
  platform::Device::setCurrent(device);
  struct Case {
    platform::Dictionary info;
    std::optional<std::string> agent;
  } cases[] = {
      {{{"CFBundleDisplayName", "Ysportal"}, {"CFBundleShortVersionString", "2.1"}, {"CFBundleVersion", "310"}},
       "Ysportal 2.1 rv:310 (iPhone; Linux 6.1.0; nb_NO)"},
      {{{"CFBundleName", "Turbok"}, {"CFBundleShortVersionString", "2.1"}, {"CFBundleVersion", "2.1"}},
       "Turbok 2.1 (iPhone; Linux 6.1.0; nb_NO)"},
      {{{"CFBundleDisplayName", "Ysportal"}, {"CFBundleName", "Other"}, {"CFBundleVersion", "77"}},
       "Ysportal 77 (iPhone; Linux 6.1.0; nb_NO)"},
      {{{"CFBundleName", "Fjellstue"}}, "Fjellstue  (iPhone; Linux 6.1.0; nb_NO)"},
      {{{"CFBundleVersion", "1"}}, std::nullopt},
  };
  // The display name wins over the bundle name, and without either there is no agent. The "rv:"
  // part appears only when both versions exist and differ. With no version at all its place stays
  // empty, hence the two spaces after Fjellstue.
  for (const auto& c : cases) EXPECT_EQ(NRHTTPRequest::userAgentFromInfo(c.info), c.agent);
  // The device is shared state, so later tests would otherwise see the invented iPhone.
  platform::Device::reset();
}

TEST(NRHTTPRequestRules, MimeTypesOfFilesAndRemovingFiles) {
  testsupport::TempDir dir;
  nrtest::writeFile(dir.file("map.png").string(), "x");
  nrtest::writeFile(dir.file("notes.zzqq").string(), "x");
  EXPECT_EQ(NRHTTPRequest::mimeTypeForFileAtPath(dir.file("map.png").string()), "image/png");
  EXPECT_EQ(NRHTTPRequest::mimeTypeForFileAtPath(dir.file("notes.zzqq").string()), "application/octet-stream");
  // A known extension is not enough: the file has to exist for a type to be given.
  EXPECT_EQ(NRHTTPRequest::mimeTypeForFileAtPath(dir.file("absent.png").string()), std::nullopt);

  platform::ErrorPtr error;
  // A file that is already absent counts as removed, so callers need not check first.
  EXPECT_TRUE(NRHTTPRequest::removeFileAtPath(dir.file("absent").string(), &error));
  EXPECT_TRUE(NRHTTPRequest::removeFileAtPath(dir.file("map.png").string(), &error));
  EXPECT_FALSE(std::filesystem::exists(dir.file("map.png")));
  // A folder with something in it gives a removal that fails.
  std::filesystem::create_directories(dir.file("full/inside"));
  EXPECT_FALSE(NRHTTPRequest::removeFileAtPath(dir.file("full").string(), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 8);
  EXPECT_EQ(error->localizedDescription(), "Failed to delete file at path '" + dir.file("full").string() + "'");
  EXPECT_TRUE(error->underlyingError());
}

// Adds nothing to its base; googletest does not let TEST and TEST_F share one suite name, so the
// fixture needs its own.
class NRHTTPRequestLengthTest : public nrtest::RequestTest {};

TEST_F(NRHTTPRequestLengthTest, AnswersWithOddLengthsEndCleanly) {
  // The connection frames the body by its decimal length; a length it cannot
  // read fails the request instead of reading a wrong body.
  testsupport::HTTPTestServer server;
  struct Case {
    std::string length;
    bool fails;
  } cases[] = {{"16", false}, {"0x10", true}, {"010", false}, {"18446744073709551616", true}};
  for (const auto& c : cases) {
    // Raw bytes put the length on the wire exactly as the row spells it, always before the same 16
    // body bytes.
    server.route("/l", HTTPTestResponse::rawBytes("HTTP/1.1 200 OK\r\nContent-Length: " + c.length +
                                                  "\r\nConnection: close\r\n\r\n0123456789abcdef"));
    auto delegate = std::make_shared<nrtest::RecordingDelegate>();
    auto request = NRHTTPRequest::requestWithURL(server.url("/l"));
    run(request, delegate);
    EXPECT_EQ(request->error() != nullptr, c.fails) << c.length;
    if (request->error()) {
      EXPECT_EQ(request->error()->code(), 1) << c.length;
    } else {
      // The framing reads "010" as decimal 10, so the last six bytes are left out, although
      // parseContentLength takes the same text as 8.
      EXPECT_EQ(std::string(request->responseData().view()), c.length == "010" ? "0123456789" : "0123456789abcdef");
      // The announced length is the one the body was framed by.
      EXPECT_EQ(request->contentLength(), c.length == "010" ? 10u : 16u) << c.length;
    }
    EXPECT_EQ(delegate->count("finished") + delegate->count("failed"), 1u);
  }
}

}  // namespace
