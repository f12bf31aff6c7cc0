// The verify and decrypt commands: "verify" and "verify-files", "decrypt"
// and "decrypt-files". They open their inputs, put the armor filter in
// front of input that does not start with a packet header and hand the
// stream to message processing, which does the work. The many-files
// commands report each file with FILE_START ("%d %s": 1 verify, 2 encrypt,
// 3 decrypt, then the name) and FILE_DONE.
#pragma once

#include "frontend/file-names.h"

namespace ovk {

// names[0] is the signature or signed file (NULL: standard input), the
// others the signed data of a detached signature. An error code; 0 after
// the hint that the signature file comes first.
[[nodiscard]] int verify_command(int count, char** names);
// Each named file (count 0: each line of standard input) verified on its
// own. 0, or 1 when a name line was bad.
int verify_many_files(int count, char** names);
[[nodiscard]] int verify_one_input(const char* name);
// The message of `name` (NULL: standard input) decrypted; without the
// output option the plaintext goes to standard output.
[[nodiscard]] int decrypt_command(const char* name);
// Each file decrypted to the name its literal data gives; a file that
// cannot be opened is reported and skipped.
void decrypt_many_files(int count, char** names);

}  // namespace ovk
