/*
 * Builds a crash report as protobuf-encoded sections behind an eight-byte header and writes it to
 * a buffered file from a crashing process. crash_writer_prepare gathers beforehand what needs
 * malloc, sysctl or process queries, and cxcrash_log_writer_set_exception may add an uncaught
 * exception. crash_writer_write_report then suspends the threads, reads the clock, memory and disk
 * figures and emits the sections. The section functions run once with a null output to get a size
 * and once with a real one to write. Both runs must yield the same bytes, because a length prefix
 * goes out before its body.
 */
#include "crashcapture/CrashLogWriter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "crashcapture/FrameCursor.h"
#include "crashcapture/PBEncoder.h"
#include "crashcapture/SymbolLookup.h"
#include "platform/device/Device.h"
#include "platform/files/Sandbox.h"
#include "platform/system/ProcessInfo.h"
#include "platform/text/UUID.h"

namespace cx {

namespace {

// Field numbers of the report's messages.
namespace report {
// A reader finds a field by its number, so these values are the file format: renumbering one makes
// existing reports decode wrongly.
constexpr uint32_t system_info = 1, application_info = 2, threads = 3, binary_images = 4, exception = 5, signal = 6,
                   process_info = 7, machine_info = 8, report_info = 9;
}
namespace system_info {
constexpr uint32_t operating_system = 1, os_version = 2, architecture = 3, timestamp = 4, os_build = 5,
                   memory_usage = 6, free_disk_space = 7;
// Named constants and not literals at the call, because pb_field_write takes the address of the
// value.
constexpr int32_t kIPhoneOS = 1;
constexpr int32_t kArchitectureUnknown = 6;
}  // namespace system_info
namespace processor {
constexpr uint32_t encoding = 1, type = 2, subtype = 3;
constexpr int32_t kTypeEncodingMach = 1;
}  // namespace processor
namespace symbol {
constexpr uint32_t name = 1, start_address = 2;
}
namespace thread {
constexpr uint32_t thread_number = 1, frames = 2, crashed = 3, registers = 4;
}
namespace frame {
constexpr uint32_t pc = 3, symbol = 6;
}
namespace register_value {
constexpr uint32_t name = 1, value = 2;
}
namespace image {
constexpr uint32_t base_address = 1, size = 2, name = 3, uuid = 4, code_type = 5;
}
namespace exception {
constexpr uint32_t name = 1, reason = 2, frames = 3;
}
namespace signal {
constexpr uint32_t name = 1, code = 2, address = 3, mach_exception = 4;
}
namespace mach_exception {
constexpr uint32_t type = 1, codes = 2;
}
namespace process {
constexpr uint32_t process_name = 1, process_id = 2, process_path = 3, parent_process_name = 4, parent_process_id = 5,
                   native = 6, start_time = 7;
}
namespace machine {
constexpr uint32_t model = 1, processor = 2, processor_count = 3, logical_processor_count = 4;
}
namespace report_info {
constexpr uint32_t user_requested = 1, uuid = 2;
}

// Written raw in front of the first protobuf field, so a reader has to skip these eight bytes
// before decoding. They count against the file's size limit.
constexpr char kHeader[8] = {'c', 'x', 'c', 'r', 'a', 's', 'h', 1};

struct signal_name_row {
  int32_t signo;
  const char* name;
};

// Keyed by this system's signal numbers; searched from the top.
const signal_name_row kSignalNames[] = {
    {SIGHUP, "SIGHUP"},     {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},       {SIGTRAP, "SIGTRAP"},
    {SIGABRT, "SIGABRT"},   {SIGIOT, "SIGIOT"},
#ifdef SIGEMT
    {SIGEMT, "SIGEMT"},
#endif
    {SIGFPE, "SIGFPE"},     {SIGKILL, "SIGKILL"}, {SIGBUS, "SIGBUS"},   {SIGSEGV, "SIGSEGV"},     {SIGSYS, "SIGSYS"},
    {SIGPIPE, "SIGPIPE"},   {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}, {SIGURG, "SIGURG"},       {SIGSTOP, "SIGSTOP"},
    {SIGTSTP, "SIGTSTP"},   {SIGCONT, "SIGCONT"}, {SIGCHLD, "SIGCHLD"}, {SIGTTIN, "SIGTTIN"},     {SIGTTOU, "SIGTTOU"},
    {SIGIO, "SIGIO"},       {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
    {SIGWINCH, "SIGWINCH"},
#ifdef SIGINFO
    {SIGINFO, "SIGINFO"},
#endif
    {SIGUSR1, "SIGUSR1"},   {SIGUSR2, "SIGUSR2"},
};

struct signal_code_row {
  int32_t signo;
  // Meaningful only together with signo: the same small numbers recur between signals, as with
  // ILL_ILLOPC and FPE_INTDIV, which are both 1 on Linux.
  int32_t code;
  const char* name;
};

const signal_code_row kSignalCodes[] = {
    {SIGILL, 0, "ILL_NOOP"},
    {SIGILL, ILL_ILLOPC, "ILL_ILLOPC"},
    {SIGILL, ILL_ILLTRP, "ILL_ILLTRP"},
    {SIGILL, ILL_PRVOPC, "ILL_PRVOPC"},
    {SIGILL, ILL_ILLOPN, "ILL_ILLOPN"},
    {SIGILL, ILL_ILLADR, "ILL_ILLADR"},
    {SIGILL, ILL_PRVREG, "ILL_PRVREG"},
    {SIGILL, ILL_COPROC, "ILL_COPROC"},
    {SIGILL, ILL_BADSTK, "ILL_BADSTK"},
    {SIGFPE, 0, "FPE_NOOP"},
    {SIGFPE, FPE_FLTDIV, "FPE_FLTDIV"},
    {SIGFPE, FPE_FLTOVF, "FPE_FLTOVF"},
    {SIGFPE, FPE_FLTUND, "FPE_FLTUND"},
    {SIGFPE, FPE_FLTRES, "FPE_FLTRES"},
    {SIGFPE, FPE_FLTINV, "FPE_FLTINV"},
    {SIGFPE, FPE_FLTSUB, "FPE_FLTSUB"},
    {SIGFPE, FPE_INTDIV, "FPE_INTDIV"},
    {SIGFPE, FPE_INTOVF, "FPE_INTOVF"},
    {SIGSEGV, 0, "SEGV_NOOP"},
    {SIGSEGV, SEGV_MAPERR, "SEGV_MAPERR"},
    {SIGSEGV, SEGV_ACCERR, "SEGV_ACCERR"},
    {SIGBUS, 0, "BUS_NOOP"},
    {SIGBUS, BUS_ADRALN, "BUS_ADRALN"},
    {SIGBUS, BUS_ADRERR, "BUS_ADRERR"},
    {SIGBUS, BUS_OBJERR, "BUS_OBJERR"},
    {SIGTRAP, TRAP_BRKPT, "TRAP_BRKPT"},
    {SIGTRAP, TRAP_TRACE, "TRAP_TRACE"},
    {SIGABRT, 0, "#0"},
};

// "#" and the number in decimal: room for "#-2147483648".
struct number_text {
  char text[16];
};

// Digits come out lowest first into a scratch array and are copied back in reverse: -42 collects
// '2', '4' and becomes "#-42". The do-while gives zero its one digit, "#0".
void format_number(int32_t value, number_text* out) {
  char digits[12];
  size_t n = 0;
  // Negated as unsigned, because negating INT32_MIN as a signed number overflows; here it yields
  // 2147483648.
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  size_t at = 0;
  out->text[at++] = '#';
  if (value < 0) out->text[at++] = '-';
  while (n > 0) out->text[at++] = digits[--n];
  out->text[at] = 0;
}

// A bounded text built on the stack, for the one diagnostic the writer prints.
struct line_buffer {
  // Not zero-terminated: used is the length, and text that does not fit is dropped.
  char text[512];
  size_t used;
};

void line_append(line_buffer* line, const char* text) {
  for (size_t i = 0; text[i] != 0 && line->used < sizeof line->text; ++i) line->text[line->used++] = text[i];
}

void line_append_number(line_buffer* line, int32_t value) {
  number_text n;
  format_number(value, &n);
  line_append(line, n.text + 1);  // without the "#"
}

// ---- facts read at crash time, with raw system calls ----

struct crash_facts {
  // Read once, before anything is sized. A varint's length depends on its value, so a clock or
  // memory figure read anew for the write could differ in size from the one already announced.
  int64_t timestamp;
  uint64_t memory_usage;
  uint64_t free_disk_space;
};

// Whole seconds since the epoch, or 0 when the call fails.
int64_t read_clock() {
  timespec ts = {0, 0};
  if (syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts) != 0) return 0;
  return ts.tv_sec;
}

// The number after "key" at the start of a line of /proc/meminfo (kB).
bool meminfo_value(const char* table, size_t length, const char* key, uint64_t* value) {
  // The table has no terminating zero, so each step below is bounded by length instead.
  size_t key_length = safe_strlen(key);
  for (size_t line = 0; line < length;) {
    // Compared only at line starts. The colon belongs to the key, so "Active:" does not match the
    // line "Active(anon):".
    if (length - line > key_length && safe_strncmp(table + line, key, key_length) == 0) {
      size_t at = line + key_length;
      while (at < length && table[at] == ' ') ++at;
      // A key without a number after its spaces counts as not found; the search does not go on to
      // later lines.
      if (at >= length || table[at] < '0' || table[at] > '9') return false;
      uint64_t v = 0;
      // The bound keeps v * 10 + 9 within UINT64_MAX / 1024, so that one value can still be turned
      // from kB into bytes without overflow.
      while (at < length && table[at] >= '0' && table[at] <= '9' && v < (UINT64_MAX / 1024 - 9) / 10) {
        v = v * 10 + static_cast<uint64_t>(table[at++] - '0');
      }
      *value = v;
      return true;
    }
    while (line < length && table[line] != '\n') ++line;
    ++line;
  }
  return false;
}

// Active and unevictable memory (what the kernel cannot reclaim at once), in
// bytes; 0 when unreadable.
uint64_t read_memory_usage() {
  // On the stack, since the heap may be unusable in a crash. Lines beyond the first 4096 bytes are
  // not seen.
  char table[4096];
  long fd = syscall(SYS_openat, AT_FDCWD, "/proc/meminfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t used = 0;
  // One read may return only part of the table, so reading goes on until the end, an error or a
  // full buffer. An interrupted read is repeated.
  while (used < sizeof table) {
    long n = syscall(SYS_read, static_cast<int>(fd), table + used, sizeof table - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  syscall(SYS_close, static_cast<int>(fd));
  uint64_t active = 0, unevictable = 0;
  // Both figures are required; a sum of only one would pass for a real but too low value. With
  // 1000 kB active and 24 kB unevictable the result is 1024 * 1024 = 1048576 bytes.
  if (!meminfo_value(table, used, "Active:", &active) || !meminfo_value(table, used, "Unevictable:", &unevictable)) {
    return 0;
  }
  return (active + unevictable) * 1024;
}

// Free bytes for the application on the file system of path, and that file
// system's device; false (with the diagnostic printed) when unreadable.
bool file_system_free(const char* path, uint64_t* bytes, dev_t* device, bool* has_device) {
  struct statfs fs;
  if (syscall(SYS_statfs, path, &fs) != 0) {
    int error = errno;
    line_buffer line;
    line.used = 0;
    line_append(&line, "[CXCrashReport] Failed to fetch statvfs file system stats for '");
    line_append(&line, path);
    line_append(&line, "': errno ");
    line_append_number(&line, error);
    // A long path can fill the buffer. Its last character then gives way to the newline, so the
    // message still ends its line.
    if (line.used == sizeof line.text) line.used = sizeof line.text - 1;
    line.text[line.used++] = '\n';
    write_all(STDERR_FILENO, line.text, line.used);
    return false;
  }
  // statfs counts blocks in units of f_frsize; where that is 0, f_bsize is the unit.
  uint64_t fragment = fs.f_frsize > 0 ? static_cast<uint64_t>(fs.f_frsize) : static_cast<uint64_t>(fs.f_bsize);
  *bytes = static_cast<uint64_t>(fs.f_bavail) * fragment;
  struct stat st;
  *has_device = syscall(SYS_newfstatat, AT_FDCWD, path, &st, 0) == 0;
  if (*has_device) *device = st.st_dev;
  return true;
}

// Adds the free space of the root and of the data directory's file system. A failure on either
// gives 0, not a partial sum; without a data path the root's figure stands alone.
uint64_t read_free_disk_space(const char* data_path) {
  uint64_t root = 0;
  dev_t root_device = 0;
  bool root_has_device = false;
  if (!file_system_free("/", &root, &root_device, &root_has_device)) return 0;
  if (data_path == nullptr || data_path[0] == 0) return root;
  uint64_t data = 0;
  dev_t data_device = 0;
  bool data_has_device = false;
  if (!file_system_free(data_path, &data, &data_device, &data_has_device)) return 0;
  // Both paths lie on one file system, whose free space must count once: 5 GB free is reported as
  // 5 GB, not 10. When a device is unknown the two are taken as different and added.
  if (root_has_device && data_has_device && root_device == data_device) return root;
  return root + data;
}

// ---- the report's sections ----

struct symbol_hit {
  // frame_body uses name and start only when this is set.
  bool found;
  uint64_t start;
  char name[kSymbolNameMax + 1];
};

}  // namespace

// What one report found at an address. An entry holds for the report whose
// generation it carries: the images do not change while a report is written.
struct symbol_cache {
  static constexpr uint32_t kEntries = 512;
  struct entry {
    // Equal to the cache's generation while the entry is valid. Raising the cache's number thus
    // drops all 512 entries at once, without touching them.
    uint64_t generation;
    uint64_t address;
    symbol_hit hit;
  };
  uint64_t generation;
  entry entries[kEntries];
};

namespace {

// The callback look_up_symbol hands to symbol_lookup, with the symbol_hit to fill as context. The
// name is copied into the hit and cut at kSymbolNameMax characters, which leaves room for the
// terminating zero. If it is called again, the later symbol replaces the earlier.
void take_symbol(uint64_t address, const char* name, void* context) {
  auto* hit = static_cast<symbol_hit*>(context);
  size_t n = 0;
  while (n < kSymbolNameMax && name[n] != 0) {
    hit->name[n] = name[n];
    ++n;
  }
  hit->name[n] = 0;
  hit->start = address;
  hit->found = true;
}

// One thread of the report: the writing thread itself, or a slot of the
// suspension.
struct thread_ref {
  pid_t tid;
  // Null when there is no suspension and the writing thread is the only one reported.
  const thread_slot* slot;
  bool is_self;
};

// Threads beyond this number are not lost; threads_section just walks them once more to get their
// size.
constexpr uint32_t kStoredSizes = 256;

// What the walk before the write found out, when the file has a limit.
struct thread_plan {
  // Sum over the threads of the size of the frame record at each depth.
  uint32_t other[kMaxReportFrames];
  // Kept apart from the other threads so that its frames can be given up last.
  uint32_t crashed[kMaxReportFrames];
  // Full body sizes of the first threads, so that their walks need not be
  // sized again when nothing is cut.
  uint32_t stored[kStoredSizes];
  // One cap holds for every thread but the crashed one, since the sizes are summed over them by
  // depth.
  uint32_t other_cap;
  uint32_t crashed_cap;
  // Set when either cap is below kMaxReportFrames. The stored sizes are then too large and must
  // not be used.
  bool cut;
};

struct writer_context {
  crash_log_writer* writer;
  image_list* images;
  const crash_signal_info* signal;
  pid_t crashed_thread;
  pid_t self;
  const thread_state* self_state;
  thread_suspension* suspension;
  objc_cache symbols;
  crash_facts facts;
  // Set when a written body had another length than its prefix announced; the file can then not be
  // decoded reliably, and the writer returns status_internal.
  bool mismatch;
};

using body_function = uint64_t (*)(writer_context* ctx, pb_output* out);

// Sizes or writes one embedded message: its tag and length, then the body,
// which is sized first. A write that does not give the sized bytes marks
// the report as broken.
uint64_t embedded(writer_context* ctx, pb_output* out, uint32_t field, body_function body) {
  // The body function must have no lasting effect on ctx that would change its second run.
  uint64_t length = body(ctx, nullptr);
  uint64_t n = pb_field_write(out, field, pb_message, &length);
  if (out != nullptr) {
    uint64_t before = out->written;
    body(ctx, out);
    // After a failed output the written count means nothing, so the failure is reported as such
    // and not as a mismatch.
    if (!out->failed && out->written - before != length) ctx->mismatch = true;
  }
  return n + length;
}

// For fields written whether or not their text is known: a null, for instance from a failed
// allocation, becomes the empty string.
const char* or_empty(const char* text) { return text != nullptr ? text : ""; }

uint64_t report_info_body(writer_context* ctx, pb_output* out) {
  const crash_log_writer* w = ctx->writer;
  bool requested = w->user_requested;
  pb_bytes_value uuid = {sizeof w->report_uuid, w->report_uuid};
  return pb_field_write(out, report_info::user_requested, pb_bool, &requested) +
         pb_field_write(out, report_info::uuid, pb_bytes, &uuid);
}

uint64_t system_info_body(writer_context* ctx, pb_output* out) {
  const crash_log_writer* w = ctx->writer;
  uint64_t n = pb_field_write(out, system_info::operating_system, pb_enum, &system_info::kIPhoneOS);
  n += pb_field_write(out, system_info::os_version, pb_string, or_empty(w->os_version));
  if (w->os_build != nullptr) n += pb_field_write(out, system_info::os_build, pb_string, w->os_build);
  // The architecture is left as unknown here; the CPU type and subtype go into the machine section
  // and into each image's record.
  n += pb_field_write(out, system_info::architecture, pb_enum, &system_info::kArchitectureUnknown);
  n += pb_field_write(out, system_info::timestamp, pb_int64, &ctx->facts.timestamp);
  n += pb_field_write(out, system_info::memory_usage, pb_uint64, &ctx->facts.memory_usage);
  n += pb_field_write(out, system_info::free_disk_space, pb_uint64, &ctx->facts.free_disk_space);
  return n;
}

// Takes the output directly and no context, so it cannot go through embedded(); its callers do the
// same by hand: size it, write tag and length, then write the body.
uint64_t processor_body(pb_output* out, uint64_t type, uint64_t subtype) {
  return pb_field_write(out, processor::encoding, pb_enum, &processor::kTypeEncodingMach) +
         pb_field_write(out, processor::type, pb_uint64, &type) +
         pb_field_write(out, processor::subtype, pb_uint64, &subtype);
}

uint64_t machine_info_body(writer_context* ctx, pb_output* out) {
  const crash_log_writer* w = ctx->writer;
  uint64_t n = 0;
  if (w->model != nullptr) n += pb_field_write(out, machine::model, pb_string, w->model);
  // The message's length is needed before its tag is written, hence the sizing run with a null
  // output. The length is added to n here, so the result of the writing run is ignored.
  uint64_t length = processor_body(nullptr, w->cpu_type, w->cpu_subtype);
  n += pb_field_write(out, machine::processor, pb_message, &length) + length;
  if (out != nullptr) processor_body(out, w->cpu_type, w->cpu_subtype);
  n += pb_field_write(out, machine::processor_count, pb_uint32, &w->processor_count);
  n += pb_field_write(out, machine::logical_processor_count, pb_uint32, &w->logical_processor_count);
  return n;
}

uint64_t application_info_body(writer_context* ctx, pb_output* out) {
  const crash_log_writer* w = ctx->writer;
  return pb_field_write(out, 1, pb_string, or_empty(w->application_identifier)) +
         pb_field_write(out, 2, pb_string, or_empty(w->application_version));
}

uint64_t process_info_body(writer_context* ctx, pb_output* out) {
  const crash_log_writer* w = ctx->writer;
  uint64_t n = 0;
  uint32_t pid = static_cast<uint32_t>(w->process_id);
  uint32_t parent = static_cast<uint32_t>(w->parent_process_id);
  uint64_t start = static_cast<uint64_t>(w->process_start_time);
  // Names and paths that could not be found at preparation are null, and their fields are left
  // out.
  if (w->process_name != nullptr) n += pb_field_write(out, process::process_name, pb_string, w->process_name);
  n += pb_field_write(out, process::process_id, pb_uint32, &pid);
  if (w->process_path != nullptr) n += pb_field_write(out, process::process_path, pb_string, w->process_path);
  if (w->parent_process_name != nullptr) {
    n += pb_field_write(out, process::parent_process_name, pb_string, w->parent_process_name);
  }
  n += pb_field_write(out, process::parent_process_id, pb_uint32, &parent);
  n += pb_field_write(out, process::native, pb_bool, &w->native);
  n += pb_field_write(out, process::start_time, pb_uint64, &start);
  return n;
}

// ---- stack frames ----

void copy_hit(symbol_hit* to, const symbol_hit* from) {
  to->found = from->found;
  to->start = from->start;
  // Copies only up to the terminating zero and not the whole array, as this runs for every cached
  // frame.
  size_t n = 0;
  if (from->found) {
    for (; n < kSymbolNameMax && from->name[n] != 0; ++n) to->name[n] = from->name[n];
  }
  to->name[n] = 0;
}

// Fills hit with the symbol covering address, or leaves found false when symbolication is off, no
// image holds the address or no symbol is known. Frames are looked up for sizing and again for
// writing, which is why results are cached.
void look_up_symbol(writer_context* ctx, uint64_t address, symbol_hit* hit) {
  hit->found = false;
  hit->name[0] = 0;
  uint32_t strategy = ctx->writer->symbolication_strategy;
  if (strategy == 0 || ctx->images == nullptr) return;
  symbol_cache* cache = ctx->writer->symbols;
  symbol_cache::entry* e = nullptr;
  if (cache != nullptr) {
    // The multiplication spreads the address over the upper bits, from which one of the 512 slots
    // is picked. Each address has a single slot, and a collision simply replaces the older entry.
    uint64_t h = address * 0x9E3779B97F4A7C15ull;
    e = &cache->entries[(h >> 32) % symbol_cache::kEntries];
    // Both must match: the slot may hold another address, or the same address from an earlier
    // report.
    if (e->generation == cache->generation && e->address == address) {
      copy_hit(hit, &e->hit);
      return;
    }
  }
  image_record* image = image_list_image_for_address(ctx->images, address);
  if (image != nullptr) symbol_lookup(image, strategy, &ctx->symbols, address, take_symbol, hit);
  // A failed lookup is stored too, so an address without a symbol is not searched for again in
  // this report unless its slot is reused.
  if (e != nullptr) {
    e->generation = cache->generation;
    e->address = address;
    copy_hit(&e->hit, hit);
  }
}

uint64_t symbol_body(pb_output* out, const symbol_hit* hit) {
  return pb_field_write(out, symbol::name, pb_string, hit->name) +
         pb_field_write(out, symbol::start_address, pb_uint64, &hit->start);
}

// The symbol message is left out entirely when nothing was found; the frame then has just its pc.
uint64_t frame_body(pb_output* out, uint64_t pc, const symbol_hit* hit) {
  uint64_t n = pb_field_write(out, frame::pc, pb_uint64, &pc);
  if (hit->found) {
    uint64_t length = symbol_body(nullptr, hit);
    n += pb_field_write(out, frame::symbol, pb_message, &length) + length;
    if (out != nullptr) symbol_body(out, hit);
  }
  return n;
}

// One frame record as field `field`: pc, and the symbol found at lookup.
uint64_t frame_record(writer_context* ctx, pb_output* out, uint32_t field, uint64_t pc, uint64_t lookup) {
  // One lookup serves both the sizing and the writing below, so the two cannot disagree about the
  // symbol.
  symbol_hit hit;
  look_up_symbol(ctx, lookup, &hit);
  uint64_t length = frame_body(nullptr, pc, &hit);
  uint64_t n = pb_field_write(out, field, pb_message, &length);
  if (out != nullptr) frame_body(out, pc, &hit);
  return n + length;
}

// One message per register of the cursor's current frame. thread_body calls it before stepping on,
// so these are the registers of the innermost frame.
uint64_t register_records(pb_output* out, const frame_cursor* cursor) {
  uint64_t n = 0;
  uint32_t count = frame_cursor_get_regcount(cursor);
  for (uint32_t i = 0; i < count; ++i) {
    const char* name = or_empty(frame_cursor_get_regname(cursor, i));
    uint64_t value = 0;
    // A register that cannot be read is written as 0, which a reader cannot tell from a real zero.
    if (frame_cursor_get_reg(cursor, i, &value) != frame_success) value = 0;
    uint64_t length = pb_field_write(nullptr, register_value::name, pb_string, name) +
                      pb_field_write(nullptr, register_value::value, pb_uint64, &value);
    n += pb_field_write(out, thread::registers, pb_message, &length) + length;
    if (out != nullptr) {
      pb_field_write(out, register_value::name, pb_string, name);
      pb_field_write(out, register_value::value, pb_uint64, &value);
    }
  }
  return n;
}

// ---- threads ----

uint32_t thread_count(const writer_context* ctx) {
  // Without a suspension the writing thread is the only one that can be walked.
  return ctx->suspension != nullptr ? thread_suspension_count(ctx->suspension) : 1;
}

// The index-th thread; false when it is not written (the writing thread
// without registers).
bool thread_at(const writer_context* ctx, uint32_t index, thread_ref* ref) {
  if (ctx->suspension == nullptr) {
    *ref = {ctx->self, nullptr, true};
  } else {
    const thread_slot* slot = thread_suspension_slot(ctx->suspension, index);
    // A slot may be empty; callers skip it and go on with the next index.
    if (slot == nullptr) return false;
    *ref = {slot->tid, slot, slot->tid == ctx->self};
  }
  // The writing thread is walked from the registers passed to crash_writer_write_report and not
  // from its slot, so without them there is nothing to start from.
  return !ref->is_self || ctx->self_state != nullptr;
}

// Sizes or writes one thread's body: its number, whether it crashed, the
// crashed thread's registers, and at most `cap` frames. frame_sizes, when
// given, gets each frame record's size added at its depth; base_size the
// size without frames.
uint64_t thread_body(writer_context* ctx, pb_output* out, const thread_ref* t, uint32_t number, uint32_t cap,
                     uint32_t* frame_sizes, uint64_t* base_size) {
  bool crashed = t->tid == ctx->crashed_thread;
  uint64_t n = pb_field_write(out, thread::thread_number, pb_uint32, &number);
  n += pb_field_write(out, thread::crashed, pb_bool, &crashed);
  // Set here as well as below, so that it holds a value when the cursor cannot be started or has
  // no first frame.
  if (base_size != nullptr) *base_size = n;
  frame_cursor cursor;
  memory_cache* cache = ctx->writer->cache;
  frame_status st = t->is_self ? frame_cursor_init(&cursor, task_self(), ctx->self_state, ctx->images, cache)
                               : frame_cursor_thread_init(&cursor, task_self(), t->slot, ctx->images, cache);
  // A thread whose stack cannot be walked still appears in the report, with its number and crashed
  // flag.
  if (st != frame_success) return n;
  if (frame_cursor_next(&cursor) == frame_success) {
    // Written before the frames and outside the cap, so the crashed thread keeps its registers
    // even when a size limit removes all its frames.
    if (crashed) n += register_records(out, &cursor);
    if (base_size != nullptr) *base_size = n;
    // The cursor already stands on the first frame, so it is advanced only from i = 1 on. A failed
    // step or an unknown pc ends the thread's frames but keeps those written so far.
    for (uint32_t i = 0; i < cap && i < kMaxReportFrames; ++i) {
      if (i > 0 && frame_cursor_next(&cursor) != frame_success) break;
      uint64_t pc = 0;
      if (frame_cursor_get_reg(&cursor, kRegPC, &pc) != frame_success) break;
      // The recorded pc and the address used to find its symbol may differ: for a return address
      // the call lies before it.
      uint64_t lookup = pc;
      frame_cursor_get_lookup_pc(&cursor, &lookup);
      uint64_t size = frame_record(ctx, out, thread::frames, pc, lookup);
      n += size;
      if (frame_sizes != nullptr) frame_sizes[i] += static_cast<uint32_t>(size);
    }
  }
  frame_cursor_free(&cursor);
  return n;
}

// Walks every thread once and decides how many frames each may keep so that
// `fixed` bytes plus the threads stay within budget.
void plan_threads(writer_context* ctx, thread_plan* plan, uint64_t fixed, uint64_t budget) {
  // The per-depth sums below are accumulated with +=, so they must start at zero.
  safe_memset(plan, 0, sizeof *plan);
  uint64_t overhead = 0;
  uint32_t number = 0;
  uint32_t count = thread_count(ctx);
  for (uint32_t i = 0; i < count; ++i) {
    thread_ref t;
    // Skipped threads take no number, so the written ones are numbered 0, 1, 2 without gaps.
    // threads_section counts in the same way, which makes stored[number] refer to the same thread
    // there.
    if (!thread_at(ctx, i, &t)) continue;
    uint32_t* sizes = t.tid == ctx->crashed_thread ? plan->crashed : plan->other;
    uint64_t base = 0;
    uint64_t body = thread_body(ctx, nullptr, &t, number, kMaxReportFrames, sizes, &base);
    if (number < kStoredSizes) plan->stored[number] = static_cast<uint32_t>(body);
    // The record's length prefix is counted at its full size, which a cut
    // body never exceeds.
    overhead += pb_field_write(nullptr, report::threads, pb_message, &body) + base;
    ++number;
  }
  uint64_t other = 0, crashed = 0;
  for (uint32_t i = 0; i < kMaxReportFrames; ++i) {
    other += plan->other[i];
    crashed += plan->crashed[i];
  }
  // Suppose the other threads' sums at depths 0 to 2 are 90, 60 and 30 bytes and the report is 50
  // over budget. Deeper levels hold 0 and fall away without effect, depth 2 gives 30, depth 1
  // gives 60, and k ends at 1: those threads keep one frame each. The crashed thread is cut only
  // after k has reached 0.
  uint32_t k = kMaxReportFrames, c = kMaxReportFrames;
  // The deepest frames go first, of the other threads before the crashed one's.
  while (k > 0 && fixed + overhead + other + crashed > budget) other -= plan->other[--k];
  while (c > 0 && fixed + overhead + other + crashed > budget) crashed -= plan->crashed[--c];
  plan->other_cap = k;
  plan->crashed_cap = c;
  plan->cut = k < kMaxReportFrames || c < kMaxReportFrames;
}

// Sizes and writes the threads one by one, with the caps of the plan if there is one. A null plan
// means no size limit, and each thread may then have kMaxReportFrames frames.
uint64_t threads_section(writer_context* ctx, pb_output* out, const thread_plan* plan) {
  uint64_t n = 0;
  uint32_t number = 0;
  uint32_t count = thread_count(ctx);
  for (uint32_t i = 0; i < count; ++i) {
    thread_ref t;
    if (!thread_at(ctx, i, &t)) continue;
    uint32_t cap = kMaxReportFrames;
    if (plan != nullptr) cap = t.tid == ctx->crashed_thread ? plan->crashed_cap : plan->other_cap;
    uint64_t body = 0;
    // Stored sizes are those of uncut bodies, so they hold only when nothing was cut. Reusing them
    // saves a second stack walk for the thread.
    if (plan != nullptr && !plan->cut && number < kStoredSizes) {
      body = plan->stored[number];
    } else {
      body = thread_body(ctx, nullptr, &t, number, cap, nullptr, nullptr);
    }
    n += pb_field_write(out, report::threads, pb_message, &body) + body;
    if (out != nullptr) {
      uint64_t before = out->written;
      thread_body(ctx, out, &t, number, cap, nullptr, nullptr);
      // The thread is walked anew for the write. Had its stack or registers changed since the
      // sizing, the length prefix already written would be wrong.
      if (!out->failed && out->written - before != body) ctx->mismatch = true;
    }
    ++number;
  }
  return n;
}

// ---- images ----

uint64_t image_body(pb_output* out, const image_record* im) {
  // Size comes before base address although its field number is higher; protobuf readers accept
  // fields in any order.
  uint64_t n = pb_field_write(out, image::size, pb_uint64, &im->text_size);
  n += pb_field_write(out, image::base_address, pb_uint64, &im->header_address);
  n += pb_field_write(out, image::name, pb_string, or_empty(im->name));
  // An image without a build ID has no uuid field.
  if (im->build_id_length != 0) {
    pb_bytes_value uuid = {im->build_id_length, im->build_id};
    n += pb_field_write(out, image::uuid, pb_bytes, &uuid);
  }
  uint64_t length = processor_body(nullptr, im->cpu_type, im->cpu_subtype);
  n += pb_field_write(out, image::code_type, pb_message, &length) + length;
  if (out != nullptr) processor_body(out, im->cpu_type, im->cpu_subtype);
  return n;
}

uint64_t image_record_field(pb_output* out, const image_record* im) {
  uint64_t length = image_body(nullptr, im);
  uint64_t n = pb_field_write(out, report::binary_images, pb_message, &length);
  if (out != nullptr) image_body(out, im);
  return n + length;
}

// Goes through the whole list for each object of the link map. Images are identified by header
// address, not by name.
bool listed(image_list* images, uint64_t header) {
  for (image_record* im = image_list_next(images, nullptr); im != nullptr; im = image_list_next(images, im)) {
    if (im->header_address == header) return true;
  }
  return false;
}

// The list's images, then every object of the loader's link map that the
// list does not hold yet (loaded since the list was last brought up to date).
uint64_t images_section(writer_context* ctx, pb_output* out) {
  uint64_t n = 0;
  if (ctx->images != nullptr) {
    for (image_record* im = image_list_next(ctx->images, nullptr); im != nullptr;
         im = image_list_next(ctx->images, im)) {
      n += image_record_field(out, im);
    }
  }
  link_map_entry entry;
  // A zeroed entry starts the walk; each call to link_map_next then moves it on to the following
  // object.
  safe_memset(&entry, 0, sizeof entry);
  while (link_map_next(task_self(), &entry) == status_ok) {
    uint64_t header = 0;
    // An object whose header or image data cannot be read is left out, and the walk goes on with
    // the next one.
    if (link_map_header(task_self(), &entry, &header) != status_ok) continue;
    if (ctx->images != nullptr && listed(ctx->images, header)) continue;
    // A temporary record on the stack: the image is written but not added to the list, which stays
    // unchanged during the report.
    image_record record;
    safe_memset(&record, 0, sizeof record);
    char name[1024];
    if (link_map_image_init(&record, task_self(), &entry, name, sizeof name) != status_ok) continue;
    n += image_record_field(out, &record);
    image_record_free(&record);
  }
  return n;
}

// ---- exception and signal ----

uint64_t exception_body(writer_context* ctx, pb_output* out) {
  const auto& e = ctx->writer->uncaught_exception;
  uint64_t n = pb_field_write(out, exception::name, pb_string, or_empty(e.name));
  n += pb_field_write(out, exception::reason, pb_string, or_empty(e.reason));
  // Longer traces lose their outermost addresses, as the array is taken from its start.
  size_t count = e.count < kMaxReportFrames ? e.count : kMaxReportFrames;
  for (size_t i = 0; i < count; ++i) {
    uint64_t pc = e.return_addresses[i];
    // Return addresses: the call is the byte before.
    n += frame_record(ctx, out, exception::frames, pc, pc != 0 ? pc - 1 : 0);
  }
  return n;
}

uint64_t mach_exception_body(writer_context* ctx, pb_output* out) {
  const crash_mach_exception_info* m = ctx->signal->mach_exception;
  uint64_t n = pb_field_write(out, mach_exception::type, pb_uint64, &m->type);
  // A repeated field: the tag is written again for every code, in the order of the array.
  for (uint32_t i = 0; i < m->code_count; ++i) n += pb_field_write(out, mach_exception::codes, pb_uint64, &m->codes[i]);
  return n;
}

uint64_t signal_body(writer_context* ctx, pb_output* out) {
  const crash_signal_info* s = ctx->signal;
  // Declared out here because name and code may point into them until the fields are written.
  number_text name_buffer, code_buffer;
  const char* name = signal_name_for_number(s->signo);
  if (name == nullptr) {
    format_number(s->signo, &name_buffer);
    name = name_buffer.text;
  }
  const char* code = signal_code_name(s->signo, s->code);
  // No row for this pair: a SIGABRT with code -6, for example, is written as "#-6".
  if (code == nullptr) {
    format_number(s->code, &code_buffer);
    code = code_buffer.text;
  }
  uint64_t n = pb_field_write(out, signal::name, pb_string, name);
  n += pb_field_write(out, signal::code, pb_string, code);
  n += pb_field_write(out, signal::address, pb_uint64, &s->address);
  if (s->mach_exception != nullptr) n += embedded(ctx, out, signal::mach_exception, mach_exception_body);
  return n;
}

// Every section but the threads, in the order they are written, sized.
uint64_t fixed_sections_size(writer_context* ctx) {
  // This must add up the same sections as crash_writer_write_report writes. One missing here would
  // make plan_threads leave too little room for it, and the report could run past the limit.
  uint64_t n = sizeof kHeader;
  n += embedded(ctx, nullptr, report::report_info, report_info_body);
  n += embedded(ctx, nullptr, report::system_info, system_info_body);
  n += embedded(ctx, nullptr, report::machine_info, machine_info_body);
  n += embedded(ctx, nullptr, report::application_info, application_info_body);
  n += embedded(ctx, nullptr, report::process_info, process_info_body);
  n += images_section(ctx, nullptr);
  if (ctx->writer->uncaught_exception.has_exception) n += embedded(ctx, nullptr, report::exception, exception_body);
  n += embedded(ctx, nullptr, report::signal, signal_body);
  return n;
}

// ---- preparation ----

char* copy_string(std::string_view text) {
  // Uses the heap, so it belongs to preparation and not to a signal handler. The caller owns the
  // copy; null means the allocation failed.
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = 0;
  return copy;
}

// Turns an empty text into null, which the section functions take as "leave the field out";
// copy_string would give an empty string.
char* copy_if_any(const std::string& text) { return text.empty() ? nullptr : copy_string(text); }

}  // namespace

const char* signal_name_for_number(int32_t signo) {
  // The first match wins, which matters where two names share a number: SIGIOT equals SIGABRT on
  // Linux, so 6 gives "SIGABRT".
  for (const signal_name_row& row : kSignalNames) {
    if (row.signo == signo) return row.name;
  }
  return nullptr;
}

const char* signal_code_name(int32_t signo, int32_t code) {
  for (const signal_code_row& row : kSignalCodes) {
    if (row.signo == signo && row.code == code) return row.name;
  }
  return nullptr;
}

async_status crash_writer_prepare(crash_log_writer* writer, std::string_view application_identifier,
                                  std::string_view application_version, uint32_t symbolication_strategy,
                                  bool user_requested) {
  // Overwrites the pointers without freeing them, so a writer already prepared has to go through
  // crash_writer_dispose first.
  safe_memset(writer, 0, sizeof *writer);
  writer->symbolication_strategy = symbolication_strategy;
  writer->user_requested = user_requested;
  // Drawn once per preparation: reports written by the same writer carry the same UUID.
  platform::UUID uuid = platform::UUID::random();
  std::memcpy(writer->report_uuid, uuid.bytes().data(), sizeof writer->report_uuid);

  writer->os_version = copy_string(platform::Device::current().systemVersion);
  writer->os_build = sysctl_string_copy("kern.osversion");
  writer->model = sysctl_string_copy("hw.machine");
  // Each value that cannot be read leaves its field at the 0 set above.
  int32_t value = 0;
  if (sysctl_int32("hw.cputype", &value)) writer->cpu_type = static_cast<uint32_t>(value);
  if (sysctl_int32("hw.cpusubtype", &value)) writer->cpu_subtype = static_cast<uint32_t>(value);
  if (sysctl_int32("hw.physicalcpu_max", &value)) writer->processor_count = static_cast<uint32_t>(value);
  if (sysctl_int32("hw.logicalcpu_max", &value)) writer->logical_processor_count = static_cast<uint32_t>(value);

  writer->application_identifier = copy_string(application_identifier);
  writer->application_version = copy_string(application_version);

  writer->data_path = copy_if_any(platform::Sandbox::home());
  writer->suspension = thread_suspension_shared();
  writer->cache = memory_cache_create();
  writer->owns_cache = writer->cache != nullptr;
  // Mapped ahead of the crash, because the cache is too large for a signal handler's stack. If the
  // mapping fails, symbols stays null and lookups go uncached.
  void* symbols = mmap(nullptr, sizeof(symbol_cache), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (symbols != MAP_FAILED) {
    writer->symbols = static_cast<symbol_cache*>(symbols);
    writer->symbols->generation = 1;  // the mapping is zeroed: no entry holds
  }

  // Failing to find the own process is reported to the caller, but the rest of the writer is
  // filled in and still has to be disposed of.
  async_status status = status_ok;
  std::optional<platform::ProcessRecord> self = platform::ProcessInfo::current();
  if (self) {
    writer->process_name = copy_if_any(self->name);
    writer->process_id = self->processID;
    writer->process_path = copy_if_any(platform::ProcessInfo::executablePath());
    writer->process_start_time = self->startSeconds;
    writer->parent_process_id = self->parentProcessID;
    if (std::optional<platform::ProcessRecord> parent = platform::ProcessInfo::record(self->parentProcessID)) {
      writer->parent_process_name = copy_if_any(parent->name);
    }
    // Only a value of 0 that was actually read means not native; when the query fails, the process
    // counts as native.
    int32_t native = 1;
    writer->native = !(sysctl_int32("sysctl.proc_native", &native) && native == 0);
  } else {
    status = status_invalid_argument;
  }
  // Another thread sees the writer through the signal handlers' registration,
  // which follows; a handler on this thread must see the stores done.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return status;
}

void cxcrash_log_writer_set_exception(crash_log_writer* writer, std::string_view name, std::string_view reason,
                                      std::span<const uint64_t> return_addresses) {
  auto& e = writer->uncaught_exception;
  // Only the first exception is kept. Debug builds stop at a second one, release builds ignore it.
  assert(!e.has_exception && "writer->uncaught_exception.has_exception == false");
  if (e.has_exception) return;
  e.name = copy_string(name);
  e.reason = copy_string(reason);
  if (!return_addresses.empty()) {
    e.return_addresses = static_cast<uint64_t*>(std::malloc(return_addresses.size() * sizeof(uint64_t)));
    // Without memory for the addresses count stays 0, and the exception is written with its name
    // and reason but no frames.
    if (e.return_addresses != nullptr) {
      std::memcpy(e.return_addresses, return_addresses.data(), return_addresses.size() * sizeof(uint64_t));
      e.count = return_addresses.size();
    }
  }
  // Set even when a copy failed; null texts are then written as empty strings.
  e.has_exception = true;
  // Read by the abort's signal handler on this same thread.
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

async_status crash_writer_write_report(crash_log_writer* writer, pid_t crashed_thread, image_list* images,
                                       buffered_file* file, const crash_signal_info* signal,
                                       const thread_state* current_thread_state) {
  // This can run in a signal handler, and the interrupted code may be about to look at errno, so
  // both ways out restore it.
  int saved_errno = errno;
  writer_context ctx;
  ctx.writer = writer;
  ctx.images = images;
  ctx.signal = signal;
  ctx.crashed_thread = crashed_thread;
  ctx.self = current_thread_port();
  ctx.self_state = current_thread_state;
  ctx.suspension = writer->suspension;
  ctx.mismatch = false;

  // Comes first so that stacks and images hold still while they are read. Code added below must
  // not wait for a lock such as malloc's: its holder may be suspended, and the process would hang.
  if (ctx.suspension != nullptr) thread_suspend_all(ctx.suspension, kDefaultSuspendTimeoutNs);
  async_status status = objc_cache_init(&ctx.symbols);
  // Nothing has been written at this point, but the threads must run again before returning.
  if (status != status_ok) {
    if (ctx.suspension != nullptr) thread_resume_all(ctx.suspension);
    errno = saved_errno;
    return status;
  }
  // Memory cached for an earlier report may have changed since.
  if (writer->cache != nullptr) memory_cache_clear(writer->cache);
  if (writer->symbols != nullptr) ++writer->symbols->generation;  // forgets the last report's symbols
  // Brackets all use of the list and is undone below; an early return added in between would have
  // to undo it too.
  if (images != nullptr) image_list_set_reading(images, true);

  ctx.facts.timestamp = read_clock();
  ctx.facts.memory_usage = read_memory_usage();
  ctx.facts.free_disk_space = read_free_disk_space(writer->data_path);

  // With a size limit, the threads are walked once first to see what fits.
  thread_plan plan;
  thread_plan* planned = nullptr;
  // A limit of 0 means none, which saves the extra walk over all threads.
  if (file->limit != 0) {
    // What the file already holds counts against the limit. With no room left the budget is 0 and
    // both caps fall to 0: only frames are cut, the other sections are still attempted in full.
    uint64_t budget = file->limit > file->total ? file->limit - file->total : 0;
    plan_threads(&ctx, &plan, fixed_sections_size(&ctx), budget);
    planned = &plan;
  }

  // Write errors are collected in out.failed and checked once at the end, so the sections run on
  // after one and the cleanup is reached in every case.
  pb_output out = {file, false, 0};
  pb_output_append(&out, kHeader, sizeof kHeader);
  embedded(&ctx, &out, report::report_info, report_info_body);
  embedded(&ctx, &out, report::system_info, system_info_body);
  embedded(&ctx, &out, report::machine_info, machine_info_body);
  embedded(&ctx, &out, report::application_info, application_info_body);
  embedded(&ctx, &out, report::process_info, process_info_body);
  threads_section(&ctx, &out, planned);
  images_section(&ctx, &out);
  if (writer->uncaught_exception.has_exception) embedded(&ctx, &out, report::exception, exception_body);
  embedded(&ctx, &out, report::signal, signal_body);

  // Undone in the reverse order of the setup, with the threads resumed last.
  if (images != nullptr) image_list_set_reading(images, false);
  objc_cache_free(&ctx.symbols);
  if (ctx.suspension != nullptr) thread_resume_all(ctx.suspension);
  errno = saved_errno;
  // Checked before the mismatch, as the failed output is the underlying cause when both are set.
  if (out.failed) return status_output_error;
  if (ctx.mismatch) return status_internal;
  return status_ok;
}

// The writer holds nothing open between reports, so there is nothing to close; its memory is
// released by crash_writer_dispose.
async_status crash_writer_close(crash_log_writer*) { return status_ok; }

// Frees what preparation and cxcrash_log_writer_set_exception allocated. Must not run while a
// signal handler can still reach the writer. The suspension is shared, so only the pointer to it
// is dropped.
void crash_writer_dispose(crash_log_writer* writer) {
  std::free(writer->os_version);
  std::free(writer->os_build);
  std::free(writer->model);
  std::free(writer->application_identifier);
  std::free(writer->application_version);
  std::free(writer->process_name);
  std::free(writer->process_path);
  std::free(writer->parent_process_name);
  std::free(writer->data_path);
  if (writer->owns_cache) memory_cache_destroy(writer->cache);
  if (writer->symbols != nullptr) munmap(writer->symbols, sizeof(symbol_cache));
  std::free(writer->uncaught_exception.name);
  std::free(writer->uncaught_exception.reason);
  std::free(writer->uncaught_exception.return_addresses);
  // Clears the freed pointers, so that a second call finds only nulls and does nothing.
  safe_memset(writer, 0, sizeof *writer);
}

}  // namespace cx
