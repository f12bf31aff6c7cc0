/*
 * Keeps a table of digest algorithms and runs handles that feed one byte stream to a list of them.
 * Enabling an algorithm copies its table entry into a node with the working state directly behind
 * it, and hashing then goes through that node's function pointers. Single bytes collect in the
 * handle's buffer until md_write passes them on, so operations that need the state up to date
 * flush first. A handle is opened, written, finalized and then read; md_reset starts the next
 * message, while md_digest gives an interim result without ending the current one.
 */
#include "crypto/md.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "crypto/random.h"
#include "crypto/registry.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

struct digest_module {
  int algo;
  digest_get_info_fn get_info;
};

// The order in which lookups meet the algorithms.
constexpr digest_module modules[] = {
    {DIGEST_ALGO_SHA1, sha1_get_info},     {DIGEST_ALGO_RIPEMD160, rmd160_get_info},
    {DIGEST_ALGO_MD5, md5_get_info},       {DIGEST_ALGO_SHA224, sha224_get_info},
    {DIGEST_ALGO_SHA256, sha256_get_info}, {DIGEST_ALGO_SHA384, sha384_get_info},
    {DIGEST_ALGO_SHA512, sha512_get_info},
};

// The registry, built once and never changed. Its descriptors are not
// linked: `next` only chains the copies inside handles.
descriptor_table<digest_descriptor, std::size(modules)> registry(
    [] { (void)load_digest_module(); });
// Shared by all handles, so a handle and its copy get different debug file names. It advances even
// when opening the file fails.
int debug_counter = 0;

const digest_descriptor* find_algo(int algo) { return registry.find(algo); }

size_t handle_size(const md_handle* h) {
  return offsetof(md_handle, buffer) + static_cast<size_t>(h->bufsize);
}

void* alloc_zeroed(size_t n, bool secure) {
  return secure ? xmalloc_secure_zeroed(n) : xmalloc_zeroed(n);
}

// One zeroed block holds the descriptor and contextsize bytes of state, which is where
// md_node_state looks. The caller links the node and runs init.
digest_descriptor* new_node(const digest_descriptor* d, bool secure) {
  auto* node = static_cast<digest_descriptor*>(
      alloc_zeroed(sizeof(digest_descriptor) + d->contextsize, secure));
  *node = *d;
  node->next = nullptr;
  return node;
}

// The node of `algo` (0: the first) for md_read and md_digest, which name
// themselves in the debug line; the internal error reports the caller.
digest_descriptor* pick_node(md_handle* h, int algo, const char* who,
                             std::source_location at = std::source_location::current()) {
  // With id 0 and an empty list, control falls through to the internal error below, so callers use
  // the result without a null check.
  if (!algo) {
    if (h->list && h->list->next) log_debug("more than algorithm in %s(0)\n", who);
    if (h->list) return h->list;
  } else {
    for (digest_descriptor* r = h->list; r; r = r->next)
      if (r->algo == algo) return r;
  }
  log_bug_here(nullptr, at);
}

// A failed write is an internal error of md_write, its only caller.
void debug_write(md_handle* h, const void* bytes, size_t len,
                 std::source_location at = std::source_location::current()) {
  // The data is written as one item of len bytes, so 1 means all of it was accepted. A zero length
  // would return 0 and look like a failure, hence the guard.
  if (len && std::fwrite(bytes, len, 1, h->debug) != 1) log_bug_here(nullptr, at);
}

}  // namespace

int load_digest_module() {
  if (registry.filled()) return 0;
  registry.begin_fill();
  for (const auto& m : modules) {
    digest_descriptor& d = registry.slot(m.algo);
    d.name = m.get_info(m.algo, &d.contextsize, &d.asn_prefix, &d.asn_prefix_len, &d.digest_len,
                        &d.init, &d.write, &d.final, &d.read);
    registry.add("load_digest_module");
  }
  return 1;
}

int md_check_algo(int algo) { return find_algo(algo) ? 0 : ERR_UNKNOWN_DIGEST_ALGORITHM; }

