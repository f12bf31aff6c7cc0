// Export: the three command entries, the export to memory and the loop
// that writes key blocks through the export filters.
#include "keymgmt/export.h"

#include <cstring>
#include <vector>

#include "frontend/openfile.h"
#include "frontend/services.h"
#include "openpgp/armor.h"
#include "openpgp/build-packet.h"
#include "openpgp/compress.h"
#include "openpgp/free-packet.h"
#include "openpgp/keydb.h"
#include "openpgp/keyid.h"
#include "openpgp/trustdb-validate.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

// "export-minimal" carries EXPORT_CLEAN as well because export_loop looks at EXPORT_MINIMAL only
// when EXPORT_CLEAN is set. Entries without a description share the bit of a described option or,
// like "export-clean-sigs", have no bit at all. The entry with the null name ends the table.
const suboption export_option_table[] = {
    {"export-local-sigs", EXPORT_LOCAL_SIGS, nullptr,
     N_("export signatures that are marked as local-only")},
    {"export-attributes", EXPORT_ATTRIBUTES, nullptr,
     N_("export attribute user IDs (generally photo IDs)")},
    {"export-sensitive-revkeys", EXPORT_SENSITIVE_REVKEYS, nullptr,
     N_("export revocation keys marked as \"sensitive\"")},
    {"export-reset-subkey-passwd", EXPORT_RESET_SUBKEY_PASSWD, nullptr,
     N_("remove the passphrase from exported subkeys")},
    {"export-clean", EXPORT_CLEAN, nullptr, N_("remove unusable parts from key during export")},
    {"export-minimal", EXPORT_CLEAN | EXPORT_MINIMAL, nullptr,
     N_("remove as much as possible from key during export")},
    {"include-local-sigs", EXPORT_LOCAL_SIGS, nullptr, nullptr},
    {"include-attributes", EXPORT_ATTRIBUTES, nullptr, nullptr},
    {"include-sensitive-revkeys", EXPORT_SENSITIVE_REVKEYS, nullptr, nullptr},
    {"export-unusable-sigs", 0, nullptr, nullptr},
    {"export-clean-sigs", 0, nullptr, nullptr},
    {"export-clean-uids", 0, nullptr, nullptr},
    {nullptr, 0, nullptr, nullptr},
};

bool is_subkey(const key_node* n) {
  return n->pkt->pkttype == PKT_PUBLIC_SUBKEY || n->pkt->pkttype == PKT_SECRET_SUBKEY;
}

// The bit 0x40 in the class marks a revocation key as sensitive. One such key is enough to hold
// back the whole signature.
bool has_sensitive_revoker(const signature* sig) {
  for (int i = 0; i < sig->revoker_count; i++)
    if (sig->revokers && (sig->revokers[i]->rclass & 0x40)) return true;
  return false;
}

// The node must be a subkey: whatever is not a public subkey is read as a secret key.
void subkey_keyid(key_node* n, uint32_t* kid) {
  if (n->pkt->pkttype == PKT_PUBLIC_SUBKEY)
    keyid_from_public_key(n->pkt->pkt.public_key, kid);
  else
    keyid_from_secret_key(n->pkt->pkt.secret_key, kid);
}

// The subkeys put out so far under exact names, shared by all blocks of one export. The two key ID
// words are packed into one number: 0x11223344 and 0x55667788 give 0x1122334455667788.
struct written_subkeys {
  std::vector<uint64_t> ids;
  bool has(const uint32_t* kid) const {
    uint64_t v = (uint64_t{kid[0]} << 32) | kid[1];
    for (uint64_t x : ids)
      if (x == v) return true;
    return false;
  }
  void add(const uint32_t* kid) { ids.push_back((uint64_t{kid[0]} << 32) | kid[1]); }
};

// The real code of a failure goes only to the log; callers see ERR_FILE_WRITE for each of them.
int write_node(iobuf* out, packet* pkt) {
  int rc = build_packet(out, pkt);
  if (rc) {
    log_error("build_packet(%d) failed: %s\n", pkt->pkttype, error_code_text(rc));
    return ERR_FILE_WRITE;
  }
  return 0;
}

