// The single entry point of the web front end: binds the request's CSRF token (one of the
// instance's own, web/csrf.h), routes by method and path to a page handler, and completes the
// handler's response with the CSRF cookie and the security headers. Called by the HTTP gateway's
// workers, several threads at once; the only state it keeps is the per-thread token. Peers never
// come through here: the mesh handler calls the site-list handler itself, so no token leaves
// over the mesh. The stylesheet and icon (web/assets.h) are answered before any of this.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/request.h"
#include "web/response.h"

namespace wrenlet::web {

// The dispatch hook. Handler failures propagate to the caller.
ResponseData dispatch_request(const RequestData& data);
// The route table; returns the handler's record as it is.
ResponseData _dispatch_inner(const RequestData& data);

// The token bound to the request this thread is dispatching (empty before the first).
std::string _get_csrf_token();
// The hidden input every POST form carries.
Html _csrf_field();
// Whether a POST body carries the current token (compared in constant time).
bool _check_csrf(const FormFields& body);
// The whole number after prefix in path, or nothing.
std::optional<long long> extract_id(std::string_view path, std::string_view prefix);

// The port the HTTP gateway listens on, for addresses that must reach this instance from any page
// (the bookmarklet). Written once at start-up, before the gateway serves; 8080 until then.
void set_gateway_port(unsigned short port);
unsigned short gateway_port();
// The program's version, for the about page. Written once at start-up, before the gateway
// serves; "0.0.0" until then.
void set_program_version(std::string version);
const std::string& program_version();

// A fresh token of this instance (web/csrf.h): 64 lower-case hex digits.
std::string new_csrf_token();
// Whether token was made by this instance.
bool is_own_csrf_token(std::string_view token);
// Equality whose time does not depend on where the texts first differ.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace wrenlet::web
