// Helpers shared by the store's translation units; not part of the
// module's interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace pw::store::internal {

// A list column (allowed_nets, senders, rcpts) as a JSON array of strings.
std::string EncodeList(const std::vector<std::string>& items);
// Anything but an array of strings (damaged or hand-edited rows) reads as
// the empty list: a bad list must never make a row unreadable.
std::vector<std::string> DecodeList(std::string_view text);

// Local midnight at the start of t's calendar day.
TimePoint StartOfDay(TimePoint t);
// t moved by whole calendar days in the local zone, wall-clock time kept
// (a day across a daylight-saving change has 23 or 25 hours).
TimePoint AddDays(TimePoint t, int64_t days);

}  // namespace pw::store::internal
