/*
 * Tests key-value observing through a small object whose two properties report to one shared
 * observer list. A setter writes through its property, which calls the observers registered under
 * that key with the old and the new value, and the token handed back by observe ends the
 * registration. The tests check what is reported, in which order, and what removal does.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime/Observable.h"

using namespace platform;

namespace {

class GuideObject {
 public:
  KeyValueObservers& observers() { return observers_; }
  bool downloaded() const { return downloaded_.get(); }
  void setDownloaded(bool v) { downloaded_.set(v); }
  void setUserTrackingMode(int v) { mode_.set(v); }

 private:
  KeyValueObservers observers_;
  // Both properties report through observers_, so it has to stay declared above them: members are
  // initialised in declaration order.
  ObservableProperty<bool> downloaded_{observers_, "downloaded", false};
  ObservableProperty<int> mode_{observers_, "userTrackingMode", 0};
};

}  // namespace

TEST(Observable, ObserversSeeOldAndNewValuesPerKey) {
  GuideObject object;
  std::vector<std::string> seen;
  auto token = object.observers().observe("downloaded", [&](const PropertyChange& c) {
    seen.push_back(std::string(c.key) + " " + c.oldValue.description() + "->" + c.newValue.description());
  });
  auto mode = object.observers().observe("userTrackingMode", [&](const PropertyChange& c) {
    seen.push_back(std::string(c.key) + " " + c.oldValue.description() + "->" + c.newValue.description());
  });
  EXPECT_TRUE(object.observers().hasObservers("downloaded"));
  EXPECT_FALSE(object.observers().hasObservers("optOut"));
  object.setDownloaded(true);
  object.setDownloaded(true);  // every set is reported
  object.setUserTrackingMode(2);
  EXPECT_TRUE(object.downloaded());
  EXPECT_EQ(seen, (std::vector<std::string>{"downloaded 0->1", "downloaded 1->1", "userTrackingMode 0->2"}));

  // Removing twice must do no more than removing once, and the set that follows must leave the
  // count at three.
  token.remove();
  token.remove();
  object.setDownloaded(false);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_FALSE(object.observers().hasObservers("downloaded"));
}

TEST(Observable, AnObserverMayStopObservingWhileCalled) {
  GuideObject object;
  int calls = 0;
  ObserverToken token;
  // The callback ends its own registration through token, which is declared first so that it can
  // be captured by reference.
  token = object.observers().observe("downloaded", [&](const PropertyChange&) {
    ++calls;
    token.remove();
  });
  object.setDownloaded(true);
  object.setDownloaded(false);
  EXPECT_EQ(calls, 1);

  // A token that outlives the observed object is harmless.
  ObserverToken late;
  {
    GuideObject gone;
    late = gone.observers().observe("downloaded", [](const PropertyChange&) {});
  }
  late.remove();
}
