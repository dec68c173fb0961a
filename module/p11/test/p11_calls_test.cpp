// The exported PKCS#11 functions as an application in its own process
// calls them: the answers the standard names for bad calls, sessions and
// their handles, logins and roles, PIN calls and object calls against a
// simulated token.
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "openssl_fixtures.h"

namespace {

// Argument checks that need no library state come first, so a null output pointer gets
// CKR_ARGUMENTS_BAD and the same call with good arguments gets CKR_CRYPTOKI_NOT_INITIALIZED. The
// order differs between functions and the table pins it: sessinfo and login on handle 5 answer
// that the handle is invalid, while create, close and findinit on the same handle answer that the
// library is not initialized. Seeding succeeds even in this state.
TEST_F(ClientTest, CallsBeforeInitializeAnswerNotInitializedAfterTheirArgumentChecks) {
  PlugToken();
  PeerProcess& client = Client(false);
  const std::string notInit = Rv(CKR_CRYPTOKI_NOT_INITIALIZED);
  // The list holds twelve return values in decimal. 84 is 0x54, CKR_FUNCTION_NOT_SUPPORTED, so
  // these functions give the same answer before C_Initialize as after it; the next test expects
  // the same text from an initialized client.
  const std::string supported = " 84 84 84 84 84 84 84 84 84 84 84 84";
  RunTable(client, {
                       {"functions-null", Rv(CKR_ARGUMENTS_BAD)},
                       {"info null", Rv(CKR_ARGUMENTS_BAD)},
                       {"info", notInit},
                       {"slots 0", notInit},
                       {"slotinfo 1 null", Rv(CKR_ARGUMENTS_BAD)},
                       {"slotinfo 1", notInit},
                       {"tokeninfo 1 null", Rv(CKR_ARGUMENTS_BAD)},
                       {"tokeninfo 1", notInit},
                       {"mechs 1", notInit},
                       {"mechinfo 1 1", notInit},
                       {"open 1 0", Rv(CKR_ARGUMENTS_BAD)},
                       {"open 1 4", notInit},
                       {"close 5", notInit},
                       {"closeall 1", notInit},
                       {"sessinfo 5", Rv(CKR_SESSION_HANDLE_INVALID)},
                       {"login 5 1 12345678", Rv(CKR_SESSION_HANDLE_INVALID)},
                       {"create 5 class=0", notInit},
                       {"findinit 5", notInit},
                       {"find 5 0 null-count", notInit},
                       {"findfinal 5", notInit},
                       {"random 5 0", Rv(CKR_ARGUMENTS_BAD)},
                       {"random 5 4", notInit},
                       {"seed 77", Rv(CKR_OK)},
                       {"notsupported", "ok" + supported, false},
                       {"finalize", notInit},
                   });
}

// Nobody logs in during this test, and both sessions stay open to the end of the table. Several
// rows rest on that: logout, initpin and the private create answer CKR_USER_NOT_LOGGED_IN, and
// inittoken with good arguments answers CKR_SESSION_EXISTS.
TEST_F(ClientTest, BadCallsGetTheAnswersTheStandardNames) {
  PlugToken();
  PeerProcess& client = Client();
  // The slot number is asked of the module instead of being written down, so the rows that must
  // name a real slot do not depend on how slots are numbered. Slot 99 stands for one that does not
  // exist.
  const CK_SLOT_ID slot = TokenSlot(client);
  const std::string s = std::to_string(slot);
  const std::string rw = std::to_string(Open(client, slot, true));
  const std::string ro = std::to_string(Open(client, slot, false));
  // Rows run in order against one process. A short slot list still reports the count, here 1, so
  // the caller can size its buffer. Open flags 2 carry CKF_RW_SESSION without CKF_SERIAL_SESSION
  // (4) and are refused as bad arguments. User type 3 lies past the standard's 0 to 2. With no
  // search begun, find for 5 handles is CKR_OPERATION_NOT_INITIALIZED, yet find for 0 handles with
  // a null count succeeds, and so does findfinal, twice in a row.
  RunTable(client, {
                       {"info null", Rv(CKR_ARGUMENTS_BAD)},
                       {"slots 0 null-count", Rv(CKR_ARGUMENTS_BAD)},
                       {"slots 0 short", Rv(CKR_BUFFER_TOO_SMALL) + " 1"},
                       {"slotinfo 99", Rv(CKR_SLOT_ID_INVALID)},
                       {"tokeninfo 99", Rv(CKR_SLOT_ID_INVALID)},
                       {"mechs 99", Rv(CKR_SLOT_ID_INVALID)},
                       {"mechs " + s + " null-count", Rv(CKR_ARGUMENTS_BAD)},
                       {"mechs " + s + " short", Rv(CKR_BUFFER_TOO_SMALL)},
                       {"mechinfo " + s + " 0xFFFF", Rv(CKR_MECHANISM_INVALID)},
                       {"mechinfo " + s + " 1 null", Rv(CKR_ARGUMENTS_BAD)},
                       {"open " + s + " 2", Rv(CKR_ARGUMENTS_BAD)},
                       {"open " + s + " 4 null", Rv(CKR_ARGUMENTS_BAD)},
                       {"open 99 4", Rv(CKR_SLOT_ID_INVALID)},
                       {"sessinfo 12345", Rv(CKR_SESSION_HANDLE_INVALID)},
                       {"sessinfo " + rw + " null", Rv(CKR_ARGUMENTS_BAD)},
                       {"close 12345", Rv(CKR_SESSION_HANDLE_INVALID)},
                       {"closeall 99", Rv(CKR_SLOT_ID_INVALID)},
                       {"login " + rw + " 3 12345678", Rv(CKR_ARGUMENTS_BAD)},
                       {"login 12345 1 12345678", Rv(CKR_SESSION_HANDLE_INVALID)},
                       {"logout " + rw, Rv(CKR_USER_NOT_LOGGED_IN)},
                       // Templates: missing, or values of the wrong size, are never read.
                       {"create " + rw + " null-template", Rv(CKR_ARGUMENTS_BAD)},
                       {"create " + rw + " class=0 null-out", Rv(CKR_ARGUMENTS_BAD)},
                       {"create " + rw + " class4=0 label=x", Rv(CKR_ATTRIBUTE_VALUE_INVALID)},
                       {"create " + rw + " classnull", Rv(CKR_ATTRIBUTE_VALUE_INVALID)},
                       {"create " + rw + " class=0 tokenlong", Rv(CKR_ATTRIBUTE_VALUE_INVALID)},
                       {"create " + rw + " label=x", Rv(CKR_TEMPLATE_INCONSISTENT)},
                       {"create " + rw + " class=5", Rv(CKR_ATTRIBUTE_VALUE_INVALID)},
                       {"create " + rw + " class=0x8043544E", Rv(CKR_ATTRIBUTE_VALUE_INVALID)},
                       {"create " + rw + " class=4 ktype=0x14", Rv(CKR_ATTRIBUTE_TYPE_INVALID)},
                       {"create " + rw + " class=1", Rv(CKR_TEMPLATE_INCONSISTENT)},
                       {"create " + rw + " class=1 certtype=1", Rv(CKR_ATTRIBUTE_VALUE_INVALID)},
                       {"create " + ro + " class=0 token=1", Rv(CKR_SESSION_READ_ONLY)},
                       {"create " + rw + " class=0 private=1", Rv(CKR_USER_NOT_LOGGED_IN)},
                       {"destroy " + rw + " 30583", Rv(CKR_OBJECT_HANDLE_INVALID)},
                       {"getattr " + rw + " 30583 3 10", Rv(CKR_OBJECT_HANDLE_INVALID)},
                       {"getattr " + rw + " 30583 null-template", Rv(CKR_ARGUMENTS_BAD)},
                       {"setattr " + rw + " 30583 null-template", Rv(CKR_ARGUMENTS_BAD)},
                       {"findinit " + rw + " null-template", Rv(CKR_ARGUMENTS_BAD)},
                       {"find " + rw + " 5", Rv(CKR_OPERATION_NOT_INITIALIZED)},
                       {"find " + rw + " 5 null-handles", Rv(CKR_ARGUMENTS_BAD)},
                       {"find " + rw + " 5 null-count", Rv(CKR_ARGUMENTS_BAD)},
                       {"find " + rw + " 0 null-count", Rv(CKR_OK)},
                       {"findfinal " + rw, Rv(CKR_OK)},
                       {"findfinal " + rw, Rv(CKR_OK)},
                       {"findfinal 12345", Rv(CKR_SESSION_HANDLE_INVALID)},
                       {"random " + rw + " 0", Rv(CKR_ARGUMENTS_BAD)},
                       {"random " + rw + " 4 null", Rv(CKR_ARGUMENTS_BAD)},
                       {"random 12345 4", Rv(CKR_SESSION_HANDLE_INVALID)},
                       {"random " + rw + " 16", Rv(CKR_OK)},
                       {"setpin " + ro + " 12345678 87654321", Rv(CKR_SESSION_READ_ONLY)},
                       {"setpin " + rw + " 1234567 87654321", Rv(CKR_PIN_LEN_RANGE)},
                       {"setpin " + rw + " null 87654321", Rv(CKR_ARGUMENTS_BAD)},
                       {"setpin 12345 12345678 87654321", Rv(CKR_SESSION_HANDLE_INVALID)},
                       {"initpin " + rw + " 12345678", Rv(CKR_USER_NOT_LOGGED_IN)},
                       {"inittoken " + s + " 88888888 null", Rv(CKR_ARGUMENTS_BAD)},
                       {"inittoken " + s + " null label", Rv(CKR_ARGUMENTS_BAD)},
                       {"inittoken 99 88888888 label", Rv(CKR_SLOT_ID_INVALID)},
                       {"inittoken " + s + " 88888888 label", Rv(CKR_SESSION_EXISTS)},
                       {"notsupported", "ok 84 84 84 84 84 84 84 84 84 84 84 84", false},
                   });
}

// The fixed-width texts of PKCS#11 are filled with blanks and carry no terminating zero. The
// replies put them between bars, so a missing or extra blank at the end of a 32-character field
// fails the comparison.
TEST_F(ClientTest, InformationCarriesTheConfiguredTextsBlankPadded) {
  PlugToken();
  PeerProcess& client = Client();
  EXPECT_EQ("ok 0 2.20 1.20 0 |Varnolt Technologies Co., Ltd.  ||Vostrelle PKCS#11 Library.      |",
            client.Command("info"));
  // The slotinfo reply ends in the slot's flags: CKF_TOKEN_PRESENT (1), CKF_REMOVABLE_DEVICE (2)
  // and CKF_HW_SLOT (4) add up to 7.
  const std::string slot = std::to_string(TokenSlot(client));
  // Removable hardware slot with its token present.
  EXPECT_EQ("ok 0 7", client.Command("slotinfo " + slot));
  const std::string token = client.Command("tokeninfo " + slot);
  EXPECT_EQ(CKR_OK, RvOf(token)) << token;
  EXPECT_NE(std::string::npos, token.find("|Test token                      |")) << token;
  // Second takes the number that follows the return value. For tokeninfo that is the flags word,
  // for a create it is the new object's handle. A single bit is tested, so the other flags may
  // change without breaking this test.
  EXPECT_NE(0u, Second(token) & CKF_TOKEN_INITIALIZED);
}

// The token's information counted no session, and did not say that the
// token has the generator C_GenerateRandom draws on.
TEST_F(ClientTest, TokenInformationCountsThisApplicationsSessionsAndTellsOfTheGenerator) {
  PlugToken();
  PeerProcess& client = Client();
  PeerProcess& other = Client();
  const CK_SLOT_ID slot = TokenSlot(client);
  const std::string s = std::to_string(slot);
  // Sessions, limits (none: 0), then the flags.
  const auto counts = [&](PeerProcess& process) {
    const std::string reply = process.Command("tokencounts " + s);
    const size_t flags = reply.rfind(' ');
    EXPECT_NE(0u, std::stoul(reply.substr(flags + 1)) & CKF_RNG) << reply;
    return reply.substr(0, flags);
  };
  EXPECT_EQ("ok 0 0 0 0 0", counts(client));
  // This handle is kept because it is the one closed later on. Closing the read-only session must
  // lower the total from 3 to 2 and leave the read-write count at 2, which shows that the two
  // numbers are counted separately.
  const CK_SESSION_HANDLE readOnly = Open(client, slot, false);
  Open(client, slot, true);
  Open(client, slot, true);
  EXPECT_EQ("ok 0 3 2 0 0", counts(client));
  // Another application's sessions are its own.
  EXPECT_EQ("ok 0 0 0 0 0", counts(other));
  ASSERT_EQ(Rv(CKR_OK), client.Command("close " + std::to_string(readOnly)));
  EXPECT_EQ("ok 0 2 2 0 0", counts(client));
  ASSERT_EQ(Rv(CKR_OK), client.Command("closeall " + s));
  EXPECT_EQ("ok 0 0 0 0 0", counts(client));
  // Backs the CKF_RNG flag with a real call: a new read-only session with nobody logged in gets 16
  // random bytes.
  EXPECT_EQ(Rv(CKR_OK),
            client.Command("random " + std::to_string(Open(client, slot, false)) + " 16"));
}

// Type 3 is CKA_LABEL, here the 8 bytes abcdefgh, and type 0 is CKA_CLASS, a CK_ULONG of 8 bytes.
// A null buffer asks for the length and gets 8. Room for 2 bytes, or 4 for the class, gives
// CKR_BUFFER_TOO_SMALL with the length set to unavailable, and room for exactly 8 succeeds.
TEST_F(ClientTest, AShortAttributeBufferIsMarkedUnavailableAndNeverOverrun) {
  PlugToken();
  PeerProcess& client = Client();
  const std::string rw = std::to_string(Open(client, TokenSlot(client), true));
  const std::string created = client.Command("create " + rw + " class=0 label=abcdefgh value=v");
  ASSERT_EQ(CKR_OK, RvOf(created)) << created;
  const std::string object = std::to_string(Second(created));
  RunTable(client, {
                       {"getattr " + rw + " " + object + " 3 null", Rv(CKR_OK) + " 8", false},
                       {"getattr " + rw + " " + object + " 3 2",
                        Rv(CKR_BUFFER_TOO_SMALL) + " unavailable", false},
                       {"getattr " + rw + " " + object + " 3 8", Rv(CKR_OK) + " 8 abcdefgh", false},
                       {"getattr " + rw + " " + object + " 0 4",
                        Rv(CKR_BUFFER_TOO_SMALL) + " unavailable", false},
                       {"getattr " + rw + " " + object + " 0 8", Rv(CKR_OK) + " 8", false},
                   });
}

// A short buffer is marked unavailable also when another entry of the same
// template makes the call answer something else: the caller must never
// read a length larger than the room it gave.
TEST_F(ClientTest, AShortAttributeBufferIsMarkedUnavailableWhateverTheOtherEntriesAnswer) {
  PlugToken();
  PeerProcess& client = Client();
  const std::string rw = std::to_string(Open(client, TokenSlot(client), true));
  // The login is needed for the secret key created below: its template does not set CKA_PRIVATE,
  // and such a key is private by default, so creating it without the user would be refused.
  const std::string login = client.Command("login " + rw + " 1 12345678");
  ASSERT_EQ(Rv(CKR_OK), login);
  const std::string data = client.Command("create " + rw + " class=0 label=abcdefgh value=v");
  ASSERT_EQ(CKR_OK, RvOf(data)) << data;
  // With sensitive=1 the key's value is refused even when the buffer has room to spare, as the 64
  // bytes given in the table show. The label of the same key stays readable, so one template can
  // mix a refused entry with one that is answered.
  const std::string secret = client.Command(
      "create " + rw + " class=4 ktype=0x1F label=abcdefgh value=0123456789abcdef sensitive=1");
  ASSERT_EQ(CKR_OK, RvOf(secret)) << secret;
  const std::string d = std::to_string(Second(data)), k = std::to_string(Second(secret));
  const std::string label = std::to_string(CKA_LABEL), cls = std::to_string(CKA_CLASS);
  const std::string unknown = std::to_string(0x7FFF0001), value = std::to_string(CKA_VALUE);
  // Entries are written type:room. The attribute the object lacks stands first in one row and last
  // in another, so the call has to work through the whole template: stopping at the first error
  // would leave a later length as the caller set it. The return value names the refusal, not the
  // short buffer. In the last row the label gets its length 8 although the call as a whole fails.
  RunTable(client, {
                       // a type the object lacks, and a label or class that does not fit
                       {"getattrs " + rw + " " + d + " " + unknown + ":8 " + label + ":2",
                        Rv(CKR_ATTRIBUTE_TYPE_INVALID) + " unavailable unavailable", false},
                       {"getattrs " + rw + " " + d + " " + cls + ":0 " + unknown + ":8",
                        Rv(CKR_ATTRIBUTE_TYPE_INVALID) + " unavailable unavailable", false},
                       // a sensitive value, and a label that does not fit
                       {"getattrs " + rw + " " + k + " " + value + ":64 " + label + ":3",
                        Rv(CKR_ATTRIBUTE_SENSITIVE) + " unavailable unavailable", false},
                       // what fits is still told
                       {"getattrs " + rw + " " + k + " " + value + ":64 " + label + ":8",
                        Rv(CKR_ATTRIBUTE_SENSITIVE) + " unavailable 8", false},
                   });
}

TEST_F(ClientTest, AClosedSessionsHandleNeverNamesALaterSession) {
  PlugToken();
  PeerProcess& client = Client();
  const CK_SLOT_ID slot = TokenSlot(client);
  // This session stays open throughout, so the slot does not fall back to having no session at all
  // between rounds, and the final check can show that twenty closes left it alone.
  const std::string keep = std::to_string(Open(client, slot, true));
  std::vector<CK_SESSION_HANDLE> seen;
  for (int i = 0; i < 20; ++i) {
    // Opening and closing in turn is the pattern in which a freed handle would soonest be handed
    // out again. Comparing with the full list of earlier handles also catches a number that comes
    // back after several rounds, not just the previous one.
    const CK_SESSION_HANDLE handle = Open(client, slot, false);
    for (CK_SESSION_HANDLE earlier : seen) ASSERT_NE(earlier, handle) << "round " << i;
    seen.push_back(handle);
    ASSERT_EQ(Rv(CKR_OK), client.Command("close " + std::to_string(handle)));
  }
  // Every one of them stays invalid; the open session is untouched.
  for (CK_SESSION_HANDLE handle : seen)
    EXPECT_EQ(Rv(CKR_SESSION_HANDLE_INVALID), client.Command("close " + std::to_string(handle)));
  // The sessinfo reply gives the return value, the session state and the session flags. State 2 is
  // CKS_RW_PUBLIC_SESSION, and flags 6 are CKF_RW_SESSION (2) plus CKF_SERIAL_SESSION (4). The
  // same numbering is used in the tests below: state 0 is read-only public, 1 read-only user and 3
  // read-write user.
  EXPECT_EQ("ok 0 2 6", client.Command("sessinfo " + keep));
}

// Three sessions are closed in stages, so that one is still open to ask about the objects of those
// already gone. The token object made by the first session is the control: it must outlive each
// stage.
TEST_F(ClientTest, SessionObjectsGoWithTheSessionThatMadeThem) {
  PlugToken();
  PeerProcess& client = Client();
  const CK_SLOT_ID slot = TokenSlot(client);
  const std::string maker = std::to_string(Open(client, slot, true));
  const std::string other = std::to_string(Open(client, slot, false));
  const std::string last = std::to_string(Open(client, slot, false));
  ASSERT_EQ(Rv(CKR_OK), client.Command("login " + maker + " 1 12345678"));
  // Returns the new object's handle as text, ready to be put in the next command. The check is an
  // EXPECT because an ASSERT returns from its function without a value, which does not compile in
  // a lambda that returns a string.
  auto create = [&](const std::string& session, const std::string& attributes) {
    const std::string reply = client.Command("create " + session + " " + attributes);
    EXPECT_EQ(CKR_OK, RvOf(reply)) << reply;
    return std::to_string(Second(reply));
  };
  // Reads the label (type 3) with room for 16 bytes. The labels used here are shorter than that,
  // so a failing answer concerns the handle and not the buffer.
  auto readBy = [&](const std::string& session, const std::string& object) {
    return RvOf(client.Command("getattr " + session + " " + object + " 3 16"));
  };
  const std::string ofMaker = create(maker, "class=0 label=mine");
  // A read-only session may create session objects; it is refused when the template says token=1.
  const std::string ofOther = create(other, "class=0 label=theirs");
  const std::string kept = create(maker, "class=0 token=1 label=kept");

  ASSERT_EQ(Rv(CKR_OK), client.Command("close " + maker));
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, readBy(other, ofMaker));
  EXPECT_EQ(CKR_OK, readBy(other, ofOther));
  EXPECT_EQ(CKR_OK, readBy(other, kept));
  ASSERT_EQ(Rv(CKR_OK), client.Command("close " + other));
  // The third session was opened for this question: with the maker and the other session closed,
  // it is the one left that can ask whether the object is gone.
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, readBy(last, ofOther));

  // Closing every session of the slot takes the rest along; token objects stay.
  const std::string rw = std::to_string(Open(client, slot, true));
  const std::string ofRw = create(rw, "class=0 label=late");
  ASSERT_EQ(Rv(CKR_OK), client.Command("closeall " + std::to_string(slot)));
  // A new session is needed because closeall ended the earlier ones, and it is read-write because
  // destroying a token object through a read-only session answers CKR_SESSION_READ_ONLY.
  const std::string fresh = std::to_string(Open(client, slot, true));
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, readBy(fresh, ofRw));
  EXPECT_EQ(CKR_OK, readBy(fresh, kept));
  // This also shows that closeall ended the login made at the start. Had it survived, the answer
  // here would be CKR_USER_ALREADY_LOGGED_IN.
  ASSERT_EQ(Rv(CKR_OK), client.Command("login " + fresh + " 1 12345678"));
  EXPECT_EQ(Rv(CKR_OK), client.Command("destroy " + fresh + " " + kept));
}

