/*
 * Asks the user for server or proxy credentials in a sheet and passes them to the requests that
 * need them. One sheet is current at a time; requests arriving meanwhile wait in a shared queue.
 * Login or Cancel answers the sheet's own request together with the waiting ones that match it,
 * then dismisses the sheet. When the sheet has disappeared, the next turn of the main run loop
 * takes up the rest of the queue. Presenting and dismissing must happen on the main thread, since
 * the shared state has no lock.
 */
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
#include "platform/ui/views/GeometryValue.h"
#include "platform/ui/views/KeyInput.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/Window.h"

using platform::Device;
using platform::DeviceOrientation;
using platform::Rect;

namespace {

// Shared by all sheets. The current pointer keeps its sheet alive and, while set, sends further
// requests to the queue, which is served from the front.
struct DialogState {
  std::shared_ptr<NRAuthenticationDialog> current;
  std::vector<NRHTTPRequestPtr> waiting;
};

DialogState& state() {
  static platform::NeverDestroyed<DialogState> instance;
  return *instance;
}

// The check exists only in builds with assertions enabled; callers have to keep to the main thread
// regardless.
void assertMainThread() { assert(platform::Thread::isMainThread()); }

// Every other orientation value counts as not upright.
bool isUpright(DeviceOrientation orientation) {
  return orientation == DeviceOrientation::Portrait || orientation == DeviceOrientation::PortraitUpsideDown;
}

// The main screen without the status bar.
Rect applicationFrame() {
  const Rect screen = platform::Screen::mainScreen().bounds();
  const double bar = platform::Application::sharedApplication()->statusBarHeight();
  // A 320 by 480 screen with a 20 point status bar gives the frame 0, 20, 320, 460. The height is
  // kept from going below 0.
  return {screen.minX(), screen.minY() + bar, screen.width(), std::max(0.0, screen.height() - bar)};
}

// Applied on all four sides: content bounds of 320 by 44 leave a field of 300 by 24.
constexpr double kFieldInset = 10;

}  // namespace

// ---------------------------------------------------------------------------
// Class side

void NRAuthenticationDialog::presentAuthenticationDialogForRequest(const NRHTTPRequestPtr& request) {
  assertMainThread();
  // Turning null away here also keeps the queue free of null, which presentNextDialog() relies on
  // when it looks at each request.
  if (!request) return;
  auto& st = state();
  if (st.current) {
    st.waiting.push_back(request);
    return;
  }
  auto sheet = std::make_shared<NRAuthenticationDialog>();
  // Set before show(), so that a request arriving while the sheet is being put up is queued and
  // does not open a second one.
  st.current = sheet;
  sheet->request_ = request;
  // The value 2 selects the proxy login; any other value is treated as a server login. The type
  // then decides which host, scheme, realm and credentials the sheet works with.
  sheet->type_ = request->authenticationNeeded() == 2 ? kProxyLogin : kServerLogin;
  sheet->show();
}

// Only takes the sheet down and leaves its request unanswered. In the presented cases the sheet
// stays current until viewDidDisappear(), so requests arriving during the animation still queue.
void NRAuthenticationDialog::dismiss() {
  assertMainThread();
  auto sheet = state().current;
  if (!sheet) return;
  if (auto presenter = sheet->presentingViewController()) {
    presenter->dismissViewControllerAnimated(true);
  } else if (auto parent = sheet->parentViewController()) {
    parent->dismissViewControllerAnimated(true);
  } else {
    // Never presented (no window to present in): gone at once.
    sheet->sheetDidDisappear();
  }
}

std::shared_ptr<NRAuthenticationDialog> NRAuthenticationDialog::currentDialog() { return state().current; }

std::vector<NRHTTPRequestPtr> NRAuthenticationDialog::waitingRequests() { return state().waiting; }

void NRAuthenticationDialog::presentNextDialog() {
  auto& st = state();
  // Presenting makes a sheet current, which ends the loop; it goes round again only past requests
  // that have already ended.
  while (!st.current && !st.waiting.empty()) {
    // Copied before the erase, which destroys the queue's own pointer.
    NRHTTPRequestPtr next = st.waiting.front();
    st.waiting.erase(st.waiting.begin());
    // A request that ended while it waited (cancelled, say) needs no sheet.
    if (next->error() || next->isCancelled()) continue;
    presentAuthenticationDialogForRequest(next);
  }
}

