/*
 * Initialises the MIME library once per process and builds strict address-parsing options whose
 * parser warnings are counted on the owning StrictOptions object.
 */
#include "mimeutil/gmime.h"

#include <mutex>

namespace pw::mimeutil {

void EnsureInit() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

StrictOptions::StrictOptions() {
  EnsureInit();
  options_.reset(g_mime_parser_options_new());
  g_mime_parser_options_set_address_compliance_mode(options_.get(), GMIME_RFC_COMPLIANCE_STRICT);
  // The callback receives this pointer, so the object must stay at its address while the parser
  // uses these options.
  g_mime_parser_options_set_warning_callback(options_.get(), &StrictOptions::OnWarning, this);
}

void StrictOptions::OnWarning(gint64, GMimeParserWarning, const gchar*, gpointer self) {
  ++static_cast<StrictOptions*>(self)->warnings_;
}

}  // namespace pw::mimeutil
