#include "cache_owner.h"

#include <cstring>

#include "named_segment.h"

namespace {

// State words, the blocks read (a bit per index), the plugging's length
// and its text.
constexpr size_t kBlocksOffset = kNamedSegmentFirstFree;
constexpr size_t kLengthOffset = kBlocksOffset + 4;
constexpr size_t kTextOffset = kLengthOffset + 4;
constexpr size_t kTextRoom = 64;
// "VOO1": an owner record of this layout, set up.
constexpr uint32_t kOwnerReady = 0x564F4F31;

const NamedSegmentKind kOwnerKind = {kTextOffset + kTextRoom, kOwnerReady, [](unsigned char*) {},
                                     nullptr};

}  // namespace

CCacheOwner::CCacheOwner() : segment_(nullptr) {}

CCacheOwner::~CCacheOwner() { ReleaseNamedSegment(segment_); }

int CCacheOwner::OpenOrCreate(const std::string& name) {
  if (segment_ != nullptr) return 0;
  return FindOrMakeNamedSegment(kOwnerKind, name, &segment_);
}

// The length is bounded before the text is read: a stray byte there names
// no plugging.
PluggingId CCacheOwner::Owner() const {
  if (segment_ == nullptr) return PluggingId();
  const uint32_t length = *NamedSegmentWord(segment_, kLengthOffset);
  if (length == 0 || length > kTextRoom) return PluggingId();
  return PluggingId(
      std::string(reinterpret_cast<const char*>(segment_->base + kTextOffset), length));
}

bool CCacheOwner::Holds(const PluggingId& token, unsigned index) const {
  if (segment_ == nullptr || index > 2) return false;
  return Owner().Match(token) == PluggingMatch::kSame &&
         (*NamedSegmentWord(segment_, kBlocksOffset) & (1u << index)) != 0;
}

// A plugging too long for the record, or unknown, is recorded as none.
void CCacheOwner::Claim(const PluggingId& token, unsigned index) {
  if (segment_ == nullptr || index > 2) return;
  uint32_t* blocks = NamedSegmentWord(segment_, kBlocksOffset);
  if (index != 0) {
    if (Owner().Match(token) == PluggingMatch::kSame) *blocks |= 1u << index;
    return;
  }
  const std::string& text = token.Text();
  *NamedSegmentWord(segment_, kLengthOffset) = 0;
  *blocks = 0;
  if (text.empty() || text.size() > kTextRoom) return;
  memcpy(segment_->base + kTextOffset, text.data(), text.size());
  *NamedSegmentWord(segment_, kLengthOffset) = static_cast<uint32_t>(text.size());
  *blocks = 1u;
}

void CCacheOwner::Forget() {
  if (segment_ == nullptr) return;
  *NamedSegmentWord(segment_, kLengthOffset) = 0;
  *NamedSegmentWord(segment_, kBlocksOffset) = 0;
}
