/*
 * Turns a value into text for a tag, according to the value's kind. MustacheRenderValue is the
 * centre: variables print the value and sections render their content, while arrays come back to
 * it item by item and objects that can render themselves take over the call. MustacheBoolValue
 * answers separately whether a value counts as true. Two thread-local stacks tell code that runs
 * during a render the current repository and content type; pushes and pops have to balance on the
 * same thread.
 */
#include "mustache/MustacheRendering.h"

#include <vector>

#include "mustache/MustacheContext.h"
#include "mustache/MustacheError.h"
#include "mustache/MustacheTemplateAST.h"
#include "mustache/MustacheTemplateRepository.h"

using platform::ErrorPtr;
using platform::Value;

namespace {

thread_local std::vector<std::shared_ptr<MustacheTemplateRepository>> tRepositories;
thread_local std::vector<MustacheContentType> tContentTypes;

// Sections push the value and render their content; variables print it.
std::optional<std::string> renderPushed(const Value& value, const MustacheTag& tag, const MustacheContextPtr& context,
                                        bool* HTMLSafe, ErrorPtr* error) {
  return tag.renderContentWithContext(context->contextByAddingObject(value), HTMLSafe, error);
}

std::optional<std::string> renderPlainObject(const Value& value, const MustacheTag& tag,
                                             const MustacheContextPtr& context, bool* HTMLSafe, ErrorPtr* error) {
  if (tag.type() == MustacheTag::MustacheTagTypeVariable) {
    *HTMLSafe = false;
    return value.description();
  }
  return renderPushed(value, tag, context, HTMLSafe, error);
}

std::optional<std::string> renderArray(const Value& value, const MustacheTag& tag, bool asEnumerationItem,
                                       const MustacheContextPtr& context, bool* HTMLSafe, ErrorPtr* error) {
  const platform::Array& items = *value.asArray();
  // An array inside an array counts as one item: a section over [[1, 2], [3]] renders its content
  // twice, with [1, 2] and then [3] pushed.
  if (asEnumerationItem) return renderPushed(value, tag, context, HTMLSafe, error);
  if (items.empty()) {
    // The content is rendered once and the empty array is not pushed, so inner tags see the outer
    // context.
    if (tag.type() == MustacheTag::MustacheTagTypeSection)
      return tag.renderContentWithContext(context, HTMLSafe, error);
    return std::string();
  }
  std::string buffer;
  buffer.reserve(1024);
  bool anyItem = false, safe = false;
  for (const Value& item : items) {
    bool itemSafe = false;
    // A separate error per item tells a failed item from one that returns nothing without an
    // error. The latter adds no text; a failure ends the loop and discards the text built so far.
    ErrorPtr itemError;
    std::optional<std::string> rendering = MustacheRenderValue(item, tag, true, context, &itemSafe, &itemError);
    if (!rendering && itemError) {
      MustacheSetError(error, std::move(itemError));
      return std::nullopt;
    }
    // One flag has to describe the whole joined text, so later items must agree with the first. A
    // plain string, which is not HTML safe, followed by an object that renders as HTML safe raises
    // the exception.
    if (anyItem && itemSafe != safe)
      throw platform::NamedException(std::string(MustacheRenderingException),
                                     "Inconsistant HTML escaping of items in enumeration");
    safe = itemSafe;
    anyItem = true;
    if (rendering) buffer += *rendering;
  }
  *HTMLSafe = safe;
  return buffer;
}

}  // namespace

bool MustacheBoolValue(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Nil:
    case Value::Kind::Null: return false;
    case Value::Kind::Boolean:
    case Value::Kind::Number: return value.asNumber()->boolValue();
    case Value::Kind::String: return !value.stringView().empty();
    case Value::Kind::Array: return !value.asArray()->empty();
    case Value::Kind::Object:
      // An object that renders itself also decides its own truth; other objects count as true.
      if (auto rendering = MustacheInterface<MustacheRendering>(value)) return rendering->mustacheBoolValue();
      return true;
    // Dictionaries, data and dates come here and are true whatever they contain.
    default: return true;
  }
}

