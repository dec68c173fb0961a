// The locks all processes share, seen from processes that load the module:
// a holder that is stopped keeps the others waiting only for a while, a
// device lock that went is found or made again, and the shared segment goes
// with the last process.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "ipc_names.h"
#include "process_identity.h"
#include "process_mutex.h"
#include "process_notify.h"
#include "raw_notify_registry.h"
#include "share_memory.h"

namespace {

// A wait bound short enough for a test, for the processes that are given it.
const std::string kShortLockWait = "VO_TEST_LOCK_WAIT_MS=500";
// The pause of the client peer's C_Initialize.
constexpr int kMonitorPauseMs = 1000;

class LockProcessTest : public ClientTest {
 protected:
  // A process that is no module user takes the lock and is stopped.
  // The holder is stopped only once it has answered that it holds the
  // lock: on a loaded machine its start, or a wait for the lock that
  // another process holds a moment, can take longer than a command's
  // usual bound, and a holder stopped before its take holds nothing.
  PeerProcess& StoppedHolderOf(const std::string& lockName) {
    constexpr int kHolderAnswerMs = 120000;
    holder_.reset(new PeerProcess);
    EXPECT_TRUE(holder_->Spawn(RUNTIME_PEER_PATH, {}, sandbox_.PeerEnvironment()));
    EXPECT_EQ("ok 0", holder_->Command("mutex-open " + lockName, kHolderAnswerMs));
    EXPECT_EQ("ok 0", holder_->Command("mutex-lock " + lockName, kHolderAnswerMs));
    EXPECT_TRUE(holder_->Kill(SIGSTOP));
    EXPECT_TRUE(holder_->WaitUntilStopped(30000));
    return *holder_;
  }

  void KillHolder() {
    ASSERT_TRUE(holder_->Kill(SIGKILL));
    holder_->Wait();
    holder_.reset();
  }

  bool SegmentExists() {
    return shmget(IpcKeyForObject(SegmentNameOf(ShareSegmentName())), 0, 0) != -1;
  }

  // A process that starts while a stopped process holds the slot's lock;
  // the slot of the one token, and the process that watches it.
  PeerProcess& LateBehindStoppedSlotHolder(CK_SLOT_ID* slot, PeerProcess** watching = nullptr) {
    PlugToken();
    PeerProcess& first = Client();
    *slot = TokenSlot(first);
    if (watching != nullptr) *watching = &first;
    StoppedHolderOf(SlotMutexName(*slot));
    PeerProcess& late = StartProcess(false, P11_CLIENT_PEER_PATH, {kShortLockWait});
    EXPECT_EQ("ok 0", late.Command("init", 30000));
    return late;
  }

  // The two slots with a token the process lists, in its order.
  static std::vector<CK_SLOT_ID> TwoTokenSlots(PeerProcess& process, std::string* listed) {
    *listed = process.Command("slots 1");
    EXPECT_EQ(0u, listed->find("ok 0 2 ")) << *listed;
    std::istringstream words(listed->size() > 7 ? listed->substr(7) : "");
    std::vector<CK_SLOT_ID> slots(2, 0);
    words >> slots[0] >> slots[1];
    return slots;
  }

