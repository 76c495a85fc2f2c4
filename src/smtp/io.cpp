#include "smtp/io.h"

namespace pw::smtp {

Result<size_t> ConnReader::Read(char* buf, size_t n) {
  conn_.SetReadDeadline(std::chrono::steady_clock::now() + timeout_);
  return conn_.Read(buf, n);
}

Result<> ConnWriter::Write(std::string_view data) {
  conn_.SetWriteDeadline(std::chrono::steady_clock::now() + timeout_);
  return conn_.Write(data);
}

LineReader::LineReader(Reader& src, size_t maxLine, size_t bufferSize)
    : src_(src), maxLine_(maxLine), bufferSize_(bufferSize), buf_(std::make_unique<BufferedReader>(src, bufferSize)) {}

void LineReader::Discard() {
  buf_ = std::make_unique<BufferedReader>(src_, bufferSize_);
}

Result<std::string> LineReader::ReadLine() {
  std::string line;
  // Room for the longest allowed line and its CRLF; anything beyond that
  // is over-long whatever follows.
  const size_t max = maxLine_ + 2;
  auto got = buf_->ReadUntil('\n', line, max);
  if (!got) return Fail(got.error());
  if (line.empty() || line.back() != '\n') {
    if (*got < max) return Fail(ErrEOF);
    // Over-long: skip to the line end, keeping only one piece at a time.
    for (;;) {
      std::string piece;
      auto skipped = buf_->ReadUntil('\n', piece, bufferSize_);
      if (!skipped) return Fail(skipped.error());
      if (*skipped == 0) return Fail(ErrEOF);
      if (piece.back() == '\n') return Fail(ErrLineTooLong);
    }
  }
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > maxLine_) return Fail(ErrLineTooLong);
  return line;
}

}  // namespace pw::smtp