const char* md_algo_name(int algo) {
  const digest_descriptor* d = find_algo(algo);
  return d ? d->name : nullptr;
}

int md_algo_digest_len(int algo) {
  const digest_descriptor* d = find_algo(algo);
  if (d) return d->digest_len;
  log_error(_("WARNING: no length for md algo %d\n"), algo);
  return 0;
}

const unsigned char* md_asn_prefix(int algo, int* prefix_len, int* digest_len) {
  const digest_descriptor* d = find_algo(algo);
  if (!d) log_bug("no asn for md algo %d\n", algo);
  if (prefix_len) *prefix_len = d->asn_prefix_len;
  if (digest_len) *digest_len = d->digest_len;
  return d->asn_prefix;
}

int md_name_to_algo(const char* name) {
  if (const digest_descriptor* d = registry.find_name(name)) return d->algo;
  // Registered names win over the number form. "H8" gives 8, the SHA-256 id, while "H", "H8x" and
  // "H99" give 0; errno is cleared first because strtol sets it only on overflow.
  if ((name[0] == 'H' || name[0] == 'h') && name[1]) {
    char* end;
    errno = 0;
    long n = std::strtol(name + 1, &end, 10);
    if (!*end && !errno && n > 0 && n <= INT_MAX && !md_check_algo(static_cast<int>(n)))
      return static_cast<int>(n);
  }
  return 0;
}

md_handle* md_open(int algo, int secure) {
  int bufsize = secure ? MD_BUFSIZE_SECURE : MD_BUFSIZE_PLAIN;
  auto* h = static_cast<md_handle*>(
      alloc_zeroed(offsetof(md_handle, buffer) + static_cast<size_t>(bufsize), secure));
  h->secure = secure ? 1 : 0;
  h->bufsize = bufsize;
  // An unknown id is only logged, so the caller still gets a handle, but one with no algorithms.
  if (algo) md_enable(h, algo);
  fast_random_poll();
  return h;
}

void md_enable(md_handle* h, int algo) {
  if (md_is_enabled(h, algo)) return;
  const digest_descriptor* d = find_algo(algo);
  if (!d) {
    log_error(_("md_enable: algorithm %d not available\n"), algo);
    return;
  }
  digest_descriptor* node = new_node(d, h->secure);
  // New nodes go to the front: after enabling SHA-1 and then MD5, md_read with id 0 returns the
  // MD5 digest.
  node->next = h->list;
  h->list = node;
  node->init(md_node_state(node));
}

// Buffered bytes are older than the new ones, so they go first to keep stream order. Flushing
// passes NULL with length 0, which each algorithm's write function must accept.
void md_write(md_handle* h, const void* bytes, size_t len) {
  if (h->debug) {
    debug_write(h, h->buffer, static_cast<size_t>(h->bufcount));
    debug_write(h, bytes, len);
  }
  const auto* in = static_cast<const unsigned char*>(bytes);
  for (digest_descriptor* r = h->list; r; r = r->next) {
    void* state = md_node_state(r);
    if (h->bufcount) r->write(state, h->buffer, static_cast<size_t>(h->bufcount));
    r->write(state, in, len);
  }
  // Cleared only after the loop, since each node needs the same buffered bytes.
  h->bufcount = 0;
}

void md_final(md_handle* h) {
  // Running final again on a finished state would spoil the digest, so later calls stop here.
  if (h->finalized) return;
  if (h->bufcount) md_write(h, nullptr, 0);
  for (digest_descriptor* r = h->list; r; r = r->next) r->final(md_node_state(r));
  h->finalized = 1;
}

const unsigned char* md_read(md_handle* h, int algo) {
  digest_descriptor* r = pick_node(h, algo, "md_read");
  return r->read(md_node_state(r));
}

int md_get_algo(md_handle* h) {
  if (h->list && h->list->next) log_error(_("WARNING: more than algorithm in md_get_algo()\n"));
  return h->list ? h->list->algo : 0;
}

bool md_is_enabled(md_handle* h, int algo) {
  for (const digest_descriptor* r = h->list; r; r = r->next)
    if (r->algo == algo) return 1;
  return 0;
}

