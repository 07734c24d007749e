// Byte-level agreement with the reference stack: the vectors below were produced by the
// reference implementation (rns 1.5.7) from the same fixed keys and inputs.
#include <gtest/gtest.h>

#include "rns/crypto/primitives.h"
#include "rns/crypto/token.h"
#include "rns/destination.h"
#include "rns/identity.h"
#include "rns/link.h"
#include "rns/packet.h"
#include "rns/request.h"
#include "rns/resource.h"
#include "rns/transport.h"

using namespace rns;

namespace {

// Bytes 00, 01, 02 and so on, wrapping after 255. counting(64) serves below as a private key, a
// token key and packet data.
Bytes counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

// An announce with the app data "app", made with the identity of counting(64). After the 19-byte
// header come the public key (64 bytes), name hash (10), random blob (10), signature (64) and app
// data.
const char* kAnnounce =
    "010030f5766aaf4f44520e509d11cfbf4245008f40c5adb68f25624ae5b214ea767a6ec94d829d3d7b5e1ad1ba6f3e2138285f29acbae1"
    "41bccaf0b22e1a94d34d0bc7361e526d0bfe12c89794bc9322966dd7c000ada43265605035b86df325976f006b211eee72e4cd4b6ce249d5"
    "5e9f39983038e4b3c4e9547df21807dd2cad6cd3d34c1c598eca0e3b19531d279b98d5e12a42ef28395944ad2b46b627b53ebbcaeffc7c04"
    "617070";
// The same identity announcing with a 32-byte ratchet, which the context flag in the first byte
// signals.
const char* kRatchetAnnounce =
    "21006bd91fe08aa0f1d00b4987b2dc6b7ec3008f40c5adb68f25624ae5b214ea767a6ec94d829d3d7b5e1ad1ba6f3e2138285f29acbae1"
    "41bccaf0b22e1a94d34d0bc7361e526d0bfe12c89794bc9322966dd74a10ebeb45c33470893a05040b24f2006b211eeeeaad4ffd12af62e9"
    "ca6d1d8b991a577464bd38bd34bfa78e842dcb6d50c4ca28c205ba4d30f6d49affd6fea389630f9dea8c4b952a476f5204f283f8caf29aeb"
    "8f4cb824605405f813dfa0af06083a2287e0aacccce6c805227fb2bd4a050e09";

}  // namespace

TEST(IdentityTest, KeysAndHashesMatchTheReference) {
  Identity id = Identity::from_private_key(counting(64));
  EXPECT_EQ(to_hex(id.public_key()),
            "8f40c5adb68f25624ae5b214ea767a6ec94d829d3d7b5e1ad1ba6f3e2138285f29acbae141bccaf0b22e1a94d34d0bc7361e526d0bfe"
            "12c89794bc9322966dd7");
  // An identity hash is 16 bytes long, the size destination_hash() insists on.
  EXPECT_EQ(id.hexhash(), "aca31af0441d81dbec71e82da0b4b5f5");
  // A name hash is 10 bytes and depends on the name alone, not on the identity.
  EXPECT_EQ(to_hex(name_hash("wrenlet", {"server"})), "c000ada43265605035b8");
  // Mixes the identity into the name. The same destination hash returns in the packet, announce
  // and destination tests.
  EXPECT_EQ(to_hex(destination_hash(id.hash(), "wrenlet", {"server"})), "30f5766aaf4f44520e509d11cfbf4245");
  EXPECT_EQ(to_hex(plain_destination_hash("rnstransport", {"path", "request"})), "6b9f66014d9853faab220fba47d02761");
  // Ed25519 is deterministic, so the reference's signature must come out byte for byte.
  EXPECT_EQ(to_hex(id.sign(to_bytes("hello"))),
            "cfee7c349ba2725fdeb213551b0e0cd6cf1f31ca07c63a226908e5fa3ae30c939b096a0947f10bed8c69b7d3d7033a5f24b329b5056"
            "27f64e8e3d524dedd4b0a");
  EXPECT_TRUE(id.validate(id.sign(to_bytes("hello")), to_bytes("hello")));
  EXPECT_FALSE(id.validate(id.sign(to_bytes("hello")), to_bytes("hellp")));
  // One byte short of the 64 a private key needs.
  EXPECT_THROW(Identity::from_private_key(counting(63)), std::invalid_argument);
  // Name parts are joined by dots, so a dot inside a part would make "wren.let" look the same as
  // "wren" with the aspect "let".
  EXPECT_THROW(expand_name("wren.let", {}), std::invalid_argument);
}

