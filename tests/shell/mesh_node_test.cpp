// The mesh node's own steps: the configuration file and its match test, the identity file, and
// the site-list handler as the mesh server answers peers with it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <sstream>

#include "peers/friends.h"
#include "peers/mesh_client.h"
#include "peers/mesh_server.h"
#include "rns/identity.h"
#include "rns/request.h"
#include "storage/friends.h"
#include "shell/mesh_node.h"
#include "storage/db.h"
#include "storage/settings.h"
#include "support/temp_home.h"

using namespace wrenlet;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives the same empty text as an empty one, so a comparison with
// non-empty contents also proves that the file exists.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs f with standard output captured.
template <class F>
std::string captured(F f) {
  std::stringstream out;
  // rdbuf returns the buffer it replaces. It is kept so that std::cout can be pointed back at it
  // before out, which lives only inside this function, is destroyed.
  auto* old = std::cout.rdbuf(out.rdbuf());
  f();
  std::cout.rdbuf(old);
  return out.str();
}

// Mesh requests travel as MessagePack. to_msgpack returns a plain byte vector, copied here into
// the byte type that RequestContext and answer_mesh_request take.
rns::Bytes packed(const nlohmann::json& j) {
  auto v = nlohmann::json::to_msgpack(j);
  return rns::Bytes(v.begin(), v.end());
}

// The mask drops the file-type bits, leaving the permissions to compare with an octal value such
// as 0600. st starts zeroed, so a failed stat gives 0 and cannot pass for a private file.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST(MeshConfigTest, WritesTheSeventeenLinesOnceAndRewritesOnAChange) {
  wrenlet::testing::TempHome home;
  fs::path dir = home.path() / "rns";
  std::string out = captured([&] { shell::ensure_rns_config(dir, std::string("127.0.0.1"), 4242L); });
  fs::path file = dir / "config";
  EXPECT_EQ(out, "Created Reticulum config at " + file.string() + "\n");
  std::string text = read(file);
  // Blank lines count too, and the last line must end in a newline of its own: target_port is the
  // seventeenth.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 17);
  // The whole text is compared, so a change of indentation, order or capitals in the written file
  // fails here as well.
  EXPECT_EQ(text,
            "[reticulum]\n  enable_transport = False\n  share_instance = No\n\n[logging]\n  loglevel = 4\n\n"
            "[interfaces]\n  [[Default Interface]]\n    type = AutoInterface\n    enabled = Yes\n\n"
            "  [[TCP Transport]]\n    type = TCPClientInterface\n    enabled = yes\n    target_host = 127.0.0.1\n"
            "    target_port = 4242\n");

  EXPECT_EQ(captured([&] { shell::ensure_rns_config(dir, std::string("127.0.0.1"), 4242L); }), "");
  // The host is the same and the port alone differs, 4243 against the 4242 on disk. That is enough
  // for the file to be written again.
  EXPECT_NE(captured([&] { shell::ensure_rns_config(dir, std::string("127.0.0.1"), 4243L); }), "");
  EXPECT_NE(read(file).find("    target_port = 4243\n"), std::string::npos);
}

// The file has two TCP sections: Extra with host "other" and no port, and TCP Transport with
// node.example and 4242. A match needs host and port from one section, so "other" with 4242 fails
// although both values occur in the file.
TEST(MeshConfigTest, HandEditedFileNamingTheNodeIsKept) {
  wrenlet::testing::TempHome home;
  fs::path dir = home.path() / "rns";
  fs::create_directories(dir);
  std::string custom =
      "# mine\n[reticulum]\n  share_instance = Yes\n[interfaces]\n  [[Extra]]\n    type = TCPClientInterface\n"
      "    target_host = other\n  [[TCP Transport]]\n    target_host = node.example\n    target_port = 4242\n";
  std::ofstream(dir / "config") << custom;
  EXPECT_TRUE(shell::_transport_settings_match(dir / "config", "node.example", 4242));
  EXPECT_FALSE(shell::_transport_settings_match(dir / "config", "other", 4242));
  EXPECT_FALSE(shell::_transport_settings_match(dir / "config", "node.example", 4243));
  // A missing file counts as no match and raises no error, which lets the same test decide whether
  // a first file must be written.
  EXPECT_FALSE(shell::_transport_settings_match(dir / "missing", "node.example", 4242));
  EXPECT_EQ(captured([&] { shell::ensure_rns_config(dir, std::string("node.example"), 4242L); }), "");
  // Comparing the full text shows that the owner's comment, the changed share_instance and the
  // extra interface all survive.
  EXPECT_EQ(read(dir / "config"), custom);

  // The section header is never closed. Text that cannot be read as a configuration must give
  // false, not an exception.
  std::ofstream(dir / "config") << "[interfaces\n  garbage";
  EXPECT_FALSE(shell::_transport_settings_match(dir / "config", "node.example", 4242));
}

