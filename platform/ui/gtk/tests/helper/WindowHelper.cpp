// A desktop window over a plain window with one button, for the window tests.
//
//   platform_gtk_window_helper SNAPSHOT.png [--paced | --clock]
//
// Writes the window's own picture to SNAPSHOT.png and prints "ready <X window>"
// once the first frame is painted on the desktop, "tapped" for each tap on
// the button (which copies kCopiedLink to the "general" pasteboard, as a
// share sheet's copy does), "down X Y" and "up X Y" for a finger on the background (in
// points), "typed TEXT" and "backspace" for keys, "will-terminate" when the
// application is told it ends, and "exit <status>" when applicationMain
// returned. Exit status 3: no desktop.
//
// --paced: the media clock is a virtual clock. Once ready, the button changes
// colour at one wait of the loop, the clock moves 1/120 s at the next and
// 1/60 s at the one after; "frames A B C" tells the frames rendered after
// each (at most one per 1/60 s: the first two are the same).
//
// --clock: the window shows the status bar, whose clock (in UTC) stands half
// a second before 09:42 until the first frame is painted, then runs in real
// time; "painted HH:MM" tells the time shown by each frame painted after the
// first. Nothing else happens: no input, no work.

#include <signal.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/Color.h"
#include "platform/layers/MediaTiming.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/RunLoop.h"
#include "platform/system/Pasteboard.h"
#include "platform/ui/Application.h"
#include "platform/ui/gtk/DesktopWindow.h"
#include "platform/ui/views/ActivityViewController.h"
#include "platform/ui/views/Button.h"
#include "platform/ui/views/KeyInput.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/ScrollView.h"
#include "platform/ui/views/StatusBarOverlay.h"
#include "platform/ui/views/Touch.h"
#include "platform/ui/views/ViewController.h"
#include "platform/ui/views/Window.h"

using namespace platform;

namespace {

constexpr const char* kCopiedLink = "https://turer.example/tur/4001?fra=delt";

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string at(const char* what, const TouchSet& touches, const View* view) {
  Point p = (*touches.begin())->locationInView(view);
  char line[64];
  std::snprintf(line, sizeof line, "%s %.0f %.0f", what, p.x, p.y);
  return line;
}

// The background: tells of the fingers on it and of the keys.
class Recorder : public View, public KeyInput {
 public:
  Recorder() { setBackgroundColor(Color{0.95, 0.93, 0.85, 1}); }
  bool canBecomeFirstResponder() const override { return true; }
  bool hasText() const override { return true; }
  void insertText(std::string_view text) override { say("typed " + (text == "\n" ? "\\n" : std::string(text))); }
  void deleteBackward() override { say("backspace"); }
  void touchesBegan(const TouchSet& t, const Event&) override { say(at("down", t, this)); }
  void touchesEnded(const TouchSet& t, const Event&) override { say(at("up", t, this)); }
};

class Delegate : public ApplicationDelegate {
 public:
  bool applicationDidFinishLaunching(Application&, const Dictionary&) override {
    window = std::make_shared<Window>();
    auto root = std::make_shared<ViewController>();
    // The background lies in a scroll view (which does not scroll by itself),
    // so that a wheel notch over it puts a finger down as over a list.
    auto scroller = std::make_shared<ScrollView>(window->bounds());
    scroller->panGestureRecognizer()->setEnabled(false);
    root->view()->addSubview(scroller);
    auto recorder = std::make_shared<Recorder>();
    recorder->setFrame(window->bounds());
    scroller->addSubview(recorder);
    button = std::make_shared<Button>(ButtonType::Custom, Rect(60, 250, 200, 60));
    button->setBackgroundColor(Color{0.2, 0.45, 0.3, 1});
    button->setTitle("Trykk her", kControlStateNormal);
    button->setTitleColor(Color::white(), kControlStateNormal);
    button->addAction(
        [](Control&) {
          if (auto general = Pasteboard::withName(std::string(kGeneralPasteboardName), true))
            general->setItems({Dictionary{{std::string(kPasteboardTypeURL), Value(kCopiedLink)},
                                          {std::string(kPasteboardTypePlainText), Value(kCopiedLink)}}});
          say("tapped");
        },
        kControlEventTouchUpInside);
    root->view()->addSubview(button);
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    recorder->becomeFirstResponder();
    return true;
  }
  void applicationWillTerminate(Application&) override { say("will-terminate"); }