TEST_F(ClientTest, LoginRolesFollowTheSessionStates) {
  PlugToken();
  PeerProcess& client = Client();
  const CK_SLOT_ID slot = TokenSlot(client);
  const std::string ro = std::to_string(Open(client, slot, false));
  const std::string rw = std::to_string(Open(client, slot, true));
  // The rows build on each other, so their order matters. A PIN of 7 characters is answered as a
  // wrong length, one of 8 wrong digits as incorrect. User type 2, CKU_CONTEXT_SPECIFIC, has no
  // operation waiting for it. The security officer (0) is refused because a read-only session is
  // open, and that answer comes ahead of the fact that the user is logged in. The logout through
  // one session takes the other back to state 0.
  RunTable(client, {
                       {"sessinfo " + ro, "ok 0 0 4", false},
                       {"login " + ro + " 1 1234567", Rv(CKR_PIN_LEN_RANGE), false},
                       {"login " + ro + " 1 87654321", Rv(CKR_PIN_INCORRECT), false},
                       {"login " + ro + " 2 12345678", Rv(CKR_OPERATION_NOT_INITIALIZED), false},
                       {"login " + ro + " 1 12345678", Rv(CKR_OK), false},
                       // One login serves every session of the slot.
                       {"sessinfo " + ro, "ok 0 1 4", false},
                       {"sessinfo " + rw, "ok 0 3 6", false},
                       {"login " + rw + " 1 12345678", Rv(CKR_USER_ALREADY_LOGGED_IN), false},
                       {"login " + rw + " 0 88888888", Rv(CKR_SESSION_READ_ONLY_EXISTS), false},
                       {"logout " + rw, Rv(CKR_OK), false},
                       {"sessinfo " + ro, "ok 0 0 4", false},
                       {"logout " + ro, Rv(CKR_USER_NOT_LOGGED_IN), false},
                   });
}

