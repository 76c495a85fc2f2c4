// The fake sign-in and Graph service with a Graph client pointed at it,
// trusted through POSTWERFT_CA_FILE, plus helpers that build messages.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_graph.h"
#include "graph/client.h"
#include "graph/token.h"
#include "smtp/base64.h"
#include "support/env.h"
#include "support/memory_sink.h"
#include "support/tempdir.h"
#include "upstream/upstream_fixture.h"

namespace pw::graph {

using testing::ScopedEnv;

using namespace std::chrono_literals;

inline constexpr const char* kSecret = "Zq8~sEcReT.value-4711";
inline constexpr const char* kTenant = "contoso.example";

inline model::Tenant GraphTenant(const fakes::FakeGraphOptions& o, const std::string& auth = "secret") {
  model::Tenant t;
  t.ID = 1;
  t.Driver = "graph";
  t.TenantID = o.tenant;
  t.ClientID = o.clientID;
  t.AuthType = auth;
  return t;
}

class GraphTest : public ::testing::Test {
 protected:
  // Starts the fake (secret sign-in unless options say otherwise) and a
  // client with a debug logger and a recording sleep.
  void Start(fakes::FakeGraphOptions o = {}) {
    // A previous round's client goes before its server, and its CA setting
    // with it.
    client_.reset();
    tokens_.reset();
    fake_.reset();
    caEnv_.reset();
    if (o.clientSecret.empty() && o.certPEM.empty()) o.clientSecret = kSecret;
    options_ = o;
    fake_ = std::make_unique<fakes::FakeGraph>(o);
    caFile_ = dir_ / "ca.pem";
    std::ofstream(caFile_) << fake_->caPEM();
    caEnv_ = std::make_unique<ScopedEnv>("POSTWERFT_CA_FILE", o.plainHTTP ? "" : caFile_);
    if (o.clientSecret.empty()) return;  // the test signs in by certificate itself
    model::TenantSecrets secrets;
    secrets.ClientSecret = o.clientSecret;
    MakeClient(secrets, "secret");
  }

  void MakeClient(const model::TenantSecrets& secrets, const std::string& auth) {
    TokenOptions to;
    to.Authority = fake_->authority();
    to.Log = logger_;
    auto tokens = NewTokenSource(GraphTenant(options_, auth), secrets, to);
    ASSERT_TRUE(tokens) << tokens.error().Message();
    tokens_ = *tokens;
    auto http = HTTPClient::New(30s);
    auto upload = HTTPClient::New(30s);
    ASSERT_TRUE(http && upload);
    client_ = std::make_shared<Client>(fake_->baseURL(), tokens_, *http, *upload);
    client_->SetLogger(logger_);
    client_->SetSleep([this](const Context& ctx, Duration d) {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
      return !ctx.Done();
    });
  }

  std::vector<Duration> sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

  pw::Result<upstream::Result> Send(const std::string& from, std::vector<std::string> to, std::string raw,
                                    const Context& ctx = Context()) {
    return client_->Send(ctx, pw::testing::MemoryMessage(7, from, std::move(to), std::move(raw)));
  }

  nlohmann::ordered_json OnlyDelivery() {
    auto d = fake_->deliveries();
    EXPECT_EQ(d.size(), 1u) << d.dump();
    EXPECT_EQ(fake_->violations(), nlohmann::ordered_json::array()) << fake_->violations().dump();
    return d.empty() ? nlohmann::ordered_json() : d[0];
  }

  pw::testing::TempDir dir_;
  fakes::FakeGraphOptions options_;
  std::unique_ptr<fakes::FakeGraph> fake_;
  std::string caFile_;
  std::unique_ptr<ScopedEnv> caEnv_;
  std::shared_ptr<pw::testing::MemorySink> sink_ = std::make_shared<pw::testing::MemorySink>();
  std::shared_ptr<applog::Logger> logger_ =
      std::make_shared<applog::Logger>(applog::Level::Debug, std::vector<std::shared_ptr<applog::Sink>>{sink_});
  std::shared_ptr<TokenSource> tokens_;
  std::shared_ptr<Client> client_;
  std::mutex mu_;
  std::vector<Duration> sleeps_;
};

// A message with the given header lines (each without line end) and a
// plain-text body.
inline std::string Mail(const std::vector<std::string>& header, const std::string& body = "Hallo.\r\n") {
  std::string m;
  for (const auto& h : header) m += h + "\r\n";
  return m + "\r\n" + body;
}

// A multipart/mixed message: header lines, then parts given as their own
// header lines and body.
struct MimePart {
  std::vector<std::string> header;
  std::string body;
};
inline std::string Multipart(const std::vector<std::string>& header, const std::vector<MimePart>& parts,
                             const std::string& type = "multipart/mixed") {
  const std::string b = "=-b0undary-4711";
  std::string m;
  for (const auto& h : header) m += h + "\r\n";
  m += "MIME-Version: 1.0\r\nContent-Type: " + type + "; boundary=\"" + b + "\"\r\n\r\n";
  for (const auto& p : parts) {
    m += "--" + b + "\r\n";
    for (const auto& h : p.header) m += h + "\r\n";
    m += "\r\n" + p.body + "\r\n";
  }
  return m + "--" + b + "--\r\n";
}

// Base64 with line breaks every 76 characters, as mail carries it.
inline std::string MailBase64(std::string_view data) {
  std::string b = smtp::Base64Encode(data), out;
  for (size_t i = 0; i < b.size(); i += 76) out += b.substr(i, 76) + "\r\n";
  return out;
}

// Deterministic bytes that do not compress to nothing.
inline std::string Bytes(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace pw::graph
