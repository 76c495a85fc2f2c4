/*
 * Turns a spooled MIME message into a Parsed draft. Parse hands the RawMessage's GLib byte array
 * to a GMime memory stream and builds the message. It reads the subject, the address fields and
 * the importance from the top-level header, then lets a Walker visit the MIME tree depth-first.
 * Leaf parts are decoded through GMime filter streams, transfer decoding first and then charset
 * conversion for text types. Attached messages are written back out as bytes. The first plain HTML
 * and text parts become the bodies; every other part becomes an Attachment, named by filename or,
 * failing that, by defaultName, which falls back to a table read once from /etc/mime.types.
 */
#include "graph/parse.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include "base/text.h"
#include "mimeutil/gmime.h"
#include "mimeutil/header.h"

namespace pw::graph {

namespace {

using mimeutil::GPtr;

// The first field of that name, unfolded (RFC 5322 §2.2.3) and trimmed;
// none when the object has no such field.
std::optional<std::string> HeaderValue(GMimeObject* obj, const char* name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(obj);  // borrowed
  // A part without a header list is treated the same as one without the field.
  GMimeHeader* h = list != nullptr ? g_mime_header_list_get_header(list, name) : nullptr;
  if (h == nullptr) return std::nullopt;
  const char* raw = g_mime_header_get_raw_value(h);
  std::string v;
  // The raw value still holds the folding line breaks; dropping every CR and LF joins the
  // continuation lines, and their leading whitespace becomes the separator, so "a,\r\n b" becomes
  // "a, b".
  for (const char* p = raw != nullptr ? raw : ""; *p != '\0'; ++p)
    if (*p != '\r' && *p != '\n') v += *p;
  return std::string(TrimSpace(v));
}

// A missing field and a field that ParseAddressList rejects both give an empty list, so callers
// cannot tell the two apart.
std::vector<mimeutil::Address> AddressField(GMimeObject* obj, const char* name) {
  auto v = HeaderValue(obj, name);
  if (!v) return {};
  auto list = mimeutil::ParseAddressList(*v);
  return list ? std::move(*list) : std::vector<mimeutil::Address>{};
}

// Strips characters of the set from both ends: "<a@b> " with "<> \t" gives "a@b", and a text made
// only of set characters gives "".
std::string TrimSet(std::string_view s, std::string_view set) {
  size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(set);
  return std::string(s.substr(b, e - b + 1));
}

// The comparison ignores letter case. ASCII is a subset of UTF-8, so these charsets need no
// conversion filter.
bool IsUTF8Compatible(std::string_view charset) {
  std::string c = ToLowerASCII(charset);
  return c == "utf-8" || c == "utf8" || c == "us-ascii" || c == "ascii";
}

// The decoded body of a leaf part, read through the library's decoding
// filters straight into one string.
Result<std::string> DecodePart(GMimePart* part, bool text) {
  // A part without content or without a stream decodes to an empty body rather than failing.
  GMimeDataWrapper* content = g_mime_part_get_content(part);  // borrowed
  if (content == nullptr) return std::string();
  GMimeStream* src = g_mime_data_wrapper_get_stream(content);  // borrowed
  if (src == nullptr) return std::string();
  // Rewinds the content stream so reading starts at its first byte; a stream that cannot be
  // rewound makes the part unreadable.
  if (g_mime_stream_reset(src) != 0) return Fail("Inhalt nicht lesbar");
  // Filters added to this wrapper run in the order they are added, so transfer decoding happens
  // before charset conversion.
  GPtr<GMimeStream> filtered(g_mime_stream_filter_new(src));
  auto* fs = GMIME_STREAM_FILTER(filtered.get());

  GMimeContentEncoding enc = g_mime_data_wrapper_get_encoding(content);
  int64_t size = g_mime_stream_length(src);
  // Only a capacity hint; an unknown or non-positive length reserves nothing.
  size_t expect = size > 0 ? static_cast<size_t>(size) : 0;
  switch (enc) {
    case GMIME_CONTENT_ENCODING_BASE64:
    case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE:
    case GMIME_CONTENT_ENCODING_UUENCODE: {
      // FALSE selects decoding rather than encoding.
      GPtr<GMimeFilter> f(g_mime_filter_basic_new(enc, FALSE));
      g_mime_stream_filter_add(fs, f.get());
      // Base64 yields 3 bytes for every 4 characters. A 1000-byte encoded stream reserves
      // 1000/4*3+3 = 753 bytes; line breaks in the source only make this estimate larger.
      if (enc == GMIME_CONTENT_ENCODING_BASE64) expect = expect / 4 * 3 + 3;
      break;
    }
    default:
      break;  // 7bit, 8bit, binary and unknown encodings: the bytes as they are
  }
  if (text) {
    const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
    if (charset != nullptr && *charset != '\0' && !IsUTF8Compatible(charset)) {
      // An unknown character set has no filter: its bytes stay as they are.
      GPtr<GMimeFilter> f(g_mime_filter_charset_new(charset, "UTF-8"));
      if (f) g_mime_stream_filter_add(fs, f.get());
    }
  }

  std::string out;
  out.reserve(expect);
  std::vector<char> buf(65536);
  for (;;) {
    // A read of 0 bytes that is not at end of stream simply loops and reads again.
    ssize_t n = g_mime_stream_read(filtered.get(), buf.data(), buf.size());
    if (n < 0) return Fail("Lesefehler");
    if (n > 0) {
      out.append(buf.data(), static_cast<size_t>(n));
    } else if (g_mime_stream_eos(filtered.get()) || g_mime_stream_eos(src)) {
      // A filter may hold back bytes until the end; one more read flushes.
      ssize_t rest = g_mime_stream_read(filtered.get(), buf.data(), buf.size());
      // As long as the flush read returns bytes, the loop continues to drain; otherwise the body
      // is complete.
      if (rest > 0) {
        out.append(buf.data(), static_cast<size_t>(rest));
        continue;
      }
      break;
    }
  }
  return out;
}

// An attached message as its bytes.
Result<std::string> MessageBytes(GMimeMessagePart* part) {
  // An attached-message part without a parsed message gives an empty body.
  GMimeMessage* inner = g_mime_message_part_get_message(part);  // borrowed
  if (inner == nullptr) return std::string();
  GPtr<GMimeStream> mem(g_mime_stream_mem_new());
  // Writes the inner message with default format options. The byte array remains owned by the
  // memory stream, so it is copied into the returned string before mem is released.
  if (g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, mem.get()) < 0) return Fail("Lesefehler");
  GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));  // borrowed
  return std::string(reinterpret_cast<const char*>(arr->data), arr->len);
}

