/*
 * Answers the login challenge of an HTTP 401 or 407 response. create() parses the challenge fields
 * and keeps the highest-ranked scheme it can handle; applyCredentials() then turns a user name and
 * password into a request header field or, for NTLM, into a login kept for the connection.
 * responseReceived() takes the server's verdict: another refusal invalidates the object, unless a
 * Digest server only asks for a new nonce. The chosen challenge, the nonce count and the validity
 * are shared between these calls and guarded by one mutex.
 */
#include "platform/net/HTTPAuthentication.h"

#include <random>

#include "platform/crypto/Base64.h"
#include "platform/crypto/Digest.h"
#include "platform/text/URL.h"
#include "platform/text/Unicode.h"

namespace platform {

// std::make_shared needs a constructor it can reach, so the constructor takes this type as its
// key. It is completed only here, and its explicit constructor stops a bare {} from standing in
// for it.
struct HTTPAuthentication::Passkey {
  explicit Passkey() = default;
};

namespace {

bool isTokenChar(unsigned char c) {
  if (c <= 32 || c >= 127) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool isToken68Char(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}

// A cursor over one field value.
class ChallengeReader {
 public:
  // Keeps a view of the text, which must outlive the reader and the pieces returned by token() and
  // take().
  explicit ChallengeReader(std::string_view s) : s_(s) {}

  bool atEnd() const { return i_ >= s_.size(); }
  // The '\0' at the end matches none of the characters the parser tests for, so callers can
  // compare without checking atEnd() first.
  char peek() const { return atEnd() ? '\0' : s_[i_]; }
  size_t position() const { return i_; }
  void seek(size_t i) { i_ = i; }
  void skipSpace() {
    while (!atEnd() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  void skipSpaceAndCommas() {
    while (!atEnd() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == ',')) ++i_;
  }
  std::string_view token() {
    size_t start = i_;
    while (!atEnd() && isTokenChar(static_cast<unsigned char>(s_[i_]))) ++i_;
    return s_.substr(start, i_ - start);
  }
  // token68 at the cursor: its length (with trailing "="), if it ends there.
  size_t token68Length() const {
    // What follows the run decides: "abc==" before a comma or the end gives 5, but realm="x" gives
    // 0, because a quote follows the "=". This is how parse() tells a blob from a first parameter.
    size_t j = i_;
    while (j < s_.size() && isToken68Char(static_cast<unsigned char>(s_[j]))) ++j;
    if (j == i_) return 0;
    while (j < s_.size() && s_[j] == '=') ++j;
    size_t k = j;
    while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t')) ++k;
    return (k == s_.size() || s_[k] == ',') ? j - i_ : 0;
  }
  std::string_view take(size_t n) {
    auto out = s_.substr(i_, n);
    i_ += n;
    return out;
  }
  // A quoted string at the cursor (which is at '"'); nothing when unterminated.
  std::optional<std::string> quoted() {
    ++i_;
    std::string out;
    while (!atEnd()) {
      char c = s_[i_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (atEnd()) return std::nullopt;
        c = s_[i_++];
      }
      // Tested after unescaping, so a backslash does not let a control character through. Tab is
      // the one exception.
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
      out += c;
    }
    return std::nullopt;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

std::string hexDigest(DigestAlgorithm algorithm, std::string_view text) { return hexString(digest(algorithm, text)); }

// Undoes the unescaping of ChallengeReader::quoted(), so a realm holding a quote goes back to the
// server in its escaped form. Control characters pass unchanged; callers check user names with
// hasControl() first.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool isPlainASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// The session flag marks the "-sess" variants, which mix the nonces into the first hash. The name
// is what the answer sends back as its algorithm.
struct DigestAlgorithmChoice {
  DigestAlgorithm hash;
  bool session;
  const char* name;
};

std::optional<DigestAlgorithmChoice> digestAlgorithmOf(const AuthenticationChallenge& c) {
  const std::string* a = c.parameter("algorithm");
  // A challenge that names no algorithm means MD5. An unknown name gives nothing, which makes the
  // whole challenge unusable.
  if (!a || equalsIgnoringASCIICase(*a, "MD5")) return DigestAlgorithmChoice{DigestAlgorithm::MD5, false, "MD5"};
  if (equalsIgnoringASCIICase(*a, "MD5-sess")) return DigestAlgorithmChoice{DigestAlgorithm::MD5, true, "MD5-sess"};
  if (equalsIgnoringASCIICase(*a, "SHA-256")) return DigestAlgorithmChoice{DigestAlgorithm::SHA256, false, "SHA-256"};
  if (equalsIgnoringASCIICase(*a, "SHA-256-sess"))
    return DigestAlgorithmChoice{DigestAlgorithm::SHA256, true, "SHA-256-sess"};
  return std::nullopt;
}

// qop: "auth" when offered; "" when the challenge names none (the old form);
// nothing when it offers only what we cannot do (auth-int).
std::optional<std::string> digestQop(const AuthenticationChallenge& c) {
  const std::string* qop = c.parameter("qop");
  if (!qop) return std::string();
  std::string_view rest = *qop;
  // Compares whole list items, not substrings: for "auth-int, auth" the first item fails, the
  // second is trimmed to "auth" and matches.
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equalsIgnoringASCIICase(item, "auth")) return std::string("auth");
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

// The gate for Digest: code that dereferences the nonce, realm, algorithm or qop without a check
// relies on this having been true for the challenge.
bool isUsableDigest(const AuthenticationChallenge& c) {
  return c.isScheme("Digest") && c.parameter("nonce") && c.parameter("realm") && digestAlgorithmOf(c) && digestQop(c);
}

// A higher number is preferred and 0 means unsupported. create() maps the numbers back to a scheme
// (4 is NTLM, 1 is Basic, the others Digest), so both must change together.
int rank(const AuthenticationChallenge& c) {
  if (c.isScheme("NTLM")) return 4;
  if (isUsableDigest(c)) return digestAlgorithmOf(c)->hash == DigestAlgorithm::SHA256 ? 3 : 2;
  if (c.isScheme("Basic")) return 1;
  return 0;
}

// Gives 16 bytes as 32 hex digits. Each thread has its own generator, so calls need no lock.
std::string freshCnonce() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint8_t bytes[16];
  for (size_t i = 0; i < sizeof bytes; i += 8) {
    uint64_t v = rng();
    for (size_t k = 0; k < 8; ++k) bytes[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  return hexString(std::span<const uint8_t>(bytes, sizeof bytes));
}

std::string credentialText(const Dictionary& credentials, std::string_view key, bool* present) {
  // A missing key and a value that yields no string both clear *present, which lets the caller
  // tell them from a string that is there but empty.
  const Value* v = credentials.find(key);
  const std::string* s = v ? v->asString() : nullptr;
  *present = s != nullptr;
  return s ? *s : std::string();
}

// The request target a stream sends for the URL (origin form), or what a
// proxy sees (absolute form for http, authority for the CONNECT of https).
std::string originForm(const URL& url) {
  std::string out(url.percentEncodedPath());
  // A request target must start with a slash, so an empty path becomes "/".
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  if (auto q = url.query()) {
    out += '?';
    out += *q;
  }
  return out;
}

std::string authority(const URL& url) {
  std::string host(url.host());
  // A colon in the host means an IPv6 address, bracketed so that its colons are not taken for the
  // port separator: "::1" over https gives "[::1]:443". The port is written even when it is the
  // default.
  if (host.find(':') != std::string::npos) {
    host.insert(host.begin(), '[');
    host += ']';
  }
  bool https = equalsIgnoringASCIICase(url.scheme(), "https");
  return host + ":" + std::to_string(url.port().value_or(https ? 443 : 80));
}

std::string absoluteForm(const URL& url) {
  std::string host(url.host());
  if (host.find(':') != std::string::npos) {
    host.insert(host.begin(), '[');
    host += ']';
  }
  std::string out = asciiLowercase(url.scheme()) + "://" + host;
  // Unlike authority(), this writes a port only if the URL names one.
  if (auto port = url.port()) {
    out += ':';
    out += std::to_string(*port);
  }
  return out + originForm(url);
}

}  // namespace

// ---------------------------------------------------------------------------
// Challenges

const std::string* AuthenticationChallenge::parameter(std::string_view name) const {
  // The first match wins when a name is repeated. The pointer leads into this challenge and is
  // valid only while its parameters stay unchanged.
  for (const auto& [n, v] : parameters)
    if (equalsIgnoringASCIICase(n, name)) return &v;
  return nullptr;
}

bool AuthenticationChallenge::isScheme(std::string_view name) const { return equalsIgnoringASCIICase(scheme, name); }

// Commas separate both parameters and challenges, so each comma needs a look ahead. In Basic
// realm="a", Digest nonce="n" the token after the comma is not followed by "=", so the inner loop
// steps back to the comma and ends the Basic challenge; the outer loop then reads Digest as a new
// scheme.
std::vector<AuthenticationChallenge> AuthenticationChallenge::parse(std::string_view value) {
  std::vector<AuthenticationChallenge> out;
  ChallengeReader r(value);
  while (true) {
    r.skipSpaceAndCommas();
    if (r.atEnd()) break;
    std::string_view scheme = r.token();
    if (scheme.empty()) break;  // not a challenge: stop here
    AuthenticationChallenge challenge;
    challenge.scheme = std::string(scheme);
    bool broken = false;
    bool first = true;
    while (true) {
      size_t before = r.position();
      r.skipSpace();
      if (r.atEnd()) break;
      if (r.peek() == ',') {
        // Either the next parameter of this challenge or the next challenge:
        // a parameter is a token followed by "=".
        r.skipSpaceAndCommas();
        size_t at = r.position();
        std::string_view name = r.token();
        r.skipSpace();
        bool isParam = !name.empty() && r.peek() == '=';
        r.seek(at);
        // A comma straight after the scheme also ends the challenge, as in "NTLM, Basic
        // realm=...", where NTLM has no parameters. Seeking back leaves the comma for the outer
        // loop to skip.
        if (!isParam || first) {
          r.seek(before);
          break;
        }
        continue;
      }
      if (first) {
        // A blob ends the challenge's text (a parameter's value would follow its "=").
        if (size_t n = r.token68Length()) {
          challenge.token68 = std::string(r.take(n));
          first = false;
          continue;
        }
      }
      std::string_view name = r.token();
      r.skipSpace();
      if (name.empty() || r.peek() != '=') {
        broken = true;
        break;
      }
      r.seek(r.position() + 1);
      r.skipSpace();
      std::string v;
      if (r.peek() == '"') {
        auto q = r.quoted();
        if (!q) {
          broken = true;
          break;
        }
        v = std::move(*q);
      } else {
        v = std::string(r.token());
        if (v.empty()) {
          broken = true;
          break;
        }
      }
      // Names are stored in lower case, while values keep their case, since realm and nonce go
      // into the hashes exactly as given.
      challenge.parameters.emplace_back(asciiLowercase(name), std::move(v));
      first = false;
    }
    // After a syntax error the next challenge's start cannot be found reliably, so the one being
    // read is dropped and the earlier ones are kept.
    if (broken) break;
    out.push_back(std::move(challenge));
  }
  return out;
}

std::vector<AuthenticationChallenge> AuthenticationChallenge::fromResponse(const HTTPMessage& response, bool proxy) {
  std::vector<AuthenticationChallenge> out;
  std::string_view field = proxy ? "Proxy-Authenticate" : "WWW-Authenticate";
  for (const auto& [name, value] : response.headerFields().fields()) {
    // A response may repeat the field, and each occurrence may hold several challenges; all are
    // gathered in the order received.
    if (!HTTPHeaderFields::namesEqual(name, field)) continue;
    for (auto& c : parse(value)) out.push_back(std::move(c));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Digest

std::optional<std::string> digestAuthorization(const AuthenticationChallenge& c, const DigestAnswer& a,
                                               ErrorPtr* error) {
  auto fail = [&](long code) -> std::optional<std::string> {
    if (error) *error = Error::make(std::string(kHTTPStreamErrorDomain), code);
    return std::nullopt;
  };
  // Must come first: the dereferences below depend on it. An empty password is allowed, an empty
  // user name is not.
  if (!isUsableDigest(c)) return fail(kHTTPAuthenticationTypeUnsupported);
  if (a.user.empty() || hasControl(a.user)) return fail(kHTTPAuthenticationBadUserName);
  if (hasControl(a.password)) return fail(kHTTPAuthenticationBadPassword);
  auto algorithm = *digestAlgorithmOf(c);
  std::string qop = *digestQop(c);
  const std::string& realm = *c.parameter("realm");
  const std::string& nonce = *c.parameter("nonce");
  auto H = [&](std::string_view text) { return hexDigest(algorithm.hash, text); };

  // Eight hex digits and the terminating zero: a count of 10 becomes "0000000a". The same text
  // must go into both the hash and the nc parameter, or the server computes a different response.
  char nc[9];
  std::snprintf(nc, sizeof nc, "%08x", a.nonceCount);
  std::string ha1 = H(a.user + ":" + realm + ":" + a.password);
  if (algorithm.session) ha1 = H(ha1 + ":" + nonce + ":" + a.cnonce);
  std::string ha2 = H(a.method + ":" + a.uri);
  // Without a qop the older, shorter formula applies, and nc, cnonce and qop are also left out of
  // the header below.
  std::string response = qop.empty() ? H(ha1 + ":" + nonce + ":" + ha2)
                                     : H(ha1 + ":" + nonce + ":" + nc + ":" + a.cnonce + ":" + qop + ":" + ha2);

  const std::string* userhash = c.parameter("userhash");
  bool hashUser = userhash && equalsIgnoringASCIICase(*userhash, "true");
  std::string out = "Digest ";
  // If the server asked for it, the name is sent only as a hash; the first hash above still uses
  // the plain name. Otherwise a non-ASCII name goes in the extended username* form,
  // percent-encoded as UTF-8.
  if (hashUser) {
    out += "username=" + quote(H(a.user + ":" + realm));
  } else if (isPlainASCII(a.user)) {
    out += "username=" + quote(a.user);
  } else {
    out += "username*=UTF-8''" + addingPercentEscapesForQueryComponent(a.user);
  }
  out += ", realm=" + quote(realm);
  out += ", uri=" + quote(a.uri);
  out += ", algorithm=" + std::string(algorithm.name);
  out += ", nonce=" + quote(nonce);
  if (!qop.empty()) {
    out += ", nc=";
    out += nc;
    out += ", cnonce=" + quote(a.cnonce);
    out += ", qop=" + qop;
  }
  out += ", response=" + quote(response);
  // The server's opaque value is handed back as received and takes no part in the hashes.
  if (const std::string* opaque = c.parameter("opaque")) out += ", opaque=" + quote(*opaque);
  if (hashUser) out += ", userhash=true";
  return out;
}

// ---------------------------------------------------------------------------
// The authentication object

ErrorPtr HTTPAuthentication::makeError(long code) { return Error::make(std::string(kHTTPStreamErrorDomain), code); }

std::shared_ptr<HTTPAuthentication> HTTPAuthentication::create(const HTTPMessage& response) {
  int status = response.responseStatusCode();
  // Null means there is nothing to answer: a request, another status, or no challenge that could
  // be parsed.
  if (response.isRequest() || (status != 401 && status != 407)) return nullptr;
  bool proxy = status == 407;
  auto challenges = AuthenticationChallenge::fromResponse(response, proxy);
  if (challenges.empty()) return nullptr;
  auto auth = std::make_shared<HTTPAuthentication>(Passkey{}, proxy);
  const AuthenticationChallenge* best = nullptr;
  int bestRank = 0;
  for (const auto& c : challenges) {
    int r = rank(c);
    // The strict comparison keeps the first of equally ranked challenges, so the server's order
    // breaks ties.
    if (r > bestRank) {
      best = &c;
      bestRank = r;
    }
  }
  if (!best) {
    // An unsupported challenge still yields an object, already invalid, so that method() can name
    // the scheme and isValid() can give the reason.
    auth->challenge_ = challenges.front();
    auth->invalid_ = makeError(kHTTPAuthenticationTypeUnsupported);
    return auth;
  }
  auth->challenge_ = *best;
  auth->scheme_ = bestRank == 4 ? Scheme::NTLM : bestRank == 1 ? Scheme::Basic : Scheme::Digest;
  return auth;
}

std::string HTTPAuthentication::method() const {
  std::lock_guard<std::mutex> g(mutex_);
  switch (scheme_) {
    case Scheme::Basic: return std::string(kHTTPAuthenticationSchemeBasic);
    case Scheme::Digest: return std::string(kHTTPAuthenticationSchemeDigest);
    case Scheme::NTLM: return std::string(kHTTPAuthenticationSchemeNTLM);
    case Scheme::Unsupported: break;
  }
  // For an unsupported scheme this is the name as the server spelled it.
  return challenge_.scheme;
}

std::string HTTPAuthentication::realm() const {
  std::lock_guard<std::mutex> g(mutex_);
  if (scheme_ == Scheme::NTLM) return {};
  const std::string* r = challenge_.parameter("realm");
  return r ? *r : std::string();
}

bool HTTPAuthentication::requiresAccountDomain() const {
  std::lock_guard<std::mutex> g(mutex_);
  return scheme_ == Scheme::NTLM;
}

bool HTTPAuthentication::isValid(ErrorPtr* error) const {
  std::lock_guard<std::mutex> g(mutex_);
  // Written in both cases, so a valid object clears an error left in the caller's variable.
  if (error) *error = invalid_;
  return !invalid_;
}

bool HTTPAuthentication::applyCredentials(HTTPMessage& request, const Dictionary& credentials, ErrorPtr* error) {
  auto refuse = [&](ErrorPtr e) {
    if (error) *error = std::move(e);
    return false;
  };
  if (!request.isRequest()) return refuse(makeError(kHTTPAuthenticationTypeUnsupported));
  bool hasUser = false, hasPassword = false, hasDomain = false;
  std::string user = credentialText(credentials, kHTTPAuthenticationUsername, &hasUser);
  std::string password = credentialText(credentials, kHTTPAuthenticationPassword, &hasPassword);
  std::string domain = credentialText(credentials, kHTTPAuthenticationAccountDomain, &hasDomain);

  // Held from the validity check until the scheme's state is updated, so two requests answered at
  // once cannot use the same nonce count.
  std::unique_lock<std::mutex> lock(mutex_);
  if (invalid_) return refuse(invalid_);
  if (!hasUser || user.empty() || hasControl(user) || hasControl(domain))
    return refuse(makeError(kHTTPAuthenticationBadUserName));
  if (!hasPassword || hasControl(password)) return refuse(makeError(kHTTPAuthenticationBadPassword));
  std::string_view field = proxy_ ? "Proxy-Authorization" : "Authorization";
  const URL& url = request.requestURL();
  // An https request through a proxy is authenticated on the CONNECT that opens the tunnel, so
  // Digest must hash that method and "host:port" instead of the request's own.
  bool tunnel = proxy_ && equalsIgnoringASCIICase(url.scheme(), "https");

  std::string value;
  switch (scheme_) {
    case Scheme::Unsupported: return refuse(makeError(kHTTPAuthenticationTypeUnsupported));
    case Scheme::Basic: {
      // The server splits at the first colon, so user "a:b" with password "c" would be read as
      // user "a" with password "b:c".
      if (user.find(':') != std::string::npos) return refuse(makeError(kHTTPAuthenticationBadUserName));
      value = "Basic " + base64Encode(Data::fromString(user + ":" + password));
      break;
    }
    case Scheme::Digest: {
      const std::string& nonce = *challenge_.parameter("nonce");
      // The count belongs to one nonce and starts at 1 again for a new one, which
      // responseReceived() may have put into the challenge.
      if (nonce != lastNonce_) {
        lastNonce_ = nonce;
        nonceCount_ = 0;
      }
      DigestAnswer answer;
      answer.method = tunnel ? "CONNECT" : request.requestMethod();
      answer.uri = tunnel ? authority(url) : proxy_ ? absoluteForm(url) : originForm(url);
      answer.user = user;
      answer.password = password;
      answer.cnonce = freshCnonce();
      answer.nonceCount = nonceCount_ + 1;
      ErrorPtr e;
      auto v = digestAuthorization(challenge_, answer, &e);
      if (!v) return refuse(e);
      // Counted only once an answer exists, so a refused attempt leaves no gap in the sequence.
      ++nonceCount_;
      value = std::move(*v);
      break;
    }
    case Scheme::NTLM: {
      login_ = ConnectionLogin{domain.empty() ? user : domain + "\\" + user, password};
      applied_ = true;
      lock.unlock();
      request.removeHeaderField(field);
      request.setAppliedAuthentication(proxy_, shared_from_this());
      return true;
    }
  }
  applied_ = true;
  // The lock guards this object's state, not the request, so it is released before the request is
  // changed.
  lock.unlock();
  if (!request.setHeaderField(field, value)) return refuse(makeError(kHTTPAuthenticationBadUserName));
  request.setAppliedAuthentication(proxy_, shared_from_this());
  return true;
}

void HTTPAuthentication::responseReceived(const HTTPMessage& response) {
  int status = response.responseStatusCode();
  std::lock_guard<std::mutex> g(mutex_);
  // A refusal counts only after credentials were applied, and only with the status that fits this
  // object: a 401 says nothing about a proxy login.
  if (!applied_ || invalid_ || status != (proxy_ ? 407 : 401)) return;
  if (scheme_ == Scheme::Digest) {
    // A stale nonce: the login was right, only the nonce is new.
    for (const auto& c : AuthenticationChallenge::fromResponse(response, proxy_)) {
      const std::string* stale = c.parameter("stale");
      const std::string* realm = c.parameter("realm");
      const std::string* ourRealm = challenge_.parameter("realm");
      // The realm must be the same, because a stale nonce in another realm does not show that this
      // login was accepted. Requiring a usable challenge keeps the nonce lookup in
      // applyCredentials() valid after the swap.
      if (isUsableDigest(c) && stale && equalsIgnoringASCIICase(*stale, "true") && realm && ourRealm &&
          *realm == *ourRealm) {
        challenge_ = c;
        return;
      }
    }
  }
  // Basic and NTLM always end here on a refusal, and Digest does when no stale challenge matched.
  // Later calls to applyCredentials() then fail with this error.
  invalid_ = makeError(kHTTPAuthenticationBadPassword);
}

std::optional<HTTPAuthentication::ConnectionLogin> HTTPAuthentication::connectionLogin() const {
  std::lock_guard<std::mutex> g(mutex_);
  // Once the server has refused the login it is withheld, so a new connection does not try it
  // again.
  if (scheme_ != Scheme::NTLM || invalid_) return std::nullopt;
  return login_;
}

}  // namespace platform
