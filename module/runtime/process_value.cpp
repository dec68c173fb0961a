/*
 * Keeps one 32-bit number in a named segment; after OpenOrCreate succeeds, Get and Set work
 * directly on the shared word.
 */
#include "process_value.h"

#include "ipc_codes.h"
#include "ipc_names.h"
#include "named_segment.h"

namespace {

constexpr size_t kValueOffset = kNamedSegmentFirstFree;
// "VOV1": a value of this layout, set up.
constexpr uint32_t kValueReady = 0x564F5631;

const NamedSegmentKind kValueKind = {kValueOffset + sizeof(uint32_t), kValueReady,
                                     [](unsigned char*) {}, nullptr};

}  // namespace

CProcessValue::CProcessValue() : segment_(nullptr) {}

CProcessValue::~CProcessValue() { ReleaseNamedSegment(segment_); }

int CProcessValue::OpenOrCreate(const std::string& name) {
  // Once open, a later call ignores its name and keeps the first segment.
  if (segment_ != nullptr) return IPC_OK;
  return FindOrMakeNamedSegment(kValueKind, name, &segment_);
}

uint32_t CProcessValue::Get() const {
  if (segment_ == nullptr) return 0;
  return __atomic_load_n(NamedSegmentWord(segment_, kValueOffset), __ATOMIC_ACQUIRE);
}

// The release store pairs with Get's acquire load: whoever reads this value also sees what the
// writer stored before it.
void CProcessValue::Set(uint32_t value) {
  if (segment_ != nullptr)
    __atomic_store_n(NamedSegmentWord(segment_, kValueOffset), value, __ATOMIC_RELEASE);
}
