// Export and import between two real stores with different protectors (two
// "machines").
#include "configio/configio.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "configio/json.h"
#include "configio/payload.h"
#include "model/json.h"
#include "secret/secret.h"
#include "smtp/base64.h"
#include "support/tempdir.h"
#include "support/tz.h"

namespace pw::configio {
namespace {

using json::Dump;

// Returns an AES-GCM protector keyed with 32 copies of fill, so each fill character stands for one
// machine; stores opened with different fills cannot open each other's sealed values, which the
// first test checks at its end.
std::shared_ptr<const secret::Protector> Machine(char fill) {
  return std::shared_ptr<const secret::Protector>(std::move(*secret::NewAESGCM(std::string(32, fill))));
}

// Opens a store or throws with the store's error message, and hands it the shared manual clock so
// that timestamps it writes follow the fixture's clock instead of system time.
std::unique_ptr<store::Store> OpenStore(const std::string& path, std::shared_ptr<const secret::Protector> p,
                                        const Clock& clock) {
  auto s = store::Store::Open(path, std::move(p));
  if (!s) throw std::runtime_error(s.error().Message());
  (*s)->SetClock(clock);
  return std::move(*s);
}

// Everything an import may touch, secrets in clear, as one text.
std::string Snapshot(store::Store& st) {
  Context ctx;
  // One JSON line per record: the settings first, then each tenant followed by its secrets, then
  // each device with its password.
  std::string out = Dump(model::ToJson(*st.Settings(ctx))) + "\n";
  auto tenants = st.Tenants(ctx);
  for (const auto& t : *tenants) {
    out += Dump(model::ToJson(t)) + "\n";
    auto s = st.TenantSecrets(ctx, t.ID);
    // The certificate is Base64-encoded because it is binary; if the secrets cannot be read, the
    // error message takes their place, so two snapshots still differ visibly instead of the helper
    // failing.
    out += s ? s->ClientSecret + "|" + smtp::Base64Encode(s->CertificatePFX) + "|" + s->CertificatePassword + "|" +
                   s->SMTPPassword + "\n"
             : "secrets: " + s.error().Message() + "\n";
  }
  auto devices = st.Devices(ctx);
  for (const auto& d : *devices) {
    auto pw = st.DevicePassword(ctx, d.ID);
    // Same fallback for device passwords: a decryption error appears as text after pw= in the
    // snapshot.
    out += Dump(model::ToJson(d)) + " pw=" + (pw ? *pw : pw.error().Message()) + "\n";
  }
  return out;
}

using namespace std::string_view_literals;
// Binary, with NUL bytes: a secret is bytes, not text.
constexpr std::string_view kPFX = "\x30\x82\x01\x00 pkcs12 \xff\x00 bytes"sv;

// Two stores in one temporary directory, each sealed by a different machine key but sharing one
// manual clock and one time zone.
class ExportImport : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so tz_ is set before clock_ calls FromLocal and dir_
  // exists before either store opens; the extra 250 ms shows up later as ".25" in exportedAt.
  ExportImport()
      : tz_("Europe/Berlin"),
        clock_(FromLocal(2026, 3, 5, 14, 7, 9) + std::chrono::milliseconds(250)),
        source_(OpenStore(dir_ / "a.db", Machine('a'), clock_)),
        target_(OpenStore(dir_ / "b.db", Machine('b'), clock_)) {}

