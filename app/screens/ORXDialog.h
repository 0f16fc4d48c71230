#pragma once
// The guide's dialogs: view controllers that lay themselves over a whole
// screen as its child, fade in, and fade out again. A tap outside the content
// panel closes the dialog as a rejection. Subclasses lay out the panel in
// loadView (after the base's) and keep it in contentView.
//
//   auto dialog = std::make_shared<ORXFilterDialog>();
//   dialog->setDelegate(screen);          // held weakly
//   dialog->open(screen);                 // or open(nullptr): over the key window's root
//
// Showing and hiding animate the view's alpha with an ease-in curve, 0.33 s
// when animated and 0.15 s otherwise. A hide whose fade is overtaken by
// another show leaves the dialog where the show put it. Main thread.

#include <memory>

#include "platform/core/Object.h"
#include "platform/ui/views/GestureRecognizer.h"
#include "platform/ui/views/ViewController.h"

class ORXDialog;

class ORXDialogDelegate {
 public:
  virtual ~ORXDialogDelegate() = default;
  /// The dialog closed: by accept (true) or by reject or a tap outside (false).
  virtual void dialogClosedWithAccept(ORXDialog& dialog, bool accept) = 0;
  /// The dialog's view has loaded (optional).
  virtual void dialogDidLoad(ORXDialog& dialog) { (void)dialog; }
};

class ORXDialog : public platform::ViewController {
  PLATFORM_OBJECT(ORXDialog)

 public:
  static constexpr double kAnimatedFade = 0.33;
  static constexpr double kFade = 0.15;

  ORXDialog() = default;

  /// The dialog's visible panel; taps outside it reject.
  const std::shared_ptr<platform::View>& contentView() const { return contentView_; }
  void setContentView(std::shared_ptr<platform::View> view) { contentView_ = std::move(view); }
  std::shared_ptr<ORXDialogDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<ORXDialogDelegate> delegate) { delegate_ = std::move(delegate); }
  const std::shared_ptr<platform::TapGestureRecognizer>& tapRecognizer() const { return tapRecognizer_; }
  /// The dialog's view lies in a superview.
  bool isOpen();

  /// A view that dims what lies below, the size of the main screen.
  void loadView() override;
  void viewDidLoad() override;

  /// Shows the dialog over the sender when that is a view controller, else
  /// over the key window's root view controller; not animated.
  virtual void open(const std::shared_ptr<platform::Object>& sender);
  /// Shows the dialog as a child of the parent (null: the key window's root
  /// view controller), its view over the parent's, fading in.
  void showInParent(const platform::ViewControllerPtr& parent, bool animated);
  /// Fades out, then leaves the parent's view and the parent.
  void hide(bool animated);
  /// Hides (not animated) and tells the delegate true.
  void accept(const std::shared_ptr<platform::Object>& sender = nullptr);
  /// Hides (not animated) and tells the delegate false.
  void reject(const std::shared_ptr<platform::Object>& sender = nullptr);
  /// A recognised tap outside the content panel rejects.
  void handleTap(platform::TapGestureRecognizer& recognizer);

 protected:
  std::shared_ptr<ORXDialog> selfPointer();

 private:
  std::shared_ptr<platform::View> contentView_;
  std::weak_ptr<ORXDialogDelegate> delegate_;
  std::shared_ptr<platform::TapGestureRecognizer> tapRecognizer_;
  // Counts the shows, so that a hide's fade that a show overtook leaves the
  // dialog alone when it ends.
  unsigned long shows_ = 0;
};
