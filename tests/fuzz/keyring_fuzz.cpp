// libFuzzer harness of the key-ring files: the input is a key ring. Every
// block is searched for and read, then searched by user ID, key ID and
// fingerprint at once, and the first block is written back in its place,
// appended and deleted, which copies the rest of the ring through the
// framing checks of a rewrite; a change that failed must leave the ring
// byte for byte as it was, and the ring is walked again at the end. The
// keys of that block are then looked up one by one through the key-ID
// table the walk filled: a block found must hold the key it was found by.
// Before all that, two key-ID lookups fill the table on their own.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "openpgp/kbnode.h"
#include "openpgp/keyid.h"
#include "openpgp/keydb.h"
#include "openpgp/keyring.h"
#include "openpgp/keydesc.h"
#include "openpgp/parse-packet.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using namespace ovk;

// Blocks walked per input; each search reads at least one packet, so this
// only bounds the work of one input.
constexpr int MAX_BLOCKS = 1000;

std::string ring_name() {
  static std::string name = [] {
    char dir[] = "/tmp/ovk-keyring-fuzz-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    return std::string(dir) + "/pubring.ovk";
  }();
  return name;
}

std::string read_all(const std::string& name) {
  std::string s;
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

void write_all(const std::string& name, const uint8_t* data, size_t size) {
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  while (size) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) std::abort();
    data += n;
    size -= static_cast<size_t>(n);
  }
  close(fd);
}

keyring_handle* fresh_handle(keyring_resource** token, int secret) {
  keydb_test_reset();
  (void)keyring_register_filename(ring_name().c_str(), secret, token);
  return keyring_handle_new(*token, secret);
}

// Every block from the start: the count read, and the first block.
int walk(keyring_handle* hd, key_node** first) {
  key_search_desc d{};
  d.mode = DESC_MODE_FIRST;
  int blocks = 0;
  for (int i = 0; i < MAX_BLOCKS && !keyring_search(hd, &d, 1, nullptr); i++) {
    d.mode = DESC_MODE_NEXT;
    key_node* kb = nullptr;
    if (keyring_get_keyblock(hd, &kb)) continue;
    blocks++;
    if (first && !*first)
      *first = kb;
    else
      key_node_release(kb);
  }
  return blocks;
}

// A change either goes through or leaves the ring as it was.
void check_change(int rc, const std::string& before) {
  std::string after = read_all(ring_name());
  if (rc && after != before) std::abort();
}

// A garbled length ends the program in normal runs (the parser's rule);
// here the parse just fails.
void ignore_garbled() {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::secure_pool();
  set_packet_garbled_handler(ignore_garbled);
  const std::string name = ring_name();
  // A ring that starts with a secret key is read as a secret ring.
  int secret = size && (data[0] == 0xC5 || (data[0] & 0xFC) == 0x94);
  write_all(name, data, size);

  keyring_resource* token = nullptr;
  key_node* first = nullptr;
  // Two lookups before any walk: the second reads the ring whole for the
  // key-ID table.
  for (int i = 0; i < 2; i++) {
    keyring_handle_ptr hd(i ? keyring_handle_new(token, secret) : fresh_handle(&token, secret));
    key_search_desc d{};
    d.mode = DESC_MODE_LONG_KEYID;
    d.keyid[0] = 0x01020304;
    d.keyid[1] = 0x05060708;
    (void)keyring_search(hd.get(), &d, 1, nullptr);  // found or not, the input decides
  }
  {
    keyring_handle_ptr hd(fresh_handle(&token, secret));
    walk(hd.get(), &first);
  }
  kbnode_ptr first_block(first);
  {
    keyring_handle_ptr hd(fresh_handle(&token, secret));
    key_search_desc d[4] = {};
    d[0].mode = DESC_MODE_SUBSTRING;
    d[0].name = "a";
    d[1].mode = DESC_MODE_WORDS;
    d[1].name = "Alice Bob";
    d[2].mode = DESC_MODE_LONG_KEYID;
    d[2].keyid[1] = 0x12345678;
    d[3].mode = DESC_MODE_FPR_16;
    size_t index = 0;
    while (!keyring_search(hd.get(), d, 4, &index)) {
      if (index > 3) std::abort();
      (void)keyring_get_keyblock(hd.get(), nullptr);  // only counting; failures are the input's
    }
  }
  if (first_block) {
    std::string before = read_all(name);
    {
      keyring_handle_ptr hd(fresh_handle(&token, secret));
      key_search_desc d{};
      d.mode = DESC_MODE_FIRST;
      if (!keyring_search(hd.get(), &d, 1, nullptr)) {
        int rc = keyring_update_keyblock(hd.get(), first_block.get());
        check_change(rc, before);
      }
    }
    before = read_all(name);
    {
      keyring_handle_ptr hd(fresh_handle(&token, secret));
      check_change(keyring_append_keyblock(hd.get(), first_block.get()), before);
    }
    before = read_all(name);
    {
      keyring_handle_ptr hd(fresh_handle(&token, secret));
      key_search_desc d{};
      d.mode = DESC_MODE_FIRST;
      if (!keyring_search(hd.get(), &d, 1, nullptr)) {
        int rc = keyring_delete_keyblock(hd.get());
        check_change(rc, before);
      }
    }
    keyring_handle_ptr hd(fresh_handle(&token, secret));
    walk(hd.get(), nullptr);
    hd.reset();
    for (key_node* n = first_block.get(); n; n = n->next) {
      if (n->pkt->pkttype != PKT_PUBLIC_KEY && n->pkt->pkttype != PKT_PUBLIC_SUBKEY) continue;
      key_search_desc d{};
      d.mode = DESC_MODE_LONG_KEYID;
      keyid_from_public_key(n->pkt->pkt.public_key, d.keyid);
      keyring_handle_ptr look(keyring_handle_new(token, secret));
      key_node* kb = nullptr;
      if (keyring_search(look.get(), &d, 1, nullptr) || keyring_get_keyblock(look.get(), &kb))
        continue;
      kbnode_ptr found(kb);
      bool holds = false;
      for (key_node* k = kb; k && !holds; k = k->next) {
        if (!(k->user_flag & 1)) continue;
        uint32_t kid[2] = {0, 0};
        if (k->pkt->pkttype == PKT_PUBLIC_KEY || k->pkt->pkttype == PKT_PUBLIC_SUBKEY)
          keyid_from_public_key(k->pkt->pkt.public_key, kid);
        holds = kid[0] == d.keyid[0] && kid[1] == d.keyid[1];
      }
      if (!holds) std::abort();
    }
  }
  first_block.reset();
  keydb_test_reset();
  fuzz::secure_pool_released();
  return 0;
}
