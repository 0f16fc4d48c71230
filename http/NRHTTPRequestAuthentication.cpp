// Server (401) and proxy (407) logins: where a request finds a login (the
// URL, the request, the session stores, the platform's credential storage),
// the answer to a challenge with its retries, asking the delegate or the login
// dialog, logins sent before any challenge, and the stores themselves.
//
// The request's own server login (username and password) goes only to the
// origin it was given for: the one the request started at, or the one whose
// challenge a delegate or the dialog answered.

#include <algorithm>

#include "http/NRAuthenticationDialog.h"
#include "http/NRHTTPRequest.h"
#include "http/internal/NRDeferredReports.h"
#include "http/internal/NRErrors.h"
#include "http/internal/NRHTTPRequestAuthState.h"
#include "http/internal/NRHTTPRequestState.h"
#include "platform/core/NeverDestroyed.h"
#include "platform/crypto/Base64.h"
#include "platform/text/Unicode.h"

using platform::Dictionary;
using platform::ErrorPtr;
using platform::HTTPAuthentication;
using platform::HTTPAuthenticationPtr;
using platform::URL;
using platform::URLCredential;
using platform::URLCredentialStorage;
using platform::URLProtectionSpace;
using platform::Value;

namespace nr_internal {

void onMain(std::function<void()> fn);
ErrorPtr requestError(long code);

// Two URLs share an origin when scheme, host and port agree after lowercasing, with a missing port
// filled in. HTTPS on "Example.COM" without a port gives https, example.com, 443, and so equals
// the same host written with port 443. A scheme other than http and https gets port 0 when the URL
// names none.
Origin originOf(const URL& url) {
  Origin o;
  o.scheme = platform::asciiLowercase(url.scheme());
  o.host = platform::asciiLowercase(url.host());
  o.port = url.port().value_or(o.scheme == "https" ? 443 : o.scheme == "http" ? 80 : 0);
  return o;
}

// The one instance behind both session stores, credentialLock and promptLock. It is built on the
// first call, and C++ lets just one thread do so even when several arrive together.
AuthShared& authShared() {
  static platform::NeverDestroyed<AuthShared> instance;
  return *instance;
}

}  // namespace nr_internal

using nr_internal::authShared;
using nr_internal::originOf;

