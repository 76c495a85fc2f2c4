// The control methods' own rules, apart from the dispatcher in api.cpp
// (App::handle): which ports devices are told, and how an unknown sender
// becomes a device. Pure functions, so their tables are tested directly.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "model/model.h"
#include "service/records.h"

namespace pw::service {

// How long a device adopted in mode "learn" may present its password.
inline constexpr Duration LearnWindow = std::chrono::hours(24 * 7);

// The ports of the enabled listeners in settings order, and whether every
// one of them requires TLS (true when none is enabled).
struct ListenerPorts {
  std::vector<int64_t> Ports;
  bool RequireTLS = true;
};
ListenerPorts listenerPorts(const model::Settings& settings);

// The device an unknown sender becomes: sender mode "domain", reply to
// the original, enabled, its address as the only network, the request's
// name, type and sender; an empty sender is derived from what the client
// tried (its envelope sender unless that is empty or ends in ".local",
// else its login name when that is an address, else the tenant's default
// sender, which defaultSender reads only when needed). The mode "learn"
// takes over the login name and opens the learn window from now, "noauth"
// allows sending from the address without login.
Result<model::Device> adoptDevice(const model::UnknownSender& unknown, const AdoptRequest& req,
                                  const std::function<std::string()>& defaultSender, TimePoint now);

}  // namespace pw::service
