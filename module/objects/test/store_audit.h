// Checks of what a store made of damaged token files, on the files alone
// and on what applications were shown, so that tests in-process and in
// processes of their own, and the fuzz target, judge alike:
// - a shown object answers with the values of a record of its own area that
//   carries its handle;
// - calls change only the entries of the objects they were made on, at most
//   one each, and every other entry (usable or not) keeps its four bytes and
//   the bytes it names;
// - a later listing shows what the first one showed, less what was
//   destroyed, with the new labels, and the new objects.
#ifndef VO_OBJECTS_TEST_STORE_AUDIT_H
#define VO_OBJECTS_TEST_STORE_AUDIT_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "token_image.h"

// One object as a listing shows it.
struct ShownObject {
  unsigned long handle = 0;
  unsigned long objectClass = 0;
  bool isPrivate = false;
  Bytes label;
  bool valueShown = false;
  Bytes value;
};

// An object by the area it lives in and its handle.
using ObjectKey = std::pair<bool /* private */, unsigned long>;

// What calls that answered CKR_OK did.
struct StoreCalls {
  std::map<ObjectKey, Bytes> relabeled;  // the new label
  std::set<ObjectKey> destroyed;
  std::map<ObjectKey, ShownObject> created;
};

// "" when the image's area of the object holds a record that starts with
// the object's handle and whose class, label and (data objects and
// certificates, where shown) value the object shows; else what is wrong.
std::string CheckShownRecord(const TokenImage& image, const ShownObject& object);

// "" when every entry of before either stays as it was, with the bytes it
// names, or belongs to an object a call changed (at most one entry each), or
// to the key container of an object destroyed; and every entry free before
// and used after names a record of an object created. Else what is wrong.
std::string CheckEntriesKept(const TokenImage& before, const TokenImage& after,
                             const StoreCalls& calls);

// "" when after shows exactly the objects of before less those destroyed,
// each with its new label where it was relabeled and else as it was, and the
// objects created; key containers are left out (their tables follow their
// members). Else what is wrong.
std::string CheckListingAfterCalls(const std::vector<ShownObject>& before, const StoreCalls& calls,
                                   const std::vector<ShownObject>& after);

std::string Describe(const ShownObject& object);

// What the first application does with the i-th object it lists (key
// containers left out) or makes: nothing, a relabel, a relabel and a
// destroy, or a destroy alone; the objects left alone show that calls on
// others cost them nothing.
struct FirstCalls {
  bool relabel;
  bool destroy;
};
FirstCalls FirstCallsFor(size_t index);

#endif