TEST(CryptoTest, HkdfMatchesTheReference) {
  // 64 bytes take two rounds of SHA-256 output, so this also covers the chaining between rounds;
  // the 32-byte case below needs a single round.
  EXPECT_EQ(to_hex(crypto::hkdf_sha256(64, to_bytes("secret"), to_bytes("salt"))),
            "f1156507c39b0e326159e778696253122de430899a8df2484040a85a5f95ceb1dfca555d4cc603bdf7153ed1560de8cbc3234b27a6d2"
            "be8e8ca202d90649679a");
  EXPECT_EQ(to_hex(crypto::hkdf_sha256(32, to_bytes("secret"), {})),
            "2f34e5ff91ec85d53ca9b543683174d0cf550b60d5f52b24c97b386cfcf6cbbf");
}

TEST(CryptoTest, HkdfTakesEmptyKeyMaterialAsTheReferenceAndRfc5869Do) {
  // RFC 5869 test case 3 (no salt, no info), then empty key material against the reference.
  EXPECT_EQ(to_hex(crypto::hkdf_sha256(42, Bytes(22, 0x0b), {})),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  EXPECT_EQ(to_hex(crypto::hkdf_sha256(32, {}, to_bytes("salt"))),
            "3575f53d43a910da7c16d7ec27dce663b83bb193d183b5eb3c3bdab69e35efed");
  EXPECT_EQ(to_hex(crypto::hkdf_sha256(42, {}, {})),
            "eb70f01dede9afafa449eee1b1286504e1f62388b3f7dd4f956697b0e828fe181e59c2ec0fe6e7e7ac26");
  // Asking for no output is refused instead of yielding an empty key.
  EXPECT_THROW(crypto::hkdf_sha256(0, to_bytes("secret"), {}), std::invalid_argument);
}

TEST(TokenTest, DecryptsTheReferenceAndRejectsTampering) {
  // The token carries a 16-byte IV, the padded ciphertext and a 32-byte authentication tag, 64
  // bytes for this ten-letter message.
  crypto::Token token(counting(64));
  Bytes reference = from_hex(
      "862f9296deed7f7f5519d02b58a4e75854c5f2cb51d68802e197352cb81df15d342e2d0372625c5e2d3ace0b459485260d55060a0880c1"
      "ee375da854cdad7399");
  auto plain = token.decrypt(reference);
  ASSERT_TRUE(plain);
  EXPECT_EQ(to_string(*plain), "hello link");

  // One flipped bit in each region: byte 0 lies in the IV, byte 20 in the ciphertext and the last
  // byte in the tag.
  for (std::size_t i : {0ul, 20ul, reference.size() - 1}) {
    Bytes bad = reference;
    bad[i] ^= 1;
    EXPECT_FALSE(token.decrypt(bad)) << "flipped byte " << i;
  }
  // 40 bytes can't hold an IV, one cipher block and a tag, which together take 64.
  EXPECT_FALSE(token.decrypt(BytesView(reference).first(40)));
  // The right token under the wrong key must fail authentication and not come out as garbage.
  EXPECT_FALSE(crypto::Token(Bytes(64, 9)).decrypt(reference));

  // Lengths on both sides of a block boundary. Padding adds at least one byte, so a full block
  // grows by another: 0 and 15 bytes give 64, 16 gives 80, and 1000 gives 16 + 63 * 16 + 32 =
  // 1056.
  for (std::size_t n : {0ul, 15ul, 16ul, 1000ul}) {
    Bytes msg(n, 0x5a);
    Bytes t = token.encrypt(msg);
    EXPECT_EQ(t.size(), 16 + (n / 16 + 1) * 16 + 32);
    EXPECT_EQ(token.decrypt(t), msg);
  }
  // Half the key length is refused rather than stretched.
  EXPECT_THROW(crypto::Token(Bytes(32)), std::invalid_argument);
}

TEST(PacketTest, LinkRequestPacksHashesAndDerivesTheLinkIdAsTheReference) {
  Packet p;
  p.packet_type = PacketType::LinkRequest;
  p.destination_hash = from_hex("30f5766aaf4f44520e509d11cfbf4245");
  p.data = counting(64);
  // Three bytes with the cipher mode above a 21-bit MTU: 500 is 0x0001f4, and the mode adds
  // 0x200000, hence the closing 2001f4. The check with 262144 (0x040000) gives 240000 in the same
  // way.
  append(p.data, Link::signalling_bytes(500, Link::kModeAes256Cbc));
  Bytes raw = p.pack();
  EXPECT_EQ(to_hex(raw),
            "020030f5766aaf4f44520e509d11cfbf424500000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122"
            "232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f2001f4");
  EXPECT_EQ(to_hex(p.hash()), "3d706bae0b23c16f708d66f39c64e0d610dcb97d08a2481c4467b27e8691cc03");
  EXPECT_EQ(to_hex(Link::link_id_from_request(p)), "5e744ce32248a44737d29238925cf51d");
  EXPECT_EQ(to_hex(Link::signalling_bytes(262144, Link::kModeAes256Cbc)), "240000");
  // An encrypted packet loses 19 header bytes and 48 for IV and tag, leaving 433 of 500. That
  // holds 27 whole cipher blocks, 432 bytes, of which at least one is padding: 431.
  EXPECT_EQ(Link::mdu_for_mtu(500), 431u);
  // The plain limit reckons with the longer 35-byte header and one more byte: 500 - 35 - 1.
  EXPECT_EQ(kMdu, 464u);
}

TEST(PacketTest, HeaderFieldsRoundTripAndTransportInsertionKeepsTheHash) {
  Packet p;
  p.header_type = HeaderType::Header2;
  p.context_flag = true;
  p.propagation = Propagation::Transport;
  p.destination_type = DestinationType::Link;
  p.packet_type = PacketType::Proof;
  p.hops = 7;
  p.transport_id = Bytes(16, 0xaa);
  p.destination_hash = Bytes(16, 0xbb);
  p.context = context::kLrProof;
  p.data = to_bytes("x");
  Bytes raw = p.pack();
  // From the left: type-2 header, context flag, transport propagation, link destination, proof
  // packet. Each field has a value other than zero, so a misplaced shift would show.
  EXPECT_EQ(raw[0], 0x40 | 0x20 | 0x10 | 0x0c | 0x03);
  auto q = Packet::unpack(raw);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->pack(), raw);
  EXPECT_EQ(q->transport_id, p.transport_id);

  // What the packet would look like before a relay inserted its transport id. Header type,
  // propagation, transport id and hop count must stay out of the hash, or the two ends would know
  // one packet by different hashes.
  Packet h1 = p;
  h1.header_type = HeaderType::Header1;
  h1.propagation = Propagation::Broadcast;
  h1.transport_id.clear();
  h1.hops = 0;
  EXPECT_EQ(h1.hash(), p.hash());
}