// ---------------------------------------------------------------------------
// A sheet

platform::ClassInfo& NRAuthenticationDialog::staticClassInfo() {
  static platform::ClassInfo info("NRAuthenticationDialog", &NRAutorotatingViewController::staticClassInfo());
  return info;
}

NRAuthenticationDialog::NRAuthenticationDialog() {
  // The tokens go with the sheet, which therefore outlives every call of the handlers.
  keyboardObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
      std::string(platform::kKeyboardWillShowNotification), {},
      [this](const platform::Notification& n) { keyboardWillShow(n); });
  isPad_ = Device::current().userInterfaceIdiom == platform::UserInterfaceIdiom::Pad;
  if (!isPad_) {
    auto device = Device::currentDevice();
    // Notifications are switched on only if nobody had done so, and the flag makes the destructor
    // end only what this sheet began.
    if (!device->isGeneratingDeviceOrientationNotifications()) {
      device->beginGeneratingDeviceOrientationNotifications();
      didEnableRotationNotifications_ = true;
    }
    orientationObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
        std::string(platform::kDeviceOrientationDidChangeNotification), {},
        [this](const platform::Notification&) { orientationChanged(); });
  }
}

NRAuthenticationDialog::~NRAuthenticationDialog() {
  if (didEnableRotationNotifications_) {
    orientationObserver_.remove();
    Device::currentDevice()->endGeneratingDeviceOrientationNotifications();
  }
  keyboardObserver_.remove();
  orientationObserver_.remove();
  // Asking isViewLoaded() first avoids creating a view merely to remove it. Without the removal
  // the helper view would stay behind in the window.
  if (presentingController_ && presentingController_->isViewLoaded())
    presentingController_->view()->removeFromSuperview();
}

// Created on first use as an invisible anchor: an empty view in the key window that takes no
// touches, from which show() can present without knowing the application's own controllers.
// Without a key window the view is left outside any window.
const std::shared_ptr<NRAutorotatingViewController>& NRAuthenticationDialog::presentingController() {
  if (!presentingController_) {
    presentingController_ = std::make_shared<NRAutorotatingViewController>();
    const auto& view = presentingController_->view();
    view->setFrame({});
    view->setUserInteractionEnabled(false);
    if (auto window = platform::Window::keyWindow()) window->addSubview(view);
  }
  return presentingController_;
}

// Names the host that asks for the login, so the user can see where the credentials go. It is
// empty when there is no request or no URL.
std::string NRAuthenticationDialog::title() const {
  if (!request_) return {};
  if (type_ == kProxyLogin) return request_->proxyHost();
  auto url = request_->url();
  return url ? std::string(url->host()) : std::string();
}

void NRAuthenticationDialog::show() {
  // Requires the sheet to be owned by a shared_ptr already, so show() cannot be called from the
  // constructor.
  auto self = std::static_pointer_cast<NRAuthenticationDialog>(shared_from_this());
  const auto& root = view();
  // The list is copied first, because removing a view changes the root's own list. Clearing it
  // lets show() rebuild the sheet from nothing.
  for (auto subviews = root->subviews(); const auto& v : subviews) v->removeFromSuperview();
  root->setBackgroundColor(platform::Color::white());

  navigationBar_ =
      std::make_shared<platform::NavigationBar>(Rect(0, 0, root->bounds().width(), platform::NavigationBar::kHeight));
  navigationBar_->setAutoresizingMask(platform::kAutoresizingFlexibleWidth);
  auto& item = navigationItem();
  item.setTitle(title());
  auto cancel = std::make_shared<platform::BarButtonItem>(platform::BarButtonSystemItem::Cancel);
  cancel->setTarget(self, &NRAuthenticationDialog::cancelAuthenticationFromDialog);
  item.setLeftBarButtonItem(cancel);
  auto login = std::make_shared<platform::BarButtonItem>("Login", platform::BarButtonItemStyle::Done);
  login->setTarget(self, &NRAuthenticationDialog::loginWithCredentialsFromDialog);
  item.setRightBarButtonItem(login);
  navigationBar_->showItems(&item, nullptr, {});
  root->addSubview(navigationBar_);

  tableView_ = std::make_shared<platform::TableView>(Rect(0, platform::NavigationBar::kHeight, root->bounds().width(),
                                                          root->bounds().height() - platform::NavigationBar::kHeight),
                                                     platform::TableViewStyle::Grouped);
  tableView_->setAutoresizingMask(platform::kAutoresizingFlexibleWidth | platform::kAutoresizingFlexibleHeight);
  tableView_->setDelegate(self);
  tableView_->setDataSource(self);
  root->addSubview(tableView_);
  // Must follow the creation of both bar and table, since layoutBarAndTable() does nothing until
  // it has the two.
  showTitle();
  tableView_->reloadData();

  if (isPad_) setModalPresentationStyle(platform::ModalPresentationStyle::FormSheet);
  presentingController()->presentViewController(self, true);
  // The cells exist once the table is laid out in the window.
  root->layoutIfNeeded();
  tableView_->layoutIfNeeded();
  // Gives the user field the focus; if its cell is not there, the sheet simply opens without it.
  if (auto field = usernameField()) field->becomeFirstResponder();
}

