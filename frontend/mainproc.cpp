/*
 * Reads a stream of OpenPGP packets and acts on it: session keys are recovered, encrypted and
 * compressed packets are opened, literal data is written and hashed, and signatures are checked.
 * Each entry point makes a packet_context and runs run_packet_loop, which parses a packet, lets
 * dispatch pick a handler, and uses the handler's result to decide who owns the record.
 * Signatures, keys and markers gather in c->list until flush_tree hands the tree to proc_tree and
 * resets the message state. Session-key packets must come before the encrypted packet that uses
 * c->dek. Nested streams get a child context linked through parent, while literal_count is shared
 * by all contexts.
 */
#include "frontend/mainproc.h"

#include <cstdio>
#include <cstring>

#include "crypto/cipher.h"
#include "crypto/md.h"
#include "crypto/pubkey.h"
#include "frontend/passphrase.h"
#include "frontend/plaintext.h"
#include "frontend/pubkey-enc.h"
#include "frontend/services.h"
#include "frontend/misc.h"
#include "frontend/status.h"
#include "frontend/verify.h"
#include "openpgp/armor.h"
#include "openpgp/encrypt-data.h"
#include "openpgp/free-packet.h"
#include "openpgp/getkey-name.h"
#include "openpgp/getkey.h"
#include "openpgp/keyid.h"
#include "openpgp/parse-packet.h"
#include "openpgp/selfsig.h"
#include "runtime/convert.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

// Literal packets seen since the last reset_literal_count.
unsigned literal_count;

// Handler results: the packet now belongs to the tree, was not taken (the
// loop frees it), or was freed by the handler.
constexpr int TAKEN = 1;
constexpr int NOT_TAKEN = 0;
constexpr int FREED = -1;

// Counts the parent links, so a context started without a parent has depth 0 and one opened from
// it has depth 1.
int nesting_depth(const packet_context* c) {
  int depth = 0;
  for (const packet_context* p = c->parent; p; p = p->parent) depth++;
  return depth;
}

// Asked before a compressed or encrypted packet is opened. A context with MAX_NESTING_DEPTH
// ancestors may still read its own packets but may not open another layer, which bounds the
// recursion.
bool too_deep(const packet_context* c) {
  if (nesting_depth(c) < MAX_NESTING_DEPTH) return false;
  log_error(_("compressed or encrypted packets nested too deeply\n"));
  return true;
}

void free_dek(packet_context* c) {
  xfree(c->dek);
  c->dek = nullptr;
}

// Ends one message: the tree, the recipient records, the session key and the pipemode state all
// go. signature_seen is kept, because process_signatures_only reads it after the last flush.
void release_list(packet_context* c) {
  key_node_release(c->list);
  c->list = nullptr;
  while (recipient_result* r = c->recipients) {
    c->recipients = r->next;
    xfree(r);
  }
  c->have_data = 0;
  c->session_key_state = 0;
  c->pipemode.op = 0;
  c->pipemode.stop = 0;
  free_dek(c);
}

void proc_tree(packet_context* c, key_node* node);

// With no tree this returns before release_list, so c->dek, the recipients and session_key_state
// stay in place. The end of run_packet_loop frees c->dek itself for that case.
void flush_tree(packet_context* c) {
  if (!c->list) return;
  proc_tree(c, c->list);
  release_list(c);
}

// The packet record goes to a node: at the end of the tree, or as its root.
void append_to_tree(packet_context* c, packet* pkt) {
  key_node* node = key_node_new(pkt);
  if (c->list)
    key_node_append(c->list, node);
  else
    c->list = node;
}

int add_signature(packet_context* c, packet* pkt) {
  c->signature_seen = 1;
  if (c->list && !c->list->pkt) log_bug("add_signature\n");
  append_to_tree(c, pkt);
  return TAKEN;
}

// A primary key always starts a tree of its own, so whatever was collected before it is processed
// first.
int new_key_tree(packet_context* c, packet* pkt) {
  flush_tree(c);
  c->list = key_node_new(pkt);
  return TAKEN;
}

// Attaches a packet that makes sense only below an earlier one. Without a tree it answers
// NOT_TAKEN, which leaves the packet for the loop to free.
int join_tree(packet_context* c, packet* pkt, const char* orphan_text) {
  if (!c->list) {
    log_error("%s", orphan_text);
    return NOT_TAKEN;
  }
  key_node_append(c->list, key_node_new(pkt));
  return TAKEN;
}

// ---- session keys ----

