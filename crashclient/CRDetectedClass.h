#pragma once
// The scan of the program's classes made when the client is loaded: each
// registered class with a flag word (2: it descends from the root object
// class, 4: from a web view, 8: from a view controller; only ancestors
// count, not the class itself). The engine frees the result once enabled.
//
//   scan_class_list();                       // once; again after free_class_list()
//   for (const CRFoundClass& c : *class_list()) CRDetectedClass::detectedClassWithFoundClass(&c);

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class ClassInfo;
}

struct CRFoundClass {
  std::string name;
  uint32_t flags = 0;
};

inline constexpr uint32_t kCRClassIsObjectSubclass = 2;
inline constexpr uint32_t kCRClassIsWebViewSubclass = 4;
inline constexpr uint32_t kCRClassIsViewControllerSubclass = 8;

/// Scans the class registry unless a result exists; answers the result.
std::shared_ptr<const std::vector<CRFoundClass>> scan_class_list();
/// The result of the scan; null when none exists.
std::shared_ptr<const std::vector<CRFoundClass>> class_list();
void free_class_list();
/// The flag word of one class.
uint32_t class_flags(const platform::ClassInfo& cls);

class CRDetectedClass {
 public:
  /// Null for no record.
  static std::shared_ptr<CRDetectedClass> detectedClassWithFoundClass(const CRFoundClass* found);
  explicit CRDetectedClass(const CRFoundClass& found);

  const std::string& name() const { return name_; }
  bool isNSObjectSubclass() const { return isObjectSubclass_; }
  bool isWebViewSubclass() const { return isWebViewSubclass_; }
  bool isViewControllerSubclass() const { return isViewControllerSubclass_; }
  /// The registered class of that name; null when none is.
  const platform::ClassInfo* getClass() const;

 private:
  std::string name_;
  bool isObjectSubclass_ = false;
  bool isWebViewSubclass_ = false;
  bool isViewControllerSubclass_ = false;
};