// A secret subkey written without its passphrase (export-reset-subkey-passwd).
int write_unprotected_subkey(iobuf* out, key_node* node) {
  secret_key* sk = node->pkt->pkt.secret_key;
  log_info(_("about to export an unprotected subkey\n"));
  if (pubkey_algo_check_bounded(sk->pubkey_algo, 0)) return ERR_UNKNOWN_PUBKEY_ALGORITHM;
  int mode = sk->protect.s2k.mode;
  // An unprotected subkey has no passphrase to remove, and the two stub modes hold no secret parts
  // to unlock, so these are written as they are.
  if (!sk->is_protected || mode == S2K_MODE_DUMMY || mode == S2K_MODE_DIVERT_TO_CARD)
    return write_node(out, node->pkt);
  // Unlocking works on a copy, so the key in the block keeps its protection. The guard is set up
  // before the unlock and thus also covers the return after a failure.
  secret_key* copy = copy_secret_key(nullptr, sk);
  packet pkt;
  pkt.pkttype = node->pkt->pkttype;
  pkt.pkt.secret_key = copy;
  packet_payload_guard guard(&pkt);
  int rc = unlock_secret_key(copy, 0);
  if (rc) {
    log_error(_("failed to unprotect the subkey: %s\n"), error_code_text(rc));
    return rc;
  }
  return write_node(out, &pkt);
}

// Writes one block through the filters.
int write_block(iobuf* out, key_node* kb, int mode, uint32_t options, key_search_desc* desc,
                size_t ndesc, size_t found, written_subkeys* written) {
  bool skipping = false;
  bool sha1_warned = false;
  for (key_node* n = kb; n; n = n->next) {
    if (n->node_flag & NODE_DELETED) continue;
    int t = n->pkt->pkttype;
    // Once a subkey is left out, the nodes behind it, such as its binding signature, must go too;
    // the next subkey ends the skipping and is judged anew.
    if (skipping) {
      if (!is_subkey(n)) continue;
      skipping = false;
    }
    if (t == PKT_TRUST || t == PKT_COMMENT || t == PKT_OLD_COMMENT) continue;
    if (desc[found].exact && is_subkey(n)) {
      uint32_t kid[2];
      subkey_keyid(n, kid);
      // A subkey that does not match the name that found the block may still be wanted by another
      // exact name. With two names for two subkeys of one key, both thus go into the same block.
      // The list blocks only this second way: a subkey already written is not added again for
      // another name, while one that matches desc[found] is written in any case.
      if (!subkey_matches_exact_desc(&desc[found], n)) {
        bool other = false;
        if (!written->has(kid))
          for (size_t j = 0; j < ndesc && !other; j++)
            other = j != found && desc[j].exact && subkey_matches_exact_desc(&desc[j], n);
        if (!other) {
          skipping = true;
          continue;
        }
      }
      written->add(kid);
    }
    if (t == PKT_SIGNATURE) {
      const signature* sig = n->pkt->pkt.signature;
      // Here only the signature itself is dropped; the key or user ID it belongs to has already
      // been written.
      if (!(sig->sig_flags & SIG_FLAG_EXPORTABLE) && !(options & EXPORT_LOCAL_SIGS)) continue;
      if (has_sensitive_revoker(sig) && !(options & EXPORT_SENSITIVE_REVKEYS)) continue;
    }
    // The signatures on a skipped attribute ID are skipped with it, or they would end up behind
    // the user ID before it in the output. n stops at the last of them and the loop steps on from
    // there.
    if (t == PKT_USER_ID && n->pkt->pkt.user_id->attribute_data &&
        !(options & EXPORT_ATTRIBUTES)) {
      while (n->next && n->next->pkt->pkttype == PKT_SIGNATURE) n = n->next;
      continue;
    }
    if (t == PKT_SECRET_KEY || t == PKT_SECRET_SUBKEY) {
      secret_key* sk = n->pkt->pkt.secret_key;
      if (opt.simple_sk_checksum && sk->is_protected && sk->protect.sha1_check && !sha1_warned) {
        log_info(_("WARNING: secret key %s does not have a simple SK checksum\n"),
                 keystr_from_secret_key(sk));
        sha1_warned = true;
      }
    }
    int rc;
    if (mode == EXPORT_MODE_SECRET_SUBKEYS && t == PKT_SECRET_KEY) {
      secret_key* sk = n->pkt->pkt.secret_key;
      // The primary key goes out as a stub without its secret parts. The mode is changed in the
      // block itself only for this one write, and it must be put back before rc is looked at, so
      // that a failed write does not leave the key marked as a stub.
      int saved = sk->protect.s2k.mode;
      sk->protect.s2k.mode = S2K_MODE_DUMMY;
      rc = write_node(out, n->pkt);
      sk->protect.s2k.mode = saved;
    } else if (mode == EXPORT_MODE_SECRET_SUBKEYS && t == PKT_SECRET_SUBKEY &&
               (opt.export_options & EXPORT_RESET_SUBKEY_PASSWD)) {
      // The reset flag comes from opt.export_options because export_secret_subkeys passes 0 as
      // `options`.
      rc = write_unprotected_subkey(out, n);
    } else {
      rc = write_node(out, n->pkt);
    }
    if (rc) return rc;
  }
  return 0;
}

