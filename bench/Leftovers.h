#pragma once
// Servers and folders a benchmark program must not leave behind, shared by
// the programs that start servers or write big files.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport/RealServer.h"

namespace bench {

// What a run cut short must not leave behind: the servers it started and the
// folders that hold the big files. A fixture's guard names them while the
// fixture lives; on a fatal signal (interrupted, killed by a time-out,
// aborted, crashed) the handler kills the servers and has rm remove the
// folders, then lets the signal take its course. Everything the handler reads
// is set up beforehand, with the signals blocked, in fixed arrays.
class Leftovers {
 public:
  Leftovers() = default;
  Leftovers(const Leftovers&) = delete;
  Leftovers& operator=(const Leftovers&) = delete;
  ~Leftovers() {
    for (int slot : slots_) forget(slot);
  }

  void addServer(const testsupport::RealServer& server) { slots_.push_back(note(server.pid(), server.prefix())); }
  void addFolder(const std::filesystem::path& folder) { slots_.push_back(note(-1, folder.string())); }

 private:
  static constexpr int kSlots = 16;
  static constexpr size_t kPathLength = 512;
  struct Table {
    std::array<pid_t, kSlots> pids{};
    std::array<std::array<char, kPathLength>, kSlots> folders{};
    std::array<char*, kSlots + 4> rmArgv{};  // rm -rf -- <folders...> nullptr
  };
  static Table& table() {
    static Table t;
    return t;
  }

  // Runs the change with the handled signals blocked, then lays out rm's
  // arguments again.
  template <class Change>
  static void update(Change change) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    auto& t = table();
    change(t);
    size_t n = 0;
    static char rm[] = "rm", rf[] = "-rf", dashes[] = "--";
    t.rmArgv[n++] = rm;
    t.rmArgv[n++] = rf;
    t.rmArgv[n++] = dashes;
    for (auto& folder : t.folders)
      if (folder[0] != '\0') t.rmArgv[n++] = folder.data();
    t.rmArgv[n] = nullptr;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  static int note(pid_t pid, const std::string& folder) {
    if (folder.size() >= kPathLength) throw std::runtime_error("Leftovers: path too long: " + folder);
    installHandlers();
    int slot = -1;
    update([&](Table& t) {
      for (int i = 0; i < kSlots && slot < 0; ++i) {
        if (t.pids[i] > 0 || t.folders[i][0] != '\0') continue;
        slot = i;
        t.pids[i] = pid;
        std::memcpy(t.folders[i].data(), folder.c_str(), folder.size() + 1);
      }
    });
    if (slot < 0) throw std::runtime_error("Leftovers: no free slot");
    return slot;
  }

  static void forget(int slot) {
    update([slot](Table& t) {
      t.pids[slot] = 0;
      t.folders[slot][0] = '\0';
    });
  }

  static void onFatalSignal(int signal) {
    auto& t = table();
    for (pid_t pid : t.pids)
      if (pid > 0) ::kill(pid, SIGKILL);
    if (t.rmArgv[3] != nullptr) {
      pid_t child = ::fork();
      if (child == 0) {
        ::execv("/bin/rm", t.rmArgv.data());
        ::_exit(127);
      }
      if (child > 0) ::waitpid(child, nullptr, 0);
    }
    ::raise(signal);  // the default action now (SA_RESETHAND)
  }

  static void installHandlers() {
    static const bool installed = [] {
      struct sigaction action {};
      action.sa_handler = &onFatalSignal;
      action.sa_flags = SA_RESETHAND;
      sigfillset(&action.sa_mask);
      for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        ::sigaction(signal, &action, nullptr);
      return true;
    }();
    (void)installed;
  }

  std::vector<int> slots_;
};

}  // namespace bench