// The prompt is shown only when the device is upright, leaving more room for the table otherwise.
// Since a prompt affects the bar, the layout is redone each time.
void NRAuthenticationDialog::showTitle() {
  if (isUpright(Device::currentDevice()->orientation())) {
    navigationItem().setPrompt(type_ == kProxyLogin ? "Login to this secure proxy server."
                                                    : "Login to this secure server.");
  } else {
    navigationItem().setPrompt(std::nullopt);
  }
  layoutBarAndTable();
}

void NRAuthenticationDialog::layoutBarAndTable() {
  if (!navigationBar_ || !tableView_) return;
  // The bar is sized first because the table starts at its lower edge: with a bar of 44 in a view
  // 480 high, the table begins at 44 and is 436 high.
  navigationBar_->sizeToFit();
  const Rect b = view()->bounds();
  const double below = navigationBar_->frame().maxY();
  navigationBar_->setFrame({0, 0, b.width(), navigationBar_->frame().height()});
  tableView_->setFrame({0, below, b.width(), std::max(0.0, b.height() - below)});
}

void NRAuthenticationDialog::keyboardWillShow(const platform::Notification& notification) {
  if (isPad_ || !tableView_) return;
  const platform::Value* end = notification.userInfo.find(std::string(platform::kKeyboardFrameEndUserInfoKey));
  if (!end) return;
  platform::EdgeInsets insets = tableView_->contentInset();
  // Only the bottom inset changes, by the keyboard's final height, so the last rows can be
  // scrolled clear of it. The other insets keep their values.
  insets.bottom = platform::rectValue(*end).height();
  tableView_->setContentInset(insets);
}

// Runs on phones only, as the constructor registers it there alone. The angle follows the status
// bar's orientation, whereas showTitle() goes by the device's.
void NRAuthenticationDialog::orientationChanged() {
  showTitle();
  bool sideways = false;
  switch (platform::Application::sharedApplication()->statusBarOrientation()) {
    case platform::InterfaceOrientation::PortraitUpsideDown: rotationDegrees_ = 180; break;
    case platform::InterfaceOrientation::LandscapeLeft:
      rotationDegrees_ = 90;
      sideways = true;
      break;
    case platform::InterfaceOrientation::LandscapeRight:
      rotationDegrees_ = -90;
      sideways = true;
      break;
    default: rotationDegrees_ = 0; break;
  }
  // The angle is already stored at this point; asking for view() any earlier could create the view
  // just to turn it.
  if (!isViewLoaded()) return;
  const auto& root = view();
  // The application's frame in the turned view's own terms: sideways, its
  // width and height change places.
  const Rect frame = applicationFrame();
  // For a frame of 0, 20, 320, 460 turned sideways, the bounds become 460 by 320 while the centre
  // stays at 160, 250.
  const double width = sideways ? frame.height() : frame.width();
  const double height = sideways ? frame.width() : frame.height();
  const double radians = rotationDegrees_ * M_PI / 180;
  platform::View::animateWithDuration(kRotationDuration, [&] {
    root->setTransform(platform::AffineTransform::rotation(radians));
    root->setBounds({0, 0, width, height});
    root->setCenter({frame.midX(), frame.midY()});
  });
  // Needed again after the turn, because the bar and table take their sizes from the root's new
  // bounds.
  layoutBarAndTable();
}

