// A test-only program that makes key signatures with ovk's own code, so
// that the interop tests can hand them to the peers before the ovk binary
// has the key commands.
//
//   ovk_keysig_tool selfsigs SECKEY CERT OUTDIR
//       From the RSA primary key and first subkey of SECKEY (unprotected,
//       binary) and their public keys in CERT, writes new key blocks made
//       by the self-signature writers at a fixed time (an hour after the
//       primary key's creation):
//         default.pgp   user ID, default usage (0x2F), the subkey as a
//                       signing subkey with its back signature (0x2E)
//         signonly.pgp  user ID signed for "sign" alone (0x03)
//         elgamal.pgp   user ID and an Elgamal subkey (0x0C) with made-up
//                       numbers, for the packet dump only
//   ovk_keysig_tool certify SECKEY TARGET OUT
//       TARGET (a binary certificate) with a certification (class 0x10) of
//       its first user ID by the primary key of SECKEY inserted after that
//       user ID's own signatures, a minute after that user ID's
//       self-signature or the signing key's creation, whichever is later.
//
// Exit status 0 on success, 1 on any failure (with a message on stderr).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "crypto/mpi/mpicoder.h"
#include "crypto/pubkey.h"
#include "frontend/misc.h"
#include "frontend/services.h"
#include "frontend/sign-keysig.h"
#include "keymgmt/keygen-sig.h"
#include "openpgp/build-packet.h"
#include "openpgp/free-packet.h"
#include "openpgp/kbnode.h"
#include "openpgp/parse-packet.h"
#include "runtime/errors.h"
#include "runtime/iobuf.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/secmem.h"
#include "tests/support/key_variants.h"

