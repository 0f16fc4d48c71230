// Form posts through the loopback server: the URL-encoded and multipart
// bodies byte for byte, read back by python3's own parsers (email and
// urllib), a 10 MB file streamed from disk, names that would forge headers,
// and the errors of missing files, bad content types and unwritable text.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>

#include "http/NRFormDataRequest.h"
#include "http/tests/NRTestSupport.h"
#include "platform/crypto/Digest.h"
#include "testsupport/Command.h"
#include "testsupport/HTTPTestServer.h"

using platform::Data;
using testsupport::HTTPTestRequest;
using testsupport::HTTPTestResponse;
using testsupport::HTTPTestServer;

namespace {

// One part (or field) as python3 reads it back: name, file name ("-" for
// none), content type ("-"), length and MD5 of the bytes. Names are hex.
struct ParsedPart {
  std::string name, fileName, contentType;
  size_t length = 0;
  std::string md5;
  bool operator==(const ParsedPart&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ParsedPart& p) {
  return out << p.name << " " << p.fileName << " " << p.contentType << " " << p.length << " " << p.md5;
}

std::string hex(std::string_view text) { return platform::hexString(Data::fromString(text)); }
std::string md5(std::string_view bytes) { return platform::hexString(platform::md5(bytes)); }

ParsedPart part(std::string_view name, std::optional<std::string_view> fileName, std::optional<std::string_view> type,
                std::string_view bytes) {
  return ParsedPart{hex(name), fileName ? hex(*fileName) : "-", type ? std::string(*type) : "-", bytes.size(),
                    md5(bytes)};
}

constexpr const char* kParseScript = R"PY(
import sys, hashlib
from email import policy
from email.parser import BytesParser
from urllib.parse import parse_qsl
content_type = sys.argv[1]
body = open(sys.argv[2], 'rb').read()
def h(s):
    return '-' if s is None else s.encode('utf-8', 'surrogateescape').hex()
if content_type.startswith('multipart/form-data'):
    msg = BytesParser(policy=policy.HTTP).parsebytes(b'Content-Type: ' + content_type.encode() + b'\r\n\r\n' + body)
    if msg.defects or not msg.is_multipart():
        print('DEFECTS', msg.defects)
        sys.exit(1)
    for p in msg.get_payload():
        payload = p.get_payload(decode=True)
        print(h(p.get_param('name', header='content-disposition')), h(p.get_param('filename', header='content-disposition')),
              p.get_content_type() if p.get('Content-Type') else '-', len(payload), hashlib.md5(payload).hexdigest())
else:
    charset = content_type.split('charset=')[1]
    for k, v in parse_qsl(body.decode('ascii'), keep_blank_values=True, strict_parsing=True, encoding=charset, errors='strict'):
        data = v.encode('utf-8')
        print(h(k), '-', '-', len(data), hashlib.md5(data).hexdigest())
)PY";

class NRFormDataRequestTest : public nrtest::RequestTest {
 protected:
  void SetUp() override {
    nrtest::RequestTest::SetUp();
    server.route("/form", HTTPTestResponse::text("ok"));
  }

  // Sends the form and answers what the server received.
  HTTPTestRequest send(const NRFormDataRequestPtr& form) {
    form->startSynchronous();
    EXPECT_FALSE(form->error()) << form->error()->description();
    EXPECT_TRUE(server.waitForRequests(1));
    auto requests = server.requests();
    return requests.empty() ? HTTPTestRequest{} : requests.back();
  }

  // What python3's parsers read from the body.
  std::vector<ParsedPart> parsedByPython(const HTTPTestRequest& received) {
    std::string path = tmpFile("body.bin");
    nrtest::writeFile(path, received.body);
    nrtest::writeFile(tmpFile("parse.py"), kParseScript);
    auto [out, status] = testsupport::runCommand("python3 " + tmpFile("parse.py") + " '" +
                                                 received.header("Content-Type").value_or("") + "' " + path);
    EXPECT_EQ(status, 0) << out;
    std::vector<ParsedPart> parts;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      ParsedPart p;
      fields >> p.name >> p.fileName >> p.contentType >> p.length >> p.md5;
      parts.push_back(p);
    }
    return parts;
  }

  // The body with the boundary in a fixed spelling.
  static std::string withFixedBoundary(const HTTPTestRequest& received) {
    std::string type = received.header("Content-Type").value_or("");
    std::string boundary = type.substr(type.find("boundary=") + 9);
    EXPECT_EQ(boundary.rfind("0xKhTmLbOuNdArY-", 0), 0u) << boundary;
    std::string body = received.body;
    for (size_t at; (at = body.find(boundary)) != std::string::npos;) body.replace(at, boundary.size(), "BOUNDARY");
    return body;
  }

