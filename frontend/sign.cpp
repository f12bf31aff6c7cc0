/*
 * Produces OpenPGP data signatures by pulling input through filters that hash it and pushing
 * packets through filters that compress, encrypt and armor them. Each command collects unlocked
 * signers, opens its streams in a sign_streams, and enables one digest per signer in a shared
 * handle. The data must be read to its end before emit_signature_packets copies that handle, adds
 * each signer's trailer and calls sign_digest. The file-wide recipient_digest steers
 * digest_algo_for_key, so it is set before the handle is opened and cleared when sign_files ends.
 * Outputs are closed while the keys and lists their filters use still exist.
 */
#include "frontend/sign.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto/cipher.h"
#include "crypto/mpi/mpicoder.h"
#include "crypto/mpi/mpiutil.h"
#include "crypto/pubkey.h"
#include "frontend/encode.h"
#include "frontend/misc.h"
#include "frontend/openfile.h"
#include "frontend/passphrase.h"
#include "frontend/pkclist.h"
#include "frontend/plaintext.h"
#include "frontend/services.h"
#include "frontend/sign-keysig.h"
#include "frontend/startup-later.h"
#include "frontend/status.h"
#include "frontend/card-services.h"
#include "keymgmt/keygen-dialog.h"
#include "keymgmt/keygen-sig.h"
#include "openpgp/armor.h"
#include "openpgp/build-packet.h"
#include "openpgp/compress.h"
#include "openpgp/encrypt-data.h"
#include "openpgp/filters.h"
#include "openpgp/free-packet.h"
#include "openpgp/getkey-name.h"
#include "openpgp/getkey.h"
#include "openpgp/keyid.h"
#include "openpgp/seskey.h"
#include "openpgp/sig-subpkt.h"
#include "openpgp/sigcheck.h"
#include "runtime/datetime.h"
#include "runtime/errors.h"
#include "runtime/fileutil.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "platform/platform.h"

