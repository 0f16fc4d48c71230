#pragma once
// The crash-time writer of "cxcrash" report files.
//
// A report is the seven bytes "cxcrash", the version byte 1, then one
// cxcrash.CrashReport message (proto/CrashReport.proto) written field by field
// with PBEncoder.h. The writer works from a state prepared at ordinary times
// (crash_writer_prepare: every string copied, every system fact read, the
// memory it needs mapped), suspends every other thread, walks every thread's
// stack and streams the message into a crash-safe buffered file. Each
// embedded message is sized before it is written, so the walks and symbol
// lookups run twice; when the file has a size limit the threads are walked
// once more first and frames are left out so that the report fits: the
// deepest frames first, of the other threads before the crashed one's.
//
// Writing a report (the three roads that lead here):
//
//   // ordinary times, once (the reporter's enable):
//   static cx::crash_log_writer writer;
//   cx::crash_writer_prepare(&writer, "org.example.app", "1.2", cx::kSymbolStrategySymbolTable, false);
//
//   // a fatal signal, on the crashing thread (its registers from the signal's context):
//   cx::thread_state state;
//   cx::thread_state_from_mcontext(&state, &uc->uc_mcontext);
//   cx::crash_signal_info info = {signo, si->si_code, (uint64_t)si->si_addr, nullptr};
//   cx::buffered_file file;
//   cx::buffered_file_init(&file, fd, cx::kCrashReportSizeLimit);
//   cx::async_status st = cx::crash_writer_write_report(&writer, cx::current_thread_port(), &images,
//                                                       &file, &info, &state);
//   cx::crash_writer_close(&writer);
//   if (!cx::buffered_file_close(&file)) st = cx::status_internal;
//
//   // a crash handed to another thread (the faulting thread parked itself with
//   // thread_park_prepare): crashed_thread is the faulting thread's id, and the
//   // writing thread passes its own registers from capture_current_thread_state
//   // (or none, to leave itself out);
//   // a live report: the calling thread is the crashed one, its registers from
//   // capture_current_thread_state, the signal SIGTRAP with code TRAP_TRACE.
//
// Everything but prepare, set_exception and dispose is crash-safe: raw system
// calls only, no allocation, no lock, no stdio, no strerror. The writer uses
// less than 48 KiB of stack (the figure is measured by the tests).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "crashcapture/AsyncSafe.h"
#include "crashcapture/ImageList.h"
#include "crashcapture/MemoryCache.h"
#include "crashcapture/ThreadState.h"
#include "crashcapture/ThreadSuspension.h"

namespace cx {

/// The report file's size limit at crash time (256 KiB).
constexpr uint64_t kCrashReportSizeLimit = 262144;
/// Frames written per thread, and per uncaught exception, at most.
constexpr uint32_t kMaxReportFrames = 512;

/// A Mach exception that came in with the crash: its type and codes.
struct crash_mach_exception_info {
  uint64_t type;
  const uint64_t* codes;
  uint32_t code_count;
};

/// The crash as the writer reports it: the signal's number and code (the
/// host's numbers), the fault address, and the Mach exception when there was
/// one (null otherwise).
struct crash_signal_info {
  int32_t signo;
  int32_t code;
  uint64_t address;
  const crash_mach_exception_info* mach_exception;
};

/// What the writer knows before the crash. Filled by crash_writer_prepare
/// (it owns every string and mapping in it), read at crash time.
struct crash_log_writer {
  /// Symbol strategy bits (SymbolLookup.h), 0 for no symbols.
  uint32_t symbolication_strategy;
  /// A report asked for by the application, not a crash.
  bool user_requested;
  uint8_t report_uuid[16];

  char* os_version;
  char* os_build;
  char* model;
  uint64_t cpu_type;
  uint64_t cpu_subtype;
  uint32_t processor_count;
  uint32_t logical_processor_count;

  char* application_identifier;
  char* application_version;

  char* process_name;
  int32_t process_id;
  char* process_path;
  int64_t process_start_time;
  char* parent_process_name;
  int32_t parent_process_id;
  bool native;

  /// The sandbox's home: its file system's free space is counted beside that
  /// of "/" (once when both are the same file system).
  char* data_path;

  /// The process's thread suspension and the stack walker's memory cache
  /// (either may be null: no other thread is then stopped and written, or
  /// the walks read memory directly).
  thread_suspension* suspension;
  memory_cache* cache;
  bool owns_cache;
  /// The symbols found during one report, by address (null: every frame is
  /// looked up afresh). A report looks each frame up at least twice, and
  /// threads share most of their outer frames.
  struct symbol_cache* symbols;

  struct {
    bool has_exception;
    char* name;
    char* reason;
    uint64_t* return_addresses;
    size_t count;
  } uncaught_exception;
};

/// Ordinary times: zero-fills the state, then fills it: a fresh random report
/// UUID, copies of the identifier and version, the operating system's version
/// and build, the machine's model, processor and counts, this process's and
/// its parent's facts, the sandbox's path, the shared thread suspension
/// (thread_suspension_shared) and a memory cache of its own. Ends with a full
/// memory barrier. 0, or 5 when this process's facts cannot be read (the
/// state is then partly filled; dispose it all the same).
async_status crash_writer_prepare(crash_log_writer* writer, std::string_view application_identifier,
                                  std::string_view application_version, uint32_t symbolication_strategy,
                                  bool user_requested);

/// Ordinary times (an uncaught-exception handler, before it aborts): records
/// the exception's name, reason and call-stack return addresses (first to
/// last) for the report. At most one exception per state: a second call is a
/// programming error and changes nothing. Ends with a full memory barrier.
void cxcrash_log_writer_set_exception(crash_log_writer* writer, std::string_view name, std::string_view reason,
                                      std::span<const uint64_t> return_addresses);

/// Writes one report into file (the header first): every other thread is
/// stopped for the write and let go afterwards.
///
/// crashed_thread is the kernel id of the thread that crashed. The writing
/// thread itself is written only when current_thread_state holds its
/// registers (a signal's context on the crashing thread, or a capture);
/// every other thread with the registers it stopped with. Returns 0; 2 when
/// the file refused a write (its size limit, or a failed write: the report
/// is then incomplete); 6 when the two passes over a section disagreed.
async_status crash_writer_write_report(crash_log_writer* writer, pid_t crashed_thread, image_list* images,
                                       buffered_file* file, const crash_signal_info* signal,
                                       const thread_state* current_thread_state);

/// Stands between the write and the file's flush and close; does nothing. 0.
async_status crash_writer_close(crash_log_writer* writer);

/// Ordinary times: frees every string, array and mapping the state owns and
/// zero-fills it.
void crash_writer_dispose(crash_log_writer* writer);

/// The report's name of a signal ("SIGSEGV"; SIGABRT is never "SIGIOT") and of
/// a signal's code ("SEGV_MAPERR"); null for a number without a name.
const char* signal_name_for_number(int32_t signo);
const char* signal_code_name(int32_t signo, int32_t code);

}  // namespace cx
