#pragma once
// The settings that shape compilation and rendering: content type, tag
// delimiters and the base context every template renders in. A process-wide
// default exists; each repository works on its own copy, locked at its first
// compilation.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/core/Object.h"

/// 0: variable tags HTML-escape their output; 1: text, no escaping.
class MustacheContext;

enum MustacheContentType : unsigned {
  MustacheContentTypeHTML = 0,
  MustacheContentTypeText = 1,
};

class MustacheConfiguration final : public platform::Object {
  PLATFORM_OBJECT(MustacheConfiguration)

 public:
  /// A configuration with the defaults ("{{", "}}", HTML, the standard library as base context).
  MustacheConfiguration();

  /// The shared default configuration, created on first use.
  static std::shared_ptr<MustacheConfiguration> defaultConfiguration();
  /// A new configuration with the defaults.
  static std::shared_ptr<MustacheConfiguration> configuration();

  MustacheContentType contentType() const;
  std::string tagStartDelimiter() const;
  std::string tagEndDelimiter() const;
  std::shared_ptr<const MustacheContext> baseContext() const;
  bool isLocked() const { return locked_.load(std::memory_order_acquire); }

  // Each setter raises NSGenericException once the configuration is locked.
  void setContentType(MustacheContentType contentType);
  /// An empty delimiter raises NSInvalidArgumentException.
  void setTagStartDelimiter(std::string delimiter);
  void setTagEndDelimiter(std::string delimiter);
  /// A null context raises NSInvalidArgumentException.
  void setBaseContext(std::shared_ptr<const MustacheContext> context);

  void extendBaseContextWithObject(const platform::Value& object);
  void extendBaseContextWithProtectedObject(const platform::Value& object);
  void extendBaseContextWithTagDelegate(const platform::Value& tagDelegate);

  /// A new, unlocked configuration with the same settings.
  std::shared_ptr<MustacheConfiguration> copy() const;
  /// From now on every setter refuses; there is no unlock.
  void lock();

 private:
  void checkUnlocked() const;
  void setDelimiter(std::string MustacheConfiguration::*delimiter, const char* name, std::string value);

  mutable std::mutex mutex_;
  MustacheContentType contentType_ = MustacheContentTypeHTML;
  std::string tagStartDelimiter_ = "{{";
  std::string tagEndDelimiter_ = "}}";
  std::shared_ptr<const MustacheContext> baseContext_;
  std::atomic<bool> locked_{false};
};
