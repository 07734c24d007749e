/*
 * Drives the subscription, friends and search handlers directly, against a real store in a
 * temporary home, with the peers replaced by canned answers. The fixture's fake overwrites the
 * process-wide peer hooks, so a handler called by a test runs its own code up to the fetch or the
 * embedding and meets the fake there. Tests first set up what a hash answers, then subscribe,
 * sync, browse or import, and check three things: the HTML that comes back, the rows left in the
 * store, and the fetches recorded. Most state is built up step by step within a test, so the order
 * of the calls matters: a sync decides what later browsing, importing and syncing see.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "peers/mesh_client.h"
#include "peers/subscriptions.h"
#include "storage/friends.h"
#include "storage/db.h"
#include "storage/settings.h"
#include "storage/tags.h"
#include "support/fake_site.h"
#include "support/temp_home.h"
#include "web/dispatch.h"
#include "web/handlers.h"

namespace wrenlet::web {
namespace {

using nlohmann::json;

// Exactly 32 lowercase hex digits, the form the handlers accept. The letters matter too: the test
// on letter case needs a hash that changes when upper-cased.
const std::string kHash = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";

// Stands in for the mesh: each hash answers with a list or a failure, and every fetch is recorded.
// The embedding step is recorded instead of run.
class FakePeers {
 public:
  // The old hooks are copied into saved_ before the body overwrites them. The new lambdas hold
  // this object's address, so they must not stay installed after it is gone.
  FakePeers() : saved_(peers::subscription_hooks()) {
    peers::subscription_hooks().fetch = [this](const std::string& hash, const std::string& since) {
      // Recorded before any failure is thrown, so an attempt that fails still counts as a fetch.
      fetches.push_back({hash, since});
      auto failure = failures.find(hash);
      // A failure normally throws and ends the fetch here. One that returns lets the fetch go on
      // to the list, which a test uses to run code in the middle of a fetch.
      if (failure != failures.end()) failure->second();
      auto list = lists.find(hash);
      if (list == lists.end()) throw peers::ConnectionError("Could not find path to " + hash);
      // The canned list passes through the real check, so a malformed list is refused by the code
      // under test and not by the fake.
      return peers::check_site_list(list->second);
    };
    // Title and note are joined with a bar, so one string shows both: title "A" with note "about
    // a" is recorded as "A|about a", and an empty note leaves the bar at the end, as in "B|".
    peers::subscription_hooks().embed = [this](const std::vector<peers::SyncedText>& sites, storage::Connection&) {
      ++embed_calls;
      for (const auto& s : sites) embedded.push_back({s.remote_page_id, std::string(s.title) + "|" + std::string(s.note)});
    };
  }
  // Puts back whatever was installed before, even when a test has replaced a hook itself in the
  // meantime.
  ~FakePeers() { peers::subscription_hooks() = saved_; }

  // A failure stays in force until the test clears or overwrites it, and it wins over a list set
  // for the same hash. A test can therefore cut off a peer without removing its list.
  void refuse(const std::string& hash) {
    failures[hash] = [] { throw peers::SharingDisabledError(); };
  }
  void friends_only(const std::string& hash) {
    failures[hash] = [] { throw peers::FriendsOnlyError(); };
  }
  // The hash is captured by value because the lambda runs long after this call has returned.
  void unreachable(const std::string& hash) {
    failures[hash] = [hash] { throw peers::ConnectionError("Could not establish link to " + hash); };
  }

  // A hash with neither a list nor a failure counts as unreachable.
  std::map<std::string, json> lists;
  std::map<std::string, std::function<void()>> failures;
  std::vector<std::pair<std::string, std::string>> fetches;
  std::vector<std::pair<std::int64_t, std::string>> embedded;
  std::size_t embed_calls = 0;  // the sites of one sync go in one call

 private:
  // Filled in the initializer list, while the earlier hooks are still in place.
  peers::SubscriptionHooks saved_;
};

// Builds an entry in which each field is present and of the right type. Tests of malformed entries
// write their JSON by hand instead.
json site(const std::string& url, const std::string& title, const std::string& note = "",
          std::vector<std::string> tags = {}) {
  return {{"url", url}, {"title", title}, {"note", note}, {"tags", tags}, {"last_modified", "2024-01-01T00:00:00"}};
}

class SubscriptionsTest : public ::testing::Test {
 protected:
  // The store must exist before a setting can be written. Semantic search is off from the start,
  // so a sync embeds nothing unless a test turns it on.
  void SetUp() override {
    storage::init_db();
    storage::set_setting("semantic_search", "0");
  }

  // Values are appended, so a name given twice keeps both values, as in a submitted form.
  static FormFields form(std::initializer_list<std::pair<const char*, std::string>> fields) {
    FormFields f;
    for (auto& [k, v] : fields) f[k].push_back(v);
    return f;
  }
  static bool has(const ResponseData& r, const std::string& text) { return r.body.find(text) != std::string::npos; }
  // A message as the page shows it first: a report, or a refusal.
  static std::string ok(const std::string& text) {
    // The text follows the opening tag directly, so a match proves that the message begins with
    // it. Callers that add "</p>" also prove that nothing comes after it, such as a note on
    // skipped sites.
    return "<p class=\"message ok\" role=\"status\" id=\"subscriptions-message\">" + text;
  }
  static std::string alert(const std::string& text) {
    return "<p class=\"message error\" role=\"alert\" id=\"subscriptions-message\">" + text;
  }

  ResponseData subscribe(const std::string& typed) { return handle_subscription_add(form({{"dest_hash", typed}})); }
  // Gives -1 when no row has that hash, so tests can use it to check for absence as well.
  std::int64_t sub_id(const std::string& hash) {
    auto db = storage::get_db();
    auto row = db->query_one("SELECT id FROM subscriptions WHERE dest_hash = ?", {hash});
    return row ? row->integer("id") : -1;
  }
  // The query must name its result n.
  long long count(const std::string& sql) {
    auto db = storage::get_db();
    return db->query_one(sql)->integer("n");
  }
  // Sorted, so that expectations do not depend on the order in which the rows come back.
  std::vector<std::string> stored_urls(std::int64_t id) {
    std::vector<std::string> urls;
    for (const auto& s : peers::stored_sites(id)) urls.push_back(s.url);
    std::sort(urls.begin(), urls.end());
    return urls;
  }
  // The result is dereferenced at once, so the id must belong to a row that exists.
  storage::Row subscription_row(std::int64_t id) {
    auto db = storage::get_db();
    return *db->query_one("SELECT * FROM subscriptions WHERE id = ?", {id});
  }

  // Members are built in this order and destroyed in reverse, so the home is there before the fake
  // and outlives it. Both are ready when SetUp opens the store.
  wrenlet::testing::TempHome home;
  FakePeers peers_;
};

// The hash has a list ready, so input that wrongly got past the checks would show up as a fetch or
// a row.
TEST_F(SubscriptionsTest, TypedHashesAreCheckedBeforeAnyFetch) {
  peers_.lists[kHash] = {{"name", "alice"}, {"sites", json::array()}};
  struct Case {
    std::string typed;
    std::string message;
  };
  // Length is checked before the digits. "0x" plus 30 digits makes 32 characters and so fails only
  // on the "x"; a blank in the middle is 16 + 1 + 15 = 32 and is not stripped. The last case has
  // 31 digits and one two-byte letter: 33 bytes, yet it gets the hex message, so length is counted
  // in characters.
  const Case cases[] = {
      {"", "Enter a valid 32-character destination hash."},
      {"   ", "Enter a valid 32-character destination hash."},
      {kHash.substr(0, 31), "Enter a valid 32-character destination hash."},
      {kHash + "0", "Enter a valid 32-character destination hash."},
      {"0x" + kHash.substr(0, 30), "Invalid destination hash (must be hex)."},
      {kHash.substr(0, 31) + "g", "Invalid destination hash (must be hex)."},
      {kHash.substr(0, 16) + " " + kHash.substr(17), "Invalid destination hash (must be hex)."},
      {kHash.substr(0, 31) + "\xC3\xA9", "Invalid destination hash (must be hex)."},
  };
  for (const auto& c : cases) {
    auto r = subscribe(c.typed);
    // A refused hash is not an HTTP error: the page is answered as usual, with the message in it.
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(has(r, alert(c.message + "</p>"))) << c.typed;
    // The hash comes back as typed, to be corrected.
    EXPECT_TRUE(has(r, "id=\"dest-hash\" value=\"" + esc(c.typed) + "\"")) << c.typed;
  }
  // Checked once after the loop, which covers all the cases above.
  EXPECT_TRUE(peers_.fetches.empty());
  EXPECT_EQ(count("SELECT count(*) AS n FROM subscriptions"), 0);

  // As printed in the banner: angle brackets, and blanks around them.
  auto r = subscribe("  <" + kHash + ">\n");
  EXPECT_TRUE(has(r, ok("Subscribed to alice.</p>"))) << r.body;
  EXPECT_TRUE(has(r, "id=\"dest-hash\" value=\"\"")) << "a done subscription empties the field";
  ASSERT_EQ(peers_.fetches.size(), 1u);
  // A new subscription has no sync mark, so its first fetch asks with an empty "since".
  EXPECT_EQ(peers_.fetches[0], std::make_pair(kHash, std::string()));
  EXPECT_GT(sub_id(kHash), 0);
}

// Subscribing to a known hash must update its row in place and touch nothing but the name. A hash
// that differs only in case gets a row of its own, so it must not be folded to lower case on the
// way in.
TEST_F(SubscriptionsTest, SubscribingAgainRefreshesTheNameAndLetterCaseMakesAnotherSubscription) {
  std::string upper = kHash;
  // The cast is needed because toupper is undefined for negative values, which a plain char may
  // hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  peers_.lists[kHash] = {{"name", "alice"}, {"sites", {site("https://a.example/", "A")}}};
  peers_.lists[upper] = {{"sites", json::array()}};
  subscribe(kHash);
  const auto id = sub_id(kHash);
  // Turning auto-sync on and syncing once moves both columns away from their initial values. A
  // second subscribe that replaced the row would then be noticed.
  handle_subscription_autosync(id);
  handle_subscription_sync(id);
  const std::string last_sync = subscription_row(id).text("last_sync");
  // Without a mark here the later comparison would pass on two empty strings and prove nothing.
  ASSERT_FALSE(last_sync.empty());

  peers_.lists[kHash]["name"] = "alice <renamed>";
  auto r = subscribe(kHash);
  EXPECT_TRUE(has(r, "Subscribed to alice &lt;renamed&gt;.")) << r.body;
  auto row = subscription_row(id);
  EXPECT_EQ(row.text("name"), "alice <renamed>");
  EXPECT_EQ(row.integer("auto_sync"), 1);
  EXPECT_EQ(row.text("last_sync"), last_sync);
  // The stored pages hang on the subscription's id, so they show that the row kept its identity.
  EXPECT_EQ(stored_urls(id), std::vector<std::string>{"https://a.example/"});

  // No name in the list: the message names the hash.
  r = subscribe(upper);
  EXPECT_TRUE(has(r, "Subscribed to " + upper + ".")) << r.body;
  EXPECT_EQ(count("SELECT count(*) AS n FROM subscriptions"), 2);
  EXPECT_NE(sub_id(upper), id);
}

// Covers the failures first without a subscription, where no row may appear, and then with two
// existing ones, where marks and stored pages must survive.
TEST_F(SubscriptionsTest, PeerFailuresGiveTheirMessagesAndChangeNothing) {
  peers_.refuse(kHash);
  peers_.unreachable(kOther);
  EXPECT_TRUE(has(subscribe(kHash), alert("That instance has sharing disabled.</p>")));
  EXPECT_TRUE(has(subscribe(kOther), alert("Could not reach that instance.</p>")));
  EXPECT_EQ(count("SELECT count(*) AS n FROM subscriptions"), 0);

  // Subscribed while the peers still answered, then they stop.
  peers_.failures.clear();
  peers_.lists[kHash] = {{"name", "alice"}, {"sites", {site("https://a.example/", "A")}}, {"all_urls", {"https://a.example/"}}};
  peers_.lists[kOther] = {{"name", "bob"}, {"sites", json::array()}};
  subscribe(kHash);
  subscribe(kOther);
  const auto a = sub_id(kHash), b = sub_id(kOther);
  // Only the first subscription is synced. The second keeps no rows and no mark, so browsing it
  // has to ask the peer and meets the failure.
  handle_subscription_sync(a);
  const std::string last_sync = subscription_row(a).text("last_sync");
  peers_.refuse(kHash);
  peers_.unreachable(kOther);
  // Other kinds of failure inside the fetch count as connection failures too.
  const std::string third = "00000000000000000000000000000000";
  peers_.failures[third] = [] { throw std::runtime_error("anything"); };
  // With a list in place, the failure can only come from the exception thrown above and not from
  // an unknown hash.
  peers_.lists[third] = json::object();

  // Refused sharing reads the same from each handler, while a connection failure is worded by the
  // action: reach when subscribing, sync when syncing, fetch sites when browsing.
  EXPECT_TRUE(has(handle_subscription_sync(a), alert("That instance has sharing disabled.</p>")));
  EXPECT_TRUE(has(handle_subscription_sync(b), alert("Could not sync with that instance.</p>")));
  EXPECT_TRUE(has(handle_subscription_browse(b), alert("Could not fetch sites from that instance.</p>")));
  EXPECT_TRUE(has(subscribe(third), alert("Could not reach that instance.</p>")));
  // An unknown id is a message on the page for a sync, but a 404 for browsing, which has no page
  // of its own to show then.
  EXPECT_TRUE(has(handle_subscription_sync(9999), alert("Subscription not found.</p>")));
  EXPECT_EQ(handle_subscription_browse(9999).status, 404);
  // A mark moved by a failed sync would make the next one skip the changes in between.
  EXPECT_EQ(subscription_row(a).text("last_sync"), last_sync);
  EXPECT_EQ(subscription_row(b).text("last_sync"), "");
  EXPECT_EQ(stored_urls(a), std::vector<std::string>{"https://a.example/"});

  // Browse reads stored rows and needs no peer; without rows it asks, and is refused.
  EXPECT_TRUE(has(handle_subscription_browse(a), "browsing: alice"));
  auto db = storage::get_db();
  // Removing the stored rows directly leaves the subscription itself in place, so the next browse
  // falls back to the peer.
  db->execute("DELETE FROM remote_pages");
  db->commit();
  EXPECT_TRUE(has(handle_subscription_browse(a), alert("That instance has sharing disabled.</p>")));
}

// A peer that shares with friends only has been told who asks: the subscription is kept, without a
// name, so that the sync after the approval gets the list; the page says so as a report.
TEST_F(SubscriptionsTest, AFriendsOnlyPeerKeepsTheSubscriptionUntilItApproves) {
  // The text is shown as a report and not as an alert, and it is the same for subscribing, syncing
  // and browsing.
  const std::string waiting = ok("That instance shares with friends only; your request was sent.</p>");
  peers_.friends_only(kHash);
  EXPECT_TRUE(has(subscribe(kHash), waiting));
  const auto id = sub_id(kHash);
  // The row must exist despite the exception from the fetch, unlike with the other failures. The
  // steps below all need its id.
  ASSERT_NE(id, -1);
  EXPECT_EQ(subscription_row(id).text("name"), "");
  EXPECT_TRUE(has(handle_subscription_sync(id), waiting));
  EXPECT_TRUE(has(handle_subscription_browse(id), waiting));
  // The mark stays empty while waiting, so the first sync that is served asks for the full list.
  EXPECT_EQ(subscription_row(id).text("last_sync"), "");

  // Approved: the next sync is served and names the subscription.
  peers_.failures.clear();
  peers_.lists[kHash] = {{"name", "alice"}, {"sites", {site("https://a.example/", "A")}}, {"all_urls", {"https://a.example/"}}};
  EXPECT_TRUE(has(handle_subscription_sync(id), ok("Synced 1 site(s) from alice.</p>")));
  // Asked again later, a subscription with a name keeps it.
  peers_.friends_only(kHash);
  // This fetch brings no name. Writing an empty one over the stored name would lose "alice".
  EXPECT_TRUE(has(subscribe(kHash), waiting));
  EXPECT_EQ(subscription_row(id).text("name"), "alice");
  EXPECT_EQ(count("SELECT count(*) AS n FROM subscriptions"), 1);
}

// The friends lists on the page: who asked, approving and ignoring them, and the friends list
// edited by pasting a hash, which is checked.
TEST_F(SubscriptionsTest, FriendsAreApprovedIgnoredPastedAndRemoved) {
  const std::string bea = "00000000000000000000000000000b0a", cal = "00000000000000000000000000000ca1";
  storage::record_asking(bea, "Bea <b>", 1781618400);  // 2026-06-16 14:00 UTC
  // Asks a minute later and gives no name, so an empty name is covered as well.
  storage::record_asking(cal, "", 1781618460);
  ResponseData page = handle_subscriptions();
  EXPECT_TRUE(has(page, "<h3>asked to follow you</h3>"));
  EXPECT_TRUE(has(page, "<tr><td><code>" + bea + "</code></td><td>Bea &lt;b&gt;</td><td>2026-06-16 14:00 UTC</td>"));
  EXPECT_TRUE(has(page, "action=\"/subscriptions/friends/approve\""));
  EXPECT_TRUE(has(page, "<input type=\"hidden\" name=\"identity_hash\" value=\"" + cal + "\">"));
  // No sharing mode has been set in this home, so the page has to say that the friends list is not
  // in force yet.
  EXPECT_TRUE(has(page, "Sharing is not set to friends only"));

  EXPECT_TRUE(has(handle_friend_approve(form({{"identity_hash", bea}})), ok("Approved " + bea)));
  EXPECT_TRUE(storage::is_friend(bea));
  page = handle_friend_ignore(form({{"identity_hash", cal}}));
  EXPECT_TRUE(has(page, ok("Ignored " + cal)));
  // The first identity left the list when it was approved, so ignoring the second leaves no one.
  EXPECT_TRUE(has(page, "No one has asked."));
  EXPECT_TRUE(storage::is_ignored(cal));
  // An ignored identity no longer counts as asking, so the same form sent twice is refused the
  // second time.
  EXPECT_TRUE(has(handle_friend_ignore(form({{"identity_hash", cal}})), alert("That identity is not asking.")));

  // Pasted as the mesh tools print it, in either case; anything but 32 hex digits is refused and
  // shown again in its field.
  const std::string dee = "ABCDEF0123456789ABCDEF0123456789";
  // The blanks and brackets are stripped and the digits lowered before storing, so later lookups
  // must use the lowercase form. Subscription hashes differ here: they keep their case.
  EXPECT_TRUE(has(handle_friend_add(form({{"identity_hash", " <" + dee + "> "}})),
                  ok("Added abcdef0123456789abcdef0123456789 to your friends list.")));
  EXPECT_TRUE(storage::is_friend("abcdef0123456789abcdef0123456789"));
  // The last value has 30 digits and one two-byte letter, which makes 32 bytes but 31 characters.
  // A check on the byte length alone would let it through.
  for (const std::string& bad : std::vector<std::string>{"", "abc", dee + "0", "g" + dee.substr(1), "0123456789abcdef0123456789abcd\xC3\xA9"}) {
    page = handle_friend_add(form({{"identity_hash", bad}}));
    EXPECT_TRUE(has(page, alert("An identity hash is exactly 32 hex characters (0-9, a-f)"))) << bad;
    EXPECT_TRUE(has(page, "aria-invalid=\"true\" aria-describedby=\"subscriptions-message\"")) << bad;
  }
  // The approved identity and the pasted one; none of the refused values was added.
  EXPECT_EQ(storage::list_friends().size(), 2u);
  // The refused hash is shown escaped in its field.
  EXPECT_TRUE(has(handle_friend_add(form({{"identity_hash", "\"><script>"}})), "value=\"&quot;&gt;&lt;script&gt;\""));

  EXPECT_TRUE(has(handle_friend_remove(form({{"identity_hash", bea}})), ok("Removed " + bea)));
  EXPECT_FALSE(storage::is_friend(bea));
  EXPECT_TRUE(has(handle_friend_remove(form({{"identity_hash", bea}})), alert("That identity is not on your friends list.")));
}

// Follows one subscription through a full list, a delta, a full list again and a fresh start.
// Whether a sync may delete depends on the mark it was sent with, not on what the peer puts in its
// answer.
TEST_F(SubscriptionsTest, SyncStoresTheFullListThenDeltasThatDeleteNothing) {
  peers_.lists[kHash] = {
      {"name", "alice"},
      {"sites", {site("https://a.example/", "A", "note a", {"x", "y"}), site("https://b.example/", "B")}},
      {"all_urls", {"https://a.example/", "https://b.example/"}}};
  subscribe(kHash);
  const auto id = sub_id(kHash);
  auto r = handle_subscription_sync(id);
  EXPECT_TRUE(has(r, ok("Synced 2 site(s) from alice.</p>"))) << r.body;
  // No mark yet, so the peer is asked for everything.
  EXPECT_EQ(peers_.fetches.back().second, "");
  EXPECT_EQ(stored_urls(id), (std::vector<std::string>{"https://a.example/", "https://b.example/"}));
  {
    auto db = storage::get_db();
    auto row = db->query_one("SELECT note, tags FROM remote_pages WHERE url = 'https://a.example/'");
    EXPECT_EQ(row->text("note"), "note a");
    // Tags are kept as one comma-joined text.
    EXPECT_EQ(row->text("tags"), "x,y");
  }
  const std::string mark = subscription_row(id).text("last_sync");
  // The form is 2024-05-06T07:08:09: ten characters of date, the "T" at index 10 and eight
  // characters of time make 19.
  ASSERT_EQ(mark.size(), 19u);
  EXPECT_EQ(mark[10], 'T');

  // The delta: a new page, a changed one; b is gone on the peer, and even an all_urls that a
  // misbehaving peer puts into a delta deletes nothing.
  peers_.lists[kHash] = {{"sites", {site("https://c.example/", "C"), site("https://a.example/", "A2", "", {"z"})}},
                         {"all_urls", {"https://c.example/"}}};
  r = handle_subscription_sync(id);
  // The mark goes out exactly as it was stored by the sync before.
  EXPECT_EQ(peers_.fetches.back().second, mark);
  // The delta carries no name, so the message uses the stored one.
  EXPECT_TRUE(has(r, ok("Synced 2 site(s) from alice.</p>"))) << r.body;
  EXPECT_EQ(stored_urls(id),
            (std::vector<std::string>{"https://a.example/", "https://b.example/", "https://c.example/"}));
  {
    auto db = storage::get_db();
    auto row = db->query_one("SELECT title, tags FROM remote_pages WHERE url = 'https://a.example/'");
    // The row is updated in place: the new title and tags replace the old ones, so "x,y" becomes
    // "z" and is not merged into "x,y,z".
    EXPECT_EQ(row->text("title"), "A2");
    EXPECT_EQ(row->text("tags"), "z");
  }

  // A stored mark with a blank (an older store's form) goes out with a "T".
  {
    auto db = storage::get_db();
    db->execute("UPDATE subscriptions SET last_sync = '2024-05-06 07:08:09' WHERE id = ?", {id});
    db->commit();
  }
  handle_subscription_sync(id);
  EXPECT_EQ(peers_.fetches.back().second, "2024-05-06T07:08:09");

  // Only a full list drops what the peer no longer has: with no mark, rows missing from
  // all_urls go; subscribing again after a remove starts over.
  {
    auto db = storage::get_db();
    // An empty mark turns the next sync back into a full one.
    db->execute("UPDATE subscriptions SET last_sync = '' WHERE id = ?", {id});
    db->commit();
  }
  // The first address is in all_urls but not among the sites: it is kept because all_urls decides
  // what stays, while the second address is in neither and goes.
  peers_.lists[kHash] = {{"sites", {site("https://c.example/", "C")}}, {"all_urls", {"https://c.example/", "https://a.example/"}}};
  handle_subscription_sync(id);
  EXPECT_EQ(stored_urls(id), (std::vector<std::string>{"https://a.example/", "https://c.example/"}));
  handle_subscription_delete(id);
  subscribe(kHash);
  EXPECT_TRUE(stored_urls(sub_id(kHash)).empty());
  // The id is looked up again because the removal ended the old row. Only the address listed under
  // sites is stored now: an entry in all_urls keeps a row but does not create one.
  handle_subscription_sync(sub_id(kHash));
  EXPECT_EQ(stored_urls(sub_id(kHash)), std::vector<std::string>{"https://c.example/"});
}

// A missing name and an empty one are different: missing keeps the stored name, while an empty
// text is a name and replaces it.
TEST_F(SubscriptionsTest, TheStoredNameFollowsTheListAndAnEmptyNameShowsUnknown) {
  peers_.lists[kHash] = {{"name", "alice"}, {"sites", json::array()}};
  subscribe(kHash);
  const auto id = sub_id(kHash);
  peers_.lists[kHash] = {{"sites", json::array()}};
  EXPECT_TRUE(has(handle_subscription_sync(id), "from alice."));
  EXPECT_EQ(subscription_row(id).text("name"), "alice");
  // A name that is not text counts as missing.
  peers_.lists[kHash] = {{"name", 42}};
  handle_subscription_sync(id);
  EXPECT_EQ(subscription_row(id).text("name"), "alice");

  peers_.lists[kHash] = {{"name", ""}};
  handle_subscription_sync(id);
  // From here on the pages need a substitute for the name: the card shows "unknown", the browse
  // heading shows the hash.
  EXPECT_EQ(subscription_row(id).text("name"), "");
  auto page = handle_subscriptions();
  EXPECT_TRUE(has(page, "<b>unknown</b>")) << page.body;
  EXPECT_TRUE(has(page, "last sync: " + subscription_row(id).text("last_sync")));
  EXPECT_TRUE(has(handle_subscription_browse(id), "browsing: " + kHash));
}

TEST_F(SubscriptionsTest, SubscriptionsPageListsCardsNewestFirstWithTheirControls) {
  auto empty = handle_subscriptions();
  EXPECT_EQ(empty.status, 200);
  // With no subscriptions there is nothing to sync, so the control is left out.
  EXPECT_FALSE(has(empty, "sync all"));
  EXPECT_FALSE(has(empty, "class=\"message"));

  peers_.lists[kHash] = {{"name", "alice"}};
  // Names come from the peer, so this one carries markup that must arrive on the page escaped.
  peers_.lists[kOther] = {{"name", "<b>bob</b>"}};
  subscribe(kHash);
  subscribe(kOther);
  auto page = handle_subscriptions(Notice::ok("hello"));
  EXPECT_TRUE(has(page, ok("hello</p>")));
  EXPECT_LT(page.body.find("&lt;b&gt;bob&lt;/b&gt;"), page.body.find("alice"));
  EXPECT_FALSE(has(page, "<b>bob</b>"));
  EXPECT_TRUE(has(page, "last sync: never"));
  const std::string id = std::to_string(sub_id(kHash));
  for (const std::string& part : std::vector<std::string>{"href=\"/subscriptions/browse/" + id + "\">browse</a>",
                           "action=\"/subscriptions/sync/" + id + "\"", "action=\"/subscriptions/autosync/" + id + "\"",
                           "action=\"/subscriptions/delete/" + id + "\"", "auto-sync: off", "action=\"/subscriptions/syncall\"",
                           "href=\"/add?type=subscribe\""})
    EXPECT_TRUE(has(page, part)) << part;

  // Through the dispatcher: GET answers the page; every form carries the request's token.
  RequestData get;
  get.path = "/subscriptions";
  auto r = dispatch_request(get);
  EXPECT_EQ(r.status, 200);
  std::size_t forms = 0, tokens = 0;
  // Each search starts one past the last hit, so a form is counted once and the loop ends when no
  // more are found.
  for (auto at = r.body.find("<form method=\"post\""); at != std::string::npos; at = r.body.find("<form method=\"post\"", at + 1))
    ++forms;
  // Equal counts of this field and of the forms show that no form went out without the token. A
  // new form on the page changes the expected number below.
  const std::string field = "name=\"_csrf\" value=\"" + _get_csrf_token() + "\"";
  for (auto at = r.body.find(field); at != std::string::npos; at = r.body.find(field, at + 1)) ++tokens;
  // With two cards this is 1 + 2 × 3 + 1 + 1 = 9. No one has asked to follow, so there are no
  // approve or ignore forms.
  EXPECT_EQ(forms, 9u);  // subscribe, three per card, sync all, add a friend
  EXPECT_EQ(tokens, forms);
}

TEST_F(SubscriptionsTest, AutoSyncTogglesAndSyncAllFollowsIt) {
  // Checked before any subscription exists and again below with two that are switched off: both
  // count as nothing to sync.
  EXPECT_TRUE(has(handle_subscription_syncall(), alert("No subscriptions have auto-sync enabled.</p>")));
  peers_.lists[kHash] = {{"name", "alice"}, {"sites", {site("https://a.example/", "A")}}};
  peers_.lists[kOther] = {{"name", "bob"}};
  subscribe(kHash);
  subscribe(kOther);
  const auto a = sub_id(kHash), b = sub_id(kOther);

  auto r = handle_subscription_autosync(a);
  EXPECT_EQ(r.status, 302);
  // Toggling redirects to the page instead of answering with it, and an id that does not exist
  // gets the same redirect.
  EXPECT_EQ(*r.headers.find("Location"), "/subscriptions");
  EXPECT_EQ(subscription_row(a).integer("auto_sync"), 1);
  handle_subscription_autosync(a);
  EXPECT_EQ(subscription_row(a).integer("auto_sync"), 0);
  EXPECT_EQ(handle_subscription_autosync(9999).status, 302);
  EXPECT_TRUE(has(handle_subscription_syncall(), alert("No subscriptions have auto-sync enabled.</p>")));

  handle_subscription_autosync(a);
  handle_subscription_autosync(b);
  EXPECT_TRUE(has(handle_subscriptions(), "auto-sync: on"));
  peers_.unreachable(kOther);
  // Subscribing has fetched too, so the record is emptied to count only the fetches of the sync
  // that follows.
  peers_.fetches.clear();
  EXPECT_TRUE(has(handle_subscription_syncall(), ok("Synced 1 subscription(s).</p>")));
  // Both peers were asked though one failed, so a failure does not stop the round. Only successful
  // syncs are counted in the message.
  EXPECT_EQ(peers_.fetches.size(), 2u);
  EXPECT_EQ(stored_urls(a), std::vector<std::string>{"https://a.example/"});
  EXPECT_EQ(subscription_row(b).text("last_sync"), "");
}

TEST_F(SubscriptionsTest, BrowseAndImportFromALiveListThenFromStoredRows) {
  wrenlet::testing::FakeSite web;
  web.page("https://a.example/", "A fetched");
  web.page("https://b.example/", "B fetched");
  web.page("https://own.example/", "Own");
  // Indexed up front, so one of the peer's three sites is already known under another spelling.
  acquisition::index_url("https://own.example/");
  peers_.lists[kHash] = {
      {"name", "alice"},
      {"sites",
       {site("https://a.example/", "A", "friend's note", {"x", "y"}), site("HTTP://www.b.example", "B <b>"),
        site("http://www.own.example/", "Own at the peer")}},
      {"all_urls", {"https://a.example/", "HTTP://www.b.example", "http://www.own.example/"}}};
  subscribe(kHash);
  const auto id = sub_id(kHash);
  const std::string sub = std::to_string(id);

  // No rows yet: the live list, not stored; the peer's spelling of an own page still counts.
  auto live = handle_subscription_browse(id);
  EXPECT_EQ(live.status, 200);
  EXPECT_TRUE(has(live, "<h1>browsing: alice</h1>"));
  // Three are listed; the one already indexed is shown without a checkbox, which leaves two new.
  EXPECT_TRUE(has(live, "<p>3 site(s) available, 2 new</p>")) << live.body;
  EXPECT_TRUE(has(live,
                  "<li><label><input type=\"checkbox\" name=\"urls\" value=\"https://a.example/\"> A \xE2\x80\x94 "
                  "<em>friend&#x27;s note</em> [x] [y] <small>(https://a.example/)</small></label></li>"))
      << live.body;
  EXPECT_TRUE(has(live, "value=\"https://b.example/\"> B &lt;b&gt; <small>(https://b.example/)</small>"));
  EXPECT_TRUE(has(live, "<li class=\"indexed\">Own at the peer <small>(https://own.example/)</small> \xE2\x80\x94 "
                        "already indexed</li>"));
  EXPECT_TRUE(has(live, "name=\"import_all\" value=\"1\">import all new</button>"));
  EXPECT_TRUE(has(live, "<input type=\"hidden\" name=\"sub_id\" value=\"" + sub + "\">"));
  EXPECT_TRUE(stored_urls(id).empty());
  // Importing everything works from stored rows, and there are none yet. Picked addresses come
  // with the form, so they can be imported without rows.
  EXPECT_TRUE(has(handle_subscription_pick(form({{"sub_id", sub}, {"import_all", "1"}})), alert("No sites selected.</p>")));
  EXPECT_TRUE(has(handle_subscription_pick(form({{"sub_id", sub}})), alert("No sites selected.</p>")));

  // Picked from the live list: fetched anew, no tags (none stored), no friend's note.
  auto r = handle_subscription_pick(form({{"sub_id", sub}, {"urls", "https://a.example/"}}));
  EXPECT_TRUE(has(r, ok("Imported 1 page(s). 0 error(s).</p>"))) << r.body;
  {
    auto db = storage::get_db();
    auto page = db->query_one("SELECT id, title, note FROM pages WHERE url = 'https://a.example/'");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->text("title"), "A fetched");
    // The note belongs to the peer's entry and must not become a note of the user's own page.
    EXPECT_EQ(page->text("note"), "");
    EXPECT_TRUE(storage::_get_page_tags(page->integer("id"), *db).empty());
  }

  // After a sync: stored rows; "import all new" takes b with its tags, skips the own pages.
  handle_subscription_sync(id);
  {
    auto db = storage::get_db();
    // With the page removed, its address counts as new again and can be imported once more, now
    // from a stored row.
    db->execute("DELETE FROM pages WHERE url = 'https://a.example/'");
    // The stored row keeps the peer's spelling, while the page is imported under the normalized
    // address. The tags must be found across that difference.
    db->execute("UPDATE remote_pages SET tags = 'mesh,solar' WHERE url = 'HTTP://www.b.example'");
    db->commit();
  }
  auto stored = handle_subscription_browse(id);
  EXPECT_TRUE(has(stored, "<p>3 site(s) available, 2 new</p>")) << stored.body;
  // Emptied so that the comparison below covers only what this import fetches. The page already
  // indexed must not be among it.
  web.fetched.clear();
  r = handle_subscription_pick(form({{"sub_id", sub}, {"import_all", "1"}}));
  EXPECT_TRUE(has(r, ok("Imported 2 page(s). 0 error(s).</p>"))) << r.body;
  std::sort(web.fetched.begin(), web.fetched.end());
  EXPECT_EQ(web.fetched, (std::vector<std::string>{"https://a.example/", "https://b.example/"}));
  auto tags_of = [](const std::string& url) {
    auto db = storage::get_db();
    return storage::_get_page_tags(db->query_one("SELECT id FROM pages WHERE url = ?", {url})->integer("id"), *db);
  };
  // The first import of this page had no tags; these come from its row, stored by the sync.
  EXPECT_EQ(tags_of("https://a.example/"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(tags_of("https://b.example/"), (std::vector<std::string>{"mesh", "solar"}));
  auto all_indexed = handle_subscription_browse(id);
  EXPECT_TRUE(has(all_indexed, "<p>3 site(s) available, 0 new</p>"));
  EXPECT_FALSE(has(all_indexed, "import selected"));

  // Failures count and the loop goes on: an unreachable page, a script address, a bad port.
  web.fail("https://down.example/", "HTTP error 500");
  FormFields picks = form({{"sub_id", sub}});
  // Port 99999 is above the highest possible port, 65535. The last address is already indexed but
  // still imported, since an explicit pick is fetched anew.
  picks["urls"] = {"https://down.example/", "javascript:alert(1)", "https://b.example:99999/", "https://b.example/"};
  web.fetched.clear();
  r = handle_subscription_pick(picks);
  EXPECT_TRUE(has(r, ok("Imported 1 page(s). 3 error(s).</p>"))) << r.body;
  // The script address and the bad port are turned down before any request, so only two addresses
  // reach the web. The good one comes last, which shows that the loop went on.
  EXPECT_EQ(web.fetched, (std::vector<std::string>{"https://down.example/", "https://b.example/"}));
}

TEST_F(SubscriptionsTest, HostileEntriesAreSkippedAndTextIsRepaired) {
  // Fourteen entries, of which three are usable: the first, the one with nulls and the one with
  // broken bytes. A null note or tags counts as missing, while a value of the wrong type, even a
  // single tag, costs the whole entry.
  json sites = json::array({
      site("https://ok.example/", "Fine", "", {"t"}),
      "not an object",
      42,
      json::object(),
      {{"title", "no url"}},
      {{"url", "https://no-title.example/"}},
      {{"url", ""}, {"title", "empty url"}},
      {{"url", 7}, {"title", "numeric url"}},
      {{"url", "https://t.example/"}, {"title", json::array()}},
      {{"url", "https://n.example/"}, {"title", "N"}, {"note", 5}},
      {{"url", "https://g.example/"}, {"title", "G"}, {"tags", "not a list"}},
      {{"url", "https://h.example/"}, {"title", "H"}, {"tags", {"ok", 3}}},
      {{"url", "https://nulls.example/"}, {"title", "Nulls"}, {"note", nullptr}, {"tags", nullptr}},
      {{"url", "https://bad\xff.example/"}, {"title", std::string("caf\xc3")}, {"note", "x\xed\xa0\x80y"}},
  });
  // nlohmann refuses to write invalid UTF-8, so the hostile texts go in as they would arrive.
  peers_.lists[kHash] = {{"name", std::string("al\xffice")}, {"sites", sites}};
  subscribe(kHash);
  const auto id = sub_id(kHash);
  // The stray byte has become U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(subscription_row(id).text("name"), "al\xEF\xBF\xBDice");

  auto live = handle_subscription_browse(id);
  // Browsing drops the same entries as a sync, so both give the same number.
  EXPECT_TRUE(has(live, "<p>3 site(s) available, 3 new</p>")) << live.body;
  auto r = handle_subscription_sync(id);
  // 14 - 3 = 11 skipped.
  EXPECT_TRUE(has(r, ok("Synced 3 site(s) from al\xEF\xBF\xBDice. Skipped 11 unusable or oversized site(s).</p>")))
      << r.body;
  auto db = storage::get_db();
  auto bad = db->query_one("SELECT url, title, note FROM remote_pages WHERE title LIKE 'caf%'");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->text("url"), "https://bad\xEF\xBF\xBD.example/");
  // The title ends in the first byte of a two-byte character whose second is missing; that byte
  // alone is replaced.
  EXPECT_EQ(bad->text("title"), "caf\xEF\xBF\xBD");
  // ED A0 80 would encode a surrogate, which UTF-8 does not allow. Each of the three bytes gets
  // its own replacement character.
  EXPECT_EQ(bad->text("note"), "x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDy");
  auto nulls = db->query_one("SELECT note, tags FROM remote_pages WHERE url = 'https://nulls.example/'");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->text("note"), "");
  EXPECT_EQ(nulls->text("tags"), "");
}

TEST_F(SubscriptionsTest, AnAddressNamedTwiceCountsOnceWithItsLaterEntry) {
  // Three entries for two addresses. The first has a tag with a comma in it, and nothing of it may
  // be left in the stored tags.
  peers_.lists[kHash] = {{"name", "alice"},
                         {"sites", {site("https://a.example/", "First", "", {"a,b"}), site("https://b.example/", "B"),
                                    site("https://a.example/", "Later", "", {"c"})}}};
  subscribe(kHash);
  const auto id = sub_id(kHash);
  // The repeated address is neither counted twice nor reported as skipped: the message ends right
  // after the name.
  EXPECT_TRUE(has(handle_subscription_sync(id), ok("Synced 2 site(s) from alice.</p>")));
  auto db = storage::get_db();
  auto a = db->query_one("SELECT title, tags FROM remote_pages WHERE url = 'https://a.example/'");
  EXPECT_EQ(a->text("title"), "Later");
  EXPECT_EQ(a->text("tags"), "c");
}

// A list that is refused must leave no trace, even where a valid one would delete rows and change
// the name.
TEST_F(SubscriptionsTest, MalformedOrOversizedListsAreRefusedWithoutChange) {
  peers_.lists[kHash] = {{"name", "alice"}, {"sites", {site("https://a.example/", "A")}}, {"all_urls", {"https://a.example/"}}};
  subscribe(kHash);
  const auto id = sub_id(kHash);
  handle_subscription_sync(id);
  {
    auto db = storage::get_db();
    // With the mark emptied, each sync below is a full one and could delete. A bad list applied
    // halfway would then take the stored page with it.
    db->execute("UPDATE subscriptions SET last_sync = '' WHERE id = ?", {id});
    db->commit();
  }
  json too_many = json::array();
  // The loop includes the limit itself, so the array has MAX_SITES + 1 entries, the smallest
  // number that is refused.
  for (std::size_t i = 0; i <= peers::MAX_SITES; ++i) too_many.push_back("https://x.example/" + std::to_string(i));
  const std::string failed = alert("Could not sync with that instance.</p>");
  const std::string refused = alert("The site list of that instance was refused: it lists more than 50000 ");
  // The lists that are objects carry another name, so a name stored before the checks were done
  // would show. The oversized sites are plain strings: they are refused for their number before
  // single entries are looked at, or they would merely be skipped.
  const std::pair<json, std::string> bad_lists[] = {
      {json::array({1, 2}), failed},
      {"a string", failed},
      {{{"name", "mallory"}, {"sites", "not a list"}}, failed},
      {{{"name", "mallory"}, {"sites", json::array()}, {"all_urls", "https://a.example/"}}, failed},
      {{{"name", "mallory"}, {"sites", json::array()}, {"all_urls", {"https://b.example/", 3}}}, failed},
      {{{"name", "mallory"}, {"sites", json::array()}, {"all_urls", too_many}}, refused + "addresses. Nothing was stored.</p>"},
      {{{"name", "mallory"}, {"sites", too_many}}, refused + "sites. Nothing was stored.</p>"},
  };
  for (const auto& [list, message] : bad_lists) {
    peers_.lists[kHash] = list;
    // The dump is cut to 80 characters because the oversized lists would flood the output of a
    // failing test.
    EXPECT_TRUE(has(handle_subscription_sync(id), message)) << list.dump().substr(0, 80);
    EXPECT_EQ(stored_urls(id), std::vector<std::string>{"https://a.example/"});
    EXPECT_EQ(subscription_row(id).text("name"), "alice");
    EXPECT_EQ(subscription_row(id).text("last_sync"), "");
  }
}

TEST_F(SubscriptionsTest, ASubscriptionRemovedWhileItsFetchRunsGetsNoRows) {
  peers_.lists[kHash] = {{"name", "alice"}, {"sites", {site("https://a.example/", "A")}}};
  subscribe(kHash);
  const auto id = sub_id(kHash);
  // Another request removes it while the peer is answering.
  peers_.failures[kHash] = [id] { handle_subscription_delete(id); };
  // The injected failure returns without throwing, so the fetch still delivers a good list. The
  // sync has to find out after the fetch that its subscription is gone, or it would store rows
  // that belong to nothing.
  EXPECT_TRUE(has(handle_subscription_sync(id), alert("Subscription not found.</p>")));
  EXPECT_EQ(count("SELECT count(*) AS n FROM remote_pages"), 0);
  EXPECT_EQ(count("SELECT count(*) AS n FROM subscriptions"), 0);
}

// Runs the same sync with the setting at "0", absent and "1"; only the last may reach the
// embedding hook.
TEST_F(SubscriptionsTest, VectorsOnlyWhileSemanticSearchIsOn) {
  peers_.lists[kHash] = {{"name", "alice"},
                         {"sites", {site("https://a.example/", "A", "about a"), site("https://b.example/", "B")}}};
  subscribe(kHash);
  const auto id = sub_id(kHash);
  handle_subscription_sync(id);
  EXPECT_TRUE(peers_.embedded.empty());

  {
    auto db = storage::get_db();
    // Removing the row is the only way to get an absent setting here, since SetUp has written one.
    db->execute("DELETE FROM settings WHERE key = 'semantic_search'");
    db->commit();
  }
  handle_subscription_sync(id);
  EXPECT_TRUE(peers_.embedded.empty()) << "an absent setting is off";
  storage::set_setting("semantic_search", "1");
  handle_subscription_sync(id);
  // The list has not changed since the earlier syncs, yet both sites are embedded: turning the
  // setting on catches up on pages stored before.
  ASSERT_EQ(peers_.embedded.size(), 2u);
  EXPECT_EQ(peers_.embed_calls, 1u) << "the sites of a sync are embedded together";
  auto db = storage::get_db();
  auto a = db->query_one("SELECT id FROM remote_pages WHERE url = 'https://a.example/'")->integer("id");
  // The id handed to the hook is that of the stored row, so the rows are written before the
  // embedding runs.
  EXPECT_EQ(peers_.embedded[0], std::make_pair(a, std::string("A|about a")));
  EXPECT_EQ(peers_.embedded[1].second, "B|");

  // A failing embedding does not undo the sync.
  peers::subscription_hooks().embed = [](const std::vector<peers::SyncedText>&, storage::Connection&) {
    throw std::runtime_error("no model");
  };
  // A third site is added so that the stored rows prove that this sync was kept, not just the ones
  // before it.
  peers_.lists[kHash]["sites"].push_back(site("https://c.example/", "C"));
  EXPECT_TRUE(has(handle_subscription_sync(id), ok("Synced 3 site(s) from alice.</p>")));
  EXPECT_EQ(stored_urls(id).size(), 3u);
}

TEST_F(SubscriptionsTest, SearchShowsThePeersMatchesUntilTheSubscriptionIsRemoved) {
  peers_.lists[kHash] = {{"name", "alice"},
                         {"sites",
                          {site("http://www.garden.example/tools", "Garden tools", "sharp ones"),
                           site("javascript:alert(1)", "Garden trap")}}};
  peers_.lists[kOther] = {{"name", "bob"}, {"sites", {site("https://bob.example/", "Garden of bob")}}};
  subscribe(kHash);
  subscribe(kOther);
  const auto id = sub_id(kHash);
  handle_subscription_sync(id);
  handle_subscription_sync(sub_id(kOther));
  {
    // A vector row of a remote page, to see it go with its row.
    auto db = storage::get_db();
    auto rp = db->query_one("SELECT id FROM remote_pages WHERE title = 'Garden tools'")->integer("id");
    // A chunk belongs either to an own page or to a remote one; this one has no page_id and hangs
    // on the remote row alone.
    db->execute("INSERT INTO chunks (page_id, remote_page_id, chunk_index, chunk_text, embedding) VALUES (NULL, ?, 0, 'x', ?)",
                {rp, storage::Blob(1536, 0)});
    db->commit();
  }

  auto found = handle_search(FormFields{{"q", {"garden"}}});
  // Both of this peer's entries are counted, including the one with the script address, which is
  // shown without a link.
  EXPECT_TRUE(has(found, "from alice (2)")) << found.body;
  EXPECT_TRUE(has(found, "from bob (1)"));
  EXPECT_TRUE(has(found, "<a href=\"https://garden.example/tools\" rel=\"noreferrer noopener\">Garden tools</a>"));
  EXPECT_FALSE(has(found, "href=\"javascript:"));

  auto r = handle_subscription_delete(id);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(*r.headers.find("Location"), "/subscriptions");
  EXPECT_EQ(count("SELECT count(*) AS n FROM remote_pages WHERE subscription_id = " + std::to_string(id)), 0);
  // The chunk goes along with the remote page it hangs on, so no vector is left pointing at a
  // missing row.
  EXPECT_EQ(count("SELECT count(*) AS n FROM chunks"), 0);
  EXPECT_EQ(sub_id(kHash), -1);
  auto after = handle_search(FormFields{{"q", {"garden"}}});
  EXPECT_FALSE(has(after, "from alice"));
  EXPECT_FALSE(has(after, "Garden tools"));
  // The removal is limited to one subscription; the other peer's pages can still be found.
  EXPECT_TRUE(has(after, "from bob (1)"));
  // Removing an id that does not exist ends in the same redirect, so sending the form twice does
  // no harm.
  EXPECT_EQ(handle_subscription_delete(9999).status, 302);
}

}  // namespace
}  // namespace wrenlet::web
