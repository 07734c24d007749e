// HDLC framing on stream interfaces and the configuration file reader.
#include <gtest/gtest.h>

#include "rns/config.h"
#include "rns/hdlc.h"

using namespace rns;

namespace {

std::vector<Bytes> deframe_in_chunks(const Bytes& stream, std::size_t chunk, std::size_t max_frame = 1000) {
  hdlc::Deframer d(max_frame);
  std::vector<Bytes> frames;
  for (std::size_t i = 0; i < stream.size(); i += chunk)
    d.feed(BytesView(stream).subspan(i, std::min(chunk, stream.size() - i)), [&](Bytes&& f) { frames.push_back(f); });
  return frames;
}

// The deframer's rules applied one byte at a time, as plainly as they read: the deframer copies
// whole runs at once and must yield exactly these frames.
std::vector<Bytes> deframe_byte_by_byte(const Bytes& stream, std::size_t max_frame) {
  std::vector<Bytes> frames;
  Bytes buf;
  bool in_frame = false, escape = false, overflow = false;
  for (auto b : stream) {
    if (b == hdlc::kFlag) {
      if (in_frame && !buf.empty() && !overflow) frames.push_back(buf);
      buf.clear();
      in_frame = true;
      escape = overflow = false;
      continue;
    }
    if (!in_frame || overflow) continue;
    if (escape) {
      escape = false;
      if (b == (hdlc::kFlag ^ hdlc::kEscMask)) buf.push_back(hdlc::kFlag);
      else if (b == (hdlc::kEsc ^ hdlc::kEscMask)) buf.push_back(hdlc::kEsc);
      else {
        buf.push_back(hdlc::kEsc);
        if (b == hdlc::kEsc) escape = true;
        else buf.push_back(b);
      }
    } else if (b == hdlc::kEsc) {
      escape = true;
    } else {
      buf.push_back(b);
    }
    if (buf.size() > max_frame) {
      overflow = true;
      buf.clear();
    }
  }
  return frames;
}

}  // namespace

TEST(HdlcTest, RunsCopiedAtOnceYieldTheFramesOfTheByteByByteRules) {
  // Random streams rich in flags and escapes (and in bad escape pairs), with frames around the
  // bound, cut into chunks of every size from 1 to past the bound.
  std::uint32_t x = 2024;
  auto next = [&] { return x = x * 1103515245 + 12345, (x >> 16) & 0xff; };
  for (int round = 0; round < 300; ++round) {
    Bytes stream;
    std::size_t len = 1 + next() * 4;
    int special_per_256 = static_cast<int>(next() % 64);
    for (std::size_t i = 0; i < len; ++i) {
      std::uint32_t r = next();
      if (static_cast<int>(r) < special_per_256) stream.push_back(r & 1 ? hdlc::kFlag : hdlc::kEsc);
      else stream.push_back(static_cast<std::uint8_t>(next()));
    }
    if (round % 3 == 0) append(stream, hdlc::frame(Bytes(40 + round % 5, 0x41)));
    const std::size_t max_frame = 40 + round % 5 - 2;
    auto expected = deframe_byte_by_byte(stream, max_frame);
    for (std::size_t chunk : {1ul, 2ul, 13ul, 41ul, 4096ul})
      ASSERT_EQ(deframe_in_chunks(stream, chunk, max_frame), expected) << "round " << round << " chunk " << chunk;
  }
}

TEST(HdlcTest, EscapesFlagAndEscapeBytes) {
  EXPECT_EQ(hdlc::frame(Bytes{0x01, 0x7e, 0x7d, 0x02}), (Bytes{0x7e, 0x01, 0x7d, 0x5e, 0x7d, 0x5d, 0x02, 0x7e}));
}

