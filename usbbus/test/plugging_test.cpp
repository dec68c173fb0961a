/*
 * Checks PluggingId by building each pair of a table, matching it in both orders and asking
 * TakenForSame about it.
 */
#include "plugging.h"

#include <gtest/gtest.h>

namespace {

// The match and takenForSame are listed apart because two empty ids give kNeitherKnown and are
// still taken for the same.
struct MatchCase {
  const char* held;
  const char* met;
  PluggingMatch match;
  bool takenForSame;
};

// An unknown plugging never equals a known one, in either order; two
// unknown ones are the bus's word alone.
TEST(PluggingTest, OnlyTwoKnownEqualPluggingsAreTheSame) {
  const MatchCase cases[] = {
      {"sim:0000000000000001", "sim:0000000000000001", PluggingMatch::kSame, true},
      {"sim:0000000000000001", "sim:0000000000000002", PluggingMatch::kOther, false},
      {"usb:1-2.1:7", "usb:1-2.1:8", PluggingMatch::kOther, false},
      {"sim:0000000000000001", "", PluggingMatch::kOneUnknown, false},
      {"", "sim:0000000000000001", PluggingMatch::kOneUnknown, false},
      {"", "", PluggingMatch::kNeitherKnown, true},
      {nullptr, "usb:1-2:3", PluggingMatch::kOneUnknown, false},
  };
  for (const MatchCase& c : cases) {
    // Only held is null in the table, and a std::string must not be built from a null pointer.
    SCOPED_TRACE(std::string(c.held != nullptr ? c.held : "(null)") + " / " + c.met);
    const PluggingId held(c.held);
    const PluggingId met(c.met);
    EXPECT_EQ(c.match, held.Match(met));
    EXPECT_EQ(c.match, met.Match(held));
    EXPECT_EQ(c.takenForSame, TakenForSame(held, met));
  }
  // An id made without text is unknown, as one from an empty or null string is.
  EXPECT_FALSE(PluggingId().IsKnown());
  EXPECT_EQ("usb:1-2:3", PluggingId(std::string("usb:1-2:3")).Text());
}

}  // namespace
