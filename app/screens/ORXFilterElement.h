#pragma once
// One switch of the category filter: a filter bit with its display name, its
// icon glyph and the user-defaults key under which its on/off state lives.
// The element keeps no copy of the state: every read and every write goes to
// the standard user defaults. Written values are 1 (on) and -1 (off); a
// missing key reads as 0, and every value of 0 or more counts as on, so a
// switch never touched is on. An element without a key is off and cannot be
// switched. Main thread.

#include <memory>
#include <optional>
#include <string>

#include "platform/system/UserDefaults.h"

class ORXFilterElement;

class ORXFilterElementDelegate {
 public:
  virtual ~ORXFilterElementDelegate() = default;
  /// The element's switch was set (after the value was stored).
  virtual void filterChangedState(ORXFilterElement& element) = 0;
};

class ORXFilterElement {
 public:
  ORXFilterElement(int type, std::string name, std::optional<std::string> key, std::string icon,
                   std::weak_ptr<ORXFilterElementDelegate> delegate);
  static std::shared_ptr<ORXFilterElement> create(int type, std::string name, std::optional<std::string> key,
                                                  std::string icon,
                                                  std::weak_ptr<ORXFilterElementDelegate> delegate = {});

  /// The filter bit.
  int type() const { return type_; }
  const std::string& name() const { return name_; }
  /// One character of the icon font.
  const std::string& icon() const { return icon_; }
  const std::optional<std::string>& key() const { return key_; }
  void setKey(std::optional<std::string> key) { key_ = std::move(key); }
  const std::shared_ptr<platform::UserDefaults>& userDefaults() const { return userDefaults_; }
  std::shared_ptr<ORXFilterElementDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<ORXFilterElementDelegate> delegate) { delegate_ = std::move(delegate); }

  /// The stored switch: off without a key, else on for any stored value of 0
  /// or more (a missing key, a text that holds no number and a date read as 0).
  bool isEnabled() const;
  /// Stores 1 or -1 under the key, writes the defaults out and tells the
  /// delegate; nothing at all without a key.
  void setEnabled(bool enabled);

 private:
  int type_;
  std::string name_;
  std::optional<std::string> key_;
  std::string icon_;
  std::shared_ptr<platform::UserDefaults> userDefaults_;
  std::weak_ptr<ORXFilterElementDelegate> delegate_;
};