TEST(HdlcTest, FramesSurviveAnySplitOfTheStream) {
  std::vector<Bytes> packets = {Bytes{0x7e, 0x7e, 0x7d}, Bytes(300, 0x7d), Bytes{1, 2, 3}, Bytes(1000, 0x42)};
  Bytes stream = {0x00, 0x13};  // noise before the first flag is ignored
  for (auto& p : packets) append(stream, hdlc::frame(p));
  for (std::size_t chunk : {1ul, 2ul, 3ul, 7ul, 4096ul}) EXPECT_EQ(deframe_in_chunks(stream, chunk), packets) << chunk;
}

TEST(HdlcTest, SharedFlagsEmptyAndOversizedFrames) {
  // 7e A 7e B 7e: two frames sharing the middle flag; 7e 7e is an empty frame and dropped.
  Bytes stream = {0x7e, 0x7e, 0x41, 0x7e, 0x42, 0x7e};
  EXPECT_EQ(deframe_in_chunks(stream, 1), (std::vector<Bytes>{Bytes{0x41}, Bytes{0x42}}));
  Bytes big = hdlc::frame(Bytes(2000, 1));
  append(big, hdlc::frame(Bytes{9}));
  EXPECT_EQ(deframe_in_chunks(big, 100), (std::vector<Bytes>{Bytes{9}}));
  // At the bound a frame passes, one byte over it is dropped, whether its bytes come one at a
  // time or in one run, and with an escaped byte straddling the bound.
  Bytes edge = hdlc::frame(Bytes(1000, 0x42));
  append(edge, hdlc::frame(Bytes(1001, 0x43)));
  Bytes escaped_tail(999, 0x44);
  escaped_tail.push_back(0x7e);
  escaped_tail.push_back(0x45);
  append(edge, hdlc::frame(escaped_tail));
  append(edge, hdlc::frame(Bytes{8}));
  for (std::size_t chunk : {1ul, 5ul, 4096ul})
    EXPECT_EQ(deframe_in_chunks(edge, chunk), (std::vector<Bytes>{Bytes(1000, 0x42), Bytes{8}})) << chunk;
  // An unfinished frame is not delivered.
  EXPECT_TRUE(deframe_in_chunks(Bytes{0x7e, 1, 2, 3}, 1).empty());
}

TEST(ConfigTest, ReadsNestedSectionsValuesAndComments) {
  auto c = parse_config(
      "# top comment\n"
      "[reticulum]\n"
      "  enable_transport = False\n"
      "  share_instance = No\n"
      "\n"
      "[interfaces]\n"
      "  [[Default Interface]]\n"
      "    type = AutoInterface\n"
      "    enabled = Yes\n"
      "  # a comment inside\n"
      "  [[TCP Transport]]\n"
      "    type = TCPClientInterface\n"
      "    target_host =   example.org  \n"
      "    target_port = 4242\n"
      "    name = \"quoted # not a comment\"\n"
      "    note = kept # dropped\n");
  ASSERT_TRUE(c.section("reticulum"));
  EXPECT_FALSE(c.section("reticulum")->get_bool("enable_transport", true));
  const ConfigSection* tcp = c.section("interfaces")->section("TCP Transport");
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->get("target_host"), "example.org");
  EXPECT_EQ(tcp->get("target_port"), "4242");
  EXPECT_EQ(tcp->get("name"), "quoted # not a comment");
  EXPECT_EQ(tcp->get("note"), "kept");
  EXPECT_EQ(c.section("interfaces")->sections.size(), 2u);
  EXPECT_TRUE(c.section("interfaces")->section("Default Interface")->get_bool("enabled", false));
  EXPECT_FALSE(tcp->get("missing"));
}

TEST(ConfigTest, MalformedLinesAreErrors) {
  for (const char* text : {"[unclosed\n", "[[sub without section]]\n", "[a]\njust words\n", "[a]\n = value\n",
                           "[]\n", "[a]\n[[[too deep]]]\n"})
    EXPECT_THROW(parse_config(text), std::invalid_argument) << text;
  EXPECT_THROW(read_config_file("/nonexistent/config"), std::runtime_error);
}
