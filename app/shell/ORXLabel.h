#pragma once
// A label with small corner marks: at each corner two 3-point black strokes
// along its edges, drawn under the text.

#include "platform/ui/views/Label.h"

class ORXLabel : public platform::Label {
  PLATFORM_OBJECT(ORXLabel)

 public:
  static constexpr double kMarkLength = 3;

  using platform::Label::Label;
  void drawRect(const platform::Rect& rect) override;
};