// A C_Login reads the token's PIN counters once: with the challenge and the
// verification it sends the token at most four commands. The first login
// of a connection fetches the token's transport key besides (80 E6), once.
TEST_F(ClientTest, ALoginSendsTheTokenAtMostFourCommands) {
  SimTokenProcess& token = PlugToken();
  PeerProcess& client = Client();
  const CK_SLOT_ID slot = TokenSlot(client);
  const std::string session = std::to_string(Open(client, slot, false));
  // The first round meets a connection with no transport key yet and the next two reuse it, so
  // three rounds show both the single fetch and that the key is kept across a logout.
  for (int round = 0; round < 3; ++round) {
    // The answer is thrown away on purpose: reading here sets aside what was sent before, such as
    // the commands of opening the session or of the last logout, so the next reading holds the
    // login's commands.
    token.Control("journal");
    ASSERT_EQ(Rv(CKR_OK), client.Command("login " + session + " 1 12345678"));
    std::istringstream journal(token.Control("journal"));
    std::vector<std::string> sent;
    for (std::string word; journal >> word;) sent.push_back(word);
    // Erasing the first element of an empty vector is undefined, so an empty reply has to end the
    // test here.
    ASSERT_FALSE(sent.empty());
    sent.erase(sent.begin());  // "ok"
    std::string text;
    size_t transportKey = 0;
    for (const std::string& command : sent) {
      text += " " + command;
      // Adds 1 when the command begins with the two bytes 80 E6, written as four hex digits, and 0
      // otherwise.
      transportKey += command.compare(0, 4, "80e6") == 0;
    }
    EXPECT_EQ(round == 0 ? 1u : 0u, transportKey) << "login " << round << ":" << text;
    // The key fetch is taken off before the limit is applied: the first login may send five
    // commands in total, the later ones four.
    EXPECT_LE(sent.size() - transportKey, 4u) << "login " << round << ":" << text;
    // Without this logout the next round's login would answer CKR_USER_ALREADY_LOGGED_IN.
    ASSERT_EQ(Rv(CKR_OK), client.Command("logout " + session));
  }
}