  std::unique_ptr<PeerProcess> holder_;
};

// The Connect of C_Initialize waited for ever for a slot lock that a
// stopped process held.
TEST_F(LockProcessTest, AStoppedHolderOfASlotLockDelaysTheSlotOnlyAndTheNextCallConnectsIt) {
  CK_SLOT_ID slot = 0;
  PeerProcess* watching = nullptr;
  PeerProcess& late = LateBehindStoppedSlotHolder(&slot, &watching);
  const std::string s = std::to_string(slot);
  EXPECT_EQ("ok 0 1 " + s, late.Command("slots 0"));
  EXPECT_EQ(Rv(CKR_CANT_LOCK), late.Command("tokeninfo " + s).substr(0, 5));
  EXPECT_EQ(Rv(CKR_CANT_LOCK), late.Command("open " + s + " 4").substr(0, 5));

  KillHolder();
  const std::string info = late.Command("tokeninfo " + s);
  EXPECT_EQ(0u, info.find("ok 0 ")) << info;
  EXPECT_EQ(watching->Command("tokeninfo " + s), info);
  EXPECT_EQ("ok 0 1 " + s, late.Command("slots 1"));
  Open(late, slot, false);
}

// Each start waited for the lock of a slot that a stopped process held,
// in turn, while it held the lock every start takes: the waits of the
// processes that started together added up, and held back those that
// wanted only the other slot.
TEST_F(LockProcessTest, StartsBehindAStoppedSlotHolderNeitherWaitForItNorForEachOther) {
  using Clock = std::chrono::steady_clock;
  constexpr int kBoundMs = 15000;
  constexpr auto kStartWithin = std::chrono::milliseconds(kMonitorPauseMs + 10000);
  PlugToken();
  PlugToken();
  PeerProcess& watching = Client();
  std::string listed;
  const std::vector<CK_SLOT_ID> slots = TwoTokenSlots(watching, &listed);
  const CK_SLOT_ID held = slots[0], free = slots[1];
  const std::string h = std::to_string(held), f = std::to_string(free);
  const std::string heldInfo = watching.Command("tokeninfo " + h);
  ASSERT_EQ(0u, heldInfo.find("ok 0 ")) << heldInfo;
  PeerProcess& holder = StoppedHolderOf(SlotMutexName(held));

  std::vector<PeerProcess*> late;
  for (int i = 0; i < 3; ++i)
    late.push_back(&StartProcess(false, P11_CLIENT_PEER_PATH,
                                 {"VO_TEST_LOCK_WAIT_MS=" + std::to_string(kBoundMs)}));
  const auto started = Clock::now();
  for (PeerProcess* process : late) ASSERT_TRUE(process->Send("init"));
  for (PeerProcess* process : late) {
    std::string reply;
    ASSERT_TRUE(process->ReadLine(&reply, 3 * kBoundMs + 30000));
    EXPECT_EQ("ok 0", reply);
    EXPECT_LE(Clock::now() - started, kStartWithin) << "a start waited for the held slot";
  }
  for (PeerProcess* process : late) {
    EXPECT_EQ(listed, process->Command("slots 1"));
    const auto asked = Clock::now();
    EXPECT_EQ(0u, process->Command("tokeninfo " + f, 30000).find("ok 0 "));
    EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(kBoundMs)) << "held back";
  }

  // The held slot's calls wait for the bound, side by side.
  const auto asked = Clock::now();
  for (PeerProcess* process : late) ASSERT_TRUE(process->Send("tokeninfo " + h));
  for (PeerProcess* process : late) {
    std::string reply;
    ASSERT_TRUE(process->ReadLine(&reply, 3 * kBoundMs + 30000));
    EXPECT_EQ(Rv(CKR_CANT_LOCK), reply.substr(0, 5)) << reply;
  }
  const auto waited = Clock::now() - asked;
  EXPECT_GE(waited, std::chrono::milliseconds(kBoundMs));
  EXPECT_LT(waited, std::chrono::milliseconds(2 * kBoundMs)) << "the waits added up";

  ASSERT_TRUE(holder.Kill(SIGCONT));
  EXPECT_EQ("ok 0", holder.Command("mutex-unlock " + SlotMutexName(held)));
  for (PeerProcess* process : late) {
    EXPECT_EQ(heldInfo, process->Command("tokeninfo " + h, 30000));
    EXPECT_EQ(listed, process->Command("slots 1"));
  }
  for (PeerProcess* process : late) {
    Open(*process, held, true);
    Open(*process, free, false);
  }
}

