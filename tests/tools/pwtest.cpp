// Test fixture tool for end-to-end tests: writes devices, the tenant and
// settings straight into a data directory's database with the service's own
// protector, as an administrator would through the control channel. The
// service may be running (the database takes concurrent writers).
//
//   pwtest DATA device-create JSON     prints the created device (with password)
//   pwtest DATA device-update JSON     changes a device (JSON with "id" onto the stored record)
//   pwtest DATA tenant-save JSON       saves tenant 1 (JSON onto the defaults)
//   pwtest DATA smtp-password TEXT     sets tenant 1's upstream SMTP password
//   pwtest DATA settings JSON          saves the settings (JSON onto the defaults)
#include <cstdio>
#include <string>

#include "model/json.h"
#include "platform/machine_protector.h"
#include "platform/paths.h"
#include "store/store.h"

using namespace pw;

namespace {

int Die(const std::string& text) {
  std::fprintf(stderr, "pwtest: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Die("Aufruf: pwtest DATA BEFEHL ARGUMENT");
  platform::Paths paths = platform::ResolvePaths(argv[1]);
  if (auto r = platform::Ensure(paths); !r) return Die(r.error().Message());
  auto protector = platform::NewServiceProtector();
  if (!protector) return Die(protector.error().Message());
  auto st = store::Store::Open(paths.DB, std::shared_ptr<const secret::Protector>(std::move(*protector)));
  if (!st) return Die(st.error().Message());
  store::Store& db = **st;
  Context ctx;
  const std::string cmd = argv[2];
  const std::string arg = argv[3];
  if (cmd == "device-create") {
    model::Device d;
    d.Enabled = true;
    d.ReplyToOriginal = true;
    if (auto r = json::DecodeText(arg, d); !r) return Die(r.error().Message());
    auto created = db.CreateDevice(ctx, d);
    if (!created) return Die(created.error().Message());
    std::printf("%s\n", json::EncodeText(*created).c_str());
  } else if (cmd == "device-update") {
    model::Device d;
    if (auto r = json::DecodeText(arg, d); !r) return Die(r.error().Message());
    auto stored = db.Device(ctx, d.ID);
    if (!stored) return Die(stored.error().Message());
    if (auto r = json::DecodeText(arg, *stored); !r) return Die(r.error().Message());
    if (auto r = db.UpdateDevice(ctx, *stored); !r) return Die(r.error().Message());
  } else if (cmd == "tenant-save") {
    model::Tenant t;
    if (auto r = json::DecodeText(arg, t); !r) return Die(r.error().Message());
    if (auto r = db.SaveTenant(ctx, t); !r) return Die(r.error().Message());
  } else if (cmd == "smtp-password") {
    if (auto r = db.SetSMTPPassword(ctx, 1, arg); !r) return Die(r.error().Message());
  } else if (cmd == "settings") {
    model::Settings s = model::DefaultSettings();
    if (auto r = json::DecodeText(arg, s); !r) return Die(r.error().Message());
    if (auto r = db.SaveSettings(ctx, s); !r) return Die(r.error().Message());
  } else {
    return Die("unbekannter Befehl " + cmd);
  }
  return 0;
}
