/*
 * Streams DATA bodies in both directions. DataReader's NextPiece pulls the message one line, or
 * one 64 KiB piece of a longer line, at a time. It recognises the end marker, removes the
 * transparency dot and normalises line ends. Read hands out the current piece and enforces the
 * size limit as each piece arrives, and Drain skips ahead to the marker. DotWriter does the
 * reverse, collecting stuffed, CRLF-ended output in buf_ and passing it on once it reaches 64 KiB
 * and on Close.
 */
#include "smtp/data.h"

#include <algorithm>
#include <cstring>

namespace pw::smtp {

namespace {
// Used both as the read size and as the write flush threshold; a longer line arrives in several
// pieces, and only its first piece is checked for a dot.
constexpr size_t kPiece = 65536;
}  // namespace

DataReader::DataReader(BufferedReader& in, int64_t maxBytes) : in_(in), max_(maxBytes) {}

Result<bool> DataReader::NextPiece() {
  for (;;) {
    piece_.clear();
    piecePos_ = 0;
    auto got = in_.ReadUntil('\n', piece_, kPiece);
    if (!got) {
      connErr_ = got.error();
      return Fail(got.error());
    }
    if (*got == 0) {
      connErr_ = Error(ErrEOF);
      return Fail(ErrEOF);
    }
    // A piece that continues a long line is never taken as the end marker and never loses a dot.
    bool lineStart = atLineStart_;
    bool endsLine = piece_.back() == '\n';
    if (lineStart && (piece_ == ".\r\n" || piece_ == ".\n")) return false;
    // A piece shorter than the limit without LF means the stream stopped; a full-size piece
    // without LF is just part of a long line.
    if (!endsLine && piece_.size() < kPiece) {
      // The stream ended inside a line.
      connErr_ = Error(ErrEOF);
      return Fail(ErrEOF);
    }
    if (lineStart && piece_[0] == '.') piece_.erase(0, 1);
    if (endsLine) {
      // A piece of only LF cannot see its own CR, so lastCR_ decides; otherwise a CRLF split
      // between pieces would gain a second CR.
      bool hasCR = piece_.size() >= 2 ? piece_[piece_.size() - 2] == '\r' : lastCR_;
      if (!hasCR) piece_.insert(piece_.size() - 1, 1, '\r');
    }
    atLineStart_ = endsLine;
    lastCR_ = !endsLine && piece_.back() == '\r';
    if (!piece_.empty()) return true;
  }
}

Result<size_t> DataReader::Read(char* buf, size_t n) {
  if (tooLarge_) return Fail(ErrMessageTooLarge);
  if (connErr_) return Fail(*connErr_);
  if (n == 0) return size_t{0};
  if (piecePos_ == piece_.size()) {
    if (done_) return size_t{0};
    auto more = NextPiece();
    if (!more) return Fail(more.error());
    if (!*more) {
      done_ = true;
      piece_.clear();
      piecePos_ = 0;
      return size_t{0};
    }
    // Whole pieces are counted as they are fetched, including added CRs and excluding removed
    // dots, so the limit trips before any byte of the offending piece is handed out.
    count_ += static_cast<int64_t>(piece_.size());
    // A negative maximum disables the limit.
    if (max_ >= 0 && count_ > max_) {
      tooLarge_ = true;
      return Fail(ErrMessageTooLarge);
    }
  }
  size_t k = std::min(n, piece_.size() - piecePos_);
  std::memcpy(buf, piece_.data() + piecePos_, k);
  piecePos_ += k;
  return k;
}

Result<> DataReader::Drain() {
  if (connErr_) return Fail(*connErr_);
  // Works even after tooLarge_; the skipped pieces are neither counted nor checked.
  while (!done_) {
    auto more = NextPiece();
    if (!more) return Fail(more.error());
    if (!*more) done_ = true;
  }
  piece_.clear();
  piecePos_ = 0;
  return Ok();
}

Result<> DotWriter::Write(std::string_view data) {
  size_t i = 0;
  while (i < data.size()) {
    char c = data[i];
    if (pendingCR_) {
      // CR LF, or a lone CR: either way one CRLF.
      pendingCR_ = false;
      buf_ += "\r\n";
      atLineStart_ = true;
      if (c == '\n') {
        ++i;
        continue;
      }
    }
    if (c == '\r') {
      pendingCR_ = true;
      ++i;
      continue;
    }
    if (c == '\n') {
      buf_ += "\r\n";
      atLineStart_ = true;
      ++i;
      continue;
    }
    // The check runs once per run of ordinary bytes, and such a run starts with c, so only a
    // line's first dot is doubled.
    if (atLineStart_ && c == '.') buf_ += '.';
    // The ordinary bytes up to the next line end in one go.
    size_t j = i;
    while (j < data.size() && data[j] != '\r' && data[j] != '\n') ++j;
    buf_.append(data.substr(i, j - i));
    atLineStart_ = false;
    i = j;
    // Flushing inside the loop keeps buf_ near one piece even for one large Write.
    if (buf_.size() >= kPiece) {
      if (auto r = Flush(); !r) return r;
    }
  }
  // Smaller remainders wait for the next Write or Close.
  if (buf_.size() >= kPiece) return Flush();
  return Ok();
}

Result<> DotWriter::Close() {
  // A CR at the very end of the data is completed here, before deciding whether the last line
  // still needs ending.
  if (pendingCR_) {
    pendingCR_ = false;
    buf_ += "\r\n";
    atLineStart_ = true;
  }
  // Data ending in "abc" gets "abc\r\n.\r\n"; data already ending in a line end gets only ".\r\n".
  if (!atLineStart_) buf_ += "\r\n";
  buf_ += ".\r\n";
  atLineStart_ = true;
  return Flush();
}

Result<> DotWriter::Flush() {
  if (buf_.empty()) return Ok();
  auto r = out_.Write(buf_);
  // The buffer is cleared even when the write fails.
  buf_.clear();
  return r;
}

}  // namespace pw::smtp
