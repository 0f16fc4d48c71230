#pragma once
// Error domains and codes of URL loading.
//
// A URL connection fails with an error of kURLErrorDomain whose user info
// holds the description and the failing URL (its text under both
// Error::kFailingURLKey and Error::kFailingURLStringKey) and, where a stream
// failed below it, the stream's error as underlying error.
//
// An HTTP read stream fails with an error of kCFNetworkErrorDomain carrying
// the same numbers as the URL codes below (a lost or reset connection is
// always -1005), or, for TLS, of kOSStatusErrorDomain with a code from -9800
// to -9818.

#include <string>
#include <string_view>

#include "platform/core/Error.h"
#include "platform/text/URL.h"

namespace platform {

inline constexpr std::string_view kURLErrorDomain = "NSURLErrorDomain";
inline constexpr std::string_view kCFNetworkErrorDomain = "kCFErrorDomainCFNetwork";
inline constexpr std::string_view kOSStatusErrorDomain = "NSOSStatusErrorDomain";

enum URLErrorCode : long {
  kURLErrorUnknown = -1,
  kURLErrorCancelled = -999,
  kURLErrorBadURL = -1000,
  kURLErrorTimedOut = -1001,
  kURLErrorUnsupportedURL = -1002,
  kURLErrorCannotFindHost = -1003,
  kURLErrorCannotConnectToHost = -1004,
  kURLErrorNetworkConnectionLost = -1005,
  kURLErrorDNSLookupFailed = -1006,
  kURLErrorHTTPTooManyRedirects = -1007,
  kURLErrorResourceUnavailable = -1008,
  kURLErrorNotConnectedToInternet = -1009,
  kURLErrorBadServerResponse = -1011,
  kURLErrorCannotParseResponse = -1017,
  kURLErrorRequestBodyStreamExhausted = -1021,
  kURLErrorNoPermissionsToReadFile = -1102,
  kURLErrorDataLengthExceedsMaximum = -1103,
  kURLErrorSecureConnectionFailed = -1200,
  kURLErrorServerCertificateHasBadDate = -1201,
  kURLErrorServerCertificateUntrusted = -1202,
  kURLErrorServerCertificateHasUnknownRoot = -1203,
  kURLErrorServerCertificateNotYetValid = -1204,
  kURLErrorClientCertificateRejected = -1205,
  kURLErrorClientCertificateRequired = -1206,
  /// A file or a connection could not be opened: the process (or the
  /// system) has as many open as it may.
  kURLErrorCannotOpenFile = -3001,
};

/// TLS failures of a stream (kOSStatusErrorDomain).
enum TLSErrorCode : long {
  kTLSErrorProtocol = -9800,                 ///< the handshake failed
  kTLSErrorCertificateChainInvalid = -9807,  ///< the chain or the host name does not verify
  kTLSErrorBadCertificate = -9808,           ///< a certificate of ours was refused or unusable
  kTLSErrorUnknownRootCertificate = -9812,   ///< self-signed, or signed by an untrusted root
  kTLSErrorNoRootCertificate = -9813,        ///< no trusted issuer found
  kTLSErrorCertificateExpired = -9814,
  kTLSErrorCertificateNotYetValid = -9815,
};

/// A short description of a URL error code in the application's language
/// (Norwegian or English, see applicationLanguageIsNorwegian).
std::string urlErrorDescription(long code);

/// Says that a server answered with an HTTP status the client cannot use
/// ("The server answered with HTTP status 404."), in the application's
/// language.
std::string httpStatusDescription(long status);

/// An error of `domain` with `code`, its description, the failing URL, and
/// `underlying` (when given) as underlying error.
ErrorPtr makeNetworkError(std::string_view domain, long code, const URL& failingURL, ErrorPtr underlying = nullptr,
                          std::string description = {});

/// kURLErrorDomain error for a URL connection.
inline ErrorPtr makeURLError(long code, const URL& failingURL, ErrorPtr underlying = nullptr) {
  return makeNetworkError(kURLErrorDomain, code, failingURL, std::move(underlying));
}

/// The URL error a connection reports for a stream's error: the same code for
/// a network error, the certificate codes (-1201 to -1204) or -1200 for TLS.
long urlErrorCodeForStreamError(const Error& streamError);

}  // namespace platform
