// The intake's side of an SMTP connection: who is sending (login with a
// device's user name and password, or a device recognised by the client's
// address), whether it may (transport security, networks, sender policy,
// size, rate), and what becomes of the message (header rewrite, spool
// file, queue row and mail-log row). Every refusal is answered with a
// precise reply and, for policy refusals, recorded in the mail log.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "applog/logger.h"
#include "bans/bans.h"
#include "base/clock.h"
#include "model/model.h"
#include "queue/spool.h"
#include "smtpd/server.h"
#include "store/store.h"
#include "tlsutil/manager.h"

namespace pw::smtpd {

// What the intake works with, given by the service core.
struct IntakeConfig {
  store::Store* Store = nullptr;
  const queue::Spool* Spool = nullptr;
  std::function<void()> OnEnqueue;  // wakes the queue worker; may be absent
  std::shared_ptr<const applog::Logger> Log;
  const tlsutil::Manager* TLS = nullptr;  // absent: no STARTTLS
  bans::BanList* Bans = nullptr;          // absent: nobody banned, failures not counted
  bans::RateLimiter* Rate = nullptr;      // absent: a limiter of the server's own
  const Clock* clock = &SystemClock::Instance();
  // Client waits and writes; tests shorten them.
  std::chrono::milliseconds ReadTimeout = std::chrono::minutes(5);
  std::chrono::milliseconds WriteTimeout = std::chrono::minutes(5);
};

// The intake server with its sessions.
std::unique_ptr<Server> New(IntakeConfig cfg);

}  // namespace pw::smtpd
