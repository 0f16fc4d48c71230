#pragma once
// Run-time failures (Error) and misuse (NamedException).

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Object.h"

namespace platform {

/// A failure with a domain, a numeric code and user info. Immutable; passed
/// around as ErrorPtr and storable in a Value (for instance as another
/// error's underlying error).
class Error final : public Object {
  PLATFORM_OBJECT(Error)

 public:
  // User-info keys of the platform.
  static constexpr std::string_view kLocalizedDescriptionKey = "NSLocalizedDescription";
  static constexpr std::string_view kLocalizedFailureReasonKey = "NSLocalizedFailureReason";
  static constexpr std::string_view kUnderlyingErrorKey = "NSUnderlyingError";
  static constexpr std::string_view kFailingURLKey = "NSErrorFailingURLKey";
  static constexpr std::string_view kFailingURLStringKey = "NSErrorFailingURLStringKey";

  Error(std::string domain, long code, Dictionary userInfo = {});

  static std::shared_ptr<Error> make(std::string domain, long code, Dictionary userInfo = {});
  /// An error whose user info holds just the description under kLocalizedDescriptionKey.
  static std::shared_ptr<Error> make(std::string domain, long code, std::string description);

  const std::string& domain() const { return domain_; }
  long code() const { return code_; }
  const Dictionary& userInfo() const { return userInfo_; }
  /// The user info's description, or a generic text naming domain and code.
  std::string localizedDescription() const;
  /// The error under kUnderlyingErrorKey, if any.
  std::shared_ptr<Error> underlyingError() const;

  /// Error Domain=<domain> Code=<code> "<description>" UserInfo={...}
  std::string description() const override;
  bool isEqual(const Object& other) const override;

 private:
  std::string domain_;
  long code_;
  Dictionary userInfo_;
};

using ErrorPtr = std::shared_ptr<Error>;

/// Misuse that the system answers by raising an exception identified by name
/// ("KMAbstractMethodInvocation", "MustacheRenderingException", ...). It
/// keeps the call stack it was made on.
class NamedException : public std::runtime_error {
 public:
  /// Records the call stack of the caller.
  NamedException(std::string name, std::string reason, Dictionary userInfo = {});
  /// Takes the given call stack (none for an exception that recorded none).
  NamedException(std::string name, std::string reason, Dictionary userInfo,
                 std::vector<uintptr_t> callStackReturnAddresses);

  const std::string& name() const { return name_; }
  const std::string& reason() const { return reason_; }
  const Dictionary& userInfo() const { return userInfo_; }

  /// The return addresses of the call stack the exception was made on,
  /// innermost first; the first two are the exception's own making.
  const std::vector<uintptr_t>& callStackReturnAddresses() const { return callStack_; }
  /// One line per return address, as the call stack is printed:
  ///   "2   platform_tests                      0x000055d4c3a1b2c4 platform::Trail::load + 52"
  /// index, image (file name), address, symbol (demangled, without its
  /// parameters or blanks) and the offset into it; an address without a symbol
  /// shows its image's load address instead of the symbol.
  std::vector<std::string> callStackSymbols() const;

 private:
  std::string name_;
  std::string reason_;
  Dictionary userInfo_;
  std::vector<uintptr_t> callStack_;
};

}  // namespace platform
