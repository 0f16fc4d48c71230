/*
 * Holds the settings for compiling and rendering behind a mutex, so that threads can read and
 * change them. Each setter takes the mutex, checks the lock flag and then stores, and lock() sets
 * the flag under the same mutex. A change is therefore either complete before locking or refused.
 * copy() is the way from a locked configuration to one that can be changed.
 */
#include "mustache/MustacheConfiguration.h"

#include "mustache/MustacheContext.h"
#include "mustache/MustacheError.h"
#include "mustache/MustacheStandardLibrary.h"
#include "platform/core/Format.h"

platform::ClassInfo& MustacheConfiguration::staticClassInfo() {
  static platform::ClassInfo info("MustacheConfiguration", &platform::Object::staticClassInfo());
  return info;
}

MustacheConfiguration::MustacheConfiguration()
    : baseContext_(MustacheContext::contextWithObject(platform::Value(Mustache::standardLibrary()))) {}

std::shared_ptr<MustacheConfiguration> MustacheConfiguration::defaultConfiguration() {
  // Initialised once even when several threads call first. All callers share this object, so a
  // change to it is seen by each of them.
  static const std::shared_ptr<MustacheConfiguration> shared = std::make_shared<MustacheConfiguration>();
  return shared;
}

std::shared_ptr<MustacheConfiguration> MustacheConfiguration::configuration() {
  return std::make_shared<MustacheConfiguration>();
}

MustacheContentType MustacheConfiguration::contentType() const {
  std::lock_guard lock(mutex_);
  return contentType_;
}

std::string MustacheConfiguration::tagStartDelimiter() const {
  std::lock_guard lock(mutex_);
  return tagStartDelimiter_;
}

std::string MustacheConfiguration::tagEndDelimiter() const {
  std::lock_guard lock(mutex_);
  return tagEndDelimiter_;
}

void MustacheConfiguration::lock() {
  std::lock_guard lock(mutex_);
  // The release store pairs with the acquire load in isLocked(), which reads the flag without the
  // mutex.
  locked_.store(true, std::memory_order_release);
}

// Called with the mutex held, so that a compilation cannot lock the
// configuration between the check and the change.
void MustacheConfiguration::checkUnlocked() const {
  if (isLocked())
    throw platform::NamedException(std::string(NSGenericException),
                                   platform::format("%@ was mutated after template compilation", description()));
}

void MustacheConfiguration::setContentType(MustacheContentType contentType) {
  std::lock_guard lock(mutex_);
  checkUnlocked();
  contentType_ = contentType;
}

// Shared by both delimiter setters, with the member pointer choosing the field to change. The lock
// is checked first, so a locked configuration raises NSGenericException even for an empty value.
void MustacheConfiguration::setDelimiter(std::string MustacheConfiguration::*delimiter, const char* name,
                                         std::string value) {
  std::lock_guard lock(mutex_);
  checkUnlocked();
  if (value.empty())
    throw platform::NamedException(std::string(NSInvalidArgumentException),
                                   platform::format("Invalid %s:%@", name, value));
  this->*delimiter = std::move(value);
}

void MustacheConfiguration::setTagStartDelimiter(std::string delimiter) {
  setDelimiter(&MustacheConfiguration::tagStartDelimiter_, "tagStartDelimiter", std::move(delimiter));
}

void MustacheConfiguration::setTagEndDelimiter(std::string delimiter) {
  setDelimiter(&MustacheConfiguration::tagEndDelimiter_, "tagEndDelimiter", std::move(delimiter));
}

// The new object starts unlocked, and the flag is not copied. Only the source needs its mutex
// held, as no other thread can see the copy yet. The base context is shared between the two, not
// duplicated.
std::shared_ptr<MustacheConfiguration> MustacheConfiguration::copy() const {
  auto c = std::make_shared<MustacheConfiguration>();
  std::lock_guard lock(mutex_);
  c->contentType_ = contentType_;
  c->tagStartDelimiter_ = tagStartDelimiter_;
  c->tagEndDelimiter_ = tagEndDelimiter_;
  c->baseContext_ = baseContext_;
  return c;
}

std::shared_ptr<const MustacheContext> MustacheConfiguration::baseContext() const {
  std::lock_guard lock(mutex_);
  return baseContext_;
}

void MustacheConfiguration::setBaseContext(std::shared_ptr<const MustacheContext> context) {
  std::lock_guard lock(mutex_);
  checkUnlocked();
  if (!context) throw platform::NamedException(std::string(NSInvalidArgumentException), "Invalid baseContext:nil");
  baseContext_ = std::move(context);
}

// Derives a new context from the present one and stores it through setBaseContext(), which applies
// the lock check. The mutex is not recursive, so it must not be held around these calls; the same
// goes for the two methods below.
void MustacheConfiguration::extendBaseContextWithObject(const platform::Value& object) {
  setBaseContext(baseContext()->contextByAddingObject(object));
}

void MustacheConfiguration::extendBaseContextWithProtectedObject(const platform::Value& object) {
  setBaseContext(baseContext()->contextByAddingProtectedObject(object));
}

void MustacheConfiguration::extendBaseContextWithTagDelegate(const platform::Value& tagDelegate) {
  setBaseContext(baseContext()->contextByAddingTagDelegate(tagDelegate));
}
