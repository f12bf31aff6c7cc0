// Stand-in until the key generation dialogue lands: --gen-key runs the
// parameter file.
#pragma once

namespace ovk {

// Parameter file `fname` (NULL: standard input) in batch mode or when a
// file is given; the dialogue is not available yet.
void keygen_run(const char* fname, const char* card_serialno, const char* backup_dir);

}  // namespace ovk