// The watching process let go of a pulled token's device while it held
// the slot table's lock, and waited for the slot's lock to do so: with that
// lock held by a stopped process, every slot list and every start of every
// process waited behind it, and no process heard that the token was gone.
TEST_F(LockProcessTest, ATokenPulledWhileAStoppedProcessHoldsItsSlotHoldsNobodyBack) {
  using Clock = std::chrono::steady_clock;
  // Far below the wait bound of the processes (180 s), far above what a
  // loaded machine takes.
  constexpr auto kWithin = std::chrono::seconds(60);
  SimTokenProcess& pulled = PlugToken();
  PeerProcess& watching = Client();
  const CK_SLOT_ID held = TokenSlot(watching);
  PlugToken();
  PeerProcess& other = Client();
  std::string both;
  const std::vector<CK_SLOT_ID> slots = TwoTokenSlots(other, &both);
  const CK_SLOT_ID free = slots[0] == held ? slots[1] : slots[0];
  const std::string h = std::to_string(held), f = std::to_string(free);
  const std::string heldInfo = other.Command("tokeninfo " + h);
  ASSERT_EQ(0u, heldInfo.find("ok 0 ")) << heldInfo;
  for (PeerProcess* process : {&watching, &other}) Open(*process, held, true);
  PeerProcess& holder = StoppedHolderOf(SlotMutexName(held));

  ASSERT_EQ("ok", pulled.Control("unplug"));
  const auto pulledAt = Clock::now();
  const std::string onlyFree = "ok 0 1 " + f;
  for (PeerProcess* process : {&watching, &other}) {
    std::string slots;
    do {
      slots = process->Command("slots 1", 30000);
    } while (slots != onlyFree && Clock::now() - pulledAt < kWithin);
    EXPECT_EQ(onlyFree, slots) << "the removal was not seen, or the list was held back";
    const auto asked = Clock::now();
    EXPECT_EQ(0u, process->Command("tokeninfo " + f, 30000).find("ok 0 "));
    Open(*process, free, false);
    EXPECT_LT(Clock::now() - asked, kWithin) << "a call on the other slot was held back";
  }
  const auto started = Clock::now();
  PeerProcess& late = Client();
  EXPECT_LT(Clock::now() - started, kWithin) << "the start was held back";
  EXPECT_EQ("ok 0 1 " + f, late.Command("slots 1", 30000));

  ASSERT_TRUE(holder.Kill(SIGCONT));
  EXPECT_EQ("ok 0", holder.Command("mutex-unlock " + SlotMutexName(held)));
  // The token comes back where it was: every process reads it afresh.
  ASSERT_EQ("ok", pulled.Control("plug"));
  for (PeerProcess* process : {&watching, &other, &late}) {
    std::string info;
    const auto plugged = Clock::now();
    do {
      info = process->Command("tokeninfo " + h, 30000);
    } while (info != heldInfo && Clock::now() - plugged < kWithin);
    EXPECT_EQ(heldInfo, info);
    EXPECT_EQ(both, process->Command("slots 1"));
    Open(*process, held, true);
    EXPECT_EQ(0u, process->Command("tokencounts " + h).find("ok 0 1 1 "))
        << "a session of the token that went is still counted";
  }
}

