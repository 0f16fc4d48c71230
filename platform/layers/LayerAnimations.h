#pragma once
// What a layer tree's animations still have to do.
//
//   if (hasAnimationsThatEnd(*window->layer())) ...   // wait for them to end

namespace platform {

class Layer;

/// The layer, its mask or a layer below them runs an animation that has yet
/// to run its course: one with an end (a finite active duration at a
/// positive speed) that has not come. One that repeats for ever does not
/// count, nor one kept on its layer after its end.
bool hasAnimationsThatEnd(const Layer& layer);

/// The earliest media time from `time` on at which an animation of the
/// layer, its mask or a layer below them may show something else than at
/// `time`: `time` itself while one moves continuously (or waits for its
/// transaction to commit), the next step while all move in steps (a
/// spinner's), infinity when none will change.
double nextAnimationChange(const Layer& layer, double time);

}  // namespace platform
