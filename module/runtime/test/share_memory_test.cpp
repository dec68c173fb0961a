#include "share_memory.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "byte_helpers.h"
#include "ipc_names.h"
#include "ipc_sandbox.h"
#include "ipc_test_seams.h"
#include "peer_process.h"

namespace {

constexpr size_t kTableSize = 4096;
constexpr size_t kSegmentLength = kTableSize + 0xA000C;

// The segment as raw bytes, attached independently of the code under test.
class RawSegment {
 public:
  RawSegment() {
    int id = shmget(IpcKeyForObject(SegmentNameOf(IpcPrefix())), 0, 0);
    if (id == -1) return;
    struct shmid_ds status;
    if (shmctl(id, IPC_STAT, &status) != 0) return;
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) return;
    bytes_ = static_cast<unsigned char*>(address);
    size_ = status.shm_segsz;
    mode_ = status.shm_perm.mode & 0777;
  }
  ~RawSegment() {
    if (bytes_ != nullptr) shmdt(bytes_);
  }
  bool Attached() const { return bytes_ != nullptr; }
  size_t Size() const { return size_; }
  int Mode() const { return mode_; }
  unsigned char* At(size_t offset) { return bytes_ + offset; }
  std::vector<unsigned char> Bytes(size_t offset, size_t length) {
    return std::vector<unsigned char>(bytes_ + offset, bytes_ + offset + length);
  }
  // Slot area s (1 to 10) of a segment whose slot table holds 4096 bytes.
  size_t Area(unsigned slot) { return 12 + kTableSize + (slot - 1) * 0x10000; }
  void FixTableCheck(size_t area) {
    unsigned char check = 0;
    for (size_t i = 0; i < 12; ++i) check ^= bytes_[area + i];
    bytes_[area + 12] = check;
  }

 private:
  unsigned char* bytes_ = nullptr;
  size_t size_ = 0;
  int mode_ = 0;
};

class ShareMemoryTest : public ::testing::Test {
 protected:
  void StartPeer(PeerProcess& peer) {
    ASSERT_TRUE(peer.Spawn(RUNTIME_PEER_PATH, {}, sandbox_.PeerEnvironment()));
  }
  std::string Store(unsigned slot, unsigned index) { return StoreBlockName(slot, index); }
  // Creates the slot table in this process, as the module's start-up does.
  void CreateTable() { ASSERT_EQ(table_.Create(SlotManagerBlockName(), kTableSize), IPC_OK); }

  IpcSandbox sandbox_;
  CShareMemory table_;
};

std::vector<unsigned char> Header(unsigned char slot, unsigned char index, uint32_t size,
                                  uint32_t counter) {
  std::vector<unsigned char> h(12, 0);
  h[0] = 1;
  h[1] = slot;
  h[2] = index;
  h[3] = static_cast<unsigned char>(1 ^ slot ^ index);
  StoreUInt32(&h[4], size);
  StoreUInt32(&h[8], counter);
  return h;
}

TEST_F(ShareMemoryTest, PeerLaysOutSegmentTableAndBlockHeadersByteForByte) {
  PeerProcess peer;
  StartPeer(peer);
  ASSERT_EQ(peer.Command("shm-create " + SlotManagerBlockName() + " 4096"), "ok 0");
  ASSERT_EQ(peer.Command("shm-create " + Store(1, 0) + " 100"), "ok 0");
  ASSERT_EQ(peer.Command("shm-create " + Store(1, 1) + " 50"), "ok 0");
  for (unsigned index = 0; index < 3; ++index)
    ASSERT_EQ(peer.Command("shm-create " + Store(10, index) + " " + std::to_string(8 << index)),
              "ok 0");
  ASSERT_EQ(peer.Command("shm-bump " + SlotManagerBlockName()), "ok 1");
  ASSERT_EQ(peer.Command("shm-write " + Store(1, 1) + " 2 xyz"), "ok 1");

  RawSegment raw;
  ASSERT_TRUE(raw.Attached());
  EXPECT_EQ(raw.Size(), kSegmentLength);
  EXPECT_EQ(raw.Size(), 0xA100Cu);
  EXPECT_EQ(raw.Mode(), 0600);
  EXPECT_EQ(raw.Bytes(0, 12), Header(0, 3, 4096, 1));

  size_t area1 = raw.Area(1);
  std::vector<unsigned char> table1 = {100, 0, 0, 0, 50, 0, 0, 0, 0, 0, 0, 0, 100 ^ 50};
  EXPECT_EQ(raw.Bytes(area1, 13), table1);
  EXPECT_EQ(raw.Bytes(area1 + 13, 12), Header(1, 0, 100, 0));
  EXPECT_EQ(raw.Bytes(area1 + 13 + 12 + 100, 12), Header(1, 1, 50, 1));
  std::vector<unsigned char> written = {0, 0, 'x', 'y', 'z', 0};
  EXPECT_EQ(raw.Bytes(area1 + 13 + 12 + 100 + 12, 6), written);

  // Slot 10 ("A" in the name) is the last area and ends the segment.
  size_t area10 = raw.Area(10);
  EXPECT_EQ(area10 + 0x10000, raw.Size());
  std::vector<unsigned char> table10 = {8, 0, 0, 0, 16, 0, 0, 0, 32, 0, 0, 0, 8 ^ 16 ^ 32};
  EXPECT_EQ(raw.Bytes(area10, 13), table10);
  EXPECT_EQ(raw.Bytes(area10 + 13 + 20 + 28, 12), Header(10, 2, 32, 0));
}