// Finalizes a throwaway copy of the node and its state, leaving the handle able to take more data.
// For SHA-1, a buflen of 16 stores the first 16 of 20 bytes and returns 16; zero or a negative
// buflen stores nothing and returns 0.
int md_digest(md_handle* h, int algo, unsigned char* buf, int buflen) {
  if (h->bufcount) md_write(h, nullptr, 0);
  digest_descriptor* r = pick_node(h, algo, "md_digest");
  if (!buf) return r->digest_len;
  size_t size = sizeof(digest_descriptor) + r->contextsize;
  // The copy holds the same intermediate state as the node, so it comes from the same kind of
  // memory.
  auto* copy = static_cast<digest_descriptor*>(alloc_zeroed(size, h->secure));
  std::memcpy(copy, r, size);
  copy->final(md_node_state(copy));
  int n = buflen < r->digest_len ? buflen : r->digest_len;
  if (n > 0) std::memcpy(buf, copy->read(md_node_state(copy)), static_cast<size_t>(n));
  xfree(copy);
  return n > 0 ? n : 0;
}

md_handle* md_copy(md_handle* a) {
  if (a->bufcount) md_write(a, nullptr, 0);
  size_t size = handle_size(a);
  auto* b = static_cast<md_handle*>(alloc_zeroed(size, a->secure));
  std::memcpy(b, a, size);
  // The raw copy still points at the source's nodes and debug file; keeping either pointer would
  // make closing both handles release them twice.
  b->list = nullptr;
  b->debug = nullptr;
  for (const digest_descriptor* r = a->list; r; r = r->next) {
    size_t n = sizeof(digest_descriptor) + r->contextsize;
    auto* node = static_cast<digest_descriptor*>(alloc_zeroed(n, a->secure));
    std::memcpy(node, r, n);
    node->next = b->list;
    b->list = node;
  }
  // The copy gets its own file, which receives only bytes hashed from here on.
  if (a->debug) md_debug_start(b, "unknown");
  return b;
}

void md_reset(md_handle* h) {
  h->finalized = 0;
  h->bufcount = 0;
  for (digest_descriptor* r = h->list; r; r = r->next) {
    // Gives init the same zeroed state as in a fresh node. Bytes still in the buffer are
    // discarded, not hashed.
    std::memset(md_node_state(r), 0, r->contextsize);
    r->init(md_node_state(r));
  }
}

void md_close(md_handle* h) {
  if (!h) return;
  // Must come before the nodes are freed, because stopping may flush the buffer through md_write,
  // which walks the list.
  if (h->debug) md_debug_stop(h);
  for (digest_descriptor* r = h->list; r;) {
    digest_descriptor* next = r->next;
    xfree(r);
    r = next;
  }
  xfree(h);
}

void md_debug_start(md_handle* h, const char* suffix) {
  if (h->debug) {
    log_debug("Oops: md debug already started\n");
    return;
  }
  char name[50];
  // At most ten characters of the suffix are used, so the name fits the array; counter 1 with
  // "sign" gives "dbgmd-00001.sign".
  std::snprintf(name, sizeof name, "dbgmd-%05d.%.10s", ++debug_counter, suffix);
  // The copy holds everything hashed, secrets included: owner-only, and
  // never through a file or link that is already there.
  int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  FILE* fp = fd < 0 ? nullptr : fdopen(fd, "wb");
  if (!fp) {
    // If fdopen fails, the descriptor still belongs to this function. Hashing then carries on
    // without a debug copy.
    if (fd >= 0) close(fd);
    log_debug("md debug: can't open %s\n", name);
    return;
  }
  h->debug = fp;
}

void md_debug_stop(md_handle* h) {
  if (h->debug) {
    // Bytes waiting in the buffer have not reached the file yet, so they are pushed out while it
    // is still open.
    if (h->bufcount) md_write(h, nullptr, 0);
    std::fclose(h->debug);
  }
  h->debug = nullptr;
}

}  // namespace ovk