// The watching process connected a token that came back while a stopped
// process held the token's lock, and waited for that lock without a bound
// while it held the slot table's lock: no process heard of any change
// after, and every start waited for the table for 180 s and failed.
TEST_F(LockProcessTest, ATokenThatComesBackWhileAStoppedProcessHoldsItHoldsNobodyBack) {
  using Clock = std::chrono::steady_clock;
  // Each change is seen within this; far below the 180 s of the hang.
  constexpr int kSeenMs = 25000;
  constexpr auto kStartWithin = std::chrono::milliseconds(kMonitorPauseMs + 10000);
  SimTokenProcess& a = PlugToken();
  PeerProcess& waiting = StartProcess(true, P11_PEER_PATH);
  ASSERT_EQ("ok 1", waiting.Command("watching 20000", 30000));
  SimTokenProcess& b = PlugToken();
  ASSERT_EQ("ok", waiting.Command("wait-state 2 1 1 20000", 30000));
  // Opens the vendor wait's queue: from here every change is queued.
  ASSERT_EQ("ok 8 0 0 0", waiting.Command("poll-ex"));
  // A's slot (1) and A's device lock, held through the vendor table.
  PeerProcess& holder = Client();
  ASSERT_EQ("ok 0", holder.Command("aux-refresh 1", 120000));
  ASSERT_TRUE(holder.Kill(SIGSTOP));
  ASSERT_TRUE(holder.WaitUntilStopped(30000));

  const std::string next = "next-ex " + std::to_string(kSeenMs);
  ASSERT_EQ("ok", a.Control("unplug"));
  EXPECT_EQ("ok 0 1 2 0", waiting.Command(next, kSeenMs + 10000));
  // B comes back in its own slot, whose lock nobody holds; A in its own,
  // the only one free, whose slot and device locks the stopped process
  // holds.
  ASSERT_EQ("ok", b.Control("unplug"));
  EXPECT_EQ("ok 0 2 2 0", waiting.Command(next, kSeenMs + 10000));
  ASSERT_EQ("ok", b.Control("plug"));
  EXPECT_EQ("ok 0 2 1 0", waiting.Command(next, kSeenMs + 10000));
  ASSERT_EQ("ok", a.Control("plug"));
  EXPECT_EQ("ok 0 1 1 0", waiting.Command(next, kSeenMs + 10000));

  PeerProcess& late = StartProcess(false, P11_CLIENT_PEER_PATH, {kShortLockWait});
  const auto started = Clock::now();
  EXPECT_EQ("ok 0", late.Command("init", 30000));
  EXPECT_LE(Clock::now() - started, kStartWithin) << "the start waited for the held token";
  EXPECT_EQ("ok 0 2 1 2", late.Command("slots 1"));
  // A call on the held slot waits for the bound and no longer; the other
  // slot answers.
  EXPECT_EQ(Rv(CKR_CANT_LOCK), late.Command("tokeninfo 1", 30000).substr(0, 5));
  EXPECT_EQ(0u, late.Command("tokeninfo 2", 30000).find("ok 0 "));

  ASSERT_TRUE(holder.Kill(SIGCONT));
  EndProcess(holder);
  for (const char* slot : {"1", "2"}) {
    const std::string info = late.Command(std::string("tokeninfo ") + slot, 30000);
    EXPECT_EQ(0u, info.find("ok 0 ")) << "slot " << slot << ": " << info;
  }
  // A's changes are reported as any token's.
  ASSERT_EQ("ok", a.Control("unplug"));
  EXPECT_EQ("ok 0 1 2 0", waiting.Command(next, kSeenMs + 10000));
  ASSERT_EQ("ok", a.Control("plug"));
  EXPECT_EQ("ok 0 1 1 0", waiting.Command(next, kSeenMs + 10000));
  EXPECT_EQ("ok 8 0 0 0", waiting.Command("poll-ex"));
  // The other process hears of it a moment after the watching one.
  std::string info;
  const auto plugged = Clock::now();
  do {
    info = late.Command("tokeninfo 1", 30000);
  } while (info.find("ok 0 ") != 0 && Clock::now() - plugged < std::chrono::milliseconds(kSeenMs));
  EXPECT_EQ(0u, info.find("ok 0 ")) << info;
  Open(late, 1, true);
  Open(late, 2, false);
}

// A connection left for the slot's next call hid the token from
// C_GetSlotList(TRUE), through which clients find it, so no call came.
TEST_F(LockProcessTest, ATokenWhoseConnectionWaitsIsListedAsPresent) {
  CK_SLOT_ID slot = 0;
  PeerProcess& late = LateBehindStoppedSlotHolder(&slot);
  const std::string s = std::to_string(slot);
  EXPECT_EQ("ok 0 1 " + s, late.Command("slots 1"));
  KillHolder();
  EXPECT_EQ("ok 0 1 " + s, late.Command("slots 1"));
  Open(late, slot, true);
  EXPECT_EQ("ok 0 7", late.Command("slotinfo " + s));
}