TEST_F(ClientTest, TheVerifyPinWindowNeverVouchesForTheSecurityOfficer) {
  PlugToken();
  PeerProcess& client = Client();
  const std::string s = std::to_string(TokenSlot(client));
  const std::string rw = std::to_string(Open(client, TokenSlot(client), true));
  // For the user (1) a null PIN, or the text quibel, opens the window and lets it verify what is
  // typed. For the security officer (0) the same kind of call must be refused before a window
  // opens, even with the right user PIN ready to be typed; otherwise a user PIN could pass as the
  // officer's. The empty list from dialog-calls shows that no window was opened, and state 2 that
  // nobody was logged in.
  RunTable(client, {
                       // The framework library finds no window program: as cancelled.
                       {"login " + rw + " 1 null", Rv(CKR_CANCEL), false},
                       {"sessinfo " + rw, "ok 0 2 6", false},
                       // A user who types the user PIN right.
                       {"dialog-type 12345678", "ok", false},
                       {"login " + rw + " 0 null", Rv(CKR_FUNCTION_NOT_SUPPORTED), false},
                       {"login " + rw + " 0 quibelXYZ", Rv(CKR_FUNCTION_NOT_SUPPORTED), false},
                       {"dialog-calls", "ok ", false},
                       {"sessinfo " + rw, "ok 0 2 6", false},
                       {"login " + rw + " 1 quibel", Rv(CKR_OK), false},
                       {"sessinfo " + rw, "ok 0 3 6", false},
                       {"dialog-calls", "ok verify " + s + " 2052 zeroed;close " + s, false},
                       {"logout " + rw, Rv(CKR_OK), false},
                       // A user who cancels.
                       {"login " + rw + " 1 empty", Rv(CKR_CANCEL), false},
                       {"sessinfo " + rw, "ok 0 2 6", false},
                   });
}