  NRFormDataRequestPtr form() { return NRFormDataRequest::requestWithURL(server.url("/form")); }

  HTTPTestServer server;
};

TEST_F(NRFormDataRequestTest, URLEncodedBodies) {
  struct Case {
    platform::StringEncoding encoding;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body, contentType;
  } cases[] = {
      {platform::kUTF8StringEncoding,
       {{"a", "1"}, {"b", "x y"}},
       "a=1&b=x%20y",
       "application/x-www-form-urlencoded; charset=utf-8"},
      {platform::kUTF8StringEncoding,
       {{"q", "a&b=c"}, {"tom", ""}, {"høyde", "1469 m ~ 'topp'"}, {"sti", ":/?#[]@!$&'()*+,;=\"<>%{}|\\^~`"}},
       "q=a%26b%3Dc&tom=&h%C3%B8yde=1469%20m%20%7E%20%27topp%27&"
       "sti=%3A%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D%22%3C%3E%25%7B%7D%7C%5C%5E%7E%60",
       "application/x-www-form-urlencoded; charset=utf-8"},
      {platform::kISOLatin1StringEncoding,
       {{"bær", "blåbær"}},
       "b%E6r=bl%E5b%E6r",
       "application/x-www-form-urlencoded; charset=iso-8859-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.route("/form", HTTPTestResponse::text("ok"));
    auto request = form();
    request->setStringEncoding(c.encoding);
    for (const auto& [key, value] : c.fields) request->addPostValue(value, key);
    auto received = send(request);
    EXPECT_EQ(received.method, "POST");
    EXPECT_EQ(received.body, c.body);
    EXPECT_EQ(received.header("Content-Type"), c.contentType);
    std::vector<ParsedPart> expected;
    for (const auto& [key, value] : c.fields) expected.push_back(part(key, std::nullopt, std::nullopt, value));
    EXPECT_EQ(parsedByPython(received), expected);
  }
}

TEST_F(NRFormDataRequestTest, MultipartBodies) {
  // One text field: the opening boundary, the field, the closing boundary.
  auto single = form();
  single->setPostFormat(NRMultipartFormDataPostFormat);
  single->addPostValue("1", "a");
  auto received = send(single);
  EXPECT_EQ(received.header("Content-Type")->rfind("multipart/form-data; charset=utf-8; boundary=0xKhTmLbOuNdArY-", 0),
            0u);
  EXPECT_EQ(withFixedBoundary(received),
            "--BOUNDARY\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--BOUNDARY--\r\n");

  // Fields, a block of data and a file: a file part makes a URL-encoded form multipart.
  std::string png = "\x89PNG\r\n\x1a\n fjellvann";
  std::string pngPath = tmpFile("Gaustatoppen.png");
  nrtest::writeFile(pngPath, png);
  auto mixed = form();
  mixed->addPostValue("Gaustatoppen", "navn");
  mixed->addPostValue("", "tom");
  mixed->addPostValue("æøå", "høyde");
  mixed->addPostValue(platform::Value(1883), "moh");
  mixed->addData(Data::fromString("rådata"), "vedlegg");
  mixed->addFile(pngPath, "bilde");
  received = send(mixed);
  EXPECT_EQ(mixed->postFormat(), NRMultipartFormDataPostFormat);
  EXPECT_EQ(withFixedBoundary(received),
            "--BOUNDARY\r\n"
            "Content-Disposition: form-data; name=\"navn\"\r\n\r\nGaustatoppen\r\n--BOUNDARY\r\n"
            "Content-Disposition: form-data; name=\"tom\"\r\n\r\n\r\n--BOUNDARY\r\n"
            "Content-Disposition: form-data; name=\"høyde\"\r\n\r\næøå\r\n--BOUNDARY\r\n"
            "Content-Disposition: form-data; name=\"moh\"\r\n\r\n1883\r\n--BOUNDARY\r\n"
            "Content-Disposition: form-data; name=\"vedlegg\"; filename=\"file\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\nrådata\r\n--BOUNDARY\r\n"
            "Content-Disposition: form-data; name=\"bilde\"; filename=\"Gaustatoppen.png\"\r\n"
            "Content-Type: image/png\r\n\r\n" +
                png + "\r\n--BOUNDARY--\r\n");
  EXPECT_EQ(parsedByPython(received),
            (std::vector<ParsedPart>{
                part("navn", std::nullopt, std::nullopt, "Gaustatoppen"), part("tom", std::nullopt, std::nullopt, ""),
                part("høyde", std::nullopt, std::nullopt, "æøå"), part("moh", std::nullopt, std::nullopt, "1883"),
                part("vedlegg", "file", "application/octet-stream", "rådata"),
                part("bilde", "Gaustatoppen.png", "image/png", png)}));
  EXPECT_TRUE(nrtest::temporaryFiles(sandbox).empty());  // the body file made for the parts is gone
}

TEST_F(NRFormDataRequestTest, ATenMegabyteFileGoesFromDiskWhole) {
  std::string bytes(10 << 20, '\0');
  std::mt19937_64 rng(24);
  for (auto& b : bytes) b = static_cast<char>(rng());
  std::string path = tmpFile("kart.bin");
  nrtest::writeFile(path, bytes);
  auto request = form();
  request->addPostValue("Hardangervidda", "omraade");
  request->addFile(path, std::nullopt, std::string("application/x-kart"), "kart");
  std::vector<ParsedPart> expected{part("omraade", std::nullopt, std::nullopt, "Hardangervidda"),
                                   part("kart", "kart.bin", "application/x-kart", bytes)};

  // A file on another file system (memory, where there is one): more than
  // one read's worth arrives whole.
  struct RemovedAtEnd {
    std::string path;
    ~RemovedAtEnd() {
      if (!path.empty()) std::remove(path.c_str());
    }
  } other;
  std::string otherBytes = bytes.substr(0, 600000);
  if (std::filesystem::is_directory("/dev/shm")) {
    std::string pattern = "/dev/shm/ys-form-XXXXXX";
    int fd = ::mkstemp(pattern.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
    other.path = pattern;
    nrtest::writeFile(other.path, otherBytes);
    request->addFile(other.path, std::string("minne.bin"), std::nullopt, "minne");
    expected.push_back(part("minne", "minne.bin", "application/octet-stream", otherBytes));
  }
  auto received = send(request);
  EXPECT_EQ(parsedByPython(received), expected);
}

// A file's part is read from the file each time the body goes out (here
// again after a 307), as long as the body was built: a file grown since sends
// its first bytes, one shortened fails the request instead of sending less
// than the length announced.
TEST_F(NRFormDataRequestTest, AFileIsReadAgainEachTimeTheBodyGoesOut) {
  std::string bytes(300000, '\0');
  std::mt19937_64 rng(7);
  for (auto& b : bytes) b = static_cast<char>(rng());
  std::string path = tmpFile("rute.gpx");
  enum class Change { None, Grown, Shortened };
  struct Case {
    const char* name;
    Change change;
  } cases[] = {{"unchanged", Change::None}, {"grown", Change::Grown}, {"shortened", Change::Shortened}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nrtest::writeFile(path, bytes);
    server.route("/from", [&](const HTTPTestRequest&) {
      if (c.change == Change::Grown) nrtest::writeFile(path, bytes + "mer");
      if (c.change == Change::Shortened) nrtest::writeFile(path, bytes.substr(0, 1000));
      return HTTPTestResponse::redirect(307, "/form");
    });
    size_t before = server.requestCount();
    auto request = NRFormDataRequest::requestWithURL(server.url("/from"));
    request->addPostValue("Besseggen", "tur");
    request->addFile(path, std::nullopt, std::string("application/gpx+xml"), "rute");
    request->startSynchronous();
    auto requests = server.requests();
    std::vector<HTTPTestRequest> sent(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end());
    if (c.change == Change::Shortened) {
      EXPECT_TRUE(request->error());
      ASSERT_EQ(sent.size(), 1u);  // nothing reached /form
      continue;
    }
    ASSERT_FALSE(request->error()) << request->error()->description();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].path, "/form");
    EXPECT_EQ(sent[1].body, sent[0].body);
    EXPECT_EQ(parsedByPython(sent[1]),
              (std::vector<ParsedPart>{part("tur", std::nullopt, std::nullopt, "Besseggen"),
                                       part("rute", "rute.gpx", "application/gpx+xml", bytes)}));
  }
  EXPECT_TRUE(nrtest::temporaryFiles(sandbox).empty());
}

