#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <thread>

#include "platform/net/HTTPReadStream.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLError.h"
#include "platform/net/internal/CurlDriver.h"
#include "platform/text/URL.h"
#include "testsupport/HTTPTestServer.h"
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

// A port on 127.0.0.1 that takes connections (the system completes them)
// and never answers, or one that refuses them.
struct LoopbackPort {
  explicit LoopbackPort(bool listening) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port = ntohs(address.sin_port);
    if (listening) {
      ::listen(fd, 8);
    } else {
      ::close(fd);
      fd = -1;
    }
  }
  ~LoopbackPort() {
    if (fd >= 0) ::close(fd);
  }
  URLRequest request(const char* scheme) const {
    URLRequest r(*URL::parse(std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/"));
    r.setTimeoutInterval(30);
    return r;
  }
  int fd;
  uint16_t port = 0;
};

// Runs the function on a thread of its own: its run loop and transfer driver
// are made there by a first request (refused), so they are in place when
// the function runs.
template <class F>
void onAFreshThread(F&& f) {
  std::thread([&] {
    LoopbackPort refusing(false);
    (void)URLConnection::sendSynchronousRequest(refusing.request("http"));
    f();
  }).join();
}

// A TLS request that got the last descriptor for its socket cannot open the
// trusted roots; curl says only that it could not load them, and closes the
// socket before it says so, so a descriptor is free again when the failure
// is told. It is told as the want of a descriptor it was, not as a
// certificate fault.
TEST(URLErrorTest, RootsThatCouldNotBeOpenedAreToldAsAShortageThoughADescriptorIsFreeAgain) {
  const LoopbackPort silent(true);
  HTTPReadStream::setDefaultCAFile(testsupport::HTTPTestServer::caFile());
  ErrorPtr error;
  onAFreshThread([&] {
    const int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const testsupport::NoDescriptorLeft none;
    ::close(spare);  // the one descriptor left
    (void)URLConnection::sendSynchronousRequest(silent.request("https"), nullptr, &error);
  });
  HTTPReadStream::setDefaultCAFile("");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), kURLErrorDomain);
  EXPECT_EQ(error->code(), kURLErrorCannotOpenFile) << error->localizedDescription();
}

// A socket that cannot be opened for want of a descriptor (here: refused so
// on this thread alone, the process having descriptors to spare) is told as
// such: curl gives no errno for it, the driver keeps it.
TEST(URLErrorTest, ASocketThatCouldNotBeOpenedIsToldAsAShortage) {
  const LoopbackPort listening(true);
  ErrorPtr error;
  bool filtered = false;
#if !defined(__x86_64__)
  GTEST_SKIP() << "the seccomp filter here is written for x86-64";
#endif
  onAFreshThread([&] {
    // socket() fails with EMFILE on this thread from now on.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    filtered =
        ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
    if (filtered) (void)URLConnection::sendSynchronousRequest(listening.request("http"), nullptr, &error);
  });
  if (!filtered) GTEST_SKIP() << "a seccomp filter cannot be set here";
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kURLErrorCannotOpenFile) << error->localizedDescription();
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
