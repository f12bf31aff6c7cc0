#include "frontend/encode.h"

#include <cerrno>
#include <cstring>

#include "crypto/cipher-module.h"
#include "crypto/cipher.h"
#include "crypto/md.h"
#include "crypto/pubkey.h"
#include "frontend/file-names.h"
#include "frontend/misc.h"
#include "frontend/openfile.h"
#include "frontend/passphrase.h"
#include "frontend/pkclist.h"
#include "frontend/plaintext.h"
#include "frontend/services.h"
#include "frontend/status.h"
#include "openpgp/armor.h"
#include "openpgp/build-packet.h"
#include "openpgp/compress.h"
#include "openpgp/filters.h"
#include "openpgp/free-packet.h"
#include "openpgp/getkey-name.h"
#include "openpgp/keyid.h"
#include "platform/platform.h"
#include "runtime/datetime.h"
#include "runtime/errors.h"
#include "runtime/fileutil.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

// The modes whose readers know neither new packet headers nor passphrase
// session-key packets.
bool old_pgp_mode() {
  return opt.compliance == COMPLIANCE_RFC1991 || opt.compliance == COMPLIANCE_PGP2;
}

int default_s2k_digest() { return opt.s2k_digest_algo ? opt.s2k_digest_algo : DIGEST_ALGO_SHA1; }

// The cipher of a new session key for `list`: the cipher-algo option (with
// a note when the recipients do not all accept it), else the best common
// preference, else `fallback`.
int choose_session_cipher(recipient_list* list, int fallback, const char* forcing_note) {
  if (int algo = opt.def_cipher_algo) {
    if (!opt.expert && choose_algo_from_prefs(list, PREFTYPE_SYM, algo, 0) != algo)
      log_info(forcing_note, cipher_algo_name(algo), algo);
    return algo;
  }
  int algo = choose_algo_from_prefs(list, PREFTYPE_SYM, -1, 0);
  return algo == -1 ? fallback : algo;
}

// The input of a command with its handle cache off; NULL (logged) when it
// cannot be opened or is a protected descriptor.
iobuf* open_message_input(const char* filename) {
  iobuf* inp = iobuf_open(filename);
  if (inp) {
    iobuf_set_no_cache(inp);
    if (is_protected_fd(iobuf_get_fd(inp))) {
      (void)iobuf_close(inp);  // input: nothing to flush
      inp = nullptr;
      errno = EPERM;
    }
  }
  if (!inp)
    log_error(_("can't open `%s': %s\n"), filename ? filename : "[stdin]",
              system_error_text(errno));
  return inp;
}

// The filter contexts of one message, owned by the command; declared before
// the streams that use them, so that they outlive the chains.
struct message_filters {
  progress_filter_context pfx{};
  text_filter_context tfx{};
  armor_context* afx = nullptr;  // counted
  compress_context zfx{};
  cipher_filter_context cfx{};
  message_filters() = default;
  message_filters(const message_filters&) = delete;
  message_filters& operator=(const message_filters&) = delete;
  ~message_filters() { armor_context_release(afx); }
};

// The progress filter and, in text mode, the canonical-text filter on the
// input.
[[nodiscard]] int push_input_filters(message_filters* f, iobuf* inp, const char* filename) {
  int rc = push_progress_filter(&f->pfx, inp, filename);
  if (!rc && opt.textmode) rc = iobuf_push_filter(inp, text_filter, &f->tfx);
  return rc;
}

// The output stream of a message: cancelled (a file this run created is
// removed) unless it was finished.
class message_output {
 public:
  message_output() = default;
  message_output(const message_output&) = delete;
  message_output& operator=(const message_output&) = delete;
  ~message_output() {
    if (out_) (void)iobuf_cancel(out_);  // the failure was reported already
  }
  [[nodiscard]] int open(const char* filename, message_filters* f) {
    int rc = open_output_file(filename, opt.armor, &out_);
    if (!rc && opt.armor) {
      f->afx = armor_context_new();
      rc = push_armor_filter(f->afx, out_);
    }
    return rc;
  }
  iobuf* get() const { return out_; }
  // Writes out every filter's tail (compression, MDC, armor) and the file.
  // A failure anywhere cancels the output and is returned.
  [[nodiscard]] int finish() {
    iobuf* out = out_;
    out_ = nullptr;
    int rc = close_output_file(out, 0);
    if (rc) log_error(_("error writing the output: %s\n"), error_code_text(rc));
    return rc;
  }