TEST_F(NRFormDataRequestTest, NamesCannotForgeHeadersOrParts) {
  auto request = form();
  request->addPostValue("x", "a\"; filename=\"evil.sh");
  request->addPostValue("y", "b\r\nContent-Type: text/html\r\n\r\n<p>");
  request->addData(Data::fromString("z"), std::string("c\"\r\n--BOUNDARY--\r\n.txt"), std::nullopt, "c");
  auto received = send(request);
  std::string body = withFixedBoundary(received);
  EXPECT_NE(body.find("name=\"a%22; filename=%22evil.sh\"\r\n"), std::string::npos) << body;
  EXPECT_NE(body.find("name=\"b%0D%0AContent-Type: text/html%0D%0A%0D%0A<p>\"\r\n"), std::string::npos) << body;
  EXPECT_NE(body.find("filename=\"c%22%0D%0A--BOUNDARY--%0D%0A.txt\"\r\n"), std::string::npos) << body;
  EXPECT_EQ(
      parsedByPython(received),
      (std::vector<ParsedPart>{part("a%22; filename=%22evil.sh", std::nullopt, std::nullopt, "x"),
                               part("b%0D%0AContent-Type: text/html%0D%0A%0D%0A<p>", std::nullopt, std::nullopt, "y"),
                               part("c", "c%22%0D%0A--BOUNDARY--%0D%0A.txt", "application/octet-stream", "z")}));
}