namespace ovk {

namespace {

// The digest the recipients of the running sign+encrypt command accept;
// 0 outside such a command.
int recipient_digest = 0;

// These two modes share several limits here: version 3 signatures without expiry, no one-pass
// packets, no passphrase key packet, S2K mode 0, and old-format literal packets.
bool rfc1991_or_pgp2() {
  return opt.compliance == COMPLIANCE_RFC1991 || opt.compliance == COMPLIANCE_PGP2;
}

bool is_certification_class(int c) {
  return (c >= 0x10 && c <= 0x13) || c == 0x18 || c == 0x1F || c == 0x20 || c == 0x28 ||
         c == 0x30;
}

// The list ends with a PREFTYPE_NONE entry, so a list holding nothing else counts as no
// preferences. Callers rely on this when they read entry 0 directly.
bool have_digest_prefs() {
  return opt.personal_digest_prefs && opt.personal_digest_prefs[0].type != PREFTYPE_NONE;
}

// Takes the first personal preference whose digest fits q, else the table of
// dsa_digest_algo_for_q. With a 256-bit q, qbytes is 32, so preferences SHA-1 (20 bytes) then
// SHA-512 (64 bytes) give SHA-512. A missing q counts as 0 bytes, which the first preference
// already satisfies.
int dsa_digest_algo(const secret_key* sk) {
  unsigned qbytes = sk->skey[1] ? mpi_bit_length(sk->skey[1]) / 8 : 0;
  if (have_digest_prefs()) {
    // A 160-bit q without the DSA2 flag takes only digests of exactly 20 bytes; with the flag, a
    // longer preferred digest is accepted as well.
    bool exact = qbytes == 20 && !(opt.flags & OPT_FLAG_DSA2);
    for (const pref_item* p = opt.personal_digest_prefs; p->type != PREFTYPE_NONE; p++) {
      unsigned len = static_cast<unsigned>(md_algo_digest_len(p->value));
      if (exact ? len == 20 : len >= qbytes) return p->value;
    }
    if (exact) return DIGEST_ALGO_SHA1;
  }
  return dsa_digest_algo_for_q(qbytes);
}

// Checks the new signature against the signer's public key, so that a
// faulty key or card never hands out a bad signature.
int check_created_signature(signature* sig, md_handle* md) {
  // The frame is encoded again from the public key, not reused from the signing step, so the check
  // does not depend on what the secret key's path computed. The handle must still hold the
  // finalized digest. An encoding failure is returned as ERR_GENERAL.
  public_key pk{};
  if (getkey_find_pubkey(&pk, sig->keyid)) return ERR_PUBLIC_KEY_NOT_FOUND;
  mpi* frame = nullptr;
  int rc = encode_digest_for_signature(&pk, nullptr, md, sig->digest_algo, &frame);
  if (rc || !frame) rc = ERR_GENERAL;
  else rc = pubkey_verify(pk.pubkey_algo, frame, sig->sig_mpis, pk.public_mpis);
  mpi_free(frame);
  release_public_key_fields(&pk);
  return rc;
}

// The digest bytes of the card's signature become the first MPI.
int sign_on_card(secret_key* sk, signature* sig, const unsigned char* digest, int digest_algo) {
  xptr<char> keyref(card_make_keyref(sk->protect.iv, sk->protect.ivlen, sk));
  unsigned char* rbuf = nullptr;
  size_t rlen = 0;
  // The card receives the bare digest and its algorithm number, not the encoded frame that the
  // software path in sign_digest builds.
  int rc = card_pksign(keyref.get(), digest_algo, digest,
                       static_cast<size_t>(md_algo_digest_len(digest_algo)), &rbuf, &rlen);
  // Takes ownership before the result code is looked at, so a buffer handed back along with an
  // error is freed too.
  xptr<unsigned char> result(rbuf);
  if (rc) return rc;
  // Rounds the byte count up to whole limbs: with 8-byte limbs, 128 bytes need 16 limbs and 129
  // need 17.
  mpi* value = mpi_alloc(static_cast<unsigned>((rlen + sizeof(mpi_limb_t) - 1) / sizeof(mpi_limb_t)));
  // The card's answer is the signature value itself, big-endian.
  mpi_set_from_bytes(value, rbuf, static_cast<unsigned>(rlen), 0);
  sig->sig_mpis[0] = value;
  return 0;
}

void add_expanded_urls(signature* sig, string_list* list, int type, const expando_args* args,
                       const char* failure) {
  // One subpacket per list entry, none for a null list. A URL that cannot be expanded is still
  // added, in its raw form, and a nonzero flags field sets the critical bit in the type.
  for (string_list* u = list; u; u = u->next) {
    xptr<char> expanded(percent_expand(u->text, args));
    if (!expanded) log_error("%s", failure);
    const char* text = expanded ? expanded.get() : u->text;
    build_sig_subpkt(sig, type | (u->flags ? SIGSUBPKT_FLAG_CRITICAL : 0),
                     reinterpret_cast<const uint8_t*>(text), std::strlen(text));
  }
}

size_t signer_count(signer_list* signers) {
  size_t n = 0;
  for (signer_list* sl = signers; sl; sl = sl->next) n++;
  return n;
}

void emit_sig_created(const signature* sig, secret_key* sk, int letter) {
  unsigned char fpr[MAX_FINGERPRINT_LEN];
  size_t fprlen = 0;
  fingerprint_from_secret_key(sk, fpr, &fprlen);
  char text[64 + 2 * MAX_FINGERPRINT_LEN];
  // n is the length of the prefix and the place where the fingerprint starts, so the prefix must
  // stay below 64 characters for the buffer size to hold.
  int n = std::snprintf(text, 64, "%c %d %d %02x %lu ", letter, sig->pubkey_algo,
                        sig->digest_algo, sig->sig_class, static_cast<unsigned long>(sig->created));
  // Each step writes two hex digits and a terminator that the next step overwrites. With the
  // prefix "D 1 8 00 1700000000 " n is 20, so byte 0 lands at 20 and 21, byte 1 at 22 and 23.
  for (size_t i = 0; i < fprlen; i++) std::snprintf(text + n + 2 * i, 3, "%02X", fpr[i]);
  emit_status_text(STATUS_SIG_CREATED, text);
}

// The size a literal packet announces: none for standard input, special
// names and canonical text (which the text filter changes), else the
// file's length while it fits the 32-bit field.
uint32_t literal_file_size(const char* fname, iobuf* inp, int mode) {
  // The length of such input cannot be asked for, so the set_filesize option is announced as it
  // stands; 0 there means the length is unknown.
  if (!fname || !*fname || iobuf_is_special_filename(fname))
    return static_cast<uint32_t>(opt.set_filesize);
  if (mode == 't') return 0;
  int overflow = 0;
  uint32_t size = iobuf_get_filelength(inp, &overflow);
  if (!size && !overflow && opt.verbose)
    log_info(_("WARNING: `%s' is an empty file\n"), fname);
  // Files of 4294901759 bytes or more are announced as 0, which makes write_literal_packet treat
  // the length as unknown.
  if (overflow || size >= 0xFFFEFFFFu) return 0;
  return size;
}

// Reads a stream to its end: the filters above the file see every byte.
void drain(iobuf* a) {
  unsigned char buf[IOBUF_BUFFER_SIZE];
  while (iobuf_read(a, buf, sizeof buf) > 0) {
  }
}

// The streams of one signing command and the filter contexts they use;
// the contexts outlive the streams. finish() closes the output on
// success and cancels it otherwise.
struct sign_streams {
  progress_filter_context pfx{};
  text_filter_context tfx{};
  md_filter_context mfx{};
  armor_context afx{};
  compress_context zfx{};
  cipher_filter_context cfx{};
  encrypt_filter_context efx{};
  bool efx_pushed = false;  // the filter frees the passphrase key from then on
  iobuf* inp = nullptr;
  iobuf* out = nullptr;

  sign_streams() = default;
  // The filters hold pointers to the contexts in this object and it closes its streams itself, so
  // a copy would leave filters tied to the wrong object and close the streams twice.
  sign_streams(const sign_streams&) = delete;
  sign_streams& operator=(const sign_streams&) = delete;

