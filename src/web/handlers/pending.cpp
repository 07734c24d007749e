// Pages not built yet answer with the framed 404 page. Each family moves to its own unit
// (handlers/<family>.cpp) when it is built.
#include "web/handlers.h"

namespace wrenlet::web {


ResponseData handle_pages(const FormFields&) { return _error(404); }
ResponseData handle_edit_form(long long) { return _error(404); }
ResponseData handle_edit_submit(long long, const FormFields&) { return _error(404); }
ResponseData handle_delete_confirm(long long) { return _error(404); }
ResponseData handle_delete(long long) { return _error(404); }
ResponseData handle_bulk_action(const FormFields&) { return _error(404); }

ResponseData handle_tags() { return _error(404); }
ResponseData handle_tag_browse(const std::string&, const FormFields&) { return _error(404); }

ResponseData handle_export() { return _error(404); }
ResponseData handle_import_form() { return _error(404); }
ResponseData handle_import_submit(const FormFields&) { return _error(404); }

}  // namespace wrenlet::web