TEST(PacketTest, MalformedPacketsAreRefused) {
  Packet p;
  p.destination_hash = Bytes(16, 1);
  p.data = to_bytes("d");
  Bytes raw = p.pack();
  // The base packet must be accepted first, so that each refusal below is due to its one change.
  EXPECT_TRUE(Packet::unpack(raw));
  struct Case {
    const char* what;
    Bytes raw;
  };
  // The packet carries a single data byte, so cutting the last byte leaves the header with nothing
  // behind it.
  Bytes no_data(raw.begin(), raw.end() - 1);
  Bytes hops = raw;
  // The hop count is the second byte, and 128 is already too many.
  hops[1] = 128;
  Bytes ifac = raw;
  ifac[0] |= 0x80;
  Bytes short_h2 = raw;
  // Claims a 35-byte header in a packet of 20 bytes.
  short_h2[0] |= 0x40;
  for (const auto& c : {Case{"empty data", no_data}, Case{"hop count", hops}, Case{"access code", ifac},
                        Case{"short type-2 header", short_h2}, Case{"tiny", Bytes{1, 2, 3}}})
    EXPECT_FALSE(Packet::unpack(c.raw)) << c.what;
}

TEST(PacketTest, PackRefusesPacketsLargerThanTheirMtuAsTheReference) {
  struct Case {
    HeaderType header;
    std::size_t data, mtu;
    std::size_t packed;  // 0: refused
  };
  // Header type 1 has 19 bytes before the data, type 2 has 35.
  for (const auto& c : {Case{HeaderType::Header1, 481, kMtu, 500}, Case{HeaderType::Header1, 482, kMtu, 0},
                        Case{HeaderType::Header1, 600, kMtu, 0}, Case{HeaderType::Header2, 465, kMtu, 500},
                        Case{HeaderType::Header2, 466, kMtu, 0}, Case{HeaderType::Header1, 600, 1064, 619},
                        Case{HeaderType::Header1, 1046, 1064, 0}}) {
    Packet p;
    p.header_type = c.header;
    if (c.header == HeaderType::Header2) p.transport_id = Bytes(16, 0xaa);
    p.destination_hash = Bytes(16, 0xbb);
    p.data = Bytes(c.data, 0x5a);
    p.mtu = c.mtu;
    // Names the failing case, since the checks below share their lines across the whole table.
    SCOPED_TRACE(std::to_string(c.data) + " bytes at MTU " + std::to_string(c.mtu));
    if (c.packed) {
      EXPECT_EQ(p.pack().size(), c.packed);
    } else {
      EXPECT_THROW(p.pack(), std::length_error);
    }
  }

  // A packet that arrived larger (on a link with a larger MTU) packs again as it came.
  Packet big;
  big.destination_type = DestinationType::Link;
  big.destination_hash = Bytes(16, 0xcc);
  big.data = Bytes(1000, 1);
  big.mtu = 2000;
  Bytes raw = big.pack();
  auto back = Packet::unpack(raw);
  ASSERT_TRUE(back);
  // The packed size is 1019 bytes. unpack() has to raise the packet's MTU to suit; at the default
  // of 500 this second pack() would throw.
  EXPECT_EQ(back->pack(), raw);
}