TEST(MeshConfigTest, AbsentHostAndPortComeFromTheSettings) {
  wrenlet::testing::TempHome home;
  // Settings live in the database, so it must be set up before set_setting and before the lookup
  // that replaces the two absent arguments.
  storage::init_db();
  storage::set_setting("transport_host", "10.0.0.9");
  storage::set_setting("transport_port", "4999");
  fs::path dir = home.path() / "rns";
  // The capture just keeps the "Created" message out of the test's output; the returned text is
  // not needed.
  captured([&] { shell::ensure_rns_config(dir, std::nullopt, std::nullopt); });
  EXPECT_TRUE(shell::_transport_settings_match(dir / "config", "10.0.0.9", 4999));
  // Written as it stands, the line break would end the target_host line and turn the rest of the
  // value into an interface section. Such a host must be refused with an exception.
  EXPECT_THROW(shell::ensure_rns_config(dir, std::string("evil\n  [[Injected]]"), 1L), std::runtime_error);
}

TEST(MeshIdentityTest, CreatedPrivateAndKeptAcrossStarts) {
  wrenlet::testing::TempHome home;
  rns::Identity first = shell::load_or_create_identity();
  fs::path file = home.path() / ".wrenlet" / "wrenlet_identity";
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(fs::file_size(file), 64u);
  // The mode is loosened on purpose. The second load must tighten it to 0600 again while reading
  // the same key, which the equal hashes show.
  chmod(file.c_str(), 0644);
  rns::Identity second = shell::load_or_create_identity();
  EXPECT_EQ(second.hash(), first.hash());
  EXPECT_EQ(mode_of(file), 0600u);

  std::ofstream(file, std::ios::trunc) << "short";
  EXPECT_THROW(shell::load_or_create_identity(), std::runtime_error);
  EXPECT_EQ(fs::file_size(file), 5u);  // a bad file is reported, never replaced
}

TEST(MeshIdentityTest, DamagedFileStopsStartUpNamingTheFileAndIsKept) {
  wrenlet::testing::TempHome home;
  fs::path file = home.path() / ".wrenlet" / "wrenlet_identity";
  // The loader has not run in this home yet, and ofstream creates no directories, so the parent
  // must exist before the damaged file can be written.
  fs::create_directories(file.parent_path());
  struct Case {
    const char* what;
    std::string contents;
    const char* says;
  };
  // The lengths 40 and 65 lie on either side of the 64 bytes of a whole identity file, 65 being
  // too long by just one.
  for (const auto& c : {Case{"empty", "", "is empty"}, Case{"cut short", std::string(40, 'k'), "holds 40 bytes"},
                        Case{"too long", std::string(65, 'k'), "holds 65 bytes"}}) {
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before the loader opens it. Truncating keeps one case's contents out of the next.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.contents;
    // A plain try is used because the message must be examined: it has to name the file, state
    // what is wrong with it and say how to recover.
    try {
      shell::load_or_create_identity();
      ADD_FAILURE() << c.what << ": loaded";
    } catch (const std::runtime_error& e) {
      std::string message = e.what();
      EXPECT_NE(message.find(file.string()), std::string::npos) << message;
      EXPECT_NE(message.find(c.says), std::string::npos) << message;
      EXPECT_NE(message.find("restore the file from a backup, or remove it"), std::string::npos) << message;
    }
    EXPECT_EQ(read(file), c.contents) << c.what;
  }
}

TEST(MeshIdentityTest, SavingReplacesTheFileWholeThroughARename) {
  wrenlet::testing::TempHome home;
  fs::path dir = home.path() / "ids";
  fs::create_directories(dir);
  fs::path file = dir / "wrenlet_identity";
  rns::Identity old_identity = rns::Identity::generate();
  old_identity.to_file(file);
  struct stat before{};
  stat(file.c_str(), &before);
  rns::Identity new_identity = rns::Identity::generate();
  new_identity.to_file(file);
  struct stat after{};
  // The old file keeps its inode until the rename takes its name away, so a new file created
  // before that cannot have been given the same number.
  stat(file.c_str(), &after);
  // A new file took the name (an in-place write would keep the inode), whole and private, and
  // no temporary file is left beside it.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(rns::Identity::from_file(file).hash(), new_identity.hash());
  // The distance between the two iterators is the number of directory entries, so a leftover
  // temporary file would make it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  // A write that cannot finish leaves the old file as it was.
  EXPECT_THROW(new_identity.to_file(dir / "missing" / "wrenlet_identity"), std::runtime_error);
  EXPECT_EQ(rns::Identity::from_file(file).hash(), new_identity.hash());
}

