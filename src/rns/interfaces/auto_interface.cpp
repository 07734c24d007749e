/*
 * Runs peer discovery and packet exchange over IPv6 link-local UDP on one background thread.
 * start() opens three sockets for each usable device and launches run(), whose loop sends tokens,
 * does the periodic peer jobs and polls the sockets. A valid token goes through read_discovery()
 * into the peer table, which decides both where send() sends and which data packets reach the
 * receiver. Callers share devices and peers with the thread under lock_, while an adopted device's
 * sockets are closed only by that thread or after stop() has joined it. The peer table and
 * duplicate filter take the time as an argument and do no locking, so AutoInterface serialises
 * access to them.
 */
#include "rns/interfaces/auto_interface.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "rns/identity.h"
#include "rns/packet.h"

namespace rns {

namespace {

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  // Using <= lets the last item through after the final comma: for "a,b" the second round starts
  // at 2, finds no comma and takes "b", then from becomes 4 and the loop ends. Empty text or a
  // trailing comma gives one more empty item, which is dropped below.
  while (from <= text.size()) {
    auto comma = text.find(',', from);
    if (comma == std::string::npos) comma = text.size();
    std::string item = trim_value(text.substr(from, comma - from));
    // The size check keeps a lone quote character from matching itself as both opening and closing
    // quote.
    if (item.size() >= 2 && (item.front() == '"' || item.front() == '\'') && item.back() == item.front())
      item = item.substr(1, item.size() - 2);
    if (!item.empty()) out.push_back(item);
    from = comma + 1;
  }
  return out;
}

// Returns def when the key is absent. A value that is present must be valid, so a mistyped port
// stops the configuration instead of falling back to the default.
int port_option(const ConfigSection& s, const std::string& key, int def, int max) {
  auto v = s.get(key);
  if (!v) return def;
  std::size_t used = 0;
  long n = -1;
  try {
    n = std::stol(*v, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // stol stops at the first character that is not a digit, so the count it used is compared with
  // the trimmed length: "80x" uses 2 of 3 characters and is refused. Text without digits, or a
  // number too large for long, arrives here with used set to 0.
  if (used == 0 || used != trim_value(*v).size() || n < 1 || n > max)
    throw std::invalid_argument(key + " must be a port number from 1 to " + std::to_string(max) + ", not \"" + *v + "\"");
  return static_cast<int>(n);
}

// scope is the interface index. A link-local address exists on every link, so the kernel needs the
// index to know which one is meant; 0 leaves it unset.
sockaddr_in6 socket_address(const in6_addr& address, int port, unsigned scope) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = address;
  sa.sin6_port = htons(static_cast<std::uint16_t>(port));
  sa.sin6_scope_id = scope;
  return sa;
}

bool parse_ipv6(const std::string& text, in6_addr& out) { return ::inet_pton(AF_INET6, text.c_str(), &out) == 1; }

// Resets the caller's descriptor to -1, so closing twice does nothing and cannot hit a number the
// system has since given to another file.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// Starts from the defaults in AutoInterfaceConfig and overwrites only the options the section
// sets.
AutoInterfaceConfig auto_interface_config(const ConfigSection& section) {
  AutoInterfaceConfig c;
  // Taken without trimming or lowercasing, unlike the options below. The id is hashed byte for
  // byte, so any difference puts this node in another group.
  if (auto g = section.get("group_id")) c.group_id = *g;
  if (auto scope = section.get("discovery_scope")) {
    static const std::pair<const char*, char> kScopes[] = {
        {"link", '2'}, {"admin", '4'}, {"site", '5'}, {"organisation", '8'}, {"global", 'e'}};
    std::string s = ascii_lower(trim_value(*scope));
    auto it = std::find_if(std::begin(kScopes), std::end(kScopes), [&](const auto& k) { return s == k.first; });
    if (it == std::end(kScopes))
      throw std::invalid_argument("discovery_scope must be link, admin, site, organisation or global, not \"" +
                                  *scope + "\"");
    c.discovery_scope = it->second;
  }
  // As in the reference, anything but "permanent" gives a temporary address.
  if (auto type = section.get("multicast_address_type")) c.address_type = ascii_lower(trim_value(*type)) == "permanent" ? '0' : '1';
  // Direct discovery tokens go to the discovery port + 1, which must be a port too.
  c.discovery_port = port_option(section, "discovery_port", c.discovery_port, 65534);
  c.data_port = port_option(section, "data_port", c.data_port, 65535);
  if (auto d = section.get("devices")) c.devices = split_list(*d);
  if (auto d = section.get("ignored_devices")) c.ignored_devices = split_list(*d);
  return c;
}

std::string multicast_discovery_address(const AutoInterfaceConfig& config) {
  Bytes g = full_hash(to_bytes(config.group_id));
  // With the default type '1' and scope '2' this gives "ff12:0", the first two of the eight
  // address groups.
  std::string address = std::string("ff") + config.address_type + config.discovery_scope + ":0";
  // i takes the values 2, 4 to 12, and each step joins two hash bytes into one 16-bit group, which
  // gives the six groups still needed.
  for (int i = 2; i < 14; i += 2) {
    char group[8];
    // Bytes d7 and 0b become ":d70b", while 00 and 0a become ":0a", which parses to the same group
    // as "000a". The longest result is five characters and the terminator, so it fits in group.
    std::snprintf(group, sizeof(group), ":%02x", (g[i] << 8) | g[i + 1]);
    address += group;
  }
  return address;
}

// The address goes in as text, so sender and receiver must spell it identically; both sides here
// get it from ipv6_text().
Bytes discovery_token(std::string_view group_id, std::string_view link_local_address) {
  Bytes material = to_bytes(group_id);
  append(material, to_bytes(link_local_address));
  return full_hash(material);
}

std::string ipv6_text(const in6_addr& address) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &address, text, sizeof(text));
  return text;
}

