#include "guide/HTMLEntities.h"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace {

struct Entity {
  std::string_view name;
  std::string_view character;  // UTF-8
};

// Applied in this order; the order matters (see the header).
constexpr std::array<Entity, 100> kEntities = {{
    {"&quot;", "\""},       {"&apos;", "'"},        {"&amp;", "&"},         {"&lt;", "<"},
    {"&gt;", ">"},          {"&iexcl;", "\u00A1"},  {"&cent;", "\u00A2"},   {"&pound;", "\u00A3"},
    {"&curren;", "\u00A4"}, {"&yen;", "\u00A5"},    {"&brvbar;", "\u00A6"}, {"&sect;", "\u00A7"},
    {"&uml;", "\u00A8"},    {"&copy;", "\u00A9"},   {"&ordf;", "\u00AA"},   {"&laquo;", "\u00AB"},
    {"&not;", "\u00AC"},    {"&shy;", "\u00AD"},    {"&reg;", "\u00AE"},    {"&macr;", "\u00AF"},
    {"&deg;", "\u00B0"},    {"&plusmn;", "\u00B1"}, {"&sup2;", "\u00B2"},   {"&sup3;", "\u00B3"},
    {"&acute;", "\u00B4"},  {"&micro;", "\u00B5"},  {"&para;", "\u00B6"},   {"&middot;", "\u00B7"},
    {"&cedil;", "\u00B8"},  {"&sup1;", "\u00B9"},   {"&ordm;", "\u00BA"},   {"&raquo;", "\u00BB"},
    {"&frac14;", "\u00BC"}, {"&frac12;", "\u00BD"}, {"&frac34;", "\u00BE"}, {"&iquest;", "\u00BF"},
    {"&times;", "\u00D7"},  {"&divide;", "\u00F7"}, {"&Agrave;", "\u00C0"}, {"&Aacute;", "\u00C1"},
    {"&Acirc;", "\u00C2"},  {"&Atilde;", "\u00C3"}, {"&Auml;", "\u00C4"},   {"&Aring;", "\u00C5"},
    {"&AElig;", "\u00C6"},  {"&Ccedil;", "\u00C7"}, {"&Egrave;", "\u00C8"}, {"&Eacute;", "\u00C9"},
    {"&Ecirc;", "\u00CA"},  {"&Euml;", "\u00CB"},   {"&Igrave;", "\u00CC"}, {"&Iacute;", "\u00CD"},
    {"&Icirc;", "\u00CE"},  {"&Iuml;", "\u00CF"},   {"&ETH;", "\u00D0"},    {"&Ntilde;", "\u00D1"},
    {"&Ograve;", "\u00D2"}, {"&Oacute;", "\u00D3"}, {"&Ocirc;", "\u00D4"},  {"&Otilde;", "\u00D5"},
    {"&Ouml;", "\u00D6"},   {"&Oslash;", "\u00D8"}, {"&Ugrave;", "\u00D9"}, {"&Uacute;", "\u00DA"},
    {"&Ucirc;", "\u00DB"},  {"&Uuml;", "\u00DC"},   {"&Yacute;", "\u00DD"}, {"&THORN;", "\u00DE"},
    {"&szlig;", "\u00DF"},  {"&agrave;", "\u00E0"}, {"&aacute;", "\u00E1"}, {"&acirc;", "\u00E2"},
    {"&atilde;", "\u00E3"}, {"&auml;", "\u00E4"},   {"&aring;", "\u00E5"},  {"&aelig;", "\u00E6"},
    {"&ccedil;", "\u00E7"}, {"&egrave;", "\u00E8"}, {"&eacute;", "\u00E9"}, {"&ecirc;", "\u00EA"},
    {"&euml;", "\u00EB"},   {"&igrave;", "\u00EC"}, {"&iacute;", "\u00ED"}, {"&icirc;", "\u00EE"},
    {"&iuml;", "\u00EF"},   {"&eth;", "\u00F0"},    {"&ntilde;", "\u00F1"}, {"&ograve;", "\u00F2"},
    {"&oacute;", "\u00F3"}, {"&ocirc;", "\u00F4"},  {"&otilde;", "\u00F5"}, {"&ouml;", "\u00F6"},
    {"&oslash;", "\u00F8"}, {"&ugrave;", "\u00F9"}, {"&uacute;", "\u00FA"}, {"&ucirc;", "\u00FB"},
    {"&uuml;", "\u00FC"},   {"&yacute;", "\u00FD"}, {"&thorn;", "\u00FE"},  {"&yuml;", "\u00FF"},
}};

// The table's row of an entity name (without "&" and ";"), or -1.
int rowOf(std::string_view name) {
  static const auto* const rows = [] {
    auto* map = new std::unordered_map<std::string_view, int>();
    for (size_t i = 0; i < kEntities.size(); ++i) {
      std::string_view n = kEntities[i].name;
      map->emplace(n.substr(1, n.size() - 2), static_cast<int>(i));
    }
    return map;
  }();
  auto it = rows->find(name);
  return it == rows->end() ? -1 : it->second;
}

// The row of the entity whose name starts at `at` and ends with ";", and
// where that ";" is; -1 when there is none.
constexpr size_t kLongestName = 6;
int entityAt(std::string_view text, size_t at, size_t& semicolon) {
  const size_t end = std::min(text.size(), at + kLongestName + 1);
  for (size_t i = at; i < end; ++i) {
    if (text[i] == ';') {
      semicolon = i;
      return rowOf(text.substr(at, i - at));
    }
  }
  return -1;
}

constexpr int kAmpRow = 2;  // "&amp;", the third row

}  // namespace

// The rows are applied one after the other over the whole text; this reads
// the text once to the same effect. Entities cannot overlap (a name holds no
// "&" or ";") and no character a row puts in can be part of a name, so rows
// only meet where "&amp;" puts in an "&": that one can start an entity of a
// later row (from "&lt;" on), but not one of the two rows before it.
std::string stringByDecodingHTMLEntities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    size_t semicolon = 0;
    const int row = entityAt(text, amp + 1, semicolon);
    if (row < 0) {
      out += '&';
      i = amp + 1;
      continue;
    }
    i = semicolon + 1;
    if (row == kAmpRow) {
      const int later = entityAt(text, i, semicolon);
      if (later > kAmpRow) {
        out.append(kEntities[static_cast<size_t>(later)].character);
        i = semicolon + 1;
        continue;
      }
    }
    out.append(kEntities[static_cast<size_t>(row)].character);
  }
  return out;
}
