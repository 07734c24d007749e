// The background work on saved pages, on a thread of its own: pages saved without their text are
// fetched again, backing off between tries (storage/page_checks.h), and, while the owner has
// switched it on, every saved address is checked at most once a week for whether it still
// answers. Both are polite: one request at a time, and a pause between two requests to one host.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace wrenlet::acquisition {

// What one link check found.
struct LinkCheck {
  std::string result;          // stored as the page's last result
  std::optional<bool> broken;  // gone (true), answers (false), or tells neither (nothing)
};

// "404 Not Found" or "410 Gone" when failure is a fetch the site answered so: the page is gone.
std::optional<std::string> gone_answer(const std::exception& failure);

// Checks url once with a GET through the index pipeline's fetch (the target check included).
// An answer of 404 or 410, or a host name the resolver says does not exist, is gone; any other
// answer, even an error page, shows the address is there; a time-out, a connection that fails or
// a refused address tells nothing.
LinkCheck check_link(const std::string& url);

// Runs the background work for the rest of the process. Never returns; failures of the store are
// said on standard output and tried again after the idle wait.
void run_background_checks();

// Makes the background work look for due pages now instead of at the end of its idle wait.
void wake_background_checks();

}  // namespace wrenlet::acquisition
