// The background fetching and link checking of saved pages.
#include "acquisition/background_checks.h"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "acquisition/extraction.h"
#include "acquisition/fetcher.h"
#include "acquisition/index_pipeline.h"
#include "acquisition/target_check.h"
#include "acquisition/url.h"
#include "storage/db.h"
#include "storage/page_checks.h"
#include "storage/settings.h"

namespace wrenlet::acquisition {

namespace {

using Clock = std::chrono::steady_clock;

// Pages taken from the store at a time; more are taken at once while a batch comes back full.
constexpr std::int64_t kBatch = 200;

// The wake-up of the idle wait.
struct Wake {
  std::mutex lock;
  std::condition_variable signal;
  bool woken = false;
};

// Never destroyed: the checking thread may still wait on it while the process exits, and a
// condition variable destroyed under a waiter blocks the exit for good.
Wake& wake() {
  static Wake& w = *new Wake;
  return w;
}

void say(const std::string& line) { std::cout << (line + "\n") << std::flush; }

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The host a request to url goes to, or url itself when it has none to read.
std::string host_of(const std::string& url) {
  try {
    return parse_netloc(split_url(url).netloc).host;
  } catch (const UrlError&) {
    return url;
  }
}

// When each host may be asked again. Only this thread sends the background work's requests, one
// at a time, so one request per host at a time holds by itself; the pause spaces them out.
class HostPacer {
 public:
  Clock::time_point ready_at(const std::string& host) const {
    auto it = next_.find(host);
    return it == next_.end() ? Clock::time_point() : it->second;
  }
  void asked(const std::string& host, Clock::duration pause) { next_[host] = Clock::now() + pause; }
  // Forgets hosts whose pause is over, so that the map holds only recent hosts.
  void forget_past() {
    const auto now = Clock::now();
    std::erase_if(next_, [&](const auto& entry) { return entry.second <= now; });
  }

