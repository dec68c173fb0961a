// Tokens and the main window's token list against a module played in the
// test's own process: how the certificates are numbered and classed, what
// the token operations answer, and that every session goes with the token
// that opened it.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Utilities/PKCS11/vo_slot.h"
#include "Utilities/PKCS11/vo_token.h"
#include "Utilities/main_queue.h"
#include "cert_maker.h"
#include "fake_module.h"
#include "vo_token_list.h"

namespace {

// Fills slots of a fake module with objects, reads them through VOToken, and then drives the
// window's token list with insertions, removals and refreshes. A certificate's key is made of
// slot, number in the search and class, as in "3-1-sig", and both the lookups and the list's rows
// use it. The list leaves part of its work to a queue, so rows are compared after runAll. The fake
// module counts sessions and logs operations, which shows what reached it and whether a token that
// was let go closed its session.
std::string Der(const std::string& commonName, CertKey key = CertKey::kP256) {
  CertSpec spec;
  spec.key = key;
  spec.subject = {{"CN", commonName}};
  const Bytes der = MakeCertificate(spec);
  return std::string(der.begin(), der.end());
}

// The id is what ties a certificate to its public key; the value is taken as it is, so it need not
// be a certificate.
FakeObject Cert(const std::string& id, const std::string& value) {
  FakeObject object;
  object.objectClass = CKO_CERTIFICATE;
  object.id = id;
  object.value = value;
  return object;
}

// encrypt takes three values in these tests: 0 makes the certificate "sig", 1 makes it "exh", and
// -1 gives "exh" too, the same as a certificate without any public key.
FakeObject PublicKey(const std::string& id, int encrypt) {
  FakeObject object;
  object.objectClass = CKO_PUBLIC_KEY;
  object.id = id;
  object.encrypt = encrypt;
  return object;
}

std::vector<std::string> Keys(const VOToken& token) {
  std::vector<std::string> keys;
  for (const VOTokenCert& entry : token.getCertArray()) keys.push_back(entry.key.toStdString());
  return keys;
}

class TokenTest : public ::testing::Test {
 protected:
  FakeSlot& AddSlot(CK_SLOT_ID id) { return fake_.AddSlot(id); }
  std::shared_ptr<VOToken> MakeToken(CK_SLOT_ID id) {
    auto token = std::make_shared<VOToken>(fake_.tables());
    token->setSlotId(id);
    return token;
  }
  FakeModule fake_;
};

TEST_F(TokenTest, CertificatesAreNumberedInSearchOrderAndClassedByTheirPublicKey) {
  FakeSlot& fake = AddSlot(3);
  // Public keys stand both before and after the certificates, so the match must go by id and not
  // by position.
  fake.objects = {
      PublicKey("b", 1),
      Cert("a", Der("Signer")),
      Cert("b", Der("Encipherer")),
      Cert("c", Der("Keyless")),
      Cert("d", Der("No flag")),
      Cert("e", "not DER at all"),
      Cert("f", Der("After the bad one", CertKey::kRsa1024)),
      PublicKey("a", 0),
      PublicKey("d", -1),
      PublicKey("f", 0),
  };
  const auto token = MakeToken(3);
  // The value that is no certificate is left out; the others keep their
  // numbers.
  EXPECT_EQ((std::vector<std::string>{"3-1-sig", "3-2-exh", "3-3-exh", "3-4-exh", "3-6-sig"}),
            Keys(*token));
  ASSERT_NE(nullptr, token->findCert("3-6-sig"));
  EXPECT_EQ(QStringLiteral("After the bad one"), token->findCert("3-6-sig")->getSubjectName());
  // The key's size in bytes: 1024 / 8 = 128 for RSA, and 1 + 32 + 32 = 65 for an uncompressed
  // P-256 point.
  EXPECT_EQ(QStringLiteral("128"), token->findCert("3-6-sig")->getCertModule());
  EXPECT_EQ(QStringLiteral("65"), token->findCert("3-1-sig")->getCertModule());
  // Number 5 belongs to the value that could not be read. Without a public key it would have been
  // "exh", so that is the key to ask for.
  EXPECT_EQ(nullptr, token->findCert("3-5-exh"));
}

TEST_F(TokenTest, TwentyOneCertificatesAreAllListed) {
  FakeSlot& fake = AddSlot(4);
  for (int i = 1; i <= 21; ++i) {
    // Ids of every length, the 21st among them.
    fake.objects.push_back(Cert(std::string(static_cast<size_t>(i), 'k'), Der("C" + std::to_string(i))));
  }
  const auto token = MakeToken(4);
  ASSERT_EQ(21u, token->getCertArray().size());
  for (int i = 1; i <= 21; ++i) {
    // No public key was added, so the class is "exh" throughout; the last key is "4-21-exh".
    const auto cert = token->findCert(VOToken::certKey(4, i, "exh"));
    ASSERT_NE(nullptr, cert) << i;
    EXPECT_EQ(QStringLiteral("C%1").arg(i), cert->getSubjectName());
  }
  // Slot 5 was never added to the module: its token is empty, not an error.
  EXPECT_TRUE(MakeToken(5)->getCertArray().empty());
}

TEST_F(TokenTest, TheOperationsAnswerApplicationCodes) {
  AddSlot(4);
  auto token = MakeToken(4);
  struct SetPinCase {
    CK_RV rv;
    int code;
  };
  for (const SetPinCase& c : std::vector<SetPinCase>{{CKR_OK, 0x8000},
                                                    {CKR_PIN_INCORRECT, 0x8001},
                                                    {CKR_PIN_LEN_RANGE, 0x8002},
                                                    {CKR_CANCEL, 0x8004},
                                                    {CKR_PIN_LOCKED, 0x8005},
                                                    {0x80466F87, 0x8006},
                                                    {CKR_DEVICE_ERROR, 0x8007}}) {
    fake_.setPinResult = c.rv;
    EXPECT_EQ(c.code, token->changePassword("12345678", "a1b2c3d4")) << c.rv;
    // The module's own result stays readable beside the application code it was mapped to.
    EXPECT_EQ(c.rv, token->getLastResult());
  }
  // A null password is answered before the module is called. That is why the log below holds 8
  // entries: seven C_SetPIN from the loop and one C_Login.
  EXPECT_EQ(0x8003, token->changePassword(QString(), "a1b2c3d4"));
  EXPECT_EQ(0x8003, token->changePassword("12345678", QString()));
  EXPECT_EQ(0x8003, token->login(QString()));
  // The fake answers C_Login with this result too; the loop left it at CKR_DEVICE_ERROR.
  fake_.setPinResult = CKR_PIN_INCORRECT;
  EXPECT_EQ(0x8001, token->login("87654321"));
  const std::vector<std::string> calls = fake_.Calls();
  ASSERT_EQ(8u, calls.size());
  EXPECT_EQ("C_SetPIN 12345678 a1b2c3d4", calls[0]);
  EXPECT_EQ("C_Login 87654321", calls[7]);

  fake_.retries = 2;
  EXPECT_EQ(2, token->getRetryTimes());
  // When the count cannot be read the answer is 10, the same as without a session.
  fake_.retryResult = CKR_DEVICE_ERROR;
  EXPECT_EQ(10, token->getRetryTimes());

  EXPECT_EQ(0x8000, token->changeTokenName(QString::fromUtf8("\xE6\x9D\x8E Branch")));
  EXPECT_EQ("label 4 \xE6\x9D\x8E Branch", fake_.Calls().back());
  fake_.labelResult = CKR_DEVICE_ERROR;
  // The codes belong to the operation: 0x8004 is a failed label here, but a cancelled entry in
  // changePassword.
  EXPECT_EQ(0x8004, token->changeTokenName("Other"));
  EXPECT_EQ(static_cast<CK_RV>(CKR_DEVICE_ERROR), token->getLastResult());
  // All of it on the one session of the token's own slot.
  EXPECT_EQ(1, fake_.SessionsOpened());
}

TEST_F(TokenTest, WithoutASessionNothingIsReadAndTheOperationsSaySo) {
  FakeSlot& fake = AddSlot(6);
  fake.objects = {Cert("a", Der("Unseen"))};
  fake_.openSessionResult = CKR_SESSION_COUNT;
  auto token = MakeToken(6);
  EXPECT_TRUE(token->getSlot().isTokenRecognized());
  EXPECT_TRUE(token->getCertArray().empty());
  EXPECT_EQ(10, token->getRetryTimes());
  // The same code as for a null password; the last result tells the two apart.
  EXPECT_EQ(0x8003, token->changePassword("12345678", "a1b2c3d4"));
  EXPECT_EQ(static_cast<CK_RV>(CKR_SESSION_COUNT), token->getLastResult());
  EXPECT_TRUE(fake_.Calls().empty());
}

// The main window's data, with the slot manager's messages given by hand.
class TokenListTest : public TokenTest {
 protected:
  // The connected functions run inside the emitting call, so the log keeps the order of the
  // signals, and the row count taken at a removal is the one of that moment.
  void SetUp() override {
    list_.reset(new VOTokenList(&queue_, fake_.tables()));
    QObject::connect(list_.get(), &VOTokenList::browserRequested, [this] { log_ += "browser;"; });
    QObject::connect(list_.get(), &VOTokenList::forcedPinChangeRequested,
                     [this](const QString& key) { log_ += "forced " + key.toStdString() + ";"; });
    QObject::connect(list_.get(), &VOTokenList::tokenRemovalStarted, [this](const QString& key) {
      log_ += "removing " + key.toStdString() + " rows=" + std::to_string(list_->certRows().size()) +
              ";";
    });
    QObject::connect(list_.get(), &VOTokenList::buttonsEnabledChanged,
                     [this](bool on) { log_ += on ? "buttons on;" : "buttons off;"; });
    QObject::connect(list_.get(), &VOTokenList::tokensAboutToChange, [this] { ++aboutToChange_; });
    QObject::connect(list_.get(), &VOTokenList::tokensChanged, [this] { ++changed_; });
  }
  std::shared_ptr<VOSlot> Slot(CK_SLOT_ID id) {
    auto slot = std::make_shared<VOSlot>(fake_.tables());
    slot->setSlotId(id);
    return slot;
  }
  // "SLOTID|CERTINDEX|USBKEY|MODULE" per row.
  std::vector<std::string> Rows() const {
    std::vector<std::string> rows;
    for (const VOCertRow& row : list_->certRows()) {
      rows.push_back((row.slotId + "|" + row.certIndex + "|" + row.usbKey + "|" + row.module)
                         .toStdString() +
                     (row.cert != nullptr ? "|cert" : ""));
    }
    return rows;
  }