std::string NRAuthenticationDialog::relevantScheme() const {
  if (!request_) return {};
  return type_ == kProxyLogin ? request_->proxyAuthenticationScheme() : request_->authenticationScheme();
}

// Takes the request as a parameter so that waiting requests can be compared under this sheet's
// type, proxy or server.
std::optional<std::string> NRAuthenticationDialog::relevantRealm(const NRHTTPRequest& request) const {
  return type_ == kProxyLogin ? request.proxyAuthenticationRealm() : request.authenticationRealm();
}

// ---------------------------------------------------------------------------
// The table

long NRAuthenticationDialog::sectionCount() const {
  // NTLM logins also need a domain, which gets a second section of its own.
  return relevantScheme() == platform::kHTTPAuthenticationSchemeNTLM ? 2 : 1;
}

long NRAuthenticationDialog::numberOfSectionsInTableView(platform::TableView& /*tableView*/) { return sectionCount(); }

long NRAuthenticationDialog::tableViewNumberOfRowsInSection(platform::TableView& /*tableView*/, long section) {
  if (section == 0) return 2;
  // The domain row exists only together with its section; any other section has no rows.
  return section == 1 && sectionCount() == 2 ? 1 : 0;
}

platform::TableViewCellPtr NRAuthenticationDialog::tableViewCellForRowAtIndexPath(
    platform::TableView& tableView, const platform::IndexPath& indexPath) {
  auto cell = std::make_shared<platform::TableViewCell>();
  // A row's size to begin with, so that the field keeps its inset as the table sizes the cell.
  cell->setFrame({0, 0, tableView.bounds().width(), tableView.rowHeight()});
  cell->setSelectionStyle(platform::TableViewCellSelectionStyle::None);
  const auto& content = cell->contentView();
  auto field = std::make_shared<platform::TextField>(content->bounds().insetBy(kFieldInset, kFieldInset));
  field->setAutoresizingMask(platform::kAutoresizingFlexibleWidth | platform::kAutoresizingFlexibleHeight);
  field->setAutocorrectionType(platform::TextAutocorrectionType::No);
  if (indexPath.section == 0 && indexPath.row == 0) {
    field->setPlaceholder("User");
  } else if (indexPath.section == 0) {
    field->setPlaceholder("Password");
    field->setSecureTextEntry(true);
  } else {
    field->setPlaceholder("Domain");
  }
  // The field has to be the content view's first subview, because textFieldInRow() looks for it
  // there.
  content->addSubview(field);
  return cell;
}

// Gives null when the table, the cell or the field is missing, so callers must check before using
// the result.
std::shared_ptr<platform::TextField> NRAuthenticationDialog::textFieldInRow(long row, long section) {
  if (!tableView_) return nullptr;
  auto cell = tableView_->cellForRowAtIndexPath(platform::IndexPath::indexPathForRow(row, section));
  if (!cell || cell->contentView()->subviews().empty()) return nullptr;
  return std::dynamic_pointer_cast<platform::TextField>(cell->contentView()->subviews().front());
}

std::optional<std::string> NRAuthenticationDialog::tableViewTitleForHeaderInSection(platform::TableView& /*tableView*/,
                                                                                    long section) {
  // The realm the server or proxy gave stands above the first section only.
  if (section != 0 || !request_) return std::nullopt;
  return relevantRealm(*request_);
}

std::optional<std::string> NRAuthenticationDialog::tableViewTitleForFooterInSection(platform::TableView& /*tableView*/,
                                                                                    long section) {
  // The notice belongs under the last section: section 1 for NTLM, section 0 otherwise.
  if (section != sectionCount() - 1 || !request_) return std::nullopt;
  bool basic = relevantScheme() == platform::kHTTPAuthenticationSchemeBasic;
  bool inTheClear;
  if (type_ == kProxyLogin) {
    // The proxy receives a Basic login unencrypted, whatever the URL's scheme.
    inTheClear = basic;
  } else {
    auto url = request_->url();
    // Basic over http, or with no URL, counts as in the clear; Basic over https and every other
    // scheme do not. The scheme is lowercased so that "HTTPS" matches as well.
    inTheClear = basic && (!url || platform::asciiLowercase(url->scheme()) != "https");
  }
  return std::string(inTheClear ? "Password will be sent in the clear." : "Password will be sent securely.");
}

