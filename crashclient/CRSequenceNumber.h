#pragma once
// A counter kept as decimal text in a file of the directory tree, so that
// numbers go on across runs ("normalCounter.txt" numbers the reports).
//
//   CRSequenceNumber counter(tree, "normalCounter.txt");
//   int32_t next = counter.incrementValue();   // written before it is answered

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "crashclient/CRDirectoryTree.h"

class CRSequenceNumber {
 public:
  /// Reads the file's number (0 when it does not read); a missing file is written with 0.
  CRSequenceNumber(const CRDirectoryTree& tree, std::string_view relativePath);

  /// Adds one, writes the file and answers the new value.
  int32_t incrementValue();
  int32_t value() const;
  const std::string& path() const { return path_; }
  /// Writes the value; false when the file cannot be written.
  bool save() const;

 private:
  const std::string path_;
  mutable std::mutex mutex_;
  int32_t value_ = 0;
};