TEST_F(NRFormDataRequestTest, BadInputFailsTheRequestWithCode6) {
  std::string folder = tmpFile("");
  std::string missing = tmpFile("borte.jpg");
  struct Case {
    std::string name;
    std::function<void(NRFormDataRequest&)> fill;
    std::string description;
  } cases[] = {
      {"missing file", [&](NRFormDataRequest& r) { r.addFile(missing, "bilde"); }, "No file exists at " + missing},
      {"folder", [&](NRFormDataRequest& r) { r.setFile(folder, "bilde"); }, "No file exists at " + folder},
      {"line break in a content type",
       [](NRFormDataRequest& r) {
         r.addData(Data::fromString("x"), std::nullopt, std::string("text/plain\r\nX-Forged: 1"), "vedlegg");
       },
       "The content type of the form file 'vedlegg' holds a line break"},
      {"text the encoding cannot write (URL-encoded)",
       [](NRFormDataRequest& r) {
         r.setStringEncoding(platform::kASCIIStringEncoding);
         r.addPostValue("ok", "a");
         r.addPostValue("blåbær", "b");
       },
       "The form field 'b' cannot be written in the encoding us-ascii"},
      {"text the encoding cannot write (multipart)",
       [](NRFormDataRequest& r) {
         r.setStringEncoding(platform::kASCIIStringEncoding);
         r.setPostFormat(NRMultipartFormDataPostFormat);
         r.addPostValue("blåbær", "b");
       },
       "The form field 'b' cannot be written in the encoding us-ascii"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = form();
    auto delegate = std::make_shared<nrtest::RecordingDelegate>();
    request->setDelegate(delegate);
    c.fill(*request);
    request->startSynchronous();
    ASSERT_TRUE(request->error());
    EXPECT_EQ(request->error()->domain(), "NRHTTPRequestErrorDomain");
    EXPECT_EQ(request->error()->code(), 6);
    EXPECT_EQ(request->error()->localizedDescription(), c.description);
    EXPECT_EQ(delegate->count("failed"), 1u);
  }
  EXPECT_EQ(server.requestCount(), 0u);  // nothing went out

  // A missing file's part is kept, with the default content type.
  auto request = form();
  request->addFile(missing, "bilde");
  ASSERT_EQ(request->fileData().size(), 1u);
  EXPECT_EQ(request->fileData()[0].fileName, "borte.jpg");
  EXPECT_EQ(request->fileData()[0].contentType, "application/octet-stream");
}

TEST_F(NRFormDataRequestTest, FieldsAndPartsAreAddedSetAndCopied) {
  auto request = form();
  request->addPostValue("1", "a");
  request->addPostValue("2", "a");
  request->addPostValue("ignored", "");  // no name: nothing
  request->addPostValue("x", "b");
  request->setPostValue("3", "b");
  request->addData(Data::fromString("one"), "f");
  request->addData(Data::fromString("two"), "f");
  request->setData(Data::fromString("three"), std::string("3.txt"), std::string("text/plain"), "f");
  request->setStringEncoding(platform::kISOLatin1StringEncoding);
  request->setPostFormat(NRMultipartFormDataPostFormat);

  auto copy = std::dynamic_pointer_cast<NRFormDataRequest>(request->copy());
  ASSERT_TRUE(copy);
  for (const auto& r : {request, copy}) {
    auto fields = r->postData();
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0].key + fields[0].value + fields[1].key + fields[1].value + fields[2].key + fields[2].value,
              "a1a2b3");
    auto files = r->fileData();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].fileName, "3.txt");
    EXPECT_EQ(r->stringEncoding(), platform::kISOLatin1StringEncoding);
    EXPECT_EQ(r->postFormat(), NRMultipartFormDataPostFormat);
    EXPECT_EQ(r->requestMethod(), "POST");
  }
}

}  // namespace
