// Fuzz target for what a client sends on the control socket: the framing
// reader must find the first JSON value or fail within its limits, the
// request decoder must give a request or an error, and whatever it accepts
// must survive being sent again (request and response form) unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/io.h"
#include "ipc/protocol.h"

namespace {

[[noreturn]] void Broken() {
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pw;
  using namespace pw::ipc;
  if (size == 0) return 0;
  // The first byte picks the read size and a limit, so both the chunk
  // boundaries and the size limit are reached with small inputs.
  const size_t step = 1 + data[0] % 17;
  const size_t max = data[0] & 0x80 ? 8 + data[0] % 64 : MaxMessage;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  pw::StringReader in(input, step);
  auto text = ReadMessage(in, max);
  (void)DecodeResponse(input.substr(0, 4096));
  if (!text) return 0;
  if (text->size() > max || input.find(*text) == std::string_view::npos) Broken();

  auto req = DecodeRequest(*text);
  if (!req) return 0;
  const std::string params = json::Dump(req->Params);

  // Sent again, it reads back as itself.
  const std::string wire = EncodeRequest(req->Method, &req->Params);
  StringReader again(wire);
  auto text2 = ReadMessage(again);
  if (!text2) Broken();
  auto req2 = DecodeRequest(*text2);
  if (!req2 || req2->Method != req->Method || json::Dump(req2->Params) != params) Broken();

  // The same value as a result comes back unchanged to the client.
  auto resp = DecodeResponse(EncodeResponse(&req->Params, ""));
  if (!resp || !resp->Result || json::Dump(*resp->Result) != params || !resp->Error.empty()) Broken();
  auto failed = DecodeResponse(EncodeResponse(nullptr, req->Method.empty() ? "x" : req->Method));
  if (!failed || failed->Result || failed->Error != (req->Method.empty() ? "x" : req->Method)) Broken();
  return 0;
}