std::optional<std::string> MustacheRenderValue(const Value& value, const MustacheTag& tag, bool asEnumerationItem,
                                               const MustacheContextPtr& context, bool* HTMLSafe, ErrorPtr* error) {
  bool scratch = false;
  // The caller may pass null; the scratch flag lets the code below write without checking.
  if (!HTMLSafe) HTMLSafe = &scratch;
  const bool section = tag.type() == MustacheTag::MustacheTagTypeSection;
  switch (value.kind()) {
    case Value::Kind::Nil:
      if (!section) return std::string();
      // Even nil renders the content of a section, in the unchanged context. Whether the section
      // should show at all is not tested here.
      return tag.renderContentWithContext(context, HTMLSafe, error);
    case Value::Kind::Null:
      if (!section) return std::string();
      if (asEnumerationItem) return renderPushed(value, tag, context, HTMLSafe, error);
      return tag.renderContentWithContext(context, HTMLSafe, error);
    case Value::Kind::Boolean:
    case Value::Kind::Number:
      if (!section) {
        *HTMLSafe = false;
        return value.description();
      }
      // Used directly, a number or boolean leaves the context alone. As an item it is pushed, so a
      // section over [1, 2] has 1 and then 2 on top of its context.
      if (asEnumerationItem) return renderPushed(value, tag, context, HTMLSafe, error);
      return tag.renderContentWithContext(context, HTMLSafe, error);
    case Value::Kind::String:
      if (!section) {
        *HTMLSafe = false;
        return std::string(value.stringView());
      }
      // An inverted section renders in the unchanged context; other sections get the string
      // pushed, whether or not it is an enumeration item.
      if (tag.isInverted()) return tag.renderContentWithContext(context, HTMLSafe, error);
      return renderPushed(value, tag, context, HTMLSafe, error);
    case Value::Kind::Array: return renderArray(value, tag, asEnumerationItem, context, HTMLSafe, error);
    case Value::Kind::Object: {
      // This reference keeps the object alive until its rendering returns.
      std::shared_ptr<platform::Object> object = value.asObject();
      // Tested first because this interface also receives asEnumerationItem; an object with both
      // interfaces would otherwise lose that flag.
      if (auto iterating = dynamic_cast<MustacheRenderingWithIterationSupport*>(object.get()))
        return iterating->renderForMustacheTag(tag, asEnumerationItem, context, HTMLSafe, error);
      if (auto rendering = dynamic_cast<MustacheRendering*>(object.get()))
        return rendering->renderForMustacheTag(tag, context, HTMLSafe, error);
      return renderPlainObject(value, tag, context, HTMLSafe, error);
    }
    default: return renderPlainObject(value, tag, context, HTMLSafe, error);
  }
}

Value MustacheRendering::renderingObjectForObject(const Value& object) {
  // Just nil is replaced; null passes through unchanged like other values.
  if (object.isNil()) return Value(MustacheNilRendering::instance());
  return object;
}

Value MustacheRendering::renderingObjectWithBlock(Block block) {
  if (!block)
    throw platform::NamedException(std::string(NSInvalidArgumentException),
                                   "Can't build a rendering object with a nil rendering block.");
  return Value(std::make_shared<MustacheBlockRendering>(std::move(block)));
}

void MustacheRendering::pushCurrentTemplateRepository(std::shared_ptr<MustacheTemplateRepository> repository) {
  tRepositories.push_back(std::move(repository));
}

void MustacheRendering::popCurrentTemplateRepository() {
  // A pop on an empty stack is ignored.
  if (!tRepositories.empty()) tRepositories.pop_back();
}

std::shared_ptr<MustacheTemplateRepository> MustacheRendering::currentTemplateRepository() {
  return tRepositories.empty() ? nullptr : tRepositories.back();
}

void MustacheRendering::pushCurrentContentType(MustacheContentType contentType) {
  tContentTypes.push_back(contentType);
}

void MustacheRendering::popCurrentContentType() {
  if (!tContentTypes.empty()) tContentTypes.pop_back();
}

MustacheContentType MustacheRendering::currentContentType() {
  // The innermost pushed type wins, even over a repository pushed after it. Next comes the
  // configuration of the current repository, and last the default configuration.
  if (!tContentTypes.empty()) return tContentTypes.back();
  if (auto repository = currentTemplateRepository()) return repository->configuration()->contentType();
  return MustacheConfiguration::defaultConfiguration()->contentType();
}

platform::ClassInfo& MustacheNilRendering::staticClassInfo() {
  static platform::ClassInfo info("MustacheNilRendering", &platform::Object::staticClassInfo());
  return info;
}

std::shared_ptr<MustacheNilRendering> MustacheNilRendering::instance() {
  // Built on the first call and then shared by all threads.
  static const auto shared = std::make_shared<MustacheNilRendering>();
  return shared;
}

std::optional<std::string> MustacheNilRendering::renderForMustacheTag(const MustacheTag& tag,
                                                                      const MustacheContextPtr& context, bool* HTMLSafe,
                                                                      ErrorPtr* error) {
  // Nil goes back through MustacheRenderValue, so a variable gives empty text and a section its
  // content. The enumeration flag has no effect on nil.
  return MustacheRenderValue(Value(), tag, false, context, HTMLSafe, error);
}

platform::ClassInfo& MustacheBlockRendering::staticClassInfo() {
  // A function-local static is initialized once, on the first call, even with several threads, so
  // it does not depend on the order in which globals are set up.
  static platform::ClassInfo info("MustacheBlockRendering", &platform::Object::staticClassInfo());
  return info;
}
