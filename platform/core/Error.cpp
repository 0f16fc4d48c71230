/*
 * Implements the error value that is passed around and the exception that is thrown for misuse. An
 * Error builds its texts on request from domain, code and user info. A NamedException records only
 * raw return addresses when it is made; turning them into image and symbol names waits until
 * callStackSymbols is called, which looks each one up through dladdr and shortens its symbol.
 */
#include "platform/core/Error.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>

#include "platform/core/Format.h"

namespace platform {

// The class info is built on the first call, and the callback names the getters that can be
// reached by key.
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
  // A value under the key that is not a string counts as missing, so the generic text is used.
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
  // User info takes part too, so two errors with the same domain and code but different
  // descriptions are unequal.
  return e && e->domain_ == domain_ && e->code_ == code_ && e->userInfo_ == userInfo_;
}

namespace {

constexpr int kMaxCallStack = 256;

// Frame 0 is this function, frame 1 the exception's constructor. Frames
// above this function (a wrapper of backtrace put in by a tool) are left out.
[[gnu::noinline]] std::vector<uintptr_t> captureCallStack() {
  void* frames[kMaxCallStack];
  int n = ::backtrace(frames, kMaxCallStack);
  int first = 0;
  // This address lies in the constructor that called, so the frame holding it is frame 1 and the
  // one before it is this function. It relies on the function not being inlined.
  void* intoConstructor = __builtin_return_address(0);
  // Starts at 1 so that i - 1 is a valid index; without a match first stays 0 and the whole stack
  // is kept.
  for (int i = 1; i < n; ++i)
    if (frames[i] == intoConstructor) {
      first = i - 1;
      break;
    }
  std::vector<uintptr_t> addresses;
  for (int i = first; i < n; ++i) addresses.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  return addresses;
}

// "ns::Class::method(int, char const*) const" → "ns::Class::method": the
// parameters go (a call operator keeps its "()"), and so do the blanks, so a
// printed frame splits at blanks into its fields.
std::string shortSymbol(const char* mangled) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // A name that cannot be demangled, such as that of a plain C function, is used as it stands.
  std::string name = status == 0 && demangled ? demangled : mangled;
  // The demangler allocates its result with malloc, so it is released with free; null is allowed.
  std::free(demangled);
  int angle = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<') ++angle;
    // The test for angle > 0 keeps the ">" of "operator->" from taking the count below zero.
    if (c == '>' && angle > 0) --angle;
    // Parentheses inside template arguments, as in "f<void (int)>(char)", do not start the
    // parameter list.
    if (c == '(' && angle == 0) {
      // For "operator()(int)", this steps over the first pair, and the next "(" ends the name.
      if (name.compare(i, 2, "()") == 0 && i >= 8 && name.compare(i - 8, 8, "operator") == 0) {
        ++i;
        continue;
      }
      name.resize(i);
      break;
    }
  }
  std::string compact;
  for (char c : name)
    if (c != ' ') compact += c;
  return compact;
}

}  // namespace

NamedException::NamedException(std::string name, std::string reason, Dictionary userInfo)
    : NamedException(std::move(name), std::move(reason), std::move(userInfo), captureCallStack()) {}

// The base is initialised first, so name and reason are still intact for its message when the
// members move from them.
NamedException::NamedException(std::string name, std::string reason, Dictionary userInfo,
                               std::vector<uintptr_t> callStackReturnAddresses)
    : std::runtime_error(name + ": " + reason),
      name_(std::move(name)),
      reason_(std::move(reason)),
      userInfo_(std::move(userInfo)),
      callStack_(std::move(callStackReturnAddresses)) {}

std::vector<std::string> NamedException::callStackSymbols() const {
  std::vector<std::string> lines;
  lines.reserve(callStack_.size());
  for (size_t i = 0; i < callStack_.size(); ++i) {
    uintptr_t address = callStack_[i];
    Dl_info info{};
    std::string image = "???";
    std::string symbol;
    uintptr_t offset = 0;
    if (::dladdr(reinterpret_cast<void*>(address), &info) != 0) {
      if (info.dli_fname && *info.dli_fname) {
        image = info.dli_fname;
        size_t slash = image.rfind('/');
        if (slash != std::string::npos) image.erase(0, slash + 1);
      }
      // The offset counts from the start of the symbol, or from the image's load address when no
      // symbol is known.
      if (info.dli_sname && info.dli_saddr) {
        symbol = shortSymbol(info.dli_sname);
        offset = address - reinterpret_cast<uintptr_t>(info.dli_saddr);
      } else if (info.dli_fbase) {
        char base[24];
        std::snprintf(base, sizeof base, "0x%lx",
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(info.dli_fbase)));
        symbol = base;
        offset = address - reinterpret_cast<uintptr_t>(info.dli_fbase);
      }
    }
    // With base 0x0 the whole address becomes the offset, so base plus offset still gives the
    // address.
    if (symbol.empty()) {
      symbol = "0x0";
      offset = address;
    }
    // The image name is cut to 35 characters in a field of 36, so a blank always separates it from
    // the address.
    char head[96];
    std::snprintf(head, sizeof head, "%-4zu%-36s0x%016lx ", i, image.substr(0, 35).c_str(),
                  static_cast<unsigned long>(address));
    lines.push_back(head + symbol + " + " + std::to_string(offset));
  }
  return lines;
}

}  // namespace platform