 private:
  std::map<std::string, Clock::time_point> next_;
};

// Visits pages one at a time, taking hosts in turn so that one slow host holds up no other: each
// time the page of the host that may be asked soonest, after waiting for that host's pause.
// visit returns false to stop.
void visit_politely(const std::vector<storage::DuePage>& pages, HostPacer& pacer,
                    const std::function<bool(const storage::DuePage&)>& visit) {
  pacer.forget_past();
  std::map<std::string, std::deque<const storage::DuePage*>> by_host;
  for (const auto& page : pages) by_host[host_of(page.url)].push_back(&page);
  const auto pause = std::chrono::duration_cast<Clock::duration>(storage::background_waits().host_pause);
  while (!by_host.empty()) {
    auto next = by_host.begin();
    for (auto it = by_host.begin(); it != by_host.end(); ++it) {
      if (pacer.ready_at(it->first) < pacer.ready_at(next->first)) next = it;
    }
    std::this_thread::sleep_until(pacer.ready_at(next->first));
    const storage::DuePage* page = next->second.front();
    const bool go_on = visit(*page);
    pacer.asked(next->first, pause);
    next->second.pop_front();
    if (next->second.empty()) by_host.erase(next);
    if (!go_on) return;
  }
}

// One background try to fetch the page's text; a failure is counted and the next try planned.
void retry_fetch(const storage::DuePage& page) {
  std::string result;
  std::optional<std::string> gone;
  try {
    fetch_again(page.id);
    return;
  } catch (const std::exception& e) {
    gone = gone_answer(e);
    result = gone ? *gone : e.what();
  }
  auto db = storage::get_db();
  storage::record_fetch_failure(*db, page.id, now_seconds(), gone.has_value(), result);
  db->commit();
}

void link_check(const storage::DuePage& page) {
  LinkCheck found = check_link(page.url);
  auto db = storage::get_db();
  storage::record_link_check(*db, page.id, now_seconds(), found.result, found.broken);
  db->commit();
}

// One round: the due fetches, then the due link checks while the check is on. True when a batch
// came back full, so that more may be due at once.
bool run_round(HostPacer& pacer) {
  const auto& waits = storage::background_waits();
  std::vector<storage::DuePage> fetches, checks;
  {
    auto db = storage::get_db();
    fetches = storage::due_fetches(*db, now_seconds(), kBatch);
  }
  visit_politely(fetches, pacer, [](const storage::DuePage& page) {
    retry_fetch(page);
    return true;
  });
  if (storage::link_check_enabled()) {
    {
      auto db = storage::get_db();
      checks = storage::due_link_checks(*db, now_seconds() - waits.link_check_period.count(), kBatch);
    }
    // Switched off in the settings: the round ends before its next request.
    visit_politely(checks, pacer, [](const storage::DuePage& page) {
      if (!storage::link_check_enabled()) return false;
      link_check(page);
      return true;
    });
  }
  return static_cast<std::int64_t>(fetches.size()) == kBatch || static_cast<std::int64_t>(checks.size()) == kBatch;
}

void idle_wait() {
  Wake& w = wake();
  std::unique_lock<std::mutex> guard(w.lock);
  w.signal.wait_for(guard, storage::background_waits().wake, [&] { return w.woken; });
  w.woken = false;
}

}  // namespace

std::optional<std::string> gone_answer(const std::exception& failure) {
  const auto* fetch = dynamic_cast<const FetchError*>(&failure);
  if (!fetch || fetch->kind() != FetchFailure::kErrorStatus) return std::nullopt;
  if (fetch->status() == 404) return "404 Not Found";
  if (fetch->status() == 410) return "410 Gone";
  return std::nullopt;
}

LinkCheck check_link(const std::string& url) {
  try {
    index_pipeline().fetch(url, FetchOptions{});
    return {std::string(storage::kCheckOk), false};
  } catch (const FetchError& e) {
    switch (e.kind()) {
      case FetchFailure::kErrorStatus:
        if (auto gone = gone_answer(e)) return {*gone, true};
        // A server error may pass; a client error other than these still shows the address is there.
        return {"answered " + std::to_string(e.status()),
                e.status() >= 500 ? std::nullopt : std::optional<bool>(false)};
      case FetchFailure::kBlocked: return {"refuses automated access", false};
      case FetchFailure::kTooLarge: return {std::string(storage::kCheckOk), false};
      case FetchFailure::kTooSlow: return {"did not answer in time", std::nullopt};
      case FetchFailure::kNetwork: return {"could not be reached", std::nullopt};
      case FetchFailure::kClient: return {"could not be checked", std::nullopt};
    }
  } catch (const UrlError& e) {
    if (e.kind() == UrlFailure::kUnresolvable) {
      // Asked again to tell a name that is gone from a lookup that could not be made: a machine
      // that is offline must not mark its whole library broken.
      try {
        if (system_says_no_such_host(encode_host_for_lookup(host_of(url)))) {
          return {std::string(storage::kCheckNoSuchName), true};
        }
      } catch (const UrlError&) {
      }
      return {"the address could not be looked up", std::nullopt};
    }
    if (e.kind() == UrlFailure::kBlockedTarget) return {"not checked: the address leads to a blocked network", std::nullopt};
    return {"not checked: the address cannot be fetched", std::nullopt};
  } catch (const ExtractionError&) {
    return {std::string(storage::kCheckOk), false};  // it answered with a page beyond the parser's bounds
  } catch (const std::exception&) {
  }
  return {"could not be checked", std::nullopt};
}

void run_background_checks() {
  HostPacer pacer;
  for (;;) {
    bool more = false;
    try {
      more = run_round(pacer);
    } catch (const std::exception& e) {
      say(std::string("Background page checks: ") + e.what());
    }
    if (!more) idle_wait();
  }
}

void wake_background_checks() {
  Wake& w = wake();
  {
    std::lock_guard<std::mutex> guard(w.lock);
    w.woken = true;
  }
  w.signal.notify_all();
}

}  // namespace wrenlet::acquisition
