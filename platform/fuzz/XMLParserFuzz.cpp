// libFuzzer target for the XML reader, with and without namespace
// processing: element ends pair with their starts, a parse that succeeds
// closes every element and reports no error, one that fails reports exactly
// one error, and texts arrive as UTF-8.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/formats/XMLParser.h"
#include "platform/fuzz/FuzzSupport.h"
#include "platform/text/StringEncoding.h"

using namespace platform;

namespace {

class Checker : public XMLParserDelegate {
 public:
  void parserDidStartElement(XMLParser&, const std::string& name, const std::string&, const std::string&,
                             const Dictionary& attributes) override {
    open.push_back(name);
    for (const auto& [key, value] : attributes)
      if (!isValidUTF8(key) || !value.isString() || !isValidUTF8(value.stringView())) platformfuzz::fail();
  }
  void parserDidEndElement(XMLParser&, const std::string& name, const std::string&, const std::string&) override {
    if (open.empty() || open.back() != name) platformfuzz::fail();
    open.pop_back();
  }
  void parserFoundCharacters(XMLParser&, std::string_view characters) override {
    if (!isValidUTF8(characters)) platformfuzz::fail();
  }
  void parserParseErrorOccurred(XMLParser&, const ErrorPtr& error) override {
    if (!error) platformfuzz::fail();
    ++errors;
  }

  std::vector<std::string> open;
  int errors = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool namespaces : {false, true}) {
    XMLParser parser(Data(data, size));
    auto checker = std::make_shared<Checker>();
    parser.setDelegate(checker);
    parser.setShouldProcessNamespaces(namespaces);
    bool parsed = parser.parse();
    if (parsed && (!checker->open.empty() || checker->errors != 0 || parser.parserError())) platformfuzz::fail();
    if (!parsed && (checker->errors != 1 || !parser.parserError())) platformfuzz::fail();
  }
  return 0;
}
