#include "platform/core/Error.h"

#include "platform/core/Format.h"

namespace platform {

ClassInfo& Error::staticClassInfo() {
  static ClassInfo info("Error", &Object::staticClassInfo(), [](ClassInfo& c) {
    c.addKey("domain", &Error::domain);
    c.addKey("code", &Error::code);
    c.addKey("userInfo", &Error::userInfo);
    c.addKey("localizedDescription", &Error::localizedDescription);
  });
  return info;
}

Error::Error(std::string domain, long code, Dictionary userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

std::shared_ptr<Error> Error::make(std::string domain, long code, Dictionary userInfo) {
  return std::make_shared<Error>(std::move(domain), code, std::move(userInfo));
}

std::shared_ptr<Error> Error::make(std::string domain, long code, std::string description) {
  return make(std::move(domain), code,
              Dictionary{{std::string(kLocalizedDescriptionKey), Value(std::move(description))}});
}

std::string Error::localizedDescription() const {
  if (auto s = userInfo_[kLocalizedDescriptionKey].asString()) return *s;
  return format("The operation couldn\u2019t be completed. (%@ error %ld.)", domain_, code_);
}

std::shared_ptr<Error> Error::underlyingError() const { return userInfo_[kUnderlyingErrorKey].as<Error>(); }

std::string Error::description() const {
  std::string out = format("Error Domain=%@ Code=%ld \"%@\"", domain_, code_, localizedDescription());
  if (!userInfo_.empty()) out += " UserInfo=" + userInfo_.description();
  return out;
}

bool Error::isEqual(const Object& other) const {
  auto e = dynamic_cast<const Error*>(&other);
  return e && e->domain_ == domain_ && e->code_ == code_ && e->userInfo_ == userInfo_;
}

NamedException::NamedException(std::string name, std::string reason, Dictionary userInfo)
    : std::runtime_error(name + ": " + reason),
      name_(std::move(name)),
      reason_(std::move(reason)),
      userInfo_(std::move(userInfo)) {}

}  // namespace platform
