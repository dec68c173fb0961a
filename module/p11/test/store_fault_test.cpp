// Faults of the token met by applications in processes of their own: a
// value change cut short by pulling the token out.
#include <unistd.h>

#include <string>
#include <vector>

#include "client_fixture.h"

namespace {

using StoreFaultTest = ClientTest;

// The handles a search for data objects finds, as the reply words.
std::string FindData(PeerProcess& client, const std::string& session) {
  if (RvOf(client.Command("findinit " + session + " class=0")) != CKR_OK) return "no search";
  const std::string found = client.Command("find " + session + " 50");
  client.Command("findfinal " + session);
  return found;
}

// A read-write session on the slot once the token is back and the search
// finds what is expected; the session's handle, 0 when it never does.
CK_SESSION_HANDLE AwaitObjects(PeerProcess& client, const std::string& slot,
                               const std::string& expected) {
  std::string last;
  for (int attempt = 0; attempt < 400; ++attempt) {
    const std::string opened = client.Command("open " + slot + " 6", 30000);
    if (RvOf(opened) == CKR_OK) {
      last = FindData(client, std::to_string(Second(opened)));
      if (last == expected) return Second(opened);
    }
    usleep(50000);
  }
  ADD_FAILURE() << "found " << last << ", expected " << expected;
  return 0;
}

// Waits until the process has seen the token go.
void AwaitTokenGone(PeerProcess& client, const std::string& slot) {
  const std::string absent = "ok 0 " + std::to_string(CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
  std::string reply;
  for (int attempt = 0; attempt < 400; ++attempt) {
    reply = client.Command("slotinfo " + slot, 30000);
    if (reply == absent) return;
    usleep(50000);
  }
  ADD_FAILURE() << "slot " << slot << " still " << reply;
}

std::string ValueLength(PeerProcess& client, CK_SESSION_HANDLE session,
                        const std::string& object) {
  return client.Command("getattr " + std::to_string(session) + " " + object + " 17 null");
}

// Ten data objects of 1200 bytes nearly fill the token's public area; a
// record that grows moves to the free end, or is refused where only its
// own place has room.
TEST_F(StoreFaultTest, AValueChangeCutShortKeepsTheObjectAndItsRoomInEveryProcess) {
  SimTokenProcess& token = PlugToken();
  PeerProcess& client = Client();
  PeerProcess& watching = Client();
  const std::string s = std::to_string(TokenSlot(client));
  std::string rw = std::to_string(Open(client, TokenSlot(client), true));
  std::vector<std::string> objects;
  for (int i = 0; i < 10; ++i) {
    const std::string made = client.Command("create " + rw + " class=0 token=1 label=d" +
                                            std::to_string(i) + " valuesize=1200");
    ASSERT_EQ(CKR_OK, RvOf(made)) << made;
    objects.push_back(std::to_string(Second(made)));
  }
  const std::string ten = FindData(client, rw);
  const std::string seen = std::to_string(Open(watching, TokenSlot(watching), true));
  ASSERT_EQ(ten, FindData(watching, seen));

  // The new record goes to the free end; the token goes at its second piece.
  ASSERT_EQ("ok", token.Control("fault unplug-at-write 2"));
  EXPECT_EQ(Rv(CKR_DEVICE_ERROR), client.Command("setattr " + rw + " " + objects[0] +
                                                 " valuesize=1500"));
  AwaitTokenGone(client, s);
  AwaitTokenGone(watching, s);
  ASSERT_EQ("ok", token.Control("plug"));
  for (PeerProcess* process : {&client, &watching}) {
    const CK_SESSION_HANDLE session = AwaitObjects(*process, s, ten);
    EXPECT_EQ("ok 0 1200", ValueLength(*process, session, objects[0]));
  }
  CK_SESSION_HANDLE session = AwaitObjects(client, s, ten);
  rw = std::to_string(session);
  const std::string eleventh = client.Command("create " + rw + " class=0 token=1 label=dA valuesize=1200");
  ASSERT_EQ(CKR_OK, RvOf(eleventh)) << eleventh;

  // A hole behind the first record: its own place is all the room there is
  // for it to grow, and the token could be pulled between its pieces.
  ASSERT_EQ(Rv(CKR_OK), client.Command("destroy " + rw + " " + objects[1]));
  const std::string ten2 = FindData(client, rw);
  ASSERT_EQ("ok", token.Control("fault unplug-at-write 2"));
  EXPECT_EQ(Rv(CKR_DEVICE_MEMORY), client.Command("setattr " + rw + " " + objects[0] +
                                                  " valuesize=1500"));
  ASSERT_EQ("ok", token.Control("fault clear"));
  EXPECT_EQ(ten2, FindData(client, rw));
  EXPECT_EQ("ok 0 1200", ValueLength(client, session, objects[0]));
  PeerProcess& later = Client();
  const CK_SESSION_HANDLE fresh = AwaitObjects(later, s, ten2);
  EXPECT_EQ("ok 0 1200", ValueLength(later, fresh, objects[0]));
  // No room was lost: the hole takes an object of the size it had.
  const std::string refill = later.Command("create " + std::to_string(fresh) +
                                           " class=0 token=1 label=dB valuesize=1200");
  EXPECT_EQ(CKR_OK, RvOf(refill)) << refill;
}

}  // namespace