// The start takes these locks one after the other; each failed the same way.
TEST_F(LockProcessTest, AStoppedHolderOfALockOfTheStartFailsTheStartUntilItIsGone) {
  PlugToken();
  PeerProcess& watching = Client();
  const CK_SLOT_ID slot = TokenSlot(watching);
  const struct {
    const char* what;
    std::string lock;
  } cases[] = {{"start lock", GlobalMutexName()},
               {"notify registry", LockNameOf(ProcessNotifyName())},
               {"slot table", LockNameOf(SlotManagerBlockName())}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoppedHolderOf(c.lock);
    PeerProcess& late = StartProcess(false, P11_CLIENT_PEER_PATH, {kShortLockWait});
    EXPECT_EQ(Rv(CKR_FUNCTION_FAILED), late.Command("init", 30000));
    EXPECT_EQ(Rv(CKR_FUNCTION_FAILED), late.Command("init", 30000));
    EXPECT_EQ(Rv(CKR_CRYPTOKI_NOT_INITIALIZED), late.Command("finalize"))
        << "a failed start is not counted";

    KillHolder();
    EXPECT_EQ("ok 0", late.Command("init", 30000));
    EXPECT_EQ(slot, TokenSlot(late));
    EXPECT_EQ(0u, late.Command("tokeninfo " + std::to_string(slot)).find("ok 0 "));
    EndProcess(late);
  }
}

// A report of the watching process gave up on the slot table's or the
// notify registry's lock after the wait bound and was dropped for good: a
// token plugged in while a stopped process held the table was listed by no
// process started afterwards; with the registry held, no running process
// heard of it (now each hears of it once, from the news or from its own
// check of the table).
TEST_F(LockProcessTest, AReportBehindALockHeldPastTheBoundIsMadeOnceTheLockIsFree) {
  constexpr int kBoundMs = 500;
  PeerProcess& watching = StartProcess(true, P11_PEER_PATH, {kShortLockWait});
  ASSERT_EQ("ok 1", watching.Command("watching 20000", 30000));
  PeerProcess& other = StartProcess(true, P11_PEER_PATH, {kShortLockWait});
  ASSERT_EQ("ok 8 0 0 0", other.Command("poll-ex"));
  const struct {
    const char* what;
    std::string lock;
  } cases[] = {{"slot table", LockNameOf(SlotManagerBlockName())},
               {"notify registry", LockNameOf(ProcessNotifyName())}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Held by this process, which the others cannot tell from a stopped one.
    CProcessMutex lock;
    ASSERT_EQ(IPC_OK, lock.Open(c.lock));
    ASSERT_EQ(IPC_OK, lock.Lock());
    SimTokenProcess& token = PlugToken();
    bool waits = false;
    for (int i = 0; i < 6000 && !waits; ++i) {
      waits = lock.WaitingForTests() != 0;
      if (!waits) usleep(10000);
    }
    ASSERT_TRUE(waits) << "the report never came to the lock";
    // Well past the bound of the waiting process.
    usleep(4 * kBoundMs * 1000);
    // The other process's check of the table may find the token that the
    // held news names before the news goes out; it hears of it once.
    const std::string during = other.Command("poll-ex");
    if (c.lock == LockNameOf(SlotManagerBlockName())) {
      EXPECT_EQ("ok 8 0 0 0", during);
    }
    ASSERT_EQ(IPC_OK, lock.Unlock());

    if (during == "ok 8 0 0 0") {
      EXPECT_EQ("ok 0 1 1 0", other.Command("next-ex 30000", 40000));
    } else {
      EXPECT_EQ("ok 0 1 1 0", during);
    }
    PeerProcess& late = StartProcess(true, P11_PEER_PATH);
    EXPECT_EQ("ok 0 1", late.Command("slots 1"));
    EndProcess(late);
    ASSERT_TRUE(token.Stop());
    EXPECT_EQ("ok 0 1 2 0", other.Command("next-ex 30000", 40000));
    EXPECT_EQ("ok 8 0 0 0", other.Command("poll-ex"));
  }
}