 private:
  iobuf* out_ = nullptr;
};

// The file size stored in the literal packet: 0 when unknown.
uint32_t message_file_size(const char* filename, iobuf* inp) {
  unsigned long size;
  if (iobuf_is_special_filename(filename) || !*filename || opt.textmode) {
    size = opt.set_filesize;
  } else {
    int overflow = 0;
    size = iobuf_get_filelength(inp, &overflow);
    if (!size && !overflow && opt.verbose)
      log_info(_("WARNING: `%s' is an empty file\n"), filename);
  }
  return size < ENCRYPT_MAX_KNOWN_FILESIZE ? static_cast<uint32_t>(size) : 0;
}

// The literal packet of a message (none with no-literal), and the length
// the encryption announces: the whole packet when its size is known and
// nothing is compressed, else 0.
struct literal_message {
  plaintext* pt = nullptr;
  uint32_t datalen = 0;
  literal_message() = default;
  literal_message(const literal_message&) = delete;
  literal_message& operator=(const literal_message&) = delete;
  ~literal_message() {
    if (!pt) return;
    pt->source = nullptr;  // the input is the command's
    free_plaintext_packet(pt);
  }
  void prepare(const char* filename, iobuf* inp, bool compressed) {
    uint32_t filesize = message_file_size(filename, inp);
    if (opt.no_literal) {
      datalen = filesize && !compressed ? filesize : 0;
      return;
    }
    pt = literal_packet_with_name(filename, inp);
    pt->created = current_time();
    pt->mode = opt.textmode ? 't' : 'b';
    pt->len = filesize;
    pt->new_format = !filesize && !old_pgp_mode();
    pt->source = inp;
    packet pkt;
    pkt.pkttype = PKT_PLAINTEXT;
    pkt.pkt.plaintext = pt;
    datalen = filesize && !compressed ? calc_packet_length(&pkt) : 0;
  }
  // The literal packet, or with no-literal the input as it is.
  [[nodiscard]] int write(iobuf* out, iobuf* inp) {
    if (!pt) {
      unsigned char* buf = static_cast<unsigned char*>(xmalloc(ENCRYPT_COPY_BLOCK));
      int rc = 0;
      int n;
      while ((n = iobuf_read(inp, buf, ENCRYPT_COPY_BLOCK)) != -1) {
        if (iobuf_write(out, buf, static_cast<unsigned>(n))) {
          rc = ERR_FILE_WRITE;
          log_error("copying input to output failed: %s\n", error_code_text(rc));
          break;
        }
      }
      wipememory(buf, ENCRYPT_COPY_BLOCK);
      xfree(buf);
      return rc;
    }
    packet pkt;
    pkt.pkttype = PKT_PLAINTEXT;
    pkt.pkt.plaintext = pt;
    int rc = build_packet(out, &pkt);
    if (rc) log_error("build_packet failed: %s\n", error_code_text(rc));
    return rc;
  }
};

// Turns compression off when the input is compressed already (only asked
// for keys with an MDC, whose integrity check does not need the
// compression layer). 0 or the test's error code.
[[nodiscard]] int skip_compressed_input(const char* filename, const DEK* dek, bool* compress) {
  if (!*compress || !dek || !dek->mdc_wanted) return 0;
  int code = 0;
  bool compressed = file_looks_compressed(filename, &code);
  if (code) return code;
  if (compressed) {
    if (opt.verbose) log_info(_("`%s' already compressed\n"), filename);
    *compress = false;
  }
  return 0;
}

