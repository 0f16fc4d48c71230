// ysportal: the outdoor guide on the desktop, or headless on a tour (see
// app/desktop/Ysportal.h for its options).

#include "app/desktop/Ysportal.h"
#include "platform/system/Allocator.h"

int main(int argc, char** argv) {
  // Before any thread starts: the worker threads that decode and draw the
  // map's tiles share a few arenas, and give back what they free to them.
  platform::boundAllocatorArenas();
  return ysportalMain(argc, argv);
}
