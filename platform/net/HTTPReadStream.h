#pragma once
// The response of one HTTP request, read as a stream: the request message
// (and an optional body stream) goes out, the response header and the body
// bytes come back. The work is done on the run loop of the thread the stream
// is scheduled on; the events reach the client there, in the modes it is
// scheduled in, never from inside open(), read() or close().
//
//   auto stream = HTTPReadStream::create(*message);
//   stream->setAttemptPersistentConnection(true);
//   stream->setClient(HTTPReadStream::kHasBytesAvailable | HTTPReadStream::kEndEncountered |
//                         HTTPReadStream::kErrorOccurred,
//                     [](HTTPReadStream& s, unsigned event) { ... s.read(buffer, sizeof buffer) ... });
//   stream->scheduleInRunLoop(RunLoop::current(), kDefaultRunLoopMode);
//   stream->open();
//
// What goes out is the message as given: the stream adds only what the
// exchange needs (Host; Content-Length for a body in the message, or
// "Transfer-Encoding: chunked" for a body stream without a Content-Length
// field) and follows no redirects, answers no authentication challenge and
// decodes no content encoding. Chunked responses are de-chunked.
//
// Connections: streams with attemptPersistentConnection take the idle
// connections of their thread again (one connection cache per thread, kept
// while the thread lives); others open a connection of their own and close
// it at the end. The process's connections, every thread's together, stay
// within a few to one host and a bound in all: a stream that would need one
// more waits (opening, in its run loop) until one closes or goes idle, and
// an idle connection another thread keeps is closed to make room.
//
// Back-pressure: the stream holds at most about 256 KB that the client has
// not read; beyond that, and while it is scheduled nowhere, it stops taking
// bytes from the connection. Scheduled nowhere, it also stops sending its
// request body, until it is scheduled again.
//
// Authentication: the stream answers no challenge itself, but a request
// carrying an HTTPAuthentication's login hears the answer (see
// HTTPAuthentication), and an NTLM login on the request is negotiated on one
// connection, the client seeing only the final answer. Through an HTTP proxy,
// an https request opens a tunnel with CONNECT: the request's
// Proxy-Authorization goes on the CONNECT only, and a proxy that refuses the
// tunnel with 407 is the response (its header, no body).
//
// Threads: schedule on the calling thread's run loop; once scheduled, use the
// stream on that thread only. The last reference may go on any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/net/HTTPMessage.h"
#include "platform/net/InputStream.h"
#include "platform/runtime/RunLoop.h"

namespace platform {

class HTTPReadStream;
using HTTPReadStreamPtr = std::shared_ptr<HTTPReadStream>;

class HTTPReadStream : public std::enable_shared_from_this<HTTPReadStream> {
 public:
  /// Events, as bits of the client's mask.
  enum Event : unsigned {
    kOpenCompleted = 1,            ///< connected to the server (or the proxy)
    kHasBytesAvailable = 2,        ///< body bytes wait to be read
    kErrorOccurred = 8,            ///< the stream failed; see error()
    kEndEncountered = 16,          ///< the whole response has been read
    kResponseHeaderComplete = 32,  ///< responseHeader() is complete (before any body bytes)
  };
  enum class Status { NotOpen, Opening, Open, Reading, AtEnd, Closed, Error };
  using Client = std::function<void(HTTPReadStream& stream, unsigned event)>;

  struct TLSSettings {
    /// Verify the server's certificate chain (expiry and root included).
    bool validatesCertificateChain = true;
    /// Verify that the certificate names the host.
    bool validatesPeerName = true;
    /// PEM file of the roots to trust; empty: the default (see setDefaultCAFile()).
    std::string caFile;
  };

  enum class ProxyType { HTTP, HTTPS, SOCKS };
  /// An explicit proxy. HTTP and HTTPS proxies are both spoken to in plain
  /// HTTP (HTTPS names the proxy for https URLs, which tunnel through it).
  struct Proxy {
    ProxyType type = ProxyType::HTTP;
    std::string host;
    int port = 0;
  };

