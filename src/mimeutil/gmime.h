// RAII over the MIME library (GMime 3). Everything that parses or writes
// message headers, addresses or bodies goes through this module, so the SMTP
// intake, the device validation and the Graph conversion read mail the same
// way. Call sites never see a raw GObject without an owner.
#pragma once

#include <gmime/gmime.h>

#include <memory>

namespace pw::mimeutil {

// Initialises the library once per process (thread-safe, idempotent).
void EnsureInit();

struct GObjectUnref {
  void operator()(void* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
// Owns one reference of a GObject (GMimeMessage, GMimeStream, InternetAddressList…).
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct ParserOptionsFree {
  void operator()(GMimeParserOptions* p) const {
    if (p != nullptr) g_mime_parser_options_free(p);
  }
};
using ParserOptionsPtr = std::unique_ptr<GMimeParserOptions, ParserOptionsFree>;

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
// Owns a string the library returned for the caller to free.
using GString = std::unique_ptr<char, GFreeDeleter>;

// Parser options that record whether the parser had to guess or skip
// anything (its warning callback), so a partial parse is detectable.
class StrictOptions {
 public:
  StrictOptions();
  [[nodiscard]] GMimeParserOptions* get() const { return options_.get(); }
  [[nodiscard]] bool Warned() const { return warnings_ > 0; }
  void Reset() { warnings_ = 0; }

 private:
  static void OnWarning(gint64 offset, GMimeParserWarning code, const gchar* item, gpointer self);
  ParserOptionsPtr options_;
  int warnings_ = 0;
};

}  // namespace pw::mimeutil