namespace {

// A server that keeps answering a login it took with a new challenge (a
// nonce called stale every time) is not asked for ever.
constexpr int kMaxReapplications = 5;

// Each call makes a new object, and the session stores tell logins apart by object, not by text.
// Two calls with the same name and password therefore give two different logins to storeIn and
// removeFrom. Without a domain argument the domain key is left out; an empty domain still sets the
// key.
NRCredentials makeCredentials(const std::string& user, const std::string& password,
                              const std::optional<std::string>& domain = std::nullopt) {
  platform::DictionaryBuilder b;
  b.set(std::string(platform::kHTTPAuthenticationUsername), Value(user));
  b.set(std::string(platform::kHTTPAuthenticationPassword), Value(password));
  if (domain) b.set(std::string(platform::kHTTPAuthenticationAccountDomain), Value(*domain));
  return std::make_shared<const Dictionary>(b.build());
}

// Gives nothing for a null login, a missing key or a value that is not a string, so callers can
// compare the result with an optional member directly.
std::optional<std::string> credentialText(const NRCredentials& credentials, std::string_view key) {
  if (!credentials) return std::nullopt;
  const Value* v = credentials->find(key);
  const std::string* text = v ? v->asString() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// "DOMAIN\user": the two parts when the name holds exactly one backslash.
std::optional<std::pair<std::string, std::string>> splitDomain(const std::string& user) {
  // "CORP\ann" has its backslash at index 4 and gives "CORP" and "ann". "a\b\c" has a second
  // backslash after the first and gives nothing, as does a plain "ann"; the caller then keeps the
  // name whole.
  size_t at = user.find('\\');
  if (at == std::string::npos || user.find('\\', at + 1) != std::string::npos) return std::nullopt;
  return std::make_pair(user.substr(0, at), user.substr(at + 1));
}

// Saving, looking up and removing a server login all build their key here. A login is found again
// only when host, port, protocol and realm are given in the same form as when it was saved, so a
// URL without a port must be passed as 0 in each place, not as 80 or 443.
URLProtectionSpace serverSpace(const std::string& host, int port, const std::string& protocol,
                               const std::optional<std::string>& realm) {
  return URLProtectionSpace(host, port, protocol, realm.value_or(""), platform::kURLAuthenticationMethodDefault);
}

// The proxy type is the HTTP one whatever the request's own scheme is, so requests of different
// schemes through the same host, port and realm share one saved login.
URLProtectionSpace proxySpace(const std::string& host, int port, const std::optional<std::string>& realm) {
  return URLProtectionSpace::proxy(host, port, platform::kURLProtectionSpaceHTTPProxy, realm.value_or(""),
                                   platform::kURLAuthenticationMethodDefault);
}

// Error codes are plain numbers that can recur in other domains, so the domain is compared before
// the code. A null error is not a refusal.
bool isLoginRefusal(const ErrorPtr& error) {
  return error && error->domain() == platform::kHTTPStreamErrorDomain &&
         (error->code() == platform::kHTTPAuthenticationBadUserName ||
          error->code() == platform::kHTTPAuthenticationBadPassword);
}

}  // namespace

// ---------------------------------------------------------------------------
// Session stores

std::vector<NRSessionCredentials> NRHTTPRequest::sessionCredentialsStore() {
  // The caller gets a copy made under the lock. It can walk the copy without holding the lock, and
  // changing it leaves the real store as it is.
  std::lock_guard<std::recursive_mutex> g(authShared().credentialLock);
  return authShared().sessionCredentials;
}

std::vector<NRSessionCredentials> NRHTTPRequest::sessionProxyCredentialsStore() {
  std::lock_guard<std::recursive_mutex> g(authShared().credentialLock);
  return authShared().sessionProxyCredentials;
}

namespace {

// Keeps one entry per login object, with the newest at the back. When a login stored for page /a
// is applied again for /b, the /a entry goes and the /b one is appended; /a can still be served
// through the origin match in findSessionAuthenticationCredentials.
void storeIn(std::vector<NRSessionCredentials>& store, const NRSessionCredentials& entry) {
  std::lock_guard<std::recursive_mutex> g(authShared().credentialLock);
  std::erase_if(store, [&](const NRSessionCredentials& e) { return e.credentials == entry.credentials; });
  store.push_back(entry);
}

// Removing the first match is enough, because storeIn never leaves two entries with the same login
// object. A null login returns early, so callers may pass whatever was applied, even nothing.
void removeFrom(std::vector<NRSessionCredentials>& store, const NRCredentials& credentials) {
  if (!credentials) return;
  std::lock_guard<std::recursive_mutex> g(authShared().credentialLock);
  auto it = std::find_if(store.begin(), store.end(),
                         [&](const NRSessionCredentials& e) { return e.credentials == credentials; });
  if (it != store.end()) store.erase(it);
}

}  // namespace

void NRHTTPRequest::storeAuthenticationCredentialsInSessionStore(const NRSessionCredentials& entry) {
  storeIn(authShared().sessionCredentials, entry);
}

void NRHTTPRequest::storeProxyAuthenticationCredentialsInSessionStore(const NRSessionCredentials& entry) {
  storeIn(authShared().sessionProxyCredentials, entry);
}

void NRHTTPRequest::removeAuthenticationCredentialsFromSessionStore(const NRCredentials& credentials) {
  removeFrom(authShared().sessionCredentials, credentials);
}

void NRHTTPRequest::removeProxyAuthenticationCredentialsFromSessionStore(const NRCredentials& credentials) {
  removeFrom(authShared().sessionProxyCredentials, credentials);
}

// The lock covers the store alone and is released before the cookies and the cache are touched, so
// no lock taken there nests inside it.
void NRHTTPRequest::clearSession() {
  {
    std::lock_guard<std::recursive_mutex> g(authShared().credentialLock);
    authShared().sessionCredentials.clear();
  }
  setSessionCookies({});
  if (auto cache = defaultCache()) cache->clearCachedResponsesForStoragePolicy(kNRCacheStorageSession);
}

std::string NRHTTPRequest::base64forData(const platform::Data& data) { return platform::base64Encode(data); }

// An entry for exactly this URL wins wherever it stands in the store; failing that, the first
// entry of the same origin is used. With entries for /a and /b on one host, a request for /b
// passes over /a and gets /b, while a request for /c gets /a. The request's lock is taken before
// credentialLock, and other code must keep that order.
std::optional<NRSessionCredentials> NRHTTPRequest::findSessionAuthenticationCredentials() {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  if (!s_->url) return std::nullopt;
  const URL& url = *s_->url;
  auto origin = originOf(url);
  // A request that brings its own login accepts only a stored entry with the same name and
  // password; otherwise another account's login could go out in its place. After a move to another
  // origin its own login does not count, and the filter is off.
  bool filterByOwnLogin = username_ && password_ && mayUseOwnCredentials();
  std::lock_guard<std::recursive_mutex> cg(authShared().credentialLock);
  std::optional<NRSessionCredentials> close;
  for (const auto& entry : authShared().sessionCredentials) {
    if (!entry.url) continue;
    bool exact = entry.url->absoluteString() == url.absoluteString();
    // Once a same-origin entry is held, only an exact URL can still improve on it, so the rest are
    // skipped without working out their origin.
    if (!exact && (close || originOf(*entry.url) != origin)) continue;
    // Realms are compared only when both sides know theirs. A request that has not been challenged
    // yet has none, and neither has an entry made by rememberBasicCredentialsSentBeforeChallenge;
    // such pairs must still be able to match.
    if (authenticationRealm_ && entry.authenticationRealm && *entry.authenticationRealm != *authenticationRealm_)
      continue;
    if (filterByOwnLogin && (credentialText(entry.credentials, platform::kHTTPAuthenticationUsername) != username_ ||
                             credentialText(entry.credentials, platform::kHTTPAuthenticationPassword) != password_))
      continue;
    if (exact) return entry;
    close = entry;
  }
  return close;
}

std::optional<NRSessionCredentials> NRHTTPRequest::findSessionProxyAuthenticationCredentials() {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  // An empty host means no proxy is in use. Otherwise host and port must both match exactly, and
  // the earliest matching entry is returned; the realm plays no part.
  if (proxyHost_.empty()) return std::nullopt;
  std::lock_guard<std::recursive_mutex> cg(authShared().credentialLock);
  for (const auto& entry : authShared().sessionProxyCredentials)
    if (entry.host == proxyHost_ && entry.port == proxyPort_) return entry;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Finding a login

bool NRHTTPRequest::mayUseOwnCredentials() const {
  // With no origin recorded, or no URL, the login is not restricted. Once an origin is recorded, a
  // redirect to another path on it keeps the login, while a change of host, port or scheme
  // withholds it: going from https to http on one host already differs in scheme and in port, 443
  // against 80.
  return !a_->ownCredentialsOrigin || !s_->url || *a_->ownCredentialsOrigin == originOf(*s_->url);
}

// Sources are tried in a fixed order: the URL, the main request, this request, the platform's
// storage. Name and password are taken as a pair from one source, so a URL with a name but no
// password is passed over and its name is replaced. Null means none had a full pair.
NRCredentials NRHTTPRequest::findCredentials() {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  if (!s_->url) return nullptr;
  const URL& url = *s_->url;
  std::optional<std::string> user = url.user(), password = url.password();
  // The origin check covers the main request's login as well as this request's own. A login
  // written in the URL needs no such check, since it belongs to that URL.
  if ((!user || !password) && mayUseOwnCredentials()) {
    auto mainRequest = s_->mainRequest.lock();
    std::optional<std::string> mainUser, mainPassword;
    if (mainRequest) {
      mainUser = mainRequest->username();
      mainPassword = mainRequest->password();
    }
    if (mainUser && mainPassword) {
      user = mainUser;
      password = mainPassword;
    } else if (username_ && password_) {
      user = username_;
      password = password_;
    }
  }
  // The realm is part of the storage key, so answerChallenge must set authenticationRealm_ from
  // the current challenge before it comes here.
  if ((!user || !password) && useKeychainPersistence_) {
    if (auto saved = savedCredentialsForHost(std::string(url.host()), url.port().value_or(0), std::string(url.scheme()),
                                             authenticationRealm_)) {
      user = saved->user();
      password = saved->password();
    }
  }
  if (!user || !password) return nullptr;
  std::string accountDomain;
  // An explicit domain_ wins, and the name is then sent as it stands. Only without one is the name
  // split: "CORP\ann" becomes domain "CORP" and user "ann". For schemes that need no domain, a
  // backslash stays part of the name.
  if (a_->requestAuthentication && a_->requestAuthentication->requiresAccountDomain()) {
    accountDomain = domain_;
    if (accountDomain.empty()) {
      if (auto parts = splitDomain(*user)) std::tie(accountDomain, *user) = *parts;
    }
  }
  return makeCredentials(*user, *password, accountDomain);
}

// Looks in the same manner as findCredentials, but with the proxy logins: the main request's, then
// this request's, then for NTLM the server login, then the platform's storage. The server login is
// still held to its origin by mayUseOwnCredentials.
NRCredentials NRHTTPRequest::findProxyCredentials() {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  std::optional<std::string> user, password;
  auto mainRequest = s_->mainRequest.lock();
  std::optional<std::string> mainUser, mainPassword;
  if (mainRequest) {
    mainUser = mainRequest->proxyUsername();
    mainPassword = mainRequest->proxyPassword();
  }
  if (mainUser && mainPassword) {
    user = mainUser;
    password = mainPassword;
  } else if (proxyUsername_ && proxyPassword_) {
    user = proxyUsername_;
    password = proxyPassword_;
  }
  // An NTLM proxy often takes the same account as the servers behind it.
  if ((!user || !password) && proxyAuthenticationScheme_ == platform::kHTTPAuthenticationSchemeNTLM && username_ &&
      password_ && mayUseOwnCredentials()) {
    user = username_;
    password = password_;
  }
  if (!user || !password) {
    if (auto saved = savedCredentialsForProxy(proxyHost_, proxyPort_, {}, proxyAuthenticationRealm_)) {
      user = saved->user();
      password = saved->password();
    }
  }
  if (!user || !password) return nullptr;
  std::string accountDomain;
  if (a_->proxyAuthentication && a_->proxyAuthentication->requiresAccountDomain()) {
    accountDomain = proxyDomain_;
    if (accountDomain.empty()) {
      if (auto parts = splitDomain(*user)) {
        std::tie(accountDomain, *user) = *parts;
      } else {
        // The server's domain is the last resort, used when there is no proxyDomain_ and the name
        // carries no domain of its own.
        accountDomain = domain_;
      }
    }
  }
  return makeCredentials(*user, *password, accountDomain);
}

// ---------------------------------------------------------------------------
// Applying a login

void NRHTTPRequest::addBasicAuthenticationHeaderWithUsername(const std::string& username, const std::string& password) {
  // Basic sends the name and password joined by a colon, in Base64: "ann" with "pw" becomes
  // "ann:pw" and then "YW5uOnB3". The receiver splits at the first colon, so a password may
  // contain one but a name may not.
  addRequestHeader("Authorization", "Basic " + base64forData(platform::Data::fromString(username + ":" + password)));
  setAuthenticationScheme(std::string(platform::kHTTPAuthenticationSchemeBasic));
}

// Puts a login into the request before the server has asked for one. The request's own login goes
// first, but only when the scheme is already set to Basic; otherwise a session entry is tried. The
// proxy login is handled apart, so an Authorization header set by the caller stops the server half
// but not the proxy half.
void NRHTTPRequest::applyAuthorizationHeader() {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  if (!shouldPresentCredentialsBeforeChallenge_) return;
  bool hasAuthorization = std::any_of(s_->requestHeaders.begin(), s_->requestHeaders.end(), [](const auto& field) {
    return platform::HTTPHeaderFields::namesEqual(field.first, "Authorization");
  });
  if (!hasAuthorization) {
    if (username_ && password_ && authenticationScheme_ == platform::kHTTPAuthenticationSchemeBasic &&
        mayUseOwnCredentials()) {
      addBasicAuthenticationHeaderWithUsername(*username_, *password_);
    } else if (useSessionPersistence_) {
      if (auto entry = findSessionAuthenticationCredentials()) {
        // Entries come in two kinds. Those from applyLogin carry the authentication object, which
        // writes the header itself; those from rememberBasicCredentialsSentBeforeChallenge carry
        // none and are sent as a Basic header built here.
        if (entry->authentication) {
          if (s_->request && entry->authentication->applyCredentials(*s_->request, *entry->credentials)) {
            authenticationScheme_ = entry->authenticationScheme;
          } else {
            removeAuthenticationCredentialsFromSessionStore(entry->credentials);
          }
        } else {
          addBasicAuthenticationHeaderWithUsername(
              credentialText(entry->credentials, platform::kHTTPAuthenticationUsername).value_or(""),
              credentialText(entry->credentials, platform::kHTTPAuthenticationPassword).value_or(""));
        }
      }
    }
  }
  if (useSessionPersistence_) {
    if (auto entry = findSessionProxyAuthenticationCredentials()) {
      // A proxy entry can only be applied through its authentication object. One that cannot be
      // applied is dropped, so that later requests do not try it again, and this request goes out
      // without it.
      if (!entry->authentication || !s_->request ||
          !entry->authentication->applyCredentials(*s_->request, *entry->credentials))
        removeProxyAuthenticationCredentialsFromSessionStore(entry->credentials);
    }
  }
}

void NRHTTPRequest::rememberBasicCredentialsSentBeforeChallenge() {
  // An authentication object means a challenge was answered, and applyLogin has then done the
  // storing. The duplicate check that follows compares the text of the logins, because
  // makeCredentials would return a new object that storeIn could not recognise as the same login.
  if (a_->requestAuthentication || authenticationScheme_ != platform::kHTTPAuthenticationSchemeBasic || !username_ ||
      !password_ || !useSessionPersistence_ || !s_->url || !mayUseOwnCredentials())
    return;
  // The same login for the same URL is remembered once.
  if (auto known = findSessionAuthenticationCredentials();
      known && !known->authentication && known->url && known->url->absoluteString() == s_->url->absoluteString() &&
      credentialText(known->credentials, platform::kHTTPAuthenticationUsername) == username_ &&
      credentialText(known->credentials, platform::kHTTPAuthenticationPassword) == password_)
    return;
  // The authentication object and the realm stay unset, as no challenge supplied them.
  // applyAuthorizationHeader takes the missing object as the sign to build a Basic header.
  NRSessionCredentials entry;
  entry.credentials = makeCredentials(*username_, *password_);
  entry.url = s_->url;
  entry.authenticationScheme = std::string(platform::kHTTPAuthenticationSchemeBasic);
  storeAuthenticationCredentialsInSessionStore(entry);
}

bool NRHTTPRequest::applyCredentials(const NRCredentials& credentials) { return applyLogin(false, credentials); }

bool NRHTTPRequest::applyProxyCredentials(const NRCredentials& credentials) { return applyLogin(true, credentials); }

// Both kinds of login pass through here. The retry count goes up first, even when nothing can be
// applied, and answerChallenge relies on it to end an NTLM exchange. On success the login is
// written into the request, stored where persistence is switched on, and recorded as the one
// applied.
bool NRHTTPRequest::applyLogin(bool proxy, const NRCredentials& credentials) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  (proxy ? proxyAuthenticationRetryCount_ : authenticationRetryCount_)++;
  const HTTPAuthenticationPtr& authentication = proxy ? a_->proxyAuthentication : a_->requestAuthentication;
  if (!credentials || !authentication || !s_->request) return false;
  // A login the authentication object will not take is removed from the session store at once;
  // otherwise the next search would find the same entry again.
  if (!authentication->applyCredentials(*s_->request, *credentials)) {
    if (proxy)
      removeProxyAuthenticationCredentialsFromSessionStore(credentials);
    else
      removeAuthenticationCredentialsFromSessionStore(credentials);
    return false;
  }
  if (useKeychainPersistence_) {
    if (proxy)
      saveProxyCredentialsToKeychain(credentials);
    else
      saveCredentialsToKeychain(credentials);
  }
  // The entry is stored before the server has judged the login. If the server refuses it,
  // answerChallenge takes it out again, finding it by the same login object.
  if (useSessionPersistence_) {
    NRSessionCredentials entry;
    entry.authentication = authentication;
    entry.credentials = credentials;
    if (proxy) {
      entry.host = proxyHost_;
      entry.port = proxyPort_;
      entry.authenticationScheme = proxyAuthenticationScheme_;
      storeProxyAuthenticationCredentialsInSessionStore(entry);
    } else {
      entry.url = s_->url;
      entry.authenticationScheme = authenticationScheme_;
      entry.authenticationRealm = authenticationRealm_;
      storeAuthenticationCredentialsInSessionStore(entry);
    }
  }
  (proxy ? a_->proxyCredentials : a_->requestCredentials) = credentials;
  return true;
}

// ---------------------------------------------------------------------------
// Answering a challenge

void NRHTTPRequest::attemptToApplyCredentialsAndResume() {
  // A value of 2 marks a proxy challenge, which has to be met first: the request does not reach
  // the server until the proxy lets it through.
  if (authenticationNeeded() == 2) {
    attemptToApplyProxyCredentialsAndResume();
    return;
  }
  answerChallenge(false);
}

void NRHTTPRequest::attemptToApplyProxyCredentialsAndResume() { answerChallenge(true); }

// Answers one challenge and ends in one of three ways: the request is started again with a login,
// it is left waiting for the delegate or the dialog, or it fails. A usable authentication object
// leads to applying a login, either the one already in use or a newly found one; an object made
// invalid by a refused login leads to dropping that login and looking for another.
void NRHTTPRequest::answerChallenge(bool proxy) {
  nr_internal::NRDeferredReports reports;  // reported after unlocking
  // Locals are destroyed in reverse order, so declaring the lock after the reports releases it
  // before they go out. It is a unique_lock because takePromptLock has to let it go midway.
  std::unique_lock<std::recursive_mutex> lock(cancelledLock_);
  if (s_->error || s_->cancelled) return;
  auto keep = self();
  a_->awaitingCredentials = false;

  HTTPAuthenticationPtr& auth = proxy ? a_->proxyAuthentication : a_->requestAuthentication;
  NRCredentials& applied = proxy ? a_->proxyCredentials : a_->requestCredentials;
  std::string& scheme = proxy ? proxyAuthenticationScheme_ : authenticationScheme_;
  std::optional<std::string>& realm = proxy ? proxyAuthenticationRealm_ : authenticationRealm_;
  // A reference, not a copy: applyLogin raises the count during the call, and the tests below must
  // see the new value.
  const int& retries = proxy ? proxyAuthenticationRetryCount_ : authenticationRetryCount_;
  auto apply = [&](const NRCredentials& c) { return proxy ? applyProxyCredentials(c) : applyCredentials(c); };
  auto findSession = [&] {
    return proxy ? findSessionProxyAuthenticationCredentials() : findSessionAuthenticationCredentials();
  };
  auto failedToApply = [&] {
    return nr_internal::makeError(
        kNRInternalErrorWhileApplyingCredentialsType,
        proxy ? "Failed to apply proxy credentials to request" : "Failed to apply credentials to request");
  };
  // A newly chosen login gets a fresh allowance of reapplications. The branch that repeats the
  // same login calls startRequest directly instead, because it has to keep its count.
  auto restart = [&] {
    a_->reapplications = 0;
    startRequest();
  };
  auto askOrShow = [&] { return willAskDelegateForCredentials(proxy) || showAuthenticationDialog(proxy); };
  auto makeAuthentication = [&] {
    // An object that belongs to the other side, such as a server's challenge while the proxy is
    // being answered, is discarded. The scheme is changed only when a fitting object was made.
    auth = s_->responseHeader ? HTTPAuthentication::create(*s_->responseHeader) : nullptr;
    if (auth && auth->isProxy() != proxy) auth.reset();
    if (auth) scheme = auth->method();
    return auth != nullptr;
  };
  // The prompt lock comes after the request's own lock is let go.
  auto takePromptLock = [&] {
    // The request's lock is recursive and this gives up one level of it, so answerChallenge must
    // be entered without the lock held. Otherwise the thread would wait for promptLock while still
    // blocking everyone who needs this request.
    lock.unlock();
    std::unique_lock<std::recursive_mutex> prompt(authShared().promptLock);
    lock.lock();
    return prompt;
  };

  if (!auth && !makeAuthentication()) {
    cancelLoad();
    failAuthentication(nr_internal::makeError(kNRInternalErrorWhileApplyingCredentialsType,
                                              "Failed to get authentication object from response headers"));
    return;
  }
  // Clearing first keeps a realm from an earlier challenge out of the searches below. For schemes
  // with an account domain it stays unset, and session entries are then not filtered by realm.
  realm.reset();
  if (!auth->requiresAccountDomain()) realm = auth->realm();

  ErrorPtr invalid;
  if (auth->isValid(&invalid)) {
    cancelLoad();
    // The login was applied before and the object is still valid, so the same login is sent again.
    // NTLM needs several rounds: with the count at 1 it is applied once more, and another
    // challenge at 2 fails. Other schemes may repeat five times after a restart; the next
    // challenge finds reapplications at 5 and fails.
    if (applied) {
      bool ntlm = scheme == platform::kHTTPAuthenticationSchemeNTLM;
      if ((!ntlm || retries <= 1) && a_->reapplications < kMaxReapplications && apply(applied)) {
        a_->reapplications++;
        startRequest();
        return;
      }
      failAuthentication((ntlm && retries == 2) || a_->reapplications >= kMaxReapplications
                             ? nr_internal::requestError(kNRAuthenticationErrorType)
                             : failedToApply());
      return;
    }
    // A scheme that needs no login has nothing to ask for: the request must not wait for ever.
    if (!auth->requiresUserNameAndPassword()) {
      failAuthentication(nr_internal::requestError(kNRAuthenticationErrorType));
      return;
    }
    // Requests challenged at the same moment search one after another. The second waits here until
    // the first has applied and stored its login, and can then find it in the session store
    // instead of asking again.
    auto prompt = takePromptLock();
    // The request's lock was let go while waiting for the prompt lock, so another thread may have
    // cancelled or failed the request in the meantime.
    if (s_->error || s_->cancelled) return;
    if (useSessionPersistence_) {
      // If the session login cannot be applied, applyLogin has removed it and the search goes on
      // to the request's own sources. A login found there that cannot be applied ends the request.
      if (auto entry = findSession(); entry && apply(entry->credentials)) {
        restart();
        return;
      }
    }
    if (auto found = proxy ? findProxyCredentials() : findCredentials()) {
      if (apply(found)) {
        restart();
      } else {
        failAuthentication(failedToApply());
      }
      return;
    }
    if (askOrShow()) return;
    failAuthentication(nr_internal::requestError(kNRAuthenticationErrorType));
    return;
  }

  // The login was refused.
  auth.reset();
  // Only a bad name or password is worth another login. An object that is invalid for a different
  // reason ends the request without asking anyone.
  if (!isLoginRefusal(invalid)) {
    cancelLoad();
    failAuthentication(nr_internal::requestError(kNRAuthenticationErrorType));
    return;
  }
  auto prompt = takePromptLock();
  // The refused login leaves the store while the prompt lock is held, so a request waiting its
  // turn does not pick it up. It happens before the cancel check, so that a cancelled request
  // clears it too.
  if (proxy) {
    removeProxyAuthenticationCredentialsFromSessionStore(applied);
  } else {
    removeAuthenticationCredentialsFromSessionStore(applied);
  }
  applied.reset();
  if (s_->error || s_->cancelled) return;
  cancelLoad();
  // Another login of the session may still fit (the challenge is answered afresh).
  if (useSessionPersistence_ && makeAuthentication()) {
    if (auto entry = findSession(); entry && apply(entry->credentials)) {
      restart();
      return;
    }
  }
  s_->lastActivityTime.reset();
  if (askOrShow()) return;
  failAuthentication(nr_internal::requestError(kNRAuthenticationErrorType));
}

// Clearing the waiting flag first turns a late retryUsingSuppliedCredentials or
// cancelAuthentication into a no-op. The temporary upload files go only now, since a restart after
// a challenge may have to send the body again.
void NRHTTPRequest::failAuthentication(const ErrorPtr& error) {
  a_->awaitingCredentials = false;
  failWithError(error);
  destroyReadStream();
  if (didCreateTemporaryPostDataFile_ || !s_->compressedPostBodyFilePath.empty()) {
    removeTemporaryUploadFiles();
    didCreateTemporaryPostDataFile_ = false;
  }
}

void NRHTTPRequest::waitForCredentials() {
  // Waiting is not an end: a cancel still reaches the request.
  a_->awaitingCredentials = true;
  s_->complete = false;
}

// Returns true when someone will be asked, and the request then waits; false lets the caller go on
// to the dialog. A synchronous request is never asked for, because the answer comes later through
// the main thread.
bool NRHTTPRequest::willAskDelegateForCredentials(bool proxy) {
  if (s_->isSynchronous) return false;
  const auto callback = proxy ? NRHTTPRequestDelegate::Callback::ProxyAuthenticationNeeded
                              : NRHTTPRequestDelegate::Callback::AuthenticationNeeded;
  void (NRHTTPRequestDelegate::*const ask)(NRHTTPRequest&) =
      proxy ? &NRHTTPRequestDelegate::proxyAuthenticationNeededForRequest
            : &NRHTTPRequestDelegate::authenticationNeededForRequest;
  Block State::*const blockMember = proxy ? &State::proxyAuthenticationNeededBlock : &State::authenticationNeededBlock;
  auto d = s_->delegate.lock();
  // The queue stands in only when there is no delegate. A living delegate that does not implement
  // the callback is not passed over in favour of the queue, though the request's block still
  // counts.
  bool answers = d ? d->implements(callback) : s_->queue && s_->queue->implements(callback);
  if (!answers && !((*s_).*blockMember)) return false;
  waitForCredentials();
  nr_internal::onMain([me = self(), callback, ask, blockMember] {
    std::shared_ptr<NRHTTPRequestDelegate> listener;
    Block block;
    {
      // The listener and the block are read again on the main thread, as they may have changed
      // since the question was queued. They are copied under the lock and called after it is
      // released, so the callback can use the request without the lock being held around it.
      std::lock_guard<std::recursive_mutex> g(me->cancelledLock_);
      if (me->s_->error) return;
      listener = me->s_->delegate.lock();
      if (!listener) listener = me->s_->queue;
      block = (*me->s_).*blockMember;
    }
    if (listener && listener->implements(callback)) {
      ((*listener).*ask)(*me);
    } else if (block) {
      block();
    }
  });
  return true;
}

bool NRHTTPRequest::showAuthenticationDialog(bool proxy) {
  if (s_->isSynchronous || !(proxy ? shouldPresentProxyAuthenticationDialog_ : shouldPresentAuthenticationDialog_))
    return false;
  waitForCredentials();
  nr_internal::onMain([me = self()] { NRAuthenticationDialog::presentAuthenticationDialogForRequest(me); });
  return true;
}

void NRHTTPRequest::retryUsingSuppliedCredentials() {
  performOnRequestThread([me = self()] {
    {
      std::lock_guard<std::recursive_mutex> g(me->cancelledLock_);
      // Only a waiting request can be resumed. The first call clears the flag, so a second one for
      // the same challenge does nothing.
      if (!me->a_->awaitingCredentials || me->s_->error || me->s_->cancelled) return;
      me->a_->awaitingCredentials = false;
      // A login supplied for a server's challenge belongs to that server.
      if (me->authenticationNeeded_ == 1 && me->s_->url) me->a_->ownCredentialsOrigin = originOf(*me->s_->url);
      // With no message built there is nothing for applyLogin to write into, so the request runs
      // from the beginning and picks up the login on the way.
      if (!me->s_->request) {
        me->main();
        return;
      }
    }
    // Called after the inner block has released the lock, which takePromptLock depends on.
    me->attemptToApplyCredentialsAndResume();
  });
}

void NRHTTPRequest::cancelAuthentication() {
  performOnRequestThread([me = self()] {
    nr_internal::NRDeferredReports reports;  // reported after unlocking
    std::lock_guard<std::recursive_mutex> g(me->cancelledLock_);
    // Has an effect only while the request waits for a login. The request then ends with the
    // authentication error, the same one as when no login can be found.
    if (!me->a_->awaitingCredentials || me->s_->error || me->s_->cancelled) return;
    me->failAuthentication(nr_internal::requestError(kNRAuthenticationErrorType));
  });
}

// ---------------------------------------------------------------------------
// Accessors

NRCredentials NRHTTPRequest::requestCredentials() const {
  // Holds the login applyLogin last put into the request; it is null before that and again after a
  // refusal.
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return a_->requestCredentials;
}

NRCredentials NRHTTPRequest::proxyCredentials() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return a_->proxyCredentials;
}

