/*
 * Translates network failures into error codes, readable text and Error objects.
 * urlErrorCodeForStreamError() reduces an error from a lower layer to a URL error code, which can
 * then go to makeNetworkError(), and that takes its text from urlErrorDescription() when the
 * caller brings none. Texts exist in English and Norwegian, chosen by the application's language
 * at the moment of the call, so an Error keeps the language it was built in. The description table
 * is constant, and the functions here keep no state of their own.
 */
#include "platform/net/URLError.h"

#include <algorithm>
#include <iterator>

#include "platform/core/Format.h"
#include "platform/system/Bundle.h"

namespace platform {

namespace {

// One row of the table: a code with its text in both languages. Both pointers must be set, since
// either may be turned into a std::string.
struct Description {
  long code;
  const char* english;
  const char* norwegian;
};

// The last entry is the text of any code not listed.
constexpr Description kDescriptions[] = {
    {kURLErrorCancelled, "cancelled", "avbrutt"},
    {kURLErrorBadURL, "bad URL", "ugyldig URL"},
    {kURLErrorTimedOut, "The request timed out.", "Forespørselen fikk tidsavbrudd."},
    {kURLErrorUnsupportedURL, "unsupported URL", "URL-en støttes ikke"},
    {kURLErrorCannotFindHost, "A server with the specified host name could not be found.",
     "Finner ingen server med det angitte vertsnavnet."},
    {kURLErrorCannotConnectToHost, "Could not connect to the server.", "Kunne ikke koble til serveren."},
    {kURLErrorNetworkConnectionLost, "The network connection was lost.", "Nettverksforbindelsen ble brutt."},
    {kURLErrorDNSLookupFailed, "The host name lookup failed.", "Oppslaget av vertsnavnet mislyktes."},
    {kURLErrorHTTPTooManyRedirects, "too many HTTP redirects", "for mange HTTP-omdirigeringer"},
    {kURLErrorResourceUnavailable, "The requested resource is not available.",
     "Den forespurte ressursen er ikke tilgjengelig."},
    {kURLErrorNotConnectedToInternet, "The Internet connection appears to be offline.",
     "Det ser ut til at du ikke er koblet til Internett."},
    {kURLErrorBadServerResponse, "The server sent a response that could not be read.",
     "Serveren sendte et svar som ikke kunne leses."},
    {kURLErrorCannotParseResponse, "cannot parse response", "kan ikke tolke svaret"},
    {kURLErrorRequestBodyStreamExhausted, "The request body could not be read.",
     "Innholdet i forespørselen kunne ikke leses."},
    {kURLErrorNoPermissionsToReadFile, "The file may not be read.", "Filen kan ikke leses."},
    {kURLErrorDataLengthExceedsMaximum, "The resource exceeds the maximum size.",
     "Ressursen er større enn det som er tillatt."},
    {kURLErrorSecureConnectionFailed, "A TLS error has occurred and a secure connection to the server cannot be made.",
     "Det oppstod en TLS-feil, og en sikker forbindelse til serveren kan ikke opprettes."},
    {kURLErrorServerCertificateHasBadDate, "The certificate for this server has expired.",
     "Sertifikatet for denne serveren er utløpt."},
    {kURLErrorServerCertificateUntrusted, "The certificate for this server is not trusted.",
     "Sertifikatet for denne serveren er ikke klarert."},
    {kURLErrorServerCertificateHasUnknownRoot, "The certificate for this server was signed by an unknown authority.",
     "Sertifikatet for denne serveren er utstedt av en ukjent instans."},
    {kURLErrorServerCertificateNotYetValid, "The certificate for this server is not yet valid.",
     "Sertifikatet for denne serveren er ikke gyldig ennå."},
    {kURLErrorClientCertificateRejected, "The server did not accept the client certificate.",
     "Serveren godtok ikke klientsertifikatet."},
    {kURLErrorClientCertificateRequired, "The server requires a client certificate.",
     "Serveren krever et klientsertifikat."},
    {kURLErrorCannotOpenFile, "Too many files and connections are open: the request could not be made.",
     "For mange filer og forbindelser er åpne, så forespørselen kunne ikke gjøres."},
    {kURLErrorUnknown, "An unknown error occurred.", "Det oppstod en ukjent feil."},
};

}  // namespace

std::string urlErrorDescription(long code) {
  // The search stops one short of the end, so a miss returns the last row itself and not a
  // past-the-end pointer. That makes `found` valid for any code, but only while the
  // kURLErrorUnknown row stays last: a row added after it would become the fallback text, and
  // kURLErrorUnknown would no longer be the answer for unlisted codes.
  const Description* found = std::find_if(std::begin(kDescriptions), std::end(kDescriptions) - 1,
                                          [code](const Description& d) { return d.code == code; });
  return applicationLanguageIsNorwegian() ? found->norwegian : found->english;
}

// The status is put into the sentence as a number without a check of its range: 404 gives "The
// server answered with HTTP status 404." The %ld in both texts must match the long argument.
std::string httpStatusDescription(long status) {
  return format(applicationLanguageIsNorwegian() ? "Serveren svarte med HTTP-status %ld."
                                                 : "The server answered with HTTP status %ld.",
                status);
}

ErrorPtr makeNetworkError(std::string_view domain, long code, const URL& failingURL, ErrorPtr underlying,
                          std::string description) {
  DictionaryBuilder info;
  // An empty description means the text is looked up by code alone; the domain plays no part. A
  // caller using a domain with its own numbering should pass a description, or it gets the text of
  // whichever URL error shares the number, or the unknown-error text.
  info.set(std::string(Error::kLocalizedDescriptionKey),
           Value(description.empty() ? urlErrorDescription(code) : std::move(description)));
  // An empty URL leaves both keys out, so a reader of the info must allow for their absence. When
  // present, both hold the same absolute string.
  if (!failingURL.empty()) {
    info.set(std::string(Error::kFailingURLKey), Value(failingURL.absoluteString()));
    info.set(std::string(Error::kFailingURLStringKey), Value(failingURL.absoluteString()));
  }
  // The underlying error is added only when there is one, so the key's presence means a real cause
  // can be read from it.
  if (underlying) info.set(std::string(Error::kUnderlyingErrorKey), Value(std::move(underlying)));
  return Error::make(std::string(domain), code, info.build());
}

long urlErrorCodeForStreamError(const Error& e) {
  // Codes from these two domains pass through unchanged, including ones that have no row in the
  // description table.
  if (e.domain() == kCFNetworkErrorDomain || e.domain() == kURLErrorDomain) return e.code();
  if (e.domain() == kOSStatusErrorDomain) {
    switch (e.code()) {
      case kTLSErrorCertificateExpired: return kURLErrorServerCertificateHasBadDate;
      case kTLSErrorCertificateNotYetValid: return kURLErrorServerCertificateNotYetValid;
      case kTLSErrorCertificateChainInvalid:
      case kTLSErrorUnknownRootCertificate:
      // Three different chain problems share one code, so the distinction between them survives
      // only in the original error. Passing that error to makeNetworkError() as the underlying one
      // keeps it available.
      case kTLSErrorNoRootCertificate: return kURLErrorServerCertificateUntrusted;
      // A bad certificate report is taken as the server refusing the client's certificate, not as
      // a fault in the server's own.
      case kTLSErrorBadCertificate: return kURLErrorClientCertificateRejected;
      // Any other code in this domain counts as a failed secure connection, whatever its number.
      default: return kURLErrorSecureConnectionFailed;
    }
  }
  // Errors from other domains lose their code here, because their numbers could collide with
  // unrelated URL error codes.
  return kURLErrorUnknown;
}

}  // namespace platform
