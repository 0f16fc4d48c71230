#pragma once
// A guide object in a list: title, description, distance, direction, the
// category glyph and a download-state glyph that spins while the object's
// page downloads. The cell follows the "downloaded" state of the very object
// it shows, from setPoi until reuse, another object or its end.
//
// The class functions give an object's category glyph, colour and size, the
// same for every list and for the map's object panel. Main thread.

#include <memory>
#include <optional>
#include <string>

#include "guide/ORXCoreObject.h"
#include "platform/core/Color.h"
#include "platform/runtime/ObserverToken.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/TableView.h"

class ORXTableCell : public platform::TableViewCell {
  PLATFORM_OBJECT(ORXTableCell)

 public:
  static constexpr double kSpinStep = 0.5;

  explicit ORXTableCell(platform::TableViewCellStyle style = platform::TableViewCellStyle::Default,
                        std::optional<std::string> reuseIdentifier = std::nullopt);
  ~ORXTableCell() override;
  ORXTableCell(const ORXTableCell&) = delete;
  ORXTableCell& operator=(const ORXTableCell&) = delete;

  /// The category glyph of the object ("" for none).
  static std::string iconString(const ORXCoreObject& poi);
  /// Cabins by category, other objects by difficulty; clear when neither says.
  static platform::Color iconColor(const ORXCoreObject& poi);
  /// The glyph's size in points.
  static double iconSize(const ORXCoreObject& poi);

  const std::shared_ptr<ORXCoreObject>& poi() const { return poi_; }
  /// Shows the object and follows its download state.
  void setPoi(std::shared_ptr<ORXCoreObject> poi);

  const std::shared_ptr<platform::Label>& typeIcon() const { return typeIcon_; }
  const std::shared_ptr<platform::Label>& disclosureIcon() const { return disclosureIcon_; }
  const std::shared_ptr<platform::Label>& titleLabel() const { return titleLabel_; }
  const std::shared_ptr<platform::Label>& subtitleLabel() const { return subtitleLabel_; }
  const std::shared_ptr<platform::Label>& distanceLabel() const { return distanceLabel_; }
  const std::shared_ptr<platform::Label>& directionLabel() const { return directionLabel_; }
  const std::shared_ptr<platform::Label>& loadingIcon() const { return loadingIcon_; }
  bool isObserving() const { return isObserving_; }
  bool isAnimating() const { return isAnimating_; }

  /// The download-state glyph from the object's "downloaded".
  void updateLoadingIcon();
  void startObserving();
  void stopObserving();
  /// Quarter turns of the loading icon until stopSpinning, then back upright.
  void startSpinning();
  void stopSpinning();
  void spinLoadingIconWithOptions(unsigned options);

  void prepareForReuse() override;

 private:
  std::shared_ptr<ORXCoreObject> poi_;
  std::shared_ptr<platform::Label> typeIcon_, disclosureIcon_, titleLabel_, subtitleLabel_, distanceLabel_,
      directionLabel_, loadingIcon_;
  platform::ObserverToken downloadedToken_;
  bool isObserving_ = false;
  bool isAnimating_ = false;
};