HTTPAuthenticationPtr NRHTTPRequest::requestAuthentication() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return a_->requestAuthentication;
}

HTTPAuthenticationPtr NRHTTPRequest::proxyAuthentication() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return a_->proxyAuthentication;
}

// An object set here is used by answerChallenge as it is; one is made from the response headers
// only when none is present.
void NRHTTPRequest::setRequestAuthentication(HTTPAuthenticationPtr authentication) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  a_->requestAuthentication = std::move(authentication);
}

void NRHTTPRequest::setProxyAuthentication(HTTPAuthenticationPtr authentication) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  a_->proxyAuthentication = std::move(authentication);
}

// The applied logins are kept. The next answerChallenge then builds a new object from the response
// and sends the same login again through it. No lock is taken here.
void NRHTTPRequest::dropAuthentication() {
  a_->requestAuthentication.reset();
  a_->proxyAuthentication.reset();
}

// ---------------------------------------------------------------------------
// The platform's credential storage

void NRHTTPRequest::saveCredentialsToKeychain(const NRCredentials& credentials) {
  auto user = credentialText(credentials, platform::kHTTPAuthenticationUsername);
  auto password = credentialText(credentials, platform::kHTTPAuthenticationPassword);
  if (!user || !password || !s_->url) return;
  // The port falls back to 0, just as in findCredentials; a different default here would file the
  // login under a key that the search never asks for.
  saveCredentials(URLCredential(*user, *password, platform::URLCredentialPersistence::Permanent),
                  std::string(s_->url->host()), s_->url->port().value_or(0), std::string(s_->url->scheme()),
                  authenticationRealm_);
}