// Nesting deeper than this is not a message anyone writes; it ends the walk
// before the recursion can exhaust the stack.
constexpr size_t kMaxDepth = 64;

// Collects into the caller's Parsed. counter_ numbers attachments across the whole walk, starting
// at 1.
class Walker {
 public:
  explicit Walker(Parsed& p) : p_(p) {}

  // path holds the zero-based child indexes from the top, such as {"1","0"} for the first child of
  // the second part, and is used only in error texts. The depth check fails at 65 levels.
  Result<> Visit(GMimeObject* obj, std::vector<std::string>& path) {
    if (path.size() > kMaxDepth) return Fail("Teil " + ListText(path) + " nicht lesbar: zu tief verschachtelt");
    if (GMIME_IS_MULTIPART(obj)) {
      auto* mp = GMIME_MULTIPART(obj);
      // Children are visited in message order; the first failure stops the walk and is returned
      // after path has been restored.
      int n = g_mime_multipart_get_count(mp);
      for (int i = 0; i < n; ++i) {
        path.push_back(std::to_string(i));
        auto r = Visit(g_mime_multipart_get_part(mp, i), path);
        path.pop_back();
        if (!r) return r;
      }
      return Ok();
    }

    // A part without Content-Type field has no media type of its own (the
    // library would report its text/plain default).
    std::string mediaType;
    // The type is taken only when the part has its own field; it is lowercased and carries no
    // parameters.
    if (HeaderValue(obj, "Content-Type")) {
      GMimeContentType* ct = g_mime_object_get_content_type(obj);  // borrowed
      if (ct != nullptr) {
        mimeutil::GString mt(g_mime_content_type_get_mime_type(ct));
        if (mt) mediaType = ToLowerASCII(mt.get());
      }
    }
    const char* disp = g_mime_object_get_disposition(obj);
    const std::string dispType = disp != nullptr ? ToLowerASCII(disp) : "";
    const char* dispName = g_mime_object_get_content_disposition_parameter(obj, "filename");
    const char* ctName = g_mime_object_get_content_type_parameter(obj, "name");
    std::string name = filename(dispName != nullptr ? dispName : "", ctName != nullptr ? ctName : "");

    // An object that is neither a leaf part nor a message part has an empty body.
    Result<std::string> body = std::string();
    if (GMIME_IS_PART(obj)) {
      // A part without a Content-Type field has an empty mediaType and is therefore not converted
      // from its charset.
      body = DecodePart(GMIME_PART(obj), HasPrefix(mediaType, "text/"));
    } else if (GMIME_IS_MESSAGE_PART(obj)) {
      body = MessageBytes(GMIME_MESSAGE_PART(obj));
    }
    if (!body) return Fail(Error::Wrap("Teil " + ListText(path) + " nicht lesbar", body.error()));

    // A file name alone makes the part an attachment, even under an inline disposition.
    const bool attachment = dispType == "attachment" || !name.empty();
    if (!attachment) {
      // Only the first HTML part and the first plain or untyped part fill the bodies; later ones
      // fall through to attachments. An empty first body leaves its slot free for a later part.
      if (mediaType == "text/html" && p_.BodyHTML.empty()) {
        p_.BodyHTML = std::move(*body);
        return Ok();
      }
      if ((mediaType == "text/plain" || mediaType.empty()) && p_.BodyText.empty()) {
        p_.BodyText = std::move(*body);
        return Ok();
      }
    }
    // The counter rises for named attachments too, so an unnamed third attachment is called
    // "Anhang3".
    ++counter_;
    Attachment a;
    a.Name = name.empty() ? defaultName(mediaType, counter_) : name;
    // The Content-Id is stripped of angle brackets and blanks; a part without one gets an empty
    // ID.
    a.ContentID = TrimSet(HeaderValue(obj, "Content-Id").value_or(""), "<> \t");
    // A part counts as inline only when it has a content ID and is not explicitly marked as an
    // attachment.
    a.Inline = !a.ContentID.empty() && dispType != "attachment";
    a.ContentType = mediaType.empty() ? "application/octet-stream" : mediaType;
    a.Data = std::move(*body);
    p_.Attachments.push_back(std::move(a));
    return Ok();
  }