// The expected hashes are the reference's Destination.hash for the same material.
TEST(DestinationTest, HashNeedsA16ByteIdentityHashAndPlainDestinationsHaveTheirOwnCall) {
  EXPECT_EQ(to_hex(destination_hash(Bytes(16, 7), "lxmf", {"delivery"})), "72c33b3674b4e36576a6d1ab54ba2691");
  // An empty hash must not slip through as a destination without an identity. 32 and 64 bytes are
  // the lengths of a full hash and a public key, which are easily passed by mistake.
  for (std::size_t n : {0ul, 1ul, 15ul, 17ul, 32ul, 64ul})
    EXPECT_THROW(destination_hash(Bytes(n, 7), "lxmf", {"delivery"}), std::invalid_argument) << n << " bytes";
  EXPECT_EQ(to_hex(plain_destination_hash("lxmf", {"delivery"})), "9497d16c52ac5faec04c36db5c301e8e");
  // A plain destination takes no identity, and the class must arrive at the same hash as the free
  // function.
  Destination plain(std::nullopt, Direction::In, DestinationType::Plain, "lxmf", {"delivery"});
  EXPECT_EQ(to_hex(plain.hash()), "9497d16c52ac5faec04c36db5c301e8e");
  Identity id = Identity::from_private_key(counting(64));
  Destination single(id, Direction::In, DestinationType::Single, "wrenlet", {"server"});
  EXPECT_EQ(to_hex(single.hash()), "30f5766aaf4f44520e509d11cfbf4245");
}

