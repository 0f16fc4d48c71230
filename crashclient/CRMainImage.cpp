#include "crashclient/CRMainImage.h"

#include <link.h>

#include <cstdlib>
#include <mutex>

#include "crashcapture/AsyncSafe.h"
#include "crashcapture/ElfImage.h"
#include "crashcapture/ImageRecord.h"
#include "platform/crypto/Digest.h"
#include "platform/system/ProcessInfo.h"

namespace {

// The main program comes first in the loader's list: its ELF header is the
// address its first load segment maps file offset 0 to.
int findMainHeader(dl_phdr_info* info, size_t, void* data) {
  auto* header = static_cast<uint64_t*>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && ph.p_offset == 0) {
      *header = info->dlpi_addr + ph.p_vaddr;
      break;
    }
  }
  return 1;  // only the first object
}

std::optional<std::string> readBuildId() {
  uint64_t header = 0;
  dl_iterate_phdr(findMainHeader, &header);
  if (header == 0) return std::nullopt;
  auto* image = static_cast<cx::image_record*>(std::calloc(1, sizeof(cx::image_record)));
  if (image == nullptr) return std::nullopt;
  std::optional<std::string> id;
  if (cx::elf_image_init_unowned(image, cx::task_self(), header, "") == cx::status_ok && image->build_id_length > 0)
    id = platform::hexString(std::span<const uint8_t>(image->build_id, image->build_id_length));
  cx::image_record_free(image);
  std::free(image);
  return id;
}

}  // namespace

std::optional<std::string> main_image_uuid_string() {
  // The main program does not change while the process runs.
  static std::once_flag once;
  static std::optional<std::string>* id = nullptr;
  std::call_once(once, [] { id = new std::optional<std::string>(readBuildId()); });
  return *id;
}

std::string main_image_name() {
  std::string path = platform::ProcessInfo::executablePath();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string main_image_arch() { return "x86_64"; }
