#include "http/NRAuthenticationDialog.h"

#include <algorithm>
#include <cassert>

#include "platform/core/NeverDestroyed.h"
#include "platform/device/Device.h"
#include "platform/net/HTTPAuthentication.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "platform/text/Unicode.h"
#include "platform/ui/Application.h"

using platform::Device;
using platform::DeviceOrientation;

namespace {

struct DialogState {
  std::shared_ptr<NRAuthenticationDialog> current;
  std::vector<NRHTTPRequestPtr> waiting;
};

DialogState& state() {
  static platform::NeverDestroyed<DialogState> instance;
  return *instance;
}

void assertMainThread() { assert(platform::Thread::isMainThread()); }

bool isUpright(DeviceOrientation orientation) {
  return orientation == DeviceOrientation::Portrait || orientation == DeviceOrientation::PortraitUpsideDown;
}

}  // namespace

// ---------------------------------------------------------------------------
// Class side

void NRAuthenticationDialog::presentAuthenticationDialogForRequest(const NRHTTPRequestPtr& request) {
  assertMainThread();
  if (!request) return;
  auto& st = state();
  if (st.current) {
    st.waiting.push_back(request);
    return;
  }
  auto sheet = std::make_shared<NRAuthenticationDialog>();
  st.current = sheet;
  sheet->request_ = request;
  sheet->type_ = request->authenticationNeeded() == 2 ? kProxyLogin : kServerLogin;
  sheet->show();
}

void NRAuthenticationDialog::dismiss() {
  assertMainThread();
  if (auto sheet = state().current) {
    if (sheet->alert_) sheet->alert_->dismissWithClickedButtonIndex(sheet->cancelButtonIndex(), true);
  }
}

std::shared_ptr<NRAuthenticationDialog> NRAuthenticationDialog::currentDialog() { return state().current; }

std::vector<NRHTTPRequestPtr> NRAuthenticationDialog::waitingRequests() { return state().waiting; }

void NRAuthenticationDialog::presentNextDialog() {
  auto& st = state();
  while (!st.current && !st.waiting.empty()) {
    NRHTTPRequestPtr next = st.waiting.front();
    st.waiting.erase(st.waiting.begin());
    // A request that ended while it waited (cancelled, say) needs no sheet.
    if (next->error() || next->isCancelled()) continue;
    presentAuthenticationDialogForRequest(next);
  }
}

// ---------------------------------------------------------------------------
// A sheet

NRAuthenticationDialog::NRAuthenticationDialog() {
  isPad_ = Device::current().userInterfaceIdiom == platform::UserInterfaceIdiom::Pad;
  if (!isPad_) {
    auto device = Device::currentDevice();
    if (!device->isGeneratingDeviceOrientationNotifications()) {
      device->beginGeneratingDeviceOrientationNotifications();
      didEnableRotationNotifications_ = true;
    }
    // The token goes with the sheet, which therefore outlives every call of the handler.
    orientationObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
        std::string(platform::kDeviceOrientationDidChangeNotification), {},
        [this](const platform::Notification&) { orientationChanged(); });
  }
}

NRAuthenticationDialog::~NRAuthenticationDialog() {
  orientationObserver_.remove();
  if (didEnableRotationNotifications_) Device::currentDevice()->endGeneratingDeviceOrientationNotifications();
}

std::string NRAuthenticationDialog::title() const {
  if (!request_) return {};
  if (type_ == kProxyLogin) return request_->proxyHost();
  auto url = request_->url();
  return url ? std::string(url->host()) : std::string();
}

void NRAuthenticationDialog::show() {
  alert_ = std::make_shared<platform::AlertView>(title(), "", weak_from_this(), std::string("Cancel"),
                                                 std::vector<std::string>{"Login"});
  showTitle();
  alert_->show();
}

void NRAuthenticationDialog::showTitle() {
  if (isUpright(Device::currentDevice()->orientation())) {
    prompt_ = type_ == kProxyLogin ? "Login to this secure proxy server." : "Login to this secure server.";
  } else {
    prompt_.reset();
  }
  if (alert_) alert_->setMessage(prompt_.value_or(""));
}

void NRAuthenticationDialog::orientationChanged() {
  showTitle();
  switch (platform::Application::sharedApplication()->statusBarOrientation()) {
    case platform::InterfaceOrientation::PortraitUpsideDown: rotationDegrees_ = 180; break;
    case platform::InterfaceOrientation::LandscapeLeft: rotationDegrees_ = 90; break;
    case platform::InterfaceOrientation::LandscapeRight: rotationDegrees_ = -90; break;
    default: rotationDegrees_ = 0; break;
  }
}

std::string NRAuthenticationDialog::relevantScheme() const {
  if (!request_) return {};
  return type_ == kProxyLogin ? request_->proxyAuthenticationScheme() : request_->authenticationScheme();
}

std::optional<std::string> NRAuthenticationDialog::relevantRealm(const NRHTTPRequest& request) const {
  return type_ == kProxyLogin ? request.proxyAuthenticationRealm() : request.authenticationRealm();
}

