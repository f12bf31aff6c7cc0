// Import: the driver, the block reader, the checks of an arriving public
// key block, the secret-key and revocation paths and the statistics.
#include "keymgmt/import.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "crypto/pubkey.h"
#include "frontend/services.h"
#include "keymgmt/key-summary.h"
#include "openpgp/armor.h"
#include "openpgp/free-packet.h"
#include "openpgp/getkey-name.h"
#include "openpgp/getkey.h"
#include "openpgp/keydb.h"
#include "openpgp/keyid.h"
#include "openpgp/parse-packet.h"
#include "openpgp/selfsig.h"
#include "openpgp/sigcheck.h"
#include "openpgp/trustdb-validate.h"
#include "openpgp/trustdb.h"
#include "runtime/convert.h"
#include "runtime/errors.h"
#include "runtime/fileutil.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"
#include "runtime/ttyio.h"

namespace ovk {

namespace {

// Caller flag bits of the arriving block's nodes.
constexpr int NODE_VALID = 0x01;
// Put on signatures that check_self_sigs found bad, misplaced or superseded. Nothing is removed at
// that point; delete_invalid_parts acts on the mark. Both bits live in user_flag, so
// key_node_clear_flags has to run before the checks and not between them and the deletion.
constexpr int NODE_DROP = 0x04;

// Rows without a description are second names for bits listed above, or names that carry no bit
// and so change nothing. import-minimal sets the clean bit as well, because the minimal bit is
// only looked at where cleaning is on. The row with the null name ends the table.
const suboption import_option_table[] = {
    {"import-local-sigs", IMPORT_LOCAL_SIGS, nullptr,
     N_("import signatures that are marked as local-only")},
    {"repair-pks-subkey-bug", IMPORT_REPAIR_PKS_SUBKEY_BUG, nullptr,
     N_("repair damage from the pks keyserver during import")},
    {"fast-import", IMPORT_FAST, nullptr, N_("do not update the trustdb after import")},
    {"convert-sk-to-pk", IMPORT_SK2PK, nullptr,
     N_("create a public key when importing a secret key")},
    {"merge-only", IMPORT_MERGE_ONLY, nullptr, N_("only accept updates to existing keys")},
    {"import-clean", IMPORT_CLEAN, nullptr, N_("remove unusable parts from key after import")},
    {"import-minimal", IMPORT_CLEAN | IMPORT_MINIMAL, nullptr,
     N_("remove as much as possible from key after import")},
    {"allow-local-sigs", IMPORT_LOCAL_SIGS, nullptr, nullptr},
    {"repair-hkp-subkey-bug", IMPORT_REPAIR_PKS_SUBKEY_BUG, nullptr, nullptr},
    {"import-unusable-sigs", 0, nullptr, nullptr},
    {"import-clean-sigs", 0, nullptr, nullptr},
    {"import-clean-uids", 0, nullptr, nullptr},
    {nullptr, 0, nullptr, nullptr},
};

// ---- the block reader ----

// What decompression has yielded for the block being read; shared by the
// reader and every inflater it pushed, which may outlive the reader.
struct inflate_meter {
  // One reference for the reader, one for the level marker and one for each inflater; whoever
  // drops the last one frees the meter.
  int refs;
  // The stream the reader takes packets from. An inflater compares the filter context found here
  // with its own to learn whether it is the innermost.
  iobuf* head;
  // Starts again at 0 with each read_block call, so the limit applies per block and not to the
  // whole stream.
  uint64_t total;
  // Stays set once the limit is passed, so later reads on the same stream fail too.
  bool exceeded;
  // The nesting level of the bytes the reader takes next: set by whichever
  // filter last filled them, 0 for the bytes below every inflater (the
  // chain pops an ended inflater early, so it cannot be counted instead).
  int level;
};

void meter_release(inflate_meter* m) {
  if (m && !--m->refs) xfree(m);
}

// Joins the state compress_filter works on with the meter to charge and the nesting level, which
// is fixed when the inflater is pushed.
struct inflate_context {
  compress_context zfx;
  inflate_meter* meter;
  int level;
};

// Passes the input through and marks its bytes as level 0.
int level_marker_filter(void* opaque, int control, iobuf* chain, unsigned char* buf,
                        size_t* length) {
  auto* m = static_cast<inflate_meter*>(opaque);
  switch (control) {
    case IOBUFCTRL_UNDERFLOW: {
      int n = iobuf_read(chain, buf, static_cast<unsigned>(*length));
      // An inflater above reads through this filter and writes its own level afterwards, so the 0
      // only lasts while the reader takes bytes straight from the input.
      m->level = 0;
      if (n <= 0) {
        *length = 0;
        return -1;
      }
      *length = static_cast<size_t>(n);
      return 0;
    }
    case IOBUFCTRL_FREE:
      meter_release(m);
      return 0;
    case IOBUFCTRL_DESCRIBE:
      iobuf_describe_as(buf, "import_level_filter");
      return 0;
    default:
      return 0;
  }
}

// Decompresses through compress_filter and keeps the meter current: it notes the nesting level of
// the bytes it delivers and, as the innermost filter, charges them against the size limit. A small
// input can expand enormously, so the limit is applied chunk by chunk while inflating, before the
// packets are built up in memory.
int import_inflate_filter(void* opaque, int control, iobuf* chain, unsigned char* buf,
                          size_t* length) {
  auto* ctx = static_cast<inflate_context*>(opaque);
  if (control == IOBUFCTRL_DESCRIBE) {
    iobuf_describe_as(buf, "import_inflate_filter");
    return 0;
  }
  inflate_meter* m = ctx->meter;
  // The meter is shared, so once the limit is passed no inflater on this stream delivers anything
  // more.
  if (control == IOBUFCTRL_UNDERFLOW && m->exceeded) {
    *length = 0;
    return ERR_INVALID_PACKET;
  }
  int rc = compress_filter(&ctx->zfx, control, chain, buf, length);
  // Comes after compress_filter because that call pulls from the filters below, which write their
  // own level first. The last chunk may arrive together with -1, so its bytes count as well.
  if (control == IOBUFCTRL_UNDERFLOW && (!rc || rc == -1) && *length) m->level = ctx->level;
  if (control == IOBUFCTRL_UNDERFLOW && (!rc || rc == -1) && m->head->filter_ctx == ctx) {
    // Only the innermost level's bytes are packets; outer levels feed it.
    m->total += *length;
    if (m->total > IMPORT_MAX_DECOMPRESSED) {
      log_error(_("key block expands to more than %llu MiB - import stopped\n"),
                static_cast<unsigned long long>(IMPORT_MAX_DECOMPRESSED >> 20));
      m->exceeded = true;
      *length = 0;
      return ERR_INVALID_PACKET;
    }
  }
  // Gives back the reference read_block took for this inflater; `m` was read from the context
  // before compress_filter handled the same request.
  if (control == IOBUFCTRL_FREE) meter_release(m);
  return rc;
}

// Packets that belong in a key block; anything else would carry a stream
// reference or could not be written back.
bool key_block_packet(int type) {
  // Primary keys are not in the list because read_block deals with them before it asks.
  switch (type) {
    case PKT_SIGNATURE:
    case PKT_USER_ID:
    case PKT_ATTRIBUTE:
    case PKT_PUBLIC_SUBKEY:
    case PKT_SECRET_SUBKEY:
    case PKT_COMMENT:
    case PKT_OLD_COMMENT:
      return true;
    default:
      return false;
  }
}

}  // namespace

// What has to survive from one read_block call to the next on the same stream. A state must not be
// shared between streams: the marker is pushed only once, and the held-back key belongs to the
// input it was read from.
struct read_block_state {
  packet* pending;  // a key packet held back for the next block
  inflate_meter* meter;
  bool marked;      // the level marker is on the input
};

read_block_state* read_block_state_new() {
  auto* st = static_cast<read_block_state*>(xcalloc(1, sizeof(read_block_state)));
  st->meter = static_cast<inflate_meter*>(xcalloc(1, sizeof(inflate_meter)));
  // The reader's own reference. The zeroed memory already stands for no pending packet and no
  // marker.
  st->meter->refs = 1;
  return st;
}

// A key packet is still held back when the import loop stops early, and it is freed here. The
// meter can live on, because filters still on the stream keep references to it.
void read_block_state_free(read_block_state* st) {
  if (!st) return;
  if (st->pending) packet_deleter()(st->pending);
  meter_release(st->meter);
  xfree(st);
}

// Collects packets until the next primary key or the end of the input. Returns 0 with a block the
// caller owns, -1 when the input has ended and nothing was collected, and another code on failure,
// in which case the partly built block is released.
int read_block(iobuf* a, read_block_state* st, key_node** ret_root) {
  *ret_root = nullptr;
  inflate_meter* meter = st->meter;
  meter->head = a;
  meter->total = 0;
  if (!st->marked) {
    // Taken for the marker, which drops it on IOBUFCTRL_FREE. The marker goes on before any
    // inflater, so it lies beneath them all.
    meter->refs++;
    if (int rc = iobuf_push_filter2(a, level_marker_filter, meter, 0)) {
      log_error("read_block: read error: %s\n", error_code_text(rc));
      return ERR_INVALID_KEYRING;
    }
    st->marked = true;
  }
  kbnode_ptr root;
  bool in_key = false;
  // The key that ended the block before is the root of this one.
  if (st->pending) {
    root.reset(key_node_new(st->pending));
    st->pending = nullptr;
    in_key = true;
  }
  for (;;) {
    auto* raw = static_cast<packet*>(xmalloc(sizeof(packet)));
    init_packet(raw);
    packet_ptr pkt(raw);
    int rc = parse_next_packet(a, raw);
    // Looked at before `rc`, because the parser may report the cut-off stream as a plain end or as
    // some other error.
    if (meter->exceeded) return ERR_INVALID_KEYRING;
    if (rc == -1) break;
    // The packet is freed with `pkt` and reading goes on, so one unknown packet does not cost the
    // whole block.
    if (rc == ERR_UNKNOWN_PACKET_TYPE) continue;
    if (rc) {
      log_error("read_block: read error: %s\n", error_code_text(rc));
      return ERR_INVALID_KEYRING;
    }
    int type = raw->pkttype;
    // A key revocation ahead of any key is a certificate on its own. It goes back as a block of
    // one node, which import_stream passes to import_revocation.
    if (!in_key && type == PKT_SIGNATURE && raw->pkt.signature->sig_class == 0x20) {
      *ret_root = key_node_new(pkt.release());
      return 0;
    }
    if (type == PKT_COMPRESSED) {
      compressed* cd = raw->pkt.compressed;
      cd->source = nullptr;  // its body is read right here, through the inflater
      if (compress_algo_test(cd->algorithm)) return ERR_UNKNOWN_COMPRESS_ALGORITHM;
      // Without compression the inner packets simply follow in the same stream, so no inflater is
      // needed.
      if (cd->algorithm == COMPRESS_ALGO_NONE) continue;
      // Built on the level of the bytes this packet came from: a compressed packet at level 0 gets
      // level 1, and one found inside it gets level 2.
      int level = meter->level + 1;
      if (level > IMPORT_MAX_COMPRESS_NESTING) {
        log_error(_("compressed packets nested more than %d deep - import stopped\n"),
                  IMPORT_MAX_COMPRESS_NESTING);
        return ERR_INVALID_KEYRING;
      }
      auto* ctx = static_cast<inflate_context*>(xcalloc(1, sizeof(inflate_context)));
      ctx->zfx.algo = cd->algorithm;
      ctx->meter = meter;
      ctx->level = level;
      meter->level = level;
      meter->refs++;
      if ((rc = iobuf_push_filter2(a, import_inflate_filter, ctx, 1))) {
        log_error("read_block: read error: %s\n", error_code_text(rc));
        return ERR_INVALID_KEYRING;
      }
      continue;
    }
    if (type == PKT_PUBLIC_KEY || type == PKT_SECRET_KEY) {
      // A second primary key ends the block. It has already been taken from the stream, so it is
      // kept for the next call.
      if (in_key) {
        st->pending = pkt.release();
        *ret_root = root.release();
        return 0;
      }
      root.reset(key_node_new(pkt.release()));
      in_key = true;
      continue;
    }
    // Drops trust packets, anything ahead of the first key and packet types that key_block_packet
    // does not list; `pkt` frees them.
    if (type == PKT_TRUST || !in_key || !key_block_packet(type)) continue;
    key_node_append(root.get(), key_node_new(pkt.release()));
  }
  // The last block of the input is returned with 0 first; the call after it finds nothing and
  // gives -1.
  if (!root) return -1;
  *ret_root = root.release();
  return 0;
}

// ---- statistics and options ----

import_stats* import_stats_new() {
  return static_cast<import_stats*>(xcalloc(1, sizeof(import_stats)));
}

void import_stats_free(import_stats* stats) { xfree(stats); }

// Writes the counters to the log, leaving out lines that would show 0 apart from the total, and
// then once more as a single status line. Quiet mode silences only the log part.
void import_stats_print(const import_stats* s) {
  if (!opt.quiet) {
    log_info(_("Total number processed: %lu\n"), static_cast<unsigned long>(s->processed));
    auto line = [](uint32_t n, const char* text) {
      if (n) log_info(text, static_cast<unsigned long>(n));
    };
    line(s->skipped_new, _("      skipped new keys: %lu\n"));
    line(s->without_user_id, _("          w/o user IDs: %lu\n"));
    if (s->imported || s->imported_rsa) {
      // The message before the RSA count has no newline, so the rest of the line is written
      // straight to the log's stream.
      FILE* fp = log_get_stream();
      log_info(_("              imported: %lu"), static_cast<unsigned long>(s->imported));
      if (s->imported_rsa) std::fprintf(fp, "  (RSA: %lu)", static_cast<unsigned long>(s->imported_rsa));
      std::fputc('\n', fp);
    }
    line(s->unchanged, _("             unchanged: %lu\n"));
    line(s->new_user_ids, _("          new user IDs: %lu\n"));
    line(s->new_subkeys, _("           new subkeys: %lu\n"));
    line(s->new_signatures, _("        new signatures: %lu\n"));
    line(s->new_revocations, _("   new key revocations: %lu\n"));
    line(s->secret_read, _("      secret keys read: %lu\n"));
    line(s->secret_imported, _("  secret keys imported: %lu\n"));
    line(s->secret_unchanged, _(" secret keys unchanged: %lu\n"));
    line(s->not_imported, _("          not imported: %lu\n"));
    line(s->signatures_cleaned, _("    signatures cleaned: %lu\n"));
    line(s->user_ids_cleaned, _("      user IDs cleaned: %lu\n"));
  }
  if (status_enabled()) {
    // Fourteen 32-bit counters of at most 10 digits, each with one separator, and the terminator:
    // 14 * 11 + 1 = 155 bytes.
    char buf[14 * 11 + 1];
    // Whoever reads the status line goes by position, so this order has to stay. The two counters
    // for cleaned parts appear only in the log.
    std::snprintf(buf, sizeof buf, "%u %u %u %u %u %u %u %u %u %u %u %u %u %u", s->processed,
                  s->without_user_id, s->imported, s->imported_rsa, s->unchanged,
                  s->new_user_ids, s->new_subkeys, s->new_signatures, s->new_revocations,
                  s->secret_read, s->secret_imported, s->secret_unchanged, s->skipped_new,
                  s->not_imported);
    emit_status_text(STATUS_IMPORT_RES, buf);
  }
}

int import_options_parse(char* text, uint32_t* options, int noisy) {
  return parse_suboption_list(text, options, import_option_table, noisy);
}

// Callers give either the public or the secret key and pass null for the other; the public one is
// used when it is there. `reason` is one IMPORT_OK code or several of its bits together.
void emit_import_ok(public_key* pk, secret_key* sk, int reason) {
  if (!status_enabled()) return;
  unsigned char fpr[MAX_FINGERPRINT_LEN];
  size_t n = 0;
  if (pk)
    fingerprint_from_public_key(pk, fpr, &n);
  else
    fingerprint_from_secret_key(sk, fpr, &n);
  // The longest int takes 11 characters with its sign, so the 16 bytes also cover the blank. Two
  // digits per fingerprint byte and the terminator follow.
  char buf[16 + 2 * MAX_FINGERPRINT_LEN + 1];
  int len = std::snprintf(buf, sizeof buf, "%d ", reason);
  bin2hex(fpr, n, buf + len);
  emit_status_text(STATUS_IMPORT_OK, buf);
}

// Finds the block by fingerprint and not by key ID, so another key with the same ID cannot be
// picked. On success the caller owns the block and the handle, which stays on the found block for
// keydb_update_found_keyblock. On failure both results are null and the reason has been logged.
int import_read_stored_block(public_key* pk, const uint32_t* kid, keydb_handle** ret_hd,
                             key_node** ret_block) {
  *ret_hd = nullptr;
  *ret_block = nullptr;
  // Zeroed, so a fingerprint shorter than 20 bytes is searched for with zeros behind it.
  uint8_t fpr[20] = {0};
  fingerprint_from_public_key(pk, fpr, nullptr);
  keydb_handle_ptr hd(keydb_handle_new(0));
  if (!hd) return ERR_GENERAL;
  int rc = keydb_search_fingerprint(hd.get(), fpr);
  if (rc) {
    log_error(_("key %s: can't locate original keyblock: %s\n"), keystr(kid), error_code_text(rc));
    return rc;
  }
  key_node* raw = nullptr;
  rc = keydb_get_keyblock(hd.get(), &raw);
  kbnode_ptr block(raw);
  if (rc) {
    log_error(_("key %s: can't read original keyblock: %s\n"), keystr(kid), error_code_text(rc));
    return rc;
  }
  *ret_hd = hd.release();
  *ret_block = block.release();
  return 0;
}

namespace {

// The first user ID of a block in the native character set (xfree).
char* first_uid_native(key_node* kb) {
  key_node* u = key_node_find(kb, PKT_USER_ID);
  // An allocated empty string, so callers can free the result the same way in both cases.
  if (!u) return xstrdup("");
  return utf8_to_native(u->pkt->pkt.user_id->name, u->pkt->pkt.user_id->len, 0);
}

char* uid_native(const user_id* uid) { return utf8_to_native(uid->name, uid->len, 0); }

// OpenPGP gives RSA the algorithm numbers 1 to 3.
bool is_rsa(int algo) { return algo >= 1 && algo <= 3; }

bool issued_by(const signature* sig, const uint32_t* kid) {
  return sig->keyid[0] == kid[0] && sig->keyid[1] == kid[1];
}

bool is_subkey(const key_node* n) {
  return n->pkt->pkttype == PKT_PUBLIC_SUBKEY || n->pkt->pkttype == PKT_SECRET_SUBKEY;
}

// Marks `n` and the nodes after it up to the next user ID or subkey deleted.
void delete_run(key_node* n, bool stop_at_non_sig) {
  // The nodes are only marked and stay linked, so the caller's loop can go on from `n`;
  // key_node_commit removes them later.
  key_node_mark_deleted(n);
  for (key_node* m = n->next; m; m = m->next) {
    int t = m->pkt->pkttype;
    if (t == PKT_USER_ID || is_subkey(m) || t == PKT_PUBLIC_KEY || t == PKT_SECRET_KEY) break;
    // Behind a subkey only the signatures that follow directly are marked. Behind a user ID
    // everything up to the next boundary goes, comments included.
    if (stop_at_non_sig && t != PKT_SIGNATURE) break;
    key_node_mark_deleted(m);
  }
}

// Step 8 of the checks: a binding that the pks keyserver moved behind the
// last of several subkeys goes back behind the first.
void repair_pks_subkey_bug(key_node* kb, const uint32_t* kid) {
  key_node* first_sub = nullptr;
  key_node* last = nullptr;
  int run = 0;
  for (key_node* n = kb; n; n = n->next) {
    // The last node is set apart before `run` is touched, so `run` holds the number of subkeys
    // standing directly in front of it.
    if (!n->next) {
      last = n;
      break;
    }
    if (n->pkt->pkttype == PKT_PUBLIC_SUBKEY) {
      if (!first_sub) first_sub = n;
      run++;
    } else {
      run = 0;
    }
  }
  // The damage looks like K1 K2 B, a binding at the very end behind two or more subkeys in a row.
  // A single subkey ahead of it is the normal order and is left alone.
  if (!last || last->pkt->pkttype != PKT_SIGNATURE ||
      last->pkt->pkt.signature->sig_class != 0x18 || run < 2 || !first_sub)
    return;
  // Moved first and checked second, because a binding is checked for the subkey it follows. K1 K2
  // B becomes K1 B K2.
  key_node_move(&kb, last, first_sub);
  if (!sigcheck_key_signature(kb, last, nullptr)) {
    first_sub->user_flag |= NODE_VALID;
    if (opt.verbose) log_info(_("key %s: PKS subkey corruption repaired\n"), keystr(kid));
  } else {
    // The signature does not bind the first subkey either, so it goes back to the end, where it
    // was.
    key_node* end = kb;
    while (end->next) end = end->next;
    key_node_move(&kb, last, end);
  }
}

// Step 9: the self-signature checks; 1 when a certification has no user ID
// to belong to (the block is refused), else 0.
int check_self_sigs(key_node* kb, const uint32_t* kid, int* non_self) {
  // These hold the current subkey with its accepted binding and revocation and their dates. They
  // start over at each subkey, so signatures only compete with others of the same one.
  key_node* subkey = nullptr;
  key_node* binding = nullptr;
  key_node* revocation = nullptr;
  uint32_t binding_date = 0, revocation_date = 0;
  for (key_node* n = kb->next; n; n = n->next) {
    if (n->pkt->pkttype == PKT_PUBLIC_SUBKEY) {
      subkey = n;
      binding = revocation = nullptr;
      binding_date = revocation_date = 0;
      continue;
    }
    if (n->pkt->pkttype != PKT_SIGNATURE) continue;
    signature* sig = n->pkt->pkt.signature;
    // Signatures by other keys are not checked here. Noting that there was one is enough for the
    // callers to have the trust database revalidated.
    if (!issued_by(sig, kid)) {
      *non_self = 1;
      continue;
    }
    if (!opt.no_sig_cache) (void)sigcheck_key_signature(kb, n, nullptr);  // fills the cache
    int cls = sig->sig_class;
    if ((cls >= 0x10 && cls <= 0x13) || cls == 0x30) {
      key_node* u = key_node_find_prev(kb, n, PKT_USER_ID);
      if (!u) {
        log_error(_("key %s: no user ID for signature\n"), keystr(kid));
        return 1;
      }
      // One good self-signature is enough for a user ID; a bad one after it takes nothing away.
      if (u->user_flag & NODE_VALID) continue;
      int rc = sigcheck_key_signature(kb, n, nullptr);
      if (!rc) {
        u->user_flag |= NODE_VALID;
      } else if (opt.verbose) {
        xptr<char> name(uid_native(u->pkt->pkt.user_id));
        log_info(rc == ERR_UNKNOWN_PUBKEY_ALGORITHM
                     ? _("key %s: unsupported public key algorithm on user ID \"%s\"\n")
                     : _("key %s: invalid self-signature on user ID \"%s\"\n"),
                 keystr(kid), name.get());
      }
    } else if (cls == 0x1F) {
      int rc = sigcheck_key_signature(kb, n, nullptr);
      if (rc) {
        if (opt.verbose)
          log_info(rc == ERR_UNKNOWN_PUBKEY_ALGORITHM
                       ? _("key %s: unsupported public key algorithm\n")
                       : _("key %s: invalid direct key signature\n"),
                   keystr(kid));
        // A failed certification only leaves its user ID without the valid mark, while a failed
        // direct key signature is dropped itself.
        n->user_flag |= NODE_DROP;
      }
    } else if (cls == 0x18 || cls == 0x28) {
      bool bind = cls == 0x18;
      // References to the pair for this class, so bindings and revocations share the code below
      // without displacing each other.
      key_node*& accepted = bind ? binding : revocation;
      uint32_t& accepted_date = bind ? binding_date : revocation_date;
      if (!subkey) {
        if (opt.verbose)
          log_info(bind ? _("key %s: no subkey for key binding\n")
                        : _("key %s: no subkey for key revocation\n"),
                   keystr(kid));
        n->user_flag |= NODE_DROP;
        continue;
      }
      int rc = sigcheck_key_signature(kb, n, nullptr);
      if (rc) {
        if (opt.verbose)
          log_info(rc == ERR_UNKNOWN_PUBKEY_ALGORITHM
                       ? _("key %s: unsupported public key algorithm\n")
                   : bind ? _("key %s: invalid subkey binding\n")
                          : _("key %s: invalid subkey revocation\n"),
                   keystr(kid));
        n->user_flag |= NODE_DROP;
      } else if (sig->created >= accepted_date) {
        // Only a binding makes the subkey valid. With a revocation alone it stays unmarked and is
        // deleted later.
        if (bind) subkey->user_flag |= NODE_VALID;
        if (accepted) {
          accepted->user_flag |= NODE_DROP;
          if (opt.verbose)
            log_info(bind ? _("key %s: removed multiple subkey binding\n")
                          : _("key %s: removed multiple subkey revocation\n"),
                     keystr(kid));
        }
        accepted = n;
        accepted_date = sig->created;
      } else {
        n->user_flag |= NODE_DROP;
      }
    }
  }
  return 0;
}

// Step 11: removes what is not bound to the key; the number of valid user
// IDs left.
int delete_invalid_parts(key_node** kb, const uint32_t* kid, uint32_t options) {
  int valid_uids = 0;
  // Set only by a subkey that is kept, so subkey signatures ahead of the first valid subkey count
  // as misplaced.
  bool subkey_seen = false;
  bool uid_seen = false;
  // Starts behind the primary key, which is therefore not removed here and remains the root the
  // caller holds.
  for (key_node* n = (*kb)->next; n; n = n->next) {
    // What delete_run marked for an earlier user ID or subkey is still linked at this point.
    if (n->node_flag & NODE_DELETED) continue;
    int t = n->pkt->pkttype;
    if (t == PKT_USER_ID) {
      uid_seen = true;
      if (n->user_flag & NODE_VALID) {
        valid_uids++;
        continue;
      }
      if (opt.verbose) {
        xptr<char> name(uid_native(n->pkt->pkt.user_id));
        log_info(_("key %s: skipped user ID \"%s\"\n"), keystr(kid), name.get());
      }
      delete_run(n, false);
    } else if (is_subkey(n)) {
      if (n->user_flag & NODE_VALID) {
        subkey_seen = true;
        continue;
      }
      if (opt.verbose) log_info(_("key %s: skipped subkey\n"), keystr(kid));
      delete_run(n, true);
    } else if (t == PKT_SIGNATURE) {
      signature* sig = n->pkt->pkt.signature;
      int cls = sig->sig_class;
      // Signatures with an algorithm that cannot be used are removed, except for algorithm 1,
      // which is RSA and is kept whatever the check says.
      if (pubkey_check_algo(sig->pubkey_algo) && sig->pubkey_algo != 1) {
        key_node_mark_deleted(n);
      } else if (!(sig->sig_flags & SIG_FLAG_EXPORTABLE) && !(options & IMPORT_LOCAL_SIGS) &&
                 getkey_has_seckey(sig->keyid)) {
        // getkey_has_seckey returns 0 when the issuer's secret key is held here. Local signatures
        // made with one's own keys therefore stay even without the import option.
        if (opt.verbose)
          log_info(_("key %s: non exportable signature (class 0x%02X) - skipped\n"),
                   keystr(kid), cls);
        key_node_mark_deleted(n);
      } else if (cls == 0x20) {
        // Key revocations belong between the primary key and the first user ID. Code that looks
        // for them, such as merge_key_sigs, stops at that user ID and would not find one behind
        // it.
        if (uid_seen) {
          if (opt.verbose)
            log_info(_("key %s: revocation certificate at wrong place - skipped\n"),
                     keystr(kid));
          key_node_mark_deleted(n);
        } else if (issued_by(sig, kid)) {
          // A revocation issued by another key is not verified and stays. It may come from a
          // designated revoker, which check_designated_revokers looks into after storing.
          int rc = sigcheck_key_signature(*kb, n, nullptr);
          if (rc) {
            if (opt.verbose)
              log_info(_("key %s: invalid revocation certificate: %s - skipped\n"), keystr(kid),
                       error_code_text(rc));
            key_node_mark_deleted(n);
          }
        }
      } else if ((cls == 0x18 || cls == 0x28) && !subkey_seen) {
        if (opt.verbose)
          log_info(_("key %s: subkey signature in wrong place - skipped\n"), keystr(kid));
        key_node_mark_deleted(n);
      } else if (!((cls >= 0x10 && cls <= 0x13) || cls == 0x18 || cls == 0x1F || cls == 0x28 ||
                   cls == 0x30)) {
        // Certifications (0x10 to 0x13) and their revocation (0x30), subkey bindings (0x18) and
        // revocations (0x28) and direct key signatures (0x1F) are let through; 0x20 was handled
        // above.
        if (opt.verbose)
          log_info(_("key %s: unexpected signature class (0x%02X) - skipped\n"), keystr(kid),
                   cls);
        key_node_mark_deleted(n);
      } else if (n->user_flag & NODE_DROP) {
        key_node_mark_deleted(n);
      }
    } else if (n->user_flag & NODE_DROP) {
      key_node_mark_deleted(n);
    }
  }
  (void)key_node_commit(kb);  // whether anything went does not matter here
  return valid_uids;
}

// Writes a key that is not stored yet to the first writable ring and does the follow-up work:
// clearing ownertrust, reports, counters and the revoker and preference checks. With merge-only
// set it counts the key as skipped and returns 0, so the import goes on.
int store_new_key(key_node* kb, public_key* pk, const uint32_t* kid, import_stats* stats,
                  unsigned char** fpr, size_t* fpr_len, int from_sk, int non_self) {
  if (opt.import_options & IMPORT_MERGE_ONLY) {
    if (opt.verbose) log_info(_("key %s: new key - skipped\n"), keystr(kid));
    stats->skipped_new++;
    return 0;
  }
  keydb_handle_ptr hd(keydb_handle_new(0));
  int rc = hd ? keydb_locate_writable(hd.get()) : ERR_GENERAL;
  if (rc) {
    log_error(_("no writable keyring found: %s\n"), error_code_text(rc));
    return ERR_GENERAL;
  }
  if (opt.verbose > 1) log_info(_("writing to `%s'\n"), keydb_found_resource_name(hd.get()));
  if ((rc = keydb_store_new_keyblock(hd.get(), kb))) {
    log_error(_("error writing keyring `%s': %s\n"), keydb_found_resource_name(hd.get()),
              error_code_text(rc));
    return rc;
  }
  // The write is done, so the handle goes before the trust database and key lookups below.
  hd.reset();
  (void)trustdb_clear_ownertrust(pk);  // a new key starts without one either way
  if (non_self) trustdb_mark_for_revalidation();
  if (!opt.quiet) {
    xptr<char> name(first_uid_native(kb));
    log_info(_("key %s: public key \"%s\" imported\n"), keystr(kid), name.get());
  }
  if (status_enabled()) {
    xptr<char> text(getkey_keyid_hex_and_uid(kid));
    emit_status_text(STATUS_IMPORTED, text.get());
    emit_import_ok(pk, nullptr, IMPORT_OK_NEW_KEY);
  }
  stats->imported++;
  if (is_rsa(pk->pubkey_algo)) stats->imported_rsa++;
  if (fpr) {
    // The caller gets a fingerprint only while exactly one new key has been imported. The first
    // key sets it, and the second frees it and leaves null, so the counter has to be raised before
    // this test.
    xfree(*fpr);
    *fpr = nullptr;
    if (stats->imported == 1) *fpr = fingerprint_from_public_key(pk, nullptr, fpr_len);
  }
  check_designated_revokers(kb);
  if (!from_sk && !getkey_has_seckey(kid)) check_key_preferences(kb);
  return 0;
}

}  // namespace

// Checks an arriving public block, strips what is not bound to the key, and then stores it as new
// or merges it. A refused block gives 0, so the stream goes on; other codes stop it. The caller
// keeps ownership and frees the same root afterwards, which works because the primary key node is
// not removed on the way.
int import_one(key_node* keyblock, import_stats* stats, unsigned char** fpr, size_t* fpr_len,
               uint32_t options, int from_sk) {
  key_node* kb = keyblock;
  public_key* pk = kb->pkt->pkt.public_key;
  uint32_t kid[2];
  keyid_from_public_key(pk, kid);
  key_node* uidnode = key_node_find(kb, PKT_USER_ID);
  if (opt.verbose && !opt.interactive) {
    log_info("pub  %4u%c/%s %s  ", public_key_nbits(pk), pubkey_algo_letter(pk->pubkey_algo),
             keystr_from_public_key(pk), date_string_from_public_key(pk));
    FILE* fp = log_get_stream();
    if (uidnode) print_utf8(fp, uidnode->pkt->pkt.user_id->name, uidnode->pkt->pkt.user_id->len);
    std::fputc('\n', fp);
  }
  if (!uidnode) {
    log_error(_("key %s: no user ID\n"), keystr(kid));
    return 0;
  }
  if (opt.interactive) {
    if (status_enabled()) {
      unsigned char f[MAX_FINGERPRINT_LEN];
      size_t n = 0;
      fingerprint_from_public_key(pk, f, &n);
      char hexfpr[2 * MAX_FINGERPRINT_LEN + 1];
      bin2hex(f, n, hexfpr);
      const user_id* u = uidnode->pkt->pkt.user_id;
      // The name is printed by length, which is the size user_id keeps for it.
      xptr<char> text(xasprintf("%08lX%08lX %s %.*s", static_cast<unsigned long>(kid[0]),
                                static_cast<unsigned long>(kid[1]), hexfpr, u->len, u->name));
      emit_status_text(STATUS_IMPORT_CHECK, text.get());
    }
    // The summary shown to the user draws on data that comes from the self-signatures.
    merge_selfsigs(kb);
    tty_printf("\n");
    keyedit_show_key_summary(kb);
    tty_printf("\n");
    if (!prompt_yes_no("import.okay", _("Do you want to import this key? (y/N) "))) return 0;
  }
  (void)merge_duplicate_user_ids(&kb);  // reported by itself when it merged
  if (options & IMPORT_CLEAN)
    trustdb_clean_keyblock(kb, opt.verbose, (options & IMPORT_MINIMAL) ? 1 : 0, nullptr, nullptr);
  // From here on user_flag carries NODE_VALID and NODE_DROP. It has to be cleared ahead of the
  // subkey repair, which may already mark a subkey as valid.
  key_node_clear_flags(kb);
  if (options & IMPORT_REPAIR_PKS_SUBKEY_BUG) repair_pks_subkey_bug(kb, kid);
  int non_self = 0;
  if (check_self_sigs(kb, kid, &non_self)) return 0;
  // Runs between the checks and the deletion: setting the mark here is what keeps such user IDs
  // from being removed.
  if (opt.allow_non_selfsigned_uid) {
    for (key_node* n = kb; n; n = n->next) {
      if (n->pkt->pkttype != PKT_USER_ID || (n->user_flag & NODE_VALID)) continue;
      xptr<char> name(uid_native(n->pkt->pkt.user_id));
      log_info(_("key %s: accepted non self-signed user ID \"%s\"\n"), keystr(kid), name.get());
      n->user_flag |= NODE_VALID;
    }
  }
  // A block needs at least one user ID that is bound to the key, or was accepted just above, to be
  // worth storing.
  if (!delete_invalid_parts(&kb, kid, options)) {
    log_error(_("key %s: no valid user IDs\n"), keystr(kid));
    if (!opt.quiet) log_info(_("this may be caused by a missing self-signature\n"));
    stats->without_user_id++;
    return 0;
  }
  public_key stored{};
  // Only the result code matters here: it chooses between storing and merging. The fields filled
  // in are released at once, and import_merge_stored looks the key up again.
  int rc = getkey_find_pubkey_raw(&stored, kid);
  release_public_key_fields(&stored);
  if (rc == ERR_PUBLIC_KEY_NOT_FOUND || rc == ERR_UNUSABLE_PUBLIC_KEY)
    return store_new_key(kb, pk, kid, stats, fpr, fpr_len, from_sk, non_self);
  if (rc) {
    log_error(_("key %s: public key not found: %s\n"), keystr(kid), error_code_text(rc));
    return rc;
  }
  return import_merge_stored(kb, pk, kid, stats, options, from_sk, non_self);
}

namespace {

// A public block built from a secret one; NULL when a key's algorithm has
// no public parameters.
key_node* public_block_from_secret(key_node* sec) {
  kbnode_ptr pub;
  for (key_node* n = sec; n; n = n->next) {
    key_node* out;
    int t = n->pkt->pkttype;
    if (t == PKT_SECRET_KEY || t == PKT_SECRET_SUBKEY) {
      const secret_key* sk = n->pkt->pkt.secret_key;
      // Returning here releases the partly built block, so the caller gets a complete public block
      // or null.
      if (!pubkey_public_mpi_count(sk->pubkey_algo)) return nullptr;
      public_key* pk = public_key_from_secret_key(sk);
      pk->primary = t == PKT_SECRET_KEY;
      out = key_node_new_packet(t == PKT_SECRET_KEY ? PKT_PUBLIC_KEY : PKT_PUBLIC_SUBKEY, pk);
    } else {
      // User IDs and signatures are the same in both kinds of block and are taken over as they
      // are.
      out = key_node_clone(n);
    }
    if (!pub)
      pub.reset(out);
    else
      key_node_append(pub.get(), out);
  }
  return pub.release();
}

// Stores a secret block only when no secret key with that ID is held; an existing one is left as
// it is and not merged. On request a public block is derived and sent through import_one. Refused
// blocks return 0 and only ring errors stop the stream.
int import_secret_one(key_node* kb, import_stats* stats, uint32_t options) {
  secret_key* sk = kb->pkt->pkt.secret_key;
  uint32_t kid[2];
  keyid_from_secret_key(sk, kid);
  key_node* uidnode = key_node_find(kb, PKT_USER_ID);
  if (opt.verbose) {
    log_info("sec  %4u%c/%s %s   ", secret_key_nbits(sk), pubkey_algo_letter(sk->pubkey_algo),
             keystr_from_secret_key(sk), date_string_from_secret_key(sk));
    FILE* fp = log_get_stream();
    if (uidnode) print_utf8(fp, uidnode->pkt->pkt.user_id->name, uidnode->pkt->pkt.user_id->len);
    std::fputc('\n', fp);
  }
  stats->secret_read++;
  if (!uidnode) {
    log_error(_("key %s: no user ID\n"), keystr(kid));
    return 0;
  }
  if (sk->protect.algo > 110) {
    log_error(_("key %s: secret key with invalid cipher %d - skipped\n"), keystr(kid),
              sk->protect.algo);
    return 0;
  }
  key_node_clear_flags(kb);
  // 0 means the secret key is already held. With merge-only set, a missing key does not enter the
  // storing branch and ends at the last message of this function.
  int held = getkey_has_seckey(kid);
  if (held == ERR_SECRET_KEY_NOT_AVAILABLE && !(opt.import_options & IMPORT_MERGE_ONLY)) {
    keydb_handle_ptr hd(keydb_handle_new(1));
    int rc = hd ? keydb_locate_writable(hd.get()) : ERR_GENERAL;
    if (rc) {
      log_error(_("no default secret keyring: %s\n"), error_code_text(rc));
      return ERR_GENERAL;
    }
    if ((rc = keydb_store_new_keyblock(hd.get(), kb))) {
      log_error(_("error writing keyring `%s': %s\n"), keydb_found_resource_name(hd.get()),
                error_code_text(rc));
      return rc;
    }
    if (!opt.quiet) log_info(_("key %s: secret key imported\n"), keystr(kid));
    stats->secret_imported++;
    emit_import_ok(nullptr, sk, IMPORT_OK_NEW_SECRET);
    if (options & IMPORT_SK2PK) {
      kbnode_ptr pub(public_block_from_secret(kb));
      if (pub) {
        // import_one works on the block without owning it, so the root is taken out for the call
        // and put back for release. The final 1 tells it that the block came from a secret key,
        // which leaves the preference check to the lines below.
        key_node* root = pub.release();
        rc = import_one(root, stats, nullptr, nullptr, opt.import_options, 1);
        pub.reset(root);
        if (rc) return rc;
      }
    }
    // Covers a public key that was there before as well as one just derived; without either there
    // is nothing to check.
    if (key_node* pubblock = getkey_find_pubkeyblock(kid)) {
      check_key_preferences(pubblock);
      key_node_release(pubblock);
    }
    return 0;
  }
  if (!held) {
    log_error(_("key %s: already in secret keyring\n"), keystr(kid));
    stats->secret_unchanged++;
    emit_import_ok(nullptr, sk, IMPORT_OK_SECRET_PRESENT);
    return 0;
  }
  log_error(_("key %s: secret key not found: %s\n"), keystr(kid),
            error_code_text(held));
  return 0;
}

// Applies a revocation certificate that arrived without its key. The key is looked up by the
// signature's issuer, so this serves revocations a key made of itself. An unknown key or a
// certificate already present gives 0, while a bad certificate or a failed write gives an error,
// which ends the import of the stream.
int import_revocation(key_node* node, import_stats* stats) {
  signature* sig = node->pkt->pkt.signature;
  uint32_t kid[2] = {sig->keyid[0], sig->keyid[1]};
  public_key pk{};
  int rc = getkey_find_pubkey(&pk, kid);
  if (rc == ERR_PUBLIC_KEY_NOT_FOUND) {
    log_error(_("key %s: no public key - can't apply revocation certificate\n"), keystr(kid));
    release_public_key_fields(&pk);
    return 0;
  }
  if (rc) {
    log_error(_("key %s: public key not found: %s\n"), keystr(kid), error_code_text(rc));
    release_public_key_fields(&pk);
    return rc;
  }
  keydb_handle* rawhd = nullptr;
  key_node* raw = nullptr;
  rc = import_read_stored_block(&pk, kid, &rawhd, &raw);
  release_public_key_fields(&pk);
  keydb_handle_ptr hd(rawhd);
  kbnode_ptr stored(raw);
  if (rc) return rc;
  // Verified against the stored block before anything is changed, since the arriving node has no
  // key with it.
  rc = sigcheck_key_signature(stored.get(), node, nullptr);
  if (rc) {
    log_error(_("key %s: invalid revocation certificate: %s - rejected\n"), keystr(kid),
              error_code_text(rc));
    return rc;
  }
  // Only the part ahead of the first user ID is searched, as key revocations are kept there. A
  // copy already present ends the work without a write or a count.
  for (key_node* m = stored->next; m && m->pkt->pkttype != PKT_USER_ID; m = m->next)
    if (m->pkt->pkttype == PKT_SIGNATURE && !compare_signatures(m->pkt->pkt.signature, sig))
      return 0;
  key_node_insert(stored.get(), key_node_clone(node), 0);
  if ((rc = keydb_update_found_keyblock(hd.get(), stored.get()))) {
    log_error(_("error writing keyring `%s': %s\n"), keydb_found_resource_name(hd.get()),
              error_code_text(rc));
    return rc;
  }
  hd.reset();
  if (!opt.quiet) {
    xptr<char> name(getkey_uid_native_for_keyid(kid));
    log_info(_("key %s: \"%s\" revocation certificate imported\n"), keystr(kid), name.get());
  }
  stats->new_revocations++;
  public_key* spk = stored->pkt->pkt.public_key;
  // A revoked key must not go on as a starting point of trust, so ultimate ownertrust is taken
  // away.
  if ((trustdb_read_ownertrust(spk) & TRUST_VALUE_MASK) == TRUST_VALUE_ULTIMATE)
    (void)trustdb_clear_ownertrust(spk);  // cleared or not, the key is revoked
  trustdb_mark_for_revalidation();
  return 0;
}

// Reads blocks until the end of the input and hands each one on by the type of its first node. The
// first nonzero result ends the loop; blocks that were merely refused return 0 and count as
// processed.
int import_stream(const char* name, iobuf* inp, import_stats* stats, unsigned char** fpr,
                  size_t* fpr_len, uint32_t options) {
  // Importing changes stored keys, so lookups during the import must not be answered with cached
  // copies.
  getkey_pk_cache_disable();
  armor_context* afx = nullptr;
  if (!opt.no_armor) {
    afx = armor_context_new();
    afx->keyblocks_only = 1;
    if (int rc = push_armor_filter(afx, inp)) {
      armor_context_release(afx);
      return rc;
    }
    armor_context_release(afx);  // the filter holds its own reference
  }
  read_block_state* st = read_block_state_new();
  int rc;
  for (;;) {
    key_node* raw = nullptr;
    rc = read_block(inp, st, &raw);
    if (rc) break;
    kbnode_ptr kb(raw);
    int t = kb->pkt->pkttype;
    if (t == PKT_PUBLIC_KEY) {
      // Ownership is lent out: import_one gets the bare root and the smart pointer takes it back,
      // so the block is freed at the end of each round.
      key_node* root = kb.release();
      rc = import_one(root, stats, fpr, fpr_len, options, 0);
      kb.reset(root);
    } else if (t == PKT_SECRET_KEY) {
      rc = import_secret_one(kb.get(), stats, options);
    } else if (t == PKT_SIGNATURE && kb->pkt->pkt.signature->sig_class == 0x20) {
      rc = import_revocation(kb.get(), stats);
    } else {
      log_bug_here("read_block returned a block of another kind");
    }
    if (rc) break;
    stats->processed++;
    if (!(stats->processed % 100) && !opt.quiet)
      log_info(_("%lu keys processed so far\n"), static_cast<unsigned long>(stats->processed));
  }
  // Runs on every way out of the loop and frees a key packet read ahead but not yet used.
  read_block_state_free(st);
  // -1 is the ordinary end of the input, not a failure.
  if (rc == -1) return 0;
  // read_block has already logged the cause wherever it returns ERR_INVALID_KEYRING, so a second
  // message is left out.
  if (rc && rc != ERR_INVALID_KEYRING)
    log_error(_("error reading `%s': %s\n"), name, error_code_text(rc));
  return rc;
}

// Takes either an open stream, which stays the caller's to close, or a list of names, each opened
// and closed here. Without statistics from the caller it keeps its own, prints them at the end and
// frees them; otherwise printing is left to the caller.
int import_driver(iobuf* stream, const char** names, int count, import_stats* stats,
                  unsigned char** fpr, size_t* fpr_len, uint32_t options) {
  import_stats* own = stats ? nullptr : import_stats_new();
  if (own) stats = own;
  int rc = 0;
  if (stream) {
    rc = import_stream("[stream]", stream, stats, fpr, fpr_len, options);
  } else {
    // An empty list still makes one round, with a null name passed to iobuf_open.
    int n = count ? count : 1;
    for (int i = 0; i < n; i++) {
      const char* fname = count ? names[i] : nullptr;
      iobuf* inp = iobuf_open(fname);
      const char* shown = input_display_name(fname);
      if (!inp) {
        log_error(_("can't open `%s': %s\n"), shown, std::strerror(errno));
        // A file that cannot be opened does not keep the remaining ones from being imported.
        continue;
      }
      rc = import_stream(shown, inp, stats, fpr, fpr_len, options);
      (void)iobuf_close(inp);  // input: nothing to flush
      (void)iobuf_ioctl(nullptr, IOBUF_IOCTL_INVALIDATE_CACHE, 0, fname);  // a miss is fine
      if (rc) log_error(_("import from `%s' failed: %s\n"), shown, error_code_text(rc));
    }
  }
  if (own) {
    import_stats_print(own);
    import_stats_free(own);
  }
  // The steps before only mark the trust database for revalidation. The check itself runs once,
  // after all files, and fast-import leaves it out.
  if (!(options & IMPORT_FAST)) trustdb_run_pending_check();
  return rc;
}

}  // namespace

int import_key_files(const char** names, int count, import_stats* stats, uint32_t options) {
  return import_driver(nullptr, names, count, stats, nullptr, nullptr, options);
}

int import_key_stream(iobuf* inp, import_stats* stats, unsigned char** fpr, size_t* fpr_len,
                      uint32_t options) {
  return import_driver(inp, nullptr, 0, stats, fpr, fpr_len, options);
}

}  // namespace ovk