namespace ovk {
namespace {

key_node* read_block(const char* name) {
  FILE* f = std::fopen(name, "rb");
  if (!f) return nullptr;
  std::string bytes;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  std::fclose(f);
  return test::key_variant(bytes, 0);
}

int write_block(key_node* root, const std::string& name) {
  iobuf_ptr out(iobuf_create(name.c_str()));
  if (!out) return ERR_FILE_WRITE;
  for (key_node* n = root; n; n = n->next)
    if (n->pkt->pkttype && !(n->node_flag & NODE_DELETED))
      if (int rc = build_packet(out.get(), n->pkt)) return rc;
  return iobuf_close(out.release());
}

key_node* new_node(int type, void* payload) {
  auto* pkt = static_cast<packet*>(xmalloc(sizeof(packet)));
  pkt->pkttype = type;
  pkt->pkt.generic = payload;
  return key_node_new(pkt);
}

key_node* uid_node(const char* name) {
  size_t len = std::strlen(name);
  auto* uid = static_cast<user_id*>(xmalloc_zeroed(sizeof(user_id) + len + 1));
  uid->ref = 1;
  uid->len = static_cast<int>(len);
  std::memcpy(uid->name, name, len);
  return new_node(PKT_USER_ID, uid);
}

secret_key* nth_secret(key_node* kb, int type) {
  key_node* n = key_node_find(kb, type);
  return n ? n->pkt->pkt.secret_key : nullptr;
}

public_key* nth_public(key_node* kb, int type) {
  key_node* n = key_node_find(kb, type);
  return n ? n->pkt->pkt.public_key : nullptr;
}

int fail(const char* what, int rc) {
  std::fprintf(stderr, "ovk_keysig_tool: %s: %s\n", what, error_code_text(rc));
  return 1;
}

// A public block of the primary key with one user ID.
key_node* start_block(public_key* primary, const char* uid) {
  key_node* root = new_node(PKT_PUBLIC_KEY, copy_public_key(nullptr, primary));
  key_node_append(root, uid_node(uid));
  return root;
}

// The user-ID self-signature into the public block only (the writer's
// secret-block copy goes to a scratch chain).
int selfsig(key_node* block, secret_key* sk, unsigned use, uint32_t when) {
  kbnode_ptr scratch(uid_node("scratch"));
  return write_selfsigs(scratch.get(), block, sk, use, when);
}

int selfsigs(const char* seckey, const char* cert, const std::string& dir) {
  kbnode_ptr sec(read_block(seckey)), pub(read_block(cert));
  if (!sec || !pub) return fail("reading the keys", ERR_INVALID_PACKET);
  secret_key* pri_sk = nth_secret(sec.get(), PKT_SECRET_KEY);
  secret_key* sub_sk = nth_secret(sec.get(), PKT_SECRET_SUBKEY);
  public_key* pri_pk = nth_public(pub.get(), PKT_PUBLIC_KEY);
  public_key* sub_pk = nth_public(pub.get(), PKT_PUBLIC_SUBKEY);
  if (!pri_sk || !sub_sk || !pri_pk || !sub_pk) return fail("finding the keys", ERR_PUBLIC_KEY_NOT_FOUND);
  uint32_t when = pri_pk->created + 3600;

  kbnode_ptr def(start_block(pri_pk, "Keysig Default <default@example.org>"));
  if (int rc = selfsig(def.get(), pri_sk, pk_algo_default_usage(1), when))
    return fail("default self-signature", rc);
  key_node_append(def.get(), new_node(PKT_PUBLIC_SUBKEY, copy_public_key(nullptr, sub_pk)));
  if (int rc = write_keybinding(def.get(), def.get(), pri_sk, sub_sk, pk_algo_default_usage(1), when))
    return fail("signing subkey binding", rc);
  if (int rc = write_block(def.get(), dir + "/default.pgp")) return fail("default.pgp", rc);

  kbnode_ptr sign(start_block(pri_pk, "Keysig Sign <sign@example.org>"));
  if (int rc = selfsig(sign.get(), pri_sk, PUBKEY_USAGE_SIGN, when))
    return fail("sign-only self-signature", rc);
  if (int rc = write_block(sign.get(), dir + "/signonly.pgp")) return fail("signonly.pgp", rc);

  // An Elgamal subkey of made-up numbers: only its packet is signed over.
  auto* elg = xcalloc_array<public_key>(1);
  elg->version = 4;
  elg->created = pri_pk->created + 60;
  elg->pubkey_algo = PUBKEY_ALGO_ELG_E;
  unsigned char p[128], y[127];
  std::memset(p, 0xE7, sizeof p);
  std::memset(y, 0x3C, sizeof y);
  for (int i : {0, 2}) elg->public_mpis[i] = mpi_alloc(0);
  mpi_set_from_bytes(elg->public_mpis[0], p, sizeof p, 0);
  elg->public_mpis[1] = mpi_alloc_set_ui(5);
  mpi_set_from_bytes(elg->public_mpis[2], y, sizeof y, 0);
  kbnode_ptr eblock(start_block(pri_pk, "Keysig Elgamal <elgamal@example.org>"));
  if (int rc = selfsig(eblock.get(), pri_sk, PUBKEY_USAGE_SIGN, when))
    return fail("elgamal self-signature", rc);
  key_node_append(eblock.get(), new_node(PKT_PUBLIC_SUBKEY, elg));
  if (int rc = write_keybinding(eblock.get(), eblock.get(), pri_sk, nullptr, PUBKEY_USAGE_ENCRYPT, when))
    return fail("encryption subkey binding", rc);
  if (int rc = write_block(eblock.get(), dir + "/elgamal.pgp")) return fail("elgamal.pgp", rc);
  return 0;
}

int certify(const char* seckey, const char* target, const char* out) {
  kbnode_ptr sec(read_block(seckey)), pub(read_block(target));
  if (!sec || !pub) return fail("reading the keys", ERR_INVALID_PACKET);
  secret_key* sk = nth_secret(sec.get(), PKT_SECRET_KEY);
  public_key* pk = nth_public(pub.get(), PKT_PUBLIC_KEY);
  key_node* uid = key_node_find(pub.get(), PKT_USER_ID);
  if (!sk || !pk || !uid) return fail("finding the keys", ERR_PUBLIC_KEY_NOT_FOUND);
  key_node* self = key_node_find_next(uid, PKT_SIGNATURE);
  uint32_t when = std::max(self ? self->pkt->pkt.signature->created : pk->created, sk->created) + 60;
  signature* sig = nullptr;
  if (int rc = make_keysig_packet(&sig, pk, uid->pkt->pkt.user_id, nullptr, sk, 0x10, 0, 0, when,
                                  0, nullptr, nullptr))
    return fail("certification", rc);
  key_node_insert(uid, new_node(PKT_SIGNATURE, sig), PKT_SIGNATURE);
  if (int rc = write_block(pub.get(), out)) return fail(out, rc);
  return 0;
}

}  // namespace
}  // namespace ovk

int main(int argc, char** argv) {
  using namespace ovk;
  secmem_init(32768);
  log_set_name("ovk_keysig_tool");
  // The signing keys are in no key database here, which the check of a
  // new signature reads; the peers check what is written.
  opt.no_sig_create_check = 1;
  if (argc == 5 && !std::strcmp(argv[1], "selfsigs")) return selfsigs(argv[2], argv[3], argv[4]);
  if (argc == 5 && !std::strcmp(argv[1], "certify")) return certify(argv[2], argv[3], argv[4]);
  std::fprintf(stderr,
               "usage: ovk_keysig_tool selfsigs SECKEY CERT OUTDIR\n"
               "       ovk_keysig_tool certify SECKEY TARGET OUT\n");
  return 2;
}
