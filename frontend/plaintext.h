// Literal data around message processing: writing the body of an incoming
// literal packet to its output (or only hashing it) while feeding the
// digests that signature checks read; finding and hashing the data file of
// a detached signature; naming the literal packet of an outgoing message.
//
// Output files: an embedded file name is used (with use-embedded-filename)
// only as its last path component, and a name that could point anywhere
// else or at an option (empty, ".", "..", control bytes, a leading "-") is
// refused. Every file this run created for a literal packet is remembered,
// so that message processing can remove the files written from a message
// whose integrity check then failed.
//
// Failures are logged with the file name and the system's text and
// returned as codes: ERR_FILE_READ, ERR_FILE_WRITE, ERR_FILE_CREATE,
// ERR_FILE_OPEN, ERR_UNEXPECTED_DATA.
#pragma once

#include <cstddef>

#include "crypto/md.h"
#include "openpgp/filters.h"
#include "openpgp/packet.h"
#include "runtime/iobuf.h"
#include "runtime/strgutil.h"

namespace ovk {

// Binary bodies are copied in pieces of this size.
inline constexpr unsigned LITERAL_COPY_BUFFER = 32768;

// Writes (or, with `nooutput`, only hashes into digests->md) the body of
// `pt`, consuming it. `clearsig`: the body is clear-signed text, hashed
// without its last line end.
[[nodiscard]] int write_literal_data(plaintext* pt, md_filter_context* digests, int nooutput,
                                     int clearsig);
// Reads `a` to its end into the digests (either may be NULL); in text mode
// through the canonical-text filter. The stream is not closed.
void hash_data_stream(md_handle* md, md_handle* md2, iobuf* a, int textmode);
// Hashes the data files (none: the one guessed from `sig_filename`).
[[nodiscard]] int hash_signed_data_files(md_handle* md, md_handle* md2, string_list* files,
                                         const char* sig_filename, int textmode);
// Finds the data of a detached signature (guessed, asked for, or standard
// input in batch mode) and hashes it.
[[nodiscard]] int ask_detached_data_file(md_handle* md, md_handle* md2, const char* sig_filename,
                                         int textmode);
// A new plaintext record with only the name filled (see opt.set_filename);
// the caller fills the rest and frees it.
plaintext* literal_packet_with_name(const char* fname, iobuf* inp);

// Files written by write_literal_data in this run so far.
size_t literal_output_count();
// Removes the files written after the first `mark` ones (each only when its
// name still refers to the file written) and forgets them.
void literal_output_remove_since(size_t mark);

// Test hook: forgets the output count of --max-output and the files written.
void plaintext_test_reset();

}  // namespace ovk
