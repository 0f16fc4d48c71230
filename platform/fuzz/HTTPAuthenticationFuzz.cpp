// libFuzzer target for reading response headers and their authentication
// challenges (Basic, Digest, NTLM): the header reads the same whole and in two
// pieces split where the first byte says; every challenge is read and
// answered, and the strongest one applied to a request.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "platform/fuzz/FuzzSupport.h"
#include "platform/net/HTTPAuthentication.h"
#include "platform/net/HTTPMessage.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [first, text] = platformfuzz::control(data, size);
  size_t split = text.empty() ? 0 : first % (text.size() + 1);

  auto whole = HTTPMessage::createEmptyResponse();
  bool wholeRead = whole->appendBytes(text);
  auto pieces = HTTPMessage::createEmptyResponse();
  bool piecesRead = pieces->appendBytes(text.substr(0, split));
  if (piecesRead) piecesRead = pieces->appendBytes(text.substr(split));
  if (wholeRead != piecesRead || whole->isHeaderComplete() != pieces->isHeaderComplete() ||
      whole->responseStatusCode() != pieces->responseStatusCode() ||
      !(whole->allHeaderFields() == pieces->allHeaderFields()))
    platformfuzz::fail();

  for (bool proxy : {false, true}) {
    for (const auto& challenge : AuthenticationChallenge::fromResponse(*whole, proxy)) {
      (void)challenge.parameter("realm");
      DigestAnswer answer{"GET", "/a/b?c=d", "walker", "secret", "0a4f113b", 1};
      ErrorPtr error;
      auto authorization = digestAuthorization(challenge, answer, &error);
      if (!authorization && !error) platformfuzz::fail();
      if (authorization && !HTTPHeaderFields::isValidValue(*authorization)) platformfuzz::fail();
    }
  }
  // The challenge field's value alone, as a server may send it.
  for (const auto& challenge : AuthenticationChallenge::parse(text)) (void)challenge.isScheme("Digest");

  auto authentication = HTTPAuthentication::create(*whole);
  if (!authentication) return 0;
  (void)authentication->method();
  (void)authentication->realm();
  auto request = HTTPMessage::createRequest("GET", *URL::parse("http://127.0.0.1/a/b?c=d"));
  Dictionary login{{std::string(kHTTPAuthenticationUsername), Value("walker")},
                   {std::string(kHTTPAuthenticationPassword), Value("secret")},
                   {std::string(kHTTPAuthenticationAccountDomain), Value("FJELL")}};
  ErrorPtr error;
  if (authentication->isValid() && !authentication->applyCredentials(*request, login, &error) && !error)
    platformfuzz::fail();
  authentication->responseReceived(*whole);
  (void)authentication->isValid(&error);
  return 0;
}
