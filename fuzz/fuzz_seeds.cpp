// Writes the seed corpus of every fuzz target into one directory per
// target, each sample made by the project's own code: the answers of the
// simulated token to the device layer (recorded at the USB interface),
// token files written by the store, the records in them, frames and
// packets as the senders build them, the shipped language files and a
// configuration file the runtime wrote.
//
//   fuzz_seeds OUTPUT_DIRECTORY
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "buddy_store.h"
#include "byte_helpers.h"
#include "cert_object.h"
#include "command_channel.h"
#include "helper_message.h"
#include "ini_file.h"
#include "ipc_sandbox.h"
#include "openssl_fixtures.h"
#include "p11_call_script.h"
#include "panel_protocol.h"
#include "process_notify.h"
#include "rsa_key_objects.h"
#include "scratch_file.h"
#include "secret_key_objects.h"
#include "sim_application.h"
#include "sim_button.h"
#include "sim_cipher.h"
#include "sim_keys.h"
#include "sim_pin.h"
#include "sim_token.h"
#include "sim_wire.h"
#include "slot_events.h"
#include "store_damages.h"
#include "store_fakes.h"
#include "store_input.h"
#include "token_script.h"
#include "token_state.h"

namespace {

// Turns samples made by the project's own code into files, one directory per target below the root
// given on the command line. main calls the Write functions in turn, and each opens a Corpus per
// target, builds its samples and hands them to Add, often with a few leading bytes that steer the
// target. The store writers share StoreSession, a store formatted on a memory device, and take
// images of it as it grows. The token writer runs device operations against a SimulatedToken
// through SimTokenInterface, which records each read. Opening a Corpus empties its directory, so a
// target's samples must all go through one object.
class Corpus {
 public:
  // Starts the target's directory afresh: no sample of an older run stays.
  Corpus(const std::string& root, const std::string& target) : directory_(root + "/" + target) {
    RemoveTree(directory_);
    // mkdir makes one level only, so the root has to exist before the first Corpus is opened; main
    // sees to that.
    mkdir(directory_.c_str(), 0755);
  }
  // A failed write is reported and remembered in failed_ but does not stop the run. The count goes
  // up even then, so Count alone does not tell that samples reached the disk; Failed has to be
  // asked too.
  void Add(const std::string& name, const ByteString& bytes) {
    std::ofstream out(directory_ + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      fprintf(stderr, "fuzz_seeds: cannot write %s/%s\n", directory_.c_str(), name.c_str());
      failed_ = true;
    }
    ++count_;
  }
  // The characters go out as they are, with no terminating zero and no newline added.
  void Add(const std::string& name, const std::string& text) {
    Add(name, ByteString(text.begin(), text.end()));
  }
  int Count() const { return count_; }
  bool Failed() const { return failed_; }

