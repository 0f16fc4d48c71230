/*
 * Looks up localized text, either for one value or for a whole section. renderForMustacheTag
 * renders the section twice with this localizer as tag delegate: the first pass builds the lookup
 * key, the second gathers the renderings of the variables. The delegate callbacks learn from
 * tPasses, a per-thread stack, which pass is running. For "Hello {{name}}" with the name Ann, the
 * key is "Hello %@" and "Ann" is put into the string found for it.
 */
#include "mustache/MustacheLocalizer.h"

#include <algorithm>

#include "mustache/MustacheContext.h"
#include "mustache/MustacheError.h"
#include "mustache/MustacheTemplateAST.h"
#include "platform/core/Format.h"

using platform::ErrorPtr;
using platform::Value;

namespace {

constexpr std::string_view kPlaceholder = "MustacheLocalizerValuePlaceholder";

// The format arguments of the localize sections being rendered on this
// thread, innermost last: nothing during a first pass, a list during the second.
struct Pass {
  const MustacheLocalizer* localizer;
  std::optional<std::vector<std::string>> formatArguments;
};
thread_local std::vector<Pass> tPasses;

Pass* currentPass(const MustacheLocalizer* localizer) {
  // Searches from the innermost pass outwards, so passes of other localizers are skipped, and
  // nested sections of the same localizer use the inner pass.
  for (auto it = tPasses.rbegin(); it != tPasses.rend(); ++it)
    if (it->localizer == localizer) return &*it;
  return nullptr;
}

// The destructor pops the pass on early returns and exceptions too, which keeps the stack
// balanced.
struct PassScope {
  explicit PassScope(const MustacheLocalizer* l) { tPasses.push_back({l, std::nullopt}); }
  ~PassScope() { tPasses.pop_back(); }
};

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Goes on after the inserted text; the "%" signs of an inserted "%%" would otherwise be found
    // again without end.
    pos += to.size();
  }
  return text;
}

}  // namespace

platform::ClassInfo& MustacheLocalizer::staticClassInfo() {
  static platform::ClassInfo info("MustacheLocalizer", &platform::Object::staticClassInfo());
  return info;
}

MustacheLocalizer::MustacheLocalizer(std::shared_ptr<platform::Bundle> bundle, std::optional<std::string> tableName)
    : bundle_(std::move(bundle)), tableName_(std::move(tableName)) {}

std::string MustacheLocalizer::localizedString(std::string_view key) const {
  return bundle()->localizedString(key, "", tableName_ ? std::string_view(*tableName_) : std::string_view());
}

Value MustacheLocalizer::transformedValue(const Value& object) {
  // Nil stays nil and null becomes an empty string, both without a lookup.
  if (object.isNil()) return Value();
  if (object.isNull()) return Value(std::string());
  return Value(localizedString(object.isString() ? *object.asString() : object.description()));
}

std::optional<std::string> MustacheLocalizer::renderForMustacheTag(const MustacheTag& tag,
                                                                   const MustacheContextPtr& context, bool* HTMLSafe,
                                                                   ErrorPtr* error) {
  PassScope scope(this);
  // shared_from_this requires the localizer to be owned by a shared_ptr.
  MustacheContextPtr localizingContext = context->contextByAddingTagDelegate(Value(shared_from_this()));
  // First pass: every variable tag renders a placeholder.
  std::optional<std::string> localizableFormat = tag.renderContentWithContext(localizingContext, HTMLSafe, error);
  if (!localizableFormat) return std::nullopt;
  // Second pass: collect what the variable tags render.
  tPasses.back().formatArguments.emplace();
  // The second pass gets its own flag, so the caller's keeps what the first pass reported.
  bool secondSafe = false;
  if (!tag.renderContentWithContext(localizingContext, &secondSafe, error)) return std::nullopt;
  std::vector<std::string> arguments = std::move(*tPasses.back().formatArguments);
  // With no arguments the text itself is the key and no formatting follows, so its percent signs
  // are not doubled.
  if (arguments.empty()) return localizedString(*localizableFormat);
  // Percent signs are doubled before "%@" goes in, or the inserted ones would be doubled too. "50%
  // of " followed by a placeholder becomes "50%% of %@".
  std::string key = replaceAll(replaceAll(std::move(*localizableFormat), "%", "%%"), kPlaceholder, "%@");
  return stringWithFormat(localizedString(key), arguments);
}

Value MustacheLocalizer::mustacheTagWillRenderObject(const MustacheTag& tag, const Value& object) {
  Pass* pass = currentPass(this);
  if (tag.type() == MustacheTag::MustacheTagTypeVariable && pass && !pass->formatArguments)
    return Value(std::string(kPlaceholder));
  return object;
}

void MustacheLocalizer::mustacheTagDidRenderObject(const MustacheTag& tag, const Value&, const std::string& rendering) {
  Pass* pass = currentPass(this);
  if (tag.type() == MustacheTag::MustacheTagTypeVariable && pass && pass->formatArguments)
    pass->formatArguments->push_back(rendering);
}

std::string MustacheLocalizer::stringWithFormat(std::string_view format, const std::vector<std::string>& arguments) {
  if (arguments.size() > 10)
    throw platform::NamedException(
        std::string(NSGenericException),
        platform::format("Not implemented: format with %ld parameters", static_cast<long>(arguments.size())));
  std::string out;
  out.reserve(format.size() + 16);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 == format.size()) {
      out += format[i];
      continue;
    }
    if (format[i + 1] == '%') {
      out += '%';
      ++i;
    } else if (format[i + 1] == '@') {
      // A "%@" beyond the last argument adds nothing to the output.
      if (next < arguments.size()) out += arguments[next];
      ++next;
      ++i;
    } else {
      // "%n$@": a numbered argument.
      size_t j = i + 1, n = 0;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9' && n < 100) n = n * 10 + (format[j++] - '0');
      // Numbered arguments leave next alone: "%2$@ %1$@" with a and b gives "b a". An incomplete
      // sequence such as "%5d" writes just its "%" here, and the following turns of the loop copy
      // the rest.
      if (j > i + 1 && j + 1 < format.size() && format[j] == '$' && format[j + 1] == '@') {
        if (n >= 1 && n <= arguments.size()) out += arguments[n - 1];
        i = j + 1;
      } else {
        out += '%';
      }
    }
  }
  return out;
}
