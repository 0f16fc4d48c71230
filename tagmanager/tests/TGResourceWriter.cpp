// Saves a container's resource file over and over until killed, for the test
// that kills it mid-save. Before each save it writes the time stamp it is
// about to save, and "." after it, to standard output.
//
//   tagmanager_resource_writer <home> <container id>

#include <cstdio>
#include <string>

#include "platform/files/Sandbox.h"
#include "tagmanager/TGResourceStorage.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  platform::Sandbox::setHome(argv[1]);
  TGResourceStorageImpl storage(argv[2]);
  TGPResourceWithMetadata message;
  message.mutable_resource();
  TGPResource* resource = message.mutable_supplemented_resource()->mutable_resource();
  for (int i = 0; i < 2000; ++i) resource->add_key(std::string(500, static_cast<char>('a' + i % 26)));
  for (int64_t stamp = 1;; ++stamp) {
    message.set_time_stamp(stamp);
    std::printf("%lld\n", static_cast<long long>(stamp));
    std::fflush(stdout);
    if (!storage.saveResourceToDisk(message)) return 1;
    std::printf(".\n");
    std::fflush(stdout);
  }
}
