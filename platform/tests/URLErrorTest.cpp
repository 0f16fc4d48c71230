#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/net/URLError.h"
#include "platform/net/internal/CurlDriver.h"
#include "platform/text/URL.h"
#include "testsupport/MainBundle.h"
#include "testsupport/NoDescriptorLeft.h"

using namespace platform;

namespace {

TEST(URLErrorTest, TheDescriptionSpeaksTheApplicationsLanguage) {
  struct Case {
    const char* localization;
    long code;
    const char* description;
  };
  for (const Case& c : {
           Case{"nb", kURLErrorNotConnectedToInternet, "Det ser ut til at du ikke er koblet til Internett."},
           Case{"nn", kURLErrorTimedOut, "Forespørselen fikk tidsavbrudd."},
           Case{"no", kURLErrorCannotConnectToHost, "Kunne ikke koble til serveren."},
           Case{"nb", -4242, "Det oppstod en ukjent feil."},
           Case{"en", kURLErrorCannotConnectToHost, "Could not connect to the server."},
           Case{"de", kURLErrorNetworkConnectionLost, "The network connection was lost."},
           Case{"en", -4242, "An unknown error occurred."},
       }) {
    SCOPED_TRACE(std::string(c.localization) + " " + std::to_string(c.code));
    const testsupport::ScopedMainBundle bundle(c.localization);
    const ErrorPtr error = makeURLError(c.code, *URL::parse("http://127.0.0.1/api/a"));
    EXPECT_EQ(error->localizedDescription(), c.description);
  }
}

TEST(URLErrorTest, AnHTTPStatusIsToldInTheApplicationsLanguage) {
  for (const auto& [localization, text] : {std::pair{"nb", "Serveren svarte med HTTP-status 404."},
                                           std::pair{"en", "The server answered with HTTP status 404."}}) {
    const testsupport::ScopedMainBundle bundle(localization);
    EXPECT_EQ(httpStatusDescription(404), text);
  }
}

// A transfer that could not open a socket or a file for want of a descriptor
// is told as such, never as a certificate fault; with descriptors to spare,
// curl's results keep their meaning.
TEST(URLErrorTest, ATransferShortOfDescriptorsIsToldAsSuch) {
  struct Case {
    CURLcode result;
    long osErrno;
    long code;
    bool tls;
  };
  for (const Case c : {Case{CURLE_COULDNT_CONNECT, EMFILE, kURLErrorCannotOpenFile, false},
                       Case{CURLE_COULDNT_CONNECT, ENFILE, kURLErrorCannotOpenFile, false},
                       Case{CURLE_SSL_CACERT_BADFILE, EMFILE, kURLErrorCannotOpenFile, false},
                       Case{CURLE_COULDNT_CONNECT, ECONNREFUSED, kURLErrorCannotConnectToHost, false},
                       Case{CURLE_SSL_CACERT_BADFILE, 0, kTLSErrorNoRootCertificate, true},
                       Case{CURLE_OPERATION_TIMEDOUT, EMFILE, kURLErrorTimedOut, false}}) {
    SCOPED_TRACE(std::to_string(c.result) + " " + std::to_string(c.osErrno));
    bool tls = !c.tls;
    EXPECT_EQ(detail::streamErrorCode(c.result, c.osErrno, 0, &tls), c.code);
    EXPECT_EQ(tls, c.tls);
  }
  // The trusted roots could not be read (curl gives no reason) while the
  // process had no descriptor left.
  for (CURLcode result : {CURLE_SSL_CACERT_BADFILE, CURLE_SSL_CONNECT_ERROR, CURLE_COULDNT_RESOLVE_HOST}) {
    SCOPED_TRACE(result);
    bool tls = true;
    long code = 0;
    {
      const testsupport::NoDescriptorLeft none;
      code = detail::streamErrorCode(result, 0, 0, &tls);
    }
    EXPECT_EQ(code, kURLErrorCannotOpenFile);
    EXPECT_FALSE(tls);
  }
  const testsupport::ScopedMainBundle bundle("nb");
  EXPECT_EQ(urlErrorDescription(kURLErrorCannotOpenFile),
            "For mange filer og forbindelser er åpne, så forespørselen kunne ikke gjøres.");
}

// Each failure a request may meet has a text of its own in both languages:
// not the unknown error's, and not left in English.
TEST(URLErrorTest, EveryFailureOfARequestHasItsOwnTextInBothLanguages) {
  for (long code : {kURLErrorCancelled, kURLErrorTimedOut, kURLErrorCannotFindHost, kURLErrorCannotConnectToHost,
                    kURLErrorNetworkConnectionLost, kURLErrorDNSLookupFailed, kURLErrorHTTPTooManyRedirects,
                    kURLErrorNotConnectedToInternet, kURLErrorBadServerResponse, kURLErrorCannotParseResponse,
                    kURLErrorSecureConnectionFailed, kURLErrorServerCertificateUntrusted, kURLErrorCannotOpenFile}) {
    SCOPED_TRACE(code);
    std::string texts[2];
    std::string unknown[2];
    for (int i = 0; i < 2; ++i) {
      const testsupport::ScopedMainBundle bundle(i == 0 ? "en" : "nb");
      texts[i] = urlErrorDescription(code);
      unknown[i] = urlErrorDescription(kURLErrorUnknown);
    }
    EXPECT_NE(texts[0], unknown[0]);
    EXPECT_NE(texts[1], unknown[1]);
    EXPECT_NE(texts[1], texts[0]);
  }
}

}  // namespace