TEST(TransportTest, RecallFallsBackToOurOwnDestinations) {
  Transport transport;
  Identity id = Identity::generate();
  auto own = std::make_shared<Destination>(id, Direction::In, DestinationType::Single, "wrenlet",
                                           std::vector<std::string>{"server"});
  // Creating a destination isn't enough; recall() finds it once it is registered. No interface or
  // announce is involved here.
  EXPECT_FALSE(transport.recall(own->hash()));
  transport.register_destination(own);
  auto recalled = transport.recall(own->hash());
  ASSERT_TRUE(recalled);
  EXPECT_EQ(recalled->public_key(), id.public_key());
  EXPECT_FALSE(recalled->has_private_key()) << "a recalled identity is the public half only";
  // A hash nobody has announced or registered still gives nothing, so the fallback doesn't return
  // whichever destination is at hand.
  EXPECT_FALSE(transport.recall(Bytes(16, 0x42)));
}

TEST(AnnounceTest, ReferenceAnnouncesValidateWithAndWithoutRatchet) {
  auto plain = Packet::unpack(from_hex(kAnnounce));
  ASSERT_TRUE(plain);
  auto v = validate_announce(*plain);
  ASSERT_TRUE(v);
  // Equals the hash of counting(64) in IdentityTest, so the key was cut from the right place in
  // the announce.
  EXPECT_EQ(v->identity.hexhash(), "aca31af0441d81dbec71e82da0b4b5f5");
  EXPECT_EQ(to_string(v->app_data), "app");
  // Without the context flag the ratchet stays empty, and its bytes aren't taken from the
  // signature.
  EXPECT_TRUE(v->ratchet.empty());

  auto ratchet = Packet::unpack(from_hex(kRatchetAnnounce));
  ASSERT_TRUE(ratchet);
  EXPECT_TRUE(ratchet->context_flag);
  auto r = validate_announce(*ratchet);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ratchet.size(), 32u);
}

TEST(AnnounceTest, TamperedAnnouncesAreRejected) {
  Bytes raw = from_hex(kAnnounce);
  // Destination hash, public key, name hash, random blob, signature, app data.
  for (std::size_t pos : {5ul, 20ul, 19ul + 64 + 3, 19ul + 64 + 10 + 2, 19ul + 84 + 30, raw.size() - 1}) {
    Bytes bad = raw;
    bad[pos] ^= 0x01;
    auto p = Packet::unpack(bad);
    // The flips leave the packet well formed, so it still unpacks and the refusal has to come from
    // validation.
    ASSERT_TRUE(p);
    EXPECT_FALSE(validate_announce(*p)) << "byte " << pos;
  }
  // Claiming a ratchet that is not there shifts every field.
  Bytes flagged = raw;
  flagged[0] |= 0x20;
  EXPECT_FALSE(validate_announce(*Packet::unpack(flagged)));
  // 100 bytes of data are fewer than the 148 that the key, name hash, random blob and signature
  // take up, yet enough for a valid packet.
  auto truncated = Packet::unpack(BytesView(raw).first(19 + 100));
  ASSERT_TRUE(truncated);
  EXPECT_FALSE(validate_announce(*truncated));
}

TEST(AnnounceTest, OurAnnounceValidates) {
  // A new key on each run, so this checks that our signing and validating agree, without a fixed
  // vector.
  Identity id = Identity::generate();
  Destination d(id, Direction::In, DestinationType::Single, "wrenlet", {"server"});
  Packet p;
  p.packet_type = PacketType::Announce;
  p.destination_hash = d.hash();
  p.data = d.announce_data(to_bytes("x"));
  auto back = Packet::unpack(p.pack());
  ASSERT_TRUE(back);
  auto v = validate_announce(*back);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->identity.hash(), id.hash());
  // Built from the public half, as a peer would hold it: there is no private key to sign an
  // announce with.
  Destination out(Identity::from_public_key(id.public_key()), Direction::Out, DestinationType::Single, "wrenlet",
                  {"server"});
  EXPECT_THROW(out.announce_data(), std::logic_error);
}

