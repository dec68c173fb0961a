// Which plugging of a token a device is: the bus's text for it (the
// simulated token's number drawn at each plug; a USB token's bus, port path
// and device address), unknown where the bus cannot say, or where a record
// an earlier build wrote holds none. Every holder of a plugging (the shared
// slot table and the monitor's table, a slot, a token object, a bus handle,
// the owner of a slot's store caches) keeps this value and compares two
// with Match alone, which never takes an unknown plugging for a known one.
#ifndef VO_USBBUS_PLUGGING_H
#define VO_USBBUS_PLUGGING_H

#include <string>
#include <utility>

enum class PluggingMatch {
  kSame,          // both known and equal: the same plugging of one token
  kOther,         // both known and different: another token, or a new plug
  kNeitherKnown,  // neither can say: only the bus's presence tells
  kOneUnknown,    // one is known, the other cannot say: nothing is proven
};

class PluggingId {
 public:
  PluggingId() = default;
  // Implicit: the bus and the shared records carry it as text.
  PluggingId(std::string text) : text_(std::move(text)) {}  // NOLINT
  PluggingId(const char* text) : text_(text != nullptr ? text : "") {}  // NOLINT

  bool IsKnown() const { return !text_.empty(); }
  const std::string& Text() const { return text_; }

  PluggingMatch Match(const PluggingId& other) const {
    if (IsKnown() && other.IsKnown())
      return text_ == other.text_ ? PluggingMatch::kSame : PluggingMatch::kOther;
    return IsKnown() || other.IsKnown() ? PluggingMatch::kOneUnknown
                                        : PluggingMatch::kNeitherKnown;
  }

 private:
  std::string text_;
};

// Whether a holder takes the plugging it meets for the one it has: the
// same, or neither can say (a bus that cannot tell pluggings apart, whose
// word that a device is there is all there is). One known against one
// unknown (a record an earlier build wrote, a device that cannot say)
// proves nothing: the token is taken for another, which costs a
// connection, never a token taken for good or another's data.
inline bool TakenForSame(const PluggingId& held, const PluggingId& met) {
  const PluggingMatch match = held.Match(met);
  return match == PluggingMatch::kSame || match == PluggingMatch::kNeitherKnown;
}

#endif