// The compression of a message to `list` (0: none).
int choose_compress_algo(recipient_list* list) {
  int algo = opt.compress_algo;
  if (algo == -1) {
    algo = choose_algo_from_prefs(list, PREFTYPE_ZIP, -1, 0);
    return algo == -1 ? 1 : algo;
  }
  if (!opt.expert && choose_algo_from_prefs(list, PREFTYPE_ZIP, algo, 0) != algo)
    log_info(_("WARNING: forcing compression algorithm %s (%d) violates recipient preferences\n"),
             compress_algo_name(algo), algo);
  return algo;
}

[[nodiscard]] int push_compression(message_filters* f, iobuf* out, const DEK* dek, int algo) {
  if (!algo) return 0;
  if (dek && dek->mdc_wanted) f->zfx.new_ctb = 1;
  return push_compress_filter(out, &f->zfx, algo);
}

}  // namespace

// ---- session keys and their packets ----

int session_key_wants_mdc(recipient_list* list, int cipher_algo) {
  if (opt.compliance == COMPLIANCE_RFC2440 || old_pgp_mode()) return 0;
  if (opt.force_mdc) return 1;
  if (opt.disable_mdc) return 0;
  // Integrity protection is the default everywhere but in PGP 6 mode, whose
  // readers may not know it.
  if (opt.compliance != COMPLIANCE_PGP6) return 1;
  if (recipients_support_mdc(list)) return 1;
  for (int algo : {CIPHER_ALGO_AES, CIPHER_ALGO_AES + 1, CIPHER_ALGO_AES + 2, CIPHER_ALGO_TWOFISH})
    if (choose_algo_from_prefs(list, PREFTYPE_SYM, algo, 0) == algo) return 1;
  return cipher_algo_blocksize(cipher_algo) != 8;
}

int write_pubkey_enc_packets(recipient_list* list, DEK* dek, iobuf* out) {
  for (recipient_list* r = list; r; r = r->next) {
    public_key* pk = r->pk;
    warn_pubkey_algo(pk->pubkey_algo);
    packet pkt;
    init_packet(&pkt);
    pkt.pkttype = PKT_PUBKEY_ENC;
    pkt.pkt.pubkey_enc = static_cast<pubkey_enc*>(xmalloc_zeroed(sizeof(pubkey_enc)));
    packet_payload_guard guard(&pkt);
    pubkey_enc* enc = pkt.pkt.pubkey_enc;
    keyid_from_public_key(pk, enc->keyid);
    enc->version = 3;
    enc->pubkey_algo = pk->pubkey_algo;
    if (opt.throw_keyid) {
      enc->throw_keyid = 1;
      if (opt.compliance >= COMPLIANCE_PGP2 && opt.compliance <= COMPLIANCE_PGP8) {
        log_info(_("you may not use %s while in %s mode\n"), "--throw-keyid",
                 compliance_option_name());
        compliance_fallback();
      }
    } else {
      enc->throw_keyid = (r->flags & RECIPIENT_HIDDEN) ? 1 : 0;
    }
    mpi* frame = nullptr;
    int rc = encode_session_key_frame(dek, public_key_nbits(pk), &frame);
    mpi_ptr frame_owner(frame);
    if (!rc) rc = pubkey_encrypt(pk->pubkey_algo, enc->enc_mpis, frame, pk->public_mpis);
    if (rc) {
      log_error(_("pubkey_encrypt failed: %s\n"), error_code_text(rc));
      return rc;
    }
    if (opt.verbose) {
      xptr<char> who(getkey_keystr_and_uid_native(enc->keyid));
      log_info(_("%s/%s encrypted for: \"%s\"\n"), pubkey_algo_name(pk->pubkey_algo),
               cipher_algo_name(dek->algo), who.get());
    }
    rc = build_packet(out, &pkt);
    if (rc) {
      log_error("build_packet(pubkey_enc) failed: %s\n", error_code_text(rc));
      return rc;
    }
  }
  return 0;
}

