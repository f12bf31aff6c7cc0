#include "runtime/i18n.h"

namespace ovk {

// Until a catalogue loader exists every text is its own translation.
const char* gettext(const char* msgid) { return msgid; }

}  // namespace ovk
