#pragma once
// A view controller that turns with the device into every orientation: the
// login sheet, and the invisible controller that presents it.

#include "platform/ui/views/ViewController.h"

class NRAutorotatingViewController : public platform::ViewController {
  PLATFORM_OBJECT(NRAutorotatingViewController)

 public:
  bool shouldAutorotateToInterfaceOrientation(platform::InterfaceOrientation /*orientation*/) override { return true; }
  unsigned supportedInterfaceOrientations() override { return platform::kInterfaceOrientationMaskAll; }
};