// The verify-PIN window as a user meets it: every PIN typed is verified on
// the token, a wrong one shows the token's tries left, the last wrong one
// the locked alert; a window that ends without having called back logs
// nobody in.
TEST_F(ClientTest, ADialogLoginShowsTheTokensTriesLeftThenTheLockedAlert) {
  SimTokenProcess& token = PlugToken();
  PeerProcess& client = Client();
  const std::string s = std::to_string(TokenSlot(client));
  const std::string rw = std::to_string(Open(client, TokenSlot(client), true));
  // The expected call lists are put together from these pieces. An alert of kind 2 is the
  // wrong-PIN one, and the number after it is the count of tries left.
  const std::string opened = "ok verify " + s + " 2052 zeroed;";
  const std::string wrong = ";alert " + s + " 2 ";
  // The counter starts at 6. The first login types one wrong PIN, shown as 5 left, and then the
  // right one, which puts the counter back to 6. The six wrong PINs then show 5, 4, 3, 2 and 1,
  // and the sixth brings the alert of kind 1 instead of a count of 0. The right PIN queued behind
  // them is not tried, as the list ends with that alert. That login answers CKR_PIN_INCORRECT; the
  // ones after it answer CKR_PIN_LOCKED, with a PIN given or typed. Reading dialog-calls also
  // starts a new list.
  RunTable(client, {
                       {"dialog-type 87654321 12345678", "ok", false},
                       {"login " + rw + " 1 null", Rv(CKR_OK), false},
                       {"dialog-calls", opened + "alert " + s + " 2 5;close " + s, false},
                       {"sessinfo " + rw, "ok 0 3 6", false},
                       {"logout " + rw, Rv(CKR_OK), false},
                       // Done, with no callback having run.
                       {"dialog-answer 0", "ok", false},
                       {"login " + rw + " 1 null", Rv(CKR_FUNCTION_FAILED), false},
                       {"dialog-calls", "ok verify " + s + " 2052 zeroed", false},
                       {"sessinfo " + rw, "ok 0 2 6", false},
                       // Six wrong PINs: the tries count down, the last locks.
                       {"dialog-type 11111111 22222222 33333333 44444444 55555555 66666666 "
                        "12345678",
                        "ok", false},
                       {"login " + rw + " 1 quibel", Rv(CKR_PIN_INCORRECT), false},
                       {"dialog-calls",
                        opened + "alert " + s + " 2 5" + wrong + "4" + wrong + "3" + wrong + "2" +
                            wrong + "1;alert " + s + " 1 6",
                        false},
                       {"sessinfo " + rw, "ok 0 2 6", false},
                       {"login " + rw + " 1 12345678", Rv(CKR_PIN_LOCKED), false},
                       {"dialog-type 12345678", "ok", false},
                       {"login " + rw + " 1 null", Rv(CKR_PIN_LOCKED), false},
                       {"dialog-calls", opened + "alert " + s + " 1 6", false},
                       {"sessinfo " + rw, "ok 0 2 6", false},
                   });
  // The token's own counters confirm what the window showed: the user's tries are used up, and the
  // security officer's count is still 6.
  EXPECT_EQ("ok user=0 so=6", token.Control("pin tries"));
}

