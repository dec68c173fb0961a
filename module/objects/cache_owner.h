// Which token a slot's store caches hold: the plugging of the token they
// were read from, and which of the three blocks (header, public, private)
// were read from it since. Kept beside the caches under a name of its own
// (the blocks' headers are a layout the earlier build shares in the same
// segment), written and read under the header block's lock. A cache this
// record does not prove to be the token's (another token's, an earlier
// build's, one read from a token that cannot say its plugging) is read
// anew from the token, never used.
#ifndef VO_OBJECTS_CACHE_OWNER_H
#define VO_OBJECTS_CACHE_OWNER_H

#include <string>

#include "plugging.h"

struct NamedSegment;

class CCacheOwner {
 public:
  CCacheOwner();
  ~CCacheOwner();
  CCacheOwner(const CCacheOwner&) = delete;
  CCacheOwner& operator=(const CCacheOwner&) = delete;

  // 0, or the code of the step that failed; a record that cannot be had
  // proves nothing.
  int OpenOrCreate(const std::string& name);
  bool IsOpen() const { return segment_ != nullptr; }
  // The block of that index (0 header, 1 public, 2 private) was read from
  // the token of that plugging: both known and the same.
  bool Holds(const PluggingId& token, unsigned index) const;
  // Block 0 read from the token: the record names it and that block alone.
  // Another block: added, while the record names the token.
  void Claim(const PluggingId& token, unsigned index);
  void Forget();

 private:
  PluggingId Owner() const;

  NamedSegment* segment_;
};

#endif