 private:
  Parsed& p_;
  int counter_ = 0;
};

// The system's media-type table: type → extensions with their dots, sorted.
const std::map<std::string, std::vector<std::string>>& MediaTypes() {
  // Built on first use; initialising a function-local static happens only once, even across
  // threads. A missing file gives an empty table.
  static const auto table = [] {
    std::map<std::string, std::vector<std::string>> t;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      // Cuts off comments before the line is split into fields.
      if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      std::istringstream fields(line);
      std::string type, ext;
      if (!(fields >> type)) continue;
      // A type line without extensions still gets an entry, with an empty list, which is why
      // defaultName checks for emptiness. Repeated type lines merge their extensions.
      auto& exts = t[ToLowerASCII(type)];
      while (fields >> ext) exts.push_back("." + ToLowerASCII(ext));
    }
    // Sorting makes front() the alphabetically first extension: ".jpe" sorts before ".jpeg" and
    // ".jpg", which is why defaultName fixes JPEG itself.
    for (auto& [type, exts] : t) std::sort(exts.begin(), exts.end());
    return t;
  }();
  return table;
}

}  // namespace

std::string filename(std::string_view dispositionName, std::string_view contentTypeName) {
  std::string name(dispositionName.empty() ? contentTypeName : dispositionName);
  // Only names containing "=?" go through DecodeWord; if decoding fails, the raw text is kept.
  if (name.find("=?") != std::string::npos) {
    if (auto decoded = mimeutil::DecodeWord(name)) name = std::move(*decoded);
  }
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '\0') continue;
    // Replacing the slashes keeps any directory part out of the name. The result can be empty, in
    // which case the Walker uses defaultName.
    out += (c == '/' || c == '\\') ? '_' : c;
  }
  return std::string(TrimSpace(out));
}

