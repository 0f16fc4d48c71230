// Saves objects into the offline store of the home given as its argument,
// without end, and writes "<id> <generation>" on standard output after each
// save has returned, for the tests that kill it in the middle of a save.
// Ten ids in turn, so that rows are inserted at first and updated later; the
// title and the subtitle of a row both hold its generation.
#include <cstdio>
#include <string>

#include "guide/Constants.h"
#include "guide/ZeRadedediRodovodoro.h"
#include "platform/files/Sandbox.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s HOME\n", argv[0]);
    return 2;
  }
  platform::Sandbox::setHome(argv[1]);
  // Pages and trails go nowhere: the requests are started and never looked at.
  Constants::Hosts hosts = Constants::hosts();
  hosts.guide = "127.0.0.1:9";
  Constants::setHosts(hosts);
  auto store = ZeRadedediRodovodoro::create();
  for (long generation = 1;; ++generation) {
    const std::string id = "obj-" + std::to_string(generation % 10);
    auto object = std::make_shared<ORXCoreObject>();
    object->setObjectId(id);
    object->setTitle(std::to_string(generation));
    object->setSubtitle(std::to_string(generation));
    object->setMetaData(std::string(2000, static_cast<char>('a' + generation % 26)));
    object->setUrl("tur/" + id);
    if (!store->downloadObject(object)) return 1;
    std::printf("%s %ld\n", id.c_str(), generation);
    std::fflush(stdout);
  }
}