int handle_pubkey_enc_packet(packet_context* c, packet* pkt) {
  pubkey_enc* enc = pkt->pkt.pubkey_enc;
  // Remembers that a session-key packet came, whether or not it yields a key.
  // handle_encrypted_packet then fails for want of a key instead of asking for a passphrase.
  c->session_key_state = 1;
  if (opt.verbose) log_info(_("public key is %s\n"), keystr(enc->keyid));
  if (status_enabled()) {
    char buf[50];
    std::snprintf(buf, sizeof buf, "%08lX%08lX %d 0", (unsigned long)enc->keyid[0],
                  (unsigned long)enc->keyid[1], enc->pubkey_algo);
    emit_status_text(STATUS_ENC_TO, buf);
  }
  int result = 0;
  if (opt.override_session_key && !opt.list_only) {
    free_dek(c);
    c->dek = dek_alloc();
    if ((result = parse_override_session_key(c->dek, opt.override_session_key))) free_dek(c);
  } else {
    int a = enc->pubkey_algo;
    bool usable = a == 1 || a == 2 || a == 3 || a == 16 || a == 17 || (a == 20 && opt.compliance == 2);
    // Decryption is tried only while c->dek is empty, so after one success later recipients fall
    // to the last branch. It also needs a reason to try: a zero key ID, which in OpenPGP hides the
    // recipient, try_all_secrets, or a zero return from getkey_has_seckey.
    if (!usable) {
      result = ERR_UNKNOWN_PUBKEY_ALGORITHM;
    } else if (!c->dek && ((!enc->keyid[0] && !enc->keyid[1]) || opt.try_all_secrets ||
                           !getkey_has_seckey(enc->keyid))) {
      // In list-only mode such a packet leaves no recipient record, so print_recipient_list will
      // not mention it.
      if (opt.list_only) {
        free_packet(pkt);
        return FREED;
      }
      c->dek = dek_alloc();
      if ((result = obtain_session_key(enc, c->dek))) free_dek(c);
    } else {
      result = ERR_SECRET_KEY_NOT_AVAILABLE;
    }
  }
  auto* r = static_cast<recipient_result*>(xcalloc(1, sizeof(recipient_result)));
  r->keyid[0] = enc->keyid[0];
  r->keyid[1] = enc->keyid[1];
  r->pubkey_algo = enc->pubkey_algo;
  r->result = result;
  // Records are pushed at the front, so the list runs from the last packet to the first.
  r->next = c->recipients;
  c->recipients = r;
  if (!result && opt.verbose > 1) log_info(_("public key encrypted data: good DEK\n"));
  free_packet(pkt);
  return FREED;
}

// Decrypts the encrypted session key of `enc` with the passphrase key in
// c->dek, which becomes the session key; drops c->dek when it is unusable.
// CT: the session key is decrypted and copied in the secure pool; only its
// length and algorithm byte steer branches.
void symkey_decrypt_seskey(packet_context* c, symkey_enc* enc) {
  // The field holds one algorithm byte and then the key, so 17 to 33 bytes mean a key of 16 to 32
  // bytes.
  int len = enc->seskey_len;
  if (len < 17 || len > 33) {
    log_error(_("weird size for an encrypted session key (%d)\n"), len);
    free_dek(c);
    return;
  }
  // Works on a copy, so enc->seskey keeps its encrypted bytes. The smart pointer releases the
  // buffer on the early return as well.
  xptr<unsigned char> seskey(static_cast<unsigned char*>(xmalloc_secure(static_cast<size_t>(len))));
  std::memcpy(seskey.get(), enc->seskey, static_cast<size_t>(len));
  cipher_ptr hd(cipher_open(c->dek->algo, CIPHER_MODE_CFB, 1));
  int rc = cipher_setkey(hd.get(), c->dek->key, static_cast<unsigned>(c->dek->keylen));
  // ERR_WEAK_KEY does not stop the decryption; any other setup error drops the key.
  if (rc && rc != ERR_WEAK_KEY) {
    log_error(_("key setup failed: %s\n"), error_code_text(rc));
    free_dek(c);
    return;
  }
  cipher_setiv(hd.get(), nullptr, 0);
  cipher_decrypt(hd.get(), seskey.get(), seskey.get(), static_cast<size_t>(len));
  // The passphrase key can be overwritten now because hd was keyed from it and has finished
  // decrypting. With len 33, byte 0 becomes the algorithm and the next 32 bytes become the key,
  // with keylen 32.
  c->dek->algo = seskey.get()[0];
  c->dek->keylen = len - 1;
  std::memcpy(c->dek->key, seskey.get() + 1, static_cast<size_t>(len - 1));
  if (c->dek->algo == CIPHER_ALGO_IDEA && cipher_check_algo(CIPHER_ALGO_IDEA)) note_idea_missing(0);
}

