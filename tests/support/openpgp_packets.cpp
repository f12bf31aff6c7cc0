/*
 * Builds OpenPGP data as byte strings, from integers and lengths up through MPIs and packets to
 * whole key and signature bodies, and parses such strings back. parse_stream records the result of
 * each packet, while parse_keyblock links the packets into a chain for the caller to release. The
 * builders do not check their arguments: tags, types and lengths go into the bytes as given.
 */
#include "tests/support/openpgp_packets.h"

#include <cstdio>

#include "openpgp/free-packet.h"
#include "openpgp/kbnode.h"
#include "openpgp/keyid.h"
#include "runtime/memory.h"
#include "openpgp/parse-packet.h"
#include "runtime/iobuf.h"
#include "tests/support/capture.h"
#include "tests/support/script_filter.h"

namespace ovk::test {

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int c : list) s.push_back(static_cast<char>(c));
  return s;
}

std::string be32_bytes(uint32_t v) {
  return bytes({static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xff),
                static_cast<int>((v >> 8) & 0xff), static_cast<int>(v & 0xff)});
}

std::string be16_bytes(unsigned v) {
  return bytes({static_cast<int>((v >> 8) & 0xff), static_cast<int>(v & 0xff)});
}

std::string new_length(size_t n) {
  if (n < 192) return bytes({static_cast<int>(n)});
  if (n < 8384) {
    // For n = 1000 this leaves 808 = 3 * 256 + 40, written as 195, 40; a reader gets 3 * 256 + 40
    // + 192 = 1000 back.
    n -= 192;
    return bytes({static_cast<int>((n >> 8) + 192), static_cast<int>(n & 0xff)});
  }
  return "\xff" + be32_bytes(static_cast<uint32_t>(n));
}

std::string new_packet(int tag, const std::string& body) {
  return bytes({0xC0 | tag}) + new_length(body.size()) + body;
}

std::string old_packet(int tag, const std::string& body, int lentype) {
  // Tag 6 with lentype 1 gives 0x99. The body must fit the length field chosen, as only the low
  // bytes of its size are written; lentype 3 writes no length at all.
  std::string s = bytes({0x80 | (tag << 2) | lentype});
  size_t n = body.size();
  if (lentype == 0) s += bytes({static_cast<int>(n)});
  if (lentype == 1) s += be16_bytes(static_cast<unsigned>(n));
  if (lentype == 2) s += be32_bytes(static_cast<uint32_t>(n));
  return s + body;
}

std::string subpacket(int type, const std::string& data, bool critical) {
  // The length covers the type octet as well, so 4 bytes of data give a length of 5.
  return new_length(data.size() + 1) + bytes({type | (critical ? 0x80 : 0)}) + data;
}

std::string wire_mpi(const std::string& magnitude) {
  unsigned bits = 0;
  if (!magnitude.empty()) {
    unsigned top = static_cast<unsigned char>(magnitude[0]);
    // Full bytes after the first, plus the significant bits of the first: 01 00 01 gives 2 * 8 + 1
    // = 17. The first byte must not be zero, or the count covers fewer bytes than are written.
    bits = static_cast<unsigned>(magnitude.size() - 1) * 8;
    while (top) {
      bits++;
      top >>= 1;
    }
  }
  return be16_bytes(bits) + magnitude;
}

std::string v4_signature(int sigclass, int algo, const std::string& hashed,
                         const std::string& unhashed, const std::string& mpis) {
  // The hash algorithm is always 2 (SHA-1) and the two check octets always AB CD, so the body has
  // the form of a signature but is not computed over any data.
  return bytes({4, sigclass, algo, 2}) + be16_bytes(static_cast<unsigned>(hashed.size())) +
         hashed + be16_bytes(static_cast<unsigned>(unhashed.size())) + unhashed + "\xab\xcd" +
         mpis;
}