  // A configured source: changed settings, a Graph tenant that uses its
  // certificate but still has an older client secret stored,
  // an SMTP password, and devices with and without learn mode.
  void Fill() {
    Context ctx;
    auto s = model::DefaultSettings();
    s.Hostname = "relay.firma.test";
    s.Listeners = {model::Listener{2525, "127.0.0.1", true, true}};
    s.LogRetentionDays = 90;
    ASSERT_TRUE(source_->SaveSettings(ctx, s));

    model::Tenant t;
    t.Name = "Firma";
    t.TenantID = "firma.onmicrosoft.com";
    t.ClientID = "c1d2";
    t.DefaultSender = "relay@firma.example";
    t.Senders = {"relay@firma.example"};
    ASSERT_TRUE(source_->SaveTenant(ctx, t));
    // The first saved tenant is addressed as ID 1; its client secret is stored before the
    // certificate, so the certificate is not the only credential.
    ASSERT_TRUE(source_->SetTenantSecret(ctx, 1, "client-secret", FromLocal(2026, 9, 30)));
    ASSERT_TRUE(source_->SetTenantCertificate(ctx, 1, kPFX, "pfx-pw", "CN=Postwerft", "AB12", FromLocal(2027, 1, 1)));
    ASSERT_TRUE(source_->SetSMTPPassword(ctx, 1, "smtp-pw"));
    // The tenant is saved again after its credentials, so its record names certificate auth and
    // the certificate's expiry while the older client secret stays stored.
    t.AuthType = "certificate";
    t.CredentialExpires = FromLocal(2027, 1, 1);
    t.CertificateSubject = "CN=Postwerft";
    t.CertificateThumbprint = "AB12";
    ASSERT_TRUE(source_->SaveTenant(ctx, t));

    model::Device d;
    d.Name = "Drucker Büro";
    d.Password = "Kd7m-Ra3x-Pw9e";
    d.AllowedSender = "drucker@firma.example";
    d.AllowedNets = {"192.168.1.20", "10.0.0.0/8"};
    d.Enabled = true;
    // The printer is given a password but no username, and later turns up under the username
    // drucker-buero; the scanner is given no password, so the layout test reads the one it holds
    // back from the source.
    ASSERT_TRUE(source_->CreateDevice(ctx, d));
    model::Device scan;
    scan.Name = "Scanner";
    scan.Type = "scanner";
    scan.Username = "scan@firma.example";
    scan.AllowedSender = "scan@firma.example";
    // Learn mode runs one week past the clock's time; the import must keep this instant exactly.
    scan.LearnPasswordUntil = FromLocal(2026, 3, 12, 14, 7, 9);
    ASSERT_TRUE(source_->CreateDevice(ctx, scan));
  }

  pw::testing::ScopedTZ tz_;
  pw::testing::TempDir dir_;
  ManualClock clock_;
  std::unique_ptr<store::Store> source_;
  std::unique_ptr<store::Store> target_;
};

TEST_F(ExportImport, SecretsSealedByPasswordSurviveOnAnotherMachine) {
  Fill();
  Context ctx;
  auto doc = Build(ctx, *source_, "Umzug-2026!");
  ASSERT_TRUE(doc) << doc.error().Message();
  // Through the document text, as the clients carry it.
  auto read = ParseExport(Dump(ToJson(*doc), 2));
  ASSERT_TRUE(read) << read.error().Message();
  Changes changes;
  auto res = Apply(ctx, *target_, *read, "Umzug-2026!", &changes);
  ASSERT_TRUE(res) << res.error().Message();
  // newPasswords is null because the sealed device passwords were applied.
  EXPECT_EQ(Dump(ToJson(*res)), R"({"devices":2,"tenants":1,"secretsApplied":true,"newPasswords":null})");
  EXPECT_TRUE(changes.Settings && changes.Tenants && changes.Devices);

  // Everything arrives, secrets included; the tenant keeps the document's
  // auth type and expiry although the client secret is stored last.
  EXPECT_EQ(Snapshot(*target_), Snapshot(*source_));
  auto t = target_->Tenant(ctx, 1);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->AuthType, "certificate");
  EXPECT_EQ(t->CredentialExpires, FromLocal(2027, 1, 1));
  EXPECT_TRUE(t->HasSecret && t->HasCertificate && t->HasSMTPPassword);
  auto scan = target_->DeviceByUsername(ctx, "scan@firma.example");
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->LearnPasswordUntil, FromLocal(2026, 3, 12, 14, 7, 9));

  // The target protected them with its own key: the source machine's key
  // cannot open its database.
  target_.reset();
  auto foreign = OpenStore(dir_ / "b.db", Machine('a'), clock_);
  auto secrets = foreign->TenantSecrets(ctx, 1);
  ASSERT_FALSE(secrets);
  EXPECT_TRUE(secrets.error().Is(secret::ErrDecrypt));
  // scan->ID comes from the target store, so both reads hit values sealed by the target.
  EXPECT_TRUE(foreign->DevicePassword(ctx, scan->ID).error().Is(secret::ErrDecrypt));
}