int handle_symkey_enc_packet(packet_context* c, packet* pkt) {
  symkey_enc* enc = pkt->pkt.symkey_enc;
  if (!enc) {
    log_error("invalid symkey encrypted packet\n");
  } else if (!c->dek) {
    const char* name = cipher_algo_name(enc->cipher_algo);
    if (!name)
      log_error(_("encrypted with unknown algorithm %d\n"), enc->cipher_algo);
    else if (!opt.quiet)
      log_info(enc->seskey_len ? _("%s encrypted session key\n") : _("%s encrypted data\n"), name);
    // The digest is checked even when the cipher is unknown, so both problems are logged before
    // the packet is given up.
    bool digest_ok = !md_check_algo(enc->s2k.hash_algo);
    if (!digest_ok)
      log_error(_("passphrase generated with unknown digest algorithm %d\n"), enc->s2k.hash_algo);
    // Set even if no key results below, so a failed or cancelled passphrase does not lead
    // handle_encrypted_packet to ask again under the old-message rules.
    c->session_key_state = 2;
    if (name && digest_ok && !opt.list_only) {
      if (opt.override_session_key) {
        c->dek = dek_alloc();
        if (parse_override_session_key(c->dek, opt.override_session_key)) free_dek(c);
      } else {
        c->dek = dek_from_passphrase(nullptr, 0, enc->cipher_algo, &enc->s2k, PASSPHRASE_ASK,
                                     nullptr, nullptr);
        if (c->dek) {
          c->dek->from_passphrase = 1;
          // With no encrypted session key in the packet, the passphrase key itself decrypts the
          // data. Otherwise it only unlocks the session key, which then replaces it in c->dek.
          if (!enc->seskey_len)
            c->dek->algo_noted = 1;
          else
            symkey_decrypt_seskey(c, enc);
        }
      }
    }
  }
  // Counts each of these packets, including those skipped because a key was already there, since
  // the number is reported as the count of passphrases.
  c->symkey_count++;
  free_packet(pkt);
  return FREED;
}

// ---- encrypted data ----

void print_recipient(const recipient_result* r) {
  public_key pk{};
  pk.pubkey_algo = static_cast<uint8_t>(r->pubkey_algo);
  // A zero return means the key was found, and only then can its size, creation date and user ID
  // be shown. Otherwise just the algorithm and key ID from the packet are printed.
  if (!getkey_find_pubkey(&pk, r->keyid)) {
    const char* algo = pubkey_algo_name(r->pubkey_algo);
    log_info(_("encrypted with %u-bit %s key, ID %s, created %s\n"), public_key_nbits(&pk),
             algo ? algo : "[?]", keystr(r->keyid), date_string_from_public_key(&pk));
    xptr<char> uid(getkey_uid_native_for_keyid(r->keyid));
    std::fprintf(log_get_stream(), "      \"%s\"\n", uid.get());
  } else {
    const char* algo = pubkey_algo_name(r->pubkey_algo);
    log_info(_("encrypted with %s key, ID %s\n"), algo ? algo : "[?]", keystr(r->keyid));
  }
  release_public_key_fields(&pk);
  // A missing secret key is reported on the status stream alone, while other errors are logged
  // too. A result of 0 adds nothing.
  if (r->result == ERR_SECRET_KEY_NOT_AVAILABLE) {
    char buf[20];
    std::snprintf(buf, sizeof buf, "%08lX%08lX", (unsigned long)r->keyid[0],
                  (unsigned long)r->keyid[1]);
    emit_status_text(STATUS_NO_SECKEY, buf);
  } else if (r->result) {
    log_info(_("public key decryption failed: %s\n"), error_code_text(r->result));
    char buf[50];
    std::snprintf(buf, sizeof buf, "pkdecrypt_failed %d", r->result);
    emit_status_text(STATUS_ERROR, buf);
  }
}

// Prints one half of the list: records with an error when failed is true, the successful ones when
// it is false. Calling it once with each value covers the list without repeats.
void print_recipient_list(const recipient_result* list, bool failed) {
  for (const recipient_result* r = list; r; r = r->next)
    if ((r->result != 0) == failed) print_recipient(r);
}

// The key of an old message that has no session-key packet.
DEK* passphrase_only_dek() {
  s2k_params s2k{};
  s2k.mode = S2K_MODE_SIMPLE;
  s2k.hash_algo = static_cast<uint8_t>(opt.s2k_digest_algo ? opt.s2k_digest_algo : DIGEST_ALGO_SHA1);
  int algo;
  // The choice falls in order on the configured cipher, then IDEA, then opt.s2k_cipher_algo when
  // IDEA cannot be used. With no options set this gives IDEA with MD5 if IDEA is present, and the
  // s2k cipher with SHA-1 if it is not.
  if (opt.def_cipher_algo) {
    algo = opt.def_cipher_algo;
    log_info(_("assuming %s encrypted data\n"), cipher_algo_name(algo) ? cipher_algo_name(algo) : "?");
  } else if (cipher_check_algo(CIPHER_ALGO_IDEA)) {
    algo = opt.s2k_cipher_algo;
    note_idea_missing(1);
    log_info(_("IDEA cipher unavailable, optimistically attempting to use %s instead\n"),
             cipher_algo_name(algo) ? cipher_algo_name(algo) : "?");
  } else {
    algo = CIPHER_ALGO_IDEA;
    if (!opt.s2k_digest_algo) s2k.hash_algo = DIGEST_ALGO_MD5;
    log_info(_("assuming %s encrypted data\n"), "IDEA");
  }
  DEK* dek = dek_from_passphrase(nullptr, 0, algo, &s2k, PASSPHRASE_ASK, nullptr, nullptr);
  // The prefix check bytes tell a wrong passphrase from a damaged message.
  if (dek) dek->algo_noted = dek->from_passphrase = 1;
  return dek;
}

