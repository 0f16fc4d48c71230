// HTTPS streams on different threads: a later connection to a host resumes
// the TLS session an earlier one (on another thread) negotiated, and a
// session never stands in for the certificate checks of other TLS settings.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/HTTPReadStream.h"
#include "platform/net/URLError.h"
#include "platform/runtime/Thread.h"
#include "testsupport/TempDir.h"
#include "testsupport/Waiting.h"

using namespace platform;

namespace {

// A certificate for 127.0.0.1 that is its own root, written to a PEM file.
struct SelfSignedIdentity {
  // Both handles are freed by their own deleters. The constructor body below works on raw pointers
  // it does not own.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), &EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{X509_new(), &X509_free};
  std::string pemFile;

  explicit SelfSignedIdentity(const std::string& path) : pemFile(path) {
    X509* c = cert.get();
    // The field counts from zero, so 2 means version 3, the version that allows the extensions
    // added below.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 7);
    // Valid from an hour ago to a day ahead, so a small clock difference does not make the
    // certificate look not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 24L * 3600);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same name, and the signature below uses the certificate's own
    // key; together these make it its own root.
    X509_set_issuer_name(c, name);
    X509_set_pubkey(c, key.get());
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
    // Clients connect by address, so the host check needs the address as an alternative name.
    // CA:TRUE lets the same certificate serve as a trust root in a CA file.
    for (auto [nid, value] :
         {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      // The certificate takes a copy, so the extension made here still has to be freed. Position
      // -1 appends it.
      X509_add_ext(c, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers all the fields set above; a change after
    // this would invalidate it.
    X509_sign(c, key.get(), EVP_sha256());
    FILE* f = std::fopen(pemFile.c_str(), "w");
    if (f) {
      PEM_write_X509(f, c);
      std::fclose(f);
    }
  }
};

// A TLS server on 127.0.0.1 that answers one request per connection and
// notes for each handshake whether it resumed an earlier session.
class ResumptionServer {
 public:
  explicit ResumptionServer(const SelfSignedIdentity& id) : ctx_(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free) {
    SSL_CTX_use_certificate(ctx_.get(), id.cert.get());
    SSL_CTX_use_PrivateKey(ctx_.get(), id.key.get());
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address leaves the port at 0, so the kernel picks a free one and getsockname reads it
    // back for url(). This lets several tests run side by side.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // A destructor does not run for an object whose constructor throws, so the socket is closed
      // here.
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("test server: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, when the context and the listening socket are ready for the new thread to use.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: shutdown wakes the blocked accept, join waits for serve to return, and only
  // then is the descriptor closed, so its number cannot be reused while the thread still holds it.
  // The TLS context is a member and is freed after all of this.
  ~ResumptionServer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    thread_.join();
    ::close(fd_);
  }
  ResumptionServer(const ResumptionServer&) = delete;
  ResumptionServer& operator=(const ResumptionServer&) = delete;

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  /// One entry per completed handshake: whether it resumed a session.
  std::vector<bool> handshakes() const {
    // The server thread may be adding an entry, so the caller gets a copy made under the lock.
    std::lock_guard<std::mutex> g(m_);
    return handshakes_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // This is the way out of the loop when the destructor shuts the socket down.
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_.get());
      SSL_set_fd(ssl, c);
      // A handshake that fails, for example because the client refuses the certificate, adds no
      // entry and gets no answer.
      if (SSL_accept(ssl) == 1) {
        {
          std::lock_guard<std::mutex> g(m_);
          // Noted before the answer is written, so a client that has received its body can count
          // on finding the entry.
          handshakes_.push_back(SSL_session_reused(ssl) == 1);
        }
        // Reads up to the blank line that ends the request head. The GET requests used here have
        // no body to wait for.
        std::string in;
        char buf[1024];
        int n;
        while (in.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0) in.append(buf, n);
        // Closing after each answer forces the next request to open a new connection, so what can
        // be reused is the TLS session and not the connection.
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex m_;
  std::vector<bool> handshakes_;
};

struct Result {
  std::string body;
  ErrorPtr error;
};

// One GET on a thread of its own (so with a connection pool of its own).
Result fetchOnThread(const std::string& url, const HTTPReadStream::TLSSettings& tls) {
  auto thread = Thread::start("tls-session-test");
  waiting::Gate done;
  // Written on the stream's thread and read by the caller only after the join, so it needs no
  // lock.
  Result result;
  HTTPReadStreamPtr stream;
  // Does not wait: the block only opens the stream, and the events arrive later from the thread's
  // run loop. The captured locals stay alive because this function does not return before the
  // join.
  thread->perform([&] {
    auto request = HTTPMessage::createRequest("GET", *URL::parse(url), HTTPVersion::HTTP1_1);
    stream = HTTPReadStream::create(*request);
    // Set before open, since the settings decide how the handshake verifies the server.
    stream->setTLSSettings(tls);
    stream->setClient(
        HTTPReadStream::kHasBytesAvailable | HTTPReadStream::kEndEncountered | HTTPReadStream::kErrorOccurred,
        [&](HTTPReadStream& s, unsigned event) {
          if (event == HTTPReadStream::kHasBytesAvailable) result.body += s.readAvailable().view();
          if (event == HTTPReadStream::kErrorOccurred) result.error = s.error();
          // Both remaining events are final, so either one releases the waiting caller.
          if (event != HTTPReadStream::kHasBytesAvailable) done.open();
        });
    stream->scheduleInRunLoop(RunLoop::current());
    stream->open();
  });
  EXPECT_TRUE(done.wait());
  // Lets go of the stream on the thread whose run loop it was scheduled in, and waits for that
  // before the loop is ended.
  thread->perform([&] { stream.reset(); }, true);
  thread->cancel();
  thread->join();
  return result;
}

}  // namespace

TEST(TLSSessionReuse, AnotherThreadResumesTheSessionAndChecksStillApply) {
  testsupport::TempDir dir;
  SelfSignedIdentity id(dir.file("root.pem").string());
  ResumptionServer server(id);

  HTTPReadStream::TLSSettings trusting;
  trusting.caFile = id.pemFile;
  // Has the same address and names as the server's certificate but another key, so the later
  // refusal comes from the trust check and not from a host mismatch.
  SelfSignedIdentity stranger(dir.file("other-root.pem").string());
  HTTPReadStream::TLSSettings otherRoots;  // the server's certificate fails against these
  otherRoots.caFile = stranger.pemFile;

  auto first = fetchOnThread(server.url(), trusting);
  EXPECT_FALSE(first.error);
  EXPECT_EQ(first.body, "ok");
  auto second = fetchOnThread(server.url(), trusting);
  EXPECT_FALSE(second.error);
  EXPECT_EQ(second.body, "ok");
  // One full handshake, then one resumed one.
  EXPECT_EQ(server.handshakes(), (std::vector<bool>{false, true})) << "the second thread resumes the first's session";

  // Other roots: the cached session is not offered, the certificate is checked and fails.
  auto untrusted = fetchOnThread(server.url(), otherRoots);
  ASSERT_TRUE(untrusted.error);
  EXPECT_EQ(untrusted.error->domain(), kOSStatusErrorDomain);
  auto handshakes = server.handshakes();
  // Counts resumptions instead of comparing the whole list, so the check does not depend on
  // whether the server noted the refused handshake. The single one is the second fetch.
  EXPECT_EQ(std::count(handshakes.begin(), handshakes.end(), true), 1) << "no resumption without verification";
}
