// The message data of DATA (RFC 5321 §4.1.1.4, §4.5.2): the server's
// dot-unstuffing reader and the client's dot-stuffing writer. Both stream;
// neither ever holds more than one buffer of the message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "smtp/io.h"

namespace pw::smtp {

// The message was longer than the reader's byte limit.
inline constexpr Sentinel ErrMessageTooLarge{"Nachricht überschreitet die Größengrenze"};

// Reads the message that follows a 354 reply, up to the line "." that ends
// it, and gives back the message with the transparency dots removed. Every
// line end comes out as CRLF (a bare LF is tolerated as a line end, also in
// the final ".", since many devices send one); a lone CR stays data. It
// reads exactly to the end marker, so pipelined commands after it stay in
// the stream.
class DataReader final : public Reader {
 public:
  // maxBytes: the largest message accepted; more gives ErrMessageTooLarge.
  DataReader(BufferedReader& in, int64_t maxBytes);

  // 0 once the end marker was read. After an error (too large, connection
  // lost, ErrEOF) every further call gives the same error.
  Result<size_t> Read(char* buf, size_t n) override;

  // Reads and throws away the rest up to the end marker, so the
  // conversation can go on after a reader stopped early or the message was
  // too large. Fails only when the connection fails.
  Result<> Drain();

  [[nodiscard]] bool TooLarge() const { return tooLarge_; }
  // The connection error that ended the data, if any (not "too large").
  [[nodiscard]] const std::optional<Error>& ConnError() const { return connErr_; }
  // Message bytes handed out so far.
  [[nodiscard]] int64_t Count() const { return count_; }

 private:
  // Fills piece_ with the next part of the message; false at the end marker.
  Result<bool> NextPiece();

  BufferedReader& in_;
  int64_t max_;
  int64_t count_ = 0;
  bool atLineStart_ = true;
  bool lastCR_ = false;  // the previous piece ended in CR (a CRLF split by the piece size)
  bool done_ = false;
  bool tooLarge_ = false;
  std::optional<Error> connErr_;
  std::string piece_;
  size_t piecePos_ = 0;
};

// Writes a message as DATA needs it: line ends made CRLF (a bare LF and a
// lone CR alike, so no receiver can see a line end that another does not),
// a dot doubled at the start of every line, and with Close the final ".".
// Writes go out in pieces of up to 64 KiB.
class DotWriter final : public Writer {
 public:
  explicit DotWriter(Writer& out) : out_(out) {}
  Result<> Write(std::string_view data) override;
  // Ends the last line if it has no line end, writes ".", flushes.
  Result<> Close();

 private:
  Result<> Flush();

  Writer& out_;
  std::string buf_;
  bool atLineStart_ = true;
  bool pendingCR_ = false;
};

}  // namespace pw::smtp
