#pragma once
// Helpers for the JSON tests: a stream parser wired to an adapter that
// collects every document it reports, and the fixtures folder.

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
