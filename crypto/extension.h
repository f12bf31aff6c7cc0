// Extension modules and the cipher plug-in loader. The front end registers
// every "load-extension" value; the registry's eleventh entry asks the
// IDEA get-info here, which on its first call loads the registered
// libraries, most recent first, until one exports "idea_get_info" (or
// "_idea_get_info"), and accepts that library's answer for id 1 only when
// it describes a 128-bit-key, 8-byte-block cipher with all three
// operations. The accepted library stays loaded; the others are unloaded.
//
// A library that cannot be loaded, or that exports neither name, is
// reported with log_error (the run ends with exit code 2) and the next one
// is tried; each library is judged by its own load and lookups only.
#pragma once

#include "crypto/cipher-module.h"

namespace ovk {

// `program_name` is ignored. A name starting with "/" is taken as it is, a
// name holding a "/" elsewhere has a leading "~" expanded, any other name
// lies in the plug-in folder. A trailing "(...)" is cut off; a name
// registered before is reported and left out.
void register_extension_module(const char* program_name, const char* name);
// The seq-th file name counted from the most recent one, or NULL.
const char* extension_module_name(int seq);

// The get-info function of cipher id 1, as the registry calls it.
cipher_get_info_sig extension_idea_get_info;

// Test hook: an empty list and no search done yet; an accepted library is
// unloaded.
void extension_test_reset();

}  // namespace ovk
