/*
 * Checks HTTP messages from both sides: those built in code and those read from bytes. Header
 * fields form an ordered list whose names match in any case, and names and values are checked
 * before they enter it. A request from createRequest is complete at once and takes no bytes, while
 * createEmptyResponse gives a message that is fed through appendBytes until a blank line ends the
 * header, after which bytes go to the body. Refusals come back as false or an empty result.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "platform/net/HTTPMessage.h"

using namespace platform;

TEST(HTTPMessage, HeaderFieldsKeepOrderAndIgnoreCase) {
  HTTPHeaderFields f;
  EXPECT_TRUE(f.set("Content-Type", "text/html"));
  EXPECT_TRUE(f.set("X-One", "1"));
  EXPECT_TRUE(f.add("set-cookie", "a=1"));
  EXPECT_TRUE(f.add("Set-Cookie", "b=2"));
  ASSERT_TRUE(f.value("CONTENT-TYPE"));
  EXPECT_EQ(*f.value("content-type"), "text/html");
  // With repeated fields, value gives the first one, whereas the dictionary below joins them all
  // with ", " under the first spelling.
  EXPECT_EQ(*f.value("Set-Cookie"), "a=1");

  Dictionary d = f.dictionary();
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"Content-Type", "X-One", "set-cookie"}));
  EXPECT_EQ(d["set-cookie"].stringView(), "a=1, b=2");

  // Setting keeps the first place and spelling, and drops the repeats.
  EXPECT_TRUE(f.set("SET-COOKIE", "c=3"));
  EXPECT_TRUE(f.set("content-type", "text/plain"));
  // Four fields are now three: c=3 took the place of a=1, and b=2 was dropped.
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f.fields()[0], (HTTPHeaderFields::Field{"Content-Type", "text/plain"}));
  EXPECT_EQ(f.fields()[2], (HTTPHeaderFields::Field{"set-cookie", "c=3"}));
  EXPECT_TRUE(f.remove("x-one"));
  EXPECT_FALSE(f.remove("x-one"));
  EXPECT_EQ(f.size(), 2u);
}

TEST(HTTPMessage, RefusesFieldsThatWouldInjectLines) {
  struct Case {
    // std::string keeps its length, so the value with a NUL reaches the check whole. As a C string
    // it would end at "a" and be accepted.
    std::string name, value;
  } refused[] = {
      {"", "v"},        {"Bad Name", "v"},
      {"Name:", "v"},   {"X", "a\r\nInjected: 1"},
      {"X", "a\nb"},    {"X", std::string("a\0b", 3)},
      {"Ünicode", "v"}, {"X(1)", "v"},
  };
  HTTPMessage message = *HTTPMessage::createRequest("GET", *URL::parse("http://example.org/"));
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(message.setHeaderField(c.name, c.value));
    EXPECT_FALSE(message.addHeaderField(c.name, c.value));
  }
  // All refusals went to this one message, so an empty list proves that none of them left a field
  // behind.
  EXPECT_TRUE(message.headerFields().empty());
  EXPECT_TRUE(message.setHeaderField("X-Token_1.2~!", "any value: with ; and \t tab"));
}

TEST(HTTPMessage, EveryByteIsJudgedInNamesAndValues) {
  // A name is a token: letters, digits and !#$%&'*+-.^_`|~ only. A value may
  // hold any byte but CR, LF and NUL. Each byte alone and amid others.
  const std::string_view tokenMarks = "!#$%&'*+-.^_`|~";
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    SCOPED_TRACE(i);
    // isalnum gets i and not c, because c may be negative for bytes from 128 up, which isalnum
    // does not allow.
    const bool token = std::isalnum(i) != 0 || tokenMarks.find(c) != std::string_view::npos;
    const bool inValue = c != '\r' && c != '\n' && c != '\0';
    // The bound of 128 keeps the expectation to ASCII even if the locale counts higher bytes as
    // letters.
    EXPECT_EQ(HTTPHeaderFields::isValidName(std::string(1, c)), token && i < 128);
    EXPECT_EQ(HTTPHeaderFields::isValidName("X-" + std::string(1, c) + "-Long-Name"), token && i < 128);
    EXPECT_EQ(HTTPHeaderFields::isValidValue(std::string(1, c)), inValue);
    EXPECT_EQ(HTTPHeaderFields::isValidValue("text/plain; q=" + std::string(1, c) + " charset=utf-8"), inValue);
  }
}

TEST(HTTPMessage, RequestsNeedAMethodTokenAndAnAbsoluteURLWithAHost) {
  auto url = *URL::parse("https://example.org/a?b=1");
  auto m = HTTPMessage::createRequest("PROPFIND", url, HTTPVersion::HTTP1_0);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->isRequest());
  EXPECT_EQ(m->requestMethod(), "PROPFIND");
  EXPECT_EQ(m->requestURL(), url);
  EXPECT_EQ(m->version(), "HTTP/1.0");
  EXPECT_TRUE(m->isHeaderComplete());
  // A built request has no header left to read, so even well-formed bytes are refused.
  EXPECT_FALSE(m->appendBytes("HTTP/1.1 200 OK\r\n"));

  EXPECT_FALSE(HTTPMessage::createRequest("", url));
  EXPECT_FALSE(HTTPMessage::createRequest("GE T", url));
  EXPECT_FALSE(HTTPMessage::createRequest("GET\r\n", url));
  EXPECT_FALSE(HTTPMessage::createRequest("GET", *URL::parse("/relative")));
  EXPECT_FALSE(HTTPMessage::createRequest("GET", *URL::parse("mailto:someone@example.org")));

  // The code has to have three digits, so 99 fails, and a line break in the reason phrase is
  // refused because it would start a new header line.
  auto r = HTTPMessage::createResponse(404, "Not Found");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->responseStatusLine(), "HTTP/1.1 404 Not Found");
  EXPECT_FALSE(HTTPMessage::createResponse(99, "x"));
  EXPECT_FALSE(HTTPMessage::createResponse(200, "OK\r\nX: 1"));
}

TEST(HTTPMessage, ResponseHeaderReadsTheSameAtEverySplit) {
  // Mixes a folded field, a line ended by a bare LF, a repeated field and an empty value, all of
  // which must be accepted.
  const std::string text =
      "HTTP/1.1 301 Moved Permanently\r\n"
      "Location: /new\r\n"
      "X-Folded: first\r\n"
      "\t second\r\n"
      "Set-Cookie: a=1\n"
      "Set-Cookie: b=2\r\n"
      "Empty:\r\n"
      "\r\n"
      "body";
  // Cutting at each position, both ends included, also cuts between CR and LF and just before a
  // folded line, where the parser must remember its state between calls.
  for (size_t split = 0; split <= text.size(); ++split) {
    SCOPED_TRACE(split);
    auto m = HTTPMessage::createEmptyResponse();
    ASSERT_TRUE(m->appendBytes(std::string_view(text).substr(0, split)));
    // "body" is the last 4 bytes, so a first piece of text.size() - 4 bytes ends right after the
    // blank line.
    EXPECT_EQ(m->isHeaderComplete(), split >= text.size() - 4);
    ASSERT_TRUE(m->appendBytes(std::string_view(text).substr(split)));
    EXPECT_TRUE(m->isHeaderComplete());
    EXPECT_EQ(m->responseStatusCode(), 301);
    EXPECT_EQ(m->responseStatusLine(), "HTTP/1.1 301 Moved Permanently");
    EXPECT_EQ(m->version(), "HTTP/1.1");
    EXPECT_EQ(m->headerField("location"), "/new");
    // The line break, tab and blank of the fold shrink to a single blank.
    EXPECT_EQ(m->headerField("X-Folded"), "first second");
    EXPECT_EQ(m->headerField("Empty"), "");
    EXPECT_EQ(m->allHeaderFields()["Set-Cookie"].stringView(), "a=1, b=2");
    EXPECT_EQ(m->body().view(), "body");
  }
}

// No row has a valid header followed by its blank line, so appendBytes must fail on the bad line
// itself instead of waiting for the header to end.
TEST(HTTPMessage, MalformedResponseHeadersAreRefused) {
  const char* bad[] = {
      "HTTP/1.1 2000 OK\r\n",
      "ICY 200 OK\r\n",
      "HTTP/1.1 20x OK\r\n",
      "HTTP/1.1\r\n",
      "\r\n",
      "HTTP/1.1 200 OK\r\nNo colon\r\n",
      "HTTP/1.1 200 OK\r\n folded first\r\n",
      "HTTP/1.1 200 OK\r\nBad Name: x\r\n",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto m = HTTPMessage::createEmptyResponse();
    EXPECT_FALSE(m->appendBytes(text));
    EXPECT_FALSE(m->isHeaderComplete());
    // The failure is lasting: a blank line, which would normally end the header, cannot revive the
    // message.
    EXPECT_FALSE(m->appendBytes("\r\n")) << "no more bytes once broken";
  }
  auto ok = HTTPMessage::createEmptyResponse();
  // The reason phrase may be missing altogether, but the status code may not, as the bare
  // "HTTP/1.1" row shows.
  EXPECT_TRUE(ok->appendBytes("HTTP/1.0 200\r\n\r\n"));
  EXPECT_EQ(ok->responseStatusCode(), 200);
  EXPECT_EQ(ok->version(), "HTTP/1.0");
}