// For example, defaultName("IMAGE/JPEG", 2) gives "Anhang2.jpg", and a type absent from the table
// gives "Anhang2".
std::string defaultName(std::string_view mediaType, int n) {
  std::string type = ToLowerASCII(mediaType);
  std::string ext;
  if (type == "image/jpeg") {
    ext = ".jpg";
  } else if (type == "text/plain") {
    ext = ".txt";
  } else if (type == "message/rfc822") {
    ext = ".eml";
  } else {
    const auto& table = MediaTypes();
    if (auto it = table.find(type); it != table.end() && !it->second.empty()) ext = it->second.front();
  }
  return "Anhang" + std::to_string(n) + ext;
}

// The buffer is a GLib byte array: the memory stream takes it over
// without copying.
struct RawMessage::Buffer {
  // Null once Parse has handed the array to a stream.
  GByteArray* array;
};

// Every RawMessage starts with its own empty array.
RawMessage::RawMessage() : buf_(new Buffer{g_byte_array_new()}) {}
RawMessage::RawMessage(std::string_view data) : RawMessage() {
  Append(data.data(), data.size());
}
RawMessage::~RawMessage() {
  // Covers both a moved-from object (null buf_) and one whose array Parse took over (null array).
  if (buf_ != nullptr && buf_->array != nullptr) g_byte_array_unref(buf_->array);
  delete buf_;
}
RawMessage::RawMessage(RawMessage&& other) noexcept : buf_(other.buf_) {
  other.buf_ = nullptr;
}
RawMessage& RawMessage::operator=(RawMessage&& other) noexcept {
  // After the swap, other's destructor releases the buffer this object held.
  std::swap(buf_, other.buf_);  // other frees what this held
  return *this;
}
void RawMessage::Reserve(size_t n) {
  // Growing step by step would copy the whole message at every doubling.
  if (n > buf_->array->len) {
    guint len = buf_->array->len;
    g_byte_array_set_size(buf_->array, static_cast<guint>(n));
    g_byte_array_set_size(buf_->array, len);
  }
}
void RawMessage::Append(const char* data, size_t n) {
  g_byte_array_append(buf_->array, reinterpret_cast<const guint8*>(data), static_cast<guint>(n));
}
std::string_view RawMessage::View() const {
  // A moved-from object, a handed-over buffer and an empty buffer all give an empty view.
  if (buf_ == nullptr || buf_->array == nullptr || buf_->array->len == 0) return {};
  return {reinterpret_cast<const char*>(buf_->array->data), buf_->array->len};
}

// Taking raw by value moves the caller's buffer in, so the bytes exist only once.
Result<Parsed> Parse(RawMessage raw) {
  // GMime must be initialised before any of its calls.
  mimeutil::EnsureInit();
  // A moved-from argument is replaced by an empty buffer, which then fails below as "no message".
  if (raw.buf_ == nullptr) raw = RawMessage();
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(raw.buf_->array));  // owns the array now
  // The stream now owns the array. Clearing the pointer keeps raw's destructor from releasing it a
  // second time.
  raw.buf_->array = nullptr;
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GPtr<GMimeMessage> msg(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!msg) return Fail(Error::Wrap("MIME-Nachricht nicht lesbar", Error("keine Nachricht erkannt")));

  Parsed p;
  GMimeObject* top = GMIME_OBJECT(msg.get());
  if (const char* subject = g_mime_message_get_subject(msg.get())) p.Subject = subject;
  p.To = AddressField(top, "To");
  p.Cc = AddressField(top, "Cc");
  p.ReplyTo = AddressField(top, "Reply-To");
  // Both fields read as one text, so a message carrying both matches none
  // of the values.
  std::string importance =
      ToLowerASCII(HeaderValue(top, "Importance").value_or("") + HeaderValue(top, "X-Priority").value_or(""));
  // For example, "Importance: High" or "X-Priority: 2" give "high", and "X-Priority: 3" gives an
  // empty importance.
  if (importance == "1" || importance == "2" || importance == "high" || importance == "1 (highest)")
    p.Importance = "high";

  // A message without a MIME body leaves both bodies empty and has no attachments.
  if (GMimeObject* body = g_mime_message_get_mime_part(msg.get())) {  // borrowed
    Walker walker(p);
    std::vector<std::string> path;
    if (auto r = walker.Visit(body, path); !r) return Fail(r.error());
  }
  return p;
}

}  // namespace pw::graph