std::optional<std::string> discovery_peer(BytesView datagram, const in6_addr& source, std::string_view group_id) {
  constexpr std::size_t kTokenSize = 32;
  // The comparison below reads as many datagram bytes as the token has, so a shorter datagram must
  // be turned away first.
  if (datagram.size() < kTokenSize) return std::nullopt;
  std::string address = ipv6_text(source);
  Bytes expected = discovery_token(group_id, address);
  if (!std::equal(expected.begin(), expected.end(), datagram.begin())) return std::nullopt;
  return address;
}

// --- AutoPeerTable ----------------------------------------------------------------------------

bool AutoPeerTable::heard(const std::string& address, const std::string& device, Clock::time_point now) {
  auto it = peers_.find(address);
  if (it != peers_.end()) {
    // A known peer only has its time refreshed. It stays on the device where it was first heard,
    // even if this token came in on another one.
    it->second.last_heard = now;
    return false;
  }
  if (peers_.size() >= kMaxPeers) {
    // Only peers that have sent nothing but tokens may give way here. If all 64 have spoken there
    // is no victim, and the newcomer is put on the waiting list.
    auto out = victim(/*speaking=*/false);
    if (out == peers_.end()) {
      wait(address, device, now);
      return false;
    }
    demote(out);
  }
  // An address is either a peer or waiting, not both, so it leaves the waiting list as it joins
  // the peers.
  waiting_.erase(address);
  // last_outbound starts at now, so the first direct token to this peer goes out only after a full
  // reverse interval.
  peers_[address] = Peer{device, now, now, false};
  return true;
}

bool AutoPeerTable::knows(const std::string& address) const {
  return peers_.count(address) > 0 || waiting_.count(address) > 0;
}

bool AutoPeerTable::spoke(const std::string& address, Clock::time_point now) {
  auto it = peers_.find(address);
  if (it != peers_.end()) {
    it->second.last_heard = now;
    it->second.spoke = true;
    return false;
  }
  auto w = waiting_.find(address);
  // An address whose token was never heard, or has been forgotten since, does not become a peer by
  // sending a packet.
  if (w == waiting_.end()) return false;
  // The device name is moved out before the entry is erased. Erasing before demote() also leaves a
  // free place in the waiting list, so the demoted peer pushes no other address out.
  std::string device = std::move(w->second.device);
  waiting_.erase(w);
  // With speaking set, every peer is a candidate, and the table is full here, so victim() finds
  // one and demote() gets a valid iterator.
  if (peers_.size() >= kMaxPeers) demote(victim(/*speaking=*/true));
  peers_[address] = Peer{std::move(device), now, now, true};
  return true;
}