// --show-session-key: the user asked for the key on the log and status
// streams. The text is built in the secure pool.
// CT: formatting time depends on the key length only.
void report_session_key(const DEK* dek) {
  // Two hex digits per key byte, plus 16 for the decimal algorithm number, the colon and the
  // terminating null. A 32-byte key gets 80 bytes.
  size_t size = 16 + 2 * static_cast<size_t>(dek->keylen);
  xptr<char> text(static_cast<char*>(xmalloc_secure(size)));
  int n = std::snprintf(text.get(), size, "%d:", dek->algo);
  // n always points at the terminating null of the text so far, so each "%02X" overwrites it and
  // writes a new one.
  for (int i = 0; i < dek->keylen; i++)
    n += std::snprintf(text.get() + n, size - static_cast<size_t>(n), "%02X", dek->key[i]);
  log_info("session key: `%s'\n", text.get());
  emit_status_text(STATUS_SESSION_KEY, text.get());
}

int handle_encrypted_packet(packet_context* c, packet* pkt) {
  encrypted* ed = pkt->pkt.encrypted;
  if (!opt.quiet) {
    if (c->symkey_count > 1)
      log_info(_("encrypted with %lu passphrases\n"), static_cast<unsigned long>(c->symkey_count));
    else if (c->symkey_count == 1)
      log_info(_("encrypted with 1 passphrase\n"));
    // Failed recipients are listed first, so the ones whose key worked end up next to the
    // decryption messages.
    print_recipient_list(c->recipients, true);
    print_recipient_list(c->recipients, false);
  }
  emit_status(STATUS_BEGIN_DECRYPTION);

  if (!opt.list_only) {
    int result = 0;
    // Taken before decrypt_data runs, so that a failure removes only the output written since this
    // point and leaves files from earlier messages alone.
    size_t written_mark = literal_output_count();
    if (too_deep(c)) {
      result = ERR_INVALID_PACKET;
    } else if (!c->dek && c->session_key_state) {
      // A session-key packet came but gave no key: no passphrase question.
      result = ERR_SECRET_KEY_NOT_AVAILABLE;
    } else {
      // Reached without a key only if no session-key packet was seen, so an override key has not
      // been parsed yet for this message.
      if (!c->dek && opt.override_session_key) {
        c->dek = dek_alloc();
        if ((result = parse_override_session_key(c->dek, opt.override_session_key))) free_dek(c);
      } else if (!c->dek) {
        c->dek = passphrase_only_dek();
      }
      // An override that fails to parse keeps its own error code. When passphrase_only_dek gives
      // no key, result is still 0 and becomes ERR_BAD_KEY.
      if (c->dek)
        result = decrypt_data(c, ed, c->dek);
      else if (!result)
        result = ERR_BAD_KEY;
    }
    // ERR_BAD_SIGNATURE here means that the integrity check failed. If ignore_mdc_error lets it
    // through, result stays nonzero, so STATUS_GOODMDC is withheld and the integrity warning is
    // logged unless no_mdc_warn is set.
    if (!result || (result == ERR_BAD_SIGNATURE && opt.ignore_mdc_error)) {
      emit_status(STATUS_DECRYPTION_OKAY);
      if (opt.verbose > 1) log_info(_("decryption okay\n"));
      if (!result && ed->mdc_method)
        emit_status(STATUS_GOODMDC);
      else if (!opt.no_mdc_warn)
        log_info(_("WARNING: message was not integrity protected\n"));
      if (opt.show_session_key && c->dek) report_session_key(c->dek);
    } else {
      // Plaintext written to files from a message that failed its check
      // must not be taken for the message: those files go.
      literal_output_remove_since(written_mark);
      if (result == ERR_BAD_SIGNATURE) {
        log_error(_("WARNING: encrypted message has been manipulated!\n"));
        emit_status(STATUS_BADMDC);
        emit_status(STATUS_DECRYPTION_FAILED);
      } else {
        emit_status(STATUS_DECRYPTION_FAILED);
        log_error(_("decryption failed: %s\n"), error_code_text(result));
      }
    }
  }
  // The key serves one encrypted packet only. A following one must bring its own session-key
  // packets, which is also why session_key_state is cleared below. report_session_key has to run
  // before this.
  free_dek(c);
  free_packet(pkt);
  c->session_key_state = 0;
  emit_status(STATUS_END_DECRYPTION);
  return FREED;
}

// ---- compressed and literal data ----

int handle_compressed_packet(packet_context* c, packet* pkt) {
  compressed* cd = pkt->pkt.compressed;
  int rc;
  // Algorithm 0 is refused here before any attempt to decompress.
  if (!cd->algorithm) {
    rc = ERR_UNKNOWN_COMPRESS_ALGORITHM;
  } else if (too_deep(c)) {
    rc = ERR_INVALID_PACKET;
  } else {
    // The nested stream must obey the same limits as this one, so the callback is chosen by the
    // mode flags. The context is also passed as the opaque argument and becomes the parent of the
    // nested context.
    compressed_callback cb = c->sigs_only      ? signatures_only_callback
                             : c->encrypt_only ? encryption_only_callback
                                               : nullptr;
    rc = process_compressed_packet(c, cd, cb, c);
  }
  if (rc) log_error("uncompressing failed: %s\n", error_code_text(rc));
  free_packet(pkt);
  c->session_key_state = 0;
  return FREED;
}

