// Keys on the OpenPGP card: generation by the card, the software
// encryption key with its backup file, the key-transfer S-expression and
// the key editor's card subkey.
#include "keymgmt/keygen-card.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "crypto/mpi/mpicoder.h"
#include "crypto/mpi/mpiutil.h"
#include "crypto/pubkey.h"
#include "frontend/card-services.h"
#include "frontend/passphrase.h"
#include "frontend/seckey-cert.h"
#include "frontend/services.h"
#include "frontend/status.h"
#include "keymgmt/card-stubs.h"
#include "keymgmt/keygen-dialog.h"
#include "keymgmt/keygen-sig.h"
#include "openpgp/build-packet.h"
#include "openpgp/free-packet.h"
#include "openpgp/keyid.h"
#include "runtime/datetime.h"
#include "runtime/errors.h"
#include "runtime/fileutil.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"
#include "runtime/ttyio.h"

namespace ovk {

namespace {

// The placeholder of the secret part of a key on a card, with its NUL.
constexpr char CARD_STUB_SECRET[] = "dummydata";
// The backup key's size when the card does not say how large its
// encryption key is (a version 1 card).
constexpr unsigned BACKUP_DEFAULT_BITS = 1024;

// The block takes over `payload`, which is why keygen_card_key passes its stub with release(). A
// caller that needs the packet afterwards keeps a plain pointer, as it does for `ret_sk`.
void append_packet(key_node* root, int type, void* payload) {
  key_node_append(root, key_node_new_packet(type, payload));
}

// `root` must not be NULL. The editor's card subkey notes this node before it appends anything, so
// that drop_after knows where the old block ended.
key_node* last_node(key_node* root) {
  while (root->next) root = root->next;
  return root;
}

// Takes out of the block of `root` what was appended after `tail`.
void drop_after(key_node* root, key_node* tail) {
  // Marking starts behind `tail`, so the root is not among the marked nodes and the caller's
  // pointer to the block stays good, although the commit gets the address of the local copy. With
  // nothing appended the loop marks no node.
  for (key_node* n = tail->next; n; n = n->next) key_node_mark_deleted(n);
  (void)key_node_commit(&root);
}

// The size of the card's encryption key; 0 when the card has no key
// attributes.
unsigned card_encryption_key_bits() {
  // The structure starts zeroed, so it can be released whether or not the card answered. Index 1
  // is the second key slot, the encryption key.
  card_info info{};
  unsigned nbits = 0;
  if (!card_getattr("KEY-ATTR", &info)) nbits = info.key_attr[1].nbits;
  card_info_release(&info);
  return nbits;
}

// Creates `fname` for its owner only: an existing file is truncated and
// loses any access of others.
iobuf* create_private_file(const char* fname, int* err) {
  // The mask belongs to the whole process, so it is put back right after the create. errno is
  // saved before that, while it still tells why the create failed.
  mode_t old_mask = umask(077);
  iobuf* out = iobuf_create(fname);
  *err = errno;
  umask(old_mask);
  if (!out) return nullptr;
  struct stat st {};
  int fd = iobuf_get_fd(out);
  // The mask shapes only newly made files; one that was already there keeps its mode. For mode
  // 0644, 0644 & 077 is 044, so fchmod brings it to 0600 before any key material is written; for
  // 0600 the test gives 0 and nothing is changed. Targets that are not regular files keep their
  // mode.
  if (!fstat(fd, &st) && S_ISREG(st.st_mode) && (st.st_mode & 077) &&
      fchmod(fd, S_IRUSR | S_IWUSR)) {
    *err = errno;
    (void)iobuf_cancel(out);  // nothing was written to it
    return nullptr;
  }
  return out;
}

// Writes `sk` as a secret-key packet to the backup file of `stub` in
// `backup_dir`, then announces it.
int write_backup_file(secret_key* sk, secret_key* stub, const char* backup_dir) {
  uint32_t keyid[2];
  // The key ID depends on the public integers and the creation time, which the stub shares with
  // the full key, so the file is named after the key the rings will list. The name takes 3 + 16 +
  // 4 characters and a NUL, 24 of the 32 bytes: key ID words 0000ABCD and 12345678 give
  // "sk_0000ABCD12345678.ovk".
  keyid_from_secret_key(stub, keyid);
  char name[32];
  std::snprintf(name, sizeof name, "sk_%08lX%08lX.ovk", static_cast<unsigned long>(keyid[0]),
                static_cast<unsigned long>(keyid[1]));
  xptr<char> fname(build_filename(backup_dir, name, static_cast<char*>(nullptr)));
  int err = 0;
  iobuf* out = create_private_file(fname.get(), &err);
  if (!out) {
    log_error(_("can't create backup file `%s': %s\n"), fname.get(), system_error_text(err));
    return ERR_FILE_CREATE;
  }
  packet pkt{};
  // The packet lives on the stack and only borrows `sk`, which stays with the caller. Whether the
  // secret part is written protected was settled there, before this call.
  pkt.pkttype = PKT_SECRET_KEY;
  pkt.pkt.secret_key = sk;
  if (int rc = build_packet(out, &pkt)) {
    log_error("build packet failed: %s\n", error_code_text(rc));
    (void)iobuf_cancel(out);
    return rc;
  }
  // Buffered data may reach the disk only at the close, so its result counts as a write error and
  // the backup is not announced until it has succeeded.
  if (int rc = iobuf_close(out)) {
    log_error("build packet failed: %s\n", error_code_text(rc));
    return rc;
  }
  (void)iobuf_ioctl(nullptr, IOBUF_IOCTL_INVALIDATE_CACHE, 0, fname.get());
  log_info(_("NOTE: backup of card key saved to `%s'\n"), fname.get());

  unsigned char fpr[20];
  size_t fprlen = 0;
  fingerprint_from_secret_key(sk, fpr, &fprlen);
  // Twenty fingerprint bytes give 40 hex digits; the blank before the file name and the NUL make
  // it 42, exactly the size of this array.
  char text[2 * sizeof fpr + 2];
  size_t n = 0;
  for (size_t i = 0; i < fprlen && i < sizeof fpr; i++, n += 2)
    std::snprintf(text + n, 3, "%02X", fpr[i]);
  text[n++] = ' ';
  text[n] = 0;
  emit_status_escaped_with_prefix(STATUS_BACKUP_KEY_CREATED, text, fname.get(),
                                  std::strlen(fname.get()), 0);
  return 0;
}

}  // namespace

void keygen_make_card_stub(secret_key* sk, const char* serialno) {
  // For RSA the public count is 2 (n and e), so slots 2 and up are freed and set to NULL, then
  // slot 2 receives the placeholder. Clearing the pointers matters because the key is released
  // slot by slot later on.
  int npkey = pubkey_public_mpi_count(sk->pubkey_algo);
  for (int i = npkey; i < PUBKEY_MAX_NSKEY; i++) {
    mpi_free(sk->skey[i]);
    sk->skey[i] = nullptr;
  }
  void* dummy = xmalloc(sizeof CARD_STUB_SECRET);
  std::memcpy(dummy, CARD_STUB_SECRET, sizeof CARD_STUB_SECRET);
  sk->skey[npkey] = mpi_set_opaque(nullptr, dummy, sizeof CARD_STUB_SECRET);
  sk->is_protected = 1;
  sk->protect.s2k.mode = S2K_MODE_DIVERT_TO_CARD;
  // Without a serial number the IV length is 0, so the stub says "on card" but names no card.
  sk->protect.ivlen =
      serialno ? static_cast<uint8_t>(card_serial_bytes(serialno, sk->protect.iv)) : 0;
}

int keygen_card_key(int keyno, int is_primary, key_node* pub_root, key_node* sec_root,
                    secret_key** ret_sk, uint32_t* timestamp, uint32_t expireval,
                    keygen_param* para) {
  const char* serialno = keygen_param_value(para, PARA_SERIALNO);
  // An empty serial number is treated like a missing one, both for the card call and for the stub.
  if (serialno && !*serialno) serialno = nullptr;
  card_genkey_info info{};
  int rc = card_genkey(&info, keyno, 1, serialno, timestamp);
  // Both integers get an owner before the result is looked at, so each early return below frees
  // whatever the card delivered.
  mpi_ptr n(info.n), e(info.e);
  if (rc) {
    log_error(_("key generation failed: %s\n"), error_code_text(rc));
    return rc;
  }
  if (!n || !e) {
    log_error(_("communication error with TXD\n"));
    return ERR_GENERAL;
  }
  // The card has the last word on the creation time. It goes into the fingerprint, so the caller
  // gets it back through `timestamp` and has to sign the binding with that value, not with the
  // time it suggested.
  if (*timestamp != info.created_at)
    log_info(_("Note that the key does not use the suggested creation date\n"));
  *timestamp = info.created_at;

  secret_key_ptr sk(static_cast<secret_key*>(xmalloc_secure_zeroed(sizeof(secret_key))));
  sk->created = info.created_at;
  sk->version = 4;
  // `expireval` is an interval and `expires` a point in time: created 1000000 with 86400 gives
  // 1086400. An interval of 0 leaves the zeroed field alone, meaning no expiry.
  if (expireval) sk->expires = sk->created + expireval;
  sk->pubkey_algo = PUBKEY_ALGO_RSA;
  sk->skey[0] = n.release();
  sk->skey[1] = e.release();
  keygen_make_card_stub(sk.get(), serialno);
  public_key* pk = public_key_from_secret_key(sk.get());

  // The caller's pointer is set while `sk` still owns the stub. After the release below, the
  // secret block owns it and the pointer is good for as long as its node is.
  if (ret_sk) *ret_sk = sk.get();
  append_packet(pub_root, is_primary ? PKT_PUBLIC_KEY : PKT_PUBLIC_SUBKEY, pk);
  append_packet(sec_root, is_primary ? PKT_SECRET_KEY : PKT_SECRET_SUBKEY, sk.release());
  return 0;
}

int keygen_card_key_with_backup(int keyno, key_node* pub_root, key_node* sec_root,
                                uint32_t timestamp, uint32_t expireval, keygen_param* para,
                                const char* backup_dir) {
  s2k_params* s2k_raw = nullptr;
  dek_ptr dek(ask_passphrase_for_new_key(&s2k_raw));
  xptr<s2k_params> s2k(s2k_raw);

  // The backup must fit the card's slot: a version 2 card's encryption
  // key is 2048 bits and up.
  unsigned nbits = card_encryption_key_bits();
  // A size of 0, for a card without key attributes, or one below 1024 becomes 1024; a reported
  // 2048 is used as it is.
  if (nbits < BACKUP_DEFAULT_BITS) nbits = BACKUP_DEFAULT_BITS;
  mpi* skey[PUBKEY_MAX_NSKEY] = {};
  mpi** factors = nullptr;
  int rc = pubkey_generate(PUBKEY_ALGO_RSA, nbits, skey, &factors);
  // The factor list ends with a NULL entry. It is not needed here, as p and q are also in `skey`,
  // so it is freed at once, even when the generation failed.
  if (factors) {
    for (mpi** f = factors; *f; f++) mpi_free(*f);
    xfree(factors);
  }
  secret_key_ptr sk(static_cast<secret_key*>(xmalloc_secure_zeroed(sizeof(secret_key))));
  // The integers move into the owning key before `rc` is tested, so a failed generation that
  // filled some slots leaves nothing behind.
  for (int i = 0; i < PUBKEY_MAX_NSKEY; i++) sk->skey[i] = skey[i];
  if (rc) {
    log_error(_("pubkey_generate failed: %s\n"), error_code_text(rc));
    return rc;
  }
  sk->created = timestamp;
  sk->version = 4;
  sk->pubkey_algo = PUBKEY_ALGO_RSA;
  int npkey = pubkey_public_mpi_count(PUBKEY_ALGO_RSA);
  int nskey = pubkey_secret_mpi_count(PUBKEY_ALGO_RSA);
  if (nskey <= npkey || nskey > PUBKEY_MAX_NSKEY) log_bug_here("nskey > npkey && nskey <= 6");
  // The checksum covers the secret integers while they are still in the clear and wraps at 16
  // bits: 65000 + 1000 gives 66000 - 65536 = 464. It has to be taken before protect_secret_key
  // changes the values.
  uint16_t sum = 0;
  for (int i = npkey; i < nskey; i++) sum = static_cast<uint16_t>(sum + mpi_checksum(sk->skey[i]));
  sk->checksum = sum;

  // From here there are two copies. `sk` gets protected and goes to the backup file; `stub` stays
  // in the clear because write_rsa_key_to_card refuses a protected key, and it turns into the real
  // stub once the card has the key.
  secret_key_ptr stub(copy_secret_key(nullptr, sk.get()));
  if (dek) {
    sk->protect.algo = static_cast<uint8_t>(dek->algo);
    sk->protect.s2k = *s2k;
    if ((rc = protect_secret_key(sk.get(), dek.get()))) {
      log_error(_("protect_secret_key failed: %s\n"), error_code_text(rc));
      return rc;
    }
  }
  // Neither the derived key nor the specifier is needed after the protection, so they are dropped
  // before the card is spoken to, not at the end of the function.
  dek.reset();
  s2k.reset();

  if ((rc = write_rsa_key_to_card(stub.get(), keyno))) {
    log_error(_("storing key onto card failed: %s\n"), error_code_text(rc));
    return rc;
  }
  const char* serialno = keygen_param_value(para, PARA_SERIALNO);
  if (!serialno || !*serialno) log_bug_here("serial number of the card");
  keygen_make_card_stub(stub.get(), serialno);

  // Nothing has been appended up to here, so a failed backup returns with both blocks unchanged,
  // although the card already holds the key.
  if ((rc = write_backup_file(sk.get(), stub.get(), backup_dir))) return rc;

  if (expireval) stub->expires = stub->created + expireval;
  public_key* pk = public_key_from_secret_key(stub.get());
  append_packet(pub_root, PKT_PUBLIC_SUBKEY, pk);
  append_packet(sec_root, PKT_SECRET_SUBKEY, stub.release());
  return 0;
}

unsigned char* card_key_transfer_sexp(const secret_key* sk, size_t* len) {
  // n, e, p and q of an RSA secret key.
  constexpr int slots[4] = {0, 1, 3, 4};
  xptr<unsigned char> parts[4];
  unsigned lengths[4] = {};
  // 350 bytes cover everything but the integers. The fixed text comes to 58 bytes, the four length
  // prefixes to at most 11 each and the creation time with its prefix to 13, 115 in all.
  size_t room = 350;
  for (int i = 0; i < 4; i++) {
    if (!sk->skey[slots[i]]) return nullptr;
    parts[i].reset(mpi_to_secure_bytes(sk->skey[slots[i]], &lengths[i], nullptr));
    if (!parts[i]) return nullptr;
    room += lengths[i];
  }
  auto* buf = static_cast<unsigned char*>(xmalloc_secure(room));
  size_t at = 0;
  // Texts are copied without their NUL, since the expression is counted by `at` and not
  // terminated.
  auto put_text = [&](const char* text) {
    size_t n = std::strlen(text);
    std::memcpy(buf + at, text, n);
    at += n;
  };
  // Each value is written as its decimal length, a colon and the raw bytes. An exponent of 65537
  // is three bytes long, so "3:" comes first and then 01 00 01.
  auto put_bytes = [&](const unsigned char* bytes, unsigned n) {
    char head[16];
    std::snprintf(head, sizeof head, "%u:", n);
    put_text(head);
    if (n) std::memcpy(buf + at, bytes, n);
    at += n;
  };
  const char* const heads[4] = {"(11:private-key(3:rsa(1:n", ")(1:e", ")(1:p", ")(1:q"};
  for (int i = 0; i < 4; i++) {
    put_text(heads[i]);
    put_bytes(parts[i].get(), lengths[i]);
  }
  // The first two brackets close q and the rsa list. The creation time follows as a sibling of
  // that list, and the last two brackets close it and the whole expression.
  put_text("))(10:created-at");
  char created[16];
  int clen = std::snprintf(created, sizeof created, "%lu", static_cast<unsigned long>(sk->created));
  put_bytes(reinterpret_cast<const unsigned char*>(created), static_cast<unsigned>(clen));
  put_text("))");
  *len = at;
  return buf;
}

int write_rsa_key_to_card(secret_key* sk, int keyno) {
  if (sk->pubkey_algo < PUBKEY_ALGO_RSA || sk->pubkey_algo > PUBKEY_ALGO_RSA_S)
    log_bug_here("an RSA key");
  if (sk->is_protected) log_bug_here("an unprotected key");
  size_t len = 0;
  xptr<unsigned char> sexp(card_key_transfer_sexp(sk, &len));
  if (!sexp) return ERR_INVALID_ARGUMENT;
  int rc = card_writekey(keyno, nullptr, sexp.get(), len);
  // The buffer holds p and q in the clear, so it is overwritten as soon as the card call is back,
  // whatever the result, and before `sexp` frees it.
  wipememory(sexp.get(), len);
  return rc;
}

int card_subkey_generate(key_node* pub_keyblock, key_node* sec_keyblock, int keyno,
                         const char* serialno) {
  if (keyno < 1 || keyno > 3) log_bug_here("keyno >= 1 && keyno <= 3");
  keygen_param* head = nullptr;
  keygen_param_add(&head, PARA_SERIALNO, serialno, 0);
  keygen_param_ptr para(head);
  key_node* node = key_node_find(sec_keyblock, PKT_SECRET_KEY);
  if (!node) {
    log_error(_("Oops; secret key not found anymore!\n"));
    return 0;
  }
  // The check below may unlock this key in place. Working on a copy keeps the unprotected integers
  // out of the editor's block, which may be saved later.
  secret_key_ptr pri_sk(copy_secret_key(nullptr, node->pkt->pkt.secret_key));
  xptr<char> passphrase;
  // The stored passphrase serves this one key only.
  struct forget_passphrase {
    ~forget_passphrase() {
      store_next_passphrase(nullptr);
      xfree(take_last_passphrase());
    }
  } forget;

  uint32_t now = current_time();
  bool on_card = false;  // a card key needs no passphrase of the primary
  int rc = keygen_check_subkey_primary(pri_sk.get(), now, &passphrase, &on_card);
  // A negative result has already been explained to the user, so it ends the command without a
  // second message.
  if (rc < 0) return 0;
  if (rc) {
    log_error(_("Key generation failed: %s\n"), error_code_text(rc));
    return 0;
  }

  uint32_t interval = ask_expire_interval(now, 0, nullptr);
  // The slot fixes the purpose: 1 signs, 2 encrypts, 3 authenticates. The bits go into the binding
  // signatures and are not asked for.
  unsigned use = keyno == 1 ? PUBKEY_USAGE_SIGN : keyno == 2 ? PUBKEY_USAGE_ENCRYPT : PUBKEY_USAGE_AUTH;
  if (!command_fd_active() &&
      !prompt_yes_no("keygen.cardsub.okay", _("Really create? (y/N) ")))
    return 0;
  if (passphrase) store_next_passphrase(passphrase.get());

  // A failure leaves the blocks as they were, so that a later save of
  // the editor stores no half-made subkey.
  key_node* pub_tail = last_node(pub_keyblock);
  key_node* sec_tail = last_node(sec_keyblock);
  secret_key* sub_sk = nullptr;
  uint32_t timestamp = now;
  // `timestamp` starts as the suggested time and comes back as the card's, so both bindings carry
  // the key's true creation time. The public block is the hashed one in both calls; only the block
  // that receives the signature differs.
  rc = keygen_card_key(keyno, 0, pub_keyblock, sec_keyblock, &sub_sk, &timestamp, interval,
                       para.get());
  if (!rc)
    rc = write_keybinding(pub_keyblock, pub_keyblock, pri_sk.get(), sub_sk, use, timestamp);
  if (!rc)
    rc = write_keybinding(sec_keyblock, pub_keyblock, pri_sk.get(), sub_sk, use, timestamp);
  if (rc) {
    log_error(_("Key generation failed: %s\n"), error_code_text(rc));
    // The failure may have come before the key, between the two bindings or after the first.
    // Cutting both blocks back to their noted ends covers each of these cases.
    drop_after(pub_keyblock, pub_tail);
    drop_after(sec_keyblock, sec_tail);
    return 0;
  }
  emit_status_text(STATUS_KEY_CREATED, "S");
  return 1;
}

}  // namespace ovk