// The watching process removes a device's lock with the token; a process
// that did not hear of the removal answered CKR_CANT_LOCK to every call.
TEST_F(LockProcessTest, ADeviceLockThatWentIsMadeAgainByTheNextCall) {
  SimTokenProcess& token = PlugToken();
  PeerProcess& watching = Client();
  PeerProcess& other = Client();
  const CK_SLOT_ID slot = TokenSlot(other);
  const std::string lockName = DeviceLockName(token.LocationId());
  Open(other, slot, false);
  CProcessMutex lock;
  ASSERT_EQ(IPC_OK, lock.Open(lockName));
  const int removed = lock.SegmentId();

  ASSERT_EQ(IPC_OK, CProcessMutex::Remove(lockName));
  Open(other, slot, true);
  Open(watching, slot, false);
  CProcessMutex again;
  ASSERT_EQ(IPC_OK, again.Open(lockName));
  EXPECT_NE(removed, again.SegmentId());

  // Both processes take the lock made again, and so still exclude each
  // other: while this process holds it, their calls on the token wait.
  ASSERT_EQ(IPC_OK, again.Lock());
  ASSERT_TRUE(other.Send("tokeninfo " + std::to_string(slot)));
  std::string reply;
  EXPECT_FALSE(other.ReadLine(&reply, 300)) << reply;
  ASSERT_EQ(IPC_OK, again.Unlock());
  ASSERT_TRUE(other.ReadLine(&reply, 30000));
  EXPECT_EQ(0u, reply.find("ok 0 ")) << reply;
}

// The segment holds the tokens' files as the caches read them, private
// objects in clear: it must not stay in memory until the machine stops.
TEST_F(LockProcessTest, TheLastProcessToLeaveTakesTheSharedSegmentWithIt) {
  PlugToken();
  PeerProcess& first = Client();
  PeerProcess& second = Client();
  const std::string s = std::to_string(TokenSlot(second));
  ASSERT_EQ(0u, second.Command("tokeninfo " + s).find("ok 0 "));
  ASSERT_TRUE(SegmentExists());
  EndProcess(first);
  EXPECT_TRUE(SegmentExists()) << "a process still uses it";
  EXPECT_EQ(0u, second.Command("tokeninfo " + s).find("ok 0 "));
  EndProcess(second);
  EXPECT_FALSE(SegmentExists());

  PeerProcess& next = Client();
  EXPECT_TRUE(SegmentExists());
  EXPECT_EQ(0u, next.Command("tokeninfo " + s).find("ok 0 "));
}

// A process that ended without leaving (killed) keeps its registry entry;
// another process that gets its id must not keep the segment, with the
// token's files in its caches, or the registry in the system once the last
// process of the module has ended. The same id with that process's own
// start time is a process of the module still running, and keeps them.
TEST_F(LockProcessTest, AnEndedProcesssIdThatAnotherProcessHasNowKeepsNothingAlive) {
  PlugToken();
  PeerProcess unrelated;
  ASSERT_TRUE(unrelated.Spawn("/bin/sleep", {"600"}, {}));
  const uint64_t start = ProcessStartTime(unrelated.Pid());
  ASSERT_NE(0u, start);
  const auto leaveEntry = [&](uint64_t entryStart) {
    CProcessMutex registryLock;
    ASSERT_EQ(IPC_OK, registryLock.Open(LockNameOf(ProcessNotifyName())));
    ASSERT_EQ(IPC_OK, registryLock.Lock());
    {
      RawRegistry registry;
      ASSERT_TRUE(registry.Attached());
      registry.Append(static_cast<uint32_t>(unrelated.Pid()), entryStart);
    }
    ASSERT_EQ(IPC_OK, registryLock.Unlock());
  };
  const auto startAndLeave = [&](uint64_t entryStart) {
    PeerProcess& client = Client();
    const std::string s = std::to_string(TokenSlot(client));
    ASSERT_EQ(0u, client.Command("tokeninfo " + s).find("ok 0 "));
    ASSERT_TRUE(SegmentExists());
    leaveEntry(entryStart);
    EndProcess(client);
  };

  startAndLeave(start - 1);
  EXPECT_FALSE(SegmentExists());
  EXPECT_FALSE(NotifyRegistryExists());

  startAndLeave(start);
  EXPECT_TRUE(SegmentExists()) << "a process of the module still runs";
  EXPECT_TRUE(NotifyRegistryExists());
  // Once that one has ended too, the next process to leave takes them.
  ASSERT_TRUE(unrelated.Kill(SIGKILL));
  unrelated.Wait();
  EndProcess(Client());
  EXPECT_FALSE(SegmentExists());
  EXPECT_FALSE(NotifyRegistryExists());
}