  /// A stream for the request message, with the message's body if it has one.
  /// Null when the message is not a request.
  [[nodiscard]] static HTTPReadStreamPtr create(HTTPMessage request);
  /// A stream that sends the body stream (opened and closed by the stream) as
  /// the request body.
  [[nodiscard]] static HTTPReadStreamPtr create(HTTPMessage request, InputStreamPtr body);

  ~HTTPReadStream();
  HTTPReadStream(const HTTPReadStream&) = delete;
  HTTPReadStream& operator=(const HTTPReadStream&) = delete;

  const HTTPMessage& request() const;

  // --- Properties (before open) ------------------------------------------

  void setAttemptPersistentConnection(bool attempt);
  bool attemptPersistentConnection() const;
  /// Asks for gzip or deflate ("Accept-Encoding", unless the request names
  /// one) and hands out the body decoded; off by default. The response header
  /// stays as sent (Content-Encoding, the encoded Content-Length).
  void setDecodesContentEncoding(bool decodes);
  bool decodesContentEncoding() const;
  /// The connection is closed once the response has been read instead of
  /// being kept for the next request. Any time: before open(), during the
  /// response, or after its end (it then closes the idle connection, unless
  /// another stream has taken it meanwhile).
  void closeConnectionWhenDone();
  void setTLSSettings(TLSSettings settings);
  const TLSSettings& tlsSettings() const;
  /// None by default (and no proxy from the environment either).
  void setProxy(std::optional<Proxy> proxy);
  const std::optional<Proxy>& proxy() const;
  /// Any other property the client keeps on the stream; nil clears it.
  void setProperty(std::string_view key, Value value);
  Value property(std::string_view key) const;

  /// Roots trusted by streams that name no CA file of their own (and by URL
  /// connections); empty (the default) trusts the system's roots.
  static void setDefaultCAFile(std::string path);
  static std::string defaultCAFile();

  // --- Events ------------------------------------------------------------

  /// The client hears the events of `events`; an empty client (or 0) removes it.
  void setClient(unsigned events, Client client);
  /// Adds a mode on the calling thread's run loop (a second loop is refused).
  void scheduleInRunLoop(RunLoop& loop, std::string_view mode = kDefaultRunLoopMode);
  /// Removes a mode; in no mode, the stream takes no bytes and reports nothing
  /// until scheduled again (events meanwhile are kept, not lost).
  void removeFromRunLoop(RunLoop& loop, std::string_view mode = kDefaultRunLoopMode);

  // --- Reading -----------------------------------------------------------

  /// Starts the exchange (once scheduled). Answers false only for a stream
  /// that was opened before; failures to connect or send arrive as kErrorOccurred.
  bool open();
  /// Ends the exchange; a connection in the middle of a response is closed,
  /// one whose response was read whole stays for the next request.
  void close();
  Status status() const;
  ErrorPtr error() const;

  /// Body bytes are waiting.
  bool hasBytesAvailable() const;
  /// Up to `maxLength` waiting body bytes: the count, 0 when none wait (at the
  /// end too: see status()), -1 after an error once the bytes that came before
  /// it have been read (they are reported before the error).
  long read(uint8_t* buffer, size_t maxLength);
  /// The waiting body bytes (at most `maxLength`) as one Data.
  Data readAvailable(size_t maxLength = SIZE_MAX);

  /// The response header as far as it has arrived: null before the status
  /// line, complete once the blank line after the fields has come. Informational
  /// (1xx) responses are skipped.
  std::shared_ptr<const HTTPMessage> responseHeader() const;
  /// Request body bytes sent so far.
  uint64_t requestBytesWritten() const;

  struct Impl;
  struct Passkey;
  HTTPReadStream(const Passkey&, HTTPMessage request, InputStreamPtr body);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform
