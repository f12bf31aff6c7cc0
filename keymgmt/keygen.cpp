// Key pair creation and storage: one key made by the generators of
// crypto/, the driver that makes a whole key pair from a checked parameter
// list and stores it, and the KEY_CREATED status line.
#include "keymgmt/keygen.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "crypto/dsa.h"
#include "crypto/pubkey.h"
#include "frontend/misc.h"
#include "frontend/seckey-cert.h"
#include "frontend/services.h"
#include "frontend/status.h"
#include "keymgmt/keygen-card.h"
#include "keymgmt/keygen-sig.h"
#include "openpgp/armor.h"
#include "openpgp/build-packet.h"
#include "openpgp/free-packet.h"
#include "openpgp/keydb.h"
#include "openpgp/keyid.h"
#include "openpgp/keylist.h"
#include "openpgp/trustdb.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/ttyio.h"

namespace ovk {

namespace {

// Works in whole units: 1025 with unit 32 gives (1025 + 31) / 32 = 33 units, or 1056. An exact
// multiple stays as it is.
unsigned round_up(unsigned n, unsigned unit) { return (n + unit - 1) / unit * unit; }

}  // namespace

// One allocation holds the structure and the text. The extra zeroed byte terminates the name,
// while `len` counts the text without it. The caller receives the single reference.
user_id* keygen_user_id_from_text(const char* text) {
  size_t len = std::strlen(text);
  auto* uid = static_cast<user_id*>(xmalloc_zeroed(sizeof(user_id) + len + 1));
  uid->ref = 1;
  uid->len = static_cast<int>(len);
  std::memcpy(uid->name, text, len);
  return uid;
}

namespace {

// The placeholder that heads a block under construction; never written.
kbnode_ptr new_root() {
  // The deleted mark makes write_block_to pass over this node, and the other users of a block
  // start at root->next, where the primary key sits.
  key_node* root = key_node_new_packet(PKT_NONE, nullptr);
  key_node_mark_deleted(root);
  return kbnode_ptr(root);
}

// Makes a fresh user ID at every call, so the public and the secret block do not share one.
key_node* user_id_node(const char* name) {
  return key_node_new_packet(PKT_USER_ID, keygen_user_id_from_text(name));
}

// The list ends with a null pointer; a null list, as when generation made none, is accepted.
void free_factors(mpi** factors) {
  if (!factors) return;
  for (mpi** f = factors; *f; f++) mpi_free(*f);
  xfree(factors);
}

}  // namespace

// Turns a requested size into one the generator is given. RSA 1000 is below its minimum and
// becomes 1024; RSA 1025 is rounded to 1056. For DSA, 1100 first becomes 1152 and, without the
// expert option, then 2048 with a 256-bit q. `qbits` may be null and receives 0 for algorithms
// other than DSA.
unsigned keygen_adjust_size(int algo, unsigned nbits, unsigned* qbits) {
  unsigned min = algo == PUBKEY_ALGO_RSA ? 1024 : 512;
  unsigned max = algo == PUBKEY_ALGO_DSA ? 3072 : KEYGEN_MAX_BITS;
  unsigned unit = algo == PUBKEY_ALGO_DSA ? 64 : 32;
  if (nbits < min || nbits > max) {
    // Too small a request goes to 1024 rather than to the minimum, which for algorithms other than
    // RSA is 512.
    nbits = nbits < min ? 1024 : max;
    log_info(_("keysize invalid; using %u bits\n"), nbits);
  } else if (nbits % unit) {
    nbits = round_up(nbits, unit);
    log_info(_("keysize rounded up to %u bits\n"), nbits);
  }
  if (qbits) *qbits = 0;
  if (algo != PUBKEY_ALGO_DSA) return nbits;
  // Without the expert option the larger DSA sizes are the standard ones.
  if (nbits > 1024 && !opt.expert && nbits % 1024) {
    nbits = round_up(nbits, 1024);
    log_info(_("keysize rounded up to %u bits\n"), nbits);
  }
  // Chosen from the final size, so it must follow both roundings. The 224-bit case needs the
  // expert option, since otherwise sizes above 1024 have already become 2048 or 3072.
  unsigned q = nbits > 2047 ? 256 : nbits > 1024 ? 224 : 160;
  if (q != 160)
    log_info(_("WARNING: some OpenPGP programs can't handle a DSA key with this digest size\n"));
  if (qbits) *qbits = q;
  return nbits;
}

// Generates the numbers, builds a public and a secret packet from them and appends one to each
// block. With `dek` the stored secret key is protected, and `s2k` must then be given too.
// `ret_sk`, if not null, receives an unprotected copy that the caller must free; it is null after
// a failure.
int do_create(int algo, unsigned nbits, key_node* pub_root, key_node* sec_root, DEK* dek,
              s2k_params* s2k, secret_key** ret_sk, uint32_t timestamp, uint32_t expireval,
              int is_subkey) {
  if (ret_sk) *ret_sk = nullptr;
  if (algo != PUBKEY_ALGO_RSA && algo != PUBKEY_ALGO_ELG_E && algo != PUBKEY_ALGO_DSA)
    log_bug_here("algorithm of a new key");
  if (!opt.batch)
    tty_printf(_("We need to generate a lot of random bytes. It is a good idea to perform\n"
                 "some other action (type on the keyboard, move the mouse, utilize the\n"
                 "disks) during the prime generation; this gives the random number\n"
                 "generator a better chance to gain enough entropy.\n"));

  unsigned qbits = 0;
  nbits = keygen_adjust_size(algo, nbits, &qbits);
  // Starts all null because the failure path passes every slot to mpi_free, filled or not.
  mpi* skey[PUBKEY_MAX_NSKEY] = {};
  mpi** factors = nullptr;
  int rc = algo == PUBKEY_ALGO_DSA ? dsa2_generate(algo, nbits, qbits, skey, &factors)
                                   : pubkey_generate(algo, nbits, skey, &factors);
  // The factors are not needed for the key, so they go before the result is looked at, on success
  // and failure alike.
  free_factors(factors);
  if (rc) {
    log_error(algo == PUBKEY_ALGO_DSA ? _("dsa2_generate failed: %s\n")
                                      : _("pubkey_generate failed: %s\n"),
              error_code_text(rc));
    for (mpi* m : skey) mpi_free(m);
    return rc;
  }

  int npkey = pubkey_public_mpi_count(algo);
  int nskey = pubkey_secret_mpi_count(algo);
  public_key_ptr pk(xcalloc_array<public_key>(1));
  // The secret key structure lives in secure memory, unlike the public one. Both are held by
  // owning pointers until they are released into the blocks, so the early return below frees them.
  secret_key_ptr sk(static_cast<secret_key*>(xmalloc_secure_zeroed(sizeof(secret_key))));
  pk->created = sk->created = timestamp;
  pk->version = sk->version = 4;
  // `expireval` is an interval and `expires` a point in time: creation at 1000 with an interval of
  // 500 gives 1500. Zero leaves the field 0, meaning no expiry.
  if (expireval) pk->expires = sk->expires = timestamp + expireval;
  pk->pubkey_algo = sk->pubkey_algo = static_cast<uint8_t>(algo);
  // The public numbers come first in `skey`. They are copied here because the secret key takes
  // over the originals in the next loop.
  for (int i = 0; i < npkey; i++) pk->public_mpis[i] = mpi_copy(skey[i]);
  uint16_t sum = 0;
  for (int i = 0; i < nskey; i++) {
    sk->skey[i] = skey[i];
    // Sums only the secret numbers, modulo 65536: 0xFFF0 plus 0x0020 gives 0x0010. It has to be
    // computed while they are still in the clear.
    if (i >= npkey) sum = static_cast<uint16_t>(sum + mpi_checksum(skey[i]));
  }
  sk->is_protected = 0;
  sk->protect.algo = 0;
  sk->checksum = sum;

  // Copied before protection, since the caller goes on to sign with this key and the stored one
  // may be encrypted below.
  if (ret_sk) *ret_sk = copy_secret_key(nullptr, sk.get());
  if (dek) {
    sk->protect.algo = static_cast<uint8_t>(dek->algo);
    sk->protect.s2k = *s2k;
    if ((rc = protect_secret_key(sk.get(), dek))) {
      log_error(_("protect_secret_key failed: %s\n"), error_code_text(rc));
      if (ret_sk) {
        free_secret_key(*ret_sk);
        *ret_sk = nullptr;
      }
      return rc;
    }
  }
  // Nothing is appended until all that can fail has succeeded, so an error leaves both blocks as
  // they were.
  key_node_append(pub_root, key_node_new_packet(is_subkey ? PKT_PUBLIC_SUBKEY : PKT_PUBLIC_KEY, pk.release()));
  key_node_append(sec_root, key_node_new_packet(is_subkey ? PKT_SECRET_SUBKEY : PKT_SECRET_KEY, sk.release()));
  return 0;
}

// Reports success when a letter or key is given, otherwise failure, with the handle in either
// case. Success reads as "B", the fingerprint in hex and the handle; failure has only a blank and
// the handle, or no text at all without one.
void emit_key_created_status(int letter, public_key* pk, const char* handle) {
  // Letter, blank, 40 digits, blank, the handle.
  char text[2 + 2 * 20 + 1 + KEYGEN_MAX_HANDLE + 1];
  size_t n = 0;
  if (letter) {
    text[n++] = static_cast<char>(letter);
    text[n++] = ' ';
  }
  if (pk) {
    unsigned char fpr[20];
    size_t len = 0;
    fingerprint_from_public_key(pk, fpr, &len);
    // Each step writes two digits and a terminator, but `n` moves by two, so the next write covers
    // the terminator.
    for (size_t i = 0; i < len && i < 20; i++, n += 2)
      std::snprintf(text + n, 3, "%02X", fpr[i]);
  }
  if (handle && *handle) {
    text[n++] = ' ';
    for (int i = 0; handle[i] && i < KEYGEN_MAX_HANDLE; i++) {
      // White space becomes an underscore to keep the handle a single field: "my key" is sent as
      // "my_key".
      unsigned char c = static_cast<unsigned char>(handle[i]);
      text[n++] = c == ' ' || (c >= '\t' && c <= '\r') ? '_' : static_cast<char>(c);
    }
  }
  text[n] = 0;
  emit_status_text(letter || pk ? STATUS_KEY_CREATED : STATUS_KEY_NOT_CREATED, text);
}

namespace {

// Acts on a pending ring file name: the old stream is closed and the new
// file created (the secret one for its owner only). 0, or ERR_FILE_OPEN
// with the message logged.
int open_ring_file(keygen_output_ring* ring, bool secret, bool armor) {
  // Without a pending name the current stream stays in use, so several keys can go to the same
  // file.
  if (!ring->newfname) return 0;
  if (ring->stream) {
    int rc = iobuf_close(ring->stream);
    // A close failure is logged but does not stop the new file from being opened.
    if (rc) log_error(_("error closing %s: %s\n"), ring->fname, error_code_text(rc));
    ring->stream = nullptr;
    (void)iobuf_ioctl(nullptr, IOBUF_IOCTL_INVALIDATE_CACHE, 0, ring->fname);
  }
  xfree(ring->fname);
  // Ownership of the name moves over. Clearing `newfname` keeps a later call from creating, and so
  // truncating, the file again.
  ring->fname = ring->newfname;
  ring->newfname = nullptr;
  mode_t old_mask = 0;
  // The mask belongs to the whole process, so it is put back right after the file is created.
  if (secret) old_mask = umask(077);
  ring->stream = iobuf_create(ring->fname);
  // Saved at once, because the calls that follow may change errno before the message is made.
  int err = errno;
  if (secret) umask(old_mask);
  if (!ring->stream) {
    log_error(_("can't create `%s': %s\n"), ring->fname, system_error_text(err));
    return ERR_FILE_OPEN;
  }
  // An existing file keeps its mode when it is truncated: a secret ring
  // file is made owner-only whatever it was before. Standard output and
  // descriptors the caller named are left as they are.
  struct stat st {};
  int fd = iobuf_get_fd(ring->stream);
  // A regular file of mode 0644 has 0644 & 077 = 044, so it is changed to 0600; one already at
  // 0600 needs no call.
  if (secret && !fstat(fd, &st) && S_ISREG(st.st_mode) && (st.st_mode & 077) &&
      fchmod(fd, S_IRUSR | S_IWUSR)) {
    err = errno;
    log_error(_("can't create `%s': %s\n"), ring->fname, system_error_text(err));
    (void)iobuf_cancel(ring->stream);  // nothing was written to it
    ring->stream = nullptr;
    return ERR_FILE_OPEN;
  }
  if (armor) {
    armor_context_release(ring->afx);
    ring->afx = armor_context_new();
    ring->afx->what = secret ? 5 : 1;
    if (int rc = push_armor_filter(ring->afx, ring->stream)) return rc;
  }
  return 0;
}

// `what` is used as a format and must hold exactly one %s. The cause is logged first, then the
// general message; the caller gets ERR_FILE_WRITE whatever the cause was.
int write_block_to(iobuf* out, key_node* root, const char* what) {
  for (key_node* n = root; n; n = n->next) {
    if (n->node_flag & NODE_DELETED) continue;
    if (int rc = build_packet(out, n->pkt)) {
      log_error("build_packet(%d) failed: %s\n", n->pkt->pkttype, error_code_text(rc));
      log_error(what, error_code_text(ERR_FILE_WRITE));
      return ERR_FILE_WRITE;
    }
  }
  return 0;
}

// The verbose note of where the new key goes; a card key's secret side is
// a stub.
void log_writing(const char* pub_name, const char* sec_name, int card) {
  if (!opt.verbose) return;
  log_info(_("writing public key to `%s'\n"), pub_name);
  log_info(card ? _("writing secret key stub to `%s'\n") : _("writing secret key to `%s'\n"),
           sec_name);
}

// Stores both blocks in the key rings. When the secret block cannot be
// stored the public one is taken out again: a generation leaves the key
// pair or nothing.
int store_in_keyrings(key_node* pub_block, key_node* sec_block, int card) {
  // Both rings are located before either is written, so a missing secret ring leaves the public
  // one untouched.
  keydb_handle_ptr pub_hd(keydb_handle_new(0));
  keydb_handle_ptr sec_hd(keydb_handle_new(1));
  int rc = keydb_locate_writable(pub_hd.get());
  if (rc) {
    log_error(_("no writable public keyring found: %s\n"), error_code_text(rc));
    // Negative results are turned into ERR_GENERAL, so the caller gets a proper error code.
    return rc < 0 ? ERR_GENERAL : rc;
  }
  rc = keydb_locate_writable(sec_hd.get());
  if (rc) {
    log_error(_("no writable secret keyring found: %s\n"), error_code_text(rc));
    return rc < 0 ? ERR_GENERAL : rc;
  }
  log_writing(keydb_found_resource_name(pub_hd.get()), keydb_found_resource_name(sec_hd.get()),
              card);
  if ((rc = keydb_store_new_keyblock(pub_hd.get(), pub_block))) {
    log_error(_("error writing public keyring `%s': %s\n"),
              keydb_found_resource_name(pub_hd.get()), error_code_text(rc));
    return rc;
  }
  if ((rc = keydb_store_new_keyblock(sec_hd.get(), sec_block))) {
    log_error(_("error writing secret keyring `%s': %s\n"),
              keydb_found_resource_name(sec_hd.get()), error_code_text(rc));
    unsigned char fpr[20] = {};
    size_t len = 0;
    // The first node must be the primary key, which is why the caller passes the block without its
    // placeholder.
    fingerprint_from_public_key(pub_block->pkt->pkt.public_key, fpr, &len);
    int rc2 = keydb_search_reset(pub_hd.get());
    // Each step runs only if the one before returned 0, so nothing is deleted unless the search
    // found the new key.
    if (!rc2) rc2 = keydb_search_fingerprint(pub_hd.get(), fpr);
    if (!rc2) rc2 = keydb_delete_found_keyblock(pub_hd.get());
    if (rc2)
      log_error(_("error writing public keyring `%s': %s\n"),
                keydb_found_resource_name(pub_hd.get()), error_code_text(rc2 < 0 ? ERR_GENERAL : rc2));
    // Returns the error of the secret ring even if the removal failed too, as that is what stopped
    // the generation.
    return rc;
  }
  return 0;
}

// The new key is ultimately trusted, in this run and in the trust database.
void trust_new_key(public_key* pk) {
  // The key ID is computed first, because the next call reads it from the key.
  keyid_from_public_key(pk, pk->primary_keyid);
  trustdb_add_trusted_keyid(pk->primary_keyid);
  unsigned trust = trustdb_read_ownertrust(pk);
  // Only the trust value is replaced; the other bits read from the database are kept.
  trustdb_store_ownertrust(pk, (trust & ~static_cast<unsigned>(TRUST_VALUE_MASK)) | TRUST_VALUE_ULTIMATE);
}

// Owns the unprotected copies returned by do_create, which belong to no block. It stays empty for
// card keys, whose stubs the secret block owns.
struct created_keys {
  secret_key_ptr pri_sk;
  secret_key_ptr sub_sk;
  bool did_sub = false;
};

// Steps of the driver up to the written blocks; 0 or the first failure.
int make_and_write(keygen_param* para, keygen_output* outctrl, int card, key_node* pub_root,
                   key_node* sec_root, created_keys* keys) {
  uint32_t timestamp = param_get_u32(para, PARA_CREATION_TIME);
  keygen_param* dek_entry = keygen_param_find(para, PARA_PASSPHRASE_DEK);
  keygen_param* s2k_entry = keygen_param_find(para, PARA_PASSPHRASE_S2K);
  DEK* dek = dek_entry ? dek_entry->u.dek : nullptr;
  s2k_params* s2k = s2k_entry ? s2k_entry->u.s2k : nullptr;
  if (dek && !s2k) log_bug_here("a DEK without its S2K");

  secret_key* sk = nullptr;
  int rc;
  if (card) {
    // The card's creation time replaces ours for every later signature.
    rc = keygen_card_key(1, 1, pub_root, sec_root, nullptr, &timestamp,
                         param_get_u32(para, PARA_KEY_EXPIRE), para);
    if (rc) return rc;
    sk = sec_root->next->pkt->pkt.secret_key;  // owned by the block
  } else {
    rc = do_create(param_get_algo(para, PARA_KEY_TYPE), param_get_u32(para, PARA_KEY_LENGTH),
                   pub_root, sec_root, dek, s2k, &sk, timestamp,
                   param_get_u32(para, PARA_KEY_EXPIRE), 0);
    // Taken over before the result is checked; after a failure the pointer is null.
    keys->pri_sk.reset(sk);
    if (rc) return rc;
  }

  if (keygen_param* r = keygen_param_find(para, PARA_REVOKER)) {
    // The public and secret blocks get separately made signatures, but the key to be signed is
    // looked up in the public block both times.
    if ((rc = write_direct_sig(pub_root, pub_root, sk, &r->u.revkey, timestamp))) return rc;
    if ((rc = write_direct_sig(sec_root, pub_root, sk, &r->u.revkey, timestamp))) return rc;
  }

  const char* uid = keygen_param_value(para, PARA_USER_ID);
  // A missing or empty user ID gives a key without user ID and self-signature. Otherwise the ID
  // must be in the blocks first, since write_selfsigs looks for it in the public one.
  if (uid && *uid) {
    key_node_append(pub_root, user_id_node(uid));
    key_node_append(sec_root, user_id_node(uid));
    if ((rc = write_selfsigs(sec_root, pub_root, sk, param_get_u32(para, PARA_KEY_USAGE),
                             timestamp)))
      return rc;
  }

  if (card && keygen_param_find(para, PARA_AUTHKEY_TYPE)) {
    secret_key* auth = nullptr;
    if ((rc = keygen_card_key(3, 0, pub_root, sec_root, &auth, &timestamp,
                              param_get_u32(para, PARA_KEY_EXPIRE), para)))
      return rc;
    // The usage asks for authentication alone, so no back signature is made.
    if ((rc = write_keybinding(pub_root, pub_root, sk, auth, PUBKEY_USAGE_AUTH, timestamp)))
      return rc;
    if ((rc = write_keybinding(sec_root, pub_root, sk, auth, PUBKEY_USAGE_AUTH, timestamp)))
      return rc;
  }

  if (keygen_param_find(para, PARA_SUBKEY_TYPE)) {
    secret_key* sub = nullptr;
    const char* backup_dir = keygen_param_value(para, PARA_BACKUP_DIR);
    if (!card) {
      rc = do_create(param_get_algo(para, PARA_SUBKEY_TYPE),
                     param_get_u32(para, PARA_SUBKEY_LENGTH), pub_root, sec_root, dek, s2k, &sub,
                     timestamp, param_get_u32(para, PARA_SUBKEY_EXPIRE), 1);
      // Same rule as for the primary key: ownership first, then the check of `rc` below.
      keys->sub_sk.reset(sub);
    } else if (backup_dir && *backup_dir) {
      rc = keygen_card_key_with_backup(2, pub_root, sec_root, timestamp,
                                       param_get_u32(para, PARA_KEY_EXPIRE), para, backup_dir);
    } else {
      rc = keygen_card_key(2, 0, pub_root, sec_root, nullptr, &timestamp,
                           param_get_u32(para, PARA_KEY_EXPIRE), para);
    }
    if (rc) return rc;
    // A card key makes a back signature through its stub: the secret
    // block's newest subkey, which the block owns.
    if (card)
      for (key_node* n = sec_root; n; n = n->next)
        if (n->pkt->pkttype == PKT_SECRET_SUBKEY) sub = n->pkt->pkt.secret_key;
    unsigned use = param_get_u32(para, PARA_SUBKEY_USAGE);
    // The first call appends only a signature, so the new subkey is still the last one in the
    // public block for the second.
    if ((rc = write_keybinding(pub_root, pub_root, sk, sub, use, timestamp))) return rc;
    if ((rc = write_keybinding(sec_root, pub_root, sk, sub, use, timestamp))) return rc;
    keys->did_sub = true;
  }

  // File output ends here: the key is neither stored in the key rings nor marked as trusted.
  if (outctrl->use_files) {
    if ((rc = write_block_to(outctrl->pub.stream, pub_root, _("can't write public key: %s\n"))))
      return rc;
    return write_block_to(outctrl->sec.stream, sec_root, _("can't write secret key: %s\n"));
  }
  if ((rc = store_in_keyrings(pub_root->next, sec_root->next, card))) return rc;

  public_key* pk = pub_root->next->pkt->pkt.public_key;
  trust_new_key(pk);
  if (!opt.batch) {
    tty_printf(_("public and secret key created and signed.\n"));
    tty_printf("\n");
    keylist_show_keyblock(pub_root->next, 0, 1, nullptr);
    int algo = param_get_algo(para, PARA_KEY_TYPE);
    unsigned use = param_get_u32(para, PARA_KEY_USAGE);
    // The note is for keys without a subkey that cannot encrypt: DSA in every case, RSA when a
    // usage is given that lacks encryption. RSA with usage 0 counts as unrestricted and gets no
    // note.
    if (!keygen_param_find(para, PARA_SUBKEY_TYPE) &&
        (algo == PUBKEY_ALGO_DSA ||
         (algo == PUBKEY_ALGO_RSA && use && !(use & PUBKEY_USAGE_ENCRYPT))))
      tty_printf(_("Note that this key cannot be used for encryption.  You may want to use\n"
                   "the command \"--edit-key\" to generate a subkey for this purpose.\n"));
  }
  return 0;
}

}  // namespace

// Returns nothing: the outcome is told by the KEY_CREATED or KEY_NOT_CREATED status line and, on
// failure, a message. A dry run ends before either.
void keygen_create_from_params(keygen_param* para, keygen_output* outctrl, int card) {
  if (outctrl->dryrun) {
    log_info(_("dry-run mode - key generation skipped\n"));
    return;
  }
  const char* handle = keygen_param_value(para, PARA_HANDLE);
  if (outctrl->use_files) {
    bool armor = opt.armor != 0;
    // The secret file is tried only after the public one has been opened without error.
    int rc = open_ring_file(&outctrl->pub, false, armor);
    if (!rc) rc = open_ring_file(&outctrl->sec, true, armor);
    // A ring file that could not be created makes no key now or later.
    if (rc || !outctrl->pub.stream || !outctrl->sec.stream) {
      emit_key_created_status(0, nullptr, handle);
      return;
    }
    log_writing(outctrl->pub.fname, outctrl->sec.fname, card);
  }

  // The blocks and the key copies are freed by their owning pointers on return, so failures in
  // make_and_write need no cleanup here.
  kbnode_ptr pub_root = new_root();
  kbnode_ptr sec_root = new_root();
  created_keys keys;
  int rc = make_and_write(para, outctrl, card, pub_root.get(), sec_root.get(), &keys);
  if (!rc) {
    // 'B' stands for a primary key with a subkey, 'P' for a primary key alone; a card's
    // authentication key does not count as the subkey.
    emit_key_created_status(keys.did_sub ? 'B' : 'P', pub_root->next->pkt->pkt.public_key,
                            handle);
    return;
  }
  if (opt.batch)
    log_error(_("key generation failed: %s\n"), error_code_text(rc));
  else
    tty_printf(_("Key generation failed: %s\n"), error_code_text(rc));
  emit_key_created_status(0, nullptr, handle);
}

}  // namespace ovk
