// The people this instance shares with while sharing is "friends only": the friends list the owner
// keeps, the identities that asked for the site list without being on it, and the identities the
// owner chose to ignore. Identities are kept by their hash, as 32 lowercase hex digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wrenlet::storage {

// The asking list keeps at most this many identities; a new one beyond it pushes out the one that
// asked least recently. Anyone can make identities, so the list must not grow with them.
inline constexpr std::size_t MAX_ASKING = 200;
// An identity that asks again within this many seconds is not written again: a peer repeating its
// request in a loop costs a read, never a write.
inline constexpr std::int64_t ASKING_WRITE_INTERVAL = 60;
// The most of a name given by an asking peer that is kept, in code points.
inline constexpr std::size_t MAX_ASKING_NAME_CHARS = 100;

// An identity that asked for the site list while not on the friends list.
struct AskingPeer {
  std::string identity_hash;
  std::string name;  // as the peer gave it, cleaned; empty when it gave none
  std::int64_t first_asked = 0;  // seconds since the epoch
  std::int64_t last_asked = 0;
};

struct Friend {
  std::string identity_hash;
  std::int64_t added = 0;  // seconds since the epoch
};

// Whether text is an identity hash as kept here: exactly 32 lowercase hex digits.
bool is_identity_hash(std::string_view text);

bool is_friend(std::string_view identity_hash);
bool is_ignored(std::string_view identity_hash);

// Remembers identity_hash as asking at now (seconds since the epoch) under name, cleaned: control
// characters become blanks, it is trimmed and cut to MAX_ASKING_NAME_CHARS. Nothing is written for
// a friend, an ignored identity, or one that was written less than ASKING_WRITE_INTERVAL seconds
// before now. Returns whether a row was written. REQUIRES: is_identity_hash(identity_hash).
bool record_asking(std::string_view identity_hash, std::string_view name, std::int64_t now);

// The asking identities, the most recent first.
std::vector<AskingPeer> list_asking();
// The friends, the most recently added first.
std::vector<Friend> list_friends();

// Adds identity_hash to the friends list at now and takes it off the asking and ignored lists.
// REQUIRES: is_identity_hash(identity_hash).
void add_friend(std::string_view identity_hash, std::int64_t now);
// Takes identity_hash off the friends list; returns whether it was on it.
bool remove_friend(std::string_view identity_hash);
// Takes identity_hash off the asking list and keeps it refused without being listed again.
// Returns whether it was on the asking list (an identity never seen is not added).
bool ignore_asking(std::string_view identity_hash, std::int64_t now);

}  // namespace wrenlet::storage