TEST_F(ShareMemoryTest, ChangeCounterAndDataCrossProcesses) {
  CreateTable();
  PeerProcess peer;
  StartPeer(peer);
  ASSERT_EQ(peer.Command("shm-open " + SlotManagerBlockName()), "ok 0");
  EXPECT_EQ(peer.Command("shm-counter " + SlotManagerBlockName()), "ok 0");

  ASSERT_EQ(table_.Lock(), IPC_OK);
  {
    ShareMemoryLockHolder hold(&table_);
    memcpy(hold.GetData(), "slots", 5);
    EXPECT_EQ(table_.BumpCounter(), 1u);
  }
  EXPECT_EQ(peer.Command("shm-counter " + SlotManagerBlockName()), "ok 1");
  EXPECT_EQ(peer.Command("shm-read " + SlotManagerBlockName() + " 0 5"), "ok 736C6F7473");

  ASSERT_EQ(peer.Command("shm-create " + Store(3, 0) + " 64"), "ok 0");
  ASSERT_EQ(peer.Command("shm-write " + Store(3, 0) + " 0 cache"), "ok 1");
  ASSERT_EQ(peer.Command("shm-bump " + Store(3, 0)), "ok 2");
  CShareMemory block;
  ASSERT_EQ(block.Open(Store(3, 0)), IPC_OK);
  EXPECT_EQ(block.GetSize(), 64u);
  EXPECT_EQ(block.GetCounter(), 2u);
  EXPECT_EQ(memcmp(block.GetData(), "cache", 5), 0);
  ASSERT_EQ(block.Lock(), IPC_OK);
  block.BumpCounter();
  block.Unlock();
  EXPECT_EQ(peer.Command("shm-counter " + Store(3, 0)), "ok 3");

  // A second create of the same block finds it and its counter.
  CShareMemory again;
  ASSERT_EQ(again.Create(Store(3, 0), 64), IPC_OK);
  EXPECT_EQ(again.GetCounter(), 3u);
  EXPECT_EQ(memcmp(again.GetData(), "cache", 5), 0);
}

TEST_F(ShareMemoryTest, OpenCreatesNothingAndAnswersAbsentBlocks) {
  CShareMemory block;
  EXPECT_EQ(block.Open(SlotManagerBlockName()), IPC_ABSENT);
  EXPECT_FALSE(RawSegment().Attached()) << "open must not create the segment";
  CreateTable();
  EXPECT_EQ(block.Open(Store(2, 0)), IPC_ABSENT);
  EXPECT_FALSE(block.IsOpen());
}

TEST_F(ShareMemoryTest, DamagedHeaderIsDetectedByAPeerAndReformatted) {
  struct Damage {
    const char* what;
    size_t offset;  // into the header
    unsigned char value;
  };
  const Damage cases[] = {
      {"check byte", 3, 0x7F},
      {"slot byte", 1, 9},
      {"index byte", 2, 1},
      {"size field", 4, 99},
  };
  CreateTable();
  PeerProcess peer;
  StartPeer(peer);
  RawSegment raw;
  ASSERT_TRUE(raw.Attached());
  unsigned slot = 1;
  for (const Damage& damage : cases) {
    SCOPED_TRACE(damage.what);
    std::string name = Store(slot, 0);
    CShareMemory writer;
    ASSERT_EQ(writer.Create(name, 64), IPC_OK);
    memcpy(writer.GetData(), "old", 3);
    writer.BumpCounter();
    size_t header = raw.Area(slot) + 13;
    raw.At(header)[damage.offset] = damage.value;

    EXPECT_EQ(peer.Command("shm-open " + name), "ok 3");
    EXPECT_EQ(raw.At(header)[0], 0) << "a damaged block is marked invalid";
    EXPECT_EQ(peer.Command("shm-create " + name + " 64"), "ok 0");
    EXPECT_EQ(raw.Bytes(header, 12), Header(static_cast<unsigned char>(slot), 0, 64, 0));
    EXPECT_EQ(peer.Command("shm-read " + name + " 0 3"), "ok 000000");
    unsigned char check = 0;
    for (size_t i = 0; i < 12; ++i) check ^= raw.At(raw.Area(slot))[i];
    EXPECT_EQ(raw.At(raw.Area(slot))[12], check);
    ++slot;
  }
}