// Scans the whole table, which kMaxPeers keeps short. With speaking set, a peer that only sent
// tokens and was heard a second ago is still chosen before a speaking peer silent for 20 seconds;
// the time decides only between peers of the same kind.
std::map<std::string, AutoPeerTable::Peer>::iterator AutoPeerTable::victim(bool speaking) {
  auto out = peers_.end();
  for (auto it = peers_.begin(); it != peers_.end(); ++it) {
    if (it->second.spoke && !speaking) continue;
    // Among all, one that has only sent tokens still goes first.
    bool better = out == peers_.end() || (out->second.spoke && !it->second.spoke) ||
                  (out->second.spoke == it->second.spoke && it->second.last_heard < out->second.last_heard);
    if (better) out = it;
  }
  return out;
}

// wait() is given references into the peer's entry, so the entry may be erased only afterwards.
// The old last_heard goes along, so being demoted does not extend the address's life.
void AutoPeerTable::demote(std::map<std::string, Peer>::iterator peer) {
  wait(peer->first, peer->second.device, peer->second.last_heard);
  peers_.erase(peer);
}

void AutoPeerTable::wait(const std::string& address, const std::string& device, Clock::time_point heard) {
  waiting_[address] = Waiting{device, heard};
  // One entry is added per call, so removing a single oldest one is enough to return to the limit.
  if (waiting_.size() <= kMaxWaiting) return;
  auto oldest = waiting_.begin();
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
    if (it->second.last_heard < oldest->second.last_heard) oldest = it;
  waiting_.erase(oldest);
}

std::vector<std::string> AutoPeerTable::expire(Clock::time_point now, Clock::duration timeout) {
  std::vector<std::string> gone;
  for (auto it = peers_.begin(); it != peers_.end();) {
    // The comparison is strict: a peer heard exactly timeout ago is kept.
    if (now > it->second.last_heard + timeout) {
      gone.push_back(it->first);
      it = peers_.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(waiting_, [&](const auto& entry) { return now > entry.second.last_heard + timeout; });
  return gone;
}

std::vector<std::pair<std::string, std::string>> AutoPeerTable::due_reverse(Clock::time_point now,
                                                                           Clock::duration interval) {
  std::vector<std::pair<std::string, std::string>> due;
  for (auto& [address, peer] : peers_) {
    if (now > peer.last_outbound + interval) {
      due.emplace_back(address, peer.device);
      // Marked as sent before the caller has sent anything, so a token that fails to go out is not
      // tried again until the next interval.
      peer.last_outbound = now;
    }
  }
  return due;
}

void AutoPeerTable::drop_device(const std::string& device) {
  std::erase_if(peers_, [&](const auto& entry) { return entry.second.device == device; });
  std::erase_if(waiting_, [&](const auto& entry) { return entry.second.device == device; });
}

const AutoPeerTable::Peer* AutoPeerTable::find(const std::string& address) const {
  auto it = peers_.find(address);
  return it == peers_.end() ? nullptr : &it->second;
}

// --- DuplicateFilter --------------------------------------------------------------------------

bool DuplicateFilter::seen(BytesView data, Clock::time_point now) {
  // Only the hash is kept, so a remembered datagram costs the same whatever its size.
  Bytes hash = full_hash(data);
  for (const auto& [h, at] : recent_)
    if (h == hash && now < at + kWindow) return true;
  // A repeat within the window does not renew the entry. A datagram recorded at 0 s is suppressed
  // at 0.5 s, but at 0.8 s it passes and is recorded again. It also passes sooner if 48 newer
  // datagrams have pushed its entry out.
  recent_.emplace_back(std::move(hash), now);
  if (recent_.size() > kEntries) recent_.pop_front();
  return false;
}

// --- AutoInterface ----------------------------------------------------------------------------

AutoInterface::AutoInterface(std::string name, AutoInterfaceConfig config, Log log, Timing timing)
    : name_(std::move(name)), config_(std::move(config)), log_(std::move(log)), timing_(timing) {
  // Reads config_, because the config parameter has been moved from by now. The text form is the
  // target for tokens, the parsed form is used to join and bind.
  multicast_address_ = multicast_discovery_address(config_);
  parse_ipv6(multicast_address_, multicast_group_);
}

// The thread must be joined before its member is destroyed, since destroying a joinable
// std::thread ends the program.
AutoInterface::~AutoInterface() { stop(); }

std::map<std::string, AutoInterface::Candidate> AutoInterface::suitable_devices() const {
  std::map<std::string, Candidate> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  auto listed = [](const std::vector<std::string>& names, const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs may list an interface with a null address. The family must be checked before the
    // cast to sockaddr_in6 below.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET6 || !a->ifa_name) continue;
    std::string dev = a->ifa_name;
    // A device appears once for each of its addresses; the first link-local one is used and the
    // rest are skipped.
    if (found.count(dev)) continue;
    unsigned flags = a->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST) || (flags & IFF_LOOPBACK)) continue;
    // The reference leaves "lo0" out even when it is listed in devices.
    if (dev == "lo0" || listed(config_.ignored_devices, dev)) continue;
    if (!config_.devices.empty() && !listed(config_.devices, dev)) continue;
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
    if (!IN6_IS_ADDR_LINKLOCAL(&sa->sin6_addr)) continue;
    unsigned index = ::if_nametoindex(dev.c_str());
    // if_nametoindex returns 0 when the name no longer exists, as when the device vanished after
    // the list was taken.
    if (index == 0) continue;
    found[dev] = Candidate{index, ipv6_text(sa->sin6_addr)};
  }
  ::freeifaddrs(list);
  return found;
}