  std::shared_ptr<Window> window;
  std::shared_ptr<Button> button;
};

// Real time, whose date stands half a second before a minute until go(),
// then runs on (--clock). Main thread.
class BeforeTheMinute final : public Clock {
 public:
  TimePoint now() const override { return Clock::real()->now(); }
  Date date() const override { return Date(kStart + (from_ ? Clock::toSeconds(now() - *from_) : 0)); }
  void go() {
    if (!from_) from_ = now();
  }

 private:
  static constexpr double kStart = 1782034919.5;  // 2026-06-21T09:41:59.5Z
  std::optional<TimePoint> from_;
};

}  // namespace

// The --paced steps, one at each wait of the loop after the frames were looked at.
class PacedSteps {
 public:
  PacedSteps(std::shared_ptr<DesktopWindow>& desktop, std::shared_ptr<VirtualClock> clock, Delegate& delegate)
      : desktop_(desktop), clock_(std::move(clock)), delegate_(delegate) {}
  void start() {
    token_ = RunLoop::main().addObserver(static_cast<unsigned>(RunLoopActivity::BeforeWaiting),
                                         [this](RunLoopActivity) { step(); });
  }

 private:
  void step() {
    if (!desktop_ || desktop_->framesPainted() == 0) return;
    switch (step_++) {
      case 0:
        delegate_.button->setBackgroundColor(Color{0.6, 0.2, 0.2, 1});
        RunLoop::main().wakeUp();
        break;
      case 1:
        counts_ += std::to_string(desktop_->framesRendered());
        clock_->advance(1.0 / 120);
        break;
      case 2:
        counts_ += " " + std::to_string(desktop_->framesRendered());
        clock_->advance(1.0 / 60);
        break;
      case 3:
        say("frames " + counts_ + " " + std::to_string(desktop_->framesRendered()));
        token_.remove();
        break;
      default: break;
    }
  }
  std::shared_ptr<DesktopWindow>& desktop_;
  std::shared_ptr<VirtualClock> clock_;
  Delegate& delegate_;
  int step_ = 0;
  std::string counts_;
  ObserverToken token_;
};

int main(int argc, char** argv) {
  const bool paced = argc == 3 && std::string(argv[2]) == "--paced";
  const bool clocked = argc == 3 && std::string(argv[2]) == "--clock";
  if (argc != 2 && !paced && !clocked) {
    std::fprintf(stderr, "usage: %s SNAPSHOT.png [--paced | --clock]\n", argv[0]);
    return 2;
  }
  // Before GTK starts threads of its own.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::string error;
  if (!DesktopWindow::initialize(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 3;
  }
  Screen::mainScreen().setScale(1);
  auto clock = VirtualClock::create();
  if (paced) setMediaClock(clock);
  auto beforeTheMinute = std::make_shared<BeforeTheMinute>();
  if (clocked) {
    setMediaClock(beforeTheMinute);
    StatusBarOverlay::setTimeZone("UTC");
  }
  const std::string snapshot = argv[1];
  std::shared_ptr<DesktopWindow> desktop;
  auto opener = DesktopWindow::openOnLaunch(desktop);
  auto painted = NotificationCenter::defaultCenter().addObserver(
      std::string(kApplicationDidFinishLaunchingNotification), Value(), [&](const Notification&) {
        if (!desktop) return;
        if (clocked) desktop->window()->setShowsStatusBar(true);
        desktop->setPaintedHandler([&] {
          if (clocked && desktop->framesPainted() > 1) {
            auto bar = std::dynamic_pointer_cast<StatusBarOverlay>(desktop->window()->statusBarOverlay());
            say("painted " +
                (bar && bar->timeLabel() ? bar->timeLabel()->text().value_or("") : std::string("no clock")));
          }
          if (desktop->framesPainted() != 1) return;
          if (clocked) beforeTheMinute->go();
          ErrorPtr writeError;
          if (!desktop->window()->writePNG(snapshot, &writeError)) say("cannot write the snapshot");
          say("ready " + std::to_string(desktop->nativeWindowId()));
        });
      });
  auto delegate = std::make_shared<Delegate>();
  PacedSteps steps(desktop, clock, *delegate);
  if (paced) steps.start();
  int status = applicationMain(argc, argv, delegate);
  desktop.reset();
  say("exit " + std::to_string(status));
  return status;
}