TEST_F(ExportImport, DocumentShapeAndSealedBlockLayout) {
  Fill();
  // The clock passed here fixes exportedAt; with an empty password the document carries no sealed
  // block.
  auto plain = Build(Context(), *source_, "", clock_);
  ASSERT_TRUE(plain);
  const json::Json j = ToJson(*plain);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(ListText(keys), "[product version exportedAt settings tenants devices]");
  EXPECT_EQ(j["product"], "Postwerft");
  EXPECT_EQ(j["version"], 1);
  // Berlin is at UTC+1 on this March date, and the fixture's 250 ms appear as the fraction .25.
  EXPECT_EQ(j["exportedAt"], "2026-03-05T14:07:09.25+01:00");
  EXPECT_EQ(Dump(j["settings"]), Dump(model::ToJson(*source_->Settings(Context()))));
  EXPECT_EQ(j["tenants"][0]["hasSecret"], true);
  EXPECT_EQ(j["tenants"][0]["hasSmtpPassword"], true);
  // Without a password neither device passwords nor the client secret may appear anywhere in the
  // plain document.
  for (const auto& d : j["devices"]) EXPECT_FALSE(d.contains("password")) << Dump(d);
  EXPECT_EQ(Dump(j).find("client-secret"), std::string::npos);

  auto sealed = Build(Context(), *source_, "Umzug-2026!");
  ASSERT_TRUE(sealed && sealed->Secrets);
  EXPECT_EQ(Dump(ToJson(*sealed)).find("client-secret"), std::string::npos);
  auto salt = decodeBase64(sealed->Secrets->Salt);
  auto data = decodeBase64(sealed->Secrets->Data);
  ASSERT_TRUE(salt && data);
  EXPECT_EQ(salt->size(), 16u);
  // 29 bytes is the fixed overhead checked below (one format byte, a 12-byte nonce, a 16-byte
  // tag), so anything longer holds a payload.
  ASSERT_GT(data->size(), 29u);
  EXPECT_EQ((*data)[0], '\x01');
  // Opened independently: PBKDF2 key, AES-GCM blob, the payload's exact form.
  auto key = secret::DeriveKey("Umzug-2026!", *salt);
  ASSERT_TRUE(key);
  auto payload = (*secret::NewAESGCM(*key))->Unprotect(*data);
  ASSERT_TRUE(payload);
  // Layout: format byte, nonce, ciphertext as long as the payload, then the tag.
  EXPECT_EQ(data->size(), 1 + 12 + payload->size() + 16);
  // Tenants are keyed by their ID as text and devices by username; the scanner's password is read
  // back from the source because Fill set none.
  EXPECT_EQ(*payload,
            R"({"tenants":{"1":{"clientSecret":"client-secret","certificatePfx":")" + smtp::Base64Encode(kPFX) +
                R"(","certificatePassword":"pfx-pw","smtpPassword":"smtp-pw"}},)"
                R"("devices":{"drucker-buero":"Kd7m-Ra3x-Pw9e","scan@firma.example":")" +
                *source_->DevicePassword(Context(), source_->DeviceByUsername(Context(), "scan@firma.example")->ID) +
                R"("}})");
}

TEST_F(ExportImport, ExportPasswordNeedsEightBytes) {
  Fill();
  // Length counts bytes: "äöü1" has four characters but seven UTF-8 bytes, so it fails like the
  // seven-byte "1234567", while "12345678" passes.
  for (std::string_view pw : {"1234567", "äöü1"}) {
    auto r = Build(Context(), *source_, pw);
    ASSERT_FALSE(r) << pw;
    EXPECT_EQ(r.error().Message(), "Das Export-Passwort muss mindestens 8 Zeichen lang sein");
  }
  auto ok = Build(Context(), *source_, "12345678");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(ok->Secrets.has_value());
}

