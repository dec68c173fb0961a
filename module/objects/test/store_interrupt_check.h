// What a token image may look like after a commit was cut short: every
// record its directories name is the record before or the record after the
// change, no handle is named twice, nothing lies outside its area, and no
// key container names an object the token does not hold.
#ifndef VO_OBJECTS_TEST_STORE_INTERRUPT_CHECK_H
#define VO_OBJECTS_TEST_STORE_INTERRUPT_CHECK_H

#include <gtest/gtest.h>

#include <set>

#include "byte_helpers.h"
#include "token_image.h"
#include "vo_cryptoki.h"

inline void ExpectOldOrNew(const TokenImage& image, const TokenImage& before,
                           const TokenImage& after) {
  EXPECT_EQ(Bytes(before.header.begin(), before.header.begin() + 114),
            Bytes(image.header.begin(), image.header.begin() + 114));
  std::set<uint16_t> present;
  for (bool publicArea : {true, false}) {
    int duplicates = 0, stray = 0;
    const auto now = RecordsByHandle(image, publicArea, &duplicates, &stray);
    EXPECT_EQ(0, duplicates);
    EXPECT_EQ(0, stray);
    const auto old = RecordsByHandle(before, publicArea);
    const auto changed = RecordsByHandle(after, publicArea);
    std::set<uint16_t> handles;
    for (const auto* records : {&now, &old, &changed})
      for (const auto& item : *records) handles.insert(item.first);
    for (uint16_t handle : handles) {
      auto value = [handle](const std::map<uint16_t, Bytes>& records) {
        auto found = records.find(handle);
        return found == records.end() ? Bytes({'<', 'a', 'b', 's', 'e', 'n', 't', '>'})
                                      : found->second;
      };
      EXPECT_TRUE(value(now) == value(old) || value(now) == value(changed))
          << "handle " << handle << (publicArea ? " public" : " private");
    }
    for (const auto& item : now) present.insert(item.first);
  }
  for (const auto& item : RecordsByHandle(image, true)) {
    Bytes objectClass, table;
    if (!RecordValue(item.second, CKA_CLASS, &objectClass) || objectClass.size() != 4 ||
        LoadUInt32(objectClass.data()) != CKO_KEY_CONTAINER)
      continue;
    ASSERT_TRUE(RecordValue(item.second, CKA_VALUE, &table));
    ASSERT_EQ(24u, table.size());
    for (size_t at = 0; at < 24; at += 4) {
      const uint32_t member = LoadUInt32(table.data() + at);
      EXPECT_TRUE(member == 0 || present.count(static_cast<uint16_t>(member)) != 0)
          << "container " << item.first << " names " << member;
    }
  }
}

#endif
