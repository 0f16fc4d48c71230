/*
 * Forwards to TGLog's static functions and adds no state of its own, so the level is worked out
 * afresh on each call.
 */
#include "tagmanager/ANLLoggerImpl.h"

#include "tagmanager/TGLog.h"

void ANLLoggerImpl::verbose(std::string_view message) { TGLog::verbose(message); }
void ANLLoggerImpl::info(std::string_view message) { TGLog::info(message); }
void ANLLoggerImpl::warning(std::string_view message) { TGLog::warning(message); }
void ANLLoggerImpl::error(std::string_view message) { TGLog::error(message); }

uint64_t ANLLoggerImpl::logLevel() const { return anlLogLevelFromRtmLogLevel(TGLog::logLevel()); }

// The argument is dropped: logLevel() answers the same before and after this call.
void ANLLoggerImpl::setLogLevel(uint64_t) { TGLog::warning(kSetLogLevelWarning); }

uint64_t ANLLoggerImpl::anlLogLevelFromRtmLogLevel(int32_t level) {
  switch (level) {
    case 0:
    case 1: return kANLLogLevelVerbose;
    case 2: return kANLLogLevelInfo;
    case 3: return kANLLogLevelWarning;
    case 4: return kANLLogLevelError;
    // Takes 5 and up as well as negative levels.
    default: return kANLLogLevelNone;
  }
}