// Opens the digests of the data for the signatures the tree announces;
// sets *clearsig for clear-signed text.
void open_data_digests(packet_context* c, int* clearsig) {
  md_filter_release_context(&c->digests);
  c->digests.md = md_open(0, 0);
  // any records that a signature has announced a digest, only_md5 that the announcement was a
  // single MD5 one-pass packet, and stopped that a clear-sign header settled the matter.
  bool any = false, only_md5 = false, stopped = false;
  for (key_node* n = c->list; n && !stopped; n = n->next) {
    packet* p = n->pkt;
    if (p->pkttype == PKT_ONEPASS_SIG) {
      onepass_sig* ops = p->pkt.onepass_sig;
      if (ops->digest_algo) {
        md_enable(c->digests.md, ops->digest_algo);
        // The first one-pass packet with MD5 sets this, and a second one clears it because any is
        // already true. A signature class other than 0x01 clears it as well.
        only_md5 = !any && ops->digest_algo == DIGEST_ALGO_MD5;
        any = true;
      }
      if (ops->sig_class != 0x01) only_md5 = false;
    } else if (p->pkttype == PKT_CONTROL && p->pkt.control->control == CTRLPKT_CLEARSIGN_START) {
      control_packet* cp = p->pkt.control;
      // Byte 0 is the clear-sign flag and each later byte names a digest, so at least two bytes
      // are needed. Data of 1, 2, 8 sets *clearsig and enables digests 2 and 8.
      if (cp->datalen < 2) log_fatal("invalid control packet CTRLPKT_CLEARSIGN_START\n");
      for (uint32_t i = 1; i < cp->datalen; i++)
        md_enable(c->digests.md, static_cast<unsigned char>(cp->data[i]));
      *clearsig = cp->data[0] == 1;
      stopped = true;
    } else if (p->pkttype == PKT_SIGNATURE) {
      md_enable(c->digests.md, p->pkt.signature->digest_algo);
      any = true;
    }
  }
  // Data without announced signatures may be followed by an old-style one.
  if (!any && !stopped && !opt.skip_verify) {
    // Digests must be enabled before the data is hashed, and a signature that follows the data has
    // not been parsed yet, so these three are computed in advance.
    md_enable(c->digests.md, DIGEST_ALGO_RIPEMD160);
    md_enable(c->digests.md, DIGEST_ALGO_SHA1);
    md_enable(c->digests.md, DIGEST_ALGO_MD5);
  }
  if (only_md5 && opt.pgp2_compat && !opt.skip_verify)
    c->digests.md2 = md_open(DIGEST_ALGO_MD5, 0);
  if (opt.debug & DBG_HASHING_VALUE) {
    md_debug_start(c->digests.md, "verify");
    if (c->digests.md2) md_debug_start(c->digests.md2, "verify2");
  }
}

int handle_literal_packet(packet_context* c, packet* pkt) {
  plaintext* pt = pkt->pkt.plaintext;
  // The counter spans all contexts, so a literal inside a compressed or encrypted packet counts
  // together with one outside it. From the second on, data is refused unless
  // OPT_FLAG_ALLOW_MULTIPLE_MESSAGES is set.
  literal_count++;
  if (pt->namelen == 8 && !std::memcmp(pt->name, "_CONSOLE", 8))
    log_info(_("NOTE: sender requested \"for-your-eyes-only\"\n"));
  else if (opt.verbose)
    log_info(_("original file name='%.*s'\n"), pt->namelen, pt->name);

  int clearsig = 0;
  // Must come before write_literal_data, which is given c->digests, and it reads the signature
  // announcements already in the tree.
  open_data_digests(c, &clearsig);
  if (literal_count >= 2) log_info(_("WARNING: multiple plaintexts seen\n"));
  if (literal_count < 2 || (opt.flags & OPT_FLAG_ALLOW_MULTIPLE_MESSAGES)) {
    int rc;
    if (c->pipemode.op == 'B') {
      rc = write_literal_data(pt, &c->digests, 1, 0);
    } else {
      rc = write_literal_data(pt, &c->digests, c->sigs_only, clearsig);
      // Without an output file the data is still hashed for its signature.
      if (rc == ERR_FILE_CREATE && !c->sigs_only) rc = write_literal_data(pt, &c->digests, 1, clearsig);
    }
    if (rc) log_error("handle plaintext failed: %s\n", error_code_text(rc));
  } else {
    emit_status_text(STATUS_ERROR, "proc_pkt.plaintext 89_BAD_DATA");
    log_inc_error_count();
    log_error("handle plaintext failed: %s\n", error_code_text(ERR_UNEXPECTED_DATA));
  }
  free_packet(pkt);
  c->session_key_state = 0;
  // Stands in the tree for the freed literal packet. For a literal followed by a signature the
  // tree is mark, signature; proc_tree skips the mark and finds the signature as root.
  append_to_tree(c, new_control_packet(CTRLPKT_PLAINTEXT_MARK, nullptr, 0));
  return FREED;
}