// Builds the device in a local d and stores it in devices_ only once all three sockets are bound,
// so the other methods do not meet a half-opened device.
bool AutoInterface::adopt(const std::string& name, const Candidate& c) {
  Device d;
  d.name = name;
  d.index = c.index;
  d.address = c.address;
  std::string failure;
  auto fail = [&](const std::string& what) {
    // The error text is taken at once, because closing the sockets later could overwrite errno.
    failure = what + ": " + std::strerror(errno);
    return false;
  };
  auto open_all = [&]() -> bool {
    in6_addr local{};
    if (!parse_ipv6(c.address, local)) {
      // inet_pton does not set errno for malformed text, and fail() reports whatever errno holds.
      errno = EINVAL;
      return fail("bad address");
    }
    int one = 1;
    int index = static_cast<int>(c.index);
    // The discovery ports are shared by every instance on the machine, as the reference shares
    // them, so that several users' stacks all hear the group.
    auto shared = [&](int fd) {
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    };
    d.multicast_fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (d.multicast_fd < 0) return fail("socket");
    shared(d.multicast_fd);
    ::setsockopt(d.multicast_fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index));
    ipv6_mreq join{};
    join.ipv6mr_multiaddr = multicast_group_;
    join.ipv6mr_interface = c.index;
    if (::setsockopt(d.multicast_fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof(join)) != 0)
      return fail("joining " + multicast_address_);
    // A link-scope group needs the interface index to be bound, since the same group address
    // exists on every link. Wider scopes are bound without one.
    auto group = socket_address(multicast_group_, config_.discovery_port, config_.discovery_scope == '2' ? c.index : 0);
    if (::bind(d.multicast_fd, reinterpret_cast<sockaddr*>(&group), sizeof(group)) != 0)
      return fail("binding discovery port " + std::to_string(config_.discovery_port));

    d.unicast_fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (d.unicast_fd < 0) return fail("socket");
    shared(d.unicast_fd);
    ::setsockopt(d.unicast_fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index));
    auto unicast = socket_address(local, config_.discovery_port + 1, c.index);
    if (::bind(d.unicast_fd, reinterpret_cast<sockaddr*>(&unicast), sizeof(unicast)) != 0)
      return fail("binding discovery port " + std::to_string(config_.discovery_port + 1));

    // The data port is not shared (nor is it in the reference): unicast datagrams would reach
    // only one of the sockets, so a second instance on the machine goes without this device.
    d.data_fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (d.data_fd < 0) return fail("socket");
    auto data = socket_address(local, config_.data_port, c.index);
    if (::bind(d.data_fd, reinterpret_cast<sockaddr*>(&data), sizeof(data)) != 0)
      return fail("binding data port " + std::to_string(config_.data_port));
    return true;
  };
  if (!open_all()) {
    // Sockets that were not reached are still -1 and are skipped.
    close_device(d);
    auto f = failed_.find(name);
    // rescan() tries a failed device again at every peer job, so the failure is logged only when
    // it is new or the address has changed. A later success clears the entry, and a failure after
    // that is logged again.
    if (f == failed_.end() || f->second != c.address) {
      failed_[name] = c.address;
      log_("[Reticulum] AutoInterface \"" + name_ + "\" cannot use " + name + " (" + c.address + "), " + failure +
           "; will retry");
    }
    return false;
  }
  failed_.erase(name);
  // No echo has been heard yet; this starts the clock for the missing-echo warning in peer_jobs().
  d.last_echo = Clock::now();
  // Device has no destructor that closes descriptors, so the moved-from d leaves the sockets open.
  // From here they belong to the map entry and need close_device().
  devices_[name] = std::move(d);
  return true;
}

