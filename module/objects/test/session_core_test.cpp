/*
 * Drives a CSession against a fixture slot whose login flags, token presence and result codes the
 * tests set by hand. Objects enter the slot under chosen handles, then the session runs searches,
 * operation starts and attribute calls, and the tests compare return codes, handle lists and
 * operation bits. Steps within a test build on each other: a login flag or an injected error stays
 * set until a later line changes it. The start rules are the exception, as each row there gets a
 * session of its own.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "session_fixture.h"

namespace {

using Handles = std::vector<CK_OBJECT_HANDLE>;

// gtest builds a new instance for each TEST_F, so a test has to add the objects and set the flags
// it needs itself.
class SessionCoreTest : public SessionTest {
 protected:
  // A plain object with a class, its two flags and a label.
  CP11ObjBase* AddObject(CK_OBJECT_HANDLE handle, CK_ULONG objectClass, bool isPrivate,
                         bool token, const std::string& label = "") {
    // Held by unique_ptr until it moves into the slot at the end; the caller gets back a plain
    // pointer and must not delete it.
    std::unique_ptr<CP11ObjBase> object(new CP11ObjBase(kSessionSlot));
    TemplateBuilder entries;
    entries.ULong(CKA_CLASS, objectClass)
        .Bool(CKA_PRIVATE, isPrivate)
        .Bool(CKA_TOKEN, token)
        .Text(CKA_LABEL, label);
    EXPECT_EQ(object->AddAttributes(entries.data(), entries.size()), CKR_OK);
    // Has to follow AddAttributes, so that the class, private and token entries are already in the
    // object.
    object->RefreshFlags();
    return slot_.Add(handle, std::move(object));
  }

  // One object for each visibility case: public, two bookkeeping classes, private, and one session
  // object. The searches below expect matches in this same order, with the session object last.
  void AddTheUsualObjects() {
    AddObject(0x0001, CKO_DATA, false, true, "public");
    AddObject(0x0002, CKO_KEY_CONTAINER, false, true);
    AddObject(0x0003, CKO_MECHANISM, false, true);
    AddObject(0x8001, CKO_DATA, true, true, "private");
    AddObject(0x60000001, CKO_DATA, false, false, "session");
  }

  // Every handle the running search gives, maximum handles per call.
  Handles Drain(CK_ULONG maximum) {
    Handles all;
    for (;;) {
      Handles batch(maximum);
      // Starts nonzero, so the zero that ends the loop can only come from the call. Two matches
      // fetched with a maximum of 1 take three calls, the last one reporting none.
      CK_ULONG found = 99;
      EXPECT_EQ(session_.FindObjects(batch.data(), maximum, &found), CKR_OK);
      if (found == 0) return all;
      EXPECT_LE(found, maximum);
      all.insert(all.end(), batch.begin(), batch.begin() + found);
    }
  }

  // Runs a whole search from start to final, so consecutive calls in a test do not meet a search
  // still open from the previous one.
  Handles Search(TemplateBuilder& entries) {
    EXPECT_EQ(session_.FindObjectsInit(entries.data(), entries.size()), CKR_OK);
    Handles found = Drain(10);
    EXPECT_EQ(session_.FindObjectsFinal(), CKR_OK);
    return found;
  }
};

TEST(SessionHandles, HandleIsTheAddressUnderTheMask) {
  CSession first(1), second(1);
  const CK_SESSION_HANDLE a = SessionHandleFromPointer(&first);
  const CK_SESSION_HANDLE b = SessionHandleFromPointer(&second);
  EXPECT_NE(a, b);
  // XOR with the same mask twice cancels out, which is how a handle turns back into its pointer.
  EXPECT_EQ(reinterpret_cast<CSession*>(a ^ kSessionHandleMask), &first);
}

TEST_F(SessionCoreTest, SessionInformationFollowsTheSlotsLogin) {
  struct Row {
    bool readWrite, so, user;
    CK_STATE state;
  };
  // There is no row for a read-only session with the security officer logged in, a state PKCS #11
  // does not have.
  const Row rows[] = {
      {true, true, false, CKS_RW_SO_FUNCTIONS},   {true, false, true, CKS_RW_USER_FUNCTIONS},
      {true, false, false, CKS_RW_PUBLIC_SESSION}, {false, false, true, CKS_RO_USER_FUNCTIONS},
      {false, false, false, CKS_RO_PUBLIC_SESSION},
  };
  for (const Row& row : rows) {
    // The same session serves all rows, so its reported state has to be worked out at each call
    // from the slot's present login flags.
    session_.SetReadWrite(row.readWrite);
    slot_.soLoggedIn = row.so;
    slot_.userLoggedIn = row.user;
    CK_SESSION_INFO info = {};
    // Preset to a nonzero value so that the zero checked below proves the call wrote the field.
    info.ulDeviceError = 77;
    ASSERT_EQ(session_.GetSessionInfo(&info), CKR_OK);
    EXPECT_EQ(info.state, row.state);
    // CKF_SERIAL_SESSION is 4 and is expected in both cases; CKF_RW_SESSION adds 2, giving 6.
    EXPECT_EQ(info.flags, row.readWrite ? 6u : 4u);
    EXPECT_EQ(info.slotID, kSessionSlot);
    EXPECT_EQ(info.ulDeviceError, 0u);
  }
  EXPECT_EQ(session_.GetSessionInfo(nullptr), CKR_ARGUMENTS_BAD);
  // A session on a slot number that leads to no slot. This call answers with a missing token,
  // whereas starting a search or reading a boolean attribute on such a session reports an invalid
  // session handle.
  CSession orphan(99);
  CK_SESSION_INFO info = {};
  EXPECT_EQ(orphan.GetSessionInfo(&info), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(SessionCoreTest, SearchHidesBookkeepingAndPrivateObjectsUntilAsked) {
  AddTheUsualObjects();
  TemplateBuilder empty;
  // 0x0002 and 0x0003 are left out for their class, 0x8001 because no user is logged in.
  EXPECT_EQ(Search(empty), (Handles{0x0001, 0x60000001}));
  EXPECT_GT(slot_.refreshCalls, 0);

  // The security officer's login does not reveal private objects; the list changes only once the
  // user flag is set as well.
  slot_.soLoggedIn = true;
  EXPECT_EQ(Search(empty), (Handles{0x0001, 0x60000001}));
  slot_.userLoggedIn = true;
  EXPECT_EQ(Search(empty), (Handles{0x0001, 0x8001, 0x60000001}));

  TemplateBuilder containers;
  // Naming the class in the template is what brings a bookkeeping object into the result.
  containers.ULong(CKA_CLASS, CKO_KEY_CONTAINER);
  EXPECT_EQ(Search(containers), (Handles{0x0002}));
  TemplateBuilder mechanisms;
  mechanisms.ULong(CKA_CLASS, CKO_MECHANISM);
  EXPECT_EQ(Search(mechanisms), (Handles{0x0003}));
  TemplateBuilder label;
  label.Text(CKA_LABEL, "private");
  EXPECT_EQ(Search(label), (Handles{0x8001}));
}

TEST_F(SessionCoreTest, SearchGoesOnWhereItStoppedOverItsSnapshot) {
  AddTheUsualObjects();
  slot_.userLoggedIn = true;
  ASSERT_EQ(session_.FindObjectsInit(nullptr, 0), CKR_OK);
  // Both changes come after the search has started: the removed handle must be skipped without
  // ending the search, and the added one must not appear.
  slot_.Remove(0x8001);
  AddObject(0x0009, CKO_DATA, false, true, "new");
  // One handle per call forces the session to keep its position between calls.
  EXPECT_EQ(Drain(1), (Handles{0x0001, 0x60000001}));
  Handles none(1);
  CK_ULONG found = 5;
  // An exhausted search is still active, so a further call succeeds with zero matches instead of
  // failing.
  EXPECT_EQ(session_.FindObjects(none.data(), 1, &found), CKR_OK);
  EXPECT_EQ(found, 0u);

  // A second start restarts with the new template.
  TemplateBuilder label;
  label.Text(CKA_LABEL, "new");
  // Starts without a final call for the previous search. The new snapshot includes 0x0009, which
  // the old one lacked.
  ASSERT_EQ(session_.FindObjectsInit(label.data(), label.size()), CKR_OK);
  EXPECT_EQ(Drain(3), (Handles{0x0009}));
  EXPECT_EQ(session_.FindObjectsFinal(), CKR_OK);
  // Ending a search that is not running also succeeds, while fetching from it, as the next line
  // does, is refused.
  EXPECT_EQ(session_.FindObjectsFinal(), CKR_OK);
  EXPECT_EQ(session_.FindObjects(none.data(), 1, &found), CKR_OPERATION_NOT_INITIALIZED);
}

// A template that named a type twice failed the search with
// CKR_GENERAL_ERROR.
TEST_F(SessionCoreTest, ATypeTheSearchNamesTwiceIsAskedOnce) {
  AddTheUsualObjects();
  TemplateBuilder twice;
  twice.Text(CKA_LABEL, "public").ULong(CKA_CLASS, CKO_DATA).Text(CKA_LABEL, "public");
  EXPECT_EQ(Search(twice), (Handles{0x0001}));
  // Two values at once: no object has both.
  TemplateBuilder both;
  both.Text(CKA_LABEL, "public").Text(CKA_LABEL, "session");
  EXPECT_EQ(Search(both), Handles{});
  // A value given as NULL with a length is never read; it is an empty one.
  TemplateBuilder unread;
  unread.ULong(CKA_CLASS, CKO_KEY_CONTAINER).Text(CKA_LABEL, "").Text(CKA_LABEL, "x");
  // A copy of the entries, so the last one can be altered; the other value pointers still lead
  // into the builder, which must outlive the search start.
  std::vector<CK_ATTRIBUTE> entries(unread.data(), unread.data() + unread.size());
  // Entry 2 is the second CKA_LABEL, so the repeated type and the null pointer with a length meet
  // in one template.
  entries[2].pValue = nullptr;
  entries[2].ulValueLen = 10;
  ASSERT_EQ(session_.FindObjectsInit(entries.data(), entries.size()), CKR_OK);
  EXPECT_EQ(Drain(10), (Handles{0x0002}));
  EXPECT_EQ(session_.FindObjectsFinal(), CKR_OK);
}

TEST_F(SessionCoreTest, SearchFailures) {
  AddTheUsualObjects();
  slot_.refreshResult = CKR_DEVICE_ERROR;
  EXPECT_EQ(session_.FindObjectsInit(nullptr, 0), CKR_DEVICE_ERROR);
  // A failed refresh must leave no operation bit behind, or the session would appear to have a
  // search running.
  EXPECT_EQ(session_.GetOperations(), 0u);
  slot_.refreshResult = CKR_OK;
  ASSERT_EQ(session_.FindObjectsInit(nullptr, 0), CKR_OK);
  slot_.tokenPresent = false;
  Handles out(4);
  CK_ULONG found = 0;
  EXPECT_EQ(session_.FindObjects(out.data(), 4, &found), CKR_TOKEN_NOT_PRESENT);
  // Losing the token fails the fetch but does not end the search; once the token is back, the same
  // search delivers its two visible objects.
  EXPECT_EQ(session_.GetOperations(), kOperationFind);
  slot_.tokenPresent = true;
  EXPECT_EQ(session_.FindObjects(out.data(), 4, &found), CKR_OK);
  EXPECT_EQ(found, 2u);
  CSession orphan(99);
  EXPECT_EQ(orphan.FindObjectsInit(nullptr, 0), CKR_SESSION_HANDLE_INVALID);
}

// Which operation may start beside which: the partner bits of the
// dual-function pairs, preset data widening them.
TEST_F(SessionCoreTest, StartRules) {
  const RsaKeyFixture& key = SharedRsaKey();
  AddPrivateKey(0x60000001, key);
  AddPublicKey(0x60000002, key);
  AddSecretKey<CAESKeyObj>(0x60000003, Bytes(16, 1));
  slot_.userLoggedIn = true;
  CK_MECHANISM aes = Mechanism(CKM_AES_ECB);
  CK_MECHANISM sha = Mechanism(CKM_SHA_1);
  CK_MECHANISM sign = Mechanism(CKM_SHA1_RSA_PKCS);

  using Start = std::function<CK_RV(CSession&)>;
  // Each start takes the session as a parameter, so it can serve as a running or a starting
  // operation. The lambdas capture the mechanisms by reference and must not outlive them.
  const Start encrypt = [&](CSession& s) { return s.EncryptInit(&aes, 0x60000003); };
  const Start decrypt = [&](CSession& s) { return s.DecryptInit(&aes, 0x60000003); };
  const Start digest = [&](CSession& s) { return s.DigestInit(&sha); };
  const Start signing = [&](CSession& s) { return s.SignInit(kSessionSlot, &sign, 0x60000001); };
  const Start verify = [&](CSession& s) { return s.VerifyInit(kSessionSlot, &sign, 0x60000002); };
  const Start find = [&](CSession& s) { return s.FindObjectsInit(nullptr, 0); };
  const Start preset = [&](CSession& s) { return s.SetPresetData(nullptr, 0); };
  struct Row {
    const char* what;
    std::vector<Start> running;
    Start starting;
    CK_RV expected;
  };
  // A partner allows a start even when another operation also runs: digest is refused beside a
  // search alone, but accepted once encryption has joined it. Order matters too, as encryption may
  // start beside a search. Preset data lets digest, verification and search start, but not
  // signing.
  const Row rows[] = {
      {"digest beside encryption", {encrypt}, digest, CKR_OK},
      {"digest beside decryption", {decrypt}, digest, CKR_OK},
      {"digest beside encryption and search", {find, encrypt}, digest, CKR_OK},
      {"digest beside signing", {signing}, digest, CKR_OPERATION_ACTIVE},
      {"digest beside search", {find}, digest, CKR_OPERATION_ACTIVE},
      {"digest beside verification", {verify}, digest, CKR_OPERATION_ACTIVE},
      {"digest with preset data", {preset}, digest, CKR_OK},
      {"signing beside encryption", {encrypt}, signing, CKR_OK},
      {"signing beside digest", {digest}, signing, CKR_OPERATION_ACTIVE},
      {"signing beside search", {find}, signing, CKR_OPERATION_ACTIVE},
      {"signing with preset data", {preset}, signing, CKR_OPERATION_ACTIVE},
      {"decryption beside digest", {digest}, decrypt, CKR_OK},
      {"decryption beside verification", {verify}, decrypt, CKR_OK},
      {"decryption beside encryption", {encrypt}, decrypt, CKR_OPERATION_ACTIVE},
      {"decryption beside signing", {signing}, decrypt, CKR_OPERATION_ACTIVE},
      {"verification beside decryption", {decrypt}, verify, CKR_OK},
      {"verification with preset data", {preset}, verify, CKR_OK},
      {"verification beside encryption", {encrypt}, verify, CKR_OPERATION_ACTIVE},
      {"search with preset data", {preset}, find, CKR_OK},
      {"search beside digest", {digest}, find, CKR_OPERATION_ACTIVE},
      {"encryption beside signing", {signing}, encrypt, CKR_OK},
      {"encryption beside search", {find}, encrypt, CKR_OK},
      {"preset data beside decryption", {decrypt}, preset, CKR_OPERATION_ACTIVE},
      {"preset data beside signing", {signing}, preset, CKR_OPERATION_ACTIVE},
      {"preset data beside encryption", {encrypt}, preset, CKR_OK},
  };
  for (const Row& row : rows) {
    CSession session(kSessionSlot);
    // Runs in the listed order, which must itself be permitted: the search comes before the
    // encryption that may join it.
    for (const Start& start : row.running) ASSERT_EQ(start(session), CKR_OK) << row.what;
    const uint64_t before = session.GetOperations();
    EXPECT_EQ(row.starting(session), row.expected) << row.what;
    if (row.expected != CKR_OK) {
      // A refused start must leave the running operations exactly as they were.
      EXPECT_EQ(session.GetOperations(), before) << row.what;
    }
  }
}

TEST_F(SessionCoreTest, SingleKeyOperationAndItsKey) {
  const RsaKeyFixture& key = SharedRsaKey();
  CP11ObjBase* signer = AddPrivateKey(0x60000001, key);
  AddSecretKey<CAESKeyObj>(0x60000003, Bytes(16, 1));
  CK_MECHANISM sign = Mechanism(CKM_SHA1_RSA_PKCS);
  CK_MECHANISM aes = Mechanism(CKM_AES_ECB);
  EXPECT_FALSE(session_.HasSingleKeyOperation());
  ASSERT_EQ(session_.SignInit(kSessionSlot, &sign, 0x60000001), CKR_OK);
  EXPECT_TRUE(session_.HasSingleKeyOperation());
  EXPECT_EQ(session_.GetOperationKey(), signer);
  // With signing and encryption both active there is no single key to name, so the flag turns
  // false and the key becomes null.
  ASSERT_EQ(session_.EncryptInit(&aes, 0x60000003), CKR_OK);
  EXPECT_FALSE(session_.HasSingleKeyOperation());
  EXPECT_EQ(session_.GetOperationKey(), nullptr);
  EXPECT_EQ(session_.GetToken(), &token_);
}

TEST_F(SessionCoreTest, AttributeReadsAndWrites) {
  AddObject(0x0001, CKO_DATA, false, true, "token");
  AddObject(0x60000001, CKO_DATA, false, false, "session");
  TemplateBuilder relabel;
  relabel.Text(CKA_LABEL, "changed");

  // A read-only session may not change a token object, yet it may change a session object, which
  // is not passed to the slot for updating.
  EXPECT_EQ(session_.SetAttributeValue(0x0001, relabel.data(), relabel.size()),
            CKR_SESSION_READ_ONLY);
  EXPECT_EQ(ValueOf(*slot_.FindObject(0x0001), CKA_LABEL), Text("token"));
  ASSERT_EQ(session_.SetAttributeValue(0x60000001, relabel.data(), relabel.size()), CKR_OK);
  EXPECT_EQ(ValueOf(*slot_.FindObject(0x60000001), CKA_LABEL), Text("changed"));
  EXPECT_TRUE(slot_.updatedObjects.empty());

  session_.SetReadWrite(true);
  ASSERT_EQ(session_.SetAttributeValue(0x0001, relabel.data(), relabel.size()), CKR_OK);
  EXPECT_EQ(slot_.updatedObjects, (Handles{0x0001}));
  EXPECT_EQ(store_.commits, 1);
  store_.commitResult = CKR_DEVICE_MEMORY;
  EXPECT_EQ(session_.SetAttributeValue(0x0001, relabel.data(), relabel.size()),
            CKR_DEVICE_MEMORY);
  // The commit error is still set, so getting the update's error shows that the update runs first
  // and that its failure skips the commit. The counter stays at 2: one successful commit and one
  // failed.
  slot_.updateResult = CKR_DEVICE_ERROR;
  EXPECT_EQ(session_.SetAttributeValue(0x0001, relabel.data(), relabel.size()), CKR_DEVICE_ERROR);
  EXPECT_EQ(store_.commits, 2);
  slot_.tokenPresent = false;
  // A missing token blocks writes even to a session object.
  EXPECT_EQ(session_.SetAttributeValue(0x60000001, relabel.data(), relabel.size()),
            CKR_TOKEN_NOT_PRESENT);
  // The token is still absent, so this result shows that the handle is looked up before token
  // presence is checked.
  EXPECT_EQ(session_.SetAttributeValue(0x0005, relabel.data(), relabel.size()),
            CKR_OBJECT_HANDLE_INVALID);

  // A null value pointer asks only for the length, here the 7 bytes of "changed". The reads from
  // here on succeed although the token is still marked absent.
  CK_ATTRIBUTE read = {CKA_LABEL, nullptr, 0};
  ASSERT_EQ(session_.GetAttributeValue(0x60000001, &read, 1), CKR_OK);
  EXPECT_EQ(read.ulValueLen, 7u);
  EXPECT_EQ(session_.GetAttributeValue(0x0005, &read, 1), CKR_OBJECT_HANDLE_INVALID);

  // Neither 0 nor 1, so the first check proves a write; the second read then has to turn that 1
  // into 0.
  unsigned char value = 9;
  ASSERT_EQ(session_.GetObjectBoolAttribute(0x0001, CKA_TOKEN, &value), CKR_OK);
  EXPECT_EQ(value, 1);
  ASSERT_EQ(session_.GetObjectBoolAttribute(0x60000001, CKA_TOKEN, &value), CKR_OK);
  EXPECT_EQ(value, 0);
  // AddObject stores no CKA_SENSITIVE, and an attribute the object lacks is reported as an error,
  // not as false.
  EXPECT_EQ(session_.GetObjectBoolAttribute(0x0001, CKA_SENSITIVE, &value),
            CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(session_.GetObjectBoolAttribute(0x0005, CKA_TOKEN, &value), CKR_OBJECT_HANDLE_INVALID);
  CSession orphan(99);
  EXPECT_EQ(orphan.GetObjectBoolAttribute(0x0001, CKA_TOKEN, &value), CKR_SESSION_HANDLE_INVALID);
}

}  // namespace