void NRHTTPRequest::saveProxyCredentialsToKeychain(const NRCredentials& credentials) {
  auto user = credentialText(credentials, platform::kHTTPAuthenticationUsername);
  auto password = credentialText(credentials, platform::kHTTPAuthenticationPassword);
  if (!user || !password) return;
  saveCredentials(URLCredential(*user, *password, platform::URLCredentialPersistence::Permanent), proxyHost_,
                  proxyPort_, proxyAuthenticationRealm_);
}

void NRHTTPRequest::saveCredentials(const URLCredential& credentials, const std::string& host, int port,
                                    const std::string& protocol, const std::optional<std::string>& realm) {
  URLCredentialStorage::sharedCredentialStorage().setDefaultCredential(credentials,
                                                                       serverSpace(host, port, protocol, realm));
}

void NRHTTPRequest::saveCredentials(const URLCredential& credentials, const std::string& proxyHost, int port,
                                    const std::optional<std::string>& realm) {
  URLCredentialStorage::sharedCredentialStorage().setDefaultCredential(credentials, proxySpace(proxyHost, port, realm));
}

std::optional<URLCredential> NRHTTPRequest::savedCredentialsForHost(const std::string& host, int port,
                                                                    const std::string& protocol,
                                                                    const std::optional<std::string>& realm) {
  return URLCredentialStorage::sharedCredentialStorage().defaultCredential(serverSpace(host, port, protocol, realm));
}