int handle_control_packet(packet_context* c, packet* pkt) {
  control_packet* cp = pkt->pkt.control;
  if (cp->control == CTRLPKT_CLEARSIGN_START) {
    // A clear-signed text starts a new message, so the old tree is processed first and this packet
    // becomes the root that proc_tree recognises.
    flush_tree(c);
    append_to_tree(c, pkt);
    return TAKEN;
  }
  if (cp->control == CTRLPKT_PIPEMODE) {
    // Byte 0 is the step (1 begin, 2 data, 3 end) and byte 1 is the operation stored at begin.
    if (cp->datalen < 2) log_fatal("invalid pipemode control packet length\n");
    switch (cp->data[0]) {
      case 1:
        if (c->pipemode.op) log_bug("pipemode begin\n");
        // Packets before the stream are a message of their own.
        flush_tree(c);
        // Has to follow the flush, because release_list sets pipemode.op back to 0.
        c->pipemode.op = static_cast<unsigned char>(cp->data[1]);
        break;
      case 2:
        if (c->pipemode.op != 'B') log_bug("pipemode data\n");
        break;
      case 3:
        if (c->pipemode.op != 'B') log_bug("pipemode end\n");
        flush_tree(c);
        // Set after the flush, since release_list would clear it. run_packet_loop tests it after
        // the dispatch and leaves the loop.
        c->pipemode.stop = 1;
        break;
      default:
        log_fatal("invalid pipemode control packet code\n");
    }
    return NOT_TAKEN;
  }
  append_to_tree(c, pkt);
  return TAKEN;
}

// ---- the trees ----

void check_signatures(packet_context* c, key_node* root, bool only_root) {
  // Nodes that are not signatures are passed over, so with only_root the walk ends after the first
  // signature found from root onward.
  for (key_node* n = root; n; n = n->next) {
    if (n->pkt->pkttype != PKT_SIGNATURE) continue;
    // The report is the check's own; its result does not steer processing.
    (void)check_and_report_signature(c, n);
    if (only_root) break;
  }
}

// Hashes the data a detached signature covers; false (logged) on failure.
bool hash_detached_data(packet_context* c, int textmode) {
  // In signatures-only mode the caller has supplied the data files. Otherwise the user is asked,
  // with the name of the signature input as a hint.
  int rc = c->sigs_only
               ? hash_signed_data_files(c->digests.md, c->digests.md2, c->signed_data,
                                        c->sig_filename, textmode)
               : ask_detached_data_file(c->digests.md, c->digests.md2,
                                        iobuf_get_real_filename(c->input), textmode);
  if (rc) log_error("can't hash datafile: %s\n", error_code_text(rc));
  return !rc;
}

void proc_signature_tree(packet_context* c, key_node* node) {
  signature* root = node->pkt->pkt.signature;
  // A detached signature is hashed with the root's digest and text mode alone, so signatures that
  // differ in class or digest cannot share that hash. One mismatch is enough to limit checking to
  // the first.
  bool same = true;
  for (key_node* n = node->next; n; n = n->next)
    if (n->pkt->pkttype == PKT_SIGNATURE &&
        (n->pkt->pkt.signature->sig_class != root->sig_class ||
         n->pkt->pkt.signature->digest_algo != root->digest_algo))
      same = false;
  if (!same) log_info(_("WARNING: multiple signatures detected.  Only the first will be checked.\n"));

  // Classes 0x00 and 0x01 sign a document, binary and text. Higher classes such as 0x10 go
  // straight to the check without any data being hashed here.
  if (root->sig_class > 0x01) {
    log_info(_("standalone signature of class 0x%02x\n"), root->sig_class);
  } else if (c->have_data) {
    // The caller named separate data files, yet the message carried its own data, so the two do
    // not belong together.
    if (c->signed_data) {
      log_error(_("not a detached signature\n"));
      return;
    }
    if (c->pipemode.op != 'B' && !opt.quiet) log_info(_("old style (PGP 2.x) signature\n"));
  } else {
    // No literal was seen, so the signature is detached and its digest must be opened here. With
    // literal data, the digests opened by handle_literal_packet are used as they are.
    md_filter_release_context(&c->digests);
    c->digests.md = md_open(root->digest_algo, 0);
    if (opt.pgp2_compat) {
      if (root->digest_algo == DIGEST_ALGO_MD5 && root->pubkey_algo >= 1 && root->pubkey_algo <= 3)
        c->digests.md2 = md_open(DIGEST_ALGO_MD5, 0);
      else if (root->sig_class == 0x01 && root->pubkey_algo == 17 &&
               root->digest_algo == DIGEST_ALGO_SHA1)
        c->digests.md2 = md_open(root->digest_algo, 0);
    }
    if (opt.debug & DBG_HASHING_VALUE) {
      md_debug_start(c->digests.md, "verify");
      if (c->digests.md2) md_debug_start(c->digests.md2, "verify2");
    }
    if (!hash_detached_data(c, root->sig_class == 0x01)) return;
  }
  check_signatures(c, node, !same);
}

