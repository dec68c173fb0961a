// An application in a process of its own (p11_client_peer) that calls the
// module's exported functions, and the helpers that read its replies.
#ifndef VO_P11_TEST_CLIENT_FIXTURE_H
#define VO_P11_TEST_CLIENT_FIXTURE_H

#include <sstream>
#include <string>
#include <vector>

#include "hex_text.h"
#include "process_fixture.h"
#include "vo_cryptoki.h"

inline std::string Rv(CK_RV rv) { return "ok " + std::to_string(rv); }

// "ok RV REST": the RV as a number and the rest.
inline CK_RV RvOf(const std::string& reply) { return std::stoul(reply.substr(3)); }
inline unsigned long Second(const std::string& reply) {
  const size_t space = reply.find(' ', 3);
  return space == std::string::npos ? 0 : std::stoul(reply.substr(space + 1));
}

// The words of a text, a reply's "ok" among them.
inline std::vector<std::string> SplitWords(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

struct Call {
  std::string command;
  std::string reply;  // the whole reply, or its first words when prefix is set
  bool prefix = true;
};

class ClientTest : public ProcessTest {
 protected:
  PeerProcess& Client(bool initialise = true) {
    return StartProcess(initialise, P11_CLIENT_PEER_PATH);
  }

  // The slot of the one token plugged in.
  CK_SLOT_ID TokenSlot(PeerProcess& client) {
    const std::string reply = client.Command("slots 1");
    EXPECT_EQ(0u, reply.compare(0, 7, "ok 0 1 ")) << reply;
    return reply.size() > 7 ? std::stoul(reply.substr(7)) : 0;
  }

  CK_SESSION_HANDLE Open(PeerProcess& client, CK_SLOT_ID slot, bool readWrite) {
    const std::string reply =
        client.Command("open " + std::to_string(slot) + " " + std::to_string(readWrite ? 6 : 4));
    EXPECT_EQ(CKR_OK, RvOf(reply)) << reply;
    return Second(reply);
  }

  void RunTable(PeerProcess& client, const std::vector<Call>& calls) {
    for (const Call& call : calls) {
      const std::string reply = client.Command(call.command, 30000);
      if (call.prefix) {
        // The expected words, followed by nothing or by more words.
        const bool starts = reply.compare(0, call.reply.size(), call.reply) == 0 &&
                            (reply.size() == call.reply.size() || reply[call.reply.size()] == ' ');
        EXPECT_TRUE(starts) << call.command << " → " << reply << ", expected " << call.reply;
      } else {
        EXPECT_EQ(call.reply, reply) << call.command;
      }
    }
  }
};

#endif
