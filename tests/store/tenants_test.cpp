/*
 * Checks the store's tenant records. Saving fills in the default driver, auth type and SMTP
 * fields, and a second save updates the row in place. The secret setters pass the client secret,
 * certificate and SMTP password through the store's protector, so the plain text never reaches the
 * columns. Damaged or hand-written rows read back with tolerant defaults, a file opened under
 * another key still lists tenants but fails secret reads with ErrDecrypt, and a failing protector
 * leaves the row unchanged. FailingProtector counts its calls so a test can prove that empty
 * secrets are stored as NULL without reaching it.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "store/raw_db.h"
#include "store/store.h"
#include "support/store_fixture.h"

namespace pw::store {
namespace {

using testing::RawDb;
using testing::StoreFixture;

// Counts its calls and fails every one: nothing may be written after a
// failed protection, and empty secrets must not reach it.
class FailingProtector final : public secret::Protector {
 public:
  // Both methods bump the mutable counter from a const method and then return an error, so every
  // protect or unprotect attempt shows up in calls.
  [[nodiscard]] Result<std::string> Protect(std::string_view) const override {
    ++calls;
    return Fail("Schutz fehlgeschlagen");
  }
  [[nodiscard]] Result<std::string> Unprotect(std::string_view) const override {
    ++calls;
    return Fail(secret::ErrDecrypt);
  }
  mutable int calls = 0;
};

TEST_F(StoreFixture, SaveTenantFillsDefaultsAndUpsertsWithoutTouchingSecrets) {
  Context ctx;
  model::Tenant t;
  // A default Tenant has no ID; SaveTenant inserts it, writes the new ID 1 back into t and fills
  // in the defaults checked below.
  ASSERT_TRUE(store().SaveTenant(ctx, t));
  EXPECT_EQ(t.ID, 1);
  EXPECT_EQ(t.Driver, "graph");
  EXPECT_EQ(t.AuthType, "certificate");
  EXPECT_EQ(t.SMTPTLS, "auto");
  EXPECT_EQ(t.SMTPPort, 25);
  RawDb raw(dbPath());
  // senders is stored as a JSON array, here an empty one, and an absent credential expiry is
  // stored as NULL.
  EXPECT_EQ(raw.Text("SELECT driver||'|'||auth_type||'|'||smtp_tls||'|'||smtp_port||'|'||senders||'|'||"
                     "ifnull(cred_expires,'NULL') FROM tenants WHERE id=1"),
            "graph|certificate|auto|25|[]|NULL");

  // The secrets are set before the second SaveTenant, so the test can show that saving the tenant
  // fields keeps them.
  ASSERT_TRUE(store().SetTenantSecret(ctx, 1, "client-secret", std::nullopt));
  ASSERT_TRUE(store().SetSMTPPassword(ctx, 1, "smtp-pw"));
  t.Name = "Firma";
  t.Driver = "smtp";
  t.SMTPHost = "mail.firma.example";
  t.SMTPPort = 587;
  t.Senders = {"a@firma.example", "b@firma.example"};
  t.CredentialExpires = FromLocal(2027, 1, 2, 3, 4, 5);
  // t now carries ID 1, so this save updates the existing row instead of adding one, as the row
  // count of 1 below confirms.
  ASSERT_TRUE(store().SaveTenant(ctx, t));

  auto read = store().Tenant(ctx, 1);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Name, "Firma");
  EXPECT_EQ(read->Driver, "smtp");
  EXPECT_EQ(read->SMTPHost, "mail.firma.example");
  EXPECT_EQ(read->SMTPPort, 587);
  EXPECT_EQ(read->Senders, t.Senders);
  EXPECT_EQ(read->CredentialExpires, t.CredentialExpires);
  EXPECT_TRUE(read->HasSecret);
  EXPECT_TRUE(read->HasSMTPPassword);
  EXPECT_FALSE(read->HasCertificate);
  EXPECT_EQ(raw.Int("SELECT count(*) FROM tenants"), 1);
  // Protected, never in clear.
  EXPECT_EQ(raw.Int("SELECT count(*) FROM tenants WHERE instr(secret_enc, 'client-secret') OR "
                    "instr(smtp_password_enc, 'smtp-pw')"),
            0);
}

TEST_F(StoreFixture, TenantSetters) {
  Context ctx;
  model::Tenant t;
  ASSERT_TRUE(store().SaveTenant(ctx, t));
  const TimePoint notAfter = FromLocal(2027, 6, 1, 12, 0, 0);
  const TimePoint secretExpiry = FromLocal(2026, 12, 31, 23, 59, 59);

  // The certificate password is passed empty, and the check below shows it is stored as NULL.
  ASSERT_TRUE(
      store().SetTenantCertificate(ctx, 1, std::string("\x30\x82\x00pfx", 6), "", "CN=Postwerft", "AB12", notAfter));
  auto read = store().Tenant(ctx, 1);
  EXPECT_TRUE(read->HasCertificate);
  EXPECT_EQ(read->AuthType, "certificate");
  EXPECT_EQ(read->CertificateSubject, "CN=Postwerft");
  EXPECT_EQ(read->CertificateThumbprint, "AB12");
  EXPECT_EQ(read->CredentialExpires, notAfter);
  RawDb raw(dbPath());
  EXPECT_EQ(raw.Int("SELECT cert_pw_enc IS NULL FROM tenants"), 1);

  // A secret without expiry keeps the stored one; it also makes the auth
  // type "secret" although a certificate is stored.
  ASSERT_TRUE(store().SetTenantSecret(ctx, 1, "s3cr3t", std::nullopt));
  read = store().Tenant(ctx, 1);
  EXPECT_EQ(read->AuthType, "secret");
  EXPECT_EQ(read->CredentialExpires, notAfter);
  EXPECT_TRUE(read->HasSecret && read->HasCertificate);
  // Once an expiry is given, the secret's expiry replaces the certificate's.
  ASSERT_TRUE(store().SetTenantSecret(ctx, 1, "s3cr3t", secretExpiry));
  EXPECT_EQ(store().Tenant(ctx, 1)->CredentialExpires, secretExpiry);

  ASSERT_TRUE(store().SetSMTPPassword(ctx, 1, "relay"));
  // TenantSecrets unprotects every stored secret; the certificate bytes come back unchanged and at
  // their full length.
  auto secrets = store().TenantSecrets(ctx, 1);
  ASSERT_TRUE(secrets) << secrets.error().Message();
  EXPECT_EQ(secrets->ClientSecret, "s3cr3t");
  EXPECT_EQ(secrets->CertificatePFX, std::string("\x30\x82\x00pfx", 6));
  EXPECT_EQ(secrets->CertificatePassword, "");
  EXPECT_EQ(secrets->SMTPPassword, "relay");

  // Empty values clear.
  ASSERT_TRUE(store().SetSMTPPassword(ctx, 1, ""));
  ASSERT_TRUE(store().SetTenantSecret(ctx, 1, "", std::nullopt));
  read = store().Tenant(ctx, 1);
  EXPECT_FALSE(read->HasSMTPPassword);
  EXPECT_FALSE(read->HasSecret);
  // A cleared SMTP password reads back as an empty string, not as an error.
  EXPECT_EQ(store().TenantSecrets(ctx, 1)->SMTPPassword, "");

  // A missing tenant: not found, and no row appears.
  for (auto r : {store().SetTenantSecret(ctx, 2, "x", std::nullopt),
                 store().SetTenantCertificate(ctx, 2, "pfx", "pw", "CN=x", "FF", notAfter),
                 store().SetSMTPPassword(ctx, 2, "x")})
    EXPECT_TRUE(!r && r.error().Is(ErrNotFound));
  EXPECT_TRUE(store().Tenant(ctx, 2).error().Is(ErrNotFound));
  EXPECT_TRUE(store().TenantSecrets(ctx, 2).error().Is(ErrNotFound));
  // None of the failed setters inserted a row for ID 2.
  EXPECT_EQ(raw.Int("SELECT count(*) FROM tenants"), 1);
}

TEST_F(StoreFixture, TenantColumnsReadBackFromDamagedOrHandWrittenRows) {
  Context ctx;
  RawDb raw(dbPath());
  // The rows bypass SaveTenant. Tenant 3 has senders that are not JSON and an expiry of 0. Tenant
  // 2 has a senders array with a non-string element and an empty secret blob.
  ASSERT_EQ(raw.Exec("INSERT INTO tenants(id, name, senders, cred_expires) VALUES(3, 'drei', 'kein json', 0);"
                     "INSERT INTO tenants(id, name, senders, secret_enc) VALUES(2, 'zwei', '[\"a@b.c\", 7]', x'');"),
            "");
  auto all = store().Tenants(ctx);
  ASSERT_TRUE(all) << all.error().Message();
  // Tenant 2 comes first although it was inserted second, so the list follows the ID, not
  // insertion order.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ID, 2);
  // An array holding one non-string element is dropped as a whole, not filtered down to its string
  // entries.
  EXPECT_TRUE((*all)[0].Senders.empty());
  EXPECT_FALSE((*all)[0].HasSecret);  // an empty blob counts as none
  // A NULL cred_expires stays an empty optional.
  EXPECT_FALSE((*all)[0].CredentialExpires.has_value());
  EXPECT_TRUE((*all)[1].Senders.empty());
  EXPECT_EQ((*all)[1].CredentialExpires, TimePoint{});  // 0 is the epoch, not "absent"
  EXPECT_TRUE((*all)[1].CredentialExpires.has_value());
}

TEST_F(StoreFixture, SecretsFromAnotherMachineFailWithErrDecryptAndTheTenantStaysReadable) {
  Context ctx;
  model::Tenant t;
  t.TenantID = "firma.example";
  ASSERT_TRUE(store().SaveTenant(ctx, t));
  ASSERT_TRUE(store().SetTenantSecret(ctx, 1, "geheim", std::nullopt));
  // The device is created so that its password, protected under the first key, can be read back
  // after the key changes.
  ASSERT_TRUE(store().CreateDevice(ctx, [] {
    model::Device d;
    d.Name = "Drucker";
    d.AllowedSender = "a@b.c";
    return d;
  }()));
  // Closing releases the file before a second store opens it with another protector.
  ASSERT_TRUE(store().Close());

  // The same file under another key, as after copying it to another machine.
  auto other = Store::Open(
      dbPath(), std::shared_ptr<const secret::Protector>(std::move(*secret::NewAESGCM(std::string(32, 'o')))));
  ASSERT_TRUE(other);
  auto secrets = (*other)->TenantSecrets(ctx, 1);
  ASSERT_FALSE(secrets);
  EXPECT_TRUE(secrets.error().Is(secret::ErrDecrypt));
  // Tenant still succeeds and reports HasSecret while TenantSecrets fails with ErrDecrypt.
  auto read = (*other)->Tenant(ctx, 1);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->TenantID, "firma.example");
  EXPECT_TRUE(read->HasSecret);
  auto devices = (*other)->Devices(ctx);
  ASSERT_TRUE(devices);
  EXPECT_TRUE((*other)->DevicePassword(ctx, devices->front().ID).error().Is(secret::ErrDecrypt));
}

TEST_F(StoreFixture, FailedProtectionWritesNothing) {
  Context ctx;
  model::Tenant t;
  ASSERT_TRUE(store().SaveTenant(ctx, t));
  ASSERT_TRUE(store().SetTenantSecret(ctx, 1, "alt", std::nullopt));
  ASSERT_TRUE(store().Close());

  auto failing = std::make_shared<FailingProtector>();
  auto s = Store::Open(dbPath(), failing);
  ASSERT_TRUE(s);
  RawDb raw(dbPath());
  // The snapshot covers the secret blob, the auth type and the expiry, all of which a successful
  // SetTenantSecret or SetTenantCertificate would change.
  const std::string before = raw.Text("SELECT hex(secret_enc)||auth_type||ifnull(cred_expires,'-') FROM tenants");
  // Each setter fails and leaves the snapshot and the NULL columns intact, even though the new
  // expiry and auth type need no protection.
  EXPECT_FALSE((*s)->SetTenantSecret(ctx, 1, "neu", FromLocal(2030, 1, 1)));
  EXPECT_FALSE((*s)->SetTenantCertificate(ctx, 1, "pfx", "", "CN=x", "FF", FromLocal(2030, 1, 1)));
  EXPECT_FALSE((*s)->SetSMTPPassword(ctx, 1, "neu"));
  EXPECT_EQ(raw.Text("SELECT hex(secret_enc)||auth_type||ifnull(cred_expires,'-') FROM tenants"), before);
  EXPECT_EQ(raw.Int("SELECT smtp_password_enc IS NULL AND cert_pfx_enc IS NULL FROM tenants"), 1);

  // Empty secrets are stored as NULL without asking the protector.
  failing->calls = 0;
  ASSERT_TRUE((*s)->SetSMTPPassword(ctx, 1, ""));
  ASSERT_TRUE((*s)->SetTenantSecret(ctx, 1, "", std::nullopt));
  auto secrets = (*s)->TenantSecrets(ctx, 1);
  ASSERT_TRUE(secrets);
  EXPECT_EQ(secrets->ClientSecret, "");
  // calls is still 0, so neither clearing nor reading the empty secrets reached the protector.
  EXPECT_EQ(failing->calls, 0);
}

}  // namespace
}  // namespace pw::store