void wrap_session_key(DEK* symkey_dek, DEK* dek, unsigned char* out) {
  if (symkey_dek->keylen > DEK_MAX_KEYLEN || dek->keylen > DEK_MAX_KEYLEN)
    log_bug_here("dek->keylen <= 32");
  unsigned char buf[DEK_MAX_KEYLEN + 1];
  size_t n = static_cast<size_t>(dek->keylen) + 1;
  buf[0] = static_cast<unsigned char>(dek->algo);
  std::memcpy(buf + 1, dek->key, static_cast<size_t>(dek->keylen));
  cipher_ptr hd(cipher_open(symkey_dek->algo, CIPHER_MODE_CFB, 1));
  // A weak passphrase key is used all the same: the reader derives the same.
  (void)cipher_setkey(hd.get(), symkey_dek->key, static_cast<unsigned>(symkey_dek->keylen));
  cipher_setiv(hd.get(), nullptr, 0);
  cipher_encrypt(hd.get(), buf, buf, n);
  std::memcpy(out, buf, n);
  wipememory(buf, sizeof buf);
}

int write_symkey_enc_packet(const s2k_params* s2k, DEK* symkey_dek, DEK* dek, iobuf* out) {
  size_t n = cipher_algo_keylen(dek->algo) / 8;
  if (n != static_cast<size_t>(dek->keylen)) log_bug_here("keylen of the session key");
  packet pkt;
  init_packet(&pkt);
  pkt.pkttype = PKT_SYMKEY_ENC;
  pkt.pkt.symkey_enc = static_cast<symkey_enc*>(xmalloc_zeroed(sizeof(symkey_enc) + n + 1));
  packet_payload_guard guard(&pkt);
  symkey_enc* enc = pkt.pkt.symkey_enc;
  enc->version = 4;
  enc->cipher_algo = static_cast<uint8_t>(symkey_dek->algo);
  enc->s2k = *s2k;
  enc->seskey_len = static_cast<uint8_t>(n + 1);
  wrap_session_key(symkey_dek, dek, enc->seskey);
  int rc = build_packet(out, &pkt);
  if (rc) log_error(_("build symkey_enc packet failed: %s\n"), error_code_text(rc));
  return rc;
}

int setup_passphrase_key(s2k_params** symkey_s2k, DEK** symkey_dek) {
  *symkey_s2k = nullptr;
  *symkey_dek = nullptr;
  xptr<s2k_params> s2k(static_cast<s2k_params*>(xmalloc_zeroed(sizeof(s2k_params))));
  s2k->mode = opt.s2k_mode;
  s2k->hash_algo = static_cast<uint8_t>(default_s2k_digest());
  dek_ptr dek(dek_from_passphrase(nullptr, 0, opt.s2k_cipher_algo, s2k.get(), PASSPHRASE_CREATE,
                                  nullptr, nullptr));
  if (!dek || !dek->keylen) return ERR_INVALID_PASSPHRASE;
  *symkey_s2k = s2k.release();
  *symkey_dek = dek.release();
  return 0;
}

// ---- the encryption filter ----

namespace {

// The first flush: the session key and its packets, then the cipher filter.
int start_encryption(encrypt_filter_context* efx, iobuf* chain) {
  if (!efx->cfx.dek) efx->cfx.dek = dek_alloc();
  DEK* dek = efx->cfx.dek;
  dek->algo = choose_session_cipher(
      efx->pk_list, ENCRYPT_FILTER_FALLBACK_CIPHER,
      _("forcing symmetric cipher %s (%d) violates recipient preferences\n"));
  dek->mdc_wanted = session_key_wants_mdc(efx->pk_list, dek->algo);
  make_random_session_key(dek);
  int rc = write_pubkey_enc_packets(efx->pk_list, dek, chain);
  if (!rc && efx->symkey_s2k && efx->symkey_dek)
    rc = write_symkey_enc_packet(efx->symkey_s2k, efx->symkey_dek, dek, chain);
  if (!rc) rc = iobuf_push_filter(chain, cipher_filter, &efx->cfx);
  if (!rc) efx->header_okay = 1;
  return rc;
}

}  // namespace

