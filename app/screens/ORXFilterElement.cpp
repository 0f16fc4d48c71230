/*
 * Keeps one switch's state solely in the standard user defaults, so elements that share a key
 * agree at their next read. The setter stores, synchronizes and then notifies, in that order, so a
 * delegate that reads the switch from its callback gets the new value.
 */
#include "app/screens/ORXFilterElement.h"

#include <utility>

ORXFilterElement::ORXFilterElement(int type, std::string name, std::optional<std::string> key, std::string icon,
                                   std::weak_ptr<ORXFilterElementDelegate> delegate)
    : type_(type),
      name_(std::move(name)),
      key_(std::move(key)),
      icon_(std::move(icon)),
      userDefaults_(platform::UserDefaults::standardUserDefaults()),
      delegate_(std::move(delegate)) {}

std::shared_ptr<ORXFilterElement> ORXFilterElement::create(int type, std::string name, std::optional<std::string> key,
                                                           std::string icon,
                                                           std::weak_ptr<ORXFilterElementDelegate> delegate) {
  return std::make_shared<ORXFilterElement>(type, std::move(name), std::move(key), std::move(icon),
                                            std::move(delegate));
}

bool ORXFilterElement::isEnabled() const {
  if (!key_ || !userDefaults_) return false;
  return userDefaults_->integerForKey(*key_) >= 0;
}

void ORXFilterElement::setEnabled(bool enabled) {
  if (!key_ || !userDefaults_) return;
  userDefaults_->setInteger(enabled ? 1 : -1, *key_);
  userDefaults_->synchronize();
  // Locking keeps the delegate alive through its callback and skips one that is gone. The call is
  // made even when the switch already had this value.
  if (auto delegate = delegate_.lock()) delegate->filterChangedState(*this);
}