void proc_tree(packet_context* c, key_node* node) {
  // Listing modes do no work here, but flush_tree still releases the tree afterwards.
  if (opt.list_packets || opt.list_only || !node) return;
  // Leading marks mean that data came before the signature. A tree of nothing but marks is
  // unsigned data, and processing ends without a message.
  while (node && node->pkt->pkttype == PKT_CONTROL &&
         node->pkt->pkt.control->control == CTRLPKT_PLAINTEXT_MARK)
    node = node->next;
  if (!node) return;
  c->trust_letter = ' ';
  switch (node->pkt->pkttype) {
    case PKT_PUBLIC_KEY:
    case PKT_PUBLIC_SUBKEY:
    case PKT_SECRET_KEY:
      // Merging works from a primary key, so a subkey that ended up as root is only listed.
      if (node->pkt->pkttype != PKT_PUBLIC_SUBKEY) getkey_merge_keyblock_selfsigs(node);
      print_node_listing(c, node);
      return;
    case PKT_ONEPASS_SIG:
      if (c->have_data) {
        if (c->signed_data) {
          log_error(_("not a detached signature\n"));
          return;
        }
      } else {
        md_filter_release_context(&c->digests);
        // One-pass packets without literal data point to a detached signature. Every digest named
        // by a signature in the tree is enabled first, so that a single pass over the data serves
        // them all.
        c->digests.md = md_open(0, 0);
        for (key_node* n = node; n; n = n->next)
          if (n->pkt->pkttype == PKT_SIGNATURE)
            md_enable(c->digests.md, n->pkt->pkt.signature->digest_algo);
        if (!hash_detached_data(c, 0)) return;
      }
      check_signatures(c, node, false);
      return;
    case PKT_CONTROL:
      if (node->pkt->pkt.control->control == CTRLPKT_CLEARSIGN_START) {
        if (!c->have_data)
          log_error("cleartext signature without data\n");
        else if (c->signed_data)
          log_error(_("not a detached signature\n"));
        else
          check_signatures(c, node, false);
        return;
      }
      break;
    case PKT_SIGNATURE:
      proc_signature_tree(c, node);
      return;
    default:
      break;
  }
  // Dumps the whole tree, marks included, and then below it the part starting at the node that was
  // rejected.
  key_node_dump(c->list);
  log_error(_("invalid root packet detected in proc_tree()\n"));
  key_node_dump(node);
}

// ---- the loop ----

int dispatch(packet_context* c, packet* pkt, bool* unexpected) {
  int type = pkt->pkttype;
  // Listing still opens packets that can hide others and reads the session keys needed for that.
  // The rest get NOT_TAKEN and are freed by the loop.
  if (opt.list_packets) {
    switch (type) {
      case PKT_PUBKEY_ENC: return handle_pubkey_enc_packet(c, pkt);
      case PKT_SYMKEY_ENC: return handle_symkey_enc_packet(c, pkt);
      case PKT_COMPRESSED: return handle_compressed_packet(c, pkt);
      case PKT_ENCRYPTED:
      case PKT_ENCRYPTED_MDC: return handle_encrypted_packet(c, pkt);
      default: return NOT_TAKEN;
    }
  }
  // Key material has no place in either restricted mode. Primary keys and user IDs leave the
  // switch with break and end the loop as unexpected, whereas subkeys and trust packets are
  // dropped and reading goes on.
  bool restricted = c->sigs_only || c->encrypt_only;
  switch (type) {
    case PKT_PUBKEY_ENC:
    case PKT_SYMKEY_ENC:
    case PKT_ENCRYPTED:
    case PKT_ENCRYPTED_MDC:
      // Encryption packets are unexpected only in signatures-only mode; encrypt_only lets them
      // pass.
      if (c->sigs_only) break;
      if (type == PKT_PUBKEY_ENC) return handle_pubkey_enc_packet(c, pkt);
      if (type == PKT_SYMKEY_ENC) return handle_symkey_enc_packet(c, pkt);
      return handle_encrypted_packet(c, pkt);
    case PKT_SIGNATURE: return add_signature(c, pkt);
    case PKT_ONEPASS_SIG:
      append_to_tree(c, pkt);
      return TAKEN;
    case PKT_SECRET_KEY:
    case PKT_PUBLIC_KEY:
      if (restricted) break;
      return new_key_tree(c, pkt);
    case PKT_SECRET_SUBKEY:
    case PKT_PUBLIC_SUBKEY:
      if (restricted) return NOT_TAKEN;
      return join_tree(c, pkt, "subkey w/o mainkey\n");
    case PKT_COMPRESSED: return handle_compressed_packet(c, pkt);
    case PKT_PLAINTEXT: return handle_literal_packet(c, pkt);
    case PKT_TRUST:
      if (restricted) return NOT_TAKEN;
      return join_tree(c, pkt, "ring trust w/o key\n");
    case PKT_USER_ID:
      if (restricted) break;
      return join_tree(c, pkt, "orphaned user ID\n");
    case PKT_CONTROL: return handle_control_packet(c, pkt);
    default: return NOT_TAKEN;
  }
  *unexpected = true;
  return NOT_TAKEN;
}