  VOStepQueue queue_;
  std::unique_ptr<VOTokenList> list_;
  std::string log_;
  int aboutToChange_ = 0;
  int changed_ = 0;
};

TEST_F(TokenListTest, InsertionsShowTheTokensRowsAndRemovalsTakeThem) {
  FakeSlot& three = AddSlot(3);
  three.label = "Alpha";
  three.objects = {Cert("a", Der("Signer")), PublicKey("a", 0), Cert("b", Der("Other", CertKey::kRsa1024))};
  AddSlot(5).label = "Beta";
  AddSlot(6).label = "";
  FakeSlot& unreadable = AddSlot(7);
  unreadable.tokenInfoFails = true;

  // The browser is asked for within the call itself, while the rows wait for the queue.
  list_->insertSlot(Slot(3));
  EXPECT_EQ("browser;", log_);
  EXPECT_TRUE(list_->certRows().empty());
  queue_.runAll();
  EXPECT_EQ((std::vector<std::string>{"3|3-1-sig|Alpha|65|cert", "3|3-2-exh|Alpha|128|cert"}),
            Rows());
  EXPECT_EQ("browser;buttons on;", log_);
  EXPECT_TRUE(list_->buttonsEnabled());
  // The two signals must come in pairs around a change of the rows.
  EXPECT_EQ(aboutToChange_, changed_);

  // A token without certificates: one row with its name; without a name,
  // none. A token that cannot be read is not shown.
  for (CK_SLOT_ID id : {5, 6, 7}) list_->insertSlot(Slot(id));
  queue_.runAll();
  EXPECT_EQ((std::vector<std::string>{"3|3-1-sig|Alpha|65|cert", "3|3-2-exh|Alpha|128|cert",
                                      "5||Beta|"}),
            Rows());
  // Slots 3, 5 and 6 are held, though 6 has no row; 7 could not be read and is not kept.
  EXPECT_EQ(3u, list_->tokens().size());
  EXPECT_EQ(nullptr, list_->token("7"));

  log_.clear();
  // A new slot object with the same id is enough: the token is found by its id.
  list_->removeSlot(Slot(3));
  queue_.runAll();
  // The dialog of the token ends while its rows are still there.
  EXPECT_EQ("removing 3 rows=3;", log_);
  EXPECT_EQ(std::vector<std::string>{"5||Beta|"}, Rows());
  list_->removeSlot(Slot(5));
  queue_.runAll();
  EXPECT_TRUE(Rows().empty());
  // The buttons go off with the last row, although token 6 was never removed.
  EXPECT_EQ("removing 3 rows=3;removing 5 rows=1;buttons off;", log_);
  EXPECT_EQ(aboutToChange_, changed_);
}

TEST_F(TokenListTest, OnlyAnInsertionAsksForTheForcedPinChangeARefreshDoesNot) {
  FakeSlot& fake = AddSlot(4);
  fake.tokenFlags |= CKF_USER_PIN_TO_BE_CHANGED;
  list_->insertSlot(Slot(4));
  queue_.runAll();
  EXPECT_EQ("browser;forced 4;buttons on;", log_);
  log_.clear();
  // The flag is still set on the token, yet neither the browser nor the PIN change is asked for
  // again; the buttons are reported once more.
  list_->refresh();
  queue_.runAll();
  EXPECT_EQ("buttons on;", log_);
  EXPECT_NE(nullptr, list_->token("4"));
}

TEST_F(TokenListTest, ARefreshReadsTheTokensAgainAndLeavesOneSessionPerToken) {
  FakeSlot& fake = AddSlot(3);
  fake.label = "Alpha";
  list_->insertSlot(Slot(3));
  queue_.runAll();
  EXPECT_EQ(std::vector<std::string>{"3||Alpha|"}, Rows());
  {
    // The lock covers the change alone and is let go before the refresh calls the module.
    auto hold = fake_.lock();
    fake.objects.push_back(Cert("n", Der("New")));
  }
  // One session from the insertion and one from each refresh make 1 + 3 = 4 opened, of which three
  // are closed again.
  for (int i = 0; i < 3; ++i) {
    list_->refresh();
    queue_.runAll();
  }
  EXPECT_EQ(std::vector<std::string>{"3|3-1-exh|Alpha|65|cert"}, Rows());
  // Every refresh made a token with a session of its own; the ones it
  // replaced took theirs along.
  EXPECT_EQ(4, fake_.SessionsOpened());
  EXPECT_EQ(1, fake_.OpenSessions(3));
  // A token a sheet still holds keeps its session until it is let go.
  std::shared_ptr<VOToken> held = list_->token("3");
  list_->removeSlot(Slot(3));
  EXPECT_EQ(1, fake_.OpenSessions(3));
  // The queue was not run since removeSlot, and still this is the last reference: the list gives
  // up its token within that call.
  held.reset();
  EXPECT_EQ(0, fake_.OpenSessions(3));
}

// Results without a code of their own fall to 0x8002, which CKR_PIN_LEN_RANGE shares.
TEST(TokenResultsTest, ModuleResultsMapToTheApplicationCodes) {
  const std::vector<std::pair<CK_RV, int>> setPin = {
      {CKR_OK, 0x8000},         {CKR_PIN_INCORRECT, 0x8001}, {CKR_PIN_LEN_RANGE, 0x8002},
      {CKR_GENERAL_ERROR, 0x8002}, {CKR_CANCEL, 0x8004},     {CKR_PIN_LOCKED, 0x8005},
      {0x80466F87, 0x8006},     {CKR_DEVICE_ERROR, 0x8007},  {CKR_DEVICE_REMOVED, 0x8002}};
  for (const auto& c : setPin) EXPECT_EQ(c.second, VOToken::resultOfSetPin(c.first)) << c.first;
  // A login tells fewer results apart: 0x80466F87 and CKR_DEVICE_ERROR have codes of their own
  // when a PIN is set, but both give 0x8002 here.
  const std::vector<std::pair<CK_RV, int>> login = {
      {CKR_OK, 0x8000},      {CKR_PIN_INCORRECT, 0x8001}, {CKR_CANCEL, 0x8004},
      {CKR_PIN_LOCKED, 0x8005}, {0x80466F87, 0x8002},     {CKR_DEVICE_ERROR, 0x8002}};
  for (const auto& c : login) EXPECT_EQ(c.second, VOToken::resultOfLogin(c.first)) << c.first;
}

}  // namespace