int encrypt_filter(void* ctx, int control, iobuf* chain, unsigned char* buffer, size_t* length) {
  auto* efx = static_cast<encrypt_filter_context*>(ctx);
  switch (control) {
    case IOBUFCTRL_UNDERFLOW:
      log_bug("encrypt_filter\n");
    case IOBUFCTRL_FLUSH: {
      if (!efx->header_okay) {
        int rc = start_encryption(efx, chain);
        if (rc) return rc;
      }
      if (*length > UINT32_MAX) return ERR_FILE_WRITE;
      return iobuf_write(chain, buffer, static_cast<unsigned>(*length));
    }
    case IOBUFCTRL_FREE: {
      xfree(efx->symkey_s2k);
      efx->symkey_s2k = nullptr;
      xfree(efx->symkey_dek);
      efx->symkey_dek = nullptr;
      // The cipher filter below reads the session key when it writes its
      // header, which may still wait in the record below: flush it there
      // first. Should that fail, the key stays for the close of the record
      // below, which reports the failure.
      bool key_in_use = efx->header_okay && !efx->cfx.header && iobuf_flush(chain);
      if (!key_in_use) {
        xfree(efx->cfx.dek);
        efx->cfx.dek = nullptr;
      }
      return 0;
    }
    case IOBUFCTRL_DESCRIBE:
      iobuf_describe_as(buffer, "encrypt_filter");
      return 0;
    default:
      return 0;
  }
}

// ---- the commands ----

int encrypt_simple(const char* filename, int mode) {
  bool symmetric = mode == ENCRYPT_SIMPLE_SYMMETRIC;
  bool compress = !old_pgp_mode() && pick_compress_algo();
  message_filters f;
  iobuf_ptr inp(open_message_input(filename));
  if (!inp) return ERR_FILE_OPEN;
  int rc = push_input_filters(&f, inp.get(), filename);
  if (rc) return rc;

  xptr<s2k_params> s2k;
  dek_ptr dek;
  if (symmetric) {
    s2k.reset(static_cast<s2k_params*>(xmalloc_zeroed(sizeof(s2k_params))));
    s2k->mode = old_pgp_mode() ? 0 : opt.s2k_mode;
    s2k->hash_algo = static_cast<uint8_t>(default_s2k_digest());
    dek.reset(dek_from_passphrase(nullptr, 0, pick_cipher_algo(), s2k.get(), PASSPHRASE_CREATE,
                                  nullptr, nullptr));
    if (!dek || !dek->keylen) {
      log_error(_("error creating passphrase: %s\n"), error_code_text(ERR_INVALID_PASSPHRASE));
      return ERR_INVALID_PASSPHRASE;
    }
    if (opt.verbose) log_info(_("using cipher %s\n"), cipher_algo_name(dek->algo));
    dek->mdc_wanted = session_key_wants_mdc(nullptr, dek->algo);
  }
  rc = skip_compressed_input(filename, dek.get(), &compress);
  if (rc) return rc;

  message_output out;
  rc = out.open(filename, &f);
  if (rc) return rc;
  if (symmetric && !old_pgp_mode()) {
    // The passphrase key is the session key: the packet carries no key.
    symkey_enc enc{};
    enc.version = 4;
    enc.cipher_algo = static_cast<uint8_t>(dek->algo);
    enc.s2k = *s2k;
    packet pkt;
    pkt.pkttype = PKT_SYMKEY_ENC;
    pkt.pkt.symkey_enc = &enc;
    rc = build_packet(out.get(), &pkt);
    if (rc) {
      log_error(_("build symkey packet failed: %s\n"), error_code_text(rc));
      return rc;
    }
  }
  literal_message lit;
  lit.prepare(filename, inp.get(), compress);
  if (symmetric) {
    f.cfx.dek = dek.get();
    f.cfx.datalen = lit.datalen;
    rc = iobuf_push_filter(out.get(), cipher_filter, &f.cfx);
  }
  if (!rc && compress) rc = push_compression(&f, out.get(), dek.get(), pick_compress_algo());
  if (!rc) rc = lit.write(out.get(), inp.get());
  inp.reset();
  if (!rc) rc = out.finish();
  if (!rc && symmetric) emit_status(STATUS_END_ENCRYPTION);
  return rc;
}

int symmetric_encrypt_file(const char* filename) {
  return encrypt_simple(filename, ENCRYPT_SIMPLE_SYMMETRIC);
}

int store_file(const char* filename) { return encrypt_simple(filename, ENCRYPT_SIMPLE_STORE); }

