#pragma once
// The advertising identifier and the advertising-tracking flag, for the
// macros that report them. The tag manager holds no code to read them: it
// forwards to a provider class that a host may link in, and answers "" and
// false when there is none.
//
// A provider is a class registered under the name "TGActualAdIdAccess"
// (platform::ClassRegistry, PLATFORM_REGISTER_CLASS) whose class info answers
// the two operations of the protocol as class-level keys: "retrieveId" (a
// string) and "retrieveTrackingFlag" (a number or TGBoolean). Their getters
// are called with the provider's class as receiver, not with an instance, and
// must not read the object they are given. A class of that name without both
// keys is no provider.

#include <string>

class TGAdIdAccess {
 public:
  /// The provider's identifier, or "" without a provider.
  static std::string retrieveId();
  /// The provider's flag, or false without a provider.
  static bool retrieveTrackingFlag();
};
