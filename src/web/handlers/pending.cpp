// Pages not built yet answer with the framed 404 page. Each family moves to its own unit
// (handlers/<family>.cpp) when it is built.
#include "web/handlers.h"

namespace wrenlet::web {


ResponseData handle_style_form(const std::string&) { return _error(404); }
ResponseData handle_style_submit(const FormFields&) { return _error(404); }

ResponseData handle_about() { return _error(404); }
ResponseData handle_reindex_form() { return _error(404); }
ResponseData handle_reindex_submit(const FormFields&) { return _error(404); }

}  // namespace wrenlet::web
