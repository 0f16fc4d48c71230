/*
 * Lays a dimmed view with a content panel over another controller's view and tells a delegate how
 * it was closed. showInParent attaches the dialog as a child and fades it in; accept, reject and a
 * tap outside the panel go through hide, which fades it out and then detaches it. shows_ counts
 * the showings, so a fade-out that ends late can tell whether the dialog has been shown again. The
 * content view must be set before the view loads, since viewDidLoad adds it.
 */
#include "app/screens/ORXDialog.h"

#include "platform/core/Log.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/Window.h"

using namespace platform;

std::shared_ptr<ORXDialog> ORXDialog::selfPointer() { return std::static_pointer_cast<ORXDialog>(shared_from_this()); }

// isViewLoaded is tested first so that merely asking does not load the view. The answer stays true
// during a fade-out, as the view is detached only at its end.
bool ORXDialog::isOpen() { return isViewLoaded() && view()->superview() != nullptr; }

void ORXDialog::loadView() {
  auto view = std::make_shared<View>(Screen::mainScreen().bounds());
  // The transparency lies in the colour and not in the view's alpha, which would make the content
  // panel see-through too.
  view->setBackgroundColor(Color::black().withAlphaComponent(0.45F));
  view->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
  setView(view);
}

void ORXDialog::viewDidLoad() {
  ViewController::viewDidLoad();
  tapRecognizer_ = std::make_shared<TapGestureRecognizer>();
  tapRecognizer_->addTarget(selfPointer(), &ORXDialog::handleTap);
  view()->addGestureRecognizer(tapRecognizer_);
  if (contentView_) view()->addSubview(contentView_);
  if (auto d = delegate()) d->dialogDidLoad(*this);
}

void ORXDialog::open(const std::shared_ptr<Object>& sender) {
  // A sender that is null or not a controller becomes null here, and showInParent then falls back
  // on the key window's root controller.
  showInParent(std::dynamic_pointer_cast<ViewController>(sender), false);
}

void ORXDialog::showInParent(const ViewControllerPtr& given, bool animated) {
  ViewControllerPtr parent = given;
  if (!parent) {
    if (auto window = Window::keyWindow()) parent = window->rootViewController();
  }
  if (!parent || parent.get() == this) {
    log("ORXDialog: no controller to show the dialog over");
    return;
  }
  auto me = selfPointer();
  ++shows_;
  const auto& host = parent->view();
  view()->setFrame(host->frame());
  setModalPresentationStyle(ModalPresentationStyle::FormSheet);
  setModalTransitionStyle(ModalTransitionStyle::CrossDissolve);
  view()->setAlpha(0);
  parent->addChildViewController(me);
  host->addSubview(view());
  didMoveToParentViewController(parent);
  std::weak_ptr<ORXDialog> weak = me;
  View::animateWithDuration(animated ? kAnimatedFade : kFade, 0, kViewAnimationOptionCurveEaseIn, [weak] {
    if (auto dialog = weak.lock()) dialog->view()->setAlpha(1.0);
  });
}

void ORXDialog::hide(bool animated) {
  if (!isViewLoaded()) return;
  std::weak_ptr<ORXDialog> weak = selfPointer();
  // If the dialog is hidden at count 1 and shown again before the fade ends, shows_ is 2; the
  // completion sees the difference and leaves the new showing attached.
  const unsigned long shows = shows_;
  View::animateWithDuration(
      animated ? kAnimatedFade : kFade, 0, kViewAnimationOptionCurveEaseIn,
      [weak] {
        if (auto dialog = weak.lock()) dialog->view()->setAlpha(0.0);
      },
      [weak, shows](bool) {
        auto dialog = weak.lock();
        if (!dialog || dialog->shows_ != shows) return;
        dialog->view()->removeFromSuperview();
        dialog->removeFromParentViewController();
      });
}

void ORXDialog::accept(const std::shared_ptr<Object>& sender) {
  (void)sender;
  hide(false);
  // hide only starts the fade, so the delegate may be called while the view is still attached.
  if (auto d = delegate()) d->dialogClosedWithAccept(*this, true);
}

void ORXDialog::reject(const std::shared_ptr<Object>& sender) {
  (void)sender;
  hide(false);
  if (auto d = delegate()) d->dialogClosedWithAccept(*this, false);
}

void ORXDialog::handleTap(TapGestureRecognizer& recognizer) {
  if (recognizer.state() != GestureRecognizerState::Recognized) return;
  // The tap is measured in the view that holds the content view, so it can be compared with the
  // panel's frame directly.
  const Point location = recognizer.locationInView(view().get());
  const Rect panel = contentView_ ? contentView_->frame() : Rect{};
  if (!panel.contains(location)) reject(nullptr);
}

ClassInfo& ORXDialog::staticClassInfo() {
  static ClassInfo info("ORXDialog", &ViewController::staticClassInfo());
  return info;
}
