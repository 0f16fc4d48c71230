#include "platform/net/URLError.h"

namespace platform {

std::string urlErrorDescription(long code) {
  switch (code) {
    case kURLErrorCancelled: return "cancelled";
    case kURLErrorBadURL: return "bad URL";
    case kURLErrorTimedOut: return "The request timed out.";
    case kURLErrorUnsupportedURL: return "unsupported URL";
    case kURLErrorCannotFindHost: return "A server with the specified host name could not be found.";
    case kURLErrorCannotConnectToHost: return "Could not connect to the server.";
    case kURLErrorNetworkConnectionLost: return "The network connection was lost.";
    case kURLErrorDNSLookupFailed: return "The host name lookup failed.";
    case kURLErrorHTTPTooManyRedirects: return "too many HTTP redirects";
    case kURLErrorResourceUnavailable: return "The requested resource is not available.";
    case kURLErrorNotConnectedToInternet: return "The Internet connection appears to be offline.";
    case kURLErrorBadServerResponse: return "The server sent a response that could not be read.";
    case kURLErrorCannotParseResponse: return "cannot parse response";
    case kURLErrorRequestBodyStreamExhausted: return "The request body could not be read.";
    case kURLErrorNoPermissionsToReadFile: return "The file may not be read.";
    case kURLErrorDataLengthExceedsMaximum: return "The resource exceeds the maximum size.";
    case kURLErrorSecureConnectionFailed:
      return "A TLS error has occurred and a secure connection to the server cannot be made.";
    case kURLErrorServerCertificateHasBadDate: return "The certificate for this server has expired.";
    case kURLErrorServerCertificateUntrusted: return "The certificate for this server is not trusted.";
    case kURLErrorServerCertificateHasUnknownRoot:
      return "The certificate for this server was signed by an unknown authority.";
    case kURLErrorServerCertificateNotYetValid: return "The certificate for this server is not yet valid.";
    case kURLErrorClientCertificateRejected: return "The server did not accept the client certificate.";
    case kURLErrorClientCertificateRequired: return "The server requires a client certificate.";
    default: return "An unknown error occurred.";
  }
}

ErrorPtr makeNetworkError(std::string_view domain, long code, const URL& failingURL, ErrorPtr underlying,
                          std::string description) {
  DictionaryBuilder info;
  info.set(std::string(Error::kLocalizedDescriptionKey),
           Value(description.empty() ? urlErrorDescription(code) : std::move(description)));
  if (!failingURL.empty()) {
    info.set(std::string(Error::kFailingURLKey), Value(failingURL.absoluteString()));
    info.set(std::string(Error::kFailingURLStringKey), Value(failingURL.absoluteString()));
  }
  if (underlying) info.set(std::string(Error::kUnderlyingErrorKey), Value(std::move(underlying)));
  return Error::make(std::string(domain), code, info.build());
}

long urlErrorCodeForStreamError(const Error& e) {
  if (e.domain() == kCFNetworkErrorDomain || e.domain() == kURLErrorDomain) return e.code();
  if (e.domain() == kOSStatusErrorDomain) {
    switch (e.code()) {
      case kTLSErrorCertificateExpired: return kURLErrorServerCertificateHasBadDate;
      case kTLSErrorCertificateNotYetValid: return kURLErrorServerCertificateNotYetValid;
      case kTLSErrorCertificateChainInvalid:
      case kTLSErrorUnknownRootCertificate:
      case kTLSErrorNoRootCertificate: return kURLErrorServerCertificateUntrusted;
      case kTLSErrorBadCertificate: return kURLErrorClientCertificateRejected;
      default: return kURLErrorSecureConnectionFailed;
    }
  }
  return kURLErrorUnknown;
}

}  // namespace platform
