#pragma once
// The text the tag manager logs for an exception it caught: a named
// exception's reason, another exception's what(), or "unknown exception".

#include <exception>
#include <string>

#include "platform/core/Error.h"

inline std::string TGExceptionDescription(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const platform::NamedException& e) {
    return e.reason();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}