void AutoInterface::close_device(Device& d) {
  close_fd(d.multicast_fd);
  close_fd(d.unicast_fd);
  close_fd(d.data_fd);
}

void AutoInterface::start(Receiver receiver) {
  // Set before the thread starts, because run() calls the receiver without holding lock_.
  receiver_ = std::move(receiver);
  // If this fails, wake_fd_ is -1: poll ignores negative descriptors, and the thread sees
  // stopping_ after its next timeout instead of at once.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  {
    MutexLock g(lock_);
    for (const auto& [dev, c] : suitable_devices()) adopt(dev, c);
    if (devices_.empty())
      log_("[Reticulum] AutoInterface \"" + name_ +
           "\" found no suitable network device (up, multicast-capable, with an IPv6 link-local address); it "
           "provides no connectivity until one appears");
  }
  thread_ = std::thread([this] { run(); });
}

void AutoInterface::stop() {
  {
    MutexLock g(lock_);
    // Only the first call does the work; a later one returns at once, even if the first is still
    // joining. stopping_ is not cleared again, so an instance runs only once.
    if (stopping_) return;
    stopping_ = true;
  }
  online_ = false;
  changed_.notify_all();
  if (wake_fd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof(one));
  }
  // Joined without lock_, which run() needs in order to see stopping_ and return. For the same
  // reason stop() must not be called from the receiver, which runs on the thread being joined.
  if (thread_.joinable()) thread_.join();
  MutexLock g(lock_);
  for (auto& [dev, d] : devices_) close_device(d);
  devices_.clear();
  close_fd(wake_fd_);
}

void AutoInterface::wait_initial_peering() {
  MutexLock g(lock_);
  while (!peering_done_ && !stopping_ && !devices_.empty()) changed_.wait(g);
}

bool AutoInterface::wait_peer(std::chrono::milliseconds timeout) {
  MutexLock g(lock_);
  // The deadline is fixed once, so wake-ups that bring no peer do not lengthen the wait.
  auto until = Clock::now() + timeout;
  while (peers_.size() == 0 && !stopping_ && changed_.wait_until(g, until) == std::cv_status::no_timeout) {
  }
  // Checked again because a peer may have been added just as the time ran out.
  return peers_.size() > 0;
}

std::size_t AutoInterface::peer_count() const {
  MutexLock g(lock_);
  return peers_.size();
}

std::vector<std::string> AutoInterface::peer_addresses() const {
  MutexLock g(lock_);
  std::vector<std::string> out;
  for (const auto& [address, peer] : peers_.peers()) out.push_back(address);
  return out;
}

std::map<std::string, std::string> AutoInterface::devices() const {
  MutexLock g(lock_);
  std::map<std::string, std::string> out;
  for (const auto& [dev, d] : devices_) out[dev] = d.address;
  return out;
}

