// A small program that writes a live report of itself to standard output:
// one thread, a short stack, few images. The tests read it as a small real
// report.
//
//   crashcapture_report_child > small.cxcrash

#include <signal.h>
#include <unistd.h>

#include "crashcapture/CrashLogWriter.h"
#include "crashcapture/ImageList.h"
#include "crashcapture/SymbolLookup.h"

namespace {

struct Write {
  cx::crash_log_writer* writer;
  cx::image_list* images;
  cx::buffered_file* file;
  cx::async_status status;
};

int writeReport(cx::thread_state* state, void* context) {
  auto* w = static_cast<Write*>(context);
  cx::crash_signal_info trap = {SIGTRAP, TRAP_TRACE, 0, nullptr};
  w->status = cx::crash_writer_write_report(w->writer, cx::current_thread_port(), w->images, w->file, &trap, state);
  return 0;
}

}  // namespace

int main() {
  cx::image_list images;
  cx::image_list_init(&images, cx::task_self());
  cx::image_list_sync(&images);
  cx::crash_log_writer writer;
  cx::crash_writer_prepare(&writer, "org.example.Fjelltur", "2.1", cx::kSymbolStrategySymbolTable, true);
  cx::buffered_file file;
  cx::buffered_file_init(&file, STDOUT_FILENO, cx::kCrashReportSizeLimit);
  Write w = {&writer, &images, &file, cx::status_unknown};
  cx::capture_current_thread_state(writeReport, &w);
  cx::crash_writer_close(&writer);
  bool flushed = cx::buffered_file_flush(&file);
  cx::crash_writer_dispose(&writer);
  cx::image_list_destroy(&images);
  return w.status == cx::status_ok && flushed ? 0 : 1;
}
