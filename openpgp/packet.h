// OpenPGP packets in memory (RFC 4880, sections 4 and 5): the packet type
// numbers and one payload record per type. A `packet` is a type number and
// a pointer to its payload; the parser (openpgp/parse-packet.h) allocates
// payloads, the writer (openpgp/build-packet.h) serialises them, key blocks
// (openpgp/kbnode.h) hang them on nodes.
//
// Ownership: a `packet` owns its payload and frees it with free_packet
// (openpgp/free-packet.h), which leaves the `packet` record itself alone.
// A `packet` record allocated on its own (new_control_packet, key nodes) is
// held by a `packet_ptr`, which frees the payload and then the record.
// Payload records are plain structs; the ones with a trailing flexible
// array are allocated with room for it. Secret keys live in the secure pool
// when copied; their MPIs are secure MPIs.
//
// Times are uint32 seconds since 1970 (UTC). A key ID is two uint32 words
// {high, low}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/mpi/mpiutil.h"
#include "runtime/iobuf.h"

namespace ovk {

// ---- packet types ----

inline constexpr int PKT_NONE = 0;
inline constexpr int PKT_PUBKEY_ENC = 1;
inline constexpr int PKT_SIGNATURE = 2;
inline constexpr int PKT_SYMKEY_ENC = 3;
inline constexpr int PKT_ONEPASS_SIG = 4;
inline constexpr int PKT_SECRET_KEY = 5;
inline constexpr int PKT_PUBLIC_KEY = 6;
inline constexpr int PKT_SECRET_SUBKEY = 7;
inline constexpr int PKT_COMPRESSED = 8;
inline constexpr int PKT_ENCRYPTED = 9;
inline constexpr int PKT_MARKER = 10;
inline constexpr int PKT_PLAINTEXT = 11;
inline constexpr int PKT_TRUST = 12;
inline constexpr int PKT_USER_ID = 13;
inline constexpr int PKT_PUBLIC_SUBKEY = 14;
inline constexpr int PKT_OLD_COMMENT = 16;
// Read into a user_id with attribute data and stored with type 13.
inline constexpr int PKT_ATTRIBUTE = 17;
inline constexpr int PKT_ENCRYPTED_MDC = 18;
inline constexpr int PKT_MDC = 19;
inline constexpr int PKT_COMMENT = 61;
// Internal session markers; never read from or written to files as data.
inline constexpr int PKT_CONTROL = 63;

// ---- MPI slot counts ----

inline constexpr int PUBKEY_MAX_NPKEY = 4;
inline constexpr int PUBKEY_MAX_NSKEY = 6;
inline constexpr int PUBKEY_MAX_NSIG = 2;
inline constexpr int PUBKEY_MAX_NENC = 2;

// ---- string-to-key specifiers and secret-key protection ----

inline constexpr int S2K_MODE_SIMPLE = 0;
inline constexpr int S2K_MODE_SALTED = 1;
inline constexpr int S2K_MODE_ITERATED = 3;
// Version 4 secret keys only: written as mode 101, "ZEV", then 1 or 2.
inline constexpr int S2K_MODE_DUMMY = 1001;
inline constexpr int S2K_MODE_DIVERT_TO_CARD = 1002;

struct s2k_params {
  int mode;
  uint8_t hash_algo;
  uint8_t salt[8];
  // The coded count byte of mode 3; c stands for (16 + (c & 15)) << ((c >> 4) + 6).
  uint32_t count;
};

// The byte count a coded iteration count byte stands for.
inline uint32_t s2k_decode_count(uint32_t c) { return (16u + (c & 15)) << ((c >> 4) + 6); }

struct protect_info {
  uint8_t algo;        // cipher id; 0 when not protected
  uint8_t sha1_check;  // 1: SHA-1 hash at the end (usage byte 254), 0: 16-bit sum
  s2k_params s2k;
  uint8_t ivlen;       // 16 for cipher ids 7 to 13, else 8; 0 in mode 1001;
                       // the serial number's length (at most 16) in mode 1002
  uint8_t iv[16];      // the IV, or the card's serial number in mode 1002
};

// ---- key records ----

struct revocation_info {
  uint32_t date;       // 0: not revoked
  uint32_t keyid[2];   // the revoking key
  uint8_t algo;        // its algorithm
};

// Body of a revocation-key subpacket (22 bytes).
struct revocation_key {
  uint8_t rclass;      // bit 0x80 always set; 0x40 sensitive
  uint8_t algo;
  uint8_t fpr[20];
};
static_assert(sizeof(revocation_key) == 22);

inline constexpr uint8_t PREFTYPE_NONE = 0;
inline constexpr uint8_t PREFTYPE_SYM = 1;
inline constexpr uint8_t PREFTYPE_HASH = 2;
inline constexpr uint8_t PREFTYPE_ZIP = 3;

// An array of these ends with the item {0, 0}.
struct pref_item {
  uint8_t type;
  uint8_t value;
};

struct user_id;

struct public_key {
  uint32_t created;
  uint32_t expires;        // 0 never; v2/v3 from the packet, v4 from self-signatures
  uint32_t max_expires;
  revocation_info revoked;
  uint8_t header_len;      // CTB plus length bytes as read
  uint8_t version;         // 2, 3 or 4
  uint8_t selfsig_version;
  uint8_t pubkey_algo;
  uint8_t usage;           // PUBKEY_USAGE_* bits (filled by lookup)
  uint8_t wanted_usage;
  uint8_t wanted_algo;
  uint32_t expired_at;
  int revocation_state;
  int revoker_unchecked;
  int valid;
  int no_cache;
  uint8_t back_signature;  // 0 none, 1 present but not valid, 2 valid
  uint32_t primary_keyid[2];
  uint32_t keyid[2];       // {0, 0}: not computed yet
  uint8_t primary;         // 1 for type 6
  uint8_t disabled;        // 0 unknown, 1 enabled, 2 disabled
  pref_item* preferences;  // owned
  int mdc;
  user_id* lookup_uid;     // counted reference, may be NULL
  revocation_key* revokers;  // owned array
  int revoker_count;
  uint32_t trust_sig_time;
  uint8_t trust_sig_depth;
  uint8_t trust_sig_value;
  const char* trust_sig_regexp;  // not owned
  mpi* public_mpis[PUBKEY_MAX_NPKEY];
};

struct secret_key {
  uint32_t created;
  uint32_t expires;
  uint32_t max_expires;
  uint8_t header_len;
  uint8_t version;
  uint8_t pubkey_algo;
  uint8_t usage;
  uint8_t wanted_usage;
  uint8_t wanted_algo;
  uint32_t expired_at;
  int revocation_state;
  int valid;
  uint32_t primary_keyid[2];
  uint32_t keyid[2];       // {0, 0}: not computed yet
  uint8_t primary;         // 1 for type 5
  uint8_t is_protected;
  protect_info protect;
  // The public parameters first, then the secret ones. While protected, a
  // v4 key holds all its encrypted secret material as one opaque MPI in
  // slot npkey; a v2/v3 key each encrypted MPI as an opaque MPI of the
  // 2-byte bit count and the encrypted magnitude.
  mpi* skey[PUBKEY_MAX_NSKEY];
  uint16_t checksum;
};

// ---- signatures ----

inline constexpr unsigned SIG_FLAG_CHECKED = 1u << 0;
inline constexpr unsigned SIG_FLAG_VALID = 1u << 1;
inline constexpr unsigned SIG_FLAG_CHOSEN_SELFSIG = 1u << 2;
inline constexpr unsigned SIG_FLAG_UNKNOWN_CRITICAL = 1u << 3;
inline constexpr unsigned SIG_FLAG_EXPORTABLE = 1u << 4;
inline constexpr unsigned SIG_FLAG_REVOCABLE = 1u << 5;
inline constexpr unsigned SIG_FLAG_POLICY_URL = 1u << 6;
inline constexpr unsigned SIG_FLAG_NOTATION = 1u << 7;
inline constexpr unsigned SIG_FLAG_PREF_KEYSERVER = 1u << 8;
inline constexpr unsigned SIG_FLAG_EXPIRED = 1u << 9;
// The PKA address of the signature was looked up (the result is in `pka`).
inline constexpr unsigned SIG_FLAG_PKA_TRIED = 1u << 10;

// A subpacket area (openpgp/sig-subpkt.h): `len` used bytes of `size`.
struct subpkt_area {
  uint32_t size;
  uint32_t len;
  uint8_t data[];
};

struct pka_info {
  int valid;
  int checked;
  char* uri;           // owned, may be NULL
  uint8_t fpr[20];
  char email[];        // the mailbox, NUL-terminated, inline
};

struct signature {
  uint16_t sig_flags;  // SIG_FLAG_*
  uint32_t keyid[2];   // issuer
  uint32_t created;
  uint32_t expires;    // 0: none
  uint8_t version;     // 2, 3 or 4
  uint8_t sig_class;
  uint8_t pubkey_algo;
  uint8_t digest_algo;
  uint8_t trust_depth;
  uint8_t trust_value;
  // The hashed regular-expression subpacket's text: an owned NUL-terminated
  // copy, never longer than the subpacket; NULL when none.
  char* trust_regexp;
  // Each points to a 22-byte revocation-key body inside `hashed` (class
  // 0x1F only); the array is owned, the entries are not.
  const revocation_key** revokers;
  int revoker_count;
  pka_info* pka;       // owned, NULL when none
  subpkt_area* hashed;    // owned, NULL when none or v2/v3
  subpkt_area* unhashed;  // owned, NULL when none
  uint8_t digest_start[2];
  mpi* sig_mpis[PUBKEY_MAX_NSIG];
};

// ---- user IDs and attributes ----

inline constexpr uint8_t ATTRIB_IMAGE = 1;

struct user_attribute {
  uint8_t type;
  const uint8_t* data;  // into the owner's attribute_data, after the type byte
  uint32_t len;         // bytes after the type byte
};

// Room an attribute record keeps in `name` for its display text.
inline constexpr int ATTRIBUTE_NAME_ROOM = 71;

// Reference counted: user_id_add_ref and release_user_id.
struct user_id {
  int ref;
  int len;                     // bytes of `name`
  user_attribute* attributes;  // owned
  int attribute_count;
  uint8_t* attribute_data;     // owned; non-NULL marks an attribute (photo ID)
  uint32_t attribute_len;
  uint8_t* namehash;           // 20 bytes, owned, computed on first request
  int lookup_usage;
  uint32_t lookup_expires;
  int full_count;
  int marginal_count;
  int primary;
  int revoked;
  int expired;
  uint32_t expires;
  pref_item* preferences;      // owned
  uint32_t created;            // of its self-signature; 0 none seen
  uint8_t selfsig_version;
  unsigned uid_flags;          // bit 0: the self-signature announces MDC
  char name[];                 // len bytes and a NUL
};

inline constexpr unsigned UID_FLAG_MDC = 1;
// The self-signature lets key servers modify the key.
inline constexpr unsigned UID_FLAG_KS_MODIFY = 0x02;
// Cleaning removed the signatures of this user ID (it had no valid
// self-signature).
inline constexpr unsigned UID_FLAG_COMPACTED = 0x04;

// ---- the other payloads ----

struct onepass_sig {
  uint32_t keyid[2];
  uint8_t sig_class;
  uint8_t digest_algo;
  uint8_t pubkey_algo;
  uint8_t last;        // 0: another one-pass signature packet follows
};

struct pubkey_enc {
  uint32_t keyid[2];   // {0, 0}: hidden recipient
  uint8_t version;     // 2 or 3
  uint8_t pubkey_algo;
  uint8_t throw_keyid;
  mpi* enc_mpis[PUBKEY_MAX_NENC];
};

struct symkey_enc {
  uint8_t version;     // 4
  uint8_t cipher_algo;
  s2k_params s2k;
  uint8_t seskey_len;  // 0: the passphrase key is the session key
  uint8_t seskey[];
};

struct plaintext {
  uint32_t len;        // bytes still to read from source; 0 unknown
  iobuf* source;       // not owned
  uint8_t new_format;
  uint8_t partial;
  int mode;            // 'b', 't', or as read
  uint32_t created;
  int namelen;         // 0 to 255: the name bytes actually read
  char name[];         // not NUL-terminated
};

struct compressed {
  uint32_t len;        // body length from the header (with the algorithm byte); 0 unknown
  uint8_t new_format;
  uint8_t algorithm;   // 0 none, 1 ZIP, 2 ZLIB
  iobuf* source;       // not owned
};

struct encrypted {
  uint32_t len;        // body length from the header (with a type-18 version byte); 0 unknown
  int extralen;
  uint8_t new_format;
  uint8_t partial;
  uint8_t mdc_method;  // 0 for type 9, 2 (SHA-1) for type 18
  iobuf* source;       // not owned
};

struct mdc_packet {
  uint8_t hash[20];
};

struct trust_packet {
  int trust_flag;
  int sigcache;
};

struct comment_packet {
  uint32_t len;
  char data[];         // not NUL-terminated
};

struct control_packet {
  int control;
  uint32_t datalen;
  char data[];
};

// ---- the packet ----

struct packet {
  int pkttype;         // PKT_*
  union {
    void* generic;
    ovk::pubkey_enc* pubkey_enc;
    ovk::signature* signature;
    ovk::symkey_enc* symkey_enc;
    ovk::onepass_sig* onepass_sig;
    ovk::secret_key* secret_key;
    ovk::public_key* public_key;
    ovk::compressed* compressed;
    ovk::encrypted* encrypted;
    ovk::plaintext* plaintext;
    ovk::trust_packet* trust;
    ovk::user_id* user_id;
    ovk::comment_packet* comment;
    ovk::mdc_packet* mdc;
    ovk::control_packet* control;
  } pkt;               // NULL when empty
};

inline void init_packet(packet* p) {
  p->pkttype = PKT_NONE;
  p->pkt.generic = nullptr;
}

// Owner of a separately allocated `packet` record: frees the payload
// (free_packet) and then the record.
struct packet_deleter {
  void operator()(packet* p) const;
};
using packet_ptr = std::unique_ptr<packet, packet_deleter>;

// Owner of a `packet` that is a local variable: frees its payload when the
// scope ends; the record stays.
class packet_payload_guard {
 public:
  explicit packet_payload_guard(packet* p) : p_(p) {}
  ~packet_payload_guard();
  packet_payload_guard(const packet_payload_guard&) = delete;
  packet_payload_guard& operator=(const packet_payload_guard&) = delete;

 private:
  packet* p_;
};

}  // namespace ovk