// A secret block that mode 2 leaves out, with its reason logged.
bool skip_in_subkey_mode(key_node* kb) {
  // The first node must be a secret key, which export_loop checks before the call.
  secret_key* sk = kb->pkt->pkt.secret_key;
  const char* k = keystr_from_secret_key(sk);
  if (!sk->is_protected) {
    log_info(_("key %s: not protected - skipped\n"), k);
    return true;
  }
  if (sk->version == 3) {
    log_info(_("key %s: PGP 2.x style key - skipped\n"), k);
    return true;
  }
  if (sk->protect.s2k.mode == S2K_MODE_DIVERT_TO_CARD) {
    log_info(_("key %s: key material on-card - skipped\n"), k);
    return true;
  }
  return false;
}

int export_loop(iobuf* out, string_list* names, int mode, key_node** ret_block,
                uint32_t options, int* count) {
  *count = 0;
  keydb_handle_ptr hd(keydb_handle_new(mode != EXPORT_MODE_PUBLIC));
  if (!hd) return ERR_GENERAL;
  std::vector<key_search_desc> desc;
  // Without names the one description asks for the first block, and after the first search it is
  // switched to the next one, so the loop walks the whole key ring.
  if (!names) {
    key_search_desc d{};
    d.mode = DESC_MODE_FIRST;
    desc.push_back(d);
  }
  for (string_list* s = names; s; s = s->next) {
    key_search_desc d{};
    // A malformed name is logged and left out while the others still count. If none is left, the
    // loop below does not run and the result is 0 with a count of 0.
    if (!getkey_spec_to_desc(s->text, &d)) {
      log_error(_("key \"%s\" not found: %s\n"), s->text, error_code_text(ERR_MALFORMED_USER_ID));
      continue;
    }
    desc.push_back(d);
  }
  written_subkeys written;
  int rc = 0;
  while (!desc.empty()) {
    size_t found = 0;
    // All names are searched for at once, and `found` tells which of them hit. write_block needs
    // it to judge the subkeys.
    rc = keydb_search2(hd.get(), desc.data(), desc.size(), &found);
    if (!names) desc[0].mode = DESC_MODE_NEXT;
    if (rc) break;
    kbnode_ptr kb;
    if ((rc = keydb_read_found_keyblock(hd.get(), &kb))) break;
    if (mode == EXPORT_MODE_SECRET_SUBKEYS && kb->pkt->pkttype == PKT_SECRET_KEY &&
        skip_in_subkey_mode(kb.get()))
      continue;
    if (mode == EXPORT_MODE_PUBLIC && (options & EXPORT_CLEAN))
      trustdb_clean_keyblock(kb.get(), opt.verbose, (options & EXPORT_MINIMAL) ? 1 : 0, nullptr,
                             nullptr);
    if ((rc = write_block(out, kb.get(), mode, options, desc.data(), desc.size(), found,
                          &written)))
      break;
    ++*count;
    // A caller that wants the block gets just the first one and owns it from here on.
    if (ret_block) {
      *ret_block = kb.release();
      break;
    }
  }
  // A search that finds no more blocks ends with -1, which is the normal end of the loop and no
  // error.
  if (rc == -1) rc = 0;
  if (!*count) log_info(_("WARNING: nothing exported\n"));
  return rc;
}

