/*
 * Routes log messages from the static facade to one process-wide logger, which can be swapped at
 * run time. The default logger applies its level filter itself, so an installed logger receives
 * every message and does its own filtering.
 */
#include "tagmanager/TGLog.h"

#include "platform/core/Log.h"
#include "platform/core/NeverDestroyed.h"
#include "platform/runtime/Lock.h"

namespace {

constexpr std::string_view kPrefix = "RuleTagManager";

// Created on first use and never destroyed, so logging still works while other static objects are
// being torn down.
platform::LockedSharedPtr<TGLogger>& currentLogger() {
  static platform::NeverDestroyed<platform::LockedSharedPtr<TGLogger>> logger(std::make_shared<TGDefaultLogger>());
  return *logger;
}

}  // namespace

void TGDefaultLogger::error(std::string_view message) {
  if (writes(4)) platform::log("%@ error: %@", kPrefix, message);
}

void TGDefaultLogger::warning(std::string_view message) {
  // At the default level 3 this is written, as 3 <= 3, while info is dropped, as 3 <= 2 fails.
  if (writes(3)) platform::log("%@ warning: %@", kPrefix, message);
}

void TGDefaultLogger::info(std::string_view message) {
  if (writes(2)) platform::log("%@ info: %@", kPrefix, message);
}

void TGDefaultLogger::debug(std::string_view message) {
  if (writes(1)) platform::log("%@ debug: %@", kPrefix, message);
}

void TGDefaultLogger::verbose(std::string_view message) {
  if (writes(0)) platform::log("%@ verbose: %@", kPrefix, message);
}

void TGLog::error(std::string_view message) {
  // The loaded pointer holds its own reference, so the logger outlives this call even if
  // setLogger() replaces it meanwhile.
  if (auto logger = currentLogger().load()) logger->error(message);
}

void TGLog::warning(std::string_view message) {
  if (auto logger = currentLogger().load()) logger->warning(message);
}

void TGLog::info(std::string_view message) {
  if (auto logger = currentLogger().load()) logger->info(message);
}

void TGLog::debug(std::string_view message) {
  if (auto logger = currentLogger().load()) logger->debug(message);
}

void TGLog::verbose(std::string_view message) {
  if (auto logger = currentLogger().load()) logger->verbose(message);
}

void TGLog::setLogger(std::shared_ptr<TGLogger> logger) { currentLogger().store(std::move(logger)); }

std::shared_ptr<TGLogger> TGLog::logger() { return currentLogger().load(); }

int32_t TGLog::logLevel() {
  auto logger = currentLogger().load();
  return logger ? logger->logLevel() : 0;
}