TEST(MeshRequestTest, PeersGetTheSiteListHandlersAnswer) {
  wrenlet::testing::TempHome home;
  storage::init_db();
  // The owner's frame must not show through a refusal.
  storage::set_setting("custom_template", "<html><title>Owner frame</title>{{content}}</html>");
  storage::set_setting("site_name", "Owner's name");
  nlohmann::json base = {{"method", "GET"}, {"path", "/api/sites"}, {"query", nlohmann::json::object()},
                         {"body", nlohmann::json::object()}, {"gateway_host", ""}};
  nlohmann::json root = base;
  // The root path stands for a request other than the site list. It must be refused in plain text,
  // without the owner's template or site name.
  root["path"] = "/";

  // The site list itself answers, applying the sharing setting and the since mark.
  peers::MeshAnswer off = peers::answer_mesh_request(packed(base), shell::site_list_for_peers);
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(off.content_type, "application/json");
  // Parsed values are compared, so spacing in the body does not matter.
  EXPECT_EQ(nlohmann::json::parse(off.body), nlohmann::json({{"error", "sharing disabled"}}));
  storage::set_setting("sharing_enabled", "1");
  nlohmann::json delta = base;
  // The braces make a one-element array, as each query parameter holds a list of values.
  delta["query"]["since"] = {"2024-01-01T00:00:00"};
  // The full request must bring all_urls and the one with a since mark must leave it out, so the
  // flag is paired with the request.
  for (const auto& [data, with_all_urls] : {std::pair{base, true}, std::pair{delta, false}}) {
    peers::MeshAnswer sites = peers::answer_mesh_request(packed(data), shell::site_list_for_peers);
    EXPECT_EQ(sites.status, 200);
    EXPECT_EQ(sites.content_type, "application/json");
    EXPECT_EQ(nlohmann::json::parse(sites.body).contains("all_urls"), with_all_urls) << data.dump();
  }

  // The handler's map carries the four fields; of headers only the site list's CORS header, for
  // the list and the refusal while sharing is off alike.
  rns::RequestHandler handler = peers::mesh_request_handler(shell::site_list_for_peers);
  rns::RequestContext ctx;
  ctx.data = packed(root);
  auto reply = handler(ctx);
  // A handler may return no reply at all, so this has to stop the test before the reply is
  // dereferenced.
  ASSERT_TRUE(reply);
  auto j = nlohmann::json::from_msgpack(*reply);
  EXPECT_EQ(j["status"], 403);
  EXPECT_EQ(j["headers"], nlohmann::json::object());
  EXPECT_EQ(j["body"], "Forbidden");
  EXPECT_EQ(j["content_type"], "text/plain; charset=utf-8");
  for (const char* sharing : {"1", "0"}) {
    storage::set_setting("sharing_enabled", sharing);
    // The context still holds the root request from above, so the site-list request must be packed
    // into it before the handler runs again.
    ctx.data = packed(base);
    auto list = nlohmann::json::from_msgpack(*handler(ctx));
    EXPECT_EQ(list["status"], sharing == std::string("1") ? 200 : 403);
    EXPECT_EQ(list["headers"], nlohmann::json({{"Access-Control-Allow-Origin", "*"}})) << sharing;
  }
}