// The protocol is ignored, since proxySpace uses one fixed proxy type, so callers may leave it
// empty.
std::optional<URLCredential> NRHTTPRequest::savedCredentialsForProxy(const std::string& proxyHost, int port,
                                                                     const std::string& /*protocol*/,
                                                                     const std::optional<std::string>& realm) {
  return URLCredentialStorage::sharedCredentialStorage().defaultCredential(proxySpace(proxyHost, port, realm));
}

void NRHTTPRequest::removeCredentialsForHost(const std::string& host, int port, const std::string& protocol,
                                             const std::optional<std::string>& realm) {
  auto& storage = URLCredentialStorage::sharedCredentialStorage();
  auto space = serverSpace(host, port, protocol, realm);
  // The storage removes a given credential from a space, so the default one is looked up first. If
  // the space has none, nothing happens.
  if (auto credential = storage.defaultCredential(space)) storage.removeCredential(*credential, space);
}

void NRHTTPRequest::removeCredentialsForProxy(const std::string& proxyHost, int port,
                                              const std::optional<std::string>& realm) {
  auto& storage = URLCredentialStorage::sharedCredentialStorage();
  auto space = proxySpace(proxyHost, port, realm);
  if (auto credential = storage.defaultCredential(space)) storage.removeCredential(*credential, space);
}