  // Closing the output pushes the filters' last data through, so whatever they point to
  // (recipients, session key) must still exist at this call. Both pointers are cleared, which
  // makes a second call return its rc and do nothing else.
  int finish(int rc) {
    if (out) {
      rc = close_output_file(out, rc);
      out = nullptr;
    }
    if (inp) (void)iobuf_close(inp);  // input: nothing to flush
    inp = nullptr;
    return rc;
  }
  // On an early return this cancels the output that is still open; after an explicit finish() it
  // finds no streams. The body runs before the members are destroyed, so the contexts are still
  // there for the filters.
  ~sign_streams() {
    (void)finish(ERR_GENERAL);
    if (!efx_pushed) {
      xfree(efx.symkey_s2k);
      xfree(efx.symkey_dek);
    }
  }
};

// Enables the digest of every signer, so that one pass over the data serves them all. Must run
// after choose_recipient_digest, because digest_algo_for_key reads its result.
md_handle* open_data_digest(signer_list* signers, const char* debug_name) {
  md_handle* md = md_open(0, 0);
  if (opt.debug & DBG_HASHING_VALUE) md_debug_start(md, debug_name);
  for (signer_list* sl = signers; sl; sl = sl->next) md_enable(md, digest_algo_for_key(sl->sk));
  return md;
}

// Has to come after the text filter is pushed, so that the digest covers the converted text and
// not the raw file.
int push_data_digest(sign_streams* s, md_handle* md) {
  s->mfx.md = md;
  return iobuf_push_filter(s->inp, md_filter, &s->mfx);
}

// The one-pass packets, the literal packet and the signatures of a
// message with the data inside.
int write_signed_data(sign_streams* s, signer_list* signers, md_handle* md, const char* fname,
                      uint32_t created, uint32_t duration) {
  // Class 0x01 is a signature over canonical text, 0x00 one over binary data; the one-pass packets
  // and the signatures must carry the same value.
  int sigclass = opt.textmode ? 0x01 : 0x00;
  if (!rfc1991_or_pgp2())
    if (int rc = write_onepass_packets(signers, s->out, sigclass)) return rc;
  emit_status(STATUS_BEGIN_SIGNING);
  if (int rc = write_literal_packet(s->out, s->inp, fname, opt.textmode ? 't' : 'b', created))
    return rc;
  // Must follow the literal packet: writing that packet is what reads the input through the digest
  // filter, so before it the handle has seen no data.
  return emit_signature_packets(signers, s->out, md, sigclass, created, duration,
                                SIG_CREATED_INLINE);
}

int push_compression(iobuf* out, compress_context* zfx, int algo) {
  return algo ? push_compress_filter(out, zfx, algo) : 0;
}

// The name of each file of the list, last entry first: the command-line
// order, as the front end puts each name at the head of the list.
std::vector<const char*> names_in_order(string_list* filenames) {
  // The pointers are borrowed from the list, which must outlive the vector. A list holding c, b, a
  // gives a, b, c.
  std::vector<const char*> names;
  for (string_list* sl = filenames; sl; sl = sl->next) names.push_back(sl->text);
  return {names.rbegin(), names.rend()};
}

// Hashes each of several files to be signed detached.
int hash_detached_files(string_list* filenames, md_handle* md) {
  if (opt.verbose) log_info(_("signing:"));
  // All files feed the same handle, so the signature covers their contents joined together, and
  // another order of the names would give another digest.
  for (const char* name : names_in_order(filenames)) {
    // Fresh streams for each file give the text filter a clean state, and the destructor closes
    // the input on every way out of the loop body.
    sign_streams f;
    if (int rc = open_signing_input(name, &f.inp)) return rc;
    if (int rc = push_progress_filter(&f.pfx, f.inp, name)) return rc;
    if (opt.verbose) std::fprintf(log_get_stream(), " `%s'", name);
    if (opt.textmode)
      if (int rc = iobuf_push_filter(f.inp, text_filter, &f.tfx)) return rc;
    f.mfx.md = md;
    if (int rc = iobuf_push_filter(f.inp, md_filter, &f.mfx)) return rc;
    drain(f.inp);
  }
  if (opt.verbose) std::fputc('\n', log_get_stream());
  return 0;
}

// The digest every signer takes in a message to `recipients`: the one
// they all accept, long enough for the largest DSA signer; with
// digest-algo only a note when they do not accept it.
void choose_recipient_digest(signer_list* signers, recipient_list* recipients) {
  // A forced algorithm leaves recipient_digest alone, since digest_algo_for_key returns
  // def_digest_algo first anyway.
  if (int forced = opt.def_digest_algo) {
    if (!opt.expert && choose_algo_from_prefs(recipients, PREFTYPE_HASH, forced, 0) != forced)
      log_info(_("WARNING: forcing digest algorithm %s (%d) violates recipient preferences\n"),
               md_algo_name(forced), forced);
    return;
  }
  // Stays 0 without a DSA signer. For two DSA signers with q of 160 and 256 bits it becomes
  // max(20, 32) = 32, so the digest chosen has to suit the larger one.
  unsigned qbytes = 0;
  bool on_card = false;
  for (signer_list* sl = signers; sl; sl = sl->next) {
    secret_key* sk = sl->sk;
    if (sk->pubkey_algo == PUBKEY_ALGO_DSA && sk->skey[1])
      qbytes = std::max(qbytes, mpi_bit_length(sk->skey[1]) / 8);
    if (sk->is_protected && sk->protect.s2k.mode == 1002) on_card = true;
  }
  // With a card key among the signers, the recipients' choice is used only if the largest DSA q is
  // 20 bytes. Otherwise recipient_digest stays as it was and digest_algo_for_key decides for each
  // signer.
  if (on_card && qbytes != 20) return;
  int algo = choose_algo_from_prefs(recipients, PREFTYPE_HASH, -1, qbytes);
  if (algo > 0) recipient_digest = algo;
}

int sign_files_into(sign_streams* s, string_list* filenames, int detached, signer_list* signers,
                    recipient_list* recipients, int encryptflag, uint32_t created,
                    uint32_t duration) {
  // With several files no common input is opened here; hash_detached_files opens them one at a
  // time, and s->inp stays null.
  bool multifile = filenames && filenames->next;
  const char* fname = filenames ? filenames->text : nullptr;
  if (!multifile) {
    if (int rc = open_signing_input(fname, &s->inp)) return rc;
    if (int rc = push_progress_filter(&s->pfx, s->inp, fname)) return rc;
  }
  int mode = opt.armor ? 1 : detached ? 2 : 0;
  // Opened only after a single input has been opened, so an input that cannot be read leaves no
  // output behind.
  if (int rc = open_output_file(fname, mode, &s->out)) return rc;
  if (opt.textmode && !multifile)
    if (int rc = iobuf_push_filter(s->inp, text_filter, &s->tfx)) return rc;

  // Comes before the handle is opened: a digest chosen later would not be enabled in it.
  if (recipients) choose_recipient_digest(signers, recipients);
  md_ptr md(open_data_digest(signers, "sign"));
  if (!multifile)
    if (int rc = push_data_digest(s, md.get())) return rc;

  // The armor filter gets this context when it is pushed, so the kind of armor is settled first.
  // An encrypted result is not marked as a bare signature.
  if (detached && !encryptflag && !rfc1991_or_pgp2()) s->afx.what = ARMOR_SIGNATURE;
  if (opt.armor)
    if (int rc = push_armor_filter(&s->afx, s->out)) return rc;
  // Output filters work in the reverse of the order they are pushed: armor, encryption,
  // compression here means that packets are compressed, then encrypted, then armored.
  if (encryptflag) {
    s->efx.pk_list = recipients;
    if (int rc = iobuf_push_filter(s->out, encrypt_filter, &s->efx)) return rc;
    // Set only after the push succeeded; if it fails, the destructor still owns the passphrase key
    // and frees it.
    s->efx_pushed = true;
  }

  // compress_algo 0 means no compression and -1 leaves the choice to the recipients' preferences,
  // then to pick_compress_algo. Detached signatures are compressed only with compress_sigs.
  if (opt.compress_algo && (!detached || opt.compress_sigs)) {
    int algo = opt.compress_algo;
    if (algo == -1) {
      algo = choose_algo_from_prefs(recipients, PREFTYPE_ZIP, -1, 0);
      if (algo == -1) algo = pick_compress_algo();
    } else if (!opt.expert && recipients &&
               choose_algo_from_prefs(recipients, PREFTYPE_ZIP, algo, 0) != algo) {
      log_info(_("WARNING: forcing compression algorithm %s (%d) violates recipient "
                 "preferences\n"),
               compress_algo_name(algo), algo);
    }
    // A forced algorithm the recipients do not accept is still used; the message above is only a
    // note.
    if (int rc = push_compression(s->out, &s->zfx, algo)) return rc;
  }

  // The data of a detached signature is read for its digest only and never written, so just the
  // signature packets reach the output.
  if (detached) {
    emit_status(STATUS_BEGIN_SIGNING);
    if (multifile) {
      if (int rc = hash_detached_files(filenames, md.get())) return rc;
    } else {
      drain(s->inp);
    }
    return emit_signature_packets(signers, s->out, md.get(), opt.textmode ? 0x01 : 0x00, created,
                                  duration, SIG_CREATED_DETACHED);
  }
  return write_signed_data(s, signers, md.get(), fname, created, duration);
}

}  // namespace

void sign_test_set_recipient_digest(int algo) { recipient_digest = algo; }

int signing_keys(string_list* locusr, signer_list_ptr* signers) {
  signer_list* sl = nullptr;
  // The caller's pointer is replaced only on success; on an error it keeps what it held.
  if (int rc = build_signer_list(locusr, &sl, 1, PUBKEY_USAGE_SIGN)) return rc;
  signers->reset(sl);
  return 0;
}

// Closes a command's output, or cancels it when the command failed or
// when writing out the filters' tails (compression, encryption, armor)
// and the buffered bytes fails: a close that fails could not remove the
// file any more.
int open_signing_input(const char* fname, iobuf** inp) {
  *inp = iobuf_open(fname);
  if (*inp && is_protected_fd(iobuf_get_fd(*inp))) {
    (void)iobuf_close(*inp);  // input: nothing to flush
    *inp = nullptr;
    // A protected descriptor is reported like a failed open. errno is set after the close, which
    // might change it, because the message below reads it.
    errno = EPERM;
  }
  if (*inp) return 0;
  log_error(_("can't open `%s': %s\n"), fname ? fname : "[stdin]", system_error_text(errno));
  return ERR_FILE_OPEN;
}


// Mode 1002 marks a key that lives on a card, whose identifier is then in protect.iv. The length
// is tested first, so the seven compared bytes exist.
bool on_v1_card(const secret_key* sk) {
  static const unsigned char v1_aid[7] = {0xD2, 0x76, 0x00, 0x01, 0x24, 0x01, 0x01};
  return sk->is_protected && sk->protect.s2k.mode == 1002 && sk->protect.ivlen == 16 &&
         !std::memcmp(sk->protect.iv, v1_aid, sizeof v1_aid);
}

int default_digest_algo_for_mode() {
  // Relies on the order of the compliance constants: a mode placed between these two would take
  // SHA-1 as well.
  return opt.compliance >= COMPLIANCE_RFC1991 && opt.compliance <= COMPLIANCE_PGP7
             ? DIGEST_ALGO_SHA1
             : DIGEST_ALGO_SHA256;
}

// The first rule that applies wins. For a message with the data inside it is asked for the handle,
// for the one-pass packet and for the signature; the answers must agree, or the signature would
// need a digest the handle never computed.
int digest_algo_for_key(secret_key* sk) {
  if (opt.def_digest_algo) return opt.def_digest_algo;
  // Goes ahead of the DSA rule because choose_recipient_digest has already taken the size of q
  // into account.
  if (recipient_digest) return recipient_digest;
  if (sk->pubkey_algo == PUBKEY_ALGO_DSA) return dsa_digest_algo(sk);
  if (on_v1_card(sk)) {
    // The first preference the card can sign wins, wherever it stands in the list: SHA-256 then
    // RIPEMD-160 gives RIPEMD-160.
    if (have_digest_prefs())
      for (const pref_item* p = opt.personal_digest_prefs; p->type != PREFTYPE_NONE; p++)
        if (p->value == DIGEST_ALGO_SHA1 || p->value == DIGEST_ALGO_RIPEMD160) return p->value;
    return DIGEST_ALGO_SHA1;
  }
  if (opt.compliance == COMPLIANCE_PGP2 && sk->pubkey_algo == PUBKEY_ALGO_RSA && sk->version <= 3)
    return DIGEST_ALGO_MD5;
  if (have_digest_prefs()) return opt.personal_digest_prefs[0].value;
  return default_digest_algo_for_mode();
}

uint32_t signature_duration(uint32_t now) {
  // The same condition makes emit_signature_packets write version 3 signatures, which have no
  // place for an expiry time.
  if (opt.force_v3_sigs || rfc1991_or_pgp2()) return 0;
  uint32_t d = opt.ask_sig_expire && !opt.batch ? ask_expire_interval(now, 1, opt.def_sig_expire)
                                                : expire_string_to_seconds(now, opt.def_sig_expire);
  return d == UINT32_MAX ? 0 : d;  // the option is checked when it is read
}

int sign_digest(secret_key* sk, signature* sig, md_handle* md, int digest_algo) {
  // sig->created and sig->keyid must be set before the call: the time is compared here, and the
  // key ID finds the public key for the check. A key created at 1000 and a signature at 999 differ
  // by 1 second and get the singular message.
  if (sk->created > sig->created) {
    unsigned long d = sk->created - sig->created;
    log_info(d == 1 ? _("key has been created %lu second in future (time warp or clock problem)\n")
                    : _("key has been created %lu seconds in future (time warp or clock problem)\n"),
             d);
    if (!opt.ignore_time_conflict) return ERR_TIMESTAMP_CONFLICT;
  }
  warn_pubkey_algo(sk->pubkey_algo);
  if (!digest_algo) digest_algo = md_get_algo(md);
  warn_digest_algo(digest_algo);
  const unsigned char* dp = md_read(md, digest_algo);
  sig->digest_algo = static_cast<uint8_t>(digest_algo);
  // The first two digest bytes travel in the signature packet, where a reader can use them to
  // notice a wrong digest before the public-key operation.
  sig->digest_start[0] = dp[0];
  sig->digest_start[1] = dp[1];

  int rc;
  if (sk->is_protected && sk->protect.s2k.mode == 1002) {
    rc = sign_on_card(sk, sig, dp, digest_algo);
  } else {
    mpi* frame = nullptr;
    if (encode_digest_for_signature(nullptr, sk, md, digest_algo, &frame) || !frame)
      return ERR_GENERAL;
    // Frees the encoded frame on every path from here on.
    mpi_ptr value(frame);
    rc = pubkey_sign(sk->pubkey_algo, sig->sig_mpis, value.get(), sk->skey);
  }
  // Covers software and card signatures alike. A failed check turns the whole signing into a
  // failure, although the MPIs are already in sig; freeing them stays with the caller.
  if (!rc && !opt.no_sig_create_check) {
    rc = check_created_signature(sig, md);
    if (rc) log_error(_("checking created signature failed: %s\n"), error_code_text(rc));
  }
  if (rc) {
    log_error(_("signing failed: %s\n"), error_code_text(rc));
    return rc;
  }
  if (opt.verbose) {
    xptr<char> who(getkey_keystr_and_uid_native(sig->keyid));
    log_info(_("%s/%s signature from: \"%s\"\n"), pubkey_algo_name(sk->pubkey_algo),
             md_algo_name(digest_algo), who.get());
  }
  return 0;
}

void add_notations_and_urls(signature* sig, public_key* pk, secret_key* sk) {
  // Everything added below is a subpacket, and signatures before version 4 have none.
  if (sig->version < 4) log_bug_here("sig->version>=4");
  expando_args args{};
  args.pk = pk;
  args.sk = sk;
  bool cert = is_certification_class(sig->sig_class);

  if (notation* list = cert ? opt.cert_notations : opt.sig_notations) {
    // Expansions can depend on the key in args, so they are made anew for each signature. When one
    // fails, alt_value stays null and the unexpanded value is used.
    for (notation* nd = list; nd; nd = nd->next) {
      if (!nd->value) continue;  // binary notations are taken as they are
      nd->alt_value = percent_expand(nd->value, &args);
      if (!nd->alt_value)
        log_error(_("WARNING: unable to %%-expand notation (too large).  Using unexpanded.\n"));
    }
    (void)sig_set_notations(sig, list);  // always 0
    // The notations belong to the options and are shared by all signers, so the expansions made
    // for this signature are freed and cleared before the next one.
    for (notation* nd = list; nd; nd = nd->next) {
      xfree(nd->alt_value);
      nd->alt_value = nullptr;
    }
  }
  add_expanded_urls(sig, cert ? opt.cert_policy_url : opt.sig_policy_url, SIGSUBPKT_POLICY, &args,
                    _("WARNING: unable to %%-expand policy URL (too large).  Using unexpanded.\n"));
  if (!cert)
    add_expanded_urls(
        sig, opt.sig_keyserver_url, SIGSUBPKT_PREF_KS, &args,
        _("WARNING: unable to %%-expand preferred keyserver URL (too large).  Using "
          "unexpanded.\n"));
}

int emit_signature_packets(signer_list* signers, iobuf* out, md_handle* hash, int sigclass,
                           uint32_t timestamp, uint32_t duration, int status_letter) {
  for (signer_list* sl = signers; sl; sl = sl->next) {
    secret_key* sk = sl->sk;
    signature_ptr sig(xcalloc_array<signature>(1));
    // Old modes force version 3; an expiry, policy URL, notation or keyserver URL needs subpackets
    // and so version 4; otherwise the key's version decides. A version 3 key with no such extras
    // signs as version 3, but with a duration of 86400 as version 4.
    if (opt.force_v3_sigs || rfc1991_or_pgp2())
      sig->version = 3;
    else if (duration || opt.sig_policy_url || opt.sig_notations || opt.sig_keyserver_url)
      sig->version = 4;
    else
      sig->version = sk->version;
    keyid_from_secret_key(sk, sig->keyid);
    int digest_algo = digest_algo_for_key(sk);
    sig->digest_algo = static_cast<uint8_t>(digest_algo);
    sig->pubkey_algo = sk->pubkey_algo;
    sig->created = timestamp ? timestamp : current_time();
    // expires is an absolute time: created 1700000000 with a duration of 86400 gives 1700086400.
    // It stays 0 for a signature that does not expire.
    if (duration) sig->expires = sig->created + duration;
    sig->sig_class = static_cast<uint8_t>(sigclass);

    // Each signer adds its own trailer and finalizes, so it works on a copy; the caller's handle
    // stays open for the next signer.
    md_ptr md(md_copy(hash));
    // Subpackets go in before the trailer is hashed, because a version 4 signature covers its
    // hashed subpackets; one added later would not match the digest.
    if (sig->version >= 4) {
      add_standard_sig_subpkts(sig.get());
      add_notations_and_urls(sig.get(), nullptr, sk);
    }
    hash_signature_trailer(md.get(), sig.get());
    md_final(md.get());
    if (int rc = sign_digest(sk, sig.get(), md.get(), digest_algo)) return rc;

    packet pkt;
    pkt.pkttype = PKT_SIGNATURE;
    // The packet only borrows the signature, which signature_ptr frees at the end of each round.
    pkt.pkt.signature = sig.get();
    if (int rc = build_packet(out, &pkt)) {
      log_error(_("build signature packet failed: %s\n"), error_code_text(rc));
      return rc;
    }
    // Reported only once the packet has been written. If a later signer fails, lines for the
    // earlier ones are already out, though the command then cancels its output.
    if (status_enabled()) emit_sig_created(sig.get(), sk, status_letter);
  }
  return 0;
}

int write_onepass_packets(signer_list* signers, iobuf* out, int sigclass) {
  size_t n = signer_count(signers);
  // Walks the singly linked list from its end by counting i - 1 steps from the head. Signers A, B,
  // C give the one-pass packets C, B, A, while the signatures follow as A, B, C, so the pairs nest
  // around the data like brackets.
  for (size_t i = n; i >= 1; i--) {
    signer_list* sl = signers;
    for (size_t j = 1; j < i; j++) sl = sl->next;
    onepass_sig ops{};
    keyid_from_secret_key(sl->sk, ops.keyid);
    ops.sig_class = static_cast<uint8_t>(sigclass);
    ops.digest_algo = static_cast<uint8_t>(digest_algo_for_key(sl->sk));
    ops.pubkey_algo = sl->sk->pubkey_algo;
    // Marks the packet directly before the data, which is the one for the first signer.
    ops.last = i == 1;
    packet pkt;
    pkt.pkttype = PKT_ONEPASS_SIG;
    pkt.pkt.onepass_sig = &ops;
    if (int rc = build_packet(out, &pkt)) {
      log_error(_("build onepass_sig packet failed: %s\n"), error_code_text(rc));
      return rc;
    }
  }
  return 0;
}

int write_literal_packet(iobuf* out, iobuf* inp, const char* fname, int mode, uint32_t timestamp) {
  // Even without a literal packet the data must be read through inp, since that is what feeds the
  // digest filter.
  if (opt.no_literal) {
    xptr<unsigned char> buf(static_cast<unsigned char*>(xmalloc(NO_LITERAL_COPY_BLOCK)));
    int rc = 0;
    // rc is tested before the next read, so a failed write stops the copy at once; a read of 0 or
    // less ends it normally.
    for (int n; !rc && (n = iobuf_read(inp, buf.get(), NO_LITERAL_COPY_BLOCK)) > 0;)
      if (iobuf_write(out, buf.get(), static_cast<unsigned>(n))) {
        rc = ERR_FILE_WRITE;
        log_error(_("copying input to output failed: %s\n"), error_code_text(rc));
      }
    // The block held message text, so it is cleared before its memory goes back to the heap.
    wipememory(buf.get(), NO_LITERAL_COPY_BLOCK);
    return rc;
  }
  xptr<plaintext> pt(literal_packet_with_name(fname, inp));
  uint32_t size = literal_file_size(fname, inp, mode);
  pt->created = timestamp;
  pt->mode = mode;
  pt->len = size;
  // A length of 0 stands for unknown, which needs the new packet format and its partial lengths.
  // An empty file takes this way too; the RFC 1991 and PGP 2 modes keep the old format.
  pt->new_format = !size && !rfc1991_or_pgp2();
  pt->source = inp;
  packet pkt;
  pkt.pkttype = PKT_PLAINTEXT;
  pkt.pkt.plaintext = pt.get();
  int rc = build_packet(out, &pkt);
  if (rc) log_error(_("build_packet(PLAINTEXT) failed: %s\n"), error_code_text(rc));
  // The stream belongs to the caller, so the packet lets go of it before it is freed.
  pt->source = nullptr;
  return rc;
}

int sign_files(string_list* filenames, int detached, string_list* locusr, int encryptflag,
               string_list* remusr) {
  uint32_t created = current_time();
  if (filenames && filenames->next && (!detached || encryptflag))
    log_bug_here("multiple files can only be detached signed");
  sign_streams s;
  // Asked for before any file is opened. If a later step returns early, the destructor of s frees
  // this key, as the encryption filter has not taken it yet.
  if (encryptflag == SIGN_ENCRYPT_PUBKEY_AND_PASSPHRASE)
    if (int rc = setup_passphrase_key(&s.efx.symkey_s2k, &s.efx.symkey_dek)) return rc;
  uint32_t duration = signature_duration(created);

  signer_list_ptr signers;
  if (int rc = signing_keys(locusr, &signers)) return rc;
  if (opt.compliance == COMPLIANCE_PGP2) {
    // One unsuitable signer is enough, and the break keeps the message to a single line. The s of
    // this loop is a signer and hides the streams of the same name.
    for (signer_list* s = signers.get(); s; s = s->next)
      if (s->sk->pubkey_algo != PUBKEY_ALGO_RSA || s->sk->version > 3) {
        log_info(_("you can only detach-sign with PGP 2.x style keys while in --pgp2 mode\n"));
        compliance_fallback();
        break;
      }
  }
  recipient_list_ptr recipients;
  if (encryptflag) {
    recipient_list* rl = nullptr;
    if (int rc = build_recipient_list(remusr, &rl, PUBKEY_USAGE_ENCRYPT)) return rc;
    recipients.reset(rl);
  }

  // Finished here, while the recipient list is alive: the encryption filter holds a pointer to it
  // and may still work when the output is closed.
  int rc = s.finish(sign_files_into(&s, filenames, detached, signers.get(), recipients.get(),
                                    encryptflag, created, duration));
  // Sent only after the close succeeded, since the last encrypted data is written there.
  if (!rc && encryptflag) emit_status(STATUS_END_ENCRYPTION);
  // Left set, the choice would carry over into a later signature in the same process. The returns
  // above come before anything sets it.
  recipient_digest = 0;
  return rc;
}

namespace {

// The passphrase-encrypted half of sign_and_symmetric_encrypt_file, from
// the opened output on; the key outlives the streams.
int sign_symmetric_with_key(sign_streams* s, const char* fname, signer_list* signers,
                            const s2k_params* s2k, DEK* dek, uint32_t created,
                            uint32_t duration) {
  if (int rc = open_output_file(fname, opt.armor ? 1 : 0, &s->out)) return rc;
  if (opt.textmode)
    if (int rc = iobuf_push_filter(s->inp, text_filter, &s->tfx)) return rc;
  md_ptr md(open_data_digest(signers, "symc-sign"));
  if (int rc = push_data_digest(s, md.get())) return rc;

  if (opt.armor)
    if (int rc = push_armor_filter(&s->afx, s->out)) return rc;
  if (!rfc1991_or_pgp2()) {
    // Written before the cipher filter is pushed, so the packet passes through the armor only and
    // a reader can derive the key from it and the passphrase.
    xptr<symkey_enc> enc(static_cast<symkey_enc*>(xcalloc(1, sizeof(symkey_enc))));
    enc->version = 4;
    enc->cipher_algo = static_cast<uint8_t>(dek->algo);
    enc->s2k = *s2k;
    packet pkt;
    pkt.pkttype = PKT_SYMKEY_ENC;
    pkt.pkt.symkey_enc = enc.get();
    // Without this packet no reader finds the key of the passphrase.
    if (int rc = build_packet(s->out, &pkt)) {
      log_error(_("build symkey packet failed: %s\n"), error_code_text(rc));
      return rc;
    }
  }
  // From here on everything written is encrypted, and with the compression pushed next it is
  // compressed first.
  s->cfx.dek = dek;
  if (int rc = iobuf_push_filter(s->out, cipher_filter, &s->cfx)) return rc;
  if (int rc = push_compression(s->out, &s->zfx, pick_compress_algo())) return rc;
  return write_signed_data(s, signers, md.get(), fname, created, duration);
}

int sign_symmetric_into(sign_streams* s, const char* fname, signer_list* signers,
                        uint32_t created, uint32_t duration) {
  s2k_params s2k{};
  // The old modes write no packet that could carry S2K parameters, so they use mode 0 instead of
  // the configured one.
  s2k.mode = rfc1991_or_pgp2() ? 0 : opt.s2k_mode;
  s2k.hash_algo = static_cast<uint8_t>(opt.s2k_digest_algo ? opt.s2k_digest_algo : DIGEST_ALGO_SHA1);
  int cipher = pick_cipher_algo();
  if (!opt.quiet || !opt.batch) log_info(_("%s encryption will be used\n"), cipher_algo_name(cipher));
  dek_ptr dek(dek_from_passphrase(nullptr, 0, cipher, &s2k, PASSPHRASE_CREATE, nullptr, nullptr));
  // A missing key and a key of length 0 are both taken as no usable passphrase, and the command
  // ends before any output is opened.
  if (!dek || !dek->keylen) {
    log_error(_("error creating passphrase: %s\n"), error_code_text(ERR_INVALID_PASSPHRASE));
    return ERR_INVALID_PASSPHRASE;
  }
  // Integrity protection as for every other message: without it anyone
  // could change the data unseen, and current readers refuse it.
  dek->mdc_wanted = session_key_wants_mdc(nullptr, dek->algo);
  // Finishes the streams here and not in the caller, because dek is freed on return and the cipher
  // filter needs it until the output is closed.
  return s->finish(sign_symmetric_with_key(s, fname, signers, &s2k, dek.get(), created, duration));
}

}  // namespace

int sign_and_symmetric_encrypt_file(const char* fname, string_list* locusr) {
  uint32_t created = current_time();
  uint32_t duration = signature_duration(created);
  signer_list_ptr signers;
  // Keys are found and unlocked before the input is opened, so a missing key or wrong passphrase
  // ends the command with no stream to undo.
  if (int rc = signing_keys(locusr, &signers)) return rc;

  sign_streams s;
  if (int rc = open_signing_input(fname, &s.inp)) return rc;
  if (int rc = push_progress_filter(&s.pfx, s.inp, fname)) return s.finish(rc);
  // Normally the streams are already finished and this hands rc through. It has work to do when
  // the passphrase step failed: then the input is still open and is closed here.
  int rc = s.finish(sign_symmetric_into(&s, fname, signers.get(), created, duration));
  if (!rc) emit_status(STATUS_END_ENCRYPTION);
  return rc;
}

}  // namespace ovk