// With friends only, the identity a requester proved on its link decides: a friend gets the list;
// a stranger, identified or not, gets the refusal peers know, marked as friends only, and an
// identified one is remembered as asking under the name it gave, unless the owner ignored it.
TEST(MeshRequestTest, FriendsOnlyServesFriendsAndRemembersStrangers) {
  wrenlet::testing::TempHome home;
  storage::init_db();
  // One handler serves the whole test while the sharing setting and the friends change, so its
  // differing answers show that both are looked up for each request.
  rns::RequestHandler handler = peers::mesh_request_handler(
      shell::site_list_for_peers, [](const std::optional<rns::Bytes>& identity, const peers::MeshQuery& query) {
        return peers::check_requester(identity, query);
      });
  nlohmann::json request = {{"method", "GET"},
                            {"path", peers::SITE_LIST_PATH},
                            {"query", {{"name", {"Bea's\nWrenlet"}}}},
                            {"body", nlohmann::json::object()},
                            {"gateway_host", ""}};
  // The identity goes into the context as the link would supply it, apart from the request's own
  // fields. An empty optional stands for a peer that has not identified itself.
  auto ask = [&](const std::optional<rns::Identity>& who) {
    rns::RequestContext ctx;
    ctx.data = packed(request);
    ctx.remote_identity = who;
    return *handler(ctx);
  };
  const nlohmann::json cors = {{"Access-Control-Allow-Origin", "*"}};
  const nlohmann::json friends_only = {{"Access-Control-Allow-Origin", "*"}, {"X-Wrenlet-Sharing", "friends-only"}};
  const rns::Identity bea = rns::Identity::generate(), cal = rns::Identity::generate(), dee = rns::Identity::generate();

  storage::set_setting("sharing_enabled", "friends");
  storage::add_friend(cal.hexhash(), 1000);
  struct Case {
    const char* what;
    std::optional<rns::Identity> who;
    int status;
    nlohmann::json headers;
  };
  for (const auto& c : {Case{"unidentified", std::nullopt, 403, friends_only}, Case{"stranger", bea, 403, friends_only},
                        Case{"friend", cal, 200, cors}}) {
    const rns::Bytes reply = ask(c.who);
    auto j = nlohmann::json::from_msgpack(reply);
    EXPECT_EQ(j["status"], c.status) << c.what;
    EXPECT_EQ(j["headers"], c.headers) << c.what;
    if (c.status == 403) {
      // The body and type of the refusal while sharing is off, which peers already read.
      EXPECT_EQ(j["content_type"], "application/json") << c.what;
      EXPECT_EQ(nlohmann::json::parse(j["body"].get<std::string>()), nlohmann::json({{"error", "sharing disabled"}}));
      // The reply's bytes go through the client's reader. Status and body equal those of sharing
      // being off, so the extra header is what makes this FriendsOnlyError.
      EXPECT_THROW(peers::read_site_list_response(reply), peers::FriendsOnlyError) << c.what;
    } else {
      EXPECT_TRUE(nlohmann::json::parse(j["body"].get<std::string>()).contains("sites")) << c.what;
    }
  }
  auto asking = storage::list_asking();
  ASSERT_EQ(asking.size(), 1u) << "only the identified stranger is remembered";
  EXPECT_EQ(asking[0].identity_hash, bea.hexhash());
  EXPECT_EQ(asking[0].name, "Bea's Wrenlet");

  // Approved, the stranger is served; an ignored one stays refused and is not listed again.
  storage::add_friend(bea.hexhash(), 2000);
  EXPECT_EQ(nlohmann::json::from_msgpack(ask(bea))["status"], 200);
  ask(dee);
  // A count of one after dee asks also shows that bea left the list on becoming a friend;
  // otherwise there would be two.
  ASSERT_EQ(storage::list_asking().size(), 1u);
  ASSERT_TRUE(storage::ignore_asking(dee.hexhash(), 3000));
  // This is dee's second request. The empty list below shows that asking again does not undo the
  // owner's choice to ignore.
  EXPECT_EQ(nlohmann::json::from_msgpack(ask(dee))["status"], 403);
  EXPECT_TRUE(storage::list_asking().empty());

  // Sharing off refuses everyone without the mark, friends included, and remembers nobody; sharing
  // with everyone serves strangers.
  const rns::Identity eve = rns::Identity::generate();
  storage::set_setting("sharing_enabled", "0");
  // bea is a friend by now and eve has not asked before, so the loop covers both kinds of
  // requester.
  for (const auto& who : {bea, eve}) {
    const rns::Bytes reply = ask(who);
    EXPECT_EQ(nlohmann::json::from_msgpack(reply)["headers"], cors);
    // EXPECT_THROW would also accept a type derived from SharingDisabledError. The inner catch
    // therefore takes FriendsOnlyError first and reports it, so the two refusals cannot be
    // confused.
    EXPECT_THROW(
        try { peers::read_site_list_response(reply); } catch (const peers::FriendsOnlyError&) {
          ADD_FAILURE() << "sharing off read as friends only";
        },
        peers::SharingDisabledError);
  }
  storage::set_setting("sharing_enabled", "1");
  EXPECT_EQ(nlohmann::json::from_msgpack(ask(eve))["status"], 200);
  // eve asked once with sharing off and once with it open to everyone, and neither request put her
  // on the list.
  EXPECT_TRUE(storage::list_asking().empty());
}

TEST(MeshConfigTest, AStoredPortThatIsNoPortGivesTheDefault) {
  wrenlet::testing::TempHome home;
  storage::init_db();
  storage::set_setting("transport_host", "127.0.0.1");
  fs::path dir = home.path() / "rns";
  // "42x" has a trailing letter and 99999 is above 65535, the highest port, so both fall back to
  // the default. " 4243 " is a valid port once its spaces are ignored. It comes last, so the file
  // must change from the default to 4243.
  for (const char* stored : {"42x", "", "99999", " 4243 "}) {
    storage::set_setting("transport_port", stored);
    EXPECT_NO_THROW(captured([&] { shell::ensure_rns_config(dir, std::nullopt, std::nullopt); })) << stored;
    // The conversion to std::string makes this compare characters; comparing the two pointers
    // would not.
    long expected = std::string(stored) == " 4243 " ? 4243 : shell::DEFAULT_TRANSPORT_PORT;
    EXPECT_TRUE(shell::_transport_settings_match(dir / "config", "127.0.0.1", expected)) << stored;
  }
}