TEST_F(ShareMemoryTest, DamagedAreaTableIsRefusedAndLeftAlone) {
  CreateTable();
  CShareMemory block;
  ASSERT_EQ(block.Create(Store(4, 0), 32), IPC_OK);
  block.Close();
  RawSegment raw;
  size_t area = raw.Area(4);
  raw.At(area)[12] ^= 0x01;
  std::vector<unsigned char> before = raw.Bytes(area, 13);
  CShareMemory reader;
  EXPECT_EQ(reader.Open(Store(4, 0)), IPC_BAD_ARG);
  EXPECT_EQ(reader.Create(Store(4, 1), 32), IPC_BAD_ARG);
  EXPECT_EQ(raw.Bytes(area, 13), before);
  EXPECT_FALSE(reader.IsOpen());
}

TEST_F(ShareMemoryTest, SizesFromADamagedSegmentAreNeverFollowed) {
  CreateTable();
  CShareMemory first;
  ASSERT_EQ(first.Create(Store(10, 0), 16), IPC_OK);
  first.Close();
  RawSegment raw;

  // Table sizes that would reach far past the area, with a valid check byte.
  size_t area = raw.Area(10);
  StoreUInt32(raw.At(area), 0xFFFFFFF0u);
  StoreUInt32(raw.At(area + 4), 0x20);
  raw.FixTableCheck(area);
  CShareMemory block;
  EXPECT_EQ(block.Open(Store(10, 1)), IPC_BAD_ARG);
  EXPECT_EQ(block.Create(Store(10, 2), 16), IPC_BAD_ARG);

  // A slot table size that does not match the real segment.
  StoreUInt32(raw.At(4), 0x7FFFFFF0u);
  CShareMemory other;
  EXPECT_EQ(other.Open(Store(10, 0)), IPC_BAD_ARG);
  CShareMemory table;
  EXPECT_EQ(table.Open(SlotManagerBlockName()), IPC_BAD_ARG);
  EXPECT_FALSE(table.IsOpen());
}

TEST_F(ShareMemoryTest, StaleEntryOfAnotherSizeDoesNotOverwriteTheBlocksBehindIt) {
  CreateTable();
  CShareMemory low, high;
  ASSERT_EQ(low.Create(Store(2, 0), 100), IPC_OK);
  ASSERT_EQ(high.Create(Store(2, 1), 50), IPC_OK);
  memcpy(high.GetData(), "keep", 4);
  low.Close();
  RawSegment raw;
  size_t area = raw.Area(2);
  raw.At(area + 13)[0] = 0;  // block 0 marked invalid, its entry still 100
  std::vector<unsigned char> highBytes = raw.Bytes(area + 13 + 112, 16);

  CShareMemory resized;
  EXPECT_EQ(resized.Create(Store(2, 0), 1000), IPC_BAD_ARG);
  EXPECT_EQ(raw.Bytes(area + 13 + 112, 16), highBytes) << "block 1 was overwritten";
  EXPECT_EQ(LoadUInt32(raw.At(area)), 0u) << "the stale place is released";
  EXPECT_EQ(resized.Create(Store(2, 0), 1000), IPC_OK);
}