TEST(RequestCodecTest, DecodesTheReferenceRequestAndResponse) {
  auto req = decode_request(from_hex(
      "93cb41d954fc40200000c4105050500ce401638e7cd48df57c303a8482a66d6574686f64a3474554a470617468aa2f6170692f7369746573"));
  EXPECT_DOUBLE_EQ(req.requested_at, 1700000000.5);
  // The path itself isn't sent, just its truncated 16-byte hash, so both sides must hash the same
  // text.
  EXPECT_EQ(req.path_hash, truncated_hash(to_bytes("/wrenlet")));
  // The payload stays as packed bytes and isn't decoded, which lets the encoder below reproduce
  // the message exactly.
  EXPECT_EQ(to_hex(req.data), "82a66d6574686f64a3474554a470617468aa2f6170692f7369746573");
  EXPECT_EQ(to_hex(encode_request(1700000000.5, req.path_hash, req.data)),
            "93cb41d954fc40200000c4105050500ce401638e7cd48df57c303a8482a66d6574686f64a3474554a470617468aa2f6170692f736974"
            "6573");

  auto resp = decode_response(from_hex("92c4100000000000000000000000000000000081a6737461747573ccc8"));
  EXPECT_EQ(resp.request_id, Bytes(16, 0));
  EXPECT_EQ(to_hex(resp.response), "81a6737461747573ccc8");
  EXPECT_EQ(encode_response(Bytes(16, 0), resp.response), from_hex("92c4100000000000000000000000000000000081a6737461747573ccc8"));
}

TEST(RequestCodecTest, MalformedInputIsAnErrorNotACrash) {
  // Empty and cut-off input, a nil where the array belongs, a path hash of three bytes, an array
  // declaring 2^31 - 1 entries, the reserved type byte, and arrays that open but never finish.
  for (const char* hex : {"", "93", "93cb41d9", "92c410", "c0", "93cb41d954fc40200000c403505050c0",
                          "dd7fffffff", "c1", "9393939393"})
    EXPECT_THROW(decode_request(from_hex(hex)), std::invalid_argument) << hex;
  // 200 one-element arrays inside each other around a nil. The bytes are well formed and are
  // refused for their depth alone, which keeps a peer from choosing how deep the decoder goes.
  Bytes deep(200, 0x91);
  deep.push_back(0xc0);
  EXPECT_THROW(msgpack_skip(deep, 0), std::invalid_argument);
}

TEST(ResourceTest, AdvertisementPacksAsTheReference) {
  ResourceAdvertisement a;
  a.transfer_size = 1234;
  a.data_size = 5000;
  a.parts = 3;
  a.hash = Bytes(32, 0);
  a.random_hash = Bytes{1, 2, 3, 4};
  a.original_hash = Bytes(32, 0);
  a.request_id = Bytes(16, 7);
  // Sets the compressed and response bits and leaves the request bit clear, as the three checks
  // after unpacking confirm.
  a.flags = 0x13;
  // Three parts with four bytes of map hash each.
  a.hashmap = Bytes(12, 0);
  const char* reference =
      "8ba174cd04d2a164cd1388a16e03a168c4200000000000000000000000000000000000000000000000000000000000000000a172c404010203"
      "04a16fc4200000000000000000000000000000000000000000000000000000000000000000a16901a16c01a171c41007070707070707070707"
      "070707070707a16613a16dc40c000000000000000000000000";
  EXPECT_EQ(to_hex(a.pack()), reference);
  auto b = ResourceAdvertisement::unpack(from_hex(reference));
  EXPECT_EQ(b.transfer_size, 1234u);
  EXPECT_TRUE(b.is_response());
  EXPECT_FALSE(b.is_request());
  EXPECT_TRUE(b.compressed());
  EXPECT_EQ(b.request_id, a.request_id);
  // A well-formed map with a single entry: missing fields are an error and don't fall back to
  // defaults.
  EXPECT_THROW(ResourceAdvertisement::unpack(from_hex("81a174cd04d2")), std::invalid_argument);
  // pack() doesn't check the size; the refusal belongs to unpack(), where the number comes from a
  // peer.
  a.transfer_size = kResourceMaxEfficientSize * 3 + 1;
  EXPECT_THROW(ResourceAdvertisement::unpack(a.pack()), std::invalid_argument);
}