// A program of the earlier build left its registry and shared segment, of
// other sizes, behind. While it runs they are refused, and the log names
// it; once it was killed (no clean end that would have removed them) the
// next start makes them anew within its usual time, and slot events reach
// every process.
TEST_F(LockProcessTest, AnEarlierBuildsRegistryAndSegmentAreMadeAnewOnceItsProcessesEnded) {
  using Clock = std::chrono::steady_clock;
  PeerProcess& earlier = StartProcess(false);
  ASSERT_EQ("ok", earlier.Command("earlier-build"));
  const std::string errors = sandbox_.Directory() + "/start.err";
  errorsFile_ = errors;
  PeerProcess& starting = StartProcess(false);
  errorsFile_.clear();
  const std::string named = std::to_string(earlier.Pid()) + " (p11_peer)";
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ("ok " + std::to_string(CKR_GENERAL_ERROR), starting.Command("init", 30000));
    const std::string log = ReadFileText(errors);
    EXPECT_NE(std::string::npos, log.find("(" + SegmentNameOf(ProcessNotifyName()) +
                                          ", 4096 bytes) is another build's, still used by " +
                                          named + ": end the programs"))
        << log;
  }
  // Still there as that process made them.
  {
    RawRegistry registry;
    ASSERT_TRUE(registry.Attached());
    EXPECT_EQ(static_cast<uint32_t>(earlier.Pid()), registry.WordAt(2052));
  }

  KillProcess(earlier);
  const Clock::time_point begun = Clock::now();
  EXPECT_EQ("ok 0", starting.Command("init", 30000));
  EXPECT_LT(Clock::now() - begun, std::chrono::milliseconds(kMonitorPauseMs + 10000));
  const std::string log = ReadFileText(errors);
  for (const std::string& what :
       {SegmentNameOf(ProcessNotifyName()) + ", 4096 bytes",
        SegmentNameOf(ShareSegmentName()) + ", " + std::to_string(4096 + kShareSegmentOverhead) +
            " bytes"})
    EXPECT_NE(std::string::npos,
              log.find(what + ") was another build's, and no process uses it any more"))
        << what << ": " << log;
  {
    RawRegistry registry;
    ASSERT_TRUE(registry.Attached());
    EXPECT_EQ(kNotifyRegistryMark, registry.Mark());
    EXPECT_EQ(std::vector<uint32_t>{static_cast<uint32_t>(starting.Pid())}, registry.Ids());
  }

  PeerProcess& other = StartProcess();
  ASSERT_EQ("ok 8 0 0 0", other.Command("poll-ex"));
  ASSERT_EQ("ok 8 0 0 0", starting.Command("poll-ex"));
  SimTokenProcess& token = PlugToken();
  EXPECT_EQ("ok 0 1 1 0", other.Command("next-ex 20000", 30000));
  EXPECT_EQ("ok 0 1 1 0", starting.Command("next-ex 20000", 30000));
  ASSERT_EQ("ok", token.Control("unplug"));
  EXPECT_EQ("ok 0 1 2 0", other.Command("next-ex 20000", 30000));
  EXPECT_EQ("ok 0 1 2 0", starting.Command("next-ex 20000", 30000));
}

