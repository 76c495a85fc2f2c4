// Byte and line I/O of an SMTP conversation over a net::Conn, shared by the
// server engine and the relay client: readers and writers that set a fresh
// deadline for every call, and a line reader with a bounded line length
// (RFC 5321 §4.5.3.1.4) that survives over-long lines without holding them.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "net/conn.h"

namespace pw::smtp {

// The peer ended the connection (at a line start or in the middle of one).
inline constexpr Sentinel ErrEOF{"Verbindung von der Gegenseite beendet"};
// A line longer than the reader's limit; the line has been consumed.
inline constexpr Sentinel ErrLineTooLong{"Zeile zu lang"};

// Reads from a connection; every read gets the deadline now + timeout, so
// the time-out bounds each wait for the peer, not the whole conversation.
class ConnReader final : public Reader {
 public:
  ConnReader(net::Conn& conn, std::chrono::milliseconds timeout) : conn_(conn), timeout_(timeout) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  net::Conn& conn_;
  std::chrono::milliseconds timeout_;
};

// Writes to a connection; every write gets the deadline now + timeout.
class ConnWriter final : public Writer {
 public:
  ConnWriter(net::Conn& conn, std::chrono::milliseconds timeout) : conn_(conn), timeout_(timeout) {}
  Result<> Write(std::string_view data) override;

 private:
  net::Conn& conn_;
  std::chrono::milliseconds timeout_;
};

// Lines of at most maxLine bytes (line end not counted). CRLF ends a line;
// a bare LF is taken as a line end too, since many devices send one.
class LineReader {
 public:
  LineReader(Reader& src, size_t maxLine, size_t bufferSize = 65536);

  // The next line without its line end. ErrEOF when the stream ends before
  // a line end (a partial last line is dropped). ErrLineTooLong after an
  // over-long line was read to its end in bounded pieces, so the caller can
  // answer it and read on.
  Result<std::string> ReadLine();

  // The buffered stream the lines come from, for a body that follows a
  // command (DATA): what was read ahead is not lost.
  BufferedReader& Stream() { return *buf_; }

  // Forgets everything read ahead. After STARTTLS nothing sent in the
  // clear may be taken as a command of the encrypted session (RFC 3207 §4.2).
  void Discard();

 private:
  Reader& src_;
  size_t maxLine_;
  size_t bufferSize_;
  std::unique_ptr<BufferedReader> buf_;
};

}  // namespace pw::smtp
