/*
 * Runs a piece of work on a dispatch queue and passes its result to an optional block on the main
 * queue; work that throws is logged and its block is not called.
 */
#include "tagmanager/TGAsyncUtil.h"

#include <utility>

#include "tagmanager/TGLog.h"
#include "tagmanager/internal/TGExceptionDescription.h"

void TGAsyncUtil::invokeAsync(Work work, ResultBlock resultBlock) {
  invokeAsync(platform::DispatchQueue::global(platform::DispatchPriority::Default), std::move(work),
              std::move(resultBlock));
}

void TGAsyncUtil::invokeAsync(const platform::DispatchQueuePtr& queue, Work work, ResultBlock resultBlock) {
  // Mutable so that the captured resultBlock can be moved on to the main queue instead of copied.
  queue->async([work = std::move(work), resultBlock = std::move(resultBlock)]() mutable {
    platform::Value result;
    try {
      result = work();
    } catch (...) {
      TGLog::error("Caught exception: " + TGExceptionDescription(std::current_exception()));
      return;
    }
    if (resultBlock) {
      platform::DispatchQueue::main()->async(
          [resultBlock = std::move(resultBlock), result = std::move(result)] { resultBlock(result); });
    }
  });
}