// The last process leaves while another starts: whichever takes the start
// lock first, the starting process ends with a segment it can use.
TEST_F(LockProcessTest, AProcessThatStartsWhileTheLastLeavesKeepsAUsableSegment) {
  PlugToken();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    PeerProcess& leaving = Client();
    const std::string s = std::to_string(TokenSlot(leaving));
    ASSERT_EQ(0u, leaving.Command("tokeninfo " + s).find("ok 0 "));
    PeerProcess& starting = Client(false);

    CProcessMutex startLock;
    ASSERT_EQ(IPC_OK, OpenOrCreateProcessMutex(startLock, GlobalMutexName()));
    ASSERT_EQ(IPC_OK, startLock.Lock());
    ASSERT_TRUE(leaving.Send("exit"));
    ASSERT_TRUE(starting.Send("init"));
    bool bothWait = false;
    for (int i = 0; i < 2000 && !bothWait; ++i) {
      bothWait = startLock.WaitingForTests() == 2;
      if (!bothWait) usleep(5000);
    }
    EXPECT_TRUE(bothWait);
    ASSERT_EQ(IPC_OK, startLock.Unlock());

    std::string reply;
    ASSERT_TRUE(starting.ReadLine(&reply, 30000));
    EXPECT_EQ("ok 0", reply);
    ASSERT_TRUE(leaving.ReadLine(&reply, 30000));
    EXPECT_EQ("ok", reply);
    EXPECT_EQ(0, leaving.Wait(20000));
    Forget(leaving);

    EXPECT_TRUE(SegmentExists());
    EXPECT_EQ(0u, starting.Command("tokeninfo " + s).find("ok 0 ")) << "round " << round;
    EndProcess(starting);
    EXPECT_FALSE(SegmentExists());
  }
}

// A token that arrived took the first free slot, whose lock a process
// stopped in a call on the token that had left it still held: every call
// on the new token, in every process, waited the whole bound and failed.
TEST_F(LockProcessTest, AnArrivingTokenTakesAFreeSlotWhoseLockNobodyHolds) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kWithin = std::chrono::seconds(60);
  SimTokenProcess& first = PlugToken();
  SimTokenProcess& second = PlugToken();
  PeerProcess& watching = Client();
  std::string both;
  const std::vector<CK_SLOT_ID> slots = TwoTokenSlots(watching, &both);
  // The slot a first-free choice takes is the held one.
  const CK_SLOT_ID held = std::min(slots[0], slots[1]);
  const CK_SLOT_ID free = std::max(slots[0], slots[1]);
  StoppedHolderOf(SlotMutexName(held));
  ASSERT_TRUE(first.Stop());
  ASSERT_TRUE(second.Stop());
  const auto pulledAt = Clock::now();
  std::string listed;
  do {
    listed = watching.Command("slots 1", 30000);
  } while (listed != "ok 0 0" && Clock::now() - pulledAt < kWithin);
  ASSERT_EQ("ok 0 0", listed);

  PlugToken();
  const std::string expected = "ok 0 1 " + std::to_string(free);
  const auto pluggedAt = Clock::now();
  do {
    listed = watching.Command("slots 1", 30000);
  } while (listed != expected && Clock::now() - pluggedAt < kWithin);
  EXPECT_EQ(expected, listed);
  // Neither a process that saw it come nor one that starts now waits for
  // the stopped holder.
  PeerProcess& late = StartProcess(false, P11_CLIENT_PEER_PATH, {kShortLockWait});
  ASSERT_EQ("ok 0", late.Command("init", 30000));
  EXPECT_EQ(expected, late.Command("slots 1"));
  for (PeerProcess* process : {&watching, &late}) {
    EXPECT_EQ(0u, process->Command("tokeninfo " + std::to_string(free), 30000).find("ok 0 "));
    Open(*process, free, true);
  }
  KillHolder();
}

}  // namespace