parsed_stream parse_stream(const std::string& data, bool list) {
  parsed_stream out;
  FILE* fp = std::tmpfile();
  set_packet_list_stream(fp);
  // List mode and list stream outlive this call, so the old mode is put back below and the stream
  // is unset once its file is closed.
  int old_mode = set_packet_list_mode(list ? 1 : 0);
  iobuf* inp = memory_input(data);
  {
    fd_capture err(2);
    for (int i = 0; i < 1000; i++) {
      packet pkt;
      init_packet(&pkt);
      int rc = parse_packet(inp, &pkt, PARSE_ALL, nullptr, nullptr, nullptr, 0, "test", __FILE__,
                            __LINE__);
      if (rc == -1) break;
      out.results.push_back(rc);
      if (!rc) out.types.push_back(pkt.pkttype);
      free_packet(&pkt);
    }
    out.log = err.release();
  }
  (void)iobuf_close(inp);
  (void)set_packet_list_mode(old_mode);
  // Flush and rewind before reading, since the stream has only been written so far.
  std::fflush(fp);
  std::rewind(fp);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) out.listing.append(buf, n);
  std::fclose(fp);
  set_packet_list_stream(nullptr);
  return out;
}

}  // namespace ovk::test

namespace ovk::test {

namespace {

std::string rsa_public_mpis(const std::string& modulus) {
  return wire_mpi(modulus) + wire_mpi(bytes({1, 0, 1}));
}

}  // namespace

std::string v4_rsa_key_body(uint32_t created, uint32_t seed) {
  std::string n(128, '\0');
  n[0] = static_cast<char>(0xC0);
  for (size_t i = 1; i < n.size(); i++)
    n[i] = static_cast<char>((seed * 2654435761u + i * 40503u) >> ((i % 4) * 8));
  // The seed itself ends the modulus, so distinct seeds give distinct keys whatever the mixing
  // above yields. The modulus has 132 bytes (1056 bits) and is not made from primes, so it suits
  // parsing and key IDs, not RSA operations.
  n += be32_bytes(seed);
  return bytes({4}) + be32_bytes(created) + bytes({1}) + rsa_public_mpis(n);
}

std::string v3_rsa_key_body(uint32_t created, const std::string& modulus) {
  return bytes({3}) + be32_bytes(created) + be16_bytes(0) + bytes({1}) + rsa_public_mpis(modulus);
}

std::string rsa_secret_key_body(const std::string& public_body, bool stub) {
  if (stub) return public_body + bytes({255, 7, 101, 2, 'Z', 'E', 'V', 1});
  std::string mpis;
  for (int v : {0x55, 0x77, 0x99, 0x33}) mpis += wire_mpi(std::string(16, static_cast<char>(v)));
  // Checksum of an unprotected key: all octets of the MPIs, their bit counts included, modulo
  // 65536. Here the counts add 508 and the values 16 * 408 = 6528, giving 7036.
  unsigned sum = 0;
  for (unsigned char c : mpis) sum += c;
  return public_body + bytes({0}) + mpis + be16_bytes(sum & 0xffff);
}

void key_body_keyid(const std::string& public_body, uint32_t keyid[2]) {
  // Tag 6 serves for a subkey body too, because the key ID depends on the body and not on the
  // packet tag.
  kbnode_ptr kb(parse_keyblock(new_packet(PKT_PUBLIC_KEY, public_body)));
  if (!kb) {
    keyid[0] = keyid[1] = 0;
    return;
  }
  keyid_from_public_key(kb->pkt->pkt.public_key, keyid);
}

key_node* parse_keyblock(const std::string& data) {
  iobuf* inp = memory_input(data);
  key_node* root = nullptr;
  for (;;) {
    auto* pkt = static_cast<packet*>(xmalloc(sizeof(packet)));
    init_packet(pkt);
    int rc = parse_packet(inp, pkt, PARSE_ALL, nullptr, nullptr, nullptr, 0, "test", __FILE__,
                          __LINE__);
    if (rc) {
      free_packet(pkt);
      xfree(pkt);
      // Any error but the end discards the whole chain, so a caller never gets part of a block.
      // The failed packet is not in the chain yet and is freed on its own.
      if (rc != -1) {
        key_node_release(root);
        root = nullptr;
      }
      break;
    }
    key_node* n = key_node_new(pkt);
    if (root)
      key_node_append(root, n);
    else
      root = n;
  }
  (void)iobuf_close(inp);  // a memory input has nothing to flush
  return root;
}

}  // namespace ovk::test
