// The friends, asking and ignored lists: the asking list's cap and per-identity write interval,
// which keep a flood of requests from growing or churning the file, and how approving and
// ignoring move an identity between the lists.
#include "storage/friends.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "storage/db.h"
#include "support/temp_home.h"

namespace wrenlet::storage {
namespace {

std::string hash_of(int n) {
  char out[33];
  std::snprintf(out, sizeof out, "%032x", n);
  return out;
}

// The number of commits to the file so far, as store_version counts them.
std::uint64_t writes() { return store_version(); }

TEST(Friends, TheAskingListKeepsTheMostRecentAndDropsTheOldest) {
  wrenlet::testing::TempHome home;
  init_db();
  const int flood = static_cast<int>(MAX_ASKING) + 50;
  for (int i = 0; i < flood; ++i) ASSERT_TRUE(record_asking(hash_of(i), "", 1000 + i));
  auto asking = list_asking();
  ASSERT_EQ(asking.size(), MAX_ASKING);
  EXPECT_EQ(asking.front().identity_hash, hash_of(flood - 1));
  EXPECT_EQ(asking.back().identity_hash, hash_of(flood - static_cast<int>(MAX_ASKING)));
  // One of the oldest asks again later: it is back, and the then oldest goes.
  ASSERT_TRUE(record_asking(hash_of(0), "", 5000));
  asking = list_asking();
  ASSERT_EQ(asking.size(), MAX_ASKING);
  EXPECT_EQ(asking.front().identity_hash, hash_of(0));
  EXPECT_EQ(asking.back().identity_hash, hash_of(flood - static_cast<int>(MAX_ASKING) + 1));
}

TEST(Friends, AnIdentityIsWrittenAtMostOncePerInterval) {
  wrenlet::testing::TempHome home;
  init_db();
  const std::string h = hash_of(7);
  ASSERT_TRUE(record_asking(h, "first", 1000));
  const auto before = writes();
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(record_asking(h, "again " + std::to_string(i), 1000 + i % 60));
  EXPECT_EQ(writes(), before) << "repeated requests within the interval wrote to the file";
  EXPECT_TRUE(record_asking(h, "", 1000 + ASKING_WRITE_INTERVAL));
  auto asking = list_asking();
  ASSERT_EQ(asking.size(), 1u);
  EXPECT_EQ(asking[0].first_asked, 1000);
  EXPECT_EQ(asking[0].last_asked, 1000 + ASKING_WRITE_INTERVAL);
  EXPECT_EQ(asking[0].name, "first") << "a request without a name keeps the one given before";
}

TEST(Friends, NamesAreCleanedAndBounded) {
  wrenlet::testing::TempHome home;
  init_db();
  struct Case {
    std::string given, kept;
  };
  const Case cases[] = {
      {"  Bea\tand\r\nCal ", "Bea and  Cal"},
      {"bad\xFFutf8", "bad\xEF\xBF\xBDutf8"},
      {"c1\xC2\x85x", "c1  x"},
      {std::string(5000, 'n'), std::string(MAX_ASKING_NAME_CHARS, 'n')},
      {"", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(record_asking(hash_of(++n), c.given, 100 + n));
    EXPECT_EQ(list_asking().front().name, c.kept) << c.given.substr(0, 40);
  }
}

TEST(Friends, ApprovingIgnoringAndRemoving) {
  wrenlet::testing::TempHome home;
  init_db();
  const std::string a = hash_of(1), b = hash_of(2);
  record_asking(a, "a", 100);
  record_asking(b, "b", 100);

  add_friend(a, 200);
  EXPECT_TRUE(is_friend(a));
  EXPECT_FALSE(record_asking(a, "", 1000)) << "a friend is not asking";
  ASSERT_EQ(list_asking().size(), 1u);

  EXPECT_TRUE(ignore_asking(b, 300));
  EXPECT_TRUE(is_ignored(b));
  EXPECT_FALSE(record_asking(b, "", 100000)) << "an ignored identity is not listed again";
  EXPECT_TRUE(list_asking().empty());
  EXPECT_FALSE(ignore_asking(hash_of(3), 300)) << "an identity that never asked is not ignored";
  EXPECT_FALSE(is_ignored(hash_of(3)));

  // Adding an ignored identity by hand makes it a friend and forgets the ignoring.
  add_friend(b, 400);
  EXPECT_TRUE(is_friend(b));
  EXPECT_FALSE(is_ignored(b));
  ASSERT_EQ(list_friends().size(), 2u);
  EXPECT_EQ(list_friends().front().identity_hash, b);

  EXPECT_TRUE(remove_friend(a));
  EXPECT_FALSE(remove_friend(a));
  EXPECT_FALSE(is_friend(a));
  EXPECT_TRUE(record_asking(a, "", 2000)) << "a removed friend that asks again is asking";
}

TEST(Friends, IdentityHashesAreThirtyTwoLowercaseHexDigits) {
  EXPECT_TRUE(is_identity_hash("0123456789abcdef0123456789abcdef"));
  for (const char* bad : {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                          "0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcdeg",
                          "<123456789abcdef0123456789abcde>"})
    EXPECT_FALSE(is_identity_hash(bad)) << bad;
}

}  // namespace
}  // namespace wrenlet::storage