TEST_F(ExportImport, RefusedImportsChangeNothing) {
  Fill();
  auto good = Build(Context(), *source_, "Umzug-2026!");
  ASSERT_TRUE(good);
  // The target has a configuration of its own that must stay untouched.
  model::Device own;
  // The target's own device and settings form the state that every refused import must leave as it
  // is.
  own.Name = "Eigenes Gerät";
  own.AllowedSender = "own@firma.example";
  ASSERT_TRUE(target_->CreateDevice(Context(), own));
  auto s = model::DefaultSettings();
  s.Hostname = "alt.firma.test";
  ASSERT_TRUE(target_->SaveSettings(Context(), s));
  const std::string before = Snapshot(*target_);

  // Decodes the Base64 text, overwrites one byte and re-encodes, so the result still decodes but
  // carries changed bytes.
  auto flip = [](std::string b64, size_t at, char to) {
    auto raw = *decodeBase64(b64);
    raw[at] = to;
    return smtp::Base64Encode(raw);
  };
  struct Case {
    std::string name;
    std::function<void(Export&)> change;
    std::string password;
    std::string want;
  };
  const std::string notExport = "Die Datei ist kein gültiger Postwerft-Export";
  const std::string damaged = "Verschlüsselter Teil des Exports ist beschädigt";
  const std::string wrong = "Das Passwort für den Export ist falsch";
  // Broken Base64 in salt or data counts as damage; data that decodes but cannot be opened (a
  // changed ciphertext byte, another format byte, or just three bytes from "AAAA") is reported as
  // a wrong password.
  const std::vector<Case> cases = {
      {"product in lower case", [](Export& d) { d.Product = "postwerft"; }, "Umzug-2026!", notExport},
      {"other product", [](Export& d) { d.Product = "Mailrelay"; }, "Umzug-2026!", notExport},
      {"other version", [](Export& d) { d.Version = 2; }, "Umzug-2026!", notExport},
      {"no version", [](Export& d) { d.Version = 0; }, "Umzug-2026!", notExport},
      {"no password", [](Export&) {}, "",
       "Der Export enthält verschlüsselte Zugangsdaten – bitte das Export-Passwort angeben"},
      {"salt not Base64", [](Export& d) { d.Secrets->Salt = "kein base64!"; }, "Umzug-2026!", damaged},
      {"data cut off", [](Export& d) { d.Secrets->Data.pop_back(); }, "Umzug-2026!", damaged},
      {"wrong password", [](Export&) {}, "Umzug-2025!", wrong},
      {"altered data", [&](Export& d) { d.Secrets->Data = flip(d.Secrets->Data, 20, '\x55'); }, "Umzug-2026!", wrong},
      {"other format byte", [&](Export& d) { d.Secrets->Data = flip(d.Secrets->Data, 0, '\x02'); }, "Umzug-2026!",
       wrong},
      {"data too short", [](Export& d) { d.Secrets->Data = "AAAA"; }, "Umzug-2026!", wrong},
  };
  for (const auto& c : cases) {
    Export doc = *good;
    c.change(doc);
    // All flags start true so the test sees Apply clear them when it refuses.
    Changes changes{true, true, true};
    auto r = Apply(Context(), *target_, doc, c.password, &changes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    EXPECT_FALSE(changes.Settings || changes.Tenants || changes.Devices) << c.name;
    EXPECT_EQ(Snapshot(*target_), before) << c.name;
  }
}

TEST_F(ExportImport, WithoutSecretsDevicesGetNewPasswordsAndASecondImportUpdates) {
  Fill();
  auto doc = Build(Context(), *source_, "");
  ASSERT_TRUE(doc);
  // A password given for a document without secrets is ignored.
  auto first = Apply(Context(), *target_, *doc, "irgendein-Passwort");
  ASSERT_TRUE(first) << first.error().Message();
  // Both devices are listed by name because each got a freshly generated password.
  EXPECT_EQ(Dump(ToJson(*first)),
            R"({"devices":2,"tenants":1,"secretsApplied":false,"newPasswords":["Drucker Büro","Scanner"]})");
  auto t = target_->Tenant(Context(), 1);
  ASSERT_TRUE(t);
  // No tenant credentials arrive without the sealed block.
  EXPECT_FALSE(t->HasSecret || t->HasCertificate || t->HasSMTPPassword);
  auto printer = target_->DeviceByUsername(Context(), "drucker-buero");
  ASSERT_TRUE(printer);
  auto generated = target_->DevicePassword(Context(), printer->ID);
  ASSERT_TRUE(generated);
  // The generated password has the length of the 14-character source password but a different
  // value.
  EXPECT_EQ(generated->size(), 14u);
  EXPECT_NE(*generated, "Kd7m-Ra3x-Pw9e");

  const std::string afterFirst = Snapshot(*target_);
  clock_.Advance(std::chrono::hours(1));
  auto second = Apply(Context(), *target_, *doc, "");
  ASSERT_TRUE(second);
  // The second import matches existing devices and keeps their passwords: none is listed, the
  // printer's generated password is unchanged and no device is added twice.
  EXPECT_EQ(Dump(ToJson(*second)), R"({"devices":2,"tenants":1,"secretsApplied":false,"newPasswords":null})");
  EXPECT_EQ(*target_->DevicePassword(Context(), printer->ID), *generated);
  EXPECT_EQ(target_->Devices(Context())->size(), 2u);
}

TEST_F(ExportImport, DeviceFailureNamesTheDeviceAndReportsWhatWasWritten) {
  Fill();
  auto doc = Build(Context(), *source_, "");
  ASSERT_TRUE(doc);
  // Devices[1] is the scanner, the second device in export order; an unknown type makes its import
  // fail after the printer was written.
  doc->Devices[1].Type = "toaster";
  Changes changes;
  auto r = Apply(Context(), *target_, *doc, "", &changes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Gerät \"Scanner\": unbekannter Gerätetyp \"toaster\"");
  // The flags report what was written before the failure, so all three are set.
  EXPECT_TRUE(changes.Settings && changes.Tenants && changes.Devices);
  // What came before the failure stays.
  EXPECT_TRUE(target_->DeviceByUsername(Context(), "drucker-buero"));
  EXPECT_EQ(target_->Settings(Context())->Hostname, "relay.firma.test");
}

TEST(Payload, DecodingErrorsAndKeys) {
  struct Case {
    std::string text;
    std::string want;  // devices and tenants seen, or "!" + error
  };
  // A capitalised ClientSecret key is still read, "AAE=" decodes to 2 bytes, and two device keys
  // that differ only in case both stay; unpadded "AAE" is rejected, and wrong JSON types name
  // their path.
  const std::vector<Case> cases = {
      {R"({"tenants":{"1":{"ClientSecret":"s","certificatePfx":"AAE="}},"devices":{"Drucker":"pw","drucker":"x"}})",
       "1:s:2 Drucker=pw drucker=x"},
      {R"({"TENANTS":null,"devices":{}})", ""},
      {"{}", ""},
      {R"({"tenants":{"1":{"certificatePfx":"AAE"}}})", "!tenants.1.certificatePfx: ungültige Base64-Daten"},
      {R"({"devices":{"a":1}})", "!ungültiger Wert für „devices.a“ (erwartet: Text)"},
      {R"({"devices":[]})", "!ungültiger Wert für „devices“ (erwartet: Objekt)"},
      {"[", "!ungültiges JSON an Position 2"},
  };
  for (const auto& c : cases) {
    auto p = decodePayload(c.text);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(p) << c.text;
      EXPECT_EQ(p.error().Message(), c.want.substr(1)) << c.text;
      continue;
    }
    ASSERT_TRUE(p) << c.text << ": " << p.error().Message();
    std::vector<std::string> seen;
    // Each tenant becomes "id:clientSecret:certificate size" and each device "username=password",
    // joined by spaces in the payload's iteration order.
    for (const auto& [id, s] : p->Tenants)
      seen.push_back(id + ":" + s.ClientSecret + ":" + std::to_string(s.CertificatePFX.size()));
    for (const auto& [user, pw] : p->Devices) seen.push_back(user + "=" + pw);
    EXPECT_EQ(Join(seen, " "), c.want) << c.text;
  }
}

}  // namespace
}  // namespace pw::configio
