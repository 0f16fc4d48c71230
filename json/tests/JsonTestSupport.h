#pragma once
// Helpers for the JSON tests: a stream parser wired to an adapter that
// collects every document it reports, a delegate that passes the parser's
// events on to an adapter, and the fixtures folder.

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "json/JsonStreamParser.h"
#include "json/JsonStreamParserAdapter.h"

class Collector : public JsonStreamParserAdapterDelegate {
 public:
  void parserFoundArray(JsonStreamParser&, platform::Array array) override { documents.emplace_back(array); }
  void parserFoundObject(JsonStreamParser&, platform::Value object) override { documents.push_back(object); }
  std::vector<platform::Value> documents;
};

// Passes every event on to an adapter, so the parser tells it through its
// virtual calls as it tells any delegate, not by the adapter's own steps.
class Forwarder : public JsonStreamParserDelegate {
 public:
  explicit Forwarder(JsonStreamParserAdapter& to) : to_(to) {}
  void parserFoundObjectStart(JsonStreamParser& p) override { to_.parserFoundObjectStart(p); }
  void parserFoundObjectKey(JsonStreamParser& p, std::string_view key) override { to_.parserFoundObjectKey(p, key); }
  void parserFoundObjectEnd(JsonStreamParser& p) override { to_.parserFoundObjectEnd(p); }
  void parserFoundArrayStart(JsonStreamParser& p) override { to_.parserFoundArrayStart(p); }
  void parserFoundArrayEnd(JsonStreamParser& p) override { to_.parserFoundArrayEnd(p); }
  void parserFoundBoolean(JsonStreamParser& p, bool value) override { to_.parserFoundBoolean(p, value); }
  void parserFoundNull(JsonStreamParser& p) override { to_.parserFoundNull(p); }
  void parserFoundNumber(JsonStreamParser& p, const platform::Number& n) override { to_.parserFoundNumber(p, n); }
  void parserFoundString(JsonStreamParser& p, std::string_view text) override { to_.parserFoundString(p, text); }

 private:
  JsonStreamParserAdapter& to_;
};

struct StreamRig {
  explicit StreamRig(bool multipleDocuments = false, unsigned long levelsToSkip = 0) {
    adapter->setDelegate(collector);
    adapter->setLevelsToSkip(levelsToSkip);
    parser.setDelegate(adapter);
    parser.setSupportMultipleDocuments(multipleDocuments);
  }
  std::shared_ptr<Collector> collector = std::make_shared<Collector>();
  std::shared_ptr<JsonStreamParserAdapter> adapter = std::make_shared<JsonStreamParserAdapter>();
  JsonStreamParser parser;
};

inline std::string fixture(const std::string& name) {
  std::ifstream in("tests/fixtures/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