packet* new_packet_record() {
  auto* p = static_cast<packet*>(xmalloc(sizeof(packet)));
  init_packet(p);
  return p;
}

int run_packet_loop(packet_context* c, iobuf* a) {
  // One record is reused for successive packets and replaced only when the tree keeps it.
  packet_ptr pkt(new_packet_record());
  c->input = a;
  int rc = 0;
  bool any = false;
  for (;;) {
    int r = parse_next_packet(a, pkt.get());
    // The parser returns -1 at the end of input, 0 for a packet and other values for errors.
    // Reaching the end before anything else makes the result -1.
    if (r == -1) {
      if (!any) {
        emit_status_text(STATUS_NODATA, "2");
        rc = -1;
      }
      break;
    }
    any = true;
    if (r) {
      free_packet(pkt.get());
      // An invalid packet ends the loop with rc still 0, unless list_packets is 2. Other parse
      // errors skip just the one packet.
      if (r == ERR_INVALID_PACKET && opt.list_packets != 2) {
        emit_status_text(STATUS_NODATA, "3");
        break;
      }
      continue;
    }
    // Saved before dispatch, which may free the packet or give the record away.
    int type = pkt->pkttype;
    bool unexpected = false;
    int taken = dispatch(c, pkt.get(), &unexpected);
    if (unexpected) {
      emit_status_text(STATUS_UNEXPECTED, "0");
      rc = ERR_UNEXPECTED_DATA;
      free_packet(pkt.get());
      break;
    }
    // Tells whether the last packet, leaving out signatures and MDC packets, was literal data. For
    // one-pass, literal, signature it goes 0, 1, 1, so the final flush knows the data was hashed.
    // It is set after dispatch because a flush in there still needs the old value.
    if (type != PKT_SIGNATURE && type != PKT_MDC) c->have_data = type == PKT_PLAINTEXT;
    if (taken == TAKEN) {
      (void)pkt.release();  // a node of the tree owns the record now
      pkt.reset(new_packet_record());
    } else if (taken == NOT_TAKEN) {
      free_packet(pkt.get());
    }
    if (c->pipemode.stop) break;
  }
  // A flush frees c->dek through release_list; without a tree it has to be freed here.
  if (c->list)
    flush_tree(c);
  else
    free_dek(c);
  // The digests must outlive the flush above, which checks signatures against them.
  md_filter_release_context(&c->digests);
  return rc;
}

// A fresh context under `parent`, freed with everything it holds.
struct context_closer {
  // Runs on every way out of the entry points. signed_data, sig_filename and parent are borrowed
  // pointers and are not freed.
  void operator()(packet_context* c) const {
    release_list(c);
    md_filter_release_context(&c->digests);
    xfree(c);
  }
};
using context_ptr = std::unique_ptr<packet_context, context_closer>;

context_ptr new_context(packet_context* parent) {
  // Zeroed memory is the valid starting state: no tree, no key, no restrictions and nothing seen.
  context_ptr c(static_cast<packet_context*>(xcalloc(1, sizeof(packet_context))));
  c->parent = parent;
  return c;
}

}  // namespace

// Returns -1 if the input held no packets and ERR_UNEXPECTED_DATA if the loop stopped on an
// unexpected one, otherwise 0. Failed decryption or signature checks are reported by the handlers
// and do not change this value.
int process_packets(packet_context* parent, iobuf* a) {
  context_ptr c = new_context(parent);
  return run_packet_loop(c.get(), a);
}

int process_signatures_only(packet_context* parent, iobuf* a, string_list* signed_data,
                            const char* sig_filename) {
  context_ptr c = new_context(parent);
  c->sigs_only = 1;
  c->signed_data = signed_data;
  c->sig_filename = sig_filename;
  int rc = run_packet_loop(c.get(), a);
  // An error from the loop takes precedence, so a missing signature is reported only when the
  // stream was otherwise accepted.
  if (!rc && !c->signature_seen) {
    emit_status_text(STATUS_NODATA, "4");
    log_error(_("no signature found\n"));
    return ERR_NO_DATA;
  }
  // A signature may sit inside a compressed packet, where only the nested context sees it. Passing
  // the flag up keeps the outer call from reporting that no signature was found.
  if (c->signature_seen && parent) parent->signature_seen = 1;
  return rc;
}

int process_encryption_only(packet_context* parent, iobuf* a) {
  context_ptr c = new_context(parent);
  c->encrypt_only = 1;
  return run_packet_loop(c.get(), a);
}

// opaque is the enclosing context, whose signed_data and sig_filename are handed on so that the
// nested stream is checked against the same files.
int signatures_only_callback(iobuf* a, void* opaque) {
  auto* c = static_cast<packet_context*>(opaque);
  return process_signatures_only(c, a, c->signed_data, c->sig_filename);
}

int encryption_only_callback(iobuf* a, void* opaque) {
  return process_encryption_only(static_cast<packet_context*>(opaque), a);
}

// literal_count outlives each context, so it has to be reset before an independent message, or
// that message's first literal would count as an extra one.
void reset_literal_count() { literal_count = 0; }

}  // namespace ovk
