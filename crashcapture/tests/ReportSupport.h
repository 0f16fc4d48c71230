#pragma once
// Helpers of the report tests: live reports of this process written by the
// crash-time writer, and a small independent protobuf encoder for crafted
// reports.

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crashcapture/CrashLogWriter.h"
#include "crashcapture/ImageList.h"
#include "crashcapture/SymbolLookup.h"

namespace crashtest {

/// The process's image list, brought up to date on every call.
inline cx::image_list* reportImages() {
  static cx::image_list* list = [] {
    auto* l = new cx::image_list;
    cx::image_list_init(l, cx::task_self());
    return l;
  }();
  cx::image_list_sync(list);
  return list;
}

struct WrittenReport {
  cx::async_status status = cx::status_unknown;
  std::string bytes;
};

/// Reads everything from the start of fd.
inline std::string readAll(int fd) {
  std::string out;
  char buffer[65536];
  off_t at = 0;
  for (;;) {
    ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

/// Reads a pipe to its end.
inline std::string readAllStream(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

struct LiveWrite {
  cx::crash_log_writer* writer;
  cx::buffered_file* file;
  const cx::crash_signal_info* signal;
  cx::image_list* images;
  cx::async_status status;
};

inline int writeFromCapture(cx::thread_state* state, void* context) {
  auto* w = static_cast<LiveWrite*>(context);
  w->status = cx::crash_writer_write_report(w->writer, cx::current_thread_port(), w->images, w->file, w->signal, state);
  return 0;
}

/// A live report of this process as the reporter writes one: the calling
/// thread is the crashed one, with the registers of this call; the signal
/// SIGTRAP, TRAP_TRACE, unless another is given.
__attribute__((noinline)) inline WrittenReport writeLiveReport(cx::crash_log_writer* writer,
                                                               uint64_t limit = cx::kCrashReportSizeLimit,
                                                               const cx::crash_signal_info* signal = nullptr) {
  cx::image_list* images = reportImages();
  cx::crash_signal_info trap = {SIGTRAP, TRAP_TRACE, reinterpret_cast<uint64_t>(__builtin_return_address(0)), nullptr};
  int fd = memfd_create("report", MFD_CLOEXEC);
  cx::buffered_file file;
  cx::buffered_file_init(&file, fd, limit);
  LiveWrite w = {writer, &file, signal != nullptr ? signal : &trap, images, cx::status_unknown};
  cx::capture_current_thread_state(writeFromCapture, &w);
  cx::crash_writer_close(writer);
  WrittenReport report;
  report.status = w.status;
  if (!cx::buffered_file_flush(&file) && report.status == cx::status_ok) report.status = cx::status_internal;
  report.bytes = readAll(fd);
  close(fd);
  return report;
}

/// A protobuf message built field by field, independently of the writer's
/// encoder, for crafted reports.
class Proto {
 public:
  Proto& varint(uint32_t field, uint64_t value) {
    tag(field, 0);
    put(value);
    return *this;
  }
  Proto& bytes(uint32_t field, std::string_view value) {
    tag(field, 2);
    put(value.size());
    bytes_.append(value);
    return *this;
  }
  Proto& message(uint32_t field, const Proto& body) { return bytes(field, body.bytes_); }
  /// Raw bytes, as they are.
  Proto& raw(std::string_view value) {
    bytes_.append(value);
    return *this;
  }
  const std::string& str() const { return bytes_; }
  /// The file: header, version byte and this message.
  std::string file(uint8_t version = 1) const { return std::string("cxcrash") + static_cast<char>(version) + bytes_; }

 private:
  void tag(uint32_t field, uint32_t wire) { put((uint64_t{field} << 3) | wire); }
  void put(uint64_t v) {
    while (v >= 0x80) {
      bytes_ += static_cast<char>(v | 0x80);
      v >>= 7;
    }
    bytes_ += static_cast<char>(v);
  }
  std::string bytes_;
};

}  // namespace crashtest

#include <fstream>
#include <memory>

#include "Helpers.h"
#include "testsupport/TempDir.h"

namespace crashtest {

/// One field of protoc's text output: a value, or a message's fields.
struct TextNode {
  std::string name;
  std::string value;
  std::vector<TextNode> children;

  std::vector<const TextNode*> all(std::string_view field) const {
    std::vector<const TextNode*> out;
    for (const TextNode& c : children) {
      if (c.name == field) out.push_back(&c);
    }
    return out;
  }
  const TextNode* child(std::string_view field) const {
    for (const TextNode& c : children) {
      if (c.name == field) return &c;
    }
    return nullptr;
  }
  std::string get(std::string_view field) const {
    const TextNode* c = child(field);
    return c ? c->value : std::string();
  }
  uint64_t number(std::string_view field) const { return std::stoull(get(field)); }
};

/// A string literal of protoc's text output, unescaped.
inline std::string unescapeText(std::string_view quoted) {
  std::string out;
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    char c = quoted[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    char e = quoted[++i];
    if (e >= '0' && e <= '7') {
      int v = 0;
      for (int k = 0; k < 3 && i < quoted.size() && quoted[i] >= '0' && quoted[i] <= '7'; ++k, ++i)
        v = v * 8 + (quoted[i] - '0');
      --i;
      out += static_cast<char>(v);
    } else if (e == 'n') {
      out += '\n';
    } else if (e == 't') {
      out += '\t';
    } else if (e == 'r') {
      out += '\r';
    } else {
      out += e;
    }
  }
  return out;
}

/// protoc's text output (--decode or --decode_raw) as a tree.
inline TextNode parseTextFormat(const std::string& text) {
  TextNode root;
  std::vector<TextNode*> stack{&root};
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty()) continue;
    if (line == "}") {
      if (stack.size() > 1) stack.pop_back();
      continue;
    }
    if (line.size() > 2 && line.substr(line.size() - 2) == " {") {
      stack.back()->children.push_back({std::string(line.substr(0, line.size() - 2)), "", {}});
      stack.push_back(&stack.back()->children.back());
      continue;
    }
    size_t colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 2);
    stack.back()->children.push_back(
        {std::string(line.substr(0, colon)), value.front() == '"' ? unescapeText(value) : std::string(value), {}});
  }
  return root;
}

/// protoc's reading of a report file's message (after the 8-byte header):
/// with the schema, or raw (field numbers in wire order).
inline TextNode protocDecode(const std::string& file, bool raw) {
  testsupport::TempDir dir("crash-report");
  std::string path = dir.file("body").string();
  std::ofstream(path, std::ios::binary).write(file.data() + 8, static_cast<std::streamsize>(file.size() - 8));
  std::string command = std::string(YS_PROTOC) +
                        (raw ? std::string(" --decode_raw")
                             : " --decode=cxcrash.CrashReport -I" CRASHCAPTURE_PROTO_DIR " CrashReport.proto") +
                        " < " + path + " 2>&1";
  return parseTextFormat(run(command));
}

/// Crafted records: a processor of the Mach encoding, a stack frame (with a
/// symbol).
inline Proto processor(uint64_t type, uint64_t subtype) {
  return Proto().varint(1, 1).varint(2, type).varint(3, subtype);
}
inline Proto frame(uint64_t pc) { return Proto().varint(3, pc); }
inline Proto frame(uint64_t pc, std::string_view symbol, uint64_t start) {
  return Proto().varint(3, pc).message(6, Proto().bytes(1, symbol).varint(2, start));
}

/// The bytes of a string, for the decoder.
inline std::span<const uint8_t> spanOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

/// The small real report of crashcapture_report_child, made once per run.
inline const std::string& childReport() {
  static const std::string report = run(CRASHCAPTURE_REPORT_CHILD);
  return report;
}

}  // namespace crashtest
