#pragma once
// Plain labels keep their pictures (a few megabytes of the latest): a label
// displayed with what another drew before (the same text, attributes,
// layout, bounds and scale) takes that picture instead of drawing it again,
// so rows made anew with texts already seen are not drawn again.

namespace platform {
class Layer;
class View;
}  // namespace platform

namespace platform::views_internal {

/// For a plain label's layer: gives it its picture (kept, or drawn through
/// the view's drawLayer as the layer would and then kept) and answers true.
/// False for any other view, and for bounds no bitmap can hold (left to the
/// layer).
bool displayLabelPicture(View& view, Layer& layer);

}  // namespace platform::views_internal