// While the token cannot tell its PIN counters (as during a reconnect), the
// right PIN is not answered as one of the wrong length, and no PIN call
// goes on with flags made from nothing.
TEST_F(ClientTest, APinCallWithoutTheTokensInformationAnswersThatItIsMissing) {
  SimTokenProcess& token = PlugToken();
  PeerProcess& client = Client();
  const std::string rw = std::to_string(Open(client, TokenSlot(client), true));
  const std::string missing = Rv(CKR_TOKEN_NOT_RECOGNIZED);
  // Makes the token answer instruction FC with status 6A88 one time. The fault is used up by the
  // call that meets it, which is why it is set again before the PIN change and why the logins at
  // the end work without clearing it.
  ASSERT_EQ("ok", token.Control("fault answer fc 6a88 1"));
  EXPECT_EQ(missing, client.Command("login " + rw + " 1 12345678"));
  EXPECT_EQ("ok 0 2 6", client.Command("sessinfo " + rw));
  ASSERT_EQ("ok", token.Control("fault answer fc 6a88 1"));
  EXPECT_EQ(missing, client.Command("setpin " + rw + " 12345678 24681357"));
  // Shows that the failed change had no effect on the token: the PIN it asked for is incorrect and
  // the old one still logs in.
  RunTable(client, {
                       {"login " + rw + " 1 24681357", Rv(CKR_PIN_INCORRECT), false},
                       {"login " + rw + " 1 12345678", Rv(CKR_OK), false},
                   });
}

// The old PIN is tried in two ways after the change, as the old PIN of a second change and as a
// login, and both must fail. The failed change drops the session from state 3 to 2 although the
// user was logged in properly before it.
TEST_F(ClientTest, AChangedPinIsTheOneThatLogsInAndAWrongOldPinLogsOut) {
  PlugToken();
  PeerProcess& client = Client();
  const std::string rw = std::to_string(Open(client, TokenSlot(client), true));
  RunTable(client, {
                       {"login " + rw + " 1 12345678", Rv(CKR_OK), false},
                       {"setpin " + rw + " 12345678 24681357", Rv(CKR_OK), false},
                       // The change keeps the login.
                       {"sessinfo " + rw, "ok 0 3 6", false},
                       {"setpin " + rw + " 12345678 11112222", Rv(CKR_PIN_INCORRECT), false},
                       {"sessinfo " + rw, "ok 0 2 6", false},
                       {"login " + rw + " 1 12345678", Rv(CKR_PIN_INCORRECT), false},
                       {"login " + rw + " 1 24681357", Rv(CKR_OK), false},
                   });
}