TEST(ResourceTest, Bz2ReadsTheReferenceAndBoundsOutput) {
  Bytes reference = from_hex(
      "425a6839314159265359b499ffc00000c79180400002051480200020a541a0860311622ea2c4588bc8b48bc8be2ee48a70a1216933ff80");
  std::string expected;
  // Fifty times eight characters make 400 bytes, so the bound of 100 further down is too small for
  // them.
  for (int i = 0; i < 50; ++i) expected += "wrenlet ";
  auto out = bz2_decompress(reference, 1 << 20);
  ASSERT_TRUE(out);
  EXPECT_EQ(to_string(*out), expected);
  EXPECT_FALSE(bz2_decompress(reference, 100));                                  // would exceed the bound
  EXPECT_FALSE(bz2_decompress(BytesView(reference).first(reference.size() - 4), 1 << 20));  // cut short
  // Compares the text after a round trip and not the compressed bytes, which may differ between
  // compressors.
  EXPECT_EQ(bz2_decompress(bz2_compress(to_bytes(expected)), 1 << 20), to_bytes(expected));
}

TEST(RequestCodecTest, PeerValuesOverTheBoundsAreRefusedBeforeDecoding) {
  // In order: packed bytes in total, number of values, and levels of nesting.
  const MsgpackLimits limits{8 * 1024, 256, 8};
  // Declared count and nils actually present are separate, and the count is written as 16 bits,
  // high byte first. nils(0xdc, 255, 255) starts dc 00 ff; the array counts as a value itself,
  // which makes 256.
  auto nils = [](std::uint8_t header, std::size_t count, std::size_t present) {
    Bytes b{header, static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
    b.resize(b.size() + present, 0xc0);
    return b;
  };
  // Single-element arrays around one nil, so nested(8) is nine bytes long and just reaches the
  // depth limit.
  auto nested = [](int levels) {
    Bytes b(static_cast<std::size_t>(levels), 0x91);
    b.push_back(0xc0);
    return b;
  };
  // 0x2328 is 9000, above the 8192 bytes allowed. It is a single value, so neither the count nor
  // the depth limit can be what refuses it.
  Bytes bin_9k{0xc5, 0x23, 0x28};
  bin_9k.resize(bin_9k.size() + 9000, 'x');
  // 0x00c8 is 200 pairs, and keys and values count separately: 400 values are over the limit of
  // 256 although 200 alone would not be. The mask keeps each key a one-byte integer, so keys
  // repeat from 128 on.
  Bytes map_200 = {0xde, 0x00, 0xc8};
  for (int i = 0; i < 200; ++i) append(map_200, Bytes{static_cast<std::uint8_t>(i & 0x7f), 0xc0});
  struct Case {
    const char* what;
    Bytes packed;
    bool accepted;
  };
  // The huge declared counts come with a handful of bytes, so they must be refused from the
  // header, before memory is set aside for them.
  const Case cases[] = {
      {"a site-list request", from_hex("85a66d6574686f64a3474554a470617468aa2f6170692f7369746573a5717565727981a573"
                                       "696e636591b3323032362d30312d30315430303a30303a3030a4626f647980ac6761746577"
                                       "61795f686f7374a0"), true},
      {"60 million empty strings declared", from_hex("dd03938700a0a0a0a0"), false},
      {"a map of 2^31 pairs declared", from_hex("df7fffffffc0c0"), false},
      {"a 4 GiB string declared", from_hex("dbffffffff41"), false},
      {"255 values in an array: 256 with its header", nils(0xdc, 255, 255), true},
      {"256 values in an array", nils(0xdc, 256, 256), false},
      {"200 pairs in a map", map_200, false},
      {"a bin of 9000 bytes", bin_9k, false},
      {"eight levels of nesting", nested(8), true},
      {"nine levels of nesting", nested(9), false},
      {"a trailing byte", from_hex("c0c0"), false},
      {"nothing", {}, false},
      {"a reserved type byte", from_hex("91c1"), false},
  };
  for (const auto& c : cases) {
    if (c.accepted) EXPECT_NO_THROW(msgpack_check(c.packed, limits)) << c.what;
    else EXPECT_THROW(msgpack_check(c.packed, limits), std::invalid_argument) << c.what;
  }
}

TEST(ResourceTest, Bz2BombsStopAtTheBound) {
  // 60 million 0xa0 bytes, as in the array of empty strings, inflate from a few kilobytes.
  Bytes bomb_data(60'000'000, 0xa0);
  Bytes bomb = bz2_compress(bomb_data);
  // Assigning an empty value gives the 60 MB back before the decompression runs; clear() would
  // keep the memory reserved.
  bomb_data = Bytes();
  // Shows that the stream's own size gives no warning: under 4000 bytes expand to 60 million, a
  // factor of over 15000.
  EXPECT_LT(bomb.size(), 4000u);
  Bytes exact(100000, 0);
  Bytes exact_bz2 = bz2_compress(exact);
  struct Case {
    const char* what;
    // A reference, so the streams aren't copied into the table; they must stay alive until the
    // loop is done.
    const Bytes& stream;
    std::size_t bound;
    bool inflates;
  };
  const Case cases[] = {
      {"the 60 MB bomb at a request's bound", bomb, 8 * 1024, false},
      {"the 60 MB bomb at one segment's bound", bomb, kResourceMaxEfficientSize, false},
      {"data one byte over the bound", exact_bz2, exact.size() - 1, false},
      {"data exactly at the bound", exact_bz2, exact.size(), true},
  };
  // The bound is inclusive: 100000 bytes pass at a bound of 100000 and fail at 99999. Too much
  // output gives no value at all, not a shortened one.
  for (const auto& c : cases) {
    auto out = bz2_decompress(c.stream, c.bound);
    EXPECT_EQ(out.has_value(), c.inflates) << c.what;
    if (out) EXPECT_EQ(*out, exact) << c.what;
  }
}

TEST(ResourceTest, TransferBoundCoversTheLargestHonestSegment) {
  // An incompressible segment at the bound, with its random prefix, encrypted as a sender would.
  crypto::Token token(Bytes(64, 1));
  // From a single byte to the largest whole resource, to catch rounding at the small end and
  // splitting at the large end.
  for (std::size_t bound : {std::size_t{1}, std::size_t{8 * 1024}, kResourceMaxEfficientSize, kMaxResourceDataSize}) {
    // Larger data is split into segments, so one transfer never carries more than a segment's
    // worth even when the bound is higher.
    std::size_t data = std::min(bound, kResourceMaxEfficientSize);
    Bytes plain(kResourceRandomHashSize + data, 7);
    // Encryption adds padding, IV and tag. For a bound of 8192 and a prefix under 16 bytes that
    // makes 513 * 16 + 48 = 8256, which the transfer limit has to allow.
    EXPECT_LE(token.encrypt(plain).size(), Resource::max_transfer_size(bound)) << bound;
  }
}

TEST(ResourceTest, AdvertisementsBeyondTheirShapeAreRefusedBeforeDecoding) {
  ResourceAdvertisement a;
  a.hash = Bytes(32, 0);
  a.random_hash = Bytes{1, 2, 3, 4};
  a.original_hash = Bytes(32, 0);
  a.hashmap = Bytes(8, 0);
  Bytes good = a.pack();
  // Proves the base message valid, so the two changed ones below fail for their additions.
  EXPECT_NO_THROW(ResourceAdvertisement::unpack(good));
  // The same map with 40 more pairs: a map16 header, then the eleven pairs and the extra ones.
  Bytes many{0xde, 0x00, 51};
  many.insert(many.end(), good.begin() + 1, good.end());
  // Each extra key is distinct ("x0", "x1" and so on) with a nil value. The map stays well formed,
  // which leaves its size as the reason for refusal.
  for (int i = 0; i < 40; ++i) append(many, Bytes{0xa2, 'x', static_cast<std::uint8_t>('0' + i), 0xc0});
  EXPECT_THROW(ResourceAdvertisement::unpack(many), std::invalid_argument);
  // An extra key whose value nests.
  Bytes nested{0x8c};
  nested.insert(nested.end(), good.begin() + 1, good.end());
  // The key "z" holds an array within an array. An unknown key with a flat value would not test
  // the nesting limit.
  append(nested, Bytes{0xa1, 'z', 0x91, 0x91, 0xc0});
  EXPECT_THROW(ResourceAdvertisement::unpack(nested), std::invalid_argument);
}
