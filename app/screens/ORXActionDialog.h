#pragma once
// The object action dialog: four actions on one guide object (open its page,
// show it on the map, save or delete its offline copy, share it), handed to
// the owner. The download button reads "Slett" while the object is saved
// (or its download runs) and "Last ned" otherwise, read when the view loads
// and at each opening. A label over the open button dims to 0.2 while the
// button is held and fades back in 0.1 s. Main thread.

#include <memory>

#include "app/screens/ORXDialog.h"
#include "guide/ORXCoreObject.h"
#include "platform/runtime/ObserverToken.h"
#include "platform/ui/views/Button.h"
#include "platform/ui/views/Label.h"

class ORXActionDialog;

class ORXActionDialogDelegate {
 public:
  virtual ~ORXActionDialogDelegate() = default;
  virtual void dialogOpenAction(ORXActionDialog& dialog, const std::shared_ptr<ORXCoreObject>& poi) = 0;
  virtual void dialogMapAction(ORXActionDialog& dialog, const std::shared_ptr<ORXCoreObject>& poi) = 0;
  virtual void dialogDownloadAction(ORXActionDialog& dialog, const std::shared_ptr<ORXCoreObject>& poi) = 0;
  virtual void dialogShareAction(ORXActionDialog& dialog, const std::shared_ptr<ORXCoreObject>& poi) = 0;
};

class ORXActionDialog : public ORXDialog {
  PLATFORM_OBJECT(ORXActionDialog)

 public:
  static constexpr double kDimmedAlpha = 0.2;
  static constexpr double kUndimDuration = 0.1;

  ORXActionDialog() = default;
  ~ORXActionDialog() override;
  ORXActionDialog(const ORXActionDialog&) = delete;
  ORXActionDialog& operator=(const ORXActionDialog&) = delete;

  const std::shared_ptr<ORXCoreObject>& poi() const { return poi_; }
  void setPoi(std::shared_ptr<ORXCoreObject> poi) { poi_ = std::move(poi); }
  std::shared_ptr<ORXActionDialogDelegate> actionDelegate() const { return actionDelegate_.lock(); }
  void setActionDelegate(std::weak_ptr<ORXActionDialogDelegate> delegate) { actionDelegate_ = std::move(delegate); }

  const std::shared_ptr<platform::Button>& openButton() const { return openButton_; }
  const std::shared_ptr<platform::Button>& mapButton() const { return mapButton_; }
  const std::shared_ptr<platform::Button>& downloadButton() const { return downloadButton_; }
  const std::shared_ptr<platform::Button>& shareButton() const { return shareButton_; }
  const std::shared_ptr<platform::Button>& cancelButton() const { return cancelButton_; }
  const std::shared_ptr<platform::Label>& openIcon() const { return openIcon_; }
  const std::shared_ptr<platform::Label>& mapIcon() const { return mapIcon_; }
  const std::shared_ptr<platform::Label>& downloadIcon() const { return downloadIcon_; }
  const std::shared_ptr<platform::Label>& shareIcon() const { return shareIcon_; }
  const std::shared_ptr<platform::Label>& hackLabel() const { return hackLabel_; }
  bool observing() const { return observing_; }

  void loadView() override;
  void viewDidLoad() override;
  /// Reads the object's saved state, then opens.
  void open(const std::shared_ptr<platform::Object>& sender) override;
  /// The download glyph and title from the object's saved state.
  void updateDownloadButton();
  /// The open button's "highlighted" changed.
  void openButtonHighlightChanged();

  /// Each hides (not animated) and hands the object to the action delegate.
  void openClicked();
  void mapClicked();
  void downloadClicked();
  void shareClicked();

 private:
  std::shared_ptr<ORXCoreObject> poi_;
  std::weak_ptr<ORXActionDialogDelegate> actionDelegate_;
  std::shared_ptr<platform::Button> openButton_, mapButton_, downloadButton_, shareButton_, cancelButton_;
  std::shared_ptr<platform::Label> openIcon_, mapIcon_, downloadIcon_, shareIcon_, hackLabel_;
  platform::ObserverToken highlightToken_;
  bool observing_ = false;
};
