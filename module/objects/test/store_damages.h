// Damage another program may leave in a token's store files, each kind
// applied to the store of the story the tests and the fuzz corpus share:
// public data objects pub-a, pub-b and pub-c, private ones priv-a and
// priv-b, a certificate cert-a and an RSA pair the token generated
// (pair-pub, pair-prv), found in the files by their labels.
#ifndef VO_OBJECTS_TEST_STORE_DAMAGES_H
#define VO_OBJECTS_TEST_STORE_DAMAGES_H

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "token_image.h"

// Where a record lies.
struct Placed {
  bool publicArea = true;
  unsigned entry = 0;
  uint16_t offset = 0;
  uint16_t length = 0;
  uint16_t handle = 0;
};
using Places = std::map<std::string, Placed>;

// The records the directories name whole, by their labels.
Places PlacesByLabel(const TokenImage& image);

// The labels of the story's objects.
const std::vector<std::string>& StoryLabels();

struct DamageCase {
  const char* name;
  void (*damage)(TokenImage* image, const Places& at);
  // The objects the damage costs: the store shows every other one.
  std::vector<std::string> hidden;
  // The objects the damage may hide, or keep from changing or going: a
  // record another entry names as well, a handle another record carries.
  // Every call on any other object answers CKR_OK (a certificate's label
  // cannot change)...
  std::vector<std::string> involved;
  // ...unless it needs room in the public area, which an entry that names
  // the rest of it leaves none of: a public object, or a key whose container
  // is rewritten.
  bool publicAreaTaken = false;
};

inline void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }

// The first case leaves the store whole.
const std::vector<DamageCase>& StoreDamages();

#endif