// ---------------------------------------------------------------------------
// The table

long NRAuthenticationDialog::numberOfSections() const {
  return relevantScheme() == platform::kHTTPAuthenticationSchemeNTLM ? 2 : 1;
}

long NRAuthenticationDialog::numberOfRowsInSection(long section) const {
  if (section == 0) return 2;
  return section == 1 && numberOfSections() == 2 ? 1 : 0;
}

NRAuthenticationDialog::TextField* NRAuthenticationDialog::textFieldInRow(long row, long section) {
  if (section < 0 || section >= numberOfSections() || row < 0 || row >= numberOfRowsInSection(section)) return nullptr;
  if (section == 1) return &domain_;
  return row == 0 ? &username_ : &password_;
}

std::optional<std::string> NRAuthenticationDialog::titleForHeaderInSection(long section) const {
  if (section != 0 || !request_) return std::nullopt;
  return relevantRealm(*request_);
}

std::optional<std::string> NRAuthenticationDialog::titleForFooterInSection(long section) const {
  if (section != numberOfSections() - 1 || !request_) return std::nullopt;
  bool basic = relevantScheme() == platform::kHTTPAuthenticationSchemeBasic;
  bool inTheClear;
  if (type_ == kProxyLogin) {
    // The proxy receives a Basic login unencrypted, whatever the URL's scheme.
    inTheClear = basic;
  } else {
    auto url = request_->url();
    inTheClear = basic && (!url || platform::asciiLowercase(url->scheme()) != "https");
  }
  return std::string(inTheClear ? "Password will be sent in the clear." : "Password will be sent securely.");
}

double NRAuthenticationDialog::heightForHeaderInSection(long section) const {
  if (section != 0) return 0;
  return isPad_ ? 54 : 30;
}

double NRAuthenticationDialog::heightForFooterInSection(long section) const {
  return section == numberOfSections() - 1 ? 30 : 0;
}

// ---------------------------------------------------------------------------
// Answers

std::vector<NRHTTPRequestPtr> NRAuthenticationDialog::requestsRequiringTheseCredentials() const {
  std::vector<NRHTTPRequestPtr> out;
  if (!request_) return out;
  auto url = request_->url();
  int needed = request_->authenticationNeeded();
  auto realm = relevantRealm(*request_);
  for (const auto& r : state().waiting) {
    if (r == request_ || r->authenticationNeeded() != needed) continue;
    auto other = r->url();
    if (!url || !other || other->host() != url->host() || other->port() != url->port() ||
        other->scheme() != url->scheme() || relevantRealm(*r) != realm)
      continue;
    // A proxy login goes only to the proxy it was asked for.
    if (type_ == kProxyLogin && (r->proxyHost() != request_->proxyHost() || r->proxyPort() != request_->proxyPort()))
      continue;
    out.push_back(r);
  }
  out.push_back(request_);
  return out;
}

void NRAuthenticationDialog::loginWithCredentialsFromDialog() {
  auto keep = shared_from_this();
  bool ntlm = relevantScheme() == platform::kHTTPAuthenticationSchemeNTLM;
  for (const auto& r : requestsRequiringTheseCredentials()) {
    if (type_ == kProxyLogin) {
      r->setProxyUsername(username_.text);
      r->setProxyPassword(password_.text);
      if (ntlm) r->setProxyDomain(domain_.text);
    } else {
      r->setUsername(username_.text);
      r->setPassword(password_.text);
      if (ntlm) r->setDomain(domain_.text);
    }
    r->retryUsingSuppliedCredentials();
    std::erase(state().waiting, r);
  }
  dismissDialog();
}

void NRAuthenticationDialog::cancelAuthenticationFromDialog() {
  auto keep = shared_from_this();
  for (const auto& r : requestsRequiringTheseCredentials()) {
    r->cancelAuthentication();
    std::erase(state().waiting, r);
  }
  dismissDialog();
}

void NRAuthenticationDialog::dismissDialog() {
  if (state().current.get() == this) {
    dismiss();
  } else if (alert_) {
    alert_->dismissWithClickedButtonIndex(cancelButtonIndex(), true);
  }
}

void NRAuthenticationDialog::alertViewClickedButtonAtIndex(const std::shared_ptr<platform::AlertView>& alertView,
                                                           long buttonIndex) {
  if (alertView != alert_) return;
  if (buttonIndex == loginButtonIndex()) {
    loginWithCredentialsFromDialog();
  } else {
    cancelAuthenticationFromDialog();
  }
}

void NRAuthenticationDialog::alertViewDidDismissWithButtonIndex(const std::shared_ptr<platform::AlertView>& alertView,
                                                                long /*buttonIndex*/) {
  if (alertView != alert_) return;
  // The sheet has gone: the next waiting request gets its own on the next turn.
  auto keep = shared_from_this();
  if (state().current.get() == this) {
    state().current.reset();
    platform::RunLoop::main().perform([] { presentNextDialog(); });
  }
}