int export_command(string_list* names, int mode, uint32_t options) {
  iobuf* out = nullptr;
  int rc = open_output_file(nullptr, 0, &out);
  if (rc) return rc;
  armor_context* afx = nullptr;
  // The filter works with the address of this local, so `out` must be closed or cancelled before
  // the function returns, as both ways out below do.
  compress_context zfx{};
  if (opt.armor) {
    afx = armor_context_new();
    afx->what = mode == EXPORT_MODE_PUBLIC ? ARMOR_PUBLIC_KEY : ARMOR_PRIVATE_KEY;
    rc = push_armor_filter(afx, out);
    armor_context_release(afx);  // the filter keeps its reference
  }
  if (!rc && opt.compress_keys) rc = push_compress_filter(out, &zfx, pick_compress_algo());
  int count = 0;
  if (!rc) rc = export_loop(out, names, mode, nullptr, options, &count);
  // An export that wrote no block drops its output, armor included, but still returns 0 if there
  // was no error.
  if (rc || !count) {
    (void)iobuf_cancel(out);  // the output is dropped; the loop's result stands
    return rc;
  }
  if ((rc = iobuf_close(out))) log_error(_("error writing the output: %s\n"), error_code_text(rc));
  return rc;
}

}  // namespace

int export_options_parse(char* text, uint32_t* options, int noisy) {
  return parse_suboption_list(text, options, export_option_table, noisy);
}

int export_public_keys(string_list* names, uint32_t options) {
  return export_command(names, EXPORT_MODE_PUBLIC, options);
}

// With no options set, local signatures, attribute IDs and signatures with sensitive revocation
// keys are left out of a secret export, whatever the user's export options say.
int export_secret_keys(string_list* names) {
  return export_command(names, EXPORT_MODE_SECRET, 0);
}

int export_secret_subkeys(string_list* names) {
  return export_command(names, EXPORT_MODE_SECRET_SUBKEYS, 0);
}

int export_to_memory(iobuf* out, string_list* names, key_node** ret_block, uint32_t options) {
  int count = 0;
  int rc = export_loop(out, names, EXPORT_MODE_PUBLIC, ret_block, options, &count);
  // Here an empty result must differ from success, so that the caller does not go on with an empty
  // buffer or an unset block.
  if (!rc && !count) return -1;
  return rc;
}

int subkey_matches_exact_desc(const key_search_desc* desc, key_node* node) {
  uint32_t kid[2];
  // The buffer is zeroed so that bytes a shorter fingerprint does not fill have a fixed value in
  // the 20-byte comparison.
  uint8_t fpr[MAX_FINGERPRINT_LEN] = {0};
  size_t n = 0;
  subkey_keyid(node, kid);
  if (node->pkt->pkttype == PKT_PUBLIC_SUBKEY)
    fingerprint_from_public_key(node->pkt->pkt.public_key, fpr, &n);
  else
    fingerprint_from_secret_key(node->pkt->pkt.secret_key, fpr, &n);
  // A short key ID is compared with the low word only, a long one with both. Modes that carry
  // neither a key ID nor a fingerprint match no subkey.
  switch (desc->mode) {
    case DESC_MODE_SHORT_KEYID:
      return desc->keyid[1] == kid[1];
    case DESC_MODE_LONG_KEYID:
      return desc->keyid[0] == kid[0] && desc->keyid[1] == kid[1];
    case DESC_MODE_FPR_16:
      return !std::memcmp(desc->fingerprint, fpr, 16);
    case DESC_MODE_FPR_20:
    case DESC_MODE_FPR_ANY:
      return !std::memcmp(desc->fingerprint, fpr, 20);
    default:
      return 0;
  }
}

}  // namespace ovk