TEST_F(ShareMemoryTest, PlacementRulesOfASlotArea) {
  CreateTable();
  RawSegment raw;
  CShareMemory block;
  EXPECT_EQ(block.Create(Store(5, 1), 10), IPC_BAD_ARG) << "index 0 is not placed";
  EXPECT_EQ(LoadUInt32(raw.At(raw.Area(5) + 4)), 0u);

  // 65487 payload bytes fill an area; one more is refused.
  CShareMemory a, b, c;
  ASSERT_EQ(a.Create(Store(6, 0), 65000), IPC_OK);
  ASSERT_EQ(b.Create(Store(6, 1), 400), IPC_OK);
  EXPECT_EQ(c.Create(Store(6, 2), 88), IPC_BAD_ARG);
  EXPECT_EQ(LoadUInt32(raw.At(raw.Area(6) + 8)), 0u);
  ASSERT_EQ(c.Create(Store(6, 2), 87), IPC_OK);
  memset(c.GetData(), 0xAB, 87);
  EXPECT_EQ(raw.At(raw.Area(7))[0], 0) << "the last block ran into the next area";

  // The last block reopened with another size gives up its place.
  CShareMemory last;
  ASSERT_EQ(last.Create(Store(7, 0), 100), IPC_OK);
  last.Close();
  CShareMemory bigger;
  EXPECT_EQ(bigger.Create(Store(7, 0), 200), IPC_BAD_ARG);
  EXPECT_EQ(LoadUInt32(raw.At(raw.Area(7))), 0u);
  EXPECT_EQ(bigger.Create(Store(7, 0), 200), IPC_OK);
  EXPECT_EQ(bigger.GetSize(), 200u);
}

TEST_F(ShareMemoryTest, BadNamesAndSizesAreRefused) {
  CreateTable();
  const std::pair<std::string, size_t> cases[] = {
      {"", 16},
      {Store(1, 0), 0},
      {Store(1, 0), 0x10001},
      {IpcPrefix() + "_0_0", 16},   // slot 0 is the table's
      {IpcPrefix() + "_B_0", 16},   // beyond slot 10
      {IpcPrefix() + "_1_3", 16},   // index 3 is the table's
      {IpcPrefix() + "_1", 16},     // no index
      {IpcPrefix() + "_100_0", 16}, // does not fit a slot byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " / " + std::to_string(c.second));
    CShareMemory block;
    EXPECT_EQ(block.Create(c.first, c.second), IPC_BAD_ARG);
    EXPECT_FALSE(block.IsOpen());
  }
  CShareMemory table;
  EXPECT_EQ(table.Create(SlotManagerBlockName(), 2048), IPC_BAD_ARG)
      << "a table of another size would overlap the slot areas";
}

TEST_F(ShareMemoryTest, ResetByTheFirstProcessClearsEveryBlock) {
  CreateTable();
  PeerProcess peer;
  StartPeer(peer);
  ASSERT_EQ(peer.Command("shm-create " + Store(1, 0) + " 64"), "ok 0");
  ASSERT_EQ(peer.Command("shm-write " + Store(1, 0) + " 0 stale"), "ok 1");
  ASSERT_EQ(table_.Lock(), IPC_OK);
  table_.BumpCounter();
  table_.Unlock();

  CShareMemory opened;
  ASSERT_EQ(opened.Open(SlotManagerBlockName()), IPC_OK);
  EXPECT_EQ(opened.Reset(), IPC_ABSENT) << "only the creating object resets";
  CShareMemory store;
  ASSERT_EQ(store.Open(Store(1, 0)), IPC_OK);
  EXPECT_EQ(store.Reset(), IPC_ABSENT);

  ASSERT_EQ(table_.Reset(), IPC_OK);
  RawSegment raw;
  EXPECT_EQ(raw.Bytes(0, 12), Header(0, 3, 4096, 0));
  EXPECT_EQ(table_.GetCounter(), 0u);
  std::vector<unsigned char> zeros(13 + 12 + 64, 0);
  EXPECT_EQ(raw.Bytes(raw.Area(1), zeros.size()), zeros);
  ASSERT_EQ(peer.Command("shm-close " + Store(1, 0)), "ok 0");
  EXPECT_EQ(peer.Command("shm-open " + Store(1, 0)), "ok 2");
}