TEST_F(ClientTest, ObjectsAreCreatedFoundReadChangedAndDestroyedByTheRules) {
  PlugToken();
  PeerProcess& client = Client();
  const CK_SLOT_ID slot = TokenSlot(client);
  const std::string rw = std::to_string(Open(client, slot, true));
  const std::string ro = std::to_string(Open(client, slot, false));
  // The private data object needs the user. The login is ended inside the table, and the rows
  // after that point test the same objects without it.
  ASSERT_EQ(Rv(CKR_OK), client.Command("login " + rw + " 1 12345678"));

  const std::string tokenData =
      client.Command("create " + rw + " class=0 token=1 label=kept value=1");
  ASSERT_EQ(CKR_OK, RvOf(tokenData)) << tokenData;
  const std::string data = std::to_string(Second(tokenData));
  const std::string privateData =
      client.Command("create " + rw + " class=0 token=1 private=1 label=secret value=2");
  ASSERT_EQ(CKR_OK, RvOf(privateData)) << privateData;
  const std::string hidden = std::to_string(Second(privateData));
  const std::string first = client.Command("create " + rw + " class=0 label=s1");
  const std::string second = client.Command("create " + rw + " class=0 label=s2");
  // Session objects count their handles from the slot's own start.
  EXPECT_EQ(Rv(CKR_OK) + " " + std::to_string(0x60000001), first);
  EXPECT_EQ(Rv(CKR_OK) + " " + std::to_string(0x60000002), second);

  Bytes modulus;
  // The certificate is real DER from the OpenSSL fixture, turned into hex so that it fits in a
  // one-line text command.
  const std::string der = Hex(MakeRsaCertificate(1024, &modulus));
  const std::string cert =
      client.Command("create " + rw + " class=1 certtype=0 token=1 label=c id=01 cert=" + der);
  ASSERT_EQ(CKR_OK, RvOf(cert)) << cert;
  const std::string certificate = std::to_string(Second(cert));

  // The read-only session finds and reads the token object the other session made, but may not
  // change or destroy it. A certificate takes a new id and refuses a new label. After the logout a
  // private object's handle answers CKR_USER_NOT_LOGGED_IN, while a search for it succeeds with 0
  // results and so does not reveal it. Public token objects can still be destroyed then, and a
  // destroyed handle is invalid afterwards. Key type 31 is CKK_AES.
  RunTable(client,
           {
               {"findinit " + ro + " label=kept", Rv(CKR_OK), false},
               {"find " + ro + " 5", Rv(CKR_OK) + " 1 " + data, false},
               {"findfinal " + ro, Rv(CKR_OK), false},
               {"setattr " + rw + " " + data + " label=renamed", Rv(CKR_OK), false},
               {"getattr " + ro + " " + data + " 3 16", Rv(CKR_OK) + " 7 renamed", false},
               {"setattr " + ro + " " + data + " label=x", Rv(CKR_SESSION_READ_ONLY), false},
               {"setattr " + rw + " " + data + " sensitive-null", Rv(CKR_ARGUMENTS_BAD), false},
               {"setattr " + rw + " " + data + " sensitive-long", Rv(CKR_ATTRIBUTE_VALUE_INVALID),
                false},
               {"setattr " + rw + " " + certificate + " label=other", Rv(CKR_ATTRIBUTE_READ_ONLY),
                false},
               {"setattr " + rw + " " + certificate + " id=02", Rv(CKR_OK), false},
               {"destroy " + ro + " " + data, Rv(CKR_SESSION_READ_ONLY), false},
               {"logout " + rw, Rv(CKR_OK), false},
               // Private objects are out of sight and reach without the user.
               {"getattr " + rw + " " + hidden + " 3 16", Rv(CKR_USER_NOT_LOGGED_IN)},
               {"destroy " + rw + " " + hidden, Rv(CKR_USER_NOT_LOGGED_IN), false},
               // A secret key is private unless its template says otherwise.
               {"create " + rw + " class=4 ktype=31 token=1 value=0123456789abcdef",
                Rv(CKR_USER_NOT_LOGGED_IN)},
               {"create " + rw + " class=4 ktype=31 value=0123456789abcdef",
                Rv(CKR_USER_NOT_LOGGED_IN)},
               {"findinit " + rw + " label=secret", Rv(CKR_OK), false},
               {"find " + rw + " 5", Rv(CKR_OK) + " 0", false},
               {"findfinal " + rw, Rv(CKR_OK), false},
               {"destroy " + rw + " " + data, Rv(CKR_OK), false},
               {"destroy " + rw + " " + certificate, Rv(CKR_OK), false},
               {"destroy " + rw + " " + data, Rv(CKR_OBJECT_HANDLE_INVALID), false},
               {"findinit " + rw + " label=renamed", Rv(CKR_OK), false},
               {"find " + rw + " 5", Rv(CKR_OK) + " 0", false},
           });

  // Another process sees the private object the first one left, once its
  // user logs in, and not the ones it destroyed.
  PeerProcess& other = Client();
  // The search by class 0 must find exactly one object, under the handle the first process was
  // given. The session objects s1 and s2 are of the same class but belong to the first process, so
  // they must not show up here.
  const std::string session = std::to_string(Open(other, TokenSlot(other), true));
  RunTable(other, {
                      {"login " + session + " 1 12345678", Rv(CKR_OK), false},
                      {"findinit " + session + " class=0", Rv(CKR_OK), false},
                      {"find " + session + " 5", Rv(CKR_OK) + " 1 " + hidden, false},
                      {"destroy " + session + " " + hidden, Rv(CKR_OK), false},
                  });
}