void AutoInterface::send(BytesView raw) {
  // A packet above 1196 bytes is dropped without an error, as is anything sent before the first
  // peering period ends or after stop().
  if (!online_ || raw.size() > kHwMtu) return;
  // Holding the lock keeps rescan() from closing a data socket during the loop. The sends do not
  // block, so the thread is not held up for long.
  MutexLock g(lock_);
  for (const auto& [address, peer] : peers_.peers()) {
    auto d = devices_.find(peer.device);
    in6_addr to{};
    if (d == devices_.end() || !parse_ipv6(address, to)) continue;
    auto sa = socket_address(to, config_.data_port, d->second.index);
    // A datagram the kernel cannot take now is lost, as on any datagram medium.
    ::sendto(d->second.data_fd, raw.data(), raw.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  }
}

void AutoInterface::send_token(const Device& d, const std::string& to, int port) {
  in6_addr address{};
  if (!parse_ipv6(to, address)) return;
  // Built from the sending device's own address, not the destination, because the receiver checks
  // it against the datagram's source address.
  Bytes token = discovery_token(config_.group_id, d.address);
  auto sa = socket_address(address, port, d.index);
  ::sendto(d.unicast_fd, token.data(), token.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
}

void AutoInterface::announce_all() {
  for (const auto& [dev, d] : devices_) send_token(d, multicast_address_, config_.discovery_port);
}

void AutoInterface::rescan() {
  // Devices are removed first and adopted second, so a device whose address or index changed
  // passes through both loops: its old sockets are bound to the old address, and it comes back
  // with new ones.
  auto current = suitable_devices();
  for (auto it = devices_.begin(); it != devices_.end();) {
    auto c = current.find(it->first);
    if (c != current.end() && c->second.address == it->second.address && c->second.index == it->second.index) {
      ++it;
      continue;
    }
    log_("[Reticulum] AutoInterface \"" + name_ + "\" " +
         (c == current.end() ? "lost " + it->first : it->first + " changed address to " + c->second.address));
    // Peers are tied to a device by name, so they must go even if the same device is adopted again
    // below; they return when their next token is heard.
    peers_.drop_device(it->first);
    close_device(it->second);
    it = devices_.erase(it);
  }
  for (const auto& [dev, c] : current) {
    if (devices_.count(dev)) continue;
    if (adopt(dev, c))
      log_("[Reticulum] AutoInterface \"" + name_ + "\" now uses " + dev + " (" + c.address + ")");
  }
}

void AutoInterface::peer_jobs(Clock::time_point now) {
  // Expiring comes first, so no direct token is spent on a peer that has just timed out.
  peers_.expire(now, timing_.peering_timeout);
  // The reference sends direct tokens every 3.25 announce intervals.
  auto reverse_interval = timing_.announce_interval * 13 / 4;
  for (const auto& [address, device] : peers_.due_reverse(now, reverse_interval)) {
    auto d = devices_.find(device);
    if (d != devices_.end()) send_token(d->second, address, config_.discovery_port + 1);
  }
  rescan();
  for (auto& [dev, d] : devices_) {
    // The warning is given at most once per adoption, and not at all once an echo has been heard.
    // Until then last_echo still holds the time of adoption.
    if (!d.echo_seen && !d.echo_warned && now - d.last_echo > timing_.multicast_echo_timeout) {
      d.echo_warned = true;
      log_("[Reticulum] AutoInterface \"" + name_ + "\" hears no multicast echo on " + dev +
           "; the network or a firewall may be blocking multicast");
    }
  }
}

void AutoInterface::read_discovery(Device& d, int fd) {
  std::uint8_t buf[1024];
  sockaddr_in6 from{};
  socklen_t len = sizeof(from);
  ssize_t n = ::recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
  // Also covers a datagram that is already gone, as the read does not block.
  if (n <= 0 || from.sin6_family != AF_INET6) return;
  auto peer = discovery_peer(BytesView(buf, static_cast<std::size_t>(n)), from.sin6_addr, config_.group_id);
  if (!peer) return;
  auto now = Clock::now();
  // All own devices are checked, not only d: two devices on one segment hear each other's tokens,
  // and the node must not become its own peer. The echo is credited to the device that sent the
  // token.
  for (auto& [dev, own] : devices_) {
    if (own.address == *peer) {
      own.last_echo = now;
      own.echo_seen = true;
      return;
    }
  }
  if (peers_.heard(*peer, d.name, now)) changed_.notify_all();
}

void AutoInterface::run() {
  auto started = Clock::now();
  auto next_announce = started;
  // The first jobs wait a full interval because start() has just scanned the devices.
  auto next_jobs = started + timing_.peer_job_interval;
  // 1600 ms * 6 / 5 is 1920 ms, the time the interface stays offline while the first tokens are
  // exchanged.
  auto peering_end = started + timing_.announce_interval * 6 / 5;
  std::vector<std::uint8_t> buf(8192);
  std::vector<pollfd> fds;
  // Which device and which of its sockets each pollfd after the first belongs to.
  std::vector<std::pair<std::string, int>> owners;
  while (true) {
    auto now = Clock::now();
    bool peering_done = false;
    {
      MutexLock g(lock_);
      if (stopping_) return;
      if (!peering_done_ && now >= peering_end) {
        peering_done_ = true;
        online_ = true;
        changed_.notify_all();
      }
      if (now >= next_announce) {
        announce_all();
        // Counted from now rather than from the missed deadline, so a delayed loop sends one
        // announcement and not a burst to catch up.
        next_announce = now + timing_.announce_interval;
      }
      if (now >= next_jobs) {
        peer_jobs(now);
        next_jobs = now + timing_.peer_job_interval;
      }
      // Rebuilt on every round, since the peer jobs above may have opened or closed sockets. Slot
      // 0 is the wake-up descriptor, so fds[i] belongs to owners[i - 1].
      fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
      owners.clear();
      for (const auto& [dev, d] : devices_) {
        for (int which = 0; which < 3; ++which) {
          int fd = which == 0 ? d.multicast_fd : which == 1 ? d.unicast_fd : d.data_fd;
          fds.push_back(pollfd{fd, POLLIN, 0});
          owners.emplace_back(dev, which);
        }
      }
      // Copied so that the deadline below can be worked out without the lock.
      peering_done = peering_done_;
    }
    auto next = std::min(next_announce, next_jobs);
    if (!peering_done) next = std::min(next, peering_end);
    // The cast drops fractions of a millisecond, and the 1 added in the poll call makes up for it:
    // with 0.4 ms left, poll waits 1 ms instead of returning at once and spinning. A deadline
    // already past also gives 1 ms.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    // Only this thread closes device sockets, so the descriptors polled stay valid.
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0) + 1));
    // Both a timeout and an interrupted poll just start the next round, where the deadlines are
    // checked again.
    if (ready <= 0) continue;
    // Only stop() writes to the eventfd, so an event here means the thread should end.
    if (fds[0].revents) return;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      const auto& [dev, which] = owners[i - 1];
      if (which < 2) {
        MutexLock g(lock_);
        auto d = devices_.find(dev);
        if (d != devices_.end()) read_discovery(d->second, fds[i].fd);
        continue;
      }
      sockaddr_in6 from{};
      socklen_t len = sizeof(from);
      // MSG_TRUNC makes recvfrom return the datagram's real length, so one larger than buf is
      // recognised and dropped below instead of being passed on cut short.
      ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0 || static_cast<std::size_t>(n) > buf.size() || from.sin6_family != AF_INET6) continue;
      BytesView data(buf.data(), static_cast<std::size_t>(n));
      {
        // Only addresses that have shown the group's token are listened to, and only what reads
        // as a Reticulum packet counts as speaking it.
        MutexLock g(lock_);
        auto now2 = Clock::now();
        std::string address = ipv6_text(from.sin6_addr);
        if (!online_ || !peers_.knows(address) || !Packet::unpack(data)) continue;
        // Checked after the tests above, so datagrams that were refused take no place in the ring
        // of 48.
        if (duplicates_.seen(data, now2)) continue;
        if (peers_.spoke(address, now2)) changed_.notify_all();
      }
      // The receiver gets its own copy because buf is reused for the next datagram. The lock is
      // released by now, so the receiver can call send(), which takes it.
      receiver_(Bytes(data.begin(), data.end()), *this);
    }
  }
}

}  // namespace rns