 private:
  std::string directory_;
  int count_ = 0;
  bool failed_ = false;
};

// A braced part is a list of byte values: {{0xFF, 0xFF}, frame} gives two bytes and then the
// frame. That differs from ByteString(16, 0x2A) with parentheses, which is sixteen bytes of 0x2A.
ByteString Concat(std::initializer_list<ByteString> parts) {
  ByteString all;
  for (const ByteString& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A path that cannot be opened gives an empty string of bytes, the same as an empty file; no error
// is raised.
ByteString ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return ByteString((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------
// Slot events and the notify frames that carry them

std::vector<SlotEvent> SlotEvents() {
  std::vector<SlotEvent> events;
  // The watch's fields (plugging, round, sequence) are not set here. They keep the values a new
  // SlotEvent has, unless filled in after the list is built.
  auto add = [&](uint32_t slot, uint32_t event, uint32_t parameter, const char* path,
                 const char* name, uint32_t kind) {
    SlotEvent e;
    e.slotId = slot;
    e.event = event;
    e.parameter = parameter;
    e.devicePath = path;
    e.slotName = name;
    e.deviceKind = kind;
    events.push_back(e);
  };
  add(1, 1, 0, "14100000", "Vostrelle USB Key 0", 35);
  add(1, 2, 0, "14100000", "Vostrelle USB Key 0", 35);
  add(2, kSlotEventObjectStored, 7, "", "", 0);
  add(2, kSlotEventStoreWriteBegun, 0, "", "", 0);
  add(1, kSlotEventPinLocked, 0, "", "", 0);
  add(3, kSlotEventKeyGenDone, 2, "", "", 0);
  // The watch's news: a plugging, its round and place in the round.
  events[0].plugging = "sim:0123456789abcdef";
  // The indexes 0 and 1 mean the first two add calls above, so a new event belongs after those
  // two.
  events[0].round = 3;
  events[0].sequence = 17;
  events[1].plugging = "usb:1-2.1:7";
  events[1].round = 4;
  events[1].sequence = 1;
  return events;
}

// The buffer has room for the largest packet, but just the bytes the builder reports are kept, so
// a sample has the packet's true length.
ByteString Packet(const SlotEvent& event) {
  unsigned char packet[kSlotEventPacketMax];
  const size_t length = BuildSlotEventPacket(event, packet);
  return ByteString(packet, packet + length);
}

// A frame as the sender writes it into the FIFO: the length word, then the
// payload.
ByteString Frame(const ByteString& payload) {
  // The frame starts as room for the header alone, which the length word then fills. The length
  // counts the payload without the header, so a 10-byte payload is announced as 10.
  ByteString frame(kNotifyFrameHeaderSize);
  StoreUInt32(frame.data(), static_cast<uint32_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// One pass over the events feeds two targets: the bare packet goes to the packet target, and the
// same packet in a frame to the frame target. The frames are also joined into one stream for the
// last two samples.
void WriteSlotEventSeeds(const std::string& root) {
  Corpus packets(root, "slot_event");
  Corpus frames(root, "notify_frames");
  ByteString stream;
  int n = 0;
  for (const SlotEvent& event : SlotEvents()) {
    const ByteString packet = Packet(event);
    packets.Add("event-" + std::to_string(n), packet);
    stream = Concat({stream, Frame(packet)});
    // The byte in front is input for the target and no part of the frame. The two streams below
    // differ in this byte alone, 255 against 6, with the same frames behind it.
    frames.Add("frame-" + std::to_string(n), Concat({{255}, Frame(packet)}));
    ++n;
  }
  // Several frames in reads that cut them apart.
  frames.Add("stream-whole", Concat({{255}, stream}));
  frames.Add("stream-split", Concat({{6}, stream}));
}

// ---------------------------------------------------------------------------
// The PIN helper program's answers

void WriteHelperSeeds(const std::string& root) {
  Corpus corpus(root, "helper_answer");
  // The answers are an ordinary eight-digit PIN, the cancel answer, and two long ones of 19 and 28
  // characters.
  const std::string answers[] = {"12345678", kHelperCancelAnswer, "1234567890123456789",
                                 "a PIN far too long to be one"};
  int n = 0;
  for (const std::string& answer : answers) {
    // Each answer is written twice, and the first byte tells the forms apart: 0 stands before the
    // enciphered answer, 1 before the plain text.
    corpus.Add("read-" + std::to_string(n), Concat({{0}, EncipherHelperAnswer(answer)}));
    corpus.Add("typed-" + std::to_string(n), Concat({{1}, ByteString(answer.begin(), answer.end())}));
    ++n;
  }
}

// ---------------------------------------------------------------------------
// The dialog framework's frames

void WritePanelSeeds(const std::string& root) {
  Corpus corpus(root, "panel_frames");
  const std::vector<PanelMessage> fromLibrary = {
      MakePanelMessage(PanelMessageType::kOpenVerify, 1, 2052),
      MakePanelMessage(PanelMessageType::kOpenChange, 2, 1033),
      MakePanelMessage(PanelMessageType::kOpenSet, 3, 1033),
      MakePanelMessage(PanelMessageType::kOpenTrans, 4, 2052, 0, "Payee: Mira Holt\nAmount: 120.00\n"),
      MakePanelMessage(PanelMessageType::kOpenPress, 5, 1033),
      MakePanelMessage(PanelMessageType::kOpenWait, 6, 1033),
      MakePanelMessage(PanelMessageType::kAlert, 1, 1, 3),
      MakePanelMessage(PanelMessageType::kResume, 1),
      MakePanelMessage(PanelMessageType::kClose, 5),
      MakePanelMessage(PanelMessageType::kFront, 0, 1)};
  // Two kPin messages are needed to cover both shapes: one text for a PIN that is entered, two
  // texts for a change from one PIN to another.
  const std::vector<PanelMessage> fromWindows = {
      MakePanelMessage(PanelMessageType::kReady, 0),
      MakePanelMessage(PanelMessageType::kPin, 1, 0, 0, "12345678"),
      MakePanelMessage(PanelMessageType::kPin, 2, 0, 0, "12345678", "87654321"),
      MakePanelMessage(PanelMessageType::kEnded, 1, 0),
      MakePanelMessage(PanelMessageType::kEnded, 2, 15)};
  for (const auto* messages : {&fromLibrary, &fromWindows}) {
    ByteString stream;
    int n = 0;
    // Both lists have the same type, so the side is known by comparing addresses. It keeps the
    // names of the two lists apart in the one directory, as in library-0 and windows-0.
    const std::string side = messages == &fromLibrary ? "library-" : "windows-";
    for (const PanelMessage& message : *messages) {
      const ByteString frame = EncodePanelMessage(message);
      // The target takes its read size from a leading word and adds one. FF FF is 65535 in either
      // byte order, so reads are up to 65536 bytes and a small frame arrives in one piece.
      corpus.Add(side + std::to_string(n++), Concat({{0xFF, 0xFF}, frame}));
      stream = Concat({stream, frame});
    }
    // All messages of one side follow each other here, behind a smaller word than the single
    // frames have, so the target takes the stream in smaller reads.
    corpus.Add(side + "stream-split", Concat({{0x00, 0x10}, stream}));
  }
}

// ---------------------------------------------------------------------------
// Language and configuration files

void WriteLanguageSeeds(const std::string& root) {
  Corpus ini(root, "ini_file");
  Corpus language(root, "language");
  // Each shipped language file is a sample for two targets, the general ini reader and the
  // language loader, so it is read once and added to both.
  for (const char* id : {"1033", "2052"}) {
    const ByteString file =
        ReadFile(std::string(VO_PANELKIT_RESOURCES_SOURCE) + "/vocsp_" + id + ".lng");
    ini.Add(std::string("vocsp_") + id + ".lng", file);
    language.Add(std::string("vocsp_") + id + ".lng", file);
  }
  // The runtime's own writer makes this sample, with the features a reader has to cope with: a
  // comment for the file and one for a section, text, whole and fractional numbers, and an entry
  // with an empty value.
  CIniFile config(ScratchPath("saved"));
  config.AddFileComment(" written by the runtime");
  config.SetEntry("Module", "Language", "2052");
  config.SetInt("Module", "Slots", 10);
  config.SetDouble("Timing", "Pause", 3.4);
  config.AddSectionComment("Timing", " seconds");
  config.SetEntry("Timing", "Flag", "");
  // The file is read back just when Save succeeded. Otherwise the sample could be an empty file,
  // since ReadFile does not report a missing one.
  if (config.Save()) ini.Add("runtime.ini", ReadFile(ScratchPath("saved")));
}

// ---------------------------------------------------------------------------
// Documents for signing

void WriteDocumentSeeds(const std::string& root) {
  // The samples cover two document forms and their edges: fields with plain text and with a CDATA
  // section, a root element that is empty and closes itself, and a transaction with text after its
  // closing tag.
  Corpus corpus(root, "sign_data");
  corpus.Add("sign-data",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SignData><Title name=\"Transfer\"/>"
             "<Fields><Field name=\"Payee: \">Mira Holt</Field><Field name=\"Amount: \">120.00"
             "</Field><Field name=\"Note: \"><![CDATA[rent]]></Field></Fields></SignData>");
  corpus.Add("sign-data-empty", "<SignData/>");
  corpus.Add("transaction",
             "<T><D><M><k>Payee: </k><v>Mira Holt</v></M><M><k>Amount: </k><v>120.00</v></M>"
             "</D></T>trailing");
}

// ---------------------------------------------------------------------------
// Token files written by the store, and the records in them

constexpr CK_SLOT_ID kSlotId = 1;

// Takes ownership of the object at once, so it is freed on failure. The result is then null, and
// callers have to expect that.
std::unique_ptr<CP11ObjBase> Prepared(CP11ObjBase* object, TemplateBuilder& entries) {
  std::unique_ptr<CP11ObjBase> owned(object);
  // The defaults go in first so that the entries given can replace them. If the defaults fail, the
  // entries are not tried.
  if (owned->ApplyDefaultTemplate() != CKR_OK ||
      owned->UpdateAttributes(entries.data(), entries.size()) != CKR_OK)
    owned.reset();
  return owned;
}

// A certificate is filled by CreateFromTemplate, where the keys use UpdateAttributes, so it does
// not go through Prepared. It keeps the same promise: null on failure, otherwise an object the
// caller owns.
std::unique_ptr<CP11ObjBase> Certificate(const ByteString& der,
                                         const std::string& label = "signing certificate") {
  std::unique_ptr<CP11Obj_Cert> cert(new CP11Obj_Cert(kSlotId));
  TemplateBuilder entries;
  entries.Bool(CKA_TOKEN, true).Text(CKA_LABEL, label).Bytes(CKA_VALUE, der);
  if (cert->ApplyDefaultTemplate() != CKR_OK ||
      cert->CreateFromTemplate(entries.data(), entries.size()) != CKR_OK)
    return nullptr;
  return std::unique_ptr<CP11ObjBase>(cert.release());
}

// Makes either half of a pair from the same modulus, exponent and CKA_ID. No private exponent or
// primes are given, even for the private half. The key index goes both to the constructor and into
// CKA_KEY_INDEX, and callers put the same modulus into the device's public key of that index.
std::unique_ptr<CP11ObjBase> RsaKey(bool isPrivate, const ByteString& modulus, uint8_t keyIndex,
                                    const std::string& label = std::string()) {
  TemplateBuilder entries;
  entries.Bool(CKA_TOKEN, true)
      .Text(CKA_LABEL, !label.empty() ? label : isPrivate ? "signing key" : "signing key (public)")
      .Bytes(CKA_ID, {0x01, 0x02})
      .Bytes(CKA_MODULUS, modulus)
      .Bytes(CKA_PUBLIC_EXPONENT, {0x01, 0x00, 0x01})
      .Bytes(CKA_KEY_INDEX, {keyIndex});
  if (isPrivate) return Prepared(new CP11Obj_RSAPrvKey(kSlotId, keyIndex), entries);
  return Prepared(new CP11Obj_RSAPubKey(kSlotId, keyIndex), entries);
}

// Key is the class to make. It has to take the slot id alone in its constructor and derive from
// CP11ObjBase, as Prepared takes it over by that base.
template <class Key>
std::unique_ptr<CP11ObjBase> SecretKey(const std::string& label, const ByteString& value,
                                       bool isPrivate) {
  TemplateBuilder entries;
  entries.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, isPrivate).Text(CKA_LABEL, label).Bytes(CKA_VALUE, value);
  return Prepared(new Key(kSlotId), entries);
}

// Ties a store, a slot and a token device in memory together. Construct it, then call Format and
// check its result before creating objects; until Format there is no store at all.
struct StoreSession {
  StoreSession() : slot(kSlotId) {
    environment.Add(&slot);
    slot.token = &device;
    device.InitToken(nullptr, nullptr);
    // Key 0 starts with an empty modulus and the exponent 65537 (01 00 01). The writers put the
    // modulus in once they have made the certificate for it.
    device.publicKeys[0] = {ByteString(), {0x01, 0x00, 0x01}};
  }
  ~StoreSession() {
    // The slot and the store point at each other, so they are taken apart by hand while both still
    // exist. The caches go first, then the slot loses its store, and the objects are cleared with
    // no store attached.
    if (store) store->ReleaseCaches();
    slot.store = nullptr;
    slot.Clear();
  }
  bool Format() {
    store.reset(new CBuddyStore(&device, &slot, true));
    slot.store = store.get();
    unsigned char record[kStoreInitRecordSize] = {};
    static const char kLabel[] = "Vostrelle USB Key";
    const char* label = kLabel;
    record[0] = 0x01;
    record[1] = 0x01;
    // The record carries the address of the label, not its characters, so the pointer itself is
    // copied. memcpy does this whatever the alignment of that offset; the text is static, so the
    // address stays good after the function returns.
    memcpy(record + kInitLabel, &label, sizeof label);
    record[kInitKeyCapacity] = 8;
    StoreUInt32(record + kInitPublicSize, 15000);
    StoreUInt32(record + kInitPrivateSize, 10000);
    StoreUInt32(record + kInitLoginTimeout, 60000);
    if (store->FormatFromRecord(record) != CKR_OK) return false;
    // The login is set between formatting and loading, so LoadObjects runs with a user logged in.
    slot.userLoggedIn = true;
    return store->LoadObjects() == CKR_OK;
  }
  // The files as the input of the store's target: each area up to the end
  // of its last record (the rest of a fresh area is zeros).
  StoreInput Image(uint8_t flags) {
    StoreInput image;
    image.flags = flags;
    image.header = device.files[kFileHeader];
    image.publicArea = Trimmed(device.files[kFilePublic]);
    image.privateArea = Trimmed(device.files[kFilePrivate]);
    return image;
  }
  // Works on its own copy, so the device's file stays whole. Zeros between records survive: 05 00
  // 07 00 00 becomes 05 00 07. An area of zeros alone comes back empty.
  static ByteString Trimmed(ByteString area) {
    while (!area.empty() && area.back() == 0) area.pop_back();
    return area;
  }

  // Members are destroyed from the last to the first, so the store goes before the device and the
  // slot whose addresses it was given. Keep the store last.
  IpcSandbox sandbox;
  StoreEnvironment environment;
  FakeStoreSlot slot;
  MemoryTokenDevice device;
  std::unique_ptr<CBuddyStore> store;
};

// Every record an image's directories name, with the area it is in.
void AddRecords(const StoreInput& image, Corpus* records, int* n) {
  for (bool publicArea : {true, false}) {
    const ByteString& area = publicArea ? image.publicArea : image.privateArea;
    const size_t at = publicArea ? kStorePublicDirectory : kStorePrivateDirectory;
    const unsigned entries = publicArea ? kStorePublicEntries : kStorePrivateEntries;
    for (unsigned i = 0; i < entries; ++i) {
      // A directory entry is four bytes, a 16-bit offset into the area and a 16-bit length. Entry
      // 3 therefore has its offset at byte 12 of the directory and its length at byte 14.
      const uint32_t offset = LoadUInt16(image.header.data() + at + 4 * i);
      const uint32_t length = LoadUInt16(image.header.data() + at + 4 * i + 2);
      // A length of zero marks a free entry. A record that would run past the end of the trimmed
      // area is passed over too; the sum of two 16-bit values cannot overflow here.
      if (length == 0 || offset + length > area.size()) continue;
      const ByteString record(area.begin() + offset, area.begin() + offset + length);
      // The object kind the store would make of it (the order of the
      // target's factories).
      uint32_t objectClass = 0;
      uint32_t keyType = 0;
      FindRecordAttribute(record.data(), record.size(), CKA_CLASS, &objectClass);
      FindRecordAttribute(record.data(), record.size(), CKA_KEY_TYPE, &keyType);
      // Data objects, and classes the switch does not list, keep factory 0. Secret keys are split
      // further by key type: 10 for AES, 9 for triple DES and 13 for the rest.
      uint8_t factory = 0;
      switch (objectClass) {
        case CKO_KEY_CONTAINER: factory = 2; break;
        case CKO_CERTIFICATE: factory = 3; break;
        case CKO_PUBLIC_KEY: factory = 4; break;
        case CKO_PRIVATE_KEY: factory = 5; break;
        case CKO_SECRET_KEY: factory = keyType == CKK_AES ? 10 : keyType == CKK_DES3 ? 9 : 13; break;
        default: break;
      }
      // Two bytes stand before the record: the factory, then 1 for the public area or 0 for the
      // private one. The number comes from the caller and runs on over both areas, so no name
      // repeats.
      records->Add("record-" + std::to_string((*n)++),
                   Concat({{factory, static_cast<unsigned char>(publicArea ? 1 : 0)}, record}));
    }
  }
}

// One store grows step by step, and an image is taken at each stage: formatted, with data objects,
// with certificate and keys, and after a removal. The order of the steps therefore decides what
// each sample holds.
bool WriteStoreSeeds(const std::string& root) {
  Corpus files(root, "token_files");
  Corpus records(root, "object_records");
  StoreSession session;
  if (!session.Format()) {
    fprintf(stderr, "fuzz_seeds: the store did not format the memory token\n");
    return false;
  }
  files.Add("formatted", session.Image(StoreInput::kLoggedIn).Encode());
  FakeStoreSlot& slot = session.slot;
  slot.Create(NewDataObject("public data", "a public value"));
  slot.Create(NewDataObject("private data", "a private value", true));
  files.Add("data", session.Image(StoreInput::kLoggedIn | StoreInput::kChange).Encode());

  ByteString modulus;
  const ByteString der = MakeRsaCertificate(1024, &modulus);
  // The device gets the modulus before the objects are made, so the certificate, both key halves
  // and the token's key 0 all speak of the same key.
  session.device.publicKeys[0].first = modulus;
  slot.Create(Certificate(der));
  slot.Create(RsaKey(false, modulus, 0));
  slot.Create(RsaKey(true, modulus, 0));
  slot.Create(SecretKey<CAESKeyObj>("aes key", ByteString(16, 0x2A), true));
  slot.Create(SecretKey<C3DESKeyObj>("des3 key", ByteString(24, 0x3C), false));
  // Kept in a variable because it serves twice, as a sample of its own and as the source of the
  // single records. It is a copy, so the removal below does not change it.
  const StoreInput full = session.Image(StoreInput::kLoggedIn);
  files.Add("objects", full.Encode());
  // The same files again, with the login flag off. The session itself stays logged in; what
  // differs is what the target is told.
  files.Add("objects-public-only", session.Image(0).Encode());
  int n = 0;
  AddRecords(full, &records, &n);
  // A destroyed object leaves a gap and a free entry behind.
  const std::vector<CK_OBJECT_HANDLE> handles = slot.Handles();
  if (!handles.empty()) slot.Destroy(handles.front());
  files.Add("after-destroy", session.Image(StoreInput::kLoggedIn | StoreInput::kChange).Encode());
  // At least one record is required because AddRecords skips entries silently, and an empty record
  // directory would otherwise pass for success.
  return !files.Failed() && !records.Failed() && records.Count() > 0;
}

// The store of the story (store_damages.h) and each kind of damage to it,
// the files whole: the target fills short areas up to the header's sizes.
bool WriteDamageSeeds(const std::string& root) {
  Corpus corpus(root, "store_damage");
  StoreSession session;
  if (!session.Format()) return false;
  FakeStoreSlot& slot = session.slot;
  slot.Create(NewDataObject("pub-a", "alpha"));
  slot.Create(NewDataObject("pub-b", "bravo"));
  slot.Create(NewDataObject("pub-c", "charlie"));
  slot.Create(NewDataObject("priv-a", "secret-a", true));
  slot.Create(NewDataObject("priv-b", "secret-b", true));
  ByteString modulus;
  const ByteString der = MakeRsaCertificate(1024, &modulus);
  session.device.publicKeys[0].first = modulus;
  slot.Create(Certificate(der, "cert-a"));
  // The pair as the token generates it: both halves under one key index,
  // stored together.
  ByteString pairModulus;
  // The call is made for the modulus alone; the certificate it returns is not used.
  MakeRsaCertificate(1024, &pairModulus);
  session.device.publicKeys[1] = {pairModulus, {0x01, 0x00, 0x01}};
  std::unique_ptr<CP11ObjBase> halves[2] = {RsaKey(true, pairModulus, 1, "pair-prv"),
                                           RsaKey(false, pairModulus, 1, "pair-pub")};
  CP11ObjBase* pair[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; ++i) {
    // The slot takes the bare pointer, so ownership is let go just after AddObject has accepted
    // it. If it refuses, the unique_ptr still frees the object.
    if (!halves[i] || !slot.AddObject(halves[i].get())) return false;
    pair[i] = halves[i].release();
    if (session.store->EnsureContainerName(pair[i]) != CKR_OK) return false;
  }
  // The array holds the private half first, but the store wants the public one first, hence
  // pair[1] before pair[0]. Both halves have their container name by now.
  if (session.store->StoreKeyPair(pair[1], pair[0]) != CKR_OK) return false;

  TokenImage whole;
  whole.header = session.device.files[kFileHeader];
  whole.publicArea = session.device.files[kFilePublic];
  whole.privateArea = session.device.files[kFilePrivate];
  const Places places = PlacesByLabel(whole);
  // The damages find their records by these labels, so each is looked up before the first damage
  // is done. A label that is absent ends the run with its name.
  for (const char* label :
       {"pub-a", "pub-b", "pub-c", "priv-a", "priv-b", "cert-a", "pair-pub", "pair-prv"}) {
    if (places.count(label) == 0) {
      fprintf(stderr, "fuzz_seeds: the story's store has no %s\n", label);
      return false;
    }
  }
  for (const DamageCase& damage : StoreDamages()) {
    // Each damage starts from a fresh copy of the whole store, so the damages do not add up and a
    // sample shows exactly one of them.
    TokenImage damaged = whole;
    damage.damage(&damaged, places);
    StoreInput input;
    // The third new object goes to the private area, the others not.
    input.flags = 0x40;
    input.header = damaged.header;
    input.publicArea = StoreSession::Trimmed(damaged.publicArea);
    input.privateArea = StoreSession::Trimmed(damaged.privateArea);
    corpus.Add(damage.name, input.Encode());
    // Cases that name no involved objects get two more samples. The files stay the same; just the
    // flags byte is replaced as a whole, so the 0x40 from above is gone in both.
    if (damage.involved.empty()) {
      // Every new object private; and the files shorter than the header says.
      input.flags = 0xF0;
      corpus.Add(std::string(damage.name) + "-private", input.Encode());
      input.flags = StoreInput::kShortAreas;
      corpus.Add(std::string(damage.name) + "-short", input.Encode());
    }
  }
  return !corpus.Failed();
}

// ---------------------------------------------------------------------------
// The simulated token's answers

// The simulated token in this process, reached through the frames of the
// simulated bus; every read is recorded.
class SimTokenInterface : public CUsbInterface {
 public:
  explicit SimTokenInterface(CSimToken& token) : token_(token) {}

  UsbStatus Open() override { return Call(SimRequest::kInterfaceOpen, 0, 0, {}, nullptr); }
  UsbStatus Close() override { return Call(SimRequest::kInterfaceClose, 0, 0, {}, nullptr); }
  UsbStatus WritePipe(uint8_t pipe, const unsigned char* data, size_t length, uint32_t) override {
    return Call(SimRequest::kWrite, pipe, 0, ByteString(data, data + length), nullptr);
  }
  // On entry *length is the room in the buffer, on return the number of bytes put there. If 64 are
  // asked for and the reply has 10, it becomes 10; a longer reply is cut to the room.
  UsbStatus ReadPipe(uint8_t pipe, unsigned char* buffer, size_t* length, uint32_t) override {
    SimFrame reply;
    const UsbStatus status =
        Call(SimRequest::kRead, pipe, static_cast<uint32_t>(*length), {}, &reply);
    const size_t count = std::min(*length, reply.payload.size());
    // An empty payload may have no data pointer, and memcpy must not be given a null one even for
    // zero bytes.
    if (count != 0) memcpy(buffer, reply.payload.data(), count);
    *length = count;
    TokenTransfer transfer;
    // Reads that fail are recorded as well, with their status, so a script can play the failure
    // back at the same place in the sequence.
    transfer.status = static_cast<uint8_t>(status);
    transfer.bytes.assign(buffer, buffer + count);
    reads.push_back(transfer);
    return status;
  }
  UsbStatus ClearPipeStallBothEnds(uint8_t pipe) override {
    return Call(SimRequest::kClearStall, pipe, 0, {}, nullptr);
  }

  std::deque<TokenTransfer> reads;

 private:
  // The one way to the token: every pipe operation becomes a request frame here. The caller's
  // reply is filled just when one was asked for, and the answer's code is handed back as the
  // status.
  UsbStatus Call(SimRequest code, uint8_t pipe, uint32_t value, const ByteString& payload,
                 SimFrame* reply) {
    SimFrame request;
    request.code = static_cast<uint8_t>(code);
    request.pipe = pipe;
    request.value = value;
    request.payload = payload;
    CSimToken::Action action;
    SimFrame answer = token_.HandleRequest(1, request, &action);
    // Being unplugged outranks whatever the answer says, and the caller's reply is left untouched.
    if (action == CSimToken::Action::kUnplug) return UsbStatus::kNoDevice;
    if (reply != nullptr) *reply = answer;
    return static_cast<UsbStatus>(answer.code);
  }

  CSimToken& token_;
};

// Builds a whole token in dependency order. Members are constructed as declared, not as listed in
// the constructor, so the state has to stay before the token, and the token before the parts that
// refer to it.
struct SimulatedToken {
  SimulatedToken(bool channel, uint8_t versionByte, const std::string& statePath)
      : token(Options(channel), Loaded(&state, statePath)),
        application(token, ApplicationOptions(versionByte)),
        button(token, ButtonOptions()),
        pins(token, application, button),
        keys(token, application, pins, button),
        cipher(token) {
    CTokenState::Bytes serial = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    // The serial number is set after the state file was loaded, so it replaces one the file may
    // have held and samples from repeated runs carry the same number.
    state.Set("hardware-serial", serial);
    application.Create(CSimToken::Bytes{'1', '2', '3', '4', '5', '6', '7', '8'},
                       CSimToken::Bytes{'8', '8', '8', '8', '8', '8', '8', '8'});
    // Power comes last, when the state is filled and the application exists.
    token.PowerUp();
  }
  // Lets the state be loaded inside the initializer list, before the token's constructor is given
  // its pointer.
  static CTokenState* Loaded(CTokenState* state, const std::string& path) {
    state->Load(path);
    return state;
  }
  static CSimToken::Options Options(bool channel) {
    CSimToken::Options options;
    // The same location as the path "14100000" under which the recorder opens its device.
    options.locationId = 0x14100000;
    options.knowsChannelSetup = channel;
    return options;
  }
  static CSimApplication::Options ApplicationOptions(uint8_t versionByte) {
    CSimApplication::Options options;
    options.versionByte = versionByte;
    return options;
  }
  static CSimButton::Options ButtonOptions() {
    CSimButton::Options options;
    options.pressAtOnce = true;
    return options;
  }

  CTokenState state;
  CSimToken token;
  CSimApplication application;
  CSimButton button;
  CSimPins pins;
  CSimKeys keys;
  CSimStandInCipher cipher;
};

// Runs every operation against a token in turn, each from a new device as
// the script sets it up, and keeps each as a script whose answers carry no
// channel key: the target enciphers them under its own.
bool RecordTokenAnswers(Corpus* corpus, const std::string& prefix, bool channel,
                        uint8_t versionByte) {
  SimulatedToken sim(channel, versionByte, ScratchPath(prefix + ".state"));
  // These three are learned from operation 0 and used by all later ones: the version and channel
  // flags, the channel key, and whether the token opened at all. The lambda below holds them by
  // reference.
  uint8_t setup = 0;
  unsigned char channelKey[8] = {};
  bool opened = false;
  auto record = [&](size_t operation, const std::string& name) {
    FakeTokenOwner owner;
    CLocalDevice device(&owner, "14100000");
    // Operation 0 opens the token and starts with a blank device. The others skip the opening and
    // are given the version and channel key that it found. The token itself lives on through all
    // of them, so what one operation leaves there the next one meets.
    if (operation != 0) {
      device.SetVersion((setup & TokenScript::kVersion20) != 0 ? 0x0200 : 0x0201);
      CheckVersion(device);
      if ((setup & TokenScript::kChannelOn) != 0) device.SetChannelKey(channelKey);
    }
    // The device owns the interface, and the bare pointer is kept to reach the recorded reads. It
    // stays good until the device goes at the end of this call.
    SimTokenInterface* usb = new SimTokenInterface(sim.token);
    device.SetUsbInterface(std::unique_ptr<CUsbInterface>(usb));
    RunTokenOperation(device, owner, operation);
    TokenScript script;
    script.operation = static_cast<uint8_t>(operation);
    script.setup = operation == 0 ? 0 : setup;
    for (TokenTransfer transfer : usb->reads) {
      ByteString plain(transfer.bytes.size());
      size_t plainLength = plain.size();
      // A wrapped answer is not empty, is a multiple of 8 bytes long and opens under the channel
      // key. One that fails any of these tests is kept as it came, without the kPlain mark.
      // Operation 0 is left alone, since the channel is set up while it runs.
      if (operation != 0 && device.IsChannelOn() && !transfer.bytes.empty() &&
          transfer.bytes.size() % 8 == 0 &&
          UnwrapResponse(device, transfer.bytes.data(), transfer.bytes.size(), plain.data(),
                         &plainLength)) {
        transfer.status |= TokenTransfer::kPlain;
        transfer.bytes.assign(plain.begin(), plain.begin() + plainLength);
      }
      script.transfers.push_back(transfer);
    }
    // This runs after the script was filled, so the script of operation 0 keeps a setup of 0 while
    // the flags found here shape the operations that follow.
    if (operation == 0) {
      opened = device.Version() != 0;
      if (device.IsChannelOn()) {
        setup |= TokenScript::kChannelOn;
        memcpy(channelKey, device.ChannelKey(), sizeof channelKey);
      }
      if (device.Version() == 0x0200) setup |= TokenScript::kVersion20;
    }
    corpus->Add(prefix + "-" + name, script.Encode());
  };
  // Operation 0 has to come first, because the others build on what it learned. If it did not open
  // the token, nothing after it is worth recording and the run ends.
  for (size_t operation = 0; operation < TokenOperationCount(); ++operation) {
    record(operation, TokenOperationName(operation));
    if (operation == 0 && !opened) {
      fprintf(stderr, "fuzz_seeds: the simulated token did not open\n");
      return false;
    }
  }
  // The transport's failures as the token shows them.
  sim.token.Faults().stall = 1;
  record(3, "identity-stall");
  sim.token.Faults().badStatus = 1;
  record(3, "identity-bad-status");
  sim.token.Faults().timeoutAnswer = 1;
  record(3, "identity-timeout");
  return true;
}

}  // namespace

// Runs of calls as applications make them: objects of each class, their
// attributes read with every kind of buffer, searches, keys made and used
// with the mechanisms they serve.
CallScriptWriter& Mechanism(CallScriptWriter& w, CK_MECHANISM_TYPE type,
                            const ByteString& parameter = {}) {
  // Writes a mechanism as the marker for a raw value, the 32-bit type and the parameter. An empty
  // parameter becomes the null kind with a zero byte, so a mechanism without one is never written
  // as zero bytes of data.
  w.U8(kScriptRaw).U32(static_cast<uint32_t>(type));
  if (parameter.empty()) return w.Kind(ValueKind::kNull).U8(0);
  return w.Kind(ValueKind::kBytes).Data(parameter);
}

void WriteCallSeeds(const std::string& root) {
  Corpus corpus(root, "p11_calls");
  // The ways an output buffer is offered: none, to ask for the length; of the length just
  // answered; too short; and roomy.
  constexpr uint8_t kQuery = 0, kAsAnswered = 1, kShort = 2, kAmple = 3;
  // 100 bytes do not fill whole AES blocks, so padding makes 112 of them, while 96 bytes are
  // exactly six blocks. The 16-byte vector is one AES block.
  const ByteString iv(16, 0x42), message(100, 'm'), blocks(96, 'b');
  {
    CallScriptWriter w;
    // Template is given the number of attributes that follow, here four. The count is written by
    // hand, so adding or removing an attribute means changing it as well.
    w.Op(CallOp::kCreate).Template(4).ULong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, false)
        .Bytes(CKA_LABEL, ByteString{'n', 'o', 't', 'e'}).Bytes(CKA_VALUE, message);
    w.Op(CallOp::kGetAttributes).U8(0).U8(3).Type(CKA_CLASS).U8(kAmple).Type(CKA_VALUE)
        .U8(kQuery).Type(CKA_LABEL).U8(kShort);
    w.Op(CallOp::kGetAttributes).U8(0).U8(1).Type(CKA_VALUE).U8(kAsAnswered);
    w.Op(CallOp::kFind).Template(1).ULong(CKA_CLASS, CKO_DATA).U8(4).U8(2);
    w.Op(CallOp::kCopy).U8(0).Template(1).Bytes(CKA_LABEL, ByteString{'c'});
    w.Op(CallOp::kSetAttributes).U8(0).Template(1).Bytes(CKA_APPLICATION, ByteString{'a'});
    w.Op(CallOp::kObjectSize).U8(0);
    // The object is destroyed last because the calls before it need it.
    w.Op(CallOp::kDestroy).U8(0);
    corpus.Add("data-object", w.Bytes());
  }
  {
    CallScriptWriter w;
    w.Op(CallOp::kGenerateKey);
    Mechanism(w, CKM_AES_KEY_GEN).Template(4).ULong(CKA_VALUE_LEN, 16).Bool(CKA_ENCRYPT, true)
        .Bool(CKA_DECRYPT, true).Bool(CKA_SENSITIVE, true);
    w.Op(CallOp::kCipher).U8(0);
    Mechanism(w, CKM_AES_CBC_PAD, iv).U8(0).U8(0).Data(message).U8(1).U8(kQuery).U8(kAsAnswered);
    w.Op(CallOp::kCipher).U8(1);
    // The final short buffer is followed by a roomy one: in PKCS #11 a buffer that is too small
    // leaves the operation active, so the call can be made again with more room.
    Mechanism(w, CKM_AES_CBC_PAD, iv).U8(0).U8(2).Data(blocks).U8(kAmple).Data(blocks).U8(kAmple)
        .U8(1).U8(kShort).U8(kAmple);
    w.Op(CallOp::kCreate).Template(4).ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, CKK_DES3)
        .Bytes(CKA_VALUE, ByteString(24, 0x5A)).Bool(CKA_ENCRYPT, true);
    w.Op(CallOp::kCipher).U8(0);
    // Triple DES works in blocks of 8 bytes, so the vector has 8. This mode does not pad, and the
    // 64 bytes are exactly eight blocks.
    Mechanism(w, CKM_DES3_CBC, ByteString(8, 0)).U8(1).U8(0).Data(ByteString(64, 'd')).U8(0)
        .U8(kAmple);
    w.Op(CallOp::kGetAttributes).U8(0).U8(2).Type(CKA_VALUE).U8(kAmple).Type(CKA_VALUE_LEN)
        .U8(kAmple);
    corpus.Add("secret-keys", w.Bytes());
  }
  {
    // A 1024-bit modulus has 128 bytes, and so have signatures and wrapped keys under it. The
    // 128-byte fillers below have the right length but made-up content.
    const RsaKeyFixture key = MakeRsaKey(1024);
    CallScriptWriter w;
    w.Op(CallOp::kCreate).Template(8).ULong(CKA_CLASS, CKO_PRIVATE_KEY)
        .ULong(CKA_KEY_TYPE, CKK_RSA).Bytes(CKA_MODULUS, key.n).Bytes(CKA_PUBLIC_EXPONENT, key.e)
        .Bytes(CKA_PRIVATE_EXPONENT, key.d).Bytes(CKA_PRIME_1, key.p).Bytes(CKA_PRIME_2, key.q)
        .Bool(CKA_SIGN, true);
    w.Op(CallOp::kCreate).Template(5).ULong(CKA_CLASS, CKO_PUBLIC_KEY)
        .ULong(CKA_KEY_TYPE, CKK_RSA).Bytes(CKA_MODULUS, key.n).Bytes(CKA_PUBLIC_EXPONENT, key.e)
        .Bool(CKA_VERIFY, true);
    w.Op(CallOp::kSign).U8(0);
    Mechanism(w, CKM_SHA256_RSA_PKCS).U8(0).U8(2).Data(message).Data(message).U8(0).U8(kAmple);
    w.Op(CallOp::kSign).U8(0);
    Mechanism(w, CKM_RSA_PKCS).U8(0).U8(0).Data(ByteString(20, 'h')).U8(1).U8(kQuery)
        .U8(kAsAnswered);
    w.Op(CallOp::kSign).U8(1);
    Mechanism(w, CKM_SHA1_RSA_PKCS).U8(1).U8(0).Data(message).Data(ByteString(128, 's'));
    w.Op(CallOp::kSign).U8(3);
    // Raw RSA needs a number below the modulus. The filler begins with 's', which is 0x73, while
    // the top byte of a 1024-bit modulus is at least 0x80, so the input is in range.
    Mechanism(w, CKM_RSA_X_509).U8(1).Data(ByteString(128, 's')).U8(0).U8(kAmple);
    w.Op(CallOp::kCipher).U8(0);
    // PKCS #1 padding takes at least 11 bytes, which leaves 117 of the 128 for data. The 16 bytes
    // here fit, and so does the 32-byte key wrapped further down.
    Mechanism(w, CKM_RSA_PKCS).U8(1).U8(0).Data(ByteString(16, 'k')).U8(0).U8(kAmple);
    w.Op(CallOp::kGenerateKey);
    // The key has to be extractable, or wrapping it would be refused.
    Mechanism(w, CKM_AES_KEY_GEN).Template(2).ULong(CKA_VALUE_LEN, 32).Bool(CKA_EXTRACTABLE, true);
    w.Op(CallOp::kWrap);
    Mechanism(w, CKM_RSA_PKCS).U8(1).U8(2).U8(1).U8(kQuery).U8(kAsAnswered);
    w.Op(CallOp::kUnwrap);
    Mechanism(w, CKM_RSA_PKCS).U8(0).Data(ByteString(128, 'w')).Template(2)
        .ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, CKK_AES);
    w.Op(CallOp::kGetAttributes).U8(0).U8(3).Type(CKA_MODULUS).U8(kAmple)
        .Type(CKA_PRIVATE_EXPONENT).U8(kAmple).Type(CKA_MODULUS_BITS).U8(kAmple);
    corpus.Add("rsa-keys", w.Bytes());
  }
  {
    CallScriptWriter w;
    w.Op(CallOp::kDigest);
    Mechanism(w, CKM_SHA256).U8(0).Data(message).U8(0).U8(kAmple);
    w.Op(CallOp::kGenerateKey);
    Mechanism(w, CKM_GENERIC_SECRET_KEY_GEN).Template(1).ULong(CKA_VALUE_LEN, 32);
    w.Op(CallOp::kDigest);
    Mechanism(w, CKM_SHA_1).U8(2).U8(0).Data(message).U8(0x80).U8(0).U8(1).U8(kShort).U8(kAmple);
    w.Op(CallOp::kRandom).U8(32).Data(ByteString{1, 2, 3});
    w.Op(CallOp::kGenerateKeyPair);
    // A key pair takes two templates, first the public key's and then the private one's, each with
    // its own count. The exponent 01 00 01 is 65537.
    Mechanism(w, CKM_RSA_PKCS_KEY_PAIR_GEN).Template(2).ULong(CKA_MODULUS_BITS, 1024)
        .Bytes(CKA_PUBLIC_EXPONENT, ByteString{1, 0, 1}).Template(1).Bool(CKA_SENSITIVE, true);
    w.Op(CallOp::kGetAttributes).U8(2).U8(2).Type(CKA_PRIME_1).U8(kAmple).Type(CKA_MODULUS)
        .U8(kAmple);
    corpus.Add("digests-and-pairs", w.Bytes());
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fuzz_seeds OUTPUT_DIRECTORY\n");
    return 2;
  }
  const std::string root = argv[1];
  // The root is made first because each Corpus adds just its own level below it. A root that
  // already exists is no obstacle.
  mkdir(root.c_str(), 0755);
  WriteSlotEventSeeds(root);
  WriteHelperSeeds(root);
  WritePanelSeeds(root);
  WriteLanguageSeeds(root);
  WriteDocumentSeeds(root);
  WriteCallSeeds(root);
  // The damage samples are not tried when the store samples failed. Either failure ends the
  // program with status 1, while a wrong command line gives 2.
  if (!WriteStoreSeeds(root) || !WriteDamageSeeds(root)) return 1;
  // Both token runs share this one Corpus, since opening a second would delete the first run's
  // samples. The prefixes keep their names apart.
  Corpus answers(root, "token_answers");
  if (!RecordTokenAnswers(&answers, "channel", true, 0x21) ||
      !RecordTokenAnswers(&answers, "plain-v20", false, 0x20))
    return 1;
  printf("seed corpus written to %s\n", root.c_str());
  return 0;
}