TEST_F(ShareMemoryTest, FreeReleasesThePlaceAndCloseKeepsOtherBlocksReadable) {
  CreateTable();
  memcpy(table_.GetData(), "table", 5);
  CShareMemory block;
  ASSERT_EQ(block.Create(Store(8, 0), 100), IPC_OK);
  memcpy(block.GetData(), "gone", 4);
  RawSegment raw;
  size_t area = raw.Area(8);

  ASSERT_EQ(block.Close(), IPC_OK);
  EXPECT_FALSE(block.IsOpen());
  EXPECT_EQ(memcmp(table_.GetData(), "table", 5), 0);
  CShareMemory reopened;
  ASSERT_EQ(reopened.Open(Store(8, 0)), IPC_OK);
  EXPECT_EQ(memcmp(reopened.GetData(), "gone", 4), 0);

  ASSERT_EQ(reopened.Free(), IPC_OK);
  EXPECT_FALSE(reopened.IsOpen());
  std::vector<unsigned char> zeros(12 + 100, 0);
  EXPECT_EQ(raw.Bytes(area + 13, zeros.size()), zeros);
  EXPECT_EQ(LoadUInt32(raw.At(area)), 0u);
  EXPECT_EQ(raw.At(area)[12], 0) << "check byte of an empty table";
  EXPECT_EQ(block.Open(Store(8, 0)), IPC_ABSENT);
  EXPECT_EQ(block.Create(Store(8, 0), 300), IPC_OK);
  EXPECT_EQ(memcmp(table_.GetData(), "table", 5), 0);
}

TEST_F(ShareMemoryTest, ASegmentOpenToOtherUsersIsNotUsed) {
  int32_t key = IpcKeyForObject(SegmentNameOf(IpcPrefix()));
  int id = shmget(key, kSegmentLength, IPC_CREAT | IPC_EXCL | 0666);
  ASSERT_NE(id, -1);
  NoteIpcObjectCreated('m', key, id);
  CShareMemory table;
  EXPECT_EQ(table.Create(SlotManagerBlockName(), kTableSize), IPC_EXISTS);
  EXPECT_FALSE(table.IsOpen());
  EXPECT_EQ(GetShareSegment().GetAddress(), nullptr);
}

TEST_F(ShareMemoryTest, ProcessesCreatingTogetherShareOneSegmentAndOnePlace) {
  std::vector<std::unique_ptr<PeerProcess>> peers(6);
  for (auto& peer : peers) {
    peer = std::make_unique<PeerProcess>();
    StartPeer(*peer);
  }
  // Commands go to every peer before any answer is read, so the creates race.
  for (const std::string& command :
       {"shm-create " + SlotManagerBlockName() + " 4096", "shm-create " + Store(1, 0) + " 64",
        "shm-bump " + Store(1, 0)}) {
    SCOPED_TRACE(command);
    for (auto& peer : peers) ASSERT_TRUE(peer->Send(command));
    for (auto& peer : peers) {
      std::string reply;
      ASSERT_TRUE(peer->ReadLine(&reply, 10000));
      bool bump = command.compare(0, 8, "shm-bump") == 0;
      EXPECT_EQ(bump ? reply.substr(0, 3) : reply, bump ? "ok " : "ok 0");
    }
  }
  RawSegment raw;
  ASSERT_TRUE(raw.Attached());
  EXPECT_EQ(raw.Size(), kSegmentLength);
  std::vector<unsigned char> table = {64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 64};
  EXPECT_EQ(raw.Bytes(raw.Area(1), 13), table);
  EXPECT_EQ(raw.Bytes(raw.Area(1) + 13, 12), Header(1, 0, 64, 6)) << "a bump was lost";
}

TEST(ShareMem, CreateOpenDetachAndDestroyCodes) {
  IpcSandbox sandbox;
  std::string name = IpcName("_plain_shm");
  CShareMem segment;
  EXPECT_EQ(segment.Create("", 16), IPC_BAD_ARG);
  EXPECT_EQ(segment.Create(name, 0), IPC_BAD_ARG);
  EXPECT_EQ(segment.Open(name), IPC_SYS_FAILED);
  ASSERT_EQ(segment.Create(name, 100), IPC_OK);
  EXPECT_EQ(segment.GetSegmentSize(), 100u);
  EXPECT_EQ(segment.Create(name, 100), IPC_EXISTS);
  EXPECT_EQ(segment.GetAttachCount(), 1);

  CShareMem second;
  EXPECT_EQ(second.Create(name, 100), IPC_EXISTS);
  ASSERT_EQ(second.Open(name), IPC_OK);
  EXPECT_EQ(second.GetAttachCount(), 2);
  static_cast<char*>(segment.GetAddress())[7] = 'q';
  EXPECT_EQ(static_cast<char*>(second.GetAddress())[7], 'q');
  EXPECT_EQ(second.Detach(), IPC_OK);
  EXPECT_EQ(second.GetAddress(), nullptr);

  EXPECT_EQ(segment.Destroy(), IPC_OK);
  EXPECT_EQ(segment.GetId(), -1);
  CShareMem third;
  EXPECT_EQ(third.Open(name), IPC_SYS_FAILED);
}

}  // namespace