std::optional<double> NRAuthenticationDialog::tableViewHeightForHeaderInSection(platform::TableView& /*tableView*/,
                                                                                long section) {
  // Sections after the first have no header, so they take no header space.
  if (section != 0) return 0;
  return isPad_ ? 54 : 30;
}

std::optional<double> NRAuthenticationDialog::tableViewHeightForFooterInSection(platform::TableView& /*tableView*/,
                                                                                long section) {
  return section == sectionCount() - 1 ? 30 : 0;
}

// ---------------------------------------------------------------------------
// Answers

std::vector<NRHTTPRequestPtr> NRAuthenticationDialog::requestsRequiringTheseCredentials() const {
  // Waiting requests come first, in queue order, and the sheet's own request last. The result is a
  // separate list, so callers can erase from the queue while walking it.
  std::vector<NRHTTPRequestPtr> out;
  if (!request_) return out;
  auto url = request_->url();
  int needed = request_->authenticationNeeded();
  auto realm = relevantRealm(*request_);
  for (const auto& r : state().waiting) {
    if (r == request_ || r->authenticationNeeded() != needed) continue;
    auto other = r->url();
    // Credentials are shared only within the same scheme, host, port and realm: a login for http
    // is not reused for https on the same host. If the sheet's own request has no URL, it is
    // answered alone.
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
  // Dismissing can release the shared state's pointer to this sheet, so this reference keeps it
  // alive until the function returns.
  auto keep = shared_from_this();
  const bool ntlm = relevantScheme() == platform::kHTTPAuthenticationSchemeNTLM;
  auto textOf = [](const std::shared_ptr<platform::TextField>& field) { return field ? field->text() : std::string(); };
  const std::string user = textOf(usernameField());
  const std::string password = textOf(passwordField());
  // Without a domain row the field is null and the text empty; it is passed on only for NTLM.
  const std::string domain = textOf(domainField());
  for (const auto& r : requestsRequiringTheseCredentials()) {
    if (type_ == kProxyLogin) {
      r->setProxyUsername(user);
      r->setProxyPassword(password);
      if (ntlm) r->setProxyDomain(domain);
    } else {
      r->setUsername(user);
      r->setPassword(password);
      if (ntlm) r->setDomain(domain);
    }
    r->retryUsingSuppliedCredentials();
    // An answered request has to leave the queue, or it would get a sheet of its own later. For
    // the sheet's own request there is normally nothing to erase.
    std::erase(state().waiting, r);
  }
  dismissDialog();
}

void NRAuthenticationDialog::cancelAuthenticationFromDialog() {
  auto keep = shared_from_this();
  // Cancelling covers the same group as a login, so the user is not asked again for each matching
  // request.
  for (const auto& r : requestsRequiringTheseCredentials()) {
    r->cancelAuthentication();
    std::erase(state().waiting, r);
  }
  dismissDialog();
}

void NRAuthenticationDialog::dismissDialog() {
  // The class-wide dismiss() acts on the current sheet. A sheet that is no longer current
  // therefore takes itself down, leaving the other one alone.
  if (state().current.get() == this) {
    dismiss();
  } else if (auto presenter = presentingViewController()) {
    presenter->dismissViewControllerAnimated(true);
  } else if (auto parent = parentViewController()) {
    parent->dismissViewControllerAnimated(true);
  }
}

void NRAuthenticationDialog::sheetDidDisappear() {
  // The next waiting request gets its own sheet on the next turn.
  auto keep = shared_from_this();
  // A second call finds the sheet no longer current and does nothing, so the queue advances once
  // per sheet.
  if (state().current.get() == this) {
    state().current.reset();
    platform::RunLoop::main().perform([] { presentNextDialog(); });
  }
}

// This is how a presented sheet reaches sheetDidDisappear(): whatever took it off the screen, the
// queue moves on.
void NRAuthenticationDialog::viewDidDisappear(bool animated) {
  NRAutorotatingViewController::viewDidDisappear(animated);
  sheetDidDisappear();
}
