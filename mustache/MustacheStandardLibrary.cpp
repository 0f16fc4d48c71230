/*
 * Supplies the values that templates find under the library's names: filters for case, blankness
 * and iteration, and escapers for HTML, JavaScript and URLs. The string functions at the top do
 * the work, and the filter classes wrap them so that they take a Value and return one. An escaper
 * works both as a filter and as a section: in a section it adds itself as a tag delegate, so that
 * variable tags inside pass through its escape. "each" returns rendering objects, which do their
 * work later, when a tag renders them. standardLibrary puts one instance of each into a shared
 * dictionary.
 */
#include "mustache/MustacheStandardLibrary.h"

#include <array>

#include "mustache/MustacheContext.h"
#include "mustache/MustacheError.h"
#include "mustache/MustacheKeyAccess.h"
#include "mustache/MustacheLocalizer.h"
#include "mustache/MustacheTemplateAST.h"
#include "platform/core/Format.h"
#include "platform/text/MarkupEscaping.h"
#include "platform/text/Unicode.h"

using platform::ErrorPtr;
using platform::Value;

// ---------------------------------------------------------------------------
// Escaping

namespace {

// Replacements by byte, up to a limit: one pass, and the input itself when nothing matches.
template <size_t N>
std::string escapeWithTable(std::string_view text, const std::array<const char*, N>& table) {
  // Finds the first byte to replace, so that text without one is copied in a single step. The cast
  // to unsigned keeps bytes from 0x80 up from becoming negative indexes; those at N or above are
  // kept as they are.
  size_t first = 0;
  while (first < text.size()) {
    auto c = static_cast<unsigned char>(text[first]);
    if (c < N && table[c]) break;
    ++first;
  }
  if (first == text.size()) return std::string(text);
  std::string out;
  out.reserve(static_cast<size_t>((text.size() + 20) * 1.2));
  out.append(text.substr(0, first));
  // run marks the start of the text not yet copied. For "a&b" with the URL table, "a" is already
  // out and run is 1; the match at 1 adds an empty run and "%26" and sets run to 2, and the final
  // append adds "b".
  size_t run = first;
  for (size_t i = first; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < N && table[c]) {
      out.append(text.substr(run, i - run));
      out.append(table[c]);
      run = i + 1;
    }
  }
  out.append(text.substr(run));
  return out;
}

// '@' is 64, the highest byte with an entry, hence 65 slots; slots not set stay null, meaning no
// replacement. '%' must stay out of the table, because the first step of MustacheEscapeURL has
// already written percent signs.
constexpr std::array<const char*, 65> urlTable() {
  std::array<const char*, 65> t{};
  t['\t'] = "%09";
  t['\n'] = "%0A";
  t['\r'] = "%0D";
  t[' '] = "%20";
  t['"'] = "%22";
  t['#'] = "%23";
  t['$'] = "%24";
  t['&'] = "%26";
  t['+'] = "%2B";
  t[','] = "%2C";
  t['/'] = "%2F";
  t[':'] = "%3A";
  t[';'] = "%3B";
  t['<'] = "%3C";
  t['='] = "%3D";
  t['>'] = "%3E";
  t['?'] = "%3F";
  t['@'] = "%40";
  return t;
}
constexpr auto kURLTable = urlTable();

}  // namespace

// Both kinds of quotes are escaped, here and in MustacheAppendHTMLEscaped. The two must agree,
// since the rendering engine uses this one for tags with delegates and the other for tags without.
std::string MustacheEscapeHTML(std::string_view text) {
  return platform::escapingMarkup(text, platform::EscapedQuotes::Both);
}

void MustacheAppendHTMLEscaped(std::string& buffer, std::string_view text) {
  platform::appendEscapingMarkup(buffer, text, platform::EscapedQuotes::Both);
}

std::string MustacheEscapeURL(std::string_view text) {
  // Step 1: the legacy URL escape, which leaves the reserved characters to the table.
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The order of the two steps matters. "a b&5%" first becomes "a%20b&5%25", then the table turns
  // '&' into "%26", giving "a%20b%265%25". With the table first, its own percent signs would be
  // escaped again. Bytes from 0x7F up are escaped one by one, so a UTF-8 "é" gives "%C3%A9".
  std::string legal;
  legal.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool escape = c <= 0x20 || c >= 0x7F;
    switch (c) {
      case '"':
      case '%':
      case '<':
      case '>':
      case '\\':
      case '^':
      case '`':
      case '{':
      case '|':
      case '}': escape = true; break;
      default: break;
    }
    if (escape) {
      legal += '%';
      legal += kHex[c >> 4];
      legal += kHex[c & 15];
    } else {
      legal += ch;
    }
  }
  return escapeWithTable(legal, kURLTable);
}