int encrypt_file(const char* filename, string_list* remusr, int use_symkey) {
  bool compress = opt.compress_algo && !old_pgp_mode();
  xptr<s2k_params> s2k;
  dek_ptr symkey_dek;
  if (use_symkey) {
    s2k_params* s = nullptr;
    DEK* k = nullptr;
    if (setup_passphrase_key(&s, &k)) return ERR_INVALID_PASSPHRASE;
    s2k.reset(s);
    symkey_dek.reset(k);
  }
  recipient_list_ptr pk_list;
  {
    recipient_list* list = nullptr;
    if (int rc = build_recipient_list(remusr, &list, PUBKEY_USAGE_ENCRYPT)) return rc;
    pk_list.reset(list);
  }
  if (opt.compliance == COMPLIANCE_PGP2) {
    for (recipient_list* r = pk_list.get(); r; r = r->next) {
      int algo = r->pk->pubkey_algo;
      if (algo < 1 || algo > 3 || public_key_nbits(r->pk) > 2048) {
        log_info(_("you can only encrypt to RSA keys of 2048 bits or less in --pgp2 mode\n"));
        compliance_fallback();
        break;
      }
    }
  }

  message_filters f;
  iobuf_ptr inp(open_message_input(filename));
  if (!inp) return ERR_FILE_OPEN;
  if (opt.verbose) log_info(_("reading from `%s'\n"), filename ? filename : "[stdin]");
  int rc = push_input_filters(&f, inp.get(), filename);
  if (rc) return rc;
  // The session key outlives the output, whose cipher filter reads it.
  dek_ptr dek(dek_alloc());
  message_output out;
  rc = out.open(filename, &f);
  if (rc) return rc;

  dek->algo = choose_session_cipher(
      pk_list.get(), ENCRYPT_FALLBACK_CIPHER,
      _("WARNING: forcing symmetric cipher %s (%d) violates recipient preferences\n"));
  if (!opt.def_cipher_algo && opt.compliance == COMPLIANCE_PGP2 &&
      choose_algo_from_prefs(pk_list.get(), PREFTYPE_SYM, -1, 0) == -1) {
    log_info(_("unable to use the IDEA cipher for all of the keys you are encrypting to.\n"));
    compliance_fallback();
  }
  dek->mdc_wanted = session_key_wants_mdc(pk_list.get(), dek->algo);
  rc = skip_compressed_input(filename, dek.get(), &compress);
  if (rc) return rc;
  make_random_session_key(dek.get());
  rc = write_pubkey_enc_packets(pk_list.get(), dek.get(), out.get());
  if (!rc && use_symkey)
    rc = write_symkey_enc_packet(s2k.get(), symkey_dek.get(), dek.get(), out.get());
  if (rc) return rc;

  literal_message lit;
  lit.prepare(filename, inp.get(), compress);
  f.cfx.dek = dek.get();
  f.cfx.datalen = lit.datalen;
  rc = iobuf_push_filter(out.get(), cipher_filter, &f.cfx);
  if (!rc && compress)
    rc = push_compression(&f, out.get(), dek.get(), choose_compress_algo(pk_list.get()));
  if (!rc) rc = lit.write(out.get(), inp.get());
  inp.reset();
  if (!rc) rc = out.finish();
  if (!rc) emit_status(STATUS_END_ENCRYPTION);
  return rc;
}

void encrypt_files(int count, char** files, string_list* remusr) {
  if (opt.outfile) {
    log_error(_("--output doesn't work for this command\n"));
    return;
  }
  (void)for_each_file_name(count, files, true, [remusr](const char* name) {
    emit_file_status(STATUS_FILE_START, name, FILE_OP_ENCRYPT);
    if (int rc = encrypt_file(name, remusr, 0))
      log_error(_("encryption of `%s' failed: %s\n"), input_display_name(name),
                error_code_text(rc));
    emit_status(STATUS_FILE_DONE);
    (void)iobuf_ioctl(nullptr, IOBUF_IOCTL_INVALIDATE_CACHE, 0, nullptr);  // always done
  });
}

}  // namespace ovk
