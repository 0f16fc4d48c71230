/*
 * Drives the shared Application through launch, state changes, background tasks, link opening and
 * termination, and compares what delegates, observers and alerts get to see. The fixture resets
 * the one shared instance around each of its tests and puts delegate calls and notifications into
 * one journal, so their relative order can be checked as a list of strings. The two tests at the
 * end need a process of their own, since one receives SIGTERM and the other breaks the run loops.
 * Each starts this program again with a marker variable, takes the child branch when it finds that
 * marker, and judges the child by its piped output and exit status.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "platform/runtime/internal/RunLoopFaults.h"
#include "platform/system/ProcessInfo.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "testsupport/Environment.h"
#include "testsupport/TempDir.h"

extern char** environ;

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Writes down every delegate call and lifecycle notification, in order.
struct Journal : ApplicationDelegate {
  // Filled from two sides: the overrides below and the fixture's notification observer.
  std::vector<std::string> entries;
  bool applicationDidFinishLaunching(Application&, const Dictionary&) override {
    entries.push_back("delegate didFinishLaunching");
    return true;
  }
  void applicationWillResignActive(Application&) override { entries.push_back("delegate willResignActive"); }
  void applicationDidEnterBackground(Application&) override { entries.push_back("delegate didEnterBackground"); }
  void applicationWillEnterForeground(Application&) override { entries.push_back("delegate willEnterForeground"); }
  void applicationDidBecomeActive(Application&) override { entries.push_back("delegate didBecomeActive"); }
  void applicationWillTerminate(Application&) override { entries.push_back("delegate willTerminate"); }
  // Empties the journal as it answers, so each check sees only what happened since the one before.
  std::vector<std::string> take() { return std::exchange(entries, {}); }
};

class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = Application::sharedApplication();
    // The instance outlives a test, so anything an earlier user of it left behind has to go before
    // the delegate is set.
    app->reset();
    journal = std::make_shared<Journal>();
    app->setDelegate(journal);
    token = NotificationCenter::defaultCenter().addObserver("", {}, [this](const Notification& n) {
      // The default center carries other subsystems' notifications too; the prefixes keep those
      // out of the journal.
      if (n.name.starts_with("UIApplication") || n.name.starts_with("_UIWindow")) {
        // The application must be the sender of the window notifications as well as of its own.
        EXPECT_EQ(n.object.asObject(), app) << n.name;
        journal->entries.push_back(n.name);
      }
    });
  }
  void TearDown() override { app->reset(); }

  std::shared_ptr<Application> app;
  std::shared_ptr<Journal> journal;
  // Declared last and so destroyed first, while the journal its callback writes to still exists; a
  // notification posted by the reset in TearDown also finds the journal alive.
  ObserverToken token;
};

}  // namespace

TEST_F(ApplicationTest, MovesThroughItsStatesInTheSystemsOrder) {
  using V = std::vector<std::string>;
  app->setState(ApplicationState::Background);  // not launched: nothing
  EXPECT_TRUE(journal->take().empty());

  EXPECT_TRUE(app->launch());
  EXPECT_EQ(journal->take(), (V{"delegate didFinishLaunching", "UIApplicationDidFinishLaunchingNotification",
                                "_UIWindowDidCreateWindowContextNotification", "delegate didBecomeActive",
                                "UIApplicationDidBecomeActiveNotification"}));
  EXPECT_EQ(app->applicationState(), ApplicationState::Active);
  // A second launch answers false and tells nobody.
  EXPECT_FALSE(app->launch());
  EXPECT_TRUE(journal->take().empty());

  // The steps build on each other: each starts in the state the previous one left. Asking for
  // Inactive while already inactive therefore expects no entries, and going from Active straight
  // to Background expects the resign-active pair first.
  struct Step {
    ApplicationState to;
    V entries;
  } steps[] = {
      // An alert: inactive and back, the window stays.
      {ApplicationState::Inactive, {"delegate willResignActive", "UIApplicationWillResignActiveNotification"}},
      {ApplicationState::Inactive, {}},
      {ApplicationState::Active, {"delegate didBecomeActive", "UIApplicationDidBecomeActiveNotification"}},
      {ApplicationState::Background,
       {"delegate willResignActive", "UIApplicationWillResignActiveNotification", "delegate didEnterBackground",
        "UIApplicationDidEnterBackgroundNotification", "_UIWindowWillDestroyWindowContextNotification"}},
      {ApplicationState::Active,
       {"delegate willEnterForeground", "UIApplicationWillEnterForegroundNotification",
        "_UIWindowDidCreateWindowContextNotification", "delegate didBecomeActive",
        "UIApplicationDidBecomeActiveNotification"}},
  };
  for (const Step& s : steps) {
    app->setState(s.to);
    EXPECT_EQ(journal->take(), s.entries) << static_cast<int>(s.to);
    EXPECT_EQ(app->applicationState(), s.to);
  }

  // Two calls, but only one pair of entries is expected; after that a state change is silent
  // again, as it was before launch.
  app->terminate();
  app->terminate();
  EXPECT_EQ(journal->take(), (V{"delegate willTerminate", "UIApplicationWillTerminateNotification"}));
  app->setState(ApplicationState::Background);
  EXPECT_TRUE(journal->take().empty());
}

TEST_F(ApplicationTest, BackgroundTasksExpireOnTheClock) {
  // Time moves only through advance(), so the whole background allowance passes without real
  // waiting.
  auto clock = VirtualClock::create();
  app->setClock(clock);
  app->launch();
  int expired = 0;
  // The handler captures the identifier by reference because it is assigned only when
  // beginBackgroundTask returns; the handler must not run before that. It ends its own task, which
  // brings the count to 0 below.
  BackgroundTaskIdentifier saving = app->beginBackgroundTask("save", [&] {
    ++expired;
    app->endBackgroundTask(saving);
  });
  BackgroundTaskIdentifier quick = app->beginBackgroundTask([&] { ADD_FAILURE() << "ended in time"; });
  EXPECT_NE(saving, kInvalidBackgroundTask);
  EXPECT_NE(saving, quick);
  EXPECT_EQ(app->backgroundTaskCount(), 2u);
  EXPECT_GT(app->backgroundTimeRemaining(), 1e300);  // in the foreground

  // The allowance starts to run on entering the background, so the full amount is left at this
  // moment.
  app->setState(ApplicationState::Background);
  EXPECT_DOUBLE_EQ(app->backgroundTimeRemaining(), Application::kBackgroundTaskSeconds);
  app->endBackgroundTask(quick);
  // Ending a task twice, or one whose identifier is unknown, must not disturb the other task:
  // "save" still expires later.
  app->endBackgroundTask(quick);
  app->endBackgroundTask(12345);
  clock->advance(Application::kBackgroundTaskSeconds - 1);
  // One pass of the loop without waiting, to let a handler that is wrongly due show itself one
  // second early.
  RunLoop::main().runMode(kDefaultRunLoopMode, Clock::Duration::zero());
  EXPECT_EQ(expired, 0);
  EXPECT_DOUBLE_EQ(app->backgroundTimeRemaining(), 1.0);
  clock->advance(1.0);
  // Expiry is delivered through the main loop, so advancing the clock is not enough; the 5 s are
  // real time and only bound a failure.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return expired == 1; }, 5s));
  EXPECT_EQ(app->backgroundTaskCount(), 0u);
  // Time is up: no new task.
  EXPECT_EQ(app->beginBackgroundTask([] {}), kInvalidBackgroundTask);

  // Back in the foreground before the time is up, nothing expires.
  app->setState(ApplicationState::Active);
  // Begun in the foreground, where tasks are accepted again although the last allowance ran out.
  app->beginBackgroundTask([&] { ADD_FAILURE() << "in the foreground"; });
  app->setState(ApplicationState::Background);
  clock->advance(60);
  app->setState(ApplicationState::Active);
  // The clock moves far on, but in the foreground; an expiry still pending from the 60 s in the
  // background would reach ADD_FAILURE in the next pass. The task itself stays, hence the count of
  // 1.
  clock->advance(600);
  RunLoop::main().runMode(kDefaultRunLoopMode, Clock::Duration::zero());
  EXPECT_EQ(app->backgroundTaskCount(), 1u);
}

TEST_F(ApplicationTest, IndicatorURLsAndMultitasking) {
  std::vector<bool> changes;
  auto observed = app->observers().observe("networkActivityIndicatorVisible",
                                           [&](const PropertyChange& c) { changes.push_back(c.newValue.boolValue()); });
  app->setNetworkActivityIndicatorVisible(true);
  EXPECT_TRUE(app->isNetworkActivityIndicatorVisible());
  app->setNetworkActivityIndicatorVisible(false);
  // One change for each setter call, carrying the new value, in call order.
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
  EXPECT_TRUE(app->openURL("https://ut.example.no/turer/1"));
  EXPECT_EQ(app->openedURLs(), std::vector<std::string>{"https://ut.example.no/turer/1"});
  EXPECT_TRUE(app->isMultitaskingSupported());
  EXPECT_EQ(app->statusBarOrientation(), InterfaceOrientation::Portrait);
}

TEST_F(ApplicationTest, URLsGoToTheDesktopsHandlerWithoutAShellAndAreRecordedHeadless) {
  testsupport::TempDir bin;
  const auto seen = bin.file("seen");
  // A stand-in for the desktop's handler that writes down its arguments.
  {
    FILE* f = std::fopen(bin.file("xdg-open").c_str(), "w");
    ASSERT_TRUE(f);
    // The script writes the argument count and then each argument, all followed by a bar: a single
    // argument "x" gives "1|x|". It writes to a temporary name and renames it, so the file the
    // test waits for is complete as soon as it exists.
    std::fprintf(f, "#!/bin/sh\nprintf '%%s|' \"$#\" \"$@\" > '%s.tmp' && mv '%s.tmp' '%s'\n", seen.c_str(),
                 seen.c_str(), seen.c_str());
    std::fclose(f);
    ::chmod(bin.file("xdg-open").c_str(), 0755);
  }
  testsupport::ScopedEnvironment env;
  env.set("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str());
  env.set("WAYLAND_DISPLAY", nullptr);
  env.set("DISPLAY", ":0");
  // Holds spaces, a command substitution and a semicolon. A shell would split the link and create
  // "nope"; passed on directly, it arrives as one argument, character for character.
  const std::string mail =
      "mailto:post@example.no?subject=Tilbakemelding%20p%C3%A5 $(touch " + bin.file("nope").string() + "); x";
  EXPECT_TRUE(app->openURL(mail));
  // The handler is a process of its own, so its output appears some time after openURL has
  // answered.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return std::filesystem::exists(seen); }, 10s));
  std::ifstream in(seen);
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(args, "1|" + mail + "|");
  EXPECT_FALSE(std::filesystem::exists(bin.file("nope")));

  // Schemes nothing here opens; and no desktop: only recorded.
  EXPECT_FALSE(app->openURL("ftp://files.example.no/a"));
  // Refused links answer false, yet they are recorded like the others, as the list at the end
  // shows.
  EXPECT_FALSE(app->openURL("no scheme"));
  env.set("DISPLAY", nullptr);
  std::filesystem::remove(seen);
  EXPECT_TRUE(app->openURL("tel:+4712345678"));
  // The scheme is matched without regard to case, while the record keeps the link as it was
  // spelled.
  EXPECT_TRUE(app->openURL("HTTPS://ut.example.no/"));
  EXPECT_EQ(app->openedURLs(), (std::vector<std::string>{mail, "ftp://files.example.no/a", "no scheme",
                                                         "tel:+4712345678", "HTTPS://ut.example.no/"}));
}

TEST_F(ApplicationTest, AHandlerThatCannotStartOrFailsIsToldInAnAlert) {
  // This directory itself gets no xdg-open, so a PATH of just this directory makes the start fail;
  // its subdirectory "failing" holds one that starts and ends with status 3.
  testsupport::TempDir bin;
  // A handler that finds no program for the link, as xdg-open says with status 3.
  {
    std::filesystem::create_directories(bin.file("failing"));
    FILE* f = std::fopen(bin.file("failing/xdg-open").c_str(), "w");
    ASSERT_TRUE(f);
    std::fprintf(f, "#!/bin/sh\nexit 3\n");
    std::fclose(f);
    ::chmod(bin.file("failing/xdg-open").c_str(), 0755);
  }
  testsupport::ScopedEnvironment env;
  env.set("WAYLAND_DISPLAY", nullptr);
  env.set("DISPLAY", ":0");
  // A mail link names its address as the user writes it (unescaped, without
  // the subject) and says that no mail program answered; the handler's own
  // words stay in the log. Another link is named whole, with the reason.
  const std::string noMail =
      "Ingen e-postprogram på maskinen svarte. Du kan skrive til post@example.no fra e-posten du bruker.";
  struct Case {
    std::string path;
    std::string url;
    std::string title;
    std::string message;
  };
  const Case cases[] = {
      {bin.path().string(), "mailto:post@example.no", "Ingen e-postprogram", noMail},
      {bin.file("failing").string(), "mailto:post%40example.no?subject=Tilbakemelding%20p%C3%A5%20iPhone",
       "Ingen e-postprogram", noMail},
      {bin.path().string(), "https://ut.example.no/turer/1", "Kan ikke åpne lenken",
       "Fant ikke noe program på maskinen som kan åpne\nhttps://ut.example.no/turer/1\n"
       "(xdg-open: cannot start: No such file or directory)"},
      {bin.file("failing").string(), "https://ut.example.no/turer/1", "Kan ikke åpne lenken",
       "Fant ikke noe program på maskinen som kan åpne\nhttps://ut.example.no/turer/1\n(xdg-open: ended with status "
       "3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.url);
    // Replaces the whole PATH, so an installed handler cannot be found. The failing script still
    // runs, because /bin/sh is named by its full path and exit is built into the shell.
    env.set("PATH", c.path.c_str());
    // True even when the handler cannot start: the failure is told later, by the alert.
    EXPECT_TRUE(app->openURL(c.url));
    ASSERT_TRUE(RunLoop::main().runUntil([] { return AlertPresenter::shared().visibleAlert() != nullptr; }, 10s));
    auto alert = AlertPresenter::shared().visibleAlert();
    EXPECT_EQ(alert->title(), c.title);
    EXPECT_EQ(alert->message(), c.message);
    // Dismisses the alert; left visible, it would satisfy the wait of the next case at once.
    EXPECT_TRUE(AlertPresenter::shared().pressButton(0));
  }
}

// --- SIGTERM in a child process running applicationMain ----------------------

namespace {

constexpr const char* kChild = "YS_APPLICATION_SIGNAL_CHILD";

// Starts this test program again, running only the test `filter` with the
// variable `marker` set: its standard output (and error, when asked) on the
// pipe's write end, which is closed here. Answers its pid, or -1.
pid_t spawnThisTestIn(const char* marker, const std::string& test, int pipe[2], bool withStandardError) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
  if (withStandardError) posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
  // The child only writes, so the read end is of no use to it.
  posix_spawn_file_actions_addclose(&actions, pipe[0]);
  std::string self = ProcessInfo::executablePath();
  std::string filter = "--gtest_filter=" + test;
  // posix_spawn wants writable char pointers, hence data() of named strings that live until the
  // call is over.
  char* args[] = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.emplace_back(std::string(marker) + "=1");
  std::vector<char*> envp;
  // Pointers are taken only once env is complete: a further emplace_back could move the strings
  // and leave these dangling. The extra place is for the closing null.
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child = -1;
  // posix_spawn answers an error number instead of setting errno; any such answer becomes -1.
  if (posix_spawn(&child, self.c_str(), &actions, nullptr, args, envp.data()) != 0) child = -1;
  posix_spawn_file_actions_destroy(&actions);
  // Closed on failure too. While the parent held a write end, its reading would never come to an
  // end of file.
  close(pipe[1]);
  return child;
}

// Prints what happens, so the parent can read it; a second SIGTERM arrives
// while the application is shutting down.
struct Terminating : ApplicationDelegate {
  bool applicationDidFinishLaunching(Application&, const Dictionary&) override {
    std::printf("launched\n");
    // Standard output is a pipe here and so buffered in blocks. Without the flush the parent would
    // wait for this line while the child waits for the signal.
    std::fflush(stdout);
    return true;
  }
  void applicationWillTerminate(Application&) override {
    std::printf("delegate willTerminate on %s\n", RunLoop::main().isCurrent() ? "main" : "other");
    // Must neither kill the process nor start a second shutdown; the parent expects a normal exit
    // and "1 post(s)".
    kill(getpid(), SIGTERM);
  }
};

}  // namespace

TEST(ApplicationSignals, SigtermPostsWillTerminateOnTheMainLoop) {
  // The child's part. Its findings travel as printed lines, and a failed expectation shows in the
  // exit status.
  if (getenv(kChild)) {
    int posts = 0;
    auto token = NotificationCenter::defaultCenter().addObserver(
        std::string(kApplicationWillTerminateNotification), {}, [&](const Notification& n) {
          ++posts;
          std::printf("will terminate posted on %s by %s\n", RunLoop::main().isCurrent() ? "main" : "other",
                      n.object.asObject() == Application::sharedApplication() ? "the application" : "someone");
        });
    // Has to return instead of ending the process, or the line below with the count would never be
    // printed.
    EXPECT_EQ(applicationMain(0, nullptr, std::make_shared<Terminating>()), 0);
    std::printf("main returned after %d post(s)\n", posts);
    return;
  }

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // The filter must spell this test's own suite and name; when the test is renamed, the string has
  // to follow.
  const pid_t child = spawnThisTestIn(kChild, "ApplicationSignals.SigtermPostsWillTerminateOnTheMainLoop", out, false);
  ASSERT_GT(child, 0);

  // The stream takes over the descriptor, so fclose below closes the read end as well.
  FILE* from = fdopen(out[0], "r");
  std::string output;
  char line[512];
  while (fgets(line, sizeof line, from)) {
    output += line;
    // The signal goes out only after the child has reported its launch, so it cannot strike before
    // the application is up.
    if (std::string(line) == "launched\n") kill(child, SIGTERM);
  }
  fclose(from);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Death by the signal itself would fail the first half: the child has to end normally.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // Searched as one piece, so the order counts and no other output may lie between these lines;
  // the test framework's own lines around them do no harm.
  EXPECT_NE(output.find("launched\ndelegate willTerminate on main\n"
                        "will terminate posted on main by the application\n"
                        "main returned after 1 post(s)\n"),
            std::string::npos)
      << output;
}

// --- A main loop that cannot be made ----------------------------------------

namespace {

// A marker different from the first, as the two tests have different child branches.
constexpr const char* kLooplessChild = "YS_APPLICATION_LOOPLESS_CHILD";

// Prints without flushing, since the child switches buffering off before this delegate is used.
struct Told : ApplicationDelegate {
  bool applicationDidFinishLaunching(Application&, const Dictionary&) override {
    std::printf("launched\n");
    return true;
  }
  void applicationWillTerminate(Application&) override { std::printf("willTerminate\n"); }
};

}  // namespace

// When no epoll set can be made (as with every descriptor taken), neither a
// thread's loop nor the main loop can run: each says so in one line and ends
// (the thread, and the application with status 1) instead of turning
// without end; a later run ends at once without another line.
TEST(ApplicationSignals, ALoopThatCannotBeMadeEndsWithOneLine) {
  if (getenv(kLooplessChild)) {
    // Standard output and error share one pipe here; unbuffered, the lines arrive in the order
    // they happened, and none is lost if the parent has to kill the child.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // Set before the thread starts and before applicationMain, so both loops meet the failure.
    detail::setRunLoopEpollFailure(EMFILE);
    // The join returns only if the thread's loop gives up; should it hang, the parent's time limit
    // ends the child.
    Thread::start("loopless")->join();
    std::printf("thread ended\n");
    std::printf("applicationMain answered %d\n", applicationMain(0, nullptr, std::make_shared<Told>()));
    const RunResult again = RunLoop::main().runMode(kDefaultRunLoopMode, 10s);
    std::printf("again %s\n", again == RunResult::Finished ? "finished" : "ran");
    return;
  }

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // Asks for standard error too, so that logged lines reach the count below.
  const pid_t child =
      spawnThisTestIn(kLooplessChild, "ApplicationSignals.ALoopThatCannotBeMadeEndsWithOneLine", out, true);
  ASSERT_GT(child, 0);
  // Read until the child closes its output; a loop that turns without end
  // logs without end, so reading stops at a bound of bytes or time.
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    // Worked out anew on each pass, so the 60 s bound the whole reading and not each single wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    // 0 is the end of file, when the child has closed its output; a negative result is an error.
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
    // 1 << 20 is 1,048,576 bytes, far more than a child that ends properly prints.
    if (output.size() > (1 << 20)) break;
  }
  close(out[0]);
  ::kill(child, SIGKILL);  // (gone already when it ended)
  // The kill above keeps this wait from blocking on a child that never ends. One that has already
  // ended stays a zombie until it is collected here, so its own exit status survives the signal.
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "did not end: " << output.substr(0, 4000);
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  size_t lines = 0;
  for (size_t at = output.find("epoll_create1 failed"); at != std::string::npos;
       at = output.find("epoll_create1 failed", at + 1))
    ++lines;
  // The third run, after applicationMain, must add no line, otherwise there would be 3.
  EXPECT_EQ(lines, 2U) << "one for the thread's loop, one for the main loop:\n" << output;
  const std::vector<std::string> events = {"thread ended\n", "launched\n", "willTerminate\n",
                                           "applicationMain answered 1\n", "again finished\n"};
  // Each search starts where the previous event was found, so the events must come in this order,
  // while log lines may stand between them.
  size_t from = 0;
  for (const auto& event : events) {
    from = output.find(event, from);
    ASSERT_NE(from, std::string::npos) << event << " (in order) in:\n" << output;
  }
}