std::string MustacheEscapeJavascript(std::string_view text) {
  // The backslash has to be in this set, or input could form escape sequences of its own. Bytes
  // from 0x80 up are not, so other multi-byte characters come through whole.
  auto needs = [](unsigned char c) {
    return c < 0x20 || c == '"' || c == '&' || c == '\'' || c == '-' || c == ';' || c == '<' || c == '=' || c == '>' ||
           c == '\\';
  };
  // Matches U+2028 and U+2029, which are E2 80 A8 and E2 80 A9 in UTF-8. JavaScript treats both as
  // line terminators. The length test comes first so that no byte past the end is read.
  auto isLineSeparator = [&](size_t i) {
    return i + 2 < text.size() + 0 && static_cast<unsigned char>(text[i]) == 0xE2 &&
           static_cast<unsigned char>(text[i + 1]) == 0x80 &&
           (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9);
  };
  size_t i = 0;
  while (i < text.size() && !needs(static_cast<unsigned char>(text[i])) && !isLineSeparator(i)) ++i;
  if (i == text.size()) return std::string(text);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(text.substr(0, i));
  out.reserve(text.size() + 16);
  for (; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (needs(c)) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (isLineSeparator(i)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Together with the loop's own step this passes all three bytes of the separator.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Case mapping

std::string MustacheUppercaseString(std::string_view text) { return platform::uppercase(text); }
std::string MustacheLowercaseString(std::string_view text) { return platform::lowercase(text); }
std::string MustacheCapitalizedString(std::string_view text) { return platform::capitalized(text); }

// ---------------------------------------------------------------------------
// Filters

#define MUSTACHE_CLASS_INFO(Name)                                                 \
  platform::ClassInfo& Name::staticClassInfo() {                                  \
    static platform::ClassInfo info(#Name, &platform::Object::staticClassInfo()); \
    return info;                                                                  \
  }

// Each of these defines a function that builds the class's info on its first call, under the
// class's own name and with platform::Object as parent.
MUSTACHE_CLASS_INFO(MustacheCapitalizedFilter)
MUSTACHE_CLASS_INFO(MustacheLowercaseFilter)
MUSTACHE_CLASS_INFO(MustacheUppercaseFilter)
MUSTACHE_CLASS_INFO(MustacheBlankFilter)
MUSTACHE_CLASS_INFO(MustacheEmptyFilter)
MUSTACHE_CLASS_INFO(MustacheEachFilter)
MUSTACHE_CLASS_INFO(MustacheHTMLEscapeFilter)
MUSTACHE_CLASS_INFO(MustacheURLEscapeFilter)
MUSTACHE_CLASS_INFO(MustacheJavascriptEscaper)

namespace {

// null gives the empty string, nil stays nil, anything else its description mapped.
template <class F>
Value mapDescription(const Value& object, F&& f) {
  if (object.isNil()) return Value();
  if (object.isNull()) return Value(std::string());
  if (const std::string* s = object.asString()) return Value(f(*s));
  return Value(f(object.description()));
}

bool isBlankOrEmpty(const Value& object, bool trim) {
  if (object.isNilOrNull()) return true;
  // An array is judged by its count alone, so one holding a single blank string is not blank.
  // Other values go by their text: "  " is blank but not empty.
  if (const platform::Array* a = object.asArray()) return a->empty();
  std::string description = object.isString() ? *object.asString() : object.description();
  if (!trim) return description.empty();
  return platform::trimmingWhitespaceAndNewlines(description).empty();
}

}  // namespace

Value MustacheCapitalizedFilter::transformedValue(const Value& object) {
  return mapDescription(object, MustacheCapitalizedString);
}
Value MustacheLowercaseFilter::transformedValue(const Value& object) {
  return mapDescription(object, MustacheLowercaseString);
}
Value MustacheUppercaseFilter::transformedValue(const Value& object) {
  return mapDescription(object, MustacheUppercaseString);
}
Value MustacheBlankFilter::transformedValue(const Value& object) { return Value(isBlankOrEmpty(object, true)); }
Value MustacheEmptyFilter::transformedValue(const Value& object) { return Value(isBlankOrEmpty(object, false)); }

namespace {

// Renders an item of "each" with its position keys pushed.
Value eachItem(Value positions, Value item) {
  // The block holds its own positions and item, so it stays usable after the collection is gone.
  // The context is extended only at rendering, on top of whatever context the tag then has.
  return MustacheRendering::renderingObjectWithBlock(
      [positions = std::move(positions), item = std::move(item)](const MustacheTag& tag,
                                                                 const MustacheContextPtr& context, bool* HTMLSafe,
                                                                 ErrorPtr* error) -> std::optional<std::string> {
        return MustacheRenderValue(item, tag, true, context->contextByAddingObject(positions), HTMLSafe, error);
      });
}

// Expects index below count. For index 2 of 3 it gives @index 2, @indexPlusOne 3, @indexIsEven
// true, @first false and @last true. @key is set only for dictionaries, where key is not null.
platform::Dictionary positionKeys(size_t index, size_t count, const std::string* key) {
  platform::DictionaryBuilder b;
  b.reserve(6);
  if (key) b.set("@key", Value(*key));
  b.set("@index", Value(static_cast<uint64_t>(index)));
  b.set("@indexPlusOne", Value(static_cast<uint64_t>(index + 1)));
  b.set("@indexIsEven", Value(index % 2 == 0));
  b.set("@first", Value(index == 0));
  b.set("@last", Value(index + 1 == count));
  return b.build();
}

}  // namespace

Value MustacheEachFilter::transformedValue(const Value& object) {
  if (object.isNil()) return Value();
  if (const platform::Dictionary* d = object.asDictionary()) {
    platform::ArrayBuilder items;
    items.reserve(d->size());
    size_t i = 0;
    for (const auto& [key, value] : *d) {
      items.add(eachItem(Value(positionKeys(i, d->size(), &key)), value));
      ++i;
    }
    return Value(items.build());
  }
  if (const platform::Array* a = object.asArray()) {
    platform::ArrayBuilder items;
    items.reserve(a->size());
    for (size_t i = 0; i < a->size(); ++i) items.add(eachItem(Value(positionKeys(i, a->size(), nullptr)), (*a)[i]));
    return Value(items.build());
  }
  // transformedValue has no error parameter, so a value that can't be iterated becomes an object
  // that fails when a tag renders it. It keeps the value for the message.
  return MustacheRendering::renderingObjectWithBlock([object](const MustacheTag& tag, const MustacheContextPtr&, bool*,
                                                              ErrorPtr* error) -> std::optional<std::string> {
    MustacheSetError(error,
                     MustacheMakeError(MustacheErrorCodeRenderingError,
                                       platform::format("each filter in tag %@ expects its arguments to conform to the "
                                                        "NSFastEnumeration protocol. %@ is not.",
                                                        tag.description(), object)));
    return std::nullopt;
  });
}

// ---------------------------------------------------------------------------
// Escapers

Value MustacheEscaper::transformedValue(const Value& object) {
  return mapDescription(object, [this](const std::string& s) { return escape(s); });
}

std::optional<std::string> MustacheEscaper::renderForMustacheTag(const MustacheTag& tag,
                                                                 const MustacheContextPtr& context, bool* HTMLSafe,
                                                                 ErrorPtr* error) {
  // As a section, the escaper renders the content with itself as a tag delegate, which leaves the
  // literal text alone. As a variable it prints its description, marked as not HTML-safe.
  if (tag.type() == MustacheTag::MustacheTagTypeSection)
    return tag.renderContentWithContext(context->contextByAddingTagDelegate(Value(shared_from_this())), HTMLSafe,
                                        error);
  if (HTMLSafe) *HTMLSafe = false;
  return description();
}

Value MustacheEscaper::mustacheTagWillRenderObject(const MustacheTag& tag, const Value& object) {
  // Sections pass unchanged: the variable tags inside them are offered to the delegate on their
  // own, and escaping the whole would also change the section's literal text.
  if (tag.type() != MustacheTag::MustacheTagTypeVariable) return object;
  // The block holds a shared pointer, so the escaper lives as long as the replacement object does.
  auto self = std::static_pointer_cast<MustacheEscaper>(shared_from_this());
  return MustacheRendering::renderingObjectWithBlock([self, object](const MustacheTag& tag,
                                                                    const MustacheContextPtr& context, bool* HTMLSafe,
                                                                    ErrorPtr* error) -> std::optional<std::string> {
    // The value is rendered first and its text escaped afterwards, so objects that render
    // themselves are covered too. A failed rendering is passed on with its error.
    auto rendering = MustacheRenderValue(object, tag, false, context, HTMLSafe, error);
    if (!rendering) return rendering;
    return self->escape(*rendering);
  });
}

// ---------------------------------------------------------------------------
// The library

const platform::Dictionary& Mustache::standardLibrary() {
  // Built on the first call and then shared by all callers, so every template gets the same filter
  // objects. The escapers sit one level down, which makes their keys HTML.escape,
  // javascript.escape and URL.escape.
  static const platform::Dictionary library = [] {
    platform::DictionaryBuilder b;
    b.set("capitalized", Value(std::make_shared<MustacheCapitalizedFilter>()));
    b.set("lowercase", Value(std::make_shared<MustacheLowercaseFilter>()));
    b.set("uppercase", Value(std::make_shared<MustacheUppercaseFilter>()));
    b.set("isBlank", Value(std::make_shared<MustacheBlankFilter>()));
    b.set("isEmpty", Value(std::make_shared<MustacheEmptyFilter>()));
    b.set("localize", Value(std::make_shared<MustacheLocalizer>(nullptr, std::nullopt)));
    b.set("each", Value(std::make_shared<MustacheEachFilter>()));
    b.set("HTML", Value(platform::Dictionary{{"escape", Value(std::make_shared<MustacheHTMLEscapeFilter>())}}));
    b.set("javascript", Value(platform::Dictionary{{"escape", Value(std::make_shared<MustacheJavascriptEscaper>())}}));
    b.set("URL", Value(platform::Dictionary{{"escape", Value(std::make_shared<MustacheURLEscapeFilter>())}}));
    return b.build();
  }();
  return library;
}

void Mustache::preventNSUndefinedKeyExceptionAttack() { MustacheKeyAccess::preventNSUndefinedKeyExceptionAttack(); }