// CK_TRUE is 1, but a caller may send another nonzero byte. If creation took 02 as true and a
// later check compared with 1, the object would need a login to be made and then be readable
// without one.
TEST_F(ClientTest, AnObjectAskedToBePrivateByAnyTrueByteStaysPrivate) {
  PlugToken();
  PeerProcess& client = Client();
  const std::string rw = std::to_string(Open(client, TokenSlot(client), true));
  ASSERT_EQ(Rv(CKR_OK), client.Command("login " + rw + " 1 12345678"));
  // CKA_PRIVATE as the byte 02: true, as the login it needed says.
  const std::string made = client.Command("create " + rw + " class=0 token=1 label=two value=v " +
                                          "attr=" + std::to_string(CKA_PRIVATE) + ":02");
  ASSERT_EQ(CKR_OK, RvOf(made)) << made;
  const std::string object = std::to_string(Second(made));
  // The handle itself tells private from public: a private token object is numbered above 0x8000.
  EXPECT_GT(Second(made), 0x8000u) << "a private handle";
  // Type 17 is CKA_VALUE, so the refused read is of the content itself. As with other private
  // objects, the handle is refused and the search comes back empty.
  RunTable(client, {
                       {"logout " + rw, Rv(CKR_OK), false},
                       {"getattr " + rw + " " + object + " 17 16", Rv(CKR_USER_NOT_LOGGED_IN)},
                       {"findinit " + rw + " label=two", Rv(CKR_OK), false},
                       {"find " + rw + " 5", Rv(CKR_OK) + " 0", false},
                       {"findfinal " + rw, Rv(CKR_OK), false},
                   });
  // Another process finds it only once its user logs in.
  PeerProcess& other = Client();
  const std::string session = std::to_string(Open(other, TokenSlot(other), true));
  // This process did not make the object, so it has to judge it by what was stored. The same
  // search is run before and after the login, and findfinal ends the first one so that the second
  // can begin. Going from 0 results to 1 shows that the login alone makes the difference.
  RunTable(other, {
                      {"findinit " + session + " label=two", Rv(CKR_OK), false},
                      {"find " + session + " 5", Rv(CKR_OK) + " 0", false},
                      {"findfinal " + session, Rv(CKR_OK), false},
                      {"login " + session + " 1 12345678", Rv(CKR_OK), false},
                      {"findinit " + session + " label=two", Rv(CKR_OK), false},
                      {"find " + session + " 5", Rv(CKR_OK) + " 1 " + object, false},
                  });
}

TEST_F(ClientTest, ATokenObjectMustFitTheFreeMemoryTheTokenReports) {
  PlugToken();
  PeerProcess& client = Client();
  const std::string slot = std::to_string(TokenSlot(client));
  const std::string rw = std::to_string(Open(client, TokenSlot(client), true));
  const std::string token = client.Command("tokeninfo " + slot);
  ASSERT_EQ(CKR_OK, RvOf(token)) << token;
  // Skips the "ok " in front; the numbers that follow are the return value, the flags and the free
  // public memory.
  std::istringstream fields(token.substr(3));
  CK_ULONG rv = 0, flags = 0, freePublic = 0;
  fields >> rv >> flags >> freePublic;
  // Keeps the unsigned subtraction below from wrapping round, since 81 bytes are taken off.
  ASSERT_GT(freePublic, 200u);
  // Three attributes at 24 bytes each, the class's 8 and the token flag's 1.
  const CK_ULONG fits = freePublic - 3 * 24 - 8 - 1;
  const std::string over =
      client.Command("create " + rw + " class=0 token=1 valuesize=" + std::to_string(fits + 1));
  EXPECT_EQ(CKR_DEVICE_MEMORY, RvOf(over)) << over;
  // A session object takes no room on the token.
  EXPECT_EQ(CKR_OK, RvOf(client.Command("create " + rw +
                                        " class=0 token=0 valuesize=" + std::to_string(fits + 1))));
  // Coming last, this also shows that the refused object left nothing behind and that the session
  // object took no token memory: one byte lost to either would make the exact fit fail.
  const std::string exact =
      client.Command("create " + rw + " class=0 token=1 valuesize=" + std::to_string(fits));
  EXPECT_EQ(CKR_OK, RvOf(exact)) << exact;
}

TEST_F(ClientTest, AnotherProcesssFailedLoginOrPinChangeEndsThisProcesssLogin) {
  PlugToken();
  PeerProcess& mine = Client();
  PeerProcess& other = Client();
  const std::string session = std::to_string(Open(mine, TokenSlot(mine), true));
  const std::string elsewhere = std::to_string(Open(other, TokenSlot(other), true));
  // Waits for the slot event to reach this process.
  auto loggedOut = [&] {
    for (int i = 0; i < 400; ++i) {
      if (mine.Command("sessinfo " + session) == "ok 0 2 6") return true;
      usleep(25 * 1000);
    }
    return false;
  };
  ASSERT_EQ(Rv(CKR_OK), mine.Command("login " + session + " 1 12345678"));
  // Makes sure the session has reached state 3, since loggedOut would otherwise be true at once
  // without an event having arrived.
  ASSERT_EQ("ok 0 3 6", mine.Command("sessinfo " + session));
  // The wrong PIN has the right length, so it is answered as incorrect and not turned away for its
  // size.
  EXPECT_EQ(Rv(CKR_PIN_INCORRECT), other.Command("login " + elsewhere + " 1 87654321"));
  EXPECT_TRUE(loggedOut());

  // A new login is needed for the second half, and its success shows that this process really
  // regards the user as logged out.
  ASSERT_EQ(Rv(CKR_OK), mine.Command("login " + session + " 1 12345678"));
  // The other process has not logged in: a PIN change asks for a read-write session and the right
  // old PIN, not for a login.
  EXPECT_EQ(Rv(CKR_OK), other.Command("setpin " + elsewhere + " 12345678 13572468"));
  EXPECT_TRUE(loggedOut());
  // The PIN set by the other process holds here too, so this process does not go on with the one
  // it used before.
  EXPECT_EQ(Rv(CKR_OK), mine.Command("login " + session + " 1 13572468"));
}

}  // namespace
